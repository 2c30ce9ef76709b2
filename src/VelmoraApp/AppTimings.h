#pragma once
// Every delay of the desktop app in one place. Views never start a QTimer for these
// themselves: they go through DelayScheduler (Shell/DelayScheduler.h), which tests
// replace so no test waits on wall-clock time.
namespace velmora::app::timing {

// After a "--show-settings" launch, how long the delegate waits before fronting the
// settings window.
inline constexpr int kShowSettingsFrontDelayMs = 200;
// After the settings view goes away, how long before the activation policy is checked.
inline constexpr int kSettingsClosedPolicyCheckDelayMs = 150;

// The virtual-display self-test's pauses: after the creation, between the second count
// and the removal, and after the removal (the service re-enumerates 0.5 s after it).
inline constexpr int kSelfTestAfterCreateMs = 1200;
inline constexpr int kSelfTestBeforeDestroyMs = 3000;
inline constexpr int kSelfTestAfterDestroyMs = 1000;

// A click on the tray icon that closes the open popup (Qt closes a popup on any click
// outside it) also reaches the icon; an activation this soon after the popup closed is
// that same click and must not reopen it.
inline constexpr int kTrayReopenGuardMs = 250;

} // namespace velmora::app::timing
