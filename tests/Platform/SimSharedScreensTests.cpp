// A virtual screen is a display of the whole simulated system while the process that
// made it lives: two worlds sharing one state file stand for two processes.
#include "Platform/CGVirtualDisplay.h"
#include "Platform/CoreGraphics.h"
#include "Platform/Sim/World.h"

#include "SimWorldFixture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

namespace cg = platform::cg;

namespace {

std::shared_ptr<sim::World> startProcess(const QString& statePath)
{
    auto w = sim::World::createDefault();
    EXPECT_FALSE(w->enablePersistence(statePath).has_value());
    sim::World::install(w);
    return w;
}

std::shared_ptr<cg::CGVirtualDisplay> makeScreen(const QString& name, uint32_t serial, uint32_t width, uint32_t height)
{
    cg::CGVirtualDisplayDescriptor descriptor;
    descriptor.setName(name);
    descriptor.setMaxPixelsWide(width);
    descriptor.setMaxPixelsHigh(height);
    descriptor.setSizeInMillimeters({300, 170});
    descriptor.setVendorID(0x564C);
    descriptor.setProductID(0x1001);
    descriptor.setSerialNum(serial);
    auto screen = cg::CGVirtualDisplay::initWithDescriptor(descriptor);
    if (!screen)
        return nullptr;
    cg::CGVirtualDisplaySettings settings;
    settings.setModes({std::make_shared<cg::CGVirtualDisplayMode>(width, height, 60.0),
                       std::make_shared<cg::CGVirtualDisplayMode>(width / 2, height / 2, 60.0)});
    return screen->applySettings(settings) ? screen : nullptr;
}

QJsonObject stateFile(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(f.readAll()).object();
}

QString keyOf(sim::World& w, uint32_t id)
{
    return w.display(id)->uuid->toString(QUuid::WithoutBraces).toUpper();
}

// Every display of `a` is where `b` puts it, and the other way round.
void expectSameDesk(sim::World& a, sim::World& b)
{
    EXPECT_EQ(a.displayIDs(), b.displayIDs());
    for (const uint32_t id : a.displayIDs()) {
        const auto x = a.display(id), y = b.display(id);
        ASSERT_TRUE(x && y) << id;
        EXPECT_EQ(std::make_pair(x->x, x->y), std::make_pair(y->x, y->y)) << "display " << id;
        EXPECT_EQ(x->currentMode, y->currentMode) << "display " << id;
    }
}

} // namespace

class SimSharedScreens : public SimWorldTest {
protected:
    QTemporaryDir dir;
    QString statePath() const { return dir.filePath(QStringLiteral("state/sim-state.json")); }
};

TEST_F(SimSharedScreens, AScreenIsEveryProcessesDisplayUntilItsOwnerIsGone)
{
    auto owner = startProcess(statePath());
    std::shared_ptr<cg::CGVirtualDisplay> pad = makeScreen(QStringLiteral("Pad"), 4242, 1280, 720);
    ASSERT_TRUE(pad);
    const uint32_t padID = pad->displayID();
    const QString padKey = keyOf(*owner, padID);
    ASSERT_TRUE(stateFile(statePath()).value(QStringLiteral("virtualScreens")).toObject().contains(padKey));

    // Another process lists it under its recorded ID and derives the same desk around it.
    auto other = startProcess(statePath());
    ASSERT_TRUE(other->hasDisplay(padID));
    EXPECT_TRUE(other->display(padID)->isVirtual);
    EXPECT_EQ(other->display(padID)->name, QStringLiteral("Pad"));
    expectSameDesk(*owner, *other);

    // Only its owner changes it: another process's mode or switching of it is refused.
    cg::CGDisplayConfigRef config = 0;
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&config), cg::kCGErrorSuccess);
    const auto modes = cg::CGDisplayCopyAllDisplayModes(padID, {}).asArray();
    ASSERT_TRUE(modes && modes->size() == 2);
    EXPECT_EQ(cg::CGConfigureDisplayWithDisplayMode(config, padID, (*modes)[1].asObjectOf<cg::CGDisplayMode>(), {}),
              cg::kCGErrorInvalidOperation);
    EXPECT_EQ(other->cgsConfigureEnabled(config, padID, false, QStringLiteral("test")), cg::kCGErrorInvalidOperation);
    ASSERT_EQ(cg::CGCancelDisplayConfiguration(config), cg::kCGErrorSuccess);

    // The other process's change of its own display moves the screen along in both.
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&config), cg::kCGErrorSuccess);
    const auto wide = cg::CGDisplayCopyAllDisplayModes(2, {}).asArray();
    ASSERT_TRUE(wide && wide->size() > 1);
    ASSERT_EQ(cg::CGConfigureDisplayWithDisplayMode(config, 2, (*wide)[1].asObjectOf<cg::CGDisplayMode>(), {}), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(config, cg::kCGConfigurePermanently), 0);
    ASSERT_TRUE(simtest::reconfigurationDelivered());
    EXPECT_TRUE(owner->syncFromStateFile());
    expectSameDesk(*owner, *other);

    // The owner's new settings of its screen reach the other process.
    sim::World::install(owner);
    cg::CGVirtualDisplaySettings wider;
    wider.setModes({std::make_shared<cg::CGVirtualDisplayMode>(1920, 1080, 60.0)});
    ASSERT_TRUE(pad->applySettings(wider));
    ASSERT_TRUE(simtest::reconfigurationDelivered());
    EXPECT_TRUE(other->syncFromStateFile());
    ASSERT_EQ(other->display(padID)->modes.size(), 1u);
    EXPECT_EQ(other->display(padID)->modes[0].width, 1920u);
    expectSameDesk(*owner, *other);

    // A screen of the other process gets an ID fresh for both; the owner lists it while
    // it lives and forgets it once it is ended.
    sim::World::install(other);
    std::shared_ptr<cg::CGVirtualDisplay> slate = makeScreen(QStringLiteral("Slate"), 777, 1024, 768);
    ASSERT_TRUE(slate);
    const uint32_t slateID = slate->displayID();
    EXPECT_GT(slateID, padID);
    EXPECT_TRUE(owner->syncFromStateFile());
    EXPECT_TRUE(owner->hasDisplay(slateID));
    expectSameDesk(*owner, *other);
    slate.reset();
    EXPECT_TRUE(owner->syncFromStateFile());
    EXPECT_FALSE(owner->hasDisplay(slateID));
    ASSERT_TRUE(simtest::reconfigurationDelivered());

    // The owner ends as a killed process does: nothing written, its lock dropped by the
    // kernel. The other process forgets the screen at its next sync, and that write drops
    // the record, keeping the screen's place for when it is made again.
    owner->releaseScreenLivenessAsAtExit();
    EXPECT_TRUE(other->ownerOfListedScreenGone());
    EXPECT_TRUE(other->syncFromStateFile());
    EXPECT_FALSE(other->hasDisplay(padID));
    const QJsonObject file = stateFile(statePath());
    EXPECT_FALSE(file.value(QStringLiteral("virtualScreens")).toObject().contains(padKey));
    EXPECT_TRUE(file.value(QStringLiteral("displays")).toObject().value(padKey).toObject().contains(QStringLiteral("arranged")));
    auto third = startProcess(statePath());
    EXPECT_FALSE(third->hasDisplay(padID));

    ASSERT_TRUE(simtest::reconfigurationDelivered());
    sim::World::install(owner);
    pad.reset();
}

// Undocked, a screen is made while the monitors are unplugged: it takes none of their
// IDs, in a process that keeps the state file or not, so the monitors plugged back in
// (here, or in a process that has them while the screen lives) clash with nothing.
TEST_F(SimSharedScreens, AScreenMadeWhileTheMonitorsAreAwayTakesNoIDOfTheirs)
{
    for (const bool persist : {true, false}) {
        SCOPED_TRACE(persist ? "keeping the state file" : "without a state file");
        auto w = sim::World::createDefault();
        if (persist) {
            ASSERT_FALSE(w->enablePersistence(statePath()).has_value());
        }
        sim::World::install(w);
        const std::vector<sim::DisplaySpec> monitors = {*w->display(2), *w->display(3)};
        for (const auto& m : monitors)
            w->unplugDisplay(m.id);
        ASSERT_TRUE(simtest::reconfigurationDelivered());
        std::shared_ptr<cg::CGVirtualDisplay> pad = makeScreen(QStringLiteral("Pad"), 5151, 1280, 720);
        ASSERT_TRUE(pad);
        EXPECT_GT(pad->displayID(), 3u);
        if (persist) {
            auto docked = startProcess(statePath());
            EXPECT_TRUE(docked->hasDisplay(2) && docked->hasDisplay(3) && docked->hasDisplay(pad->displayID()));
            sim::World::install(w);
        }
        for (const auto& m : monitors)
            w->plugDisplay(m);
        ASSERT_TRUE(simtest::reconfigurationDelivered());
        EXPECT_EQ(w->displayIDs(), (std::vector<uint32_t>{1, pad->displayID(), 2, 3}));
        pad.reset();
        ASSERT_TRUE(simtest::reconfigurationDelivered());
    }
}
