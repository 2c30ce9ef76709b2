// The launch-at-login service over the simulated login item and a real store.
#include "CoreTestSupport.h"

#include "Core/PersistenceStore.h"
#include "Platform/ServiceManagement.h"
#include "Platform/Sim/LoginItemSim.h"
#include "Services/LaunchAtLoginService.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

using namespace velmora;
using platform::sm::SMAppServiceError;
using platform::sm::SMAppServiceStatus;

namespace {

class LaunchAtLogin : public coretest::WorldTest {
protected:
    // The simulator's autostart entry lives outside the temporary directory, so its directory is
    // removed here before the base fixture tears the world down.
    void TearDown() override
    {
        QDir(QFileInfo(sim::loginitem::autostartFilePath()).absolutePath()).removeRecursively();
        coretest::WorldTest::TearDown();
    }

    // The flag as the configuration file holds it (nullopt: no file yet).
    std::optional<bool> storedFlag() const
    {
        QFile f(store.configFilePath());
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        // A missing launchAtLogin key reads as false through toBool().
        return QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("launchAtLogin")).toBool();
    }
    int platformCalls() const
    {
        // Counts only register and unregister, so status queries do not count.
        return world->callCount(QStringLiteral("SMAppService.register")) +
               world->callCount(QStringLiteral("SMAppService.unregister"));
    }

    // Member order matters: store is built from dir's path and service from store, so they must
    // stay declared in this order.
    QTemporaryDir dir;
    PersistenceStore store{dir.path()};
    LaunchAtLoginService service{store};
};

TEST_F(LaunchAtLogin, RequestsMakeOnlyTheNeededPlatformCallAndStoreTheRequest)
{
    struct Case {
        SMAppServiceStatus before;
        bool request;
        QStringList calls;
        bool answer;
        SMAppServiceStatus after;
    };
    // Register is called for any request to enable unless the item is already enabled. Unregister
    // is called only from enabled or requiresApproval. A disable request against notFound stays
    // notFound and makes no call.
    const std::vector<Case> cases = {
        {SMAppServiceStatus::notRegistered, true, {"SMAppService.register"}, true, SMAppServiceStatus::enabled},
        {SMAppServiceStatus::notFound, true, {"SMAppService.register"}, true, SMAppServiceStatus::enabled},
        {SMAppServiceStatus::requiresApproval, true, {"SMAppService.register"}, true, SMAppServiceStatus::enabled},
        {SMAppServiceStatus::enabled, true, {}, true, SMAppServiceStatus::enabled},
        {SMAppServiceStatus::enabled, false, {"SMAppService.unregister"}, false, SMAppServiceStatus::notRegistered},
        {SMAppServiceStatus::requiresApproval, false, {"SMAppService.unregister"}, false,
         SMAppServiceStatus::notRegistered},
        {SMAppServiceStatus::notRegistered, false, {}, false, SMAppServiceStatus::notRegistered},
        {SMAppServiceStatus::notFound, false, {}, false, SMAppServiceStatus::notFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << sim::loginitem::statusName(c.before).toStdString() << " -> " << c.request);
        sim::loginitem::setStatus(c.before);
        // Stores the opposite of the request first, so the stored flag can match the request only
        // if setEnabled wrote it.
        store.update([&](AppConfig& config) { config.launchAtLogin = !c.request; });
        // Cleared so callNames() holds only the calls made by setEnabled.
        world->clearCallLog();

        EXPECT_EQ(service.setEnabled(c.request), c.answer);
        EXPECT_EQ(world->callNames(), c.calls);
        EXPECT_EQ(service.status(), c.after);
        EXPECT_EQ(service.isEnabled(), c.after == SMAppServiceStatus::enabled);
        EXPECT_EQ(storedFlag(), c.request);
        // Only the platform calls write or remove the autostart entry.
        if (!c.calls.isEmpty()) {
            EXPECT_EQ(QFile::exists(sim::loginitem::autostartFilePath()), c.after == SMAppServiceStatus::enabled);
        }
    }
}

TEST_F(LaunchAtLogin, ApprovalPendingStoresTheRequestAndSyncRegistersAgain)
{
    sim::loginitem::setRegisterOutcome(SMAppServiceStatus::requiresApproval);
    // Registration stops at requiresApproval: setEnabled answers false, yet the request is still
    // stored.
    EXPECT_FALSE(service.setEnabled(true));
    EXPECT_EQ(storedFlag(), true);
    EXPECT_EQ(service.status(), SMAppServiceStatus::requiresApproval);

    // The stored flag and isEnabled still differ, so a sync registers once more.
    sim::loginitem::setRegisterOutcome(SMAppServiceStatus::enabled);
    service.syncWithConfig();
    // Two registers: one from setEnabled and one from this sync.
    EXPECT_EQ(world->callCount(QStringLiteral("SMAppService.register")), 2);
    EXPECT_TRUE(service.isEnabled());

    // In step: nothing to do.
    service.syncWithConfig();
    EXPECT_EQ(platformCalls(), 2);
}

TEST_F(LaunchAtLogin, PlatformErrorsPassThroughAndLeaveTheFileAlone)
{
    store.update([](AppConfig& config) { config.launchAtLogin = false; });
    sim::loginitem::setRegisterError(QStringLiteral("Operation not permitted"));
    // try/catch rather than EXPECT_THROW so that the error's message can be checked.
    try {
        service.setEnabled(true);
        ADD_FAILURE() << "no error";
    } catch (const SMAppServiceError& e) {
        EXPECT_EQ(e.localizedDescription(), QStringLiteral("Operation not permitted"));
    }
    // A failed call writes nothing; the flag stays false both in the file and in memory.
    EXPECT_EQ(storedFlag(), false);
    EXPECT_FALSE(store.config().launchAtLogin);

    sim::loginitem::setRegisterError(std::nullopt);
    ASSERT_TRUE(service.setEnabled(true));
    sim::loginitem::setUnregisterError(QStringLiteral("Try again later"));
    EXPECT_THROW(service.setEnabled(false), SMAppServiceError);
    // A failed unregister leaves the stored flag at true.
    EXPECT_EQ(storedFlag(), true);

    // A sync swallows the error; the two stay out of step.
    store.update([](AppConfig& config) { config.launchAtLogin = false; });
    // The sync tries to unregister because the stored flag is false; the error does not escape,
    // and the item stays enabled.
    EXPECT_NO_THROW(service.syncWithConfig());
    EXPECT_TRUE(service.isEnabled());
    EXPECT_EQ(storedFlag(), false);
}

// The entry removed by hand: the item is no longer enabled, so the stored request and the
// system differ, and a sync registers again.
TEST_F(LaunchAtLogin, AnEntryRemovedByHandIsNoLongerEnabled)
{
    ASSERT_TRUE(service.setEnabled(true));
    const QString entry = sim::loginitem::autostartFilePath();
    ASSERT_TRUE(QFile::remove(entry));
    // Deleting the entry alone is enough for the status to read notRegistered.
    EXPECT_EQ(service.status(), SMAppServiceStatus::notRegistered);
    EXPECT_FALSE(service.isEnabled());

    service.syncWithConfig();
    // The second register comes from the sync, since the stored flag is still true.
    EXPECT_EQ(world->callCount(QStringLiteral("SMAppService.register")), 2);
    EXPECT_TRUE(service.isEnabled());
    EXPECT_TRUE(QFile::exists(entry));
}

} // namespace
