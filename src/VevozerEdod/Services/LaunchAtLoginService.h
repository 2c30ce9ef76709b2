#pragma once
// Keeps the configuration's launchAtLogin flag and the system's login item for the
// application in step. The truth lives in the platform's login-item service and in the
// configuration file; the service holds nothing else.
#include "Platform/ServiceManagement.h"

namespace velmora {

class PersistenceStore;

class LaunchAtLoginService {
public:
    // Created on first use with PersistenceStore::shared(); never destroyed.
    static LaunchAtLoginService& shared();

    explicit LaunchAtLoginService(PersistenceStore& persistence);
    LaunchAtLoginService(const LaunchAtLoginService&) = delete;
    LaunchAtLoginService& operator=(const LaunchAtLoginService&) = delete;

    PersistenceStore& persistence() const { return persistence_; }

    // The login item's status, asked afresh on every call.
    platform::sm::SMAppServiceStatus status() const;
    bool isEnabled() const;

    // Registers or unregisters the login item as needed, then stores the request (not
    // the outcome) as launchAtLogin. Throws the platform's SMAppServiceError unchanged,
    // in which case nothing is stored. Answers whether the item is enabled afterwards.
    bool setEnabled(bool enabled);

    // Brings the login item in line with the stored flag when they differ; errors and
    // the outcome are ignored.
    void syncWithConfig();

private:
    PersistenceStore& persistence_;
};

} // namespace velmora
