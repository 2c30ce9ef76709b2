/*
 * Tests how the hotkey service registers bindings with the simulated Carbon layer, filters the
 * events that reach its handler, and turns each accepted press into a brightness-service call, an
 * application callback and a HUD update. Each test registers bindings, presses keys through the
 * simulator and then drains the main queue, because a press only queues the action's work.
 * Registering again replaces the earlier set while hotkey IDs keep counting up from the service's
 * counter. The fixture's fake brightness service writes every level to the store, so HUD values
 * come back from the stored settings.
 */
#include "InputTestSupport.h"

#include <QThread>

using namespace inputtest;
using velmora::HotkeyAction;
using velmora::HotkeyBinding;
namespace carbon = platform::carbon;

namespace {

constexpr uint32_t kCmd = velmora::kHotkeyModifierCommand;
constexpr uint32_t kOpt = velmora::kHotkeyModifierOption;
// The same key code goes to both registerHotkeys and pressHotKey, so a simulated press matches a
// registration.
constexpr uint32_t kKeyB = 11;

// Builds a binding with every field set; bindings are enabled unless a test passes false.
HotkeyBinding binding(HotkeyAction action, uint32_t keyCode, uint32_t modifiers, bool enabled = true)
{
    HotkeyBinding b;
    b.action = action;
    b.keyCode = keyCode;
    b.modifiers = modifiers;
    b.enabled = enabled;
    return b;
}

class HotkeyTest : public InputTest {
protected:
    void SetUp() override
    {
        InputTest::SetUp();
        // Records every action the service reports. As the tests show, the second element is the
        // targeted display's ID (1 for the built-in panel) and nullopt when no display was found.
        service->onHotkeyAction = [this](HotkeyAction a, std::optional<uint32_t> id) { callbacks.push_back({a, id}); };
    }
    // Registers one binding for the action on command-option-B and presses it.
    carbon::OSStatus press(HotkeyAction action)
    {
        // Each call replaces any earlier registration, so the helper can be called repeatedly
        // within one test.
        service->registerHotkeys({binding(action, kKeyB, kCmd | kOpt)});
        const auto status = sim::input::pressHotKey(kKeyB, carbon::cmdKey | carbon::optionKey);
        // The press only queues the action, so without draining the main queue no brightness call,
        // callback or HUD update would be seen.
        drain();
        return status;
    }

    // Appended in press order and never cleared, so tests read back() for the latest press.
    std::vector<std::pair<HotkeyAction, std::optional<uint32_t>>> callbacks;
};

TEST_F(HotkeyTest, RegistrationMapsModifiersAndNeverReusesIDs)
{
    const std::vector<HotkeyBinding> list = {binding(HotkeyAction::brightnessUp, kKeyB, kCmd | kOpt),
                                             binding(HotkeyAction::brightnessDown, 12, 0x20000 | 0x40000)};
    service->registerHotkeys(list);
    auto regs = sim::input::registeredHotKeys();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs[0].keyCode, kKeyB);
    EXPECT_EQ(regs[0].modifiers, carbon::cmdKey | carbon::optionKey);
    // Every registration carries the service's own signature, which the handler uses to recognise
    // its own events.
    EXPECT_EQ(regs[0].hotKeyID.signature, 0x564C4D52u);
    EXPECT_EQ(regs[0].hotKeyID.id, 1u);
    EXPECT_EQ(regs[1].modifiers, carbon::shiftKey | carbon::controlKey);
    EXPECT_EQ(regs[1].hotKeyID.id, 2u);

    // Registering the same list again drops the old registrations and issues new IDs 3 and 4
    // instead of reusing 1 and 2, while the single event handler stays installed.
    service->registerHotkeys(list);
    regs = sim::input::registeredHotKeys();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs[0].hotKeyID.id, 3u);
    EXPECT_EQ(regs[1].hotKeyID.id, 4u);
    EXPECT_EQ(sim::input::installedHandlerCount(), 1);
}

TEST_F(HotkeyTest, RefusedBindingsAreSkippedButUseUpTheirIDs)
{
    sim::input::setForeignHotKey(13, carbon::cmdKey);
    // Each enabled binding takes the next ID whether or not Carbon accepts it: brightnessUp gets
    // 1, the duplicate gets 2, the foreign combination 3, the bad key code 4 and contrastUp 5,
    // while the disabled one takes none, which leaves 6 as the next ID.
    service->registerHotkeys({
        binding(HotkeyAction::brightnessUp, kKeyB, kCmd),
        binding(HotkeyAction::volumeUp, kKeyB, kCmd),         // same combination
        binding(HotkeyAction::volumeDown, 13, kCmd),          // held by another program
        binding(HotkeyAction::muteToggle, 0x12345, kCmd),     // no such key code
        binding(HotkeyAction::contrastUp, 14, 0x1),           // no Carbon counterpart: registered bare
        binding(HotkeyAction::contrastDown, 15, kCmd, false), // disabled: takes no ID
    });
    const auto ids = service->registeredHotKeys();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids.begin()->first, 1u);
    EXPECT_EQ(ids.begin()->second.action, HotkeyAction::brightnessUp);
    EXPECT_EQ(ids.rbegin()->first, 5u);
    EXPECT_EQ(service->nextHotKeyID(), 6u);
}

TEST_F(HotkeyTest, NoEnabledBindingLeavesNothingInstalled)
{
    service->registerHotkeys({binding(HotkeyAction::brightnessUp, kKeyB, kCmd)});
    ASSERT_EQ(sim::input::installedHandlerCount(), 1);
    // A list with only disabled bindings removes the handler as well as the registrations.
    service->registerHotkeys({binding(HotkeyAction::brightnessUp, kKeyB, kCmd, false)});
    EXPECT_EQ(sim::input::installedHandlerCount(), 0);
    EXPECT_TRUE(sim::input::registeredHotKeys().empty());
    EXPECT_FALSE(service->hasHotKeyHandler());
}

TEST_F(HotkeyTest, WithoutAHandlerPressesDoNothing)
{
    // With handler installation failing, the binding is still registered but nothing receives its
    // presses.
    sim::input::setCarbonFaults({.installHandler = -108});
    EXPECT_EQ(press(HotkeyAction::brightnessUp), carbon::eventNotHandledErr);
    EXPECT_EQ(sim::input::registeredHotKeys().size(), 1u);
    EXPECT_TRUE(callbacks.empty());
}

TEST_F(HotkeyTest, HandlerPassesOnEventsThatAreNotItsOwn)
{
    service->registerHotkeys({binding(HotkeyAction::brightnessUp, kKeyB, kCmd)});
    // The handler should pass on all four cases below even though ID 1 is registered; the final
    // main-thread delivery succeeding shows the registration itself worked.
    const carbon::EventHotKeyID ours{velmora::HotkeyOSDService::kHotKeySignature, 1};
    struct Case {
        const char* name;
        sim::input::RawHotKeyEvent event;
        bool parameterFails;
    } cases[] = {
        {"no event", {ours, true, false}, false},
        {"foreign signature", {{carbon::fourCharCode("ABCD"), 1}, false, false}, false},
        {"unknown id", {{ours.signature, 99}, false, false}, false},
        {"parameter unreadable", {ours, false, false}, true},
    };
    for (const auto& c : cases) {
        // Only the last case turns on the parameter fault, and each iteration resets the faults it
        // does not set.
        sim::input::setCarbonFaults({.getEventParameterFails = c.parameterFails});
        EXPECT_EQ(sim::input::deliverHotKeyEvent(c.event), carbon::eventNotHandledErr) << c.name;
    }
    sim::input::setCarbonFaults({});
    // Off the main thread the handler touches nothing.
    carbon::OSStatus offMain = carbon::noErr;
    // The delivery runs on a separate thread and is joined before the checks, so offMain is read
    // only after it has been written.
    std::unique_ptr<QThread> thread(QThread::create([&] { offMain = sim::input::deliverHotKeyEvent({ours, false, true}); }));
    thread->start();
    thread->wait();
    EXPECT_EQ(offMain, carbon::eventNotHandledErr);
    EXPECT_TRUE(callbacks.empty());
    EXPECT_EQ(sim::input::deliverHotKeyEvent({ours, false, false}), carbon::noErr);
    EXPECT_EQ(callbacks.size(), 1u);
}

TEST_F(HotkeyTest, PressWithoutDisplaysOnlyTellsTheApplication)
{
    // With an empty display list the press still reaches the application, but no hardware call is
    // made and no HUD is shown.
    displays.list.clear();
    EXPECT_EQ(press(HotkeyAction::brightnessUp), carbon::noErr);
    ASSERT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(callbacks[0].second, std::nullopt);
    EXPECT_TRUE(brightness->calls.empty());
    EXPECT_EQ(service->osdGeneration(), 0u);
}

TEST_F(HotkeyTest, ActionTable)
{
    // Route keys to the first or main display, here display 1, rather than to the one under the
    // pointer.
    setConfig([](velmora::AppConfig& c) { c.routeMediaKeysToCursorDisplay = false; });
    // Starting levels that make the table's clamping visible: contrast 0.98 plus a 0.0625 step
    // clamps to 1.0, and volume 0.05 minus 0.0625 clamps to 0.0.
    store->updateDisplaySettings(QStringLiteral("key-1"), [](velmora::PerDisplaySettings& s) {
        s.brightness = 0.5;
        s.contrast = 0.98;
        s.volume = 0.05;
        s.xdrIntensity = 0.4;
    });
    struct Case {
        HotkeyAction action;
        QString op;
        double sent;
        QString symbol;
        QString title;
        std::optional<double> value;
    } cases[] = {
        {HotkeyAction::brightnessUp, "stepBrightness", 0.0625, "sun.max.fill", "内建显示器 · 亮度", 0.5625},
        {HotkeyAction::brightnessDown, "stepBrightness", -0.0625, "sun.max.fill", "内建显示器 · 亮度", 0.5},
        {HotkeyAction::contrastUp, "setContrast", 1.0, "circle.lefthalf.filled", "内建显示器 · 对比度", 1.0},
        {HotkeyAction::contrastDown, "setContrast", 0.9375, "circle.lefthalf.filled", "内建显示器 · 对比度", 0.9375},
        {HotkeyAction::volumeDown, "setVolume", 0.0, "speaker.slash.fill", "内建显示器 · 音量", 0.0},
        {HotkeyAction::volumeUp, "setVolume", 0.0625, "speaker.wave.2.fill", "内建显示器 · 音量", 0.0625},
        {HotkeyAction::muteToggle, "toggleMute", 0, "speaker.slash.fill", "内建显示器 · 已静音", 0.0},
        {HotkeyAction::muteToggle, "toggleMute", 0, "speaker.wave.2.fill", "内建显示器 · 取消静音", 0.0625},
        {HotkeyAction::toggleXDR, "", 0, "sparkles", "内建显示器 · XDR 增强开启", 0.4},
        {HotkeyAction::toggleXDR, "", 0, "sun.max", "内建显示器 · XDR 增强关闭", std::nullopt},
        {HotkeyAction::toggleStreamPiP, "", 0, "pip", "内建显示器 · 串流画中画", std::nullopt},
    };
    // The cases run in order against the same stored settings, so each expected value builds on
    // the case before it: brightness goes 0.5 to 0.5625 and back to 0.5, contrast goes 1.0 to
    // 0.9375, and the two mute toggles first mute and then unmute at volume 0.0625.
    for (const auto& c : cases) {
        brightness->calls.clear();
        // Each accepted action should advance the HUD generation by exactly one, including the XDR
        // and PiP actions, which make no brightness call.
        const uint64_t generation = service->osdGeneration();
        EXPECT_EQ(press(c.action), carbon::noErr);
        const QString what = velmora::rawValue(c.action);
        ASSERT_EQ(callbacks.back(), std::make_pair(c.action, std::optional<uint32_t>(1))) << what.toStdString();
        if (c.op.isEmpty()) {
            EXPECT_TRUE(brightness->calls.empty()) << what.toStdString();
        } else {
            ASSERT_EQ(brightness->calls.size(), 1u) << what.toStdString();
            EXPECT_EQ(brightness->calls[0].op, c.op);
            // contrastUp is expected to send 1.0, so the service clamps before calling
            // setContrast, because the fake stores whatever it receives.
            EXPECT_DOUBLE_EQ(brightness->calls[0].value, c.sent) << what.toStdString();
            EXPECT_EQ(brightness->calls[0].display, 1u);
        }
        EXPECT_EQ(service->osdGeneration(), generation + 1) << what.toStdString();
        EXPECT_EQ(service->osdState().symbol(), c.symbol) << what.toStdString();
        EXPECT_EQ(service->osdState().title(), c.title) << what.toStdString();
        EXPECT_EQ(service->osdState().value(), c.value) << what.toStdString();
        if (c.action == HotkeyAction::toggleXDR) {
            // The overlay runs at the stored intensity, the level its HUD shows.
            const auto overlay = xdr->overlayInfo(1);
            EXPECT_EQ(overlay ? std::optional<double>(overlay->intensity) : std::nullopt, c.value);
        }
    }
}

TEST_F(HotkeyTest, BrightnessStepCarriesTheSyncSettingAndHUDCanBeOff)
{
    // With the HUD off the step still runs, and the sync flag from the configuration is passed
    // through unchanged.
    setConfig([](velmora::AppConfig& c) {
        c.showOSD = false;
        c.syncBrightnessAcrossDisplays = true;
    });
    press(HotkeyAction::brightnessUp);
    ASSERT_EQ(brightness->calls.size(), 1u);
    EXPECT_TRUE(brightness->calls[0].sync);
    EXPECT_EQ(service->osdGeneration(), 0u);
}

// The HUD's title is one line: a name's tab and line breaks show as spaces, and a name
// that looks like markup is drawn as typed.
TEST_F(HotkeyTest, HUDTitleShowsTheNameOnOneLine)
{
    setConfig([](velmora::AppConfig& c) { c.routeMediaKeysToCursorDisplay = false; });
    const std::pair<QString, QString> names[] = {
        {QStringLiteral("Left\tDesk\r\nDisplay\nUpper\u2028Row"), QStringLiteral("Left Desk Display Upper Row · 亮度")},
        {QStringLiteral("<b>Bold</b> &amp; Mon"), QStringLiteral("<b>Bold</b> &amp; Mon · 亮度")},
    };
    // Each name replaces display 1's name; the HUD title is the name, a middle dot separator and
    // the label.
    for (const auto& [name, title] : names) {
        displays.list[0].name = name;
        press(HotkeyAction::brightnessUp);
        EXPECT_EQ(service->osdState().title(), title);
    }
}

TEST_F(HotkeyTest, ActionsGoToTheDisplayUnderThePointerOrTheMainOne)
{
    // Routing to the pointer's display is on by default in this fixture, so the step goes to
    // display 2.
    pointAt(2);
    press(HotkeyAction::brightnessUp);
    EXPECT_EQ(brightness->calls.back().display, 2u);

    setConfig([](velmora::AppConfig& c) { c.routeMediaKeysToCursorDisplay = false; });
    sim::input::pressHotKey(kKeyB, carbon::cmdKey | carbon::optionKey);
    drain();
    EXPECT_EQ(brightness->calls.back().display, 1u);

    // A screen the display manager does not list, or the pointer off every screen:
    // the main display, and without one the first.
    setConfig([](velmora::AppConfig& c) { c.routeMediaKeysToCursorDisplay = true; });
    // Removes display 3 from the list while its screen stays in the world, so pointing at it finds
    // no listed display and the action falls back to main display 1.
    displays.list.erase(displays.list.begin() + 2);
    pointAt(3);
    sim::input::pressHotKey(kKeyB, carbon::cmdKey | carbon::optionKey);
    drain();
    EXPECT_EQ(brightness->calls.back().display, 1u);
    world().setMouseLocation({-50000, -50000});
    displays.list[0].isMain = false;
    // With the pointer off every screen and no display marked main, the fallback is the first
    // listed display, which after the swap is display 2.
    std::swap(displays.list[0], displays.list[1]);
    sim::input::pressHotKey(kKeyB, carbon::cmdKey | carbon::optionKey);
    drain();
    EXPECT_EQ(brightness->calls.back().display, 2u);
}

TEST_F(HotkeyTest, XDRToggleOnUnsupportedDisplayDoesNothing)
{
    setConfig([](velmora::AppConfig& c) { c.routeMediaKeysToCursorDisplay = false; });
    // An EDR headroom of 1.0 makes the panel unsupported: the application is still told, but no
    // HUD is shown and no per-display settings entry is created.
    displays.list[0].maxPotentialEDR = 1.0;
    press(HotkeyAction::toggleXDR);
    EXPECT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(service->osdGeneration(), 0u);
    EXPECT_FALSE(store->config().perDisplay.count(QStringLiteral("key-1")));
}

TEST_F(HotkeyTest, XDRToggleThatMakesNoOverlayStoresOffAndSaysSo)
{
    setConfig([](velmora::AppConfig& c) { c.routeMediaKeysToCursorDisplay = false; });
    // With no Metal device the overlay cannot start, so the toggle stores off and the HUD reports
    // it as off.
    sim::metal::setFaults({.noDevice = true});
    press(HotkeyAction::toggleXDR);
    EXPECT_FALSE(xdr->isEnabled(1));
    EXPECT_FALSE(settings(1).xdrExtraBrightness);
    EXPECT_EQ(service->osdState().title(), QStringLiteral("内建显示器 · XDR 增强关闭"));
    EXPECT_EQ(service->osdState().symbol(), QStringLiteral("sun.max"));

    sim::metal::setFaults({});
    // Once the fault is cleared, the next toggle goes from the stored off state to on.
    press(HotkeyAction::toggleXDR);
    EXPECT_TRUE(xdr->isEnabled(1));
    EXPECT_TRUE(settings(1).xdrExtraBrightness);
}

TEST_F(HotkeyTest, ActionWaitingForHardwareKeepsItsConfigurationSnapshot)
{
    setConfig([](velmora::AppConfig& c) { c.routeMediaKeysToCursorDisplay = false; });
    service->registerHotkeys({binding(HotkeyAction::volumeUp, kKeyB, kCmd)});
    sim::input::pressHotKey(kKeyB, carbon::cmdKey);
    // The HUD still appears, which shows the action uses the configuration read when the press was
    // dispatched rather than when its queued task runs.
    setConfig([](velmora::AppConfig& c) { c.showOSD = false; }); // after dispatch, before the task runs
    drain();
    EXPECT_EQ(service->osdGeneration(), 1u);
}

TEST_F(HotkeyTest, DestroyedServiceLeavesNoHandlerBehind)
{
    service->registerHotkeys({binding(HotkeyAction::brightnessUp, kKeyB, kCmd)});
    sim::input::pressHotKey(kKeyB, carbon::cmdKey); // its task is still queued
    // Destroying the service removes its handler and registrations at once, even with a task still
    // queued.
    service.reset();
    EXPECT_EQ(sim::input::installedHandlerCount(), 0);
    EXPECT_TRUE(sim::input::registeredHotKeys().empty());
    EXPECT_EQ(sim::input::pressHotKey(kKeyB, carbon::cmdKey), carbon::eventNotHandledErr);
    drain(); // the queued task finds no service
    EXPECT_TRUE(brightness->calls.empty());
}

} // namespace
