// Global hotkeys, the action dispatcher and the HUD.
#include "Input/HotkeyOSDService.h"

#include "Core/DisplayManager.h"
#include "Core/PersistenceStore.h"
#include "Hardware/BrightnessService.h"
#include "Hardware/XDRService.h"
#include "Models/DisplayText.h"

#include "Platform/Dispatch.h"
#include "PlatformWidgets/AppKitWindows.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace velmora {

namespace appkit = platform::appkit;
namespace carbon = platform::carbon;
namespace dispatch = platform::dispatch;

namespace {

// Maps NaN to 0 and clamps everything else into 0...1, so -0.2 gives 0, 1.3 gives 1 and infinity
// gives 1. Every level shown in the HUD and every contrast or volume target passes through here.
double clamp01(double x)
{
    return std::isnan(x) ? 0.0 : std::clamp(x, 0.0, 1.0);
}

// Runs `then` on the main thread once the future has finished, whatever thread
// finishes it.
template <typename T, typename F>
void continueOnMain(QFuture<T> future, F then)
{
    // The outer callback runs on whichever thread finishes the future, with the application
    // instance as its context. A plainly cancelled future stops here. Any other outcome is posted
    // again, so `then` runs on the main thread.
    dispatch::whenFinished(future, QCoreApplication::instance(), [then = std::move(then)](QFuture<T> done) mutable {
        if (dispatch::isPlainlyCancelled(done))
            return;
        dispatch::postToMain([then = std::move(then), done]() mutable { then(done); });
    });
}

// Sits between the display's name and the action label in every HUD title built by showActionOSD.
const QString kSeparator = QStringLiteral(" · ");

} // namespace

// The local static builds the service once, on the first call. It is never deleted, so the shared
// instance's destructor never runs.
HotkeyOSDService& HotkeyOSDService::shared()
{
    static HotkeyOSDService* service = new HotkeyOSDService(DisplayManager::shared(), BrightnessService::shared(),
                                                            &XDRService::shared(), PersistenceStore::shared());
    return *service;
}

// self_ holds a pointer to `this` that queued tasks watch through weak pointers. It dies with the
// object, so a task that runs after destruction finds it expired and returns.
HotkeyOSDService::HotkeyOSDService(DisplayManaging& displayManager, BrightnessControlling& brightnessService,
                                   XDRControlling* xdrService, PersistenceStore& persistence)
    : displayManager_(displayManager),
      brightnessService_(brightnessService),
      xdrService_(xdrService ? *xdrService : XDRService::shared()),
      persistence_(persistence),
      osdState_(std::make_unique<OSDHUDState>()),
      self_(std::make_shared<HotkeyOSDService*>(this))
{
}

// Flagging the pending dismiss task makes a hide that is still queued do nothing, on top of the
// expired self_.
HotkeyOSDService::~HotkeyOSDService()
{
    // The Carbon handler and the tap hold this object as their user data.
    unregisterAllHotkeys();
    stopMediaKeyTap();
    if (osdDismissTask_)
        *osdDismissTask_ = true;
    osdPanel_.reset();
}

// Translates the binding's own flag bits one by one into Carbon masks and drops any other bits;
// for example Shift|Command gives shiftKey|cmdKey.
uint32_t HotkeyOSDService::carbonModifiers(uint32_t flags)
{
    uint32_t out = 0;
    if (flags & kHotkeyModifierShift)
        out |= carbon::shiftKey;
    if (flags & kHotkeyModifierControl)
        out |= carbon::controlKey;
    if (flags & kHotkeyModifierOption)
        out |= carbon::optionKey;
    if (flags & kHotkeyModifierCommand)
        out |= carbon::cmdKey;
    return out;
}

// Copies only the bindings and leaves out the Carbon refs, so callers can inspect registrations
// without being able to unregister them.
std::map<uint32_t, HotkeyBinding> HotkeyOSDService::registeredHotKeys() const
{
    std::map<uint32_t, HotkeyBinding> out;
    for (const auto& [id, r] : registeredHotKeys_)
        out.emplace(id, r.binding);
    return out;
}

// ---------------------------------------------------------------- registration

void HotkeyOSDService::registerHotkeys(const std::vector<HotkeyBinding>& bindings)
{
    // Each call starts from nothing: the old hotkeys and the Carbon handler are removed first, so
    // registering the same list twice leaves no duplicates.
    unregisterAllHotkeys();
    std::vector<HotkeyBinding> enabled;
    std::copy_if(bindings.begin(), bindings.end(), std::back_inserter(enabled),
                 [](const HotkeyBinding& b) { return b.enabled; });
    // With no enabled binding, the handler that unregisterAllHotkeys just removed stays
    // uninstalled.
    if (enabled.empty())
        return;
    // The handler is installed with `this` as user data, which carbonHotKeyCallback casts back. If
    // installing fails, the hotkeys are still registered but their presses never reach
    // performAction.
    if (!hotKeyHandlerRef_) {
        const carbon::EventTypeSpec type{carbon::kEventClassKeyboard, carbon::kEventHotKeyPressed};
        carbon::EventHandlerRef ref = nullptr;
        if (carbon::InstallEventHandler(carbon::GetEventDispatcherTarget(), &carbonHotKeyCallback, 1, &type, this,
                                        &ref) == carbon::noErr)
            hotKeyHandlerRef_ = ref;
    }
    for (const HotkeyBinding& binding : enabled) {
        // unregisterAllHotkeys does not reset the counter, so IDs keep rising across calls. Two
        // calls that each register three bindings give the second set IDs 4, 5 and 6.
        const uint32_t id = nextHotKeyID_;
        ++nextHotKeyID_; // used up even when the registration fails (wraps at 2^32)
        carbon::EventHotKeyRef ref = nullptr;
        const carbon::OSStatus status =
            carbon::RegisterEventHotKey(binding.keyCode, carbonModifiers(binding.modifiers),
                                        carbon::EventHotKeyID{kHotKeySignature, id},
                                        carbon::GetEventDispatcherTarget(), 0, &ref);
        // Only successful registrations enter the map, so the callback's lookup rejects the ID of
        // any registration that failed.
        if (status == carbon::noErr && ref)
            registeredHotKeys_[id] = Registration{ref, binding};
    }
}

void HotkeyOSDService::unregisterAllHotkeys()
{
    for (const auto& [id, r] : registeredHotKeys_)
        carbon::UnregisterEventHotKey(r.ref);
    registeredHotKeys_.clear();
    if (hotKeyHandlerRef_) {
        carbon::RemoveEventHandler(hotKeyHandlerRef_);
        hotKeyHandlerRef_ = nullptr;
    }
}

// Returning eventNotHandledErr lets Carbon pass the event on. That happens off the main thread,
// without a hotkey ID, with a foreign signature or with an unknown ID. Only a matched press is
// consumed with noErr.
carbon::OSStatus carbonHotKeyCallback(carbon::EventHandlerCallRef, carbon::EventRef event, void* userData)
{
    if (!userData || !dispatch::isMainThread() || !event)
        return carbon::eventNotHandledErr;
    carbon::EventHotKeyID hotKeyID;
    if (carbon::GetEventParameter(event, carbon::kEventParamDirectObject, carbon::typeEventHotKeyID, nullptr,
                                  sizeof(hotKeyID), nullptr, &hotKeyID) != carbon::noErr)
        return carbon::eventNotHandledErr;
    if (hotKeyID.signature != HotkeyOSDService::kHotKeySignature)
        return carbon::eventNotHandledErr;
    auto* service = static_cast<HotkeyOSDService*>(userData);
    auto it = service->registeredHotKeys_.find(hotKeyID.id);
    if (it == service->registeredHotKeys_.end())
        return carbon::eventNotHandledErr;
    // The action is copied out before performAction runs onHotkeyAction, so nothing is read
    // through `it` after a callback that might re-register hotkeys and clear the map.
    const HotkeyAction action = it->second.binding.action;
    // Hotkeys always step by kHotkeyStep (1/16); only media keys choose the finer step.
    service->performAction(action, HotkeyOSDService::kHotkeyStep, service->resolveTargetDisplay());
    return carbon::noErr;
}

// ---------------------------------------------------------------- dispatch

std::optional<appkit::NSScreen> HotkeyOSDService::screenUnderMouse()
{
    // Tests the global mouse location against each screen's frame and returns the first match. A
    // point that no frame contains gives none, and callers fall back.
    const auto mouse = appkit::NSEvent_mouseLocation();
    for (const auto& screen : appkit::NSScreen_screens())
        if (appkit::NSMouseInRect(mouse, screen.frame, false))
            return screen;
    return std::nullopt;
}

std::optional<DisplayInfo> HotkeyOSDService::resolveTargetDisplay()
{
    // Order of choice: with cursor routing on, the display whose ID is the screen's
    // NSScreenNumber; otherwise, or if that lookup fails, the display marked main; then the first
    // listed display; else none.
    const AppConfig config = persistence_.config();
    if (config.routeMediaKeysToCursorDisplay) {
        if (auto screen = screenUnderMouse()) {
            const auto number = screen->deviceDescription[QStringLiteral("NSScreenNumber")];
            // A screen number that cannot be read as 32 bits becomes 0 through value_or, so the
            // lookup asks for display 0.
            if (number.isNumber())
                if (auto display = displayManager_.display(number.asUInt32Bits().value_or(0)))
                    return display;
        }
    }
    const auto displays = displayManager_.displays();
    for (const auto& d : displays)
        if (d.isMain)
            return d;
    if (!displays.empty())
        return displays.front();
    return std::nullopt;
}

void HotkeyOSDService::performAction(HotkeyAction action, double step, const std::optional<DisplayInfo>& display)
{
    // The observer sees every action, including those with no target display, before anything else
    // happens.
    if (onHotkeyAction)
        onHotkeyAction(action, display ? std::optional<uint32_t>(display->id) : std::nullopt);
    if (!display)
        return;
    // The config is read now and handed to the queued work, so settings changed between the key
    // press and the task do not change how that press is carried out or shown.
    const AppConfig snapshot = persistence_.config();
    std::weak_ptr<HotkeyOSDService*> weak = self_;
    // The work runs on a later main-loop turn instead of inside the Carbon or tap callback. If the
    // service is destroyed meanwhile, the weak pointer has expired and the task does nothing.
    dispatch::postToMain([weak, action, step, target = *display, snapshot] {
        if (auto self = weak.lock())
            (*self)->carryOut(action, step, target, snapshot);
    });
}

void HotkeyOSDService::showActionOSD(const AppConfig& snapshot, const DisplayInfo& display, const QString& symbol,
                                     const QString& suffix, std::optional<double> value)
{
    // The snapshot decides whether the HUD appears, so it shows only if the HUD was on when the
    // key was pressed.
    if (!snapshot.showOSD)
        return;
    showOSD(symbol, display.name + suffix, value, display.id, snapshot.osdDurationSeconds);
}

void HotkeyOSDService::carryOut(HotkeyAction action, double step, const DisplayInfo& display,
                                const AppConfig& snapshot)
{
    // Each completion below locks `weak` again, because a future may finish after the service is
    // gone.
    std::weak_ptr<HotkeyOSDService*> weak = self_;
    const QString key = display.persistentKey;
    // Only the three Down actions negate the step; the mute, XDR and PiP toggles never use the
    // sign.
    const double sign = (action == HotkeyAction::brightnessDown || action == HotkeyAction::contrastDown ||
                         action == HotkeyAction::volumeDown)
                            ? -1.0
                            : 1.0;
    switch (action) {
    case HotkeyAction::brightnessUp:
    case HotkeyAction::brightnessDown:
        // The new brightness is not worked out here. The brightness service steps it, across
        // displays if the snapshot syncs them, and the completion reads back what the store then
        // holds. Levels above 0.01 get the bright sun icon.
        continueOnMain(brightnessService_.stepBrightness(sign * step, display, snapshot.syncBrightnessAcrossDisplays),
                       [weak, display, snapshot](QFuture<void>) {
                           auto self = weak.lock();
                           if (!self)
                               return;
                           HotkeyOSDService& s = **self;
                           const double b = s.persistence_.settings(display.persistentKey).brightness;
                           s.showActionOSD(snapshot, display,
                                           b > 0.01 ? QStringLiteral("sun.max.fill") : QStringLiteral("sun.min"),
                                           kSeparator + QStringLiteral("亮度"), clamp01(b));
                       });
        break;
    case HotkeyAction::contrastUp:
    case HotkeyAction::contrastDown: {
        // The target comes from the stored level: stored contrast 0.5 stepped down by 1/16 gives
        // 0.4375, and 0.03 stepped down gives 0 after clamp01. The HUD shows this target, not a
        // value read back.
        const double t = clamp01(persistence_.settings(key).contrast + sign * step);
        continueOnMain(brightnessService_.setContrast(t, display), [weak, display, snapshot, t](QFuture<void>) {
            if (auto self = weak.lock())
                (*self)->showActionOSD(snapshot, display, QStringLiteral("circle.lefthalf.filled"),
                                       kSeparator + QStringLiteral("对比度"), t);
        });
        break;
    }
    case HotkeyAction::volumeUp:
    case HotkeyAction::volumeDown: {
        const double t = clamp01(persistence_.settings(key).volume + sign * step);
        continueOnMain(brightnessService_.setVolume(t, display), [weak, display, snapshot, t](QFuture<void>) {
            if (auto self = weak.lock())
                (*self)->showActionOSD(snapshot, display,
                                       t > 0.001 ? QStringLiteral("speaker.wave.2.fill")
                                                 : QStringLiteral("speaker.slash.fill"),
                                       kSeparator + QStringLiteral("音量"), t);
        });
        break;
    }
    case HotkeyAction::muteToggle:
        // The future's result is the new mute state. An invalid or empty future counts as unmuted,
        // and unmuting shows the stored volume.
        continueOnMain(brightnessService_.toggleMute(display), [weak, display, snapshot](QFuture<bool> done) {
            auto self = weak.lock();
            if (!self)
                return;
            HotkeyOSDService& s = **self;
            const bool muted = done.isValid() && done.resultCount() > 0 ? done.result() : false;
            const double v = s.persistence_.settings(display.persistentKey).volume;
            if (muted)
                s.showActionOSD(snapshot, display, QStringLiteral("speaker.slash.fill"),
                                kSeparator + QStringLiteral("已静音"), 0.0);
            else
                s.showActionOSD(snapshot, display, QStringLiteral("speaker.wave.2.fill"),
                                kSeparator + QStringLiteral("取消静音"), clamp01(v));
        });
        break;
    case HotkeyAction::toggleXDR: {
        // An unsupported display gets no change and no HUD.
        if (!xdrService_.isSupported(display))
            return;
        // The wanted state is stored before setEnabled and checked again with isEnabled
        // afterwards.
        const bool wanted = !xdrService_.isEnabled(display.id);
        const double intensity = persistence_.settings(key).xdrIntensity;
        persistence_.updateDisplaySettings(key, [wanted](PerDisplaySettings& s) { s.xdrExtraBrightness = wanted; });
        xdrService_.setEnabled(wanted, intensity, display);
        // No screen or no GPU: the overlay could not be made, so neither the stored
        // preference nor the HUD may claim it is on.
        const bool on = xdrService_.isEnabled(display.id);
        if (on != wanted)
            persistence_.updateDisplaySettings(key, [on](PerDisplaySettings& s) { s.xdrExtraBrightness = on; });
        if (on)
            showActionOSD(snapshot, display, QStringLiteral("sparkles"), kSeparator + QStringLiteral("XDR 增强开启"),
                          clamp01(intensity));
        else
            showActionOSD(snapshot, display, QStringLiteral("sun.max"), kSeparator + QStringLiteral("XDR 增强关闭"),
                          std::nullopt);
        break;
    }
    // This case only shows the HUD; nothing else is done for this action.
    case HotkeyAction::toggleStreamPiP:
        showActionOSD(snapshot, display, QStringLiteral("pip"), kSeparator + QStringLiteral("串流画中画"), std::nullopt);
        break;
    }
}

// ---------------------------------------------------------------- HUD

appkit::NSPanel& HotkeyOSDService::ensureOSDPanel()
{
    // The panel is built on the first show and reused. It is non-activating, floating,
    // click-through and at status level, and joins all spaces and full-screen apps. It is
    // transparent, with no shadow or animation.
    if (osdPanel_)
        return *osdPanel_;
    const platform::cg::CGRect rect{{0, 0}, {double(OSDHUDView::kWidth), double(OSDHUDView::kHeight)}};
    auto panel = std::make_unique<appkit::NSPanel>(rect, appkit::NSWindowStyleMaskNonactivatingPanel,
                                                   appkit::NSBackingStoreBuffered, false);
    // It is not released on close, so the unique_ptr keeps sole ownership of a valid object after
    // orderOut.
    panel->setReleasedWhenClosed(false);
    panel->setFloatingPanel(true);
    panel->setBecomesKeyOnlyIfNeeded(true);
    panel->setIgnoresMouseEvents(true);
    panel->setLevel(appkit::NSStatusWindowLevel);
    panel->setCollectionBehavior(appkit::NSWindowCollectionBehaviorCanJoinAllSpaces |
                                 appkit::NSWindowCollectionBehaviorStationary |
                                 appkit::NSWindowCollectionBehaviorIgnoresCycle |
                                 appkit::NSWindowCollectionBehaviorFullScreenAuxiliary);
    panel->setOpaque(false);
    panel->setBackgroundColorClear();
    panel->setHasShadow(false);
    panel->setAnimationBehavior(appkit::NSWindowAnimationBehaviorNone);
    // The view reads osdState_, so showOSD changes what it shows by setting state rather than by
    // touching the view.
    panel->setContentView(new OSDHUDView(osdState_.get()));
    osdPanel_ = std::move(panel);
    return *osdPanel_;
}

// Picks the screen whose NSScreenNumber equals displayID, or the one under the mouse when no ID is
// given. It then falls back to the main screen, then the first screen. With no screen at all, the
// panel stays where it is.
void HotkeyOSDService::positionOSDPanel(appkit::NSPanel& panel, std::optional<uint32_t> displayID)
{
    const auto screens = appkit::NSScreen_screens();
    std::optional<appkit::NSScreen> screen;
    if (displayID) {
        for (const auto& s : screens) {
            const auto number = s.deviceDescription[QStringLiteral("NSScreenNumber")];
            if (number.isNumber() && number.asUInt32Bits() == *displayID) {
                screen = s;
                break;
            }
        }
    } else {
        screen = screenUnderMouse();
    }
    if (!screen)
        screen = appkit::NSScreen_main();
    if (!screen && !screens.empty())
        screen = screens.front();
    if (!screen)
        return;
    // Centred horizontally in the visible frame and 88 points above its bottom. A visible frame at
    // x 0, 1440 wide, with a panel 300 wide gives x = 570.
    const auto visible = screen->visibleFrame;
    const auto frame = panel.frame();
    const double x = std::round(visible.minX() + (visible.size.width - frame.size.width) * 0.5);
    const double y = std::round(visible.minY() + 88);
    panel.setFrameOrigin({x, y});
}

void HotkeyOSDService::showOSD(const QString& symbol, const QString& title, std::optional<double> value,
                               std::optional<uint32_t> displayID, double duration)
{
    // When NSApplication_shared() converts to false, the HUD state is still updated but no panel
    // is created, placed or shown.
    const bool windows = appkit::NSApplication_shared();
    // Every show bumps the generation. A hide scheduled by an earlier show compares against it and
    // stands down.
    const uint64_t generation = ++osdGeneration_;
    osdState_->setSymbol(symbol);
    // The HUD has one line for its title, which usually quotes a display's name.
    osdState_->setTitle(oneLineText(title));
    // Below 0 and not-a-number show as 0, anything above 1 (infinity too) as 1.
    osdState_->setValue(value ? std::optional<double>(clamp01(*value)) : std::nullopt);
    if (!windows)
        return;
    appkit::NSPanel& panel = ensureOSDPanel();
    positionOSDPanel(panel, displayID);
    // Restarts from fully transparent and fades in over 0.12 s, even if the panel is already
    // visible.
    panel.setAlphaValue(0);
    panel.orderFrontRegardless();
    appkit::NSAnimationContext_runAnimationGroup(0.12, panel, 1.0, nullptr);

    // The previous hide task is cancelled through its own flag, and the new task gets a fresh
    // flag.
    if (osdDismissTask_)
        *osdDismissTask_ = true;
    // Held at least 0.2 s; a duration that is not a number holds 0.2 s. Only a hold the
    // clock cannot count (infinite or beyond 2^64 ns) is cut, to the longest it can.
    double hold = std::isnan(duration) ? kMinimumHold : std::max(duration, kMinimumHold);
    if (!(hold <= kMaximumHold))
        hold = kMaximumHold;
    auto cancelled = std::make_shared<bool>(false);
    osdDismissTask_ = cancelled;
    std::weak_ptr<HotkeyOSDService*> weak = self_;
    // Held on the UI clock: DDC writes move the hardware clock on, never what is seen.
    dispatch::postToMainAfter(hold, [weak, cancelled, generation] {
        auto self = weak.lock();
        if (!self || *cancelled)
            return;
        HotkeyOSDService& s = **self;
        // A newer show, or a panel that has been released, makes this hide stand down.
        if (s.osdGeneration_ != generation || !s.osdPanel_)
            return;
        appkit::NSPanel* panel = s.osdPanel_.get();
        // The fade-out completion runs later. panelAlive tracks the panel's widget, so a panel
        // destroyed in the meantime is not touched. A show during the 0.25 s fade changes the
        // generation and keeps the panel up.
        QPointer<QWidget> panelAlive = panel->widget();
        appkit::NSAnimationContext_runAnimationGroup(0.25, *panel, 0.0, [weak, panel, panelAlive, generation] {
            dispatch::postToMain([weak, panel, panelAlive, generation] {
                auto self = weak.lock();
                if (!self || !panelAlive || (*self)->osdGeneration_ != generation)
                    return;
                // The panel is ordered out rather than closed, so the next show reuses it.
                panel->orderOut();
            });
        });
    }, platform::clock::Timeline::ui);
}

} // namespace velmora
