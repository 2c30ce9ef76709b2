#pragma once
// Stand-in for the Foundation file-manager calls the override and EDID services make,
// and the platform's error object they throw. Files are real files; folders that
// belong to the system ("/Library/…") are answered by the simulated system, which
// keeps them under a root folder of its own.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <exception>
#include <string>

namespace platform::foundation {

// A platform error: a domain, a code and the user-facing description.
class NSError : public std::exception {
public:
    NSError(QString domain, int64_t code, QString localizedDescription);
    const QString& domain() const { return domain_; }
    int64_t code() const { return code_; }
    const QString& localizedDescription() const { return description_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    QString domain_;
    int64_t code_;
    QString description_;
    std::string what_;
};

// The Cocoa domain and the codes of the file calls below.
inline const QString kNSCocoaErrorDomain = QStringLiteral("NSCocoaErrorDomain");
constexpr int64_t kNSFileNoSuchFileError = 4;
constexpr int64_t kNSFileWriteUnknownError = 512;
constexpr int64_t kNSFileWriteNoPermissionError = 513;

// Whether a file or folder exists at the path.
bool fileExists(const QString& path);
// Creates the folder with any missing intermediate folders (an existing folder is no
// failure); throws NSError.
void createDirectory(const QString& path);
// Writes the bytes through a temporary file that then replaces the target; throws NSError.
void writeAtomically(const QByteArray& data, const QString& path);
// Removes a file; false when it could not.
bool removeItem(const QString& path);

} // namespace platform::foundation
