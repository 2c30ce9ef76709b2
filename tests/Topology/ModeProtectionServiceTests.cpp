/*
 * Tests for the service that puts a display back on its protected mode after a reconfiguration
 * leaves it on another one. A scripted mode service stands in for the mode switcher and records
 * every switch, a temporary-folder store holds the per-display protection records, and a virtual
 * clock moved only by the test times the cooldown between restores. Each test stores or sets
 * protection, builds a service, feeds it display lists through handleReconfiguration, and then
 * counts the switches it asked for. The last test runs in real time with DDC traffic to show the
 * cooldown is measured in wall time.
 */
#include "OwnThreadVirtualClock.h"
#include "ProgramClocks.h"
#include "SimWorldFixture.h"

#include "Core/ModeService.h"
#include "Core/PersistenceStore.h"
#include "Platform/Clock.h"
#include "Services/ModeProtectionService.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

using namespace velmora;

namespace {

// Builds a mode whose pixel size is the logical size times the scale, e.g. 1512 x 982 with hiDPI
// gives 3024 x 1964 pixels and scale 2.0.
DisplayModeInfo makeMode(int32_t number, int64_t width, int64_t height, double rate, bool hiDPI)
{
    const int64_t scale = hiDPI ? 2 : 1;
    return DisplayModeInfo(number, width, height, width * scale, height * scale, rate, 8, hiDPI,
                           static_cast<double>(scale), false, false, false, 0);
}

// A mode service with a scripted mode list and current mode that records switches.
class ScriptedModeService : public ModeService {
public:
    // The list handed back by both allModes and publicModes, so a test does not depend on which of
    // the two the service asks for.
    std::vector<DisplayModeInfo> modes;
    // Returned by currentMode; the tests expect it to be read only when the display record itself
    // carries no current mode.
    std::optional<DisplayModeInfo> current;
    // Return value for both switch calls; set to false to simulate a switch the system refuses.
    bool switchSucceeds = true;
    std::vector<DisplayModeInfo> setModeCalls;
    std::vector<int32_t> setModeByNumberCalls;

    std::vector<DisplayModeInfo> allModes(uint32_t, bool) override { return modes; }
    std::vector<DisplayModeInfo> publicModes(uint32_t) override { return modes; }
    std::optional<DisplayModeInfo> currentMode(uint32_t) override { return current; }
    bool setMode(const DisplayModeInfo& mode, uint32_t) override
    {
        setModeCalls.push_back(mode);
        return switchSucceeds;
    }
    bool setModeByNumber(int32_t number, uint32_t) override
    {
        setModeByNumberCalls.push_back(number);
        return switchSucceeds;
    }
    // Counts switches by mode and by number together, so a test can check that a restore happened
    // whatever path the service took.
    int switches() const { return static_cast<int>(setModeCalls.size() + setModeByNumberCalls.size()); }
};

// The display is online, active and enabled, which the service needs before it will restore; tests
// clear one flag to check that rule.
DisplayInfo makeDisplay(std::optional<DisplayModeInfo> currentMode, const QString& key = QStringLiteral("KEY-1"))
{
    DisplayInfo display;
    display.id = 7;
    display.persistentKey = key;
    display.name = QStringLiteral("Test");
    display.isOnline = true;
    display.isActive = true;
    display.isEnabled = true;
    display.currentMode = std::move(currentMode);
    return display;
}

class ModeProtectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        store.emplace(folder.path());
    }

    // The default of 2.5 matches the shared instance's cooldown checked in
    // CooldownIsAtLeastTwoSeconds.
    ModeProtectionService makeService(double cooldown = 2.5) { return ModeProtectionService(*store, modes, cooldown); }

    // Turns protection on for the key without starting a cooldown (as after a restart).
    void storeProtection(const ProtectedModeSpec& spec, const QString& key = QStringLiteral("KEY-1"))
    {
        // Writes the record straight to the store, so unlike protectMode no cooldown starts and
        // the first drifted reconfiguration restores at once.
        store->updateDisplaySettings(key, [&](PerDisplaySettings& s) {
            s.protectedMode = spec;
            s.isModeProtectionEnabled = true;
        });
    }

    // Only this thread moves the time, so each cooldown window is exactly what the test advanced.
    topologytest::OwnThreadVirtualClock clock;
    QTemporaryDir folder;
    std::optional<PersistenceStore> store;
    ScriptedModeService modes;
};

// Fields in the order width, height, rate, HiDPI, mode number, as the comparison in
// ProtectModeStoresTheLogicalSizeAndStartsTheCooldown shows: 1512 x 982 logical at 60 Hz, HiDPI,
// number 53.
const ProtectedModeSpec kSpec60{1512, 982, 60.0, true, 53};

// The mode list always holds the protected mode, so each case tests only whether the current mode
// counts as drifted: 60.5 against 60 is within tolerance, 60.6 is not, and a rate of 0 on either
// side matches any rate.
TEST_F(ModeProtectionTest, DriftTestToleratesSmallRateDifferencesAndUnspecifiedRates)
{
    struct Case {
        const char* what;
        ProtectedModeSpec spec;
        std::optional<DisplayModeInfo> current;
        bool restored;
    };
    const Case cases[] = {
        {"same mode", kSpec60, makeMode(53, 1512, 982, 60.0, true), false},
        {"0.5 Hz off", kSpec60, makeMode(53, 1512, 982, 60.5, true), false},
        {"0.6 Hz off", kSpec60, makeMode(53, 1512, 982, 60.6, true), true},
        {"stored rate 0 matches any rate", {1512, 982, 0.0, true, 53}, makeMode(9, 1512, 982, 120.0, true), false},
        {"current rate 0 matches any rate", kSpec60, makeMode(9, 1512, 982, 0.0, true), false},
        {"current rate not a number is no drift", kSpec60, makeMode(53, 1512, 982, std::nan(""), true), false},
        {"other width", kSpec60, makeMode(53, 1510, 982, 60.0, true), true},
        {"other height", kSpec60, makeMode(53, 1512, 980, 60.0, true), true},
        {"other HiDPI flag", kSpec60, makeMode(53, 1512, 982, 60.0, false), true},
        {"no current mode", kSpec60, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset per case so recorded switches do not carry over; the store is not reset, but
        // storeProtection overwrites the same key each time.
        modes = ScriptedModeService();
        modes.modes = {makeMode(53, 1512, 982, 60.0, true)};
        storeProtection(c.spec);
        // A fresh service per case, so a restore in one case leaves no cooldown that would block
        // the next.
        ModeProtectionService service = makeService();
        service.handleReconfiguration({makeDisplay(c.current)});
        EXPECT_EQ(modes.switches(), c.restored ? 1 : 0);
    }
}

TEST_F(ModeProtectionTest, FallsBackToTheModeServicesCurrentModeOnlyWhenTheRecordHasNone)
{
    storeProtection(kSpec60);
    modes.modes = {makeMode(53, 1512, 982, 60.0, true)};
    modes.current = makeMode(1, 1024, 768, 60.0, false); // drifted, but the record wins
    ModeProtectionService service = makeService();
    // The record's own current mode matches the spec, so no restore, even though the mode service
    // reports 1024 x 768.
    service.handleReconfiguration({makeDisplay(makeMode(53, 1512, 982, 60.0, true))});
    EXPECT_EQ(modes.switches(), 0);

    // With no mode in the record the service falls back to the mode service's drifted 1024 x 768
    // and restores to 53; the first call restored nothing, so no cooldown is in the way.
    service.handleReconfiguration({makeDisplay(std::nullopt)});
    ASSERT_EQ(modes.setModeCalls.size(), 1u);
    EXPECT_EQ(modes.setModeCalls[0].modeNumber, 53);
}

// Each case lists candidate modes and the one call expected: a mode of the stored shape within
// rate tolerance first (60.2 counts as 60), then the stored number if it has the shape, then the
// first mode of that shape, and only with no such mode a switch by bare number.
TEST_F(ModeProtectionTest, BestMatchTakesSameRateThenStoredNumberThenFirstOfTheSameShape)
{
    struct Case {
        const char* what;
        std::vector<DisplayModeInfo> list;
        ProtectedModeSpec spec;
        std::optional<int32_t> setMode;      // mode number passed to setMode
        std::optional<int32_t> setByNumber;  // number passed to setModeByNumber
    };
    const Case cases[] = {
        {"same rate wins over the stored number",
         {makeMode(53, 1512, 982, 120.0, true), makeMode(60, 1512, 982, 60.2, true)}, kSpec60, 60, std::nullopt},
        {"stored rate 0 takes the first mode of the shape",
         {makeMode(4, 1512, 982, 120.0, true), makeMode(53, 1512, 982, 60.0, true)}, {1512, 982, 0.0, true, 53}, 4,
         std::nullopt},
        {"only other rates: the stored number",
         {makeMode(10, 1512, 982, 120.0, true), makeMode(53, 1512, 982, 100.0, true)}, kSpec60, 53, std::nullopt},
        {"only other rates, number gone: first of the shape",
         {makeMode(1, 1920, 1080, 60.0, false), makeMode(10, 1512, 982, 120.0, true),
          makeMode(11, 1512, 982, 100.0, true)},
         kSpec60, 10, std::nullopt},
        {"stored number with another shape does not count",
         {makeMode(53, 1512, 982, 120.0, false), makeMode(12, 1512, 982, 100.0, true)}, kSpec60, 12, std::nullopt},
        {"no mode of the shape: switch by the stored number",
         {makeMode(1, 1920, 1080, 60.0, false)}, kSpec60, std::nullopt, 53},
        {"no mode of the shape and no number: leave it", {makeMode(1, 1920, 1080, 60.0, false)},
         {1512, 982, 60.0, true, -1}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        modes = ScriptedModeService();
        modes.modes = c.list;
        storeProtection(c.spec);
        ModeProtectionService service = makeService();
        // A current mode of 1024 x 768 drifts from every spec below, so every case reaches the
        // mode choice.
        service.handleReconfiguration({makeDisplay(makeMode(1, 1024, 768, 60.0, false))});
        if (c.setMode) {
            ASSERT_EQ(modes.setModeCalls.size(), 1u);
            EXPECT_EQ(modes.setModeCalls[0].modeNumber, *c.setMode);
        } else {
            EXPECT_TRUE(modes.setModeCalls.empty());
        }
        if (c.setByNumber)
            EXPECT_EQ(modes.setModeByNumberCalls, std::vector<int32_t>{*c.setByNumber});
        else
            EXPECT_TRUE(modes.setModeByNumberCalls.empty());
    }
}

// Timeline: restore at 0 s, blocked at 1 s, restore at 3 s, which starts a new window that ends at
// 5.5 s.
TEST_F(ModeProtectionTest, CooldownSpacesRestoresOfOneDisplay)
{
    storeProtection(kSpec60);
    modes.modes = {makeMode(53, 1512, 982, 60.0, true)};
    ModeProtectionService service = makeService(2.5);
    const DisplayInfo drifted = makeDisplay(makeMode(1, 1024, 768, 60.0, false));

    service.handleReconfiguration({drifted});
    EXPECT_EQ(modes.switches(), 1);
    clock->advanceSeconds(1.0);
    service.handleReconfiguration({drifted});
    EXPECT_EQ(modes.switches(), 1) << "within the cooldown";
    // 3 s after the first restore is past the 2.5 s window, and this restore restarts it.
    clock->advanceSeconds(2.0);
    service.handleReconfiguration({drifted});
    EXPECT_EQ(modes.switches(), 2) << "3 s after the first restore";

    // The boundary: a nanosecond short of the cooldown is still inside it; the cooldown
    // itself is not.
    clock->advanceNanos(2'500'000'000ull - 1);
    service.handleReconfiguration({drifted});
    EXPECT_EQ(modes.switches(), 2) << "1 ns short of 2.5 s";
    clock->advanceNanos(1);
    service.handleReconfiguration({drifted});
    // Reaching exactly the cooldown counts as past it, so the comparison is at-least, not strictly
    // greater.
    EXPECT_EQ(modes.switches(), 3) << "exactly 2.5 s";
}

// Only advanceSeconds moves the time the cooldown is measured in; wall jumps of +1 h and -2 h must
// neither end it early nor stretch it.
TEST_F(ModeProtectionTest, CooldownIgnoresWallClockJumps)
{
    storeProtection(kSpec60);
    modes.modes = {makeMode(53, 1512, 982, 60.0, true)};
    ModeProtectionService service = makeService(2.5);
    const DisplayInfo drifted = makeDisplay(makeMode(1, 1024, 768, 60.0, false));

    service.handleReconfiguration({drifted});
    ASSERT_EQ(modes.switches(), 1);
    // The user sets the clock an hour ahead: the cooldown has not passed.
    clock->jumpWallSeconds(3600);
    service.handleReconfiguration({drifted});
    EXPECT_EQ(modes.switches(), 1);
    // ... and two hours back: the cooldown still runs out on time.
    clock->jumpWallSeconds(-7200);
    // 2.6 s of elapsed time after the restore, enough to pass 2.5 s whatever the wall clock shows.
    clock->advanceSeconds(2.6);
    service.handleReconfiguration({drifted});
    EXPECT_EQ(modes.switches(), 2);
}

// The switch returns false, yet a second drifted reconfiguration 0.5 s later does not retry: the
// attempt alone starts the cooldown.
TEST_F(ModeProtectionTest, FailedRestoreStillStartsTheCooldown)
{
    storeProtection(kSpec60);
    modes.modes = {makeMode(53, 1512, 982, 60.0, true)};
    modes.switchSucceeds = false;
    ModeProtectionService service = makeService(2.5);
    const DisplayInfo drifted = makeDisplay(makeMode(1, 1024, 768, 60.0, false));

    service.handleReconfiguration({drifted});
    clock->advanceSeconds(0.5);
    service.handleReconfiguration({drifted});
    EXPECT_EQ(modes.switches(), 1);
}

TEST_F(ModeProtectionTest, CooldownIsKeptPerDisplay)
{
    storeProtection(kSpec60, QStringLiteral("A"));
    storeProtection(kSpec60, QStringLiteral("B"));
    modes.modes = {makeMode(53, 1512, 982, 60.0, true)};
    ModeProtectionService service = makeService(2.5);
    const auto drifted = makeMode(1, 1024, 768, 60.0, false);

    // Both keys restore in the same call, so one display's cooldown does not block another.
    service.handleReconfiguration({makeDisplay(drifted, QStringLiteral("A")), makeDisplay(drifted, QStringLiteral("B"))});
    EXPECT_EQ(modes.switches(), 2);
}

TEST_F(ModeProtectionTest, ProtectModeStoresTheLogicalSizeAndStartsTheCooldown)
{
    ModeProtectionService service = makeService(2.5);
    const DisplayModeInfo chosen = makeMode(53, 1512, 982, 120.0, true); // 3024 x 1964 pixels
    const DisplayInfo display = makeDisplay(chosen);
    // protectMode records the mode and starts the cooldown as if the user had just switched to it.
    service.protectMode(chosen, display);

    const PerDisplaySettings stored = store->settings(display.persistentKey);
    EXPECT_TRUE(stored.isModeProtectionEnabled);
    ASSERT_TRUE(stored.protectedMode.has_value());
    // The stored size is the logical 1512 x 982, not the 3024 x 1964 pixel size.
    EXPECT_EQ(*stored.protectedMode, (ProtectedModeSpec{1512, 982, 120.0, true, 53}));
    EXPECT_EQ(service.protectedSpec(display.persistentKey), stored.protectedMode);
    // Written through to the file.
    EXPECT_EQ(PersistenceStore(folder.path()).settings(display.persistentKey), stored);

    // Set only now, so the restore below has a mode of the stored shape to pick.
    modes.modes = {chosen};
    const DisplayInfo drifted = makeDisplay(makeMode(1, 1024, 768, 60.0, false));
    clock->advanceSeconds(1.0);
    service.handleReconfiguration({drifted});
    EXPECT_EQ(modes.switches(), 0) << "a reconfiguration right after the user's own switch is left alone";
    // 3 s after protectMode the 2.5 s cooldown has passed, so the drift is restored.
    clock->advanceSeconds(2.0);
    service.handleReconfiguration({drifted});
    EXPECT_EQ(modes.switches(), 1);
}

TEST_F(ModeProtectionTest, ClearProtectionForgetsModeAndCooldown)
{
    ModeProtectionService service = makeService(2.5);
    const DisplayModeInfo chosen = makeMode(53, 1512, 982, 60.0, true);
    service.protectMode(chosen, makeDisplay(chosen));
    service.clearProtection(QStringLiteral("KEY-1"));

    const PerDisplaySettings cleared = store->settings(QStringLiteral("KEY-1"));
    EXPECT_FALSE(cleared.isModeProtectionEnabled);
    EXPECT_FALSE(cleared.protectedMode.has_value());
    EXPECT_EQ(service.protectedSpec(QStringLiteral("KEY-1")), std::nullopt);

    // Protection turned on again later restores at once: no cooldown was left behind.
    storeProtection(kSpec60);
    modes.modes = {chosen};
    service.handleReconfiguration({makeDisplay(makeMode(1, 1024, 768, 60.0, false))});
    EXPECT_EQ(modes.switches(), 1);
}

TEST_F(ModeProtectionTest, ClearProtectionOnAnUnknownKeyStoresADefaultRecord)
{
    ModeProtectionService service = makeService();
    // Clearing a key the store has never seen still writes a default record for it, checked
    // through a second store on the same folder.
    service.clearProtection(QStringLiteral("NEW"));
    const AppConfig onDisk = PersistenceStore(folder.path()).config();
    ASSERT_EQ(onDisk.perDisplay.count(QStringLiteral("NEW")), 1u);
    EXPECT_EQ(onDisk.perDisplay.at(QStringLiteral("NEW")), PerDisplaySettings(QStringLiteral("NEW")));
}

TEST_F(ModeProtectionTest, OnlyWorkingDisplaysWithProtectionOnAreRestored)
{
    modes.modes = {makeMode(53, 1512, 982, 60.0, true)};
    const auto drifted = makeMode(1, 1024, 768, 60.0, false);
    storeProtection(kSpec60);
    ModeProtectionService service = makeService();

    DisplayInfo offline = makeDisplay(drifted);
    offline.isOnline = false;
    DisplayInfo inactive = makeDisplay(drifted);
    inactive.isActive = false;
    DisplayInfo disabled = makeDisplay(drifted);
    disabled.isEnabled = false;
    // Each display fails one of online, active or enabled, so none is restored though all carry a
    // drifted mode under a protected key.
    service.handleReconfiguration({offline, inactive, disabled});
    EXPECT_EQ(modes.switches(), 0);

    // Spec stored but the flag off; flag on but no spec.
    store->updateDisplaySettings(QStringLiteral("OFF"), [](PerDisplaySettings& s) { s.protectedMode = kSpec60; });
    store->updateDisplaySettings(QStringLiteral("NOSPEC"),
                                 [](PerDisplaySettings& s) { s.isModeProtectionEnabled = true; });
    service.handleReconfiguration({makeDisplay(drifted, QStringLiteral("OFF")),
                                   makeDisplay(drifted, QStringLiteral("NOSPEC"))});
    EXPECT_EQ(modes.switches(), 0);
    // protectedSpec also reports nothing while the flag is off, even with a spec stored.
    EXPECT_EQ(service.protectedSpec(QStringLiteral("OFF")), std::nullopt);
}

TEST_F(ModeProtectionTest, CooldownIsAtLeastTwoSeconds)
{
    // Values below 2 are raised to 2, and so is NaN; larger values are kept.
    EXPECT_EQ(makeService(1.0).cooldownInterval(), 2.0);
    EXPECT_EQ(makeService(std::numeric_limits<double>::quiet_NaN()).cooldownInterval(), 2.0);
    EXPECT_EQ(makeService(10.0).cooldownInterval(), 10.0);
    EXPECT_EQ(ModeProtectionService::shared().cooldownInterval(), 2.5);
}

// In the programs the hardware clock runs ahead by every DDC pause. The cooldown after
// the user's own switch is a span of the user's time, so it holds in wall time however
// far the hardware clock runs meanwhile.
TEST(ModeProtectionWallTime, TheCooldownAfterTheUsersSwitchHoldsInWallTimeDuringDdcTraffic)
{
    using simtest::secondsSince;
    using simtest::serveMainUntil;
    // Real time, not virtual, so wall time and the hardware clock can drift apart under DDC
    // traffic.
    simtest::ScopedSimWorld scope(sim::World::createDefault(), /*virtualTime=*/false);
    simtest::ProgramClocks clocks;
    QTemporaryDir folder;
    PersistenceStore store(folder.path());
    ScriptedModeService modes;
    const DisplayModeInfo chosen = makeMode(53, 1512, 982, 60.0, true);
    const DisplayModeInfo other = makeMode(54, 1800, 1169, 60.0, true);
    // The other mode is listed first, so ending up on 53 shows the restore goes by the protected
    // spec, not by list position.
    modes.modes = {other, chosen};
    ModeProtectionService service(store, modes, 2.5);
    PrivateAPIBridge bridge;
    DDCService ddc(bridge);
    simtest::DdcTraffic traffic(ddc, {2, 3}, std::chrono::milliseconds(0));

    // beforeSwitch and afterSwitch bracket protectMode: waits measured from afterSwitch are lower
    // bounds, and the check against beforeSwitch is an upper bound on the time since the switch.
    const auto beforeSwitch = simtest::WallClock::now();
    // Taken before protectMode so the hardware time measured from it cannot be shorter than the
    // real time since the switch.
    const uint64_t hardwareAtSwitch = platform::clock::monotonicNanos();
    service.protectMode(chosen, makeDisplay(chosen));
    const auto afterSwitch = simtest::WallClock::now();

    // 1.2 s later in wall time, with the hardware clock past the cooldown, the display
    // runs another mode: left alone.
    ASSERT_TRUE(serveMainUntil(
        [&] {
            // Waits until the hardware clock alone would say the 2.5 s cooldown is over while wall
            // time is at 1.2 s, giving up after 60 s.
            return secondsSince(afterSwitch) >= 1.2 &&
                   simtest::ProgramClocks::hardwareSecondsSince(hardwareAtSwitch) >= 2.6;
        },
        60.0))
        << "the wait for the hardware clock to pass the cooldown ran out (" << traffic.writes() << " writes)";
    service.handleReconfiguration({makeDisplay(other)});
    // If the wait took 2.5 s of wall time, the cooldown would really be over and the expectation
    // below would prove nothing.
    ASSERT_LT(secondsSince(beforeSwitch), 2.5) << "the reconfiguration came too late to fall within the cooldown";
    EXPECT_EQ(modes.switches(), 0);

    // Once the cooldown has passed in wall time, the drift is restored.
    serveMainUntil([&] { return secondsSince(afterSwitch) >= 2.6; }, 60.0);
    service.handleReconfiguration({makeDisplay(other)});
    ASSERT_EQ(modes.setModeCalls.size(), 1u);
    EXPECT_EQ(modes.setModeCalls[0].modeNumber, 53);
}

} // namespace
