#pragma once
// Stand-in for ServiceManagement's main-application login item (SMAppService.mainApp):
// its status, read afresh on every access, and registration and unregistration, which
// throw the system's error. Safe from any thread.
//
// On this machine a registered login item is also the XDG autostart entry of the
// desktop application ($XDG_CONFIG_HOME/autostart/velmora.desktop), so the setting
// does on a Linux desktop what it does on a Mac.
#include <QString>

#include <exception>
#include <string>

namespace platform::sm {

enum class SMAppServiceStatus {
    notRegistered,
    enabled,
    requiresApproval, // registered, waiting for the user to allow it in the system settings
    notFound,
};

// The error register and unregister throw, with its localized description.
class SMAppServiceError : public std::exception {
public:
    SMAppServiceError(int code, QString localizedDescription);

    int code() const { return code_; }
    const QString& localizedDescription() const { return description_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    int code_;
    QString description_;
    std::string what_;
};

class SMAppService {
public:
    // The login item of the running application.
    static SMAppService mainApp();

    SMAppServiceStatus status() const;
    // Both throw SMAppServiceError. `register` is a reserved word here, hence the underscore.
    void register_();
    void unregister();

private:
    SMAppService() = default;
};

} // namespace platform::sm
