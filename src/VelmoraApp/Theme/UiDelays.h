#pragma once
// Every delay the app's own code waits for, by name, and the one scheduler that runs
// delayed work on the main thread. Tests install their own scheduler (a manual clock),
// so no test waits on wall-clock time.
#include <chrono>
#include <cstdint>
#include <functional>

namespace velmora::app {

namespace delays {
using std::chrono::milliseconds;
// Rest of a menu-bar card slider before its value goes to the hardware.
inline constexpr milliseconds brightnessWrite{35};
inline constexpr milliseconds contrastWrite{45};
inline constexpr milliseconds volumeWrite{45};
// "--show-settings": the settings window is brought to the front this long after launch.
inline constexpr milliseconds showSettingsAtLaunch{200};
// After the settings window goes away, the accessory policy returns this much later
// unless another normal window of the app is still visible.
inline constexpr milliseconds accessoryPolicyCheck{150};
// The virtual-display self-test's pauses: after the creation, before the removal, and
// after the removal (the service's own list refresh comes 0.5 s after it).
inline constexpr milliseconds selfTestAfterCreate{1200};
inline constexpr milliseconds selfTestBeforeDestroy{3000};
inline constexpr milliseconds selfTestAfterDestroy{1000};
// The all-modes panel's open and close animation of a display card.
inline constexpr milliseconds allModesAnimation{180};
} // namespace delays

// Runs work on the main thread after a delay.
class UiScheduler {
public:
    using Token = uint64_t;
    virtual ~UiScheduler() = default;
    // Runs `work` once after `delay`, unless cancelled first. Never runs it synchronously
    // from inside this call (even for a zero delay). Tokens are never 0.
    virtual Token schedule(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    // Forgets the work; nothing happens for a token that already ran or was cancelled.
    virtual void cancel(Token token) = 0;
};

// The scheduler in use: the one installed, else the default, which runs the work from
// the main thread's event loop (QTimer). The default dies with the application object;
// work still pending then is dropped.
UiScheduler& uiScheduler();
// Installs a scheduler (tests); nullptr restores the default. The caller keeps ownership
// and uninstalls it before destroying it.
void setUiScheduler(UiScheduler* scheduler);

} // namespace velmora::app
