// A virtual screen the program makes again at its next start is a display coming back:
// it takes the mode, on/off state and place the system's state file keeps of it. Each
// "run" is a fresh world reading the same state file and a fresh service reading the
// same configuration, as the next start of the program has them.
#include "SimWorldFixture.h"

#include "Core/ModeService.h"
#include "Core/PersistenceStore.h"
#include "Core/PrivateAPIBridge.h"
#include "Platform/Dispatch.h"
#include "Platform/Sim/VirtualDisplaySim.h"
#include "Topology/TopologyService.h"
#include "Virtual/VirtualDisplayService.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace velmora;

namespace {

class QuietDisplayManager : public DisplayManaging {
public:
    std::vector<DisplayInfo> displays() const override { return {}; }
    void refreshDisplays() override {}
    std::optional<DisplayInfo> display(uint32_t) const override { return std::nullopt; }
    std::optional<DisplayInfo> displayForPersistentKey(const QString&) const override { return std::nullopt; }
    QUuid registerReconfigurationObserver(std::function<void()>) override { return QUuid::createUuid(); }
    void unregisterReconfigurationObserver(const QUuid&) override {}
};

// "Pad": HiDPI 1920 × 1080 at 60 Hz. Its mode 17 is 2560 × 1440 at 120 Hz, drawn at 1x.
VirtualDisplayConfig pad()
{
    VirtualDisplayConfig c;
    c.id = QUuid::createUuid();
    c.name = QStringLiteral("Pad");
    c.width = 1920;
    c.height = 1080;
    c.refreshRate = 60;
    c.hiDPI = true;
    c.aspectPreset = VirtualDisplayPreset::ratio16x9;
    c.autoCreateOnLaunch = true;
    c.isConnected = true;
    return c;
}
constexpr int32_t kPadMode17 = 17;

struct Place {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const Place&) const = default;
};

// What the system has of a display: its mode, whether it is on, and where it is.
struct Kept {
    int32_t mode = -1;
    bool enabled = false;
    Place origin;
    bool operator==(const Kept&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Kept& k)
{
    return os << "mode " << k.mode << (k.enabled ? ", on" : ", off") << ", at " << k.origin.x << "," << k.origin.y;
}

class VirtualScreenReturnTest : public SimWorldTest {
protected:
    // One start of the program: the system's world over the state file, and the
    // configuration and virtual display service over the configuration folder.
    struct Run {
        std::shared_ptr<sim::World> world = sim::World::createDefault();
        std::unique_ptr<PersistenceStore> store;
        QuietDisplayManager manager;
        std::unique_ptr<VirtualDisplayService> service;
    };

    void SetUp() override
    {
        SimWorldTest::SetUp();
        platform::dispatch::discardMainQueue();
    }
    void TearDown() override
    {
        run_.reset();
        platform::dispatch::discardMainQueue();
        SimWorldTest::TearDown();
    }

    // Ends the current run (the process and its screens go) and starts the next, which
    // makes its saved screens again as the program does at launch.
    Run& start()
    {
        if (run_) {
            run_->service.reset();
            platform::dispatch::discardMainQueue();
        }
        run_ = std::make_unique<Run>();
        useWorld(run_->world);
        EXPECT_FALSE(run_->world->enablePersistence(folder_ + QStringLiteral("/sim-state.json")));
        run_->store = std::make_unique<PersistenceStore>(folder_ + QStringLiteral("/config"));
        run_->service = std::make_unique<VirtualDisplayService>(*run_->store, run_->manager);
        run_->service->recreateSavedDisplays();
        waitForReconfiguration();
        return *run_;
    }

    uint32_t liveID(const QUuid& config)
    {
        const auto ids = run_->service->activeDisplayIDs();
        const auto it = ids.find(config);
        return it == ids.end() ? 0 : it->second;
    }
    Kept inWorld(uint32_t id)
    {
        const std::optional<sim::DisplaySpec> d = run_->world->display(id);
        if (!d)
            return {};
        return {d->currentMode, d->enabled, {d->x, d->y}};
    }
    QString keyOf(uint32_t id) { return run_->world->display(id)->uuid->toString(QUuid::WithoutBraces).toUpper(); }
    // The record the state file keeps under `key`; mode -1 when it keeps none.
    Kept inFile(const QString& key)
    {
        QFile file(folder_ + QStringLiteral("/sim-state.json"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QJsonObject o =
            QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("displays")).toObject().value(key).toObject();
        const QJsonArray origin = o.value(QStringLiteral("origin")).toArray();
        return {o.value(QStringLiteral("mode")).toInt(-1), o.value(QStringLiteral("enabled")).toBool(true),
                {origin.at(0).toInt(), origin.at(1).toInt()}};
    }

    QTemporaryDir base_;
    QString folder_ = base_.path(); // the state file and the configuration folder
    std::unique_ptr<Run> run_;
};

// What a person does to Pad on the pages, through the library's own services.
struct Change {
    const char* what;
    std::function<void(uint32_t id)> make;
};

TEST_F(VirtualScreenReturnTest, AScreenMadeAgainComesBackAsTheStateFileKeepsIt)
{
    const std::vector<Change> changes = {
        {"another mode (the displays page, 应用)",
         [](uint32_t id) { ASSERT_TRUE(ModeService(PrivateAPIBridge::shared()).setModeByNumber(kPadMode17, id)); }},
        {"switched off (the displays page, 断开连接)",
         [](uint32_t id) { TopologyService(PrivateAPIBridge::shared()).setEnabled(false, id); }},
        {"placed by the person (显示器排列, X 1512, Y 2400, 应用排列)",
         [](uint32_t id) { TopologyService(PrivateAPIBridge::shared()).setOrigin({1512, 2400}, id); }},
        {"all three",
         [](uint32_t id) {
             ASSERT_TRUE(ModeService(PrivateAPIBridge::shared()).setModeByNumber(kPadMode17, id));
             TopologyService(PrivateAPIBridge::shared()).setOrigin({1512, 2400}, id);
             TopologyService(PrivateAPIBridge::shared()).setEnabled(false, id);
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        folder_ = base_.filePath(QString::fromUtf8(change.what));
        run_.reset();
        start();
        const VirtualDisplayConfig config = pad();
        const std::optional<uint32_t> made = run_->service->createVirtualDisplay(config);
        ASSERT_TRUE(made);
        waitForReconfiguration();
        const Kept fresh = inWorld(*made);
        change.make(*made);
        waitForReconfiguration();
        const QString key = keyOf(*made);
        const Kept stored = inFile(key);
        ASSERT_EQ(inWorld(*made), stored);
        ASSERT_NE(stored, fresh);

        start();
        const uint32_t again = liveID(config.id);
        ASSERT_NE(again, 0u);
        EXPECT_EQ(keyOf(again), key);
        EXPECT_EQ(inWorld(again), stored);
        EXPECT_EQ(inFile(key), stored);
        // And the start after that: coming back wrote nothing that changes it.
        start();
        EXPECT_EQ(inWorld(liveID(config.id)), stored);
        EXPECT_EQ(inFile(key), stored);
    }
}

// Disconnected and connected again on the virtual screens page within one run: the screen
// gets a new display ID but is the same display, so it comes back as it was left.
TEST_F(VirtualScreenReturnTest, AScreenConnectedAgainInTheSameRunComesBackAsItWasLeft)
{
    start();
    const VirtualDisplayConfig config = pad();
    const std::optional<uint32_t> made = run_->service->createVirtualDisplay(config);
    ASSERT_TRUE(made);
    waitForReconfiguration();
    ASSERT_TRUE(ModeService(PrivateAPIBridge::shared()).setModeByNumber(kPadMode17, *made));
    waitForReconfiguration();
    const Kept left = inWorld(*made);
    ASSERT_EQ(left.mode, kPadMode17);

    run_->service->setConnected(false, config.id);
    waitForReconfiguration();
    run_->service->setConnected(true, config.id);
    waitForReconfiguration();
    const uint32_t again = liveID(config.id);
    ASSERT_NE(again, 0u);
    EXPECT_NE(again, *made);
    EXPECT_EQ(inWorld(again), left);
}

// A screen the state file never knew starts at its first mode, switched on, beside the
// others; one whose stored mode its mode list no longer has (it was made again at
// another size) starts at its first mode and keeps the rest of its record; and a stored
// place that another display took meanwhile gives way beside the others.
TEST_F(VirtualScreenReturnTest, WhatTheRecordCannotGiveStartsAsANewScreen)
{
    start();
    VirtualDisplayConfig config = pad();
    std::optional<uint32_t> made = run_->service->createVirtualDisplay(config);
    ASSERT_TRUE(made);
    waitForReconfiguration();
    const Kept fresh = inWorld(*made);
    EXPECT_EQ(fresh.mode, 0);
    EXPECT_TRUE(fresh.enabled);
    // Right of the others at the top edge: the default world's monitors end at 5352.
    EXPECT_EQ(fresh.origin, (Place{5352, 0}));
    const QString key = keyOf(*made);
    // Stored as it arrived, for every other process to list it.
    EXPECT_EQ(inFile(key), fresh);

    ASSERT_TRUE(ModeService(PrivateAPIBridge::shared()).setModeByNumber(kPadMode17, *made));
    // Below the laptop, reaching past its left edge: touching it at either size.
    TopologyService(PrivateAPIBridge::shared()).setOrigin({-1100, 982}, *made);
    waitForReconfiguration();
    const Kept stored = inFile(key);
    ASSERT_EQ(stored, (Kept{kPadMode17, true, {-1100, 982}}));

    // Made again at 1280 × 720: mode 17 is no longer 2560 × 1440 @ 120 Hz.
    run_->service->setConnected(false, config.id);
    config.width = 1280;
    config.height = 720;
    run_->store->update([&](AppConfig& c) {
        for (auto& v : c.virtualDisplays)
            if (v.id == config.id) {
                v.width = config.width;
                v.height = config.height;
                v.isConnected = true;
            }
    });
    start();
    uint32_t again = liveID(config.id);
    ASSERT_NE(again, 0u);
    // Its place in the arrangement stands: below the laptop, sharing as much of the
    // laptop's bottom edge as the smaller screen can, so wholly under it now.
    EXPECT_EQ(inWorld(again), (Kept{0, true, {0, 982}}));

    // Another display now lies where the screen was kept: the screen gives way.
    run_->service->destroyAllVirtualDisplays();
    waitForReconfiguration();
    run_->world->updateDisplay(2, [](sim::DisplaySpec& s) {
        s.x = -1920;
        s.y = 982;
    });
    run_->service->recreateSavedDisplays();
    waitForReconfiguration();
    again = liveID(config.id);
    ASSERT_NE(again, 0u);
    const Kept placed = inWorld(again);
    EXPECT_NE(placed.origin, (Place{-1100, 982}));
    EXPECT_EQ(placed.mode, 0);
    // Pad at 1280 × 720 points clear of display 2 (1920 × 1080 at -1920,982).
    EXPECT_TRUE(placed.origin.x >= 0 || placed.origin.x + 1280 <= -1920 || placed.origin.y >= 2062 ||
                placed.origin.y + 720 <= 982)
        << placed;
}

} // namespace
