#pragma once
// The "--selftest-virtual" check, run inside the app: count the displays, create one
// virtual display, count, remove it, count again; print "[selftest-virtual]" lines
// (each flushed at once) and end the process with 0 on PASS and 1 otherwise. The run
// fails too when the display's stored entry could not be removed again. A quit
// signal ends it early: its display and stored entry are removed first.
#include "Models/DisplayModels.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace velmora {
class DisplayCoordinator;
class VirtualDisplayManaging;
}

namespace velmora::app {

class VirtualSelfTest : public QObject {
    Q_OBJECT

public:
    using LineWriter = std::function<void(const QString& line)>;
    using Finisher = std::function<void(int status)>;

    // Standard output, flushed after every line.
    static LineWriter standardOutput();

    // `finish` ends the process (the delegate passes the shell's terminate).
    VirtualSelfTest(DisplayCoordinator& coordinator, LineWriter write, Finisher finish, QObject* parent = nullptr);

    // The synchronous part; the rest follows through the app's delay scheduler. Does
    // nothing once the test has ended (an interruption before it began included).
    void start();

    // A quit signal (SIGINT, SIGTERM, SIGHUP): the steps still to come are dropped, the
    // display the test made (or tried to make) is removed with its stored entry, one line
    // says so, and the process ends with 128 + signal. Before the test began, it never
    // begins; after its verdict, the verdict stands.
    void interrupt(int signal);

    // The configuration the test creates: a new UUID, "Velmora SelfTest", 1920 × 1080 at
    // 60 Hz, HiDPI, 16:9, the app's vendor and product IDs, a random serial.
    static VirtualDisplayConfig makeConfig();

private:
    enum class Phase {
        notStarted,
        running,   // the display may exist
        destroyed, // the display was removed; the last count and the verdict are due
        ended,
    };

    void after(std::chrono::milliseconds delay, void (VirtualSelfTest::*step)());
    int countAfterRefresh();
    void afterCreate();
    void destroyDisplay();
    // A line naming the stored entry when its removal could not be saved.
    void reportEntryKept();
    void afterDestroy();

    DisplayCoordinator& coordinator_;
    LineWriter write_;
    Finisher finish_;
    Phase phase_ = Phase::notStarted;
    VirtualDisplayManaging* service_ = nullptr;
    VirtualDisplayConfig config_;
    std::optional<uint32_t> createdID_;
    int before_ = 0;
    int during_ = 0;
    // The stored entry left the configuration file; a run that leaves it there fails.
    bool entryRemoved_ = true;
};

} // namespace velmora::app
