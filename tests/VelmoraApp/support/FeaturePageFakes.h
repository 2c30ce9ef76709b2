/*
 * Every fake here records what it was asked, either in a call log the tests compare in order or in
 * typed lists of arguments. Failures are set by the test: an optional message or a flag makes the
 * next call throw OverrideFailure. PagePlatformRecorder fills the page platform's function slots
 * with lambdas that capture this, so they read and write this recorder's fields.
 */
#pragma once
// Small services for the feature pages' tests: the hotkey and HUD service and the
// override service, each recording what it was asked; plus a stand-in for the page
// platform (screen recording, accessibility, the file manager, the save panel).
#include "Models/ServiceProtocols.h"
#include "Settings/FeaturePageSupport.h"
#include "Settings/OverridesEDIDPageLogic.h"

#include <QFile>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>

#include <optional>
#include <stdexcept>
#include <vector>

namespace velmora::apptest {

class FakeHotkeyOSD final : public HotkeyOSDManaging {
public:
    // The trusted flag drives both accessibility answers and whether a tap start takes effect.
    bool trusted = false;
    bool tapRunning = false;
    QStringList calls;
    std::vector<std::vector<HotkeyBinding>> registered;
    struct OSD {
        QString symbol, title;
        std::optional<double> value;
        std::optional<uint32_t> displayID;
        double duration = 0;
    };
    std::vector<OSD> shown;

    bool isAccessibilityTrusted() const override { return trusted; }
    bool isMediaKeyTapRunning() const override { return tapRunning; }
    bool checkAccessibility(bool prompt) override
    {
        calls << QStringLiteral("check prompt=%1").arg(prompt);
        return trusted;
    }
    bool startMediaKeyTap() override
    {
        calls << QStringLiteral("startTap");
        // The tap runs only when trusted; an untrusted start is still logged and returns false.
        tapRunning = trusted;
        return tapRunning;
    }
    void stopMediaKeyTap() override
    {
        calls << QStringLiteral("stopTap");
        tapRunning = false;
    }
    void registerHotkeys(const std::vector<HotkeyBinding>& bindings) override
    {
        // The log keeps only the count, while registered keeps the full binding lists.
        calls << QStringLiteral("register %1").arg(bindings.size());
        registered.push_back(bindings);
    }
    void unregisterAllHotkeys() override { calls << QStringLiteral("unregisterAll"); }
    // Shown messages are kept in shown only and are not added to calls.
    void showOSD(const QString& symbol, const QString& title, std::optional<double> value,
                 std::optional<uint32_t> displayID, double duration) override
    {
        shown.push_back({symbol, title, value, displayID, duration});
    }
};

class OverrideFailure : public std::exception {
public:
    // The message is owned by text_, so what() stays valid as long as the exception lives.
    explicit OverrideFailure(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// Installs into a set of paths; generation uses the page's own writer (with the
// service's rule of leaving out non-positive entries), so tests see which path was taken
// by the marker comment it appends.
class FakeOverrides final : public OverrideManaging {
public:
    std::optional<QString> hexText;
    std::optional<std::string> installFailure;
    std::optional<std::string> removalFailure;
    bool generationThrows = false;
    std::vector<QString> installed;
    std::vector<std::vector<HiDPIScaleSpec>> installedScales;
    std::vector<std::optional<QString>> installedNames;
    QStringList calls;

    std::optional<QString> exportEDIDHex(const DisplayInfo&) override { return hexText; }
    void exportEDIDBinary(const DisplayInfo& display, const QUrl& fileURL) override
    {
        calls << QStringLiteral("export ") + fileURL.toLocalFile();
        // Missing or empty EDID throws before any file is opened, so no file is created.
        if (!display.edidData || display.edidData->isEmpty())
            throw OverrideFailure("当前显示器未提供 EDID 数据。");
        QSaveFile file(fileURL.toLocalFile());
        // Any failing step of open, write or commit throws with the save file's error text. If
        // commit is never reached, the target file is not replaced.
        if (!file.open(QIODevice::WriteOnly) || file.write(*display.edidData) < 0 || !file.commit())
            throw OverrideFailure(file.errorString().toStdString());
    }
    // The directory is the plist path minus its last segment: "/fake/a/b.plist" gives "/fake/a".
    QString overrideDirectoryPath(const DisplayInfo& d) override { return overridePlistPath(d).section('/', 0, -2); }
    // Each path is "/fake" followed by the page's own path for that display, so tests can match
    // the two.
    QString overridePlistPath(const DisplayInfo& d) override { return QStringLiteral("/fake") + app::overridePlistPathFor(d); }
    bool isOverrideInstalled(const DisplayInfo& d) override
    {
        // Installation is judged by path alone, so displays sharing a path count as one.
        return std::find(installed.begin(), installed.end(), overridePlistPath(d)) != installed.end();
    }
    QByteArray generateOverridePlistData(const DisplayInfo& display, const std::vector<HiDPIScaleSpec>& scales,
                                         const std::optional<QString>& name) override
    {
        if (generationThrows)
            throw OverrideFailure("无法生成显示覆盖配置：缺少有效的 VendorID 或 ProductID。");
        // The appended marker tells tests this data came from the service and not from the page's
        // writer.
        return app::pageOverridePlist(display, scales, name) + "<!-- service -->\n";
    }
    void installOverride(const DisplayInfo& display, const std::vector<HiDPIScaleSpec>& scales,
                         const std::optional<QString>& name) override
    {
        calls << QStringLiteral("install");
        // Failure is thrown after logging "install" but before anything is recorded, so installed
        // state stays unchanged.
        if (installFailure)
            throw OverrideFailure(*installFailure);
        installed.push_back(overridePlistPath(display));
        installedScales.push_back(scales);
        installedNames.push_back(name);
    }
    void uninstallOverride(const DisplayInfo& display) override
    {
        calls << QStringLiteral("uninstall");
        if (removalFailure)
            throw OverrideFailure(*removalFailure);
        // Every entry with that path is removed; uninstalling one that was never installed changes
        // nothing.
        installed.erase(std::remove(installed.begin(), installed.end(), overridePlistPath(display)), installed.end());
    }
};

// The page platform answered by the test: permissions as set, file-manager requests
// and opened URLs recorded, the save panel answering `saveAnswer`.
struct PagePlatformRecorder {
    // The guard is declared first, so it exists before the constructor body asks it for the
    // platform.
    app::FeaturePagePlatformOverride guard;
    bool screenAccess = false;
    bool grantOnRequest = false;
    bool trusted = false;
    int screenRequests = 0;
    QStringList opened;   // "url <u>", "reveal <file>", "folder <dir>"
    std::optional<QString> saveAnswer;
    QString lastSuggestedName;
    QString lastSaveTitle;

    PagePlatformRecorder()
    {
        app::FeaturePagePlatform& p = guard.platform();
        p.preflightScreenCaptureAccess = [this] { return screenAccess; };
        // Each request is counted, but access turns on only when grantOnRequest is set.
        p.requestScreenCaptureAccess = [this] {
            ++screenRequests;
            if (grantOnRequest)
                screenAccess = true;
        };
        p.isProcessTrusted = [this] { return trusted; };
        // The prompt argument is ignored; the answer is always the trusted field.
        p.isProcessTrustedWithPrompt = [this](bool) { return trusted; };
        p.openURL = [this](const QUrl& url) { opened << QStringLiteral("url ") + url.toString(); };
        p.revealFile = [this](const QString& f) { opened << QStringLiteral("reveal ") + f; };
        p.openFolder = [this](const QString& f) { opened << QStringLiteral("folder ") + f; };
        // The title and suggested name are kept before saveAnswer is returned as it stands.
        p.savePanel = [this](QWidget*, const QString& title, const QString& name) {
            lastSaveTitle = title;
            lastSuggestedName = name;
            return saveAnswer;
        };
    }
};

} // namespace velmora::apptest
