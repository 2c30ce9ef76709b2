/*
 * Drives the media-key event tap through the simulated input layer. Each test posts system-defined
 * key events, drains pending work, and checks whether the tap removed or passed each event and
 * which calls the brightness recorder got. The fixture trusts accessibility, routes keys to the
 * cursor's display and points at display 2 before starting the tap, so an acting press lands on
 * display 2 unless a test moves the cursor. Other tests cover the tap's creation arguments, its
 * re-enabling after being disabled, trust prompts and the persistence of trust across worlds.
 */
#include "InputTestSupport.h"

#include <QThread>

using namespace inputtest;
using sim::input::TapOutcome;

namespace {

constexpr int kSoundUp = 0, kSoundDown = 1, kBrightnessUp = 2, kBrightnessDown = 3, kMute = 7;
// The modifier bits are OR-ed into the flags argument of postMediaKey.
constexpr uint64_t kShift = 0x20000, kControl = 0x40000, kOption = 0x80000, kCommand = 0x100000;

class MediaKeyTest : public InputTest {
protected:
    void SetUp() override
    {
        InputTest::SetUp();
        // Trust is set before the tap starts, since startMediaKeyTap refuses to start without it
        // (see UntrustedOrFailingTapsLeaveNothingBehind).
        sim::input::setAccessibilityTrusted(true);
        setConfig([](velmora::AppConfig& c) { c.routeMediaKeysToCursorDisplay = true; });
        pointAt(2); // a DDC monitor
        ASSERT_TRUE(service->startMediaKeyTap());
    }
    // The post returns the callback's verdict, and the drain after it runs any work the callback
    // queued, so tests can read calls right away.
    TapOutcome key(int type, bool pressed, uint64_t flags = 0, bool repeat = false)
    {
        const auto outcome = sim::input::postMediaKey(type, pressed, flags, repeat);
        drain();
        return outcome;
    }
};

TEST_F(MediaKeyTest, TapIsAnActiveSessionTapForSystemDefinedEventsOnly)
{
    const auto taps = sim::input::liveTaps();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0].location, 1u);
    EXPECT_EQ(taps[0].placement, 0u);
    EXPECT_EQ(taps[0].options, 0u);
    EXPECT_EQ(taps[0].mask, uint64_t(1) << 14);
    EXPECT_TRUE(taps[0].sourceOnMainRunLoop);
    EXPECT_TRUE(service->isMediaKeyTapRunning());
    // Starting again while it runs makes no second tap.
    EXPECT_TRUE(service->startMediaKeyTap());
    // tapsCreated counts creations, so a second start that returns true without adding a tap
    // reuses the running one.
    EXPECT_EQ(sim::input::tapsCreated(), 1);
    service->stopMediaKeyTap();
    EXPECT_FALSE(service->isMediaKeyTapRunning());
    EXPECT_TRUE(sim::input::liveTaps().empty());
}

TEST_F(MediaKeyTest, UntrustedOrFailingTapsLeaveNothingBehind)
{
    service->stopMediaKeyTap();
    sim::input::setAccessibilityTrusted(false);
    // Without trust the start fails and shows no prompt. The later faults, a failing create and
    // then a failing run-loop source, must each also leave no live tap.
    EXPECT_FALSE(service->startMediaKeyTap());
    EXPECT_EQ(sim::input::promptCount(), 0);
    sim::input::setAccessibilityTrusted(true);
    sim::input::setTapFaults({.createFails = true});
    EXPECT_FALSE(service->startMediaKeyTap());
    sim::input::setTapFaults({.sourceFails = true});
    EXPECT_FALSE(service->startMediaKeyTap());
    EXPECT_TRUE(sim::input::liveTaps().empty());
    EXPECT_FALSE(service->isMediaKeyTapRunning());
}

TEST_F(MediaKeyTest, DisabledTapIsEnabledAgainAndTheNotificationPasses)
{
    // Both kinds of disable, by time-out and otherwise, are answered by enabling the tap again.
    // The final press shows the re-enabled tap still removes and handles keys.
    for (bool byTimeout : {true, false}) {
        sim::input::disableTaps(byTimeout);
        drain();
        EXPECT_TRUE(service->isMediaKeyTapRunning());
    }
    EXPECT_EQ(key(kBrightnessUp, true), TapOutcome::Removed);
}

TEST_F(MediaKeyTest, ModifiersChooseStepAndContrast)
{
    struct Case {
        int type;
        uint64_t flags;
        QString op;
        double delta;
    } cases[] = {
        {kBrightnessUp, 0, "stepBrightness", 0.0625},
        {kBrightnessUp, kOption | kShift, "stepBrightness", 0.015625},
        {kBrightnessUp, kControl | kCommand, "stepBrightness", 0.0625},
        {kBrightnessUp, kOption | kControl, "stepBrightness", 0.0625},
        {kBrightnessDown, kOption, "stepBrightness", -0.0625},
        {kBrightnessDown, kShift, "stepBrightness", -0.0625},
        {kBrightnessUp, kOption | kControl | kCommand, "setContrast", 0.0625},
        {kBrightnessUp, kOption | kControl | kCommand | kShift, "setContrast", 0.015625},
    };
    for (const auto& c : cases) {
        // Brightness and contrast are reset to 0.5 before each case so the contrast check can
        // subtract 0.5. setContrast sends an absolute level (0.5 + 0.0625 = 0.5625), while
        // stepBrightness sends the step itself. In the table, Option+Shift chooses the 1/64 step,
        // Option+Control+Command switches to contrast, and the other combinations keep the 1/16
        // step.
        store->updateDisplaySettings(QStringLiteral("key-2"), [](velmora::PerDisplaySettings& s) {
            s.brightness = 0.5;
            s.contrast = 0.5;
        });
        brightness->calls.clear();
        EXPECT_EQ(key(c.type, true, c.flags), TapOutcome::Removed);
        ASSERT_EQ(brightness->calls.size(), 1u) << c.flags;
        EXPECT_EQ(brightness->calls[0].op, c.op) << c.flags;
        EXPECT_EQ(brightness->calls[0].display, 2u);
        const double sent = brightness->calls[0].value;
        EXPECT_DOUBLE_EQ(c.op == "setContrast" ? sent - 0.5 : sent, c.delta) << c.flags;
    }
}

TEST_F(MediaKeyTest, ReleasesAreSwallowedWithoutActing)
{
    // Releases are removed but make no call.
    EXPECT_EQ(key(kBrightnessUp, false), TapOutcome::Removed);
    EXPECT_EQ(key(kSoundUp, false), TapOutcome::Removed);
    EXPECT_TRUE(brightness->calls.empty());
}

TEST_F(MediaKeyTest, SoundKeysActOnlyOnDDCDisplays)
{
    // The repeated sound-down press still acts, unlike a repeated mute. The first call's 0.5625 is
    // a volume of 0.5 plus one 1/16 step.
    EXPECT_EQ(key(kSoundUp, true), TapOutcome::Removed);
    EXPECT_EQ(key(kSoundDown, true, 0, true), TapOutcome::Removed);
    ASSERT_EQ(brightness->calls.size(), 2u);
    EXPECT_EQ(brightness->calls[0].op, QStringLiteral("setVolume"));
    EXPECT_DOUBLE_EQ(brightness->calls[0].value, 0.5625);

    pointAt(1); // the built-in panel: no DDC
    brightness->calls.clear();
    // On a display without DDC the keys pass to the system. The unchanged osdGeneration shows that
    // no HUD was shown for them.
    const auto before = service->osdGeneration();
    EXPECT_EQ(key(kSoundUp, true), TapOutcome::Passed);
    EXPECT_EQ(key(kMute, true), TapOutcome::Passed);
    EXPECT_TRUE(brightness->calls.empty());
    EXPECT_EQ(service->osdGeneration(), before);
}

TEST_F(MediaKeyTest, HeldMuteTogglesOnce)
{
    // Only the first press toggles mute; the repeats are still removed but make no call.
    EXPECT_EQ(key(kMute, true), TapOutcome::Removed);
    EXPECT_EQ(key(kMute, true, 0, true), TapOutcome::Removed);
    EXPECT_EQ(key(kMute, true, 0, true), TapOutcome::Removed);
    EXPECT_EQ(brightness->calls.size(), 1u);
}

TEST_F(MediaKeyTest, EventsItDoesNotHandlePassUntouched)
{
    for (int type : {4, 5, 6, 8, 0xFFFF})
        EXPECT_EQ(key(type, true), TapOutcome::Passed) << type;
    auto event = [](auto edit) {
        sim::input::SystemEvent e;
        e.event.data1 = sim::input::mediaKeyData1(kBrightnessUp, true);
        edit(e.event);
        return sim::input::postSystemEvent(e);
    };
    // Each edit spoils one part of a brightness-up event (its subtype, its convertibility, or the
    // packed data1 value), so the callback must pass it. Only the bits above the low 32 can change
    // without effect.
    EXPECT_EQ(event([](auto& e) { e.subtype = 7; }), TapOutcome::Passed);
    EXPECT_EQ(event([](auto& e) { e.convertible = false; }), TapOutcome::Passed);
    EXPECT_EQ(event([](auto& e) { e.data1 = (int64_t(2) << 16) | (0x0C << 8); }), TapOutcome::Passed);
    // Bits above the low 32 are not looked at.
    EXPECT_EQ(event([](auto& e) { e.data1 |= int64_t(1) << 40; }), TapOutcome::Removed);
    // Off the main thread the callback passes everything without touching the service.
    TapOutcome offMain = TapOutcome::NoTap;
    // With onCallingThread set, the callback runs on this worker thread. It must return Passed and
    // queue nothing, which the drain and the unchanged count of one call confirm; that one call
    // comes from the high-bits event above.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        sim::input::SystemEvent e;
        e.event.data1 = sim::input::mediaKeyData1(kBrightnessUp, true);
        e.onCallingThread = true;
        offMain = sim::input::postSystemEvent(e);
    }));
    thread->start();
    thread->wait();
    EXPECT_EQ(offMain, TapOutcome::Passed);
    drain();
    EXPECT_EQ(brightness->calls.size(), 1u);

    // With media keys disabled, both presses and releases pass. With no displays listed, a press
    // has no target and passes too.
    setConfig([](velmora::AppConfig& c) { c.mediaKeysEnabled = false; });
    EXPECT_EQ(key(kBrightnessUp, true), TapOutcome::Passed);
    EXPECT_EQ(key(kBrightnessUp, false), TapOutcome::Passed);
    setConfig([](velmora::AppConfig& c) { c.mediaKeysEnabled = true; });
    displays.list.clear();
    EXPECT_EQ(key(kBrightnessUp, true), TapOutcome::Passed);
    EXPECT_EQ(brightness->calls.size(), 1u);
}

TEST_F(MediaKeyTest, DestroyedServiceStopsItsTap)
{
    service.reset();
    EXPECT_TRUE(sim::input::liveTaps().empty());
    // Once the service is gone no tap exists, so postMediaKey reports NoTap.
    EXPECT_EQ(sim::input::postMediaKey(kBrightnessUp, true), TapOutcome::NoTap);
}

TEST_F(MediaKeyTest, TrustPromptAndItsPersistence)
{
    sim::input::setAccessibilityTrusted(false);
    EXPECT_FALSE(service->isAccessibilityTrusted());
    // checkAccessibility(false) only reads the state, while checkAccessibility(true) shows the
    // prompt, which promptCount counts. It returns false even when the simulated user grants
    // trust, so only the next isAccessibilityTrusted sees the grant.
    EXPECT_FALSE(service->checkAccessibility(false));
    EXPECT_EQ(sim::input::promptCount(), 0);
    sim::input::setPromptGrantsTrust(false);
    EXPECT_FALSE(service->checkAccessibility(true));
    EXPECT_FALSE(service->isAccessibilityTrusted());
    sim::input::setPromptGrantsTrust(true);
    EXPECT_FALSE(service->checkAccessibility(true)); // the answer comes in the system's dialog
    EXPECT_EQ(sim::input::promptCount(), 2);
    EXPECT_TRUE(service->isAccessibilityTrusted());

    // A grant is kept with the simulated system's state, as the real one keeps it.
    QTemporaryDir stateDir;
    const QString statePath = stateDir.filePath(QStringLiteral("state.json"));
    // Both worlds use the same state file. The first starts untrusted and the grant is saved with
    // it, and the second, loaded from that file, starts trusted.
    auto first = sim::World::createDefault();
    first->enablePersistence(statePath);
    useWorld(first);
    EXPECT_FALSE(service->isAccessibilityTrusted());
    sim::input::setAccessibilityTrusted(true);
    auto second = sim::World::createDefault();
    second->enablePersistence(statePath);
    useWorld(second);
    EXPECT_TRUE(service->isAccessibilityTrusted());
}

} // namespace
