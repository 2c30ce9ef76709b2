// Two programs (each with its own store and service) creating and removing virtual
// screens in one configuration file.
#include "SilentDisplayManager.h"
#include "SimWorldFixture.h"

#include "Core/PersistenceStore.h"
#include "Platform/Dispatch.h"
#include "Virtual/VirtualDisplayService.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace velmora;

namespace {

struct Program {
    explicit Program(const QString& folder) : store(folder), service(store, manager) {}
    PersistenceStore store;
    SilentDisplayManager manager;
    VirtualDisplayService service;
};

VirtualDisplayConfig screen(const QString& name)
{
    VirtualDisplayConfig c;
    c.id = QUuid::createUuid();
    c.name = name;
    c.width = 1920;
    c.height = 1080;
    c.refreshRate = 60;
    return c;
}

std::vector<std::string> savedNames(const QString& folder)
{
    std::vector<std::string> names;
    for (const VirtualDisplayConfig& c : PersistenceStore(folder).config().virtualDisplays)
        names.push_back(c.name.toStdString());
    return names;
}

class VirtualConfigSharingTest : public SimWorldTest {
protected:
    void TearDown() override
    {
        platform::dispatch::discardMainQueue();
        SimWorldTest::TearDown();
    }
    QTemporaryDir folder;
};

} // namespace

TEST_F(VirtualConfigSharingTest, EachProgramWritesOnlyTheScreensItChanged)
{
    Program app(folder.path());
    const VirtualDisplayConfig kept = screen(QStringLiteral("Desk"));
    ASSERT_TRUE(app.service.createVirtualDisplay(kept));

    // Two self-tests overlap: the second starts while the first's screen is saved.
    Program first(folder.path());
    const VirtualDisplayConfig a = screen(QStringLiteral("Velmora SelfTest"));
    ASSERT_TRUE(first.service.createVirtualDisplay(a));
    Program second(folder.path());
    first.service.destroyVirtualDisplay(a.id);
    const VirtualDisplayConfig b = screen(QStringLiteral("Velmora SelfTest"));
    ASSERT_TRUE(second.service.createVirtualDisplay(b));
    EXPECT_EQ(savedNames(folder.path()), (std::vector<std::string>{"Desk", "Velmora SelfTest"}));
    second.service.destroyVirtualDisplay(b.id);
    EXPECT_EQ(savedNames(folder.path()), std::vector<std::string>{"Desk"});

    // The app, which never saw the test screens, changes its own screen and keeps
    // a screen the tool added meanwhile.
    const VirtualDisplayConfig added = screen(QStringLiteral("Tool"));
    ASSERT_TRUE(second.service.createVirtualDisplay(added));
    app.service.setConnected(false, kept.id);
    const std::vector<VirtualDisplayConfig> saved = PersistenceStore(folder.path()).config().virtualDisplays;
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].id, kept.id);
    EXPECT_FALSE(saved[0].isConnected);
    EXPECT_EQ(saved[1].id, added.id);
    EXPECT_TRUE(saved[1].isConnected);
}
