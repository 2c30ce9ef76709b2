// Ends while the simulated world is delivering a reconfiguration callback.
//
//   sim_exit_probe return|exit
//
// The callback hops to the main thread and back (as display observers do), then reads
// the world and prints "callback finished". Main waits until the callback is running,
// then leaves: "return" returns from main, "exit" calls std::exit. Either way the
// process must not end before the callback does. Uses the programs' environment
// (VELMORA_SIM_STATE and friends).
#include "Platform/CoreGraphics.h"
#include "Platform/Dispatch.h"
#include "Platform/Sim/World.h"

#include <QCoreApplication>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_entered = false;

void onReconfiguration(uint32_t /*display*/, uint32_t flags, void*)
{
    if (flags & platform::cg::kCGDisplayBeginConfigurationFlag)
        return;
    {
        std::lock_guard lock(g_mutex);
        if (g_entered)
            return;
        g_entered = true;
    }
    g_changed.notify_all();
    platform::dispatch::runOnMainSync([] {});
    uint32_t online = 0;
    platform::cg::CGGetOnlineDisplayList(0, nullptr, &online);
    std::printf("callback finished: %u displays\n", online);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    const bool viaExit = argc > 1 && std::strcmp(argv[1], "exit") == 0;
    QCoreApplication app(argc, argv);
    if (const std::optional<QString> error = sim::initializeProcessWorld()) {
        std::fprintf(stderr, "%s\n", qPrintable(*error));
        return 1;
    }
    platform::cg::CGDisplayRegisterReconfigurationCallback(&onReconfiguration, nullptr);
    sim::World::current()->unplugDisplay(3);
    {
        std::unique_lock lock(g_mutex);
        g_changed.wait(lock, [] { return g_entered; });
    }
    std::printf("main leaving\n");
    std::fflush(stdout);
    if (viaExit)
        std::exit(0);
    return 0;
}
