/*
 * Turns the login item for the application on and off through the platform's main-app service.
 * Status is read live on every call. setEnabled registers or unregisters only when the current
 * status calls for it, then writes the requested flag, and syncWithConfig settles any mismatch
 * between the stored flag and the live status.
 */
#include "Services/LaunchAtLoginService.h"

#include "Core/PersistenceStore.h"

#include <exception>

namespace velmora {

using platform::sm::SMAppService;
using platform::sm::SMAppServiceStatus;

LaunchAtLoginService& LaunchAtLoginService::shared()
{
    static LaunchAtLoginService* instance = new LaunchAtLoginService(PersistenceStore::shared());
    return *instance;
}

LaunchAtLoginService::LaunchAtLoginService(PersistenceStore& persistence) : persistence_(persistence) {}

SMAppServiceStatus LaunchAtLoginService::status() const
{
    return SMAppService::mainApp().status();
}

bool LaunchAtLoginService::isEnabled() const
{
    return status() == SMAppServiceStatus::enabled;
}

bool LaunchAtLoginService::setEnabled(bool enabled)
{
    const SMAppServiceStatus before = status();
    SMAppService service = SMAppService::mainApp();
    // For removal, requiresApproval counts as registered, so turning the item off also withdraws
    // one the user has not approved yet. Turning it on registers again from any status other than
    // enabled.
    if (enabled && before != SMAppServiceStatus::enabled)
        service.register_();
    else if (!enabled && (before == SMAppServiceStatus::enabled || before == SMAppServiceStatus::requiresApproval))
        service.unregister();
    const SMAppServiceStatus after = status();
    persistence_.update([enabled](AppConfig& config) { config.launchAtLogin = enabled; });
    return after == SMAppServiceStatus::enabled;
}

void LaunchAtLoginService::syncWithConfig()
{
    const bool wanted = persistence_.config().launchAtLogin;
    if (wanted == isEnabled())
        return;
    try {
        setEnabled(wanted);
    } catch (const std::exception&) {
        // The item and the configuration stay out of step until the next call.
    }
}

} // namespace velmora
