/*
 * Exercises VirtualDisplayService against the simulated display world: the mode lists it builds,
 * how creation normalises and saves a config, how refused or failed screens are cleaned up,
 * connect and disconnect, removal, behaviour on a full disk, late system termination notices, and
 * its change signals. Each fixture test builds a PersistenceStore in a temporary folder and a
 * service over it, with a display manager that only counts refreshes. Deferred work runs only when
 * a test drains the main dispatch queue, and delayed work only after the simulated clock is
 * advanced. The file is checked three ways: through the service, through a freshly opened store,
 * and as raw bytes.
 */
#include "FullDisk.h"
#include "SimWorldFixture.h"

#include "Core/PersistenceStore.h"
#include "Platform/CoreGraphics.h"
#include "Platform/Dispatch.h"
#include "Platform/Sim/VirtualDisplaySim.h"
#include "Virtual/VirtualDisplayService.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

namespace velmora {

// Gives the tests one place to call the service's buildModeSpecs, standardResolutions and
// handleSystemTermination, turning the results into plain values that EXPECT_EQ can compare.
struct VirtualDisplayServiceTestAccess {
    using Mode = std::tuple<uint32_t, uint32_t, double>;
    static std::vector<Mode> modes(const VirtualDisplayConfig& c)
    {
        std::vector<Mode> out;
        // Keeps the builder's order, because the mode-list tests check the order as well as the
        // contents.
        for (const auto& m : VirtualDisplayService::buildModeSpecs(c))
            out.emplace_back(m.width, m.height, m.refreshRate);
        return out;
    }
    static std::vector<std::pair<int64_t, int64_t>> standard(const VirtualDisplayConfig& c)
    {
        return VirtualDisplayService::standardResolutions(c);
    }
    // The generation distinguishes notices for different screens made under the same id; the tests
    // pass 1 for an id that has no live screen.
    static void terminate(VirtualDisplayService& s, const QUuid& id, uint64_t generation)
    {
        s.handleSystemTermination(id, generation);
    }
};

} // namespace velmora

using namespace velmora;
using Access = VirtualDisplayServiceTestAccess;
using Mode = Access::Mode;

namespace {

// Each call makes a fresh QUuid, so configs built separately never share an id. autoCreateOnLaunch
// is on by default, and isConnected keeps the config's default value.
VirtualDisplayConfig makeConfig(int64_t w, int64_t h, double rate, bool hiDPI,
                                VirtualDisplayPreset preset = VirtualDisplayPreset::ratio16x9)
{
    VirtualDisplayConfig c;
    c.id = QUuid::createUuid();
    c.name = QStringLiteral("Test Screen");
    c.width = w;
    c.height = h;
    c.refreshRate = rate;
    c.hiDPI = hiDPI;
    c.aspectPreset = preset;
    c.autoCreateOnLaunch = true;
    return c;
}

// ------------------------------------------------------------------ mode lists

struct ModeCase {
    const char* what;
    VirtualDisplayConfig config;
    std::vector<Mode> expected;
};

// Patterns the cases pin down. HiDPI lists run from double the own size downwards, for example
// 1920x1080 gives 3840x2160 down to 1280x720. Each size takes its own rate first, then the other
// of 60 and 120. A non-HiDPI 75 Hz screen adds 60 Hz, while 59.94 adds nothing. Sizes larger than
// a custom size are dropped: 1500x1050 and 1250x874 are missing from the 1000x700 case. A size
// that is out of bounds itself falls back to the 16:10 ladder.
TEST(VirtualDisplayModeLists, BuildTheDocumentedListsInOrder)
{
    using P = VirtualDisplayPreset;
    const std::vector<ModeCase> cases = {
        {"HiDPI 1920x1080@60 16:9",
         makeConfig(1920, 1080, 60, true),
         {{3840, 2160, 60}, {3840, 2160, 120}, {3200, 1800, 60}, {3200, 1800, 120}, {2560, 1440, 60},
          {2560, 1440, 120}, {1920, 1080, 60}, {1920, 1080, 120}, {1600, 900, 60}, {1600, 900, 120},
          {1280, 720, 60}, {1280, 720, 120}}},
        {"HiDPI 3840x2160@120 16:9",
         makeConfig(3840, 2160, 120, true),
         {{7680, 4320, 120}, {7680, 4320, 60}, {5120, 2880, 120}, {5120, 2880, 60}, {3840, 2160, 120},
          {3840, 2160, 60}, {3200, 1800, 120}, {3200, 1800, 60}, {2560, 1440, 120}, {2560, 1440, 60},
          {1920, 1080, 120}, {1920, 1080, 60}, {1600, 900, 120}, {1600, 900, 60}, {1280, 720, 120},
          {1280, 720, 60}}},
        {"2560x1080@75 21:9", makeConfig(2560, 1080, 75, false, P::ratio21x9), {{2560, 1080, 75}, {2560, 1080, 60}}},
        {"custom 1366x768@59.94", makeConfig(1366, 768, 59.94, false, P::custom),
         {{1366, 768, 59.94}, {1280, 720, 59.94}}},
        {"custom 1000x700 matches no ratio", makeConfig(1000, 700, 60, false, P::custom),
         {{1000, 700, 60}, {750, 524, 60}, {640, 360, 60}}},
        {"custom 8000x5000: own size out of bounds", makeConfig(8000, 5000, 60, false, P::custom),
         {{3072, 1920, 60}, {2560, 1600, 60}, {1920, 1200, 60}, {1680, 1050, 60}, {1440, 900, 60}, {1280, 800, 60}}},
        {"HiDPI 320x240 4:3", makeConfig(320, 240, 60, true, P::ratio4x3),
         {{640, 480, 60}, {640, 480, 120}, {320, 240, 60}, {320, 240, 120}}},
        {"everything out of bounds: the single unchecked fallback", makeConfig(100, 100, 30, false, P::custom),
         {{100, 100, 30}}},
    };
    // The label is streamed into each failure, so a failing row is named in the output.
    for (const auto& c : cases)
        EXPECT_EQ(Access::modes(c.config), c.expected) << c.what;
}

// For 1000x700 the scale factors 1.5, 1.25 and 0.75 give heights 1050, 875 and 525. The expected
// 874 and 524 show that odd heights are taken down to an even number, and 640x360 closes the list.
TEST(VirtualDisplayModeLists, CustomSizesScaleOrUseTheWidthAsRatio)
{
    using Sizes = std::vector<std::pair<int64_t, int64_t>>;
    EXPECT_EQ(Access::standard(makeConfig(1000, 700, 60, false, VirtualDisplayPreset::custom)),
              (Sizes{{1500, 1050}, {1250, 874}, {750, 524}, {640, 360}}));
    // Height 0 or 1: the width itself is the ratio (2 is within 0.08 of nothing, so scaled).
    EXPECT_EQ(Access::standard(makeConfig(2, 1, 60, false, VirtualDisplayPreset::custom)),
              (Sizes{{640, 360}, {640, 360}, {640, 360}, {640, 360}}));
    // A height of 0 is only checked to give four entries, not their values.
    EXPECT_EQ(Access::standard(makeConfig(1, 0, 60, false, VirtualDisplayPreset::custom)).size(), 4u);
}

// ------------------------------------------------------------------ the service

class CountingDisplayManager : public DisplayManaging {
public:
    // Reports no displays and never calls the registered observers, so refreshDisplays is the only
    // visible effect.
    std::vector<DisplayInfo> displays() const override { return {}; }
    void refreshDisplays() override { ++refreshes; }
    std::optional<DisplayInfo> display(uint32_t) const override { return std::nullopt; }
    std::optional<DisplayInfo> displayForPersistentKey(const QString&) const override { return std::nullopt; }
    QUuid registerReconfigurationObserver(std::function<void()>) override { return QUuid::createUuid(); }
    void unregisterReconfigurationObserver(const QUuid&) override {}
    // Tests set this back to 0 after their setup steps, so that only the step under test is
    // counted.
    int refreshes = 0;
};

class VirtualDisplayServiceTest : public SimWorldTest {
protected:
    // Base setup first, because the simulated world must exist before the store and service are
    // built over it.
    void SetUp() override
    {
        SimWorldTest::SetUp();
        // Drops tasks left on the main queue by earlier work, so none of them runs against the new
        // service.
        platform::dispatch::discardMainQueue();
        store = std::make_unique<PersistenceStore>(folder.path());
        service = std::make_unique<VirtualDisplayService>(*store, manager);
    }
    void TearDown() override
    {
        // The service goes first, so any task left on the main queue is dropped after it is gone
        // rather than run later.
        service.reset();
        platform::dispatch::discardMainQueue();
        SimWorldTest::TearDown();
    }

    uint32_t onlineCount()
    {
        uint32_t n = 0;
        // With capacity 0 and a null buffer, the call only reports the number of online displays.
        platform::cg::CGGetOnlineDisplayList(0, nullptr, &n);
        return n;
    }
    // The virtual displays saved in the file, as the next process would read them.
    std::vector<VirtualDisplayConfig> savedConfigs() { return PersistenceStore(folder.path()).config().virtualDisplays; }
    // Returns empty bytes when there is no file yet, so a before/after comparison also catches the
    // file being created.
    QByteArray fileBytes()
    {
        QFile f(store->configFilePath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Runs the tasks already due, then advances the clock and runs the ones whose delay fell
    // inside that time. This lets a test bracket a delayed task, as with 0.4 s and then 0.1 s.
    void runMainFor(double seconds)
    {
        platform::dispatch::drainMainQueue();
        clock().advanceSeconds(seconds);
        platform::dispatch::drainMainQueue();
    }

    // Declared before store and service, so the folder outlives both. The unique_ptrs let SetUp
    // build them only after the base setup has run.
    QTemporaryDir folder;
    CountingDisplayManager manager;
    std::unique_ptr<PersistenceStore> store;
    std::unique_ptr<VirtualDisplayService> service;
};

// A 100x100 config with rate 0 and a name of spaces is saved as 320x240 at 60 Hz under the default
// name. It gets vendor 0x564C, product 0x1001 and a serial from 1000 to 999999, and triggers
// exactly one refresh.
TEST_F(VirtualDisplayServiceTest, CreationNormalisesSavesAndJoinsTheOnlineList)
{
    const uint32_t before = onlineCount();
    VirtualDisplayConfig c = makeConfig(100, 100, 0, false);
    c.name = QStringLiteral("   ");
    const auto id = service->createVirtualDisplay(c);
    ASSERT_TRUE(id);
    EXPECT_EQ(onlineCount(), before + 1);
    EXPECT_EQ(manager.refreshes, 1);
    // The vendor number the system reports for the new display matches the vendorID saved in the
    // file.
    EXPECT_EQ(platform::cg::CGDisplayVendorNumber(*id), 0x564Cu);

    const std::vector<VirtualDisplayConfig> saved = savedConfigs();
    ASSERT_EQ(saved.size(), 1u);
    const VirtualDisplayConfig& s = saved[0];
    EXPECT_EQ(s.name, QStringLiteral("Velmora Virtual"));
    EXPECT_EQ(std::tie(s.width, s.height), std::make_tuple(int64_t(320), int64_t(240)));
    EXPECT_EQ(s.refreshRate, 60.0);
    EXPECT_EQ(s.vendorID, 0x564Cu);
    EXPECT_EQ(s.productID, 0x1001u);
    EXPECT_GE(s.serialNum, 1000u);
    EXPECT_LE(s.serialNum, 999999u);
    EXPECT_TRUE(s.isConnected);
    // The service's own list must equal what a new process would read back.
    EXPECT_EQ(service->configs(), saved);
    EXPECT_EQ(service->activeDisplayIDs(), (std::map<QUuid, uint32_t>{{c.id, *id}}));
}

// A name that is not blank is kept as given, including its spaces. Negative and NaN rates become
// 60, while 59.94 is kept.
TEST_F(VirtualDisplayServiceTest, NamesAndRatesAreKeptOrDefaulted)
{
    struct Case {
        QString name;
        double rate;
        QString savedName;
        double savedRate;
    };
    const Case cases[] = {
        {QStringLiteral(" Desk "), 59.94, QStringLiteral(" Desk "), 59.94},
        {QStringLiteral("Neg"), -30, QStringLiteral("Neg"), 60},
        {QStringLiteral("NaN"), std::nan(""), QStringLiteral("NaN"), 60},
    };
    for (const Case& k : cases) {
        VirtualDisplayConfig c = makeConfig(1920, 1080, k.rate, false);
        c.name = k.name;
        ASSERT_TRUE(service->createVirtualDisplay(c));
        // Each new config is appended, so back() is the one just created.
        const VirtualDisplayConfig stored = service->configs().back();
        EXPECT_EQ(stored.name, k.savedName);
        EXPECT_EQ(stored.refreshRate, k.savedRate) << k.name.toStdString();
    }
    EXPECT_EQ(savedConfigs().size(), 3u);
}

// A HiDPI 1920x1080 screen declares maxima twice its size and a physical size of 443x249 mm. Its
// 12 modes match the first mode-list case.
TEST_F(VirtualDisplayServiceTest, DescriptorCarriesDoubledMaximaAndMillimetres)
{
    ASSERT_TRUE(service->createVirtualDisplay(makeConfig(1920, 1080, 60, true)));
    const auto records = sim::virtualDisplays(world());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].maxPixelsWide, 3840u);
    EXPECT_EQ(records[0].maxPixelsHigh, 2160u);
    EXPECT_EQ(records[0].sizeInMillimeters.width, 443);
    EXPECT_EQ(records[0].sizeInMillimeters.height, 249);
    EXPECT_EQ(records[0].hiDPI, 1u);
    EXPECT_EQ(records[0].modes.size(), 12u);
    // The screen offers HiDPI modes and starts in the one of its own size.
    const auto spec = world().display(records[0].displayID);
    ASSERT_TRUE(spec);
    EXPECT_TRUE(spec->isVirtual);
    EXPECT_TRUE(spec->edid.isEmpty());
    // currentMode indexes modes; the start mode is the screen's own width at scale 2.
    EXPECT_EQ(spec->modes[size_t(spec->currentMode)].width, 1920u);
    EXPECT_EQ(spec->modes[size_t(spec->currentMode)].scale, 2.0f);
}

// Each kind of refusal must undo everything. The file bytes and the refresh count are compared
// once, over all cases.
TEST_F(VirtualDisplayServiceTest, RefusedScreensLeaveNothingBehind)
{
    struct Case {
        const char* what;
        VirtualDisplayConfig config;
        sim::VirtualDisplayFaults faults;
    };
    const Case cases[] = {
        {"creation refused", makeConfig(1920, 1080, 60, false), {.creationFails = true}},
        {"display ID 0", makeConfig(1920, 1080, 60, false), {.displayIDZero = true}},
        {"settings refused", makeConfig(1920, 1080, 60, false), {.settingsRejected = true}},
        {"width too large to double in 32 bits", makeConfig(int64_t(1) << 31, 1080, 60, false), {}},
        {"height beyond 32 bits", makeConfig(1920, int64_t(1) << 40, 60, true), {}},
        {"infinite rate", makeConfig(1920, 1080, std::numeric_limits<double>::infinity(), false), {}},
    };
    const uint32_t before = onlineCount();
    const QByteArray fileBefore = fileBytes();
    for (const Case& k : cases) {
        // Cases with {} clear the previous faults, so only the size or rate check can refuse them.
        sim::setVirtualDisplayFaults(world(), k.faults);
        EXPECT_FALSE(service->createVirtualDisplay(k.config)) << k.what;
        EXPECT_TRUE(service->configs().empty()) << k.what;
        EXPECT_TRUE(service->activeDisplayIDs().empty()) << k.what;
        EXPECT_TRUE(sim::virtualDisplays(world()).empty()) << k.what;
        EXPECT_EQ(onlineCount(), before) << k.what;
    }
    EXPECT_EQ(fileBytes(), fileBefore);
    EXPECT_EQ(manager.refreshes, 0);
}

// Remaking a live screen under the same id with new settings that the system rejects keeps the old
// stored values in memory and in the file, but the old live screen does not survive.
TEST_F(VirtualDisplayServiceTest, RemakingALiveScreenThatFailsKeepsTheOldValues)
{
    VirtualDisplayConfig c = makeConfig(1920, 1080, 60, false);
    ASSERT_TRUE(service->createVirtualDisplay(c));
    const VirtualDisplayConfig stored = service->configs().front();
    sim::setVirtualDisplayFaults(world(), {.settingsRejected = true});
    c.width = 2560;
    c.height = 1440;
    EXPECT_FALSE(service->createVirtualDisplay(c));
    EXPECT_EQ(service->configs(), std::vector<VirtualDisplayConfig>{stored});
    EXPECT_EQ(savedConfigs(), std::vector<VirtualDisplayConfig>{stored});
    EXPECT_TRUE(service->activeDisplayIDs().empty());
    EXPECT_TRUE(sim::virtualDisplays(world()).empty());
}

// Covers three kinds of id: unknown, saved but not live, and live.
TEST_F(VirtualDisplayServiceTest, DestroyRefreshesHalfASecondLaterOnlyForALiveScreen)
{
    // Unknown id: nothing saved, nothing scheduled.
    const QByteArray fileBefore = fileBytes();
    service->destroyVirtualDisplay(QUuid::createUuid());
    EXPECT_EQ(fileBytes(), fileBefore);
    // No pending task shows that no delayed refresh was queued.
    EXPECT_EQ(platform::dispatch::pendingMainTasks(), 0);

    // Saved but not live: removed and saved, no refresh.
    VirtualDisplayConfig saved = makeConfig(1920, 1080, 60, false);
    ASSERT_TRUE(service->createVirtualDisplay(saved));
    // Ends the live screen but keeps it saved, which gives the saved-but-not-live case.
    service->destroyAllVirtualDisplays();
    manager.refreshes = 0;
    service->destroyVirtualDisplay(saved.id);
    EXPECT_TRUE(savedConfigs().empty());
    runMainFor(1.0);
    EXPECT_EQ(manager.refreshes, 0);

    // Live: the screen leaves at once, the refresh comes 0.5 s later.
    VirtualDisplayConfig live = makeConfig(1920, 1080, 60, false);
    const uint32_t before = onlineCount();
    ASSERT_TRUE(service->createVirtualDisplay(live));
    manager.refreshes = 0;
    service->destroyVirtualDisplay(live.id);
    EXPECT_EQ(onlineCount(), before);
    EXPECT_TRUE(service->configs().empty());
    // 0.4 s plus 0.1 s brackets the half-second delay.
    runMainFor(0.4);
    EXPECT_EQ(manager.refreshes, 0);
    runMainFor(0.1);
    EXPECT_EQ(manager.refreshes, 1);
}

// On a full disk the removal's save fails. The screen goes all the same, but the file
// keeps the entry, so the service keeps it too (saved, not live, flags as saved) and
// answers false; an entry the file never took (listed by setConfigs only) goes quietly.
TEST_F(VirtualDisplayServiceTest, ARemovalTheFileDidNotTakeKeepsTheEntryAndSaysSo)
{
    // If valid() is false the test stops here; how() puts the way the full disk was made into
    // every failure message.
    testsupport::FullDisk disk;
    ASSERT_TRUE(disk.valid());
    SCOPED_TRACE(disk.how().toStdString());
    const QString where = disk.path() + QStringLiteral("/Velmora");
    PersistenceStore onDisk(where);
    VirtualDisplayService full(onDisk, manager);
    const uint32_t before = onlineCount();
    const VirtualDisplayConfig kept = makeConfig(1920, 1080, 60, true);
    ASSERT_TRUE(full.createVirtualDisplay(kept));
    const std::vector<VirtualDisplayConfig> listed = full.configs();
    QFile file(onDisk.configFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The raw file bytes are taken before the disk is filled, so any later write would show up.
    const QByteArray saved = file.readAll();
    file.close();

    disk.fill();
    const VirtualDisplayConfig unsaved = makeConfig(1280, 720, 60, false);
    // Set while the disk is full, so the second entry is listed but never written.
    full.setConfigs({listed.front(), unsaved});

    // The save fails, so the service answers false and keeps the entry, even though the screen is
    // no longer live.
    EXPECT_FALSE(full.destroyVirtualDisplay(kept.id));
    EXPECT_FALSE(full.activeDisplayIDs().count(kept.id));
    EXPECT_EQ(full.configs().front(), listed.front());
    // This entry was never in the file, so removing it needs no successful save and the service
    // answers true.
    EXPECT_TRUE(full.destroyVirtualDisplay(unsaved.id));
    EXPECT_EQ(full.configs(), listed);
    EXPECT_TRUE(full.activeDisplayIDs().empty());
    EXPECT_EQ(onlineCount(), before);
    // Checks the store in memory, a fresh read of the file and the raw bytes, so no layer can
    // differ.
    EXPECT_EQ(onDisk.config().virtualDisplays, listed);
    EXPECT_EQ(PersistenceStore(where).config().virtualDisplays, listed);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), saved);
}

// On a full disk nothing the file did not take is shown as done, and the next launch
// finds what the list showed: a new screen is ended again (nothing live, listed or
// saved) and the caller can tell why; a disconnect or a connect leaves the screen and its
// flag as the file has them; a screen the system ends stays listed as connected.
TEST_F(VirtualDisplayServiceTest, OnAFullDiskChangesTheFileDidNotTakeAreNotShownAsDone)
{
    testsupport::FullDisk disk;
    ASSERT_TRUE(disk.valid());
    SCOPED_TRACE(disk.how().toStdString());
    const QString where = disk.path() + QStringLiteral("/Velmora");
    PersistenceStore onDisk(where);
    VirtualDisplayService full(onDisk, manager);
    const uint32_t before = onlineCount();
    const VirtualDisplayConfig on = makeConfig(1920, 1080, 60, true);
    const VirtualDisplayConfig off = makeConfig(1280, 720, 60, false);
    const auto onID = full.createVirtualDisplay(on);
    ASSERT_TRUE(onID);
    ASSERT_TRUE(full.createVirtualDisplay(off));
    ASSERT_TRUE(full.setConnected(false, off.id));
    // Both screens were saved, so the flag is clear before the disk fills.
    EXPECT_FALSE(full.creationNotSaved());
    const std::vector<VirtualDisplayConfig> listed = full.configs();
    const std::map<QUuid, uint32_t> live = full.activeDisplayIDs();
    ASSERT_EQ(live.size(), 1u);
    QFile file(onDisk.configFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray saved = file.readAll();
    file.close();
    // One screen is live (the connected one), so the online count stays one above the starting
    // count.
    const auto unchanged = [&](const char* after) {
        SCOPED_TRACE(after);
        EXPECT_EQ(full.configs(), listed);
        EXPECT_EQ(full.activeDisplayIDs(), live);
        EXPECT_EQ(onlineCount(), before + 1);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), saved);
        file.close();
    };

    disk.fill();
    VirtualDisplayConfig autoCreated = makeConfig(2560, 1440, 60, true);
    ASSERT_TRUE(autoCreated.autoCreateOnLaunch);
    // The save fails, so the new screen is ended again and the flag is set. The simulator still
    // holds only the earlier live screen.
    EXPECT_FALSE(full.createVirtualDisplay(autoCreated));
    EXPECT_TRUE(full.creationNotSaved());
    EXPECT_EQ(sim::virtualDisplays(world()).size(), 1u);
    unchanged("creation");
    // On the full disk both flag changes answer false and leave the screen and its saved flag as
    // they were.
    EXPECT_FALSE(full.setConnected(false, on.id));
    unchanged("disconnect");
    EXPECT_FALSE(full.setConnected(true, off.id));
    unchanged("connect");
    // A refusal of the system's own still says nothing of the file.
    sim::setVirtualDisplayFaults(world(), {.creationFails = true});
    EXPECT_FALSE(full.createVirtualDisplay(makeConfig(1920, 1080, 60, false)));
    EXPECT_FALSE(full.creationNotSaved());
    sim::setVirtualDisplayFaults(world(), {});

    // After the system ends the screen, it leaves the live map but stays listed as connected,
    // matching the file.
    ASSERT_TRUE(sim::endVirtualDisplay(world(), *onID));
    platform::dispatch::drainMainQueue();
    EXPECT_TRUE(full.activeDisplayIDs().empty());
    EXPECT_EQ(full.configs(), listed);

    // The next launch reads what the list showed.
    PersistenceStore again(where);
    VirtualDisplayService next(again, manager);
    EXPECT_EQ(next.configs(), listed);
    // Only the connected screen comes back; the disconnected one stays off.
    next.recreateSavedDisplays();
    EXPECT_EQ(next.activeDisplayIDs().size(), 1u);
    EXPECT_TRUE(next.activeDisplayIDs().count(on.id));
    next.destroyAllVirtualDisplays();
}

TEST_F(VirtualDisplayServiceTest, ConnectAndDisconnect)
{
    VirtualDisplayConfig c = makeConfig(1920, 1080, 60, false);
    const auto first = service->createVirtualDisplay(c);
    ASSERT_TRUE(first);
    manager.refreshes = 0;

    // An unknown id: no refresh and no save.
    service->setConnected(true, QUuid::createUuid()); // unknown: nothing
    // Already live: the flag is set but no new screen is made, so there is no refresh.
    service->setConnected(true, c.id);                // live: the flag only
    EXPECT_EQ(manager.refreshes, 0);
    EXPECT_EQ(sim::virtualDisplays(world()).size(), 1u);

    service->setConnected(false, c.id);
    EXPECT_EQ(manager.refreshes, 1);
    EXPECT_TRUE(service->activeDisplayIDs().empty());
    EXPECT_TRUE(sim::virtualDisplays(world()).empty());
    EXPECT_FALSE(savedConfigs().front().isConnected);

    service->setConnected(true, c.id);
    EXPECT_EQ(manager.refreshes, 2);
    EXPECT_EQ(service->activeDisplayIDs().size(), 1u);
    EXPECT_TRUE(savedConfigs().front().isConnected);

    // A failed activation still saves the flag.
    service->setConnected(false, c.id);
    sim::setVirtualDisplayFaults(world(), {.creationFails = true});
    // The system refuses the new screen, yet the saved flag still reads connected.
    service->setConnected(true, c.id);
    EXPECT_TRUE(service->activeDisplayIDs().empty());
    EXPECT_TRUE(savedConfigs().front().isConnected);
}

TEST_F(VirtualDisplayServiceTest, DestroyAllThenRecreateBringsBackTheAutoCreatedOnes)
{
    // With nothing live there is nothing to remove, so there is no refresh.
    service->destroyAllVirtualDisplays();
    EXPECT_EQ(manager.refreshes, 0);

    VirtualDisplayConfig autoOne = makeConfig(1920, 1080, 60, false);
    VirtualDisplayConfig manual = makeConfig(1280, 720, 60, false);
    manual.autoCreateOnLaunch = false;
    // Auto-created, but the user disconnected it: it stays off at the next launch.
    VirtualDisplayConfig disconnected = makeConfig(2560, 1440, 60, false);
    ASSERT_TRUE(service->createVirtualDisplay(autoOne));
    ASSERT_TRUE(service->createVirtualDisplay(manual));
    ASSERT_TRUE(service->createVirtualDisplay(disconnected));
    service->setConnected(false, disconnected.id);
    const QByteArray fileBefore = fileBytes();
    manager.refreshes = 0;

    // A single refresh covers all the screens removed together.
    service->destroyAllVirtualDisplays();
    EXPECT_EQ(manager.refreshes, 1);
    EXPECT_TRUE(sim::virtualDisplays(world()).empty());
    // Brings back only screens that are both auto-created and connected; the manual one and the
    // disconnected one stay off.
    service->recreateSavedDisplays();
    EXPECT_EQ(manager.refreshes, 2);
    const auto active = service->activeDisplayIDs();
    EXPECT_EQ(active.size(), 1u);
    EXPECT_TRUE(active.count(autoOne.id));
    EXPECT_EQ(sim::virtualDisplays(world()).size(), 1u);
    // Neither removing nor recreating the screens rewrites the file.
    EXPECT_EQ(fileBytes(), fileBefore);

    // The same at a launch: a new service reading the saved list.
    service->destroyAllVirtualDisplays();
    // A new service over the same store stands in for the next launch of the program.
    service = std::make_unique<VirtualDisplayService>(*store, manager);
    service->recreateSavedDisplays();
    EXPECT_EQ(service->activeDisplayIDs().size(), 1u);
    EXPECT_TRUE(service->activeDisplayIDs().count(autoOne.id));
    EXPECT_FALSE(service->activeDisplayIDs().count(disconnected.id));
}

TEST_F(VirtualDisplayServiceTest, StoredValuesThatCannotDescribeAScreenAreSkipped)
{
    // A negative width and a HiDPI width of 2^33 cannot describe a screen. Both are flagged
    // connected, yet neither recreate nor connect makes a screen for them.
    VirtualDisplayConfig bad = makeConfig(-1920, 1080, 60, false);
    bad.isConnected = true;
    VirtualDisplayConfig huge = makeConfig(1920, 1080, 60, true);
    huge.width = int64_t(1) << 33;
    huge.isConnected = true;
    service->setConfigs({bad, huge});
    service->recreateSavedDisplays();
    service->setConnected(true, bad.id);
    EXPECT_TRUE(service->activeDisplayIDs().empty());
    EXPECT_TRUE(sim::virtualDisplays(world()).empty());
}

TEST_F(VirtualDisplayServiceTest, SystemTerminationDisconnectsOnlyTheScreenItCameFrom)
{
    VirtualDisplayConfig c = makeConfig(1920, 1080, 60, false);
    const auto first = service->createVirtualDisplay(c);
    ASSERT_TRUE(first);

    // The system ends the screen but its notice is late; meanwhile the user remakes it.
    std::function<void()> lateNotice = sim::endVirtualDisplayWithLateNotice(world(), *first);
    ASSERT_TRUE(lateNotice);
    const auto second = service->createVirtualDisplay(c);
    ASSERT_TRUE(second);
    ASSERT_NE(*first, *second);
    manager.refreshes = 0;
    // The late notice belongs to the first screen, so it must not touch the second one, which is
    // now live under the same id.
    lateNotice();
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(service->activeDisplayIDs(), (std::map<QUuid, uint32_t>{{c.id, *second}}));
    EXPECT_TRUE(savedConfigs().front().isConnected);
    EXPECT_EQ(manager.refreshes, 0);

    // The current screen's own notice disconnects it.
    ASSERT_TRUE(sim::endVirtualDisplay(world(), *second));
    platform::dispatch::drainMainQueue();
    EXPECT_TRUE(service->activeDisplayIDs().empty());
    EXPECT_FALSE(savedConfigs().front().isConnected);
    EXPECT_EQ(manager.refreshes, 1);

    // A notice for an id that is not live changes nothing.
    Access::terminate(*service, QUuid::createUuid(), 1);
    EXPECT_EQ(manager.refreshes, 1);
}

TEST_F(VirtualDisplayServiceTest, ANoticeFiredByTheReleaseItselfIsIgnored)
{
    // Releasing a screen makes the simulator send a termination notice; the service must treat it
    // as part of its own release.
    sim::setVirtualDisplayFaults(world(), {.terminateOnRelease = true});
    VirtualDisplayConfig c = makeConfig(1920, 1080, 60, false);
    ASSERT_TRUE(service->createVirtualDisplay(c));
    service->setConnected(false, c.id);
    service->setConnected(true, c.id);
    platform::dispatch::drainMainQueue();
    // After the drain the reconnected screen is still live and still saved as connected.
    EXPECT_EQ(service->activeDisplayIDs().size(), 1u);
    EXPECT_TRUE(savedConfigs().front().isConnected);
}

TEST_F(VirtualDisplayServiceTest, ObserversHearEveryChange)
{
    int configSignals = 0;
    int activeSignals = 0;
    // Creating a screen emits each signal once; setConfigs with an unchanged list emits nothing;
    // removing a screen emits each signal once more.
    QObject::connect(service.get(), &VirtualDisplayService::configsChanged, [&] { ++configSignals; });
    QObject::connect(service.get(), &VirtualDisplayService::activeDisplayIDsChanged, [&] { ++activeSignals; });
    VirtualDisplayConfig c = makeConfig(1920, 1080, 60, false);
    ASSERT_TRUE(service->createVirtualDisplay(c));
    EXPECT_EQ(configSignals, 1);
    EXPECT_EQ(activeSignals, 1);
    service->setConfigs(service->configs()); // same list: silent
    EXPECT_EQ(configSignals, 1);
    service->destroyVirtualDisplay(c.id);
    EXPECT_EQ(configSignals, 2);
    EXPECT_EQ(activeSignals, 2);
}

} // namespace
