// Ends while the simulated world is delivering a reconfiguration callback.
//
//   sim_exit_probe return|exit|return-midpost
//
// The callback hops to the main thread and back (as display observers do), then reads
// the world and prints "callback finished". Main waits until the callback is running,
// then leaves: "return" returns from main, "exit" calls std::exit. Either way the
// process must not end before the callback does. "return-midpost" returns from main
// while the callback posts work to the main thread without pause, and stops the
// callback's thread in the middle of a post (at its next allocation) once the
// application object's destructor has begun, until the exit handlers run: the schedule
// of a loaded machine that stalls a thread for the whole of the destruction. Uses the
// programs' environment (VELMORA_SIM_STATE and friends).
#include "Platform/CoreGraphics.h"
#include "Platform/Dispatch.h"
#include "Platform/Sim/World.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_entered = false;

bool g_midPost = false;
thread_local bool t_inCallback = false;
std::atomic<bool> g_stallCallback{false};
std::atomic<bool> g_callbackStalled{false};
std::atomic<bool> g_exitHandlersRunning{false};
std::atomic<long> g_posted{0};

void stallIfAsked()
{
    if (!t_inCallback || !g_stallCallback.load() || g_exitHandlersRunning.load())
        return;
    g_callbackStalled = true;
    while (!g_exitHandlersRunning.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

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
    if (g_midPost) {
        t_inCallback = true;
        while (!g_exitHandlersRunning.load()) {
            platform::dispatch::postToMain([] {});
            ++g_posted;
        }
        t_inCallback = false;
    }
    platform::dispatch::runOnMainSync([] {});
    uint32_t online = 0;
    platform::cg::CGGetOnlineDisplayList(0, nullptr, &online);
    std::printf("callback finished: %u displays\n", online);
    std::fflush(stdout);
}

} // namespace

// Every allocation of the process, so the callback's thread can be stopped inside a post.
// All the plain forms are replaced, so whatever one of them allocates, another frees.
namespace {
void* allocate(std::size_t size) noexcept
{
    stallIfAsked();
    return std::malloc(size ? size : 1);
}
void* allocateOrThrow(std::size_t size)
{
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}
} // namespace
void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

int main(int argc, char** argv)
{
    const bool viaExit = argc > 1 && std::strcmp(argv[1], "exit") == 0;
    g_midPost = argc > 1 && std::strcmp(argv[1], "return-midpost") == 0;
    QCoreApplication app(argc, argv);
    if (const std::optional<QString> error = sim::initializeProcessWorld()) {
        std::fprintf(stderr, "%s\n", qPrintable(*error));
        return 1;
    }
    // Registered after the world's own exit handler, so it runs before that one.
    std::atexit([] { g_exitHandlersRunning = true; });
    // Run as the application object's destructor begins: from here the callback's
    // thread stops at its next allocation, and main goes on once it has.
    if (g_midPost)
        qAddPostRoutine([] {
            g_stallCallback = true;
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!g_callbackStalled.load() && std::chrono::steady_clock::now() < bound)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    platform::cg::CGDisplayRegisterReconfigurationCallback(&onReconfiguration, nullptr);
    sim::World::current()->unplugDisplay(3);
    {
        std::unique_lock lock(g_mutex);
        g_changed.wait(lock, [] { return g_entered; });
    }
    while (g_midPost && g_posted.load() < 100)
        std::this_thread::yield();
    std::printf("main leaving\n");
    std::fflush(stdout);
    if (viaExit)
        std::exit(0);
    return 0;
}
