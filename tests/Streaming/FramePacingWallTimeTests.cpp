// Picture-in-picture frames on the programs' own clocks: the frame rate a person sees
// holds in wall time while DDC monitors are written, although every write moves the
// hardware clock on by its pauses.
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Sim/CaptureSim.h"
#include "Streaming/StreamingService.h"

#include "ProgramClocks.h"
#include "SimWorldFixture.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace velmora;
using simtest::ProgramClocks;
using simtest::secondsSince;
using simtest::serveMainUntil;
using simtest::WallClock;

TEST(FramePacingWallTime, AMinimumFrameIntervalHoldsInWallTimeDuringDdcTraffic)
{
    simtest::ScopedSimWorld scope(sim::World::createDefault(), /*virtualTime=*/false);
    ProgramClocks clocks;
    platform::dispatch::discardMainQueue();
    sim::capture::setAutomaticFrames(true);
    {
        StreamingService service;
        StreamOptions options;
        options.displayID = 1;
        options.fps = 10;
        QFuture<void> started = service.startPiPStream(options);
        ASSERT_TRUE(serveMainUntil([&] { return started.isFinished(); }, 60.0)) << "the wait for the start ran out";
        ASSERT_EQ(sim::capture::runningStreams(), 1);
        const auto framesSoFar = [] { return sim::capture::streams().at(0).framesDelivered; };
        ASSERT_TRUE(serveMainUntil([&] { return framesSoFar() > 0; }, 60.0)) << "the wait for a first frame ran out";

        PrivateAPIBridge bridge;
        DDCService ddc(bridge);
        // A held brightness key with sync on: monitors 2 and 3 written every 33 ms.
        simtest::DdcTraffic traffic(ddc, {2, 3}, std::chrono::milliseconds(33));
        const int framesBefore = framesSoFar();
        const auto start = WallClock::now();
        const uint64_t hardwareStart = platform::clock::monotonicNanos();
        // Until the hardware clock has run four seconds ahead of wall time (frames paced
        // on it would come many too many by then), a second has passed and frames came
        // (a loaded machine draws them slowly).
        const auto ahead = [&] { return ProgramClocks::hardwareSecondsSince(hardwareStart) - secondsSince(start); };
        ASSERT_TRUE(serveMainUntil(
            [&] { return ahead() >= 4.0 && secondsSince(start) >= 1.0 && framesSoFar() - framesBefore >= 2; }, 60.0))
            << "the wait for the hardware clock to run ahead ran out (" << traffic.writes() << " writes, "
            << framesSoFar() - framesBefore << " frames)";
        const int frames = framesSoFar() - framesBefore;
        const double wall = secondsSince(start);

        // One frame per tenth of a wall second at most (and one more for where the count began).
        EXPECT_LE(frames, int(wall * 10) + 1) << "in " << wall << " s";
        service.stopAllStreams();
        serveMainUntil([] { return false; }, 0.05);
    }
    platform::dispatch::discardMainQueue();
}
