#pragma once
// The app's composition root: the only code that touches the services' shared
// instances. It installs the DDC support probe, fills the coordinator's eleven service
// slots once per process, and at launch starts what must run then (a first refresh,
// saved virtual displays, gamma tables, global hotkeys, the media-key tap). Everything
// else reaches the services through the coordinator's slots.
#include "Models/DisplayModels.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace velmora {
class DisplayCoordinator;
}

namespace velmora::app {

class AppBootstrap {
public:
    AppBootstrap() = delete;

    using HotkeyActionCallback = std::function<void(HotkeyAction action, std::optional<uint32_t> displayID)>;

    // Wires the services into the coordinator; only the first call in a process does
    // anything (a later coordinator is ignored).
    static void configure(DisplayCoordinator& coordinator);
    // The launch-time start; with isSelfTest only the first refresh runs.
    static void startServicesAfterBootstrap(DisplayCoordinator& coordinator, bool isSelfTest);

    // The hotkey service's action callback: handles the picture-in-picture toggle
    // (every other action the hotkey service carries out itself). Holds the coordinator
    // weakly.
    static HotkeyActionCallback makeHotkeyActionCallback(DisplayCoordinator& coordinator);

    // Waits, for at most `bound` of real time, until the work already queued on the
    // brightness executors and the DDC channels has been carried out; whether it was.
    // As the app ends: that work would otherwise run on while the process goes.
    static bool finishQueuedWork(std::chrono::milliseconds bound);
    // The system's own saves (mode, arrangement, DDC values) stop waiting for another
    // process's hold on their file on the calling thread: they are finished in the
    // background. A change the system reported done and then could not keep (a full
    // disk once the hold ends) is undone by it; the coordinator then shows what it keeps
    // and says so in its status banner. A monitor value another process changed later,
    // which the system takes over, is read back from the monitor into the stored levels.
    static void saveSystemChangesInBackground(DisplayCoordinator& coordinator);
    // Quitting: waits up to `bound` for those saves. False when some are still pending.
    static bool finishSystemSaves(std::chrono::milliseconds bound);
    static QString systemChangesNotKeptMessage();
    // When the system refused the last display change the calling thread made because it
    // could not write its own settings down (a full disk, a folder that refuses the
    // file), the cause as a person reads it: "系统的显示器设置文件无法写入（<the system's
    // words>）". Empty when the system took the change or refused the change itself.
    static QString systemSettingsNotWrittenCause();

    static bool hasConfigured();
    // Lets a test program configure again (each test starts from a fresh process state).
    static void resetForTesting();
};

} // namespace velmora::app
