// Brightness engine: the choice of control mode, DDC / combined / software / native
// paths, siblings, steps, and contrast, volume and mute.
#include "ColorTestSupport.h"

#include "Core/PersistenceStore.h"
#include "Core/PrivateAPIBridge.h"
#include "Hardware/BrightnessService.h"
#include "Hardware/ColorService.h"
#include "Platform/Sim/GammaSim.h"

#include <QTemporaryDir>

#include <cmath>
#include <limits>
#include <memory>

using namespace velmora;
using colortest::displayInfo;
using Kind = DisplayConnectionKind;
using Mode = BrightnessControlMode;
using Write = colortest::FakeDDC::Write;

namespace {

// Drives a BrightnessService built over a fake DDC, a fake display list, a ColorService, a
// PersistenceStore in a temporary folder and a PrivateAPIBridge, and checks what reaches the
// monitor, the software brightness factor and the store. Each test picks a control mode per
// display through the store, calls an asynchronous set, step, get or toggle, blocks on its future,
// and then inspects the fake's write and read logs. The tests pin down the number mappings:
// software dimming from a 0.15 floor, combined mode splitting the range at a quarter, and DDC
// values scaled by the monitor's reported maximum.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// VCP codes as the fake DDC logs them; the maximum cache joins display id and code in decimal, so
// brightness on display 2 is "2-16" and contrast "2-18".
constexpr uint8_t kBrightness = 0x10, kContrast = 0x12, kVolume = 0x62, kMute = 0x8D;

// Fixture that wires the service to the simulated world from WorldTest; the members are the
// service's collaborators and must outlive it.
class BrightnessTest : public colortest::WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        // The store writes into the temporary directory, so each test starts from an empty store
        // and leaves nothing behind.
        store = std::make_unique<PersistenceStore>(dir.path());
        bridge = std::make_unique<PrivateAPIBridge>();
        // The service is given the fakes, the colour service, the store and the bridge, which is
        // why these are fixture members declared before service.
        service = std::make_unique<BrightnessService>(ddc, color, displays, *store, *bridge);
    }
    void TearDown() override
    {
        // Ending the service before WorldTest tears down means it is destroyed while everything it
        // was handed still exists.
        service.reset();
        WorldTest::TearDown();
    }

    // waitForFinished is not const, so the const reference is copied into a temporary future;
    // copies share the same result state.
    void settle(const QFuture<void>& f) { QFuture<void>(f).waitForFinished(); }
    // Blocks until the asynchronous call completes and hands back its result, so tests can compare
    // the value inline.
    template <typename T>
    T value(QFuture<T> f)
    {
        f.waitForFinished();
        return f.result();
    }

    // Edits the persisted settings of one display under its persistent key, the same record the
    // service reads mode and levels from.
    void configure(const DisplayInfo& d, const std::function<void(PerDisplaySettings&)>& change)
    {
        store->updateDisplaySettings(d.persistentKey, change);
    }
    void useMode(const DisplayInfo& d, Mode mode)
    {
        configure(d, [mode](PerDisplaySettings& s) { s.brightnessMode = mode; });
    }
    PerDisplaySettings stored(const DisplayInfo& d) const { return store->settings(d.persistentKey); }
    // The software brightness factor ColorService holds for the display; the tests expect 1.0
    // whenever no software dimming is applied.
    double factor(const DisplayInfo& d) const { return color.currentSoftwareBrightnessFactor(d.id); }

    QTemporaryDir dir;
    colortest::FakeDDC ddc;
    colortest::FakeDisplays displays;
    ColorService color;
    std::unique_ptr<PersistenceStore> store;
    std::unique_ptr<PrivateAPIBridge> bridge;
    std::unique_ptr<BrightnessService> service;

    // Display id 2, an external monitor whose record says DDC is supported; most tests drive this
    // one.
    const DisplayInfo external = displayInfo(2, Kind::external, true);
};

} // namespace

// ------------------------------------------------------------------------------ mode choice

TEST_F(BrightnessTest, EffectiveModeFollowsTheTable)
{
    // One row of the mode table: the display's kind and capabilities, the mode the user chose, and
    // the mode the service must settle on.
    struct Case {
        Kind kind;
        bool native;
        bool ddc;
        Mode preferred;
        Mode expected;
    };
    // Read by rows: virtual displays get softwareGamma whatever is chosen; with native control and
    // no DDC, auto, hardwareDDC and combined all become nativeApple; under auto a DDC monitor
    // without native control gets combined; choosing nativeApple where the display lacks native
    // control gives softwareGamma.
    const Case cases[] = {
        {Kind::builtIn, true, false, Mode::auto_, Mode::nativeApple},
        {Kind::builtIn, false, false, Mode::auto_, Mode::softwareGamma},
        {Kind::builtIn, true, true, Mode::auto_, Mode::nativeApple},
        {Kind::external, false, true, Mode::auto_, Mode::combined},
        {Kind::external, true, false, Mode::auto_, Mode::nativeApple},
        {Kind::external, false, false, Mode::auto_, Mode::softwareGamma},
        {Kind::virtual_, true, true, Mode::auto_, Mode::softwareGamma},
        {Kind::virtual_, true, false, Mode::nativeApple, Mode::softwareGamma},
        {Kind::external, false, true, Mode::hardwareDDC, Mode::hardwareDDC},
        {Kind::external, true, false, Mode::hardwareDDC, Mode::nativeApple},
        {Kind::external, false, false, Mode::hardwareDDC, Mode::softwareGamma},
        {Kind::external, false, true, Mode::nativeApple, Mode::softwareGamma},
        {Kind::builtIn, true, false, Mode::nativeApple, Mode::nativeApple},
        {Kind::external, true, true, Mode::softwareGamma, Mode::softwareGamma},
        {Kind::external, false, true, Mode::combined, Mode::combined},
        {Kind::external, true, false, Mode::combined, Mode::nativeApple},
        {Kind::builtIn, false, false, Mode::combined, Mode::softwareGamma},
    };
    for (const Case& c : cases) {
        const DisplayInfo d = displayInfo(10, c.kind, c.ddc, c.native);
        // The streamed text names the failing row, since the loop alone would not say which case
        // broke.
        EXPECT_EQ(service->effectiveBrightnessMode(d, c.preferred), c.expected)
            << rawValue(c.kind).toStdString() << " native=" << c.native << " ddc=" << c.ddc << " "
            << rawValue(c.preferred).toStdString();
    }
}

// The record of display 11 says no DDC while the fake reports support: the service asks once and
// uses the answer, and for a record that already says yes it does not ask.
TEST_F(BrightnessTest, DDCServiceIsAskedOnlyWhenTheRecordSaysNo)
{
    ddc.setSupported(11, true);
    const DisplayInfo unknown = displayInfo(11, Kind::external, false);
    EXPECT_EQ(service->effectiveBrightnessMode(unknown, Mode::hardwareDDC), Mode::hardwareDDC);
    EXPECT_EQ(ddc.supportQuestions(), 1);
    service->effectiveBrightnessMode(external, Mode::hardwareDDC);
    EXPECT_EQ(ddc.supportQuestions(), 1);
}

// ------------------------------------------------------------------------------ writes

TEST_F(BrightnessTest, CombinedModeSplitsBetweenDDCAndSoftware)
{
    // The monitor reports 70 of a maximum of 100.
    ddc.setValue(2, kBrightness, VCPValue{70, 100});
    useMode(external, Mode::combined);

    // Combined mode maps the upper three quarters of the level onto DDC: (0.5 - 0.25) / 0.75 of
    // 100 gives 33, with no software dimming.
    settle(service->setBrightness(0.5, external, false));
    EXPECT_EQ(ddc.writes(), (std::vector<Write>{{2, kBrightness, 33}}));
    EXPECT_EQ(factor(external), 1.0);
    EXPECT_EQ(stored(external).brightness, 0.5);

    ddc.clearLog();
    // 0.25 is the seam: DDC goes to 0 and the software factor stays 1.0.
    settle(service->setBrightness(0.25, external, false));
    EXPECT_EQ(ddc.writes(), (std::vector<Write>{{2, kBrightness, 0}}));
    EXPECT_EQ(factor(external), 1.0);

    // DDC already at 0: the software range sends nothing more to the monitor.
    ddc.clearLog();
    settle(service->setBrightness(0.1, external, false));
    EXPECT_TRUE(ddc.writes().empty());
    // Below the seam software dims from 0.2 to 1.0 over levels 0 to 0.25: 0.2 + 0.8 * 0.1 / 0.25 =
    // 0.52.
    EXPECT_NEAR(factor(external), 0.52, 1e-12);

    settle(service->setBrightness(0, external, false));
    EXPECT_TRUE(ddc.writes().empty());
    // Level 0 leaves the software floor of 0.2 that combined mode uses.
    EXPECT_NEAR(factor(external), 0.2, 1e-12);

    ddc.clearLog();
    // Back at full level, DDC returns to its maximum and the software dimming is lifted.
    settle(service->setBrightness(1, external, false));
    EXPECT_EQ(ddc.writes(), (std::vector<Write>{{2, kBrightness, 100}}));
    EXPECT_EQ(factor(external), 1.0);
}

TEST_F(BrightnessTest, CombinedModeRemembersOnlyAcceptedWrites)
{
    ddc.setValue(2, kBrightness, VCPValue{70, 100});
    useMode(external, Mode::combined);
    // Every brightness write to display 2 is refused while this is on.
    ddc.failWrites(2, kBrightness);
    settle(service->setBrightness(0.2, external, false));
    // A refused write leaves no record of what the monitor holds.
    EXPECT_EQ(service->lastWrittenDDC(2), std::nullopt);

    // The monitor never took the 0, so the next low level sends it again.
    ddc.failWrites(2, kBrightness, false);
    ddc.clearLog();
    settle(service->setBrightness(0.1, external, false));
    EXPECT_EQ(ddc.writes(), (std::vector<Write>{{2, kBrightness, 0}}));
    EXPECT_EQ(service->lastWrittenDDC(2), 0);

    // A refused upper-range write keeps the record of the 0 the monitor holds.
    ddc.failWrites(2, kBrightness);
    settle(service->setBrightness(0.9, external, false));
    EXPECT_EQ(service->lastWrittenDDC(2), 0);
    ddc.failWrites(2, kBrightness, false);
    ddc.clearLog();
    // With the accepted 0 on record, another lower-range level needs no DDC write at all.
    settle(service->setBrightness(0.05, external, false));
    EXPECT_TRUE(ddc.writes().empty());
}

// Software mode maps the level onto a factor from a 0.15 floor: 0.15 + 0.85 * 0.5 = 0.575; levels
// above 1 clamp and NaN counts as 0.
TEST_F(BrightnessTest, SoftwareModeDimsFromTheFloor)
{
    const DisplayInfo plain = displayInfo(4, Kind::external, false);
    useMode(plain, Mode::softwareGamma);
    for (auto [level, expected] : {std::pair{0.0, 0.15}, {1.0, 1.0}, {0.5, 0.575}, {1.7, 1.0}, {kNaN, 0.15}}) {
        settle(service->setBrightness(level, plain, false));
        EXPECT_NEAR(factor(plain), expected, 1e-12) << level;
    }
    EXPECT_EQ(stored(plain).brightness, 0.0); // NaN was applied as 0
    EXPECT_TRUE(ddc.writes().empty());
}

TEST_F(BrightnessTest, HardwareModeScalesByTheMonitorsMaximum)
{
    // Current value 10 of a maximum of 200.
    ddc.setValue(2, kBrightness, VCPValue{10, 200});
    useMode(external, Mode::hardwareDDC);
    // A factor left over from software dimming, which a hardware write must clear.
    color.setSoftwareBrightnessFactor(0.3, 2, stored(external));

    settle(service->setBrightness(0.5, external, false));
    // 0.5 of the reported maximum 200 is written as 100, not 50.
    EXPECT_EQ(ddc.writes(), (std::vector<Write>{{2, kBrightness, 100}}));
    EXPECT_EQ(factor(external), 1.0); // leftover software dimming is lifted
    EXPECT_EQ(service->cachedMaxValue("2-16"), 200);

    // The maximum is read once and then served from the cache.
    settle(service->setBrightness(0.25, external, false));
    EXPECT_EQ(ddc.reads(2, kBrightness), 1);
    // 0.25 of the cached 200.
    EXPECT_EQ(ddc.writes().back(), (Write{2, kBrightness, 50}));
}

TEST_F(BrightnessTest, MonitorWithoutAMaximumIsWrittenOnAScaleOf100AndAskedAgain)
{
    // Two replies that give no usable maximum: a zero maximum and no reply at all.
    for (std::optional<VCPValue> reply : {std::optional<VCPValue>(VCPValue{60, 0}), std::optional<VCPValue>()}) {
        ddc.clearLog();
        ddc.setValue(2, kBrightness, reply);
        useMode(external, Mode::hardwareDDC);
        settle(service->setBrightness(0.5, external, false));
        settle(service->setBrightness(0.5, external, false));
        // Each write falls back to a scale of 100, so 0.5 becomes 50 both times.
        EXPECT_EQ(ddc.writes(), (std::vector<Write>{{2, kBrightness, 50}, {2, kBrightness, 50}}));
        // Nothing is cached, so each write reads the monitor again.
        EXPECT_EQ(ddc.reads(2, kBrightness), 2);
        EXPECT_EQ(service->cachedMaxValue("2-16"), std::nullopt);
    }
}

TEST_F(BrightnessTest, SyncReachesOnlySiblingsInTheGroup)
{
    // Three DDC monitors; only c opts into the sync group.
    const DisplayInfo a = displayInfo(21, Kind::external, true);
    const DisplayInfo b = displayInfo(22, Kind::external, true);
    const DisplayInfo c = displayInfo(23, Kind::external, true);
    displays.list = {a, b, c};
    for (const auto& d : {a, b, c}) {
        ddc.setValue(d.id, kBrightness, VCPValue{0, 100});
        configure(d, [&](PerDisplaySettings& s) {
            s.brightnessMode = Mode::hardwareDDC;
            // Only c joins the group; a, the display being set, does not need to be in it.
            s.syncBrightnessGroup = d.id == c.id;
        });
    }
    // With sync on, the level goes to a and to each listed display whose settings carry the sync
    // flag, here c; b is left out.
    settle(service->setBrightness(0.7, a, true));
    EXPECT_EQ(ddc.writes(), (std::vector<Write>{{21, kBrightness, 70}, {23, kBrightness, 70}}));
    // b's stored level stays at 0.75 rather than taking 0.7.
    EXPECT_EQ(stored(b).brightness, 0.75);
    EXPECT_EQ(stored(c).brightness, 0.7);

    ddc.clearLog();
    // Without sync only a is written, even though c is in the group.
    settle(service->setBrightness(0.4, a, false));
    EXPECT_EQ(ddc.writes(), (std::vector<Write>{{21, kBrightness, 40}}));
}

TEST_F(BrightnessTest, StepStartsFromTheStoredLevel)
{
    const DisplayInfo plain = displayInfo(4, Kind::external, false);
    struct Case {
        double stored, delta, expected;
    };
    // Steps start from the stored level clamped into 0 to 1, and the result is clamped again: -0.2
    // counts as 0, so 0 + 0.0625 = 0.0625; 0.98 + 0.0625 ends at 1.0; a NaN delta keeps 0.5.
    for (const Case& c : {Case{0.98, 0.0625, 1.0}, Case{-0.2, 0.0625, 0.0625}, Case{0.5, -0.0625, 0.4375},
                          Case{0.5, kNaN, 0.5}, Case{0.3, -1e9, 0.0}}) {
        configure(plain, [&](PerDisplaySettings& s) {
            s.brightnessMode = Mode::softwareGamma;
            s.brightness = c.stored;
        });
        settle(service->stepBrightness(c.delta, plain, false));
        EXPECT_DOUBLE_EQ(stored(plain).brightness, c.expected) << c.stored << " + " << c.delta;
    }
}

// Not a re-application of the stored level: no write, no clamped store, no sibling pulled along.
TEST_F(BrightnessTest, StepByNaNLeavesDisplayHardwareAndSiblingsAlone)
{
    const DisplayInfo a = displayInfo(21, Kind::external, true);
    const DisplayInfo c = displayInfo(23, Kind::external, true);
    displays.list = {a, c};
    // a starts from an out-of-range -0.2, so any store that clamped it would show up as a change.
    for (const auto& [d, level] : {std::pair{a, -0.2}, {c, 0.9}}) {
        ddc.setValue(d.id, kBrightness, VCPValue{50, 100});
        // level is copied into the capture by name, since a structured binding cannot be captured
        // before C++20.
        configure(d, [&, level = level](PerDisplaySettings& s) {
            s.brightnessMode = Mode::hardwareDDC;
            s.brightness = level;
            s.syncBrightnessGroup = true;
        });
    }
    settle(service->stepBrightness(kNaN, a, true));
    EXPECT_TRUE(ddc.writes().empty());
    EXPECT_EQ(stored(a).brightness, -0.2);
    EXPECT_EQ(stored(c).brightness, 0.9);
}

// ------------------------------------------------------------------------------ reads

TEST_F(BrightnessTest, CombinedReadMapsTheMonitorIntoTheUpperRange)
{
    useMode(external, Mode::combined);
    struct Case {
        VCPValue reply;
        double storedLevel;
        double expected;
    };
    // Combined reads map the monitor's value onto 0.25 to 1: 50 of 100 gives 0.25 + 0.75 * 0.5 =
    // 0.625 and 150 clamps to 1.0; a reading of 0 keeps a stored level below 0.25 and drops a
    // higher one to 0.25.
    for (const Case& c : {Case{{0, 100}, 0.1, 0.1}, Case{{0, 100}, 0.6, 0.25}, Case{{50, 100}, 0.1, 0.625},
                          Case{{150, 100}, 0.1, 1.0}}) {
        configure(external, [&](PerDisplaySettings& s) { s.brightness = c.storedLevel; });
        ddc.setValue(2, kBrightness, c.reply);
        EXPECT_DOUBLE_EQ(value(service->getBrightness(external)), c.expected);
        // The value read is written back to the store.
        EXPECT_DOUBLE_EQ(stored(external).brightness, c.expected);
    }
}

// A reply without a maximum is no reading: the stored level stays, for every control.
TEST_F(BrightnessTest, ReplyWithoutMaximumKeepsTheStoredLevel)
{
    configure(external, [](PerDisplaySettings& s) {
        s.brightness = 0.6;
        s.contrast = 0.4;
        s.volume = 0.3;
    });
    // Each control answers 60 with a zero maximum.
    for (uint8_t code : {kBrightness, kContrast, kVolume})
        ddc.setValue(2, code, VCPValue{60, 0});
    // Brightness keeps 0.6 both when the reading would be mapped directly and when it would go
    // through the combined range.
    for (Mode mode : {Mode::hardwareDDC, Mode::combined}) {
        useMode(external, mode);
        EXPECT_EQ(value(service->getBrightness(external)), 0.6);
    }
    EXPECT_EQ(value(service->getContrast(external)), 0.4);
    EXPECT_EQ(value(service->getVolume(external)), 0.3);
    const PerDisplaySettings s = stored(external);
    EXPECT_EQ(s.brightness, 0.6);
    EXPECT_EQ(s.contrast, 0.4);
    EXPECT_EQ(s.volume, 0.3);

    // Writes still go out after such replies, on a scale of 100: 0.3 becomes 30 and 0.7 becomes
    // 70.
    settle(service->setContrast(0.3, external));
    settle(service->setVolume(0.7, external));
    EXPECT_EQ(ddc.writes(), (std::vector<Write>{{2, kContrast, 30}, {2, kVolume, 70}}));
}

TEST_F(BrightnessTest, ReadsStoreWhatTheHardwareSays)
{
    useMode(external, Mode::hardwareDDC);
    // 30 of 60 reads as 0.5 and caches 60 as the maximum.
    ddc.setValue(2, kBrightness, VCPValue{30, 60});
    ddc.setValue(2, kContrast, VCPValue{75, 100});
    ddc.setValue(2, kVolume, std::nullopt);
    // An out-of-range stored volume, to show the read clamps what it returns but leaves what is
    // stored.
    configure(external, [](PerDisplaySettings& s) { s.volume = 1.4; });
    EXPECT_DOUBLE_EQ(value(service->getBrightness(external)), 0.5);
    EXPECT_DOUBLE_EQ(value(service->getContrast(external)), 0.75);
    EXPECT_DOUBLE_EQ(value(service->getVolume(external)), 1.0); // no reply: the stored value, clamped
    EXPECT_DOUBLE_EQ(stored(external).brightness, 0.5);
    EXPECT_DOUBLE_EQ(stored(external).volume, 1.4);
    // Reads fill the same maximum cache as writes, one entry per code.
    EXPECT_EQ(service->cachedMaxValue("2-16"), 60);
    EXPECT_EQ(service->cachedMaxValue("2-18"), 100);
}

// ------------------------------------------------------------------------------ contrast and volume

TEST_F(BrightnessTest, ContrastWithoutDDCBecomesSoftwareContrast)
{
    // addDisplay registers display 4 in the simulated world so its gamma tables can be inspected;
    // its record says no DDC.
    const uint32_t id = addDisplay(4);
    const DisplayInfo plain = displayInfo(id, Kind::external, false);
    // Without DDC, contrast becomes software contrast: the stored contrast 0.3 gives a
    // softwareContrast of 0.8, and the screen shows the tables computed from those settings at
    // factor 1.0.
    settle(service->setContrast(0.3, plain));
    EXPECT_DOUBLE_EQ(stored(plain).contrast, 0.3);
    EXPECT_DOUBLE_EQ(stored(plain).softwareContrast, 0.8);
    auto expected = stored(plain);
    EXPECT_EQ(sim::gamma::shown(id).green, ColorService::computeGammaTables(expected, 1.0).green);
    EXPECT_TRUE(ddc.writes().empty());

    ddc.setValue(2, kContrast, VCPValue{0, 100});
    // NaN contrast on a DDC monitor is written as 0, and softwareContrast is 1.0.
    settle(service->setContrast(kNaN, external));
    EXPECT_EQ(ddc.writes(), (std::vector<Write>{{2, kContrast, 0}}));
    EXPECT_EQ(stored(external).softwareContrast, 1.0);
}

TEST_F(BrightnessTest, VolumeUnmutesOnlyForAnAudibleLevel)
{
    ddc.setValue(2, kVolume, VCPValue{0, 100});
    configure(external, [](PerDisplaySettings& s) { s.isMuted = true; });

    // A silent level is written but the stored mute stays on.
    settle(service->setVolume(0, external));
    EXPECT_EQ(ddc.writes(), (std::vector<Write>{{2, kVolume, 0}}));
    EXPECT_TRUE(stored(external).isMuted);

    ddc.clearLog();
    // An audible level first writes 2 to the mute code, then the volume, and clears the stored
    // mute.
    settle(service->setVolume(0.3, external));
    EXPECT_EQ(ddc.writes(), (std::vector<Write>{{2, kMute, 2}, {2, kVolume, 30}}));
    EXPECT_FALSE(stored(external).isMuted);
    EXPECT_DOUBLE_EQ(stored(external).volume, 0.3);

    const DisplayInfo plain = displayInfo(4, Kind::external, false);
    // Without DDC the level is only stored, clamped to 1.0.
    settle(service->setVolume(1.5, plain));
    EXPECT_EQ(stored(plain).volume, 1.0);
}

// ------------------------------------------------------------------------------ mute

TEST_F(BrightnessTest, ToggleMuteFollowsTheMonitorsState)
{
    struct Case {
        uint16_t current;
        uint16_t written;
        bool newState;
    };
    // Mute values as the monitor reports them: 1 reads as muted and is answered with 2; 2, or
    // another value such as 0, reads as unmuted and is answered with 1.
    for (const Case& c : {Case{1, 2, false}, Case{2, 1, true}, Case{0, 1, true}}) {
        ddc.clearLog();
        ddc.setValue(2, kMute, VCPValue{c.current, 2});
        // toggleMute resolves to the new mute state, which is also stored.
        EXPECT_EQ(value(service->toggleMute(external)), c.newState) << c.current;
        EXPECT_EQ(ddc.writes(), (std::vector<Write>{{2, kMute, c.written}}));
        EXPECT_EQ(stored(external).isMuted, c.newState);
    }
}

TEST_F(BrightnessTest, MuteStateIsReadEvenWhenTheMonitorReportsNoMaximum)
{
    // 0x8D is an on/off state; a zero maximum says nothing about it.
    ddc.setValue(2, kMute, VCPValue{1, 0});
    // The current 1 reads as muted despite the zero maximum, so the toggle writes 2 and reports
    // unmuted.
    EXPECT_FALSE(value(service->toggleMute(external)));
    EXPECT_EQ(ddc.writes(), (std::vector<Write>{{2, kMute, 2}}));
}

TEST_F(BrightnessTest, RefusedMuteFallsBackToTheVolume)
{
    // Mute writes are refused; volume writes still go through.
    ddc.failWrites(2, kMute);
    ddc.setValue(2, kVolume, VCPValue{40, 80});
    configure(external, [](PerDisplaySettings& s) { s.volume = 0.5; });

    ddc.setValue(2, kMute, VCPValue{2, 2});
    // From unmuted, the refused mute write is followed by volume 0, and the call still reports
    // muted.
    EXPECT_TRUE(value(service->toggleMute(external)));
    EXPECT_EQ(ddc.writes(), (std::vector<Write>{{2, kMute, 1}, {2, kVolume, 0}}));

    ddc.clearLog();
    ddc.setValue(2, kMute, VCPValue{1, 2});
    EXPECT_FALSE(value(service->toggleMute(external)));
    // Unmuting writes mute 2 and then volume 40; the stored volume of 0.5 survives the earlier
    // zero write.
    EXPECT_EQ(ddc.writes(), (std::vector<Write>{{2, kMute, 2}, {2, kVolume, 40}}));
    EXPECT_EQ(stored(external).volume, 0.5);
}

TEST_F(BrightnessTest, MuteThatReachesNothingChangesNothing)
{
    // With both routes refused, the toggle reports the state it started from and stores nothing.
    ddc.failWrites(2, kMute);
    ddc.failWrites(2, kVolume);
    for (bool muted : {false, true}) {
        configure(external, [&](PerDisplaySettings& s) { s.isMuted = muted; });
        ddc.setValue(2, kMute, std::nullopt); // the state comes from the store
        EXPECT_EQ(value(service->toggleMute(external)), muted);
        EXPECT_EQ(stored(external).isMuted, muted);
    }
    // The monitor says muted while the store says not: still nothing is stored.
    configure(external, [](PerDisplaySettings& s) { s.isMuted = false; });
    ddc.setValue(2, kMute, VCPValue{1, 2});
    // The monitor's state decides what is reported; the store keeps its false.
    EXPECT_TRUE(value(service->toggleMute(external)));
    EXPECT_FALSE(stored(external).isMuted);
}

TEST_F(BrightnessTest, MuteWithoutDDCFlipsTheStoredFlag)
{
    // A display whose record has no DDC: the toggle flips only the stored flag and reports it.
    const DisplayInfo plain = displayInfo(4, Kind::external, false);
    EXPECT_TRUE(value(service->toggleMute(plain)));
    EXPECT_TRUE(stored(plain).isMuted);
    EXPECT_FALSE(value(service->toggleMute(plain)));
    EXPECT_FALSE(stored(plain).isMuted);
    EXPECT_TRUE(ddc.writes().empty());
}

// ------------------------------------------------------------------------------ native

TEST_F(BrightnessTest, NativeBrightnessUsesTheSystemAndFallsBackToSoftware)
{
    // A built-in panel in the simulated world whose native brightness is supported and sits at
    // 0.3.
    sim::DisplaySpec panel;
    panel.id = 1;
    panel.builtIn = true;
    panel.uuid = QUuid::createUuid();
    panel.modes = {sim::publicMode(1512, 982, 2.0f, 60)};
    panel.brightness.supported = true;
    panel.brightness.level = 0.3f;
    world->addDisplay(panel);
    // A record with native control and no DDC, so auto picks nativeApple for this built-in
    // display.
    const DisplayInfo builtIn = displayInfo(1, Kind::builtIn, false, true);

    // The read comes from the system level, within float precision, and is stored.
    EXPECT_NEAR(value(service->getBrightness(builtIn)), 0.3, 1e-6);
    EXPECT_NEAR(stored(builtIn).brightness, 0.3, 1e-6);

    // Leftover software dimming, which a successful native write lifts back to 1.0.
    color.setSoftwareBrightnessFactor(0.5, 1, stored(builtIn));
    settle(service->setBrightness(0.8, builtIn, false));
    EXPECT_NEAR(world->display(1)->brightness.level, 0.8, 1e-6);
    EXPECT_EQ(factor(builtIn), 1.0);

    // Both status fields get a non-success value, so native set and get fail from here on.
    world->updateDisplay(1, [](sim::DisplaySpec& s) {
        s.brightness.setStatus = 7;
        s.brightness.getStatus = 7;
    });
    // A failed native set falls back to software dimming from the 0.15 floor.
    settle(service->setBrightness(0.0, builtIn, false));
    EXPECT_NEAR(factor(builtIn), 0.15, 1e-12);
    EXPECT_EQ(value(service->getBrightness(builtIn)), 0.0); // a failed read gives the stored level
}
