#pragma once
// Holds work where a test wants it: the work calls pass() and stays there until the test
// calls release(); waitEntered() tells the test that the work has arrived.
#include <condition_variable>
#include <mutex>

struct WorkGate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    void pass()
    {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void waitEntered()
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    void release()
    {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};
