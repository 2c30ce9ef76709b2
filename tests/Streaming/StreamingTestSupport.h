#pragma once
// Shared fixture of the streaming tests: a fresh default world on virtual time,
// frames only when a test delivers them, and a streaming service of the test's own.
#include "Platform/Dispatch.h"
#include "Platform/Sim/CaptureSim.h"
#include "SimWorldFixture.h"
#include "Streaming/PiPStreamSession.h"
#include "Streaming/StreamingService.h"

#include <QApplication>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

class StreamingTest : public SimWorldTest {
protected:
    void SetUp() override
    {
        SimWorldTest::SetUp();
        sim::capture::setAutomaticFrames(false);
        service = std::make_unique<velmora::StreamingService>();
    }
    void TearDown() override
    {
        service->stopAllStreams();
        service.reset();
        settle();
        SimWorldTest::TearDown();
    }

    // Starts a stream and waits for the outcome; the error when it failed.
    std::optional<velmora::StreamingError> start(const velmora::StreamOptions& options)
    {
        QFuture<void> f = service->startPiPStream(options);
        waitUntil([&] { return f.isFinished(); });
        try {
            f.waitForFinished();
        } catch (const velmora::StreamingError& e) {
            return e;
        }
        return std::nullopt;
    }

    // Main-thread work and Qt events until `done` (real time, at most 10 s).
    static bool waitUntil(const std::function<bool()>& done, double seconds = 10)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            platform::dispatch::drainMainQueue();
            QApplication::processEvents();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return done();
    }

    // Everything queued on the session's capture queue and then on the main thread has run.
    static void flush(const std::shared_ptr<velmora::PiPStreamSession>& session)
    {
        if (session)
            session->captureQueue->sync([] {});
        settle();
    }
    static void settle()
    {
        platform::dispatch::drainMainQueue();
        QApplication::processEvents();
        platform::dispatch::drainMainQueue();
    }

    // Moves virtual time on and runs what became due.
    void advance(double seconds)
    {
        clock().advanceSeconds(seconds);
        settle();
    }

    static velmora::StreamOptions options(uint32_t display)
    {
        velmora::StreamOptions o;
        o.displayID = display;
        return o;
    }

    std::unique_ptr<velmora::StreamingService> service;
};
