#pragma once
// Display override property lists (another name and extra scaled resolutions for a
// display, matched by its vendor and product IDs) written into the system's override
// folder with administrator rights, and the display's EDID as text or as a file.
// Stateless; every operation is synchronous on the caller's thread.
#include "Models/DisplayModels.h"
#include "Models/ServiceProtocols.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class PrivateAPIBridge;

// The failures of override generation, installation and removal and of the binary
// EDID export.
class OverrideError : public std::exception {
public:
    enum class Case { plistSerializationFailed, installationFailed, removalFailed, edidUnavailable,
                      invalidDisplayIdentifiers };

    static OverrideError plistSerializationFailed(const QString& message);
    static OverrideError installationFailed(const QString& message);
    static OverrideError removalFailed(const QString& message);
    static OverrideError edidUnavailable();
    static OverrideError invalidDisplayIdentifiers();

    Case errorCase() const { return case_; }
    // The payload of the three cases that carry one; nullopt for the others.
    const std::optional<QString>& message() const { return message_; }
    // The user-facing (Chinese) text.
    QString errorDescription() const;
    const char* what() const noexcept override { return what_.c_str(); }

    bool operator==(const OverrideError& other) const { return case_ == other.case_ && message_ == other.message_; }

private:
    OverrideError(Case c, std::optional<QString> message);
    Case case_;
    std::optional<QString> message_;
    std::string what_;
};

class OverrideService : public OverrideManaging {
public:
    static OverrideService& shared();
    // The system folder of override files (the path operations spell it out themselves).
    static const QString systemOverridesRoot;

    // bridge: the CoreDisplay dictionary source of the EDID export; null = PrivateAPIBridge::shared().
    explicit OverrideService(const PrivateAPIBridge* bridge = nullptr);

    QString overrideDirectoryPath(const DisplayInfo& display) override;
    QString overridePlistPath(const DisplayInfo& display) override;
    bool isOverrideInstalled(const DisplayInfo& display) override;
    std::vector<HiDPIScaleSpec> recommendedScales(const DisplayInfo& display);
    // Throws OverrideError.
    QByteArray generateOverridePlistData(const DisplayInfo& display, const std::vector<HiDPIScaleSpec>& customScales,
                                         const std::optional<QString>& customName) override;
    // Throws OverrideError, or the file system's platform::foundation::NSError when the
    // temporary file cannot be written.
    void installOverride(const DisplayInfo& display, const std::vector<HiDPIScaleSpec>& customScales,
                         const std::optional<QString>& customName) override;
    // Throws OverrideError.
    void uninstallOverride(const DisplayInfo& display) override;

    // EDID as upper-case hexadecimal text, 16 bytes a line; none without EDID.
    std::optional<QString> exportEDIDHex(const DisplayInfo& display) override;
    // Throws OverrideError::edidUnavailable, or the file system's NSError.
    void exportEDIDBinary(const DisplayInfo& display, const QUrl& fileURL) override;

private:
    friend struct OverrideServiceTestAccess;

    static QByteArray encodeScaleResolution(const HiDPIScaleSpec& spec);
    // Runs a shell command line through the administrator's script runner; throws the
    // runner's start error or an NSError carrying its exit status and standard error.
    void runPrivilegedShellScript(const QString& command);
    std::optional<QByteArray> resolveEDIDData(const DisplayInfo& display) const;

    const PrivateAPIBridge* bridge_;
};

} // namespace velmora
