// The streaming service: its tables, capture configuration, errors and the
// ordering faults of overlapping starts and reconfigurations.
#include "StreamingTestSupport.h"

#include <QSignalSpy>

using velmora::StreamingError;
using velmora::StreamingService;
using velmora::StreamOptions;

namespace {

// Counts the windows the capture simulation lists as on screen, that is, the panels that are open
// and shown.
int onScreenWindows()
{
    int n = 0;
    for (const auto& w : sim::capture::windows())
        n += w.onScreen ? 1 : 0;
    return n;
}

} // namespace

TEST_F(StreamingTest, StartRetuneAndStopKeepTablesCaptureAndPanelInStep)
{
    // Counts every activeStreamsChanged emission, including the one for an unknown display below.
    QSignalSpy changed(service.get(), &StreamingService::activeStreamsChanged);
    // start returns an error only on failure.
    ASSERT_FALSE(start(options(1)));
    EXPECT_EQ(service->activeStreams(), (std::map<uint32_t, StreamOptions>{{1, options(1)}}));
    auto session = service->session(1);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->panel->isVisible());
    EXPECT_EQ(session->panel->title(), QStringLiteral("Display 1 PiP"));
    // The capture queue label ends in the display id, one queue per stream.
    EXPECT_EQ(session->captureQueue->label(), QStringLiteral("app.velmora.Velmora.pip.1"));
    auto streams = sim::capture::streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_TRUE(streams[0].running);
    EXPECT_EQ(streams[0].configuration.width, 3024); // the current mode's pixels, not its points
    EXPECT_EQ(streams[0].configuration.height, 1964);
    // options(1) asks for 60 fps, so the minimum frame interval is 1/60 s.
    EXPECT_EQ(streams[0].configuration.minimumFrameInterval, platform::cm::CMTimeMake(1, 60));
    // The capture keeps a queue depth of 4 frames.
    EXPECT_EQ(streams[0].configuration.queueDepth, 4);
    EXPECT_TRUE(streams[0].configuration.scalesToFit && streams[0].configuration.preservesAspectRatio &&
                streams[0].configuration.showsCursor);
    // The new stream never shows its own panel.
    EXPECT_EQ(streams[0].excludedWindowIDs, (std::vector<int64_t>{session->panel->windowNumber()}));

    // Opacity, flips, crop and rotation stay in the session; only the frame rate reconfigures.
    StreamOptions o = options(1);
    o.opacity = 0.5;
    o.flipVertical = true;
    o.cropNormalized = {{0.1, 0.1}, {0.5, 0.5}};
    service->updateStreamOptions(o);
    settle();
    EXPECT_EQ(sim::capture::streams()[0].configurationUpdates, 0);
    EXPECT_EQ(session->currentOptions, o);
    // Opacity goes straight to the panel's alpha, without touching the capture.
    EXPECT_DOUBLE_EQ(session->panel->alphaValue(), 0.5);
    // Only the frame rate changes the capture configuration: 30 fps gives an interval of 1/30 s.
    o.fps = 30;
    service->updateStreamOptions(o);
    settle();
    EXPECT_EQ(sim::capture::streams()[0].configurationUpdates, 1);
    EXPECT_EQ(sim::capture::streams()[0].configuration.minimumFrameInterval, platform::cm::CMTimeMake(1, 30));
    EXPECT_EQ(service->activeStreams().at(1), o);

    // Stopping clears the table entry and the session, stops the capture once and closes the
    // panel.
    service->stopPiPStream(1);
    settle();
    EXPECT_TRUE(service->activeStreams().empty());
    EXPECT_FALSE(service->session(1));
    EXPECT_FALSE(sim::capture::streams()[0].running);
    EXPECT_EQ(sim::capture::streams()[0].stopRequests, 1);
    EXPECT_TRUE(sim::capture::windows().empty());
    const int before = int(changed.count());
    service->stopPiPStream(7); // unknown: readers still hear of it
    EXPECT_EQ(changed.count(), before + 1);
}

TEST_F(StreamingTest, CaptureConfigurationClampsTheFrameRateAndFallsBackToPointsWithoutAMode)
{
    // The display is given in points (1920 x 1080); its current mode in the simulation has 3840
    // pixels across.
    const platform::sck::SCDisplay d{2, 1920, 1080};
    struct Case {
        int64_t fps;
        int32_t timescale;
    } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {30, 30}, {120, 120}, {500, 120}, {INT64_MAX, 120}, {INT64_MIN, 1}};
    // The interval is 1/fps with fps clamped to 1..120: zero, negative values and INT64_MIN give
    // 1/1, while 500 and INT64_MAX give 1/120.
    for (const auto& c : cases) {
        StreamOptions o = options(2);
        o.fps = c.fps;
        EXPECT_EQ(StreamingService::makeStreamConfiguration(d, o).minimumFrameInterval, platform::cm::CMTimeMake(1, c.timescale))
            << c.fps;
    }
    EXPECT_EQ(StreamingService::makeStreamConfiguration(d, options(2)).width, 3840);
    // Without a current mode, the configuration falls back to the display's point size.
    world().updateDisplay(2, [](sim::DisplaySpec& s) { s.faults.noCurrentPublicMode = true; });
    const auto c = StreamingService::makeStreamConfiguration(d, options(2));
    EXPECT_EQ(c.width, 1920);
    EXPECT_EQ(c.height, 1080);
    // A zero or negative size is raised to at least 1.
    EXPECT_EQ(StreamingService::makeStreamConfiguration({2, 0, -4}, options(2)).height, 1);
}

TEST_F(StreamingTest, ARestartClosesTheOldPanelAndStaggersTheNewOneByTheOtherStreams)
{
    ASSERT_FALSE(start(options(1)));
    ASSERT_FALSE(start(options(2)));
    auto first2 = service->session(2);
    const auto origin1 = service->session(1)->panel->frame().origin;
    const auto origin2 = first2->panel->frame().origin;
    // A second panel is shifted 28 points left and 28 points up, the AppKit y axis pointing up.
    EXPECT_DOUBLE_EQ(origin2.x, origin1.x - 28);
    EXPECT_DOUBLE_EQ(origin2.y, origin1.y + 28);
    // The second capture hides both panels; the first keeps its filter.
    const auto streams = sim::capture::streams();
    // The second capture's filter lists both panels; the first filter was built when only its own
    // panel existed.
    EXPECT_EQ(streams[1].excludedWindowIDs.size(), 2u);
    EXPECT_EQ(streams[0].excludedWindowIDs.size(), 1u);

    // Starting a display that already streams replaces its session rather than adding one.
    ASSERT_FALSE(start(options(2)));
    auto second2 = service->session(2);
    EXPECT_NE(first2, second2);
    EXPECT_TRUE(first2->isTearingDown);
    // The old panel is either already released or closed.
    EXPECT_TRUE(first2->panel.isNull() || first2->panel->isClosed());
    // The stagger counts the other running streams: one (display 1), the same offset the first
    // panel for display 2 had.
    EXPECT_DOUBLE_EQ(second2->panel->frame().origin.x, origin2.x); // one other stream runs
    EXPECT_EQ(service->sessionCount(), 2);
    EXPECT_EQ(sim::capture::runningStreams(), 2);
    // Only the panels of the two running streams remain shown.
    EXPECT_EQ(onScreenWindows(), 2);
}

TEST_F(StreamingTest, RefusedPermissionFailsWithTheFixedMessageAndLeavesNothingOpen)
{
    sim::capture::setPermissionGranted(false);
    // The refusal is found before any panel or capture is made.
    const auto error = start(options(1));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), StreamingError::Case::permissionDenied);
    EXPECT_EQ(error->errorDescription(),
              QStringLiteral("未获得屏幕录制权限，请在“系统设置 -> 隐私与安全性 -> 录屏与系统录音”中授权 Velmora 后重试。"));
    // No table entry, window or capture is left behind.
    EXPECT_TRUE(service->activeStreams().empty());
    EXPECT_TRUE(sim::capture::windows().empty());
    EXPECT_TRUE(sim::capture::streams().empty());
}

TEST_F(StreamingTest, UnknownDisplayFailsAsNotFoundAndKeepsOtherStreams)
{
    ASSERT_FALSE(start(options(1)));
    const auto error = start(options(99));
    ASSERT_TRUE(error);
    // The error carries the id that was asked for.
    EXPECT_EQ(*error, StreamingError::displayNotFound(99));
    EXPECT_EQ(error->errorDescription(), QStringLiteral("未找到可用于串流的显示器 (ID: 99)。"));
    EXPECT_EQ(service->activeStreams().size(), 1u);
    EXPECT_EQ(sim::capture::runningStreams(), 1);

    // A display that left the shareable content keeps the stream it already has.
    world().updateDisplay(1, [](sim::DisplaySpec& s) { s.online = false; });
    // Starting again for an offline display fails as not found...
    const auto gone = start(options(1));
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, StreamingError::displayNotFound(1));
    // ...but the session it already has is kept, and its capture still runs.
    EXPECT_TRUE(service->session(1));
    EXPECT_EQ(sim::capture::runningStreams(), 1);
}

TEST_F(StreamingTest, FailuresWhileStartingCloseTheHalfBuiltPanelWithoutAStopRequest)
{
    using platform::sck::NSError;
    struct Case {
        const char* name;
        std::function<void(sim::capture::CaptureFaults&)> fault;
        StreamingError expected;
    };
    // Each case injects a fault at one step of the start: adding the output, starting the capture,
    // or fetching the content. The third case shows that the word PERMISSION, in any case, makes
    // even code -1 a permission error with the fixed message.
    const Case cases[] = {
        {"add output", [](auto& f) { f.addOutputError = NSError{"SC", -3802, "The output could not be added."}; },
         StreamingError::streamFailed("The output could not be added.")},
        {"start", [](auto& f) { f.startError = NSError{"SC", -3805, "Capture failed to start."}; },
         StreamingError::streamFailed("Capture failed to start.")},
        {"start, permission words", [](auto& f) { f.startError = NSError{"SC", -1, "Missing PERMISSION to record."}; },
         StreamingError::permissionDenied(StreamingError::permissionDeniedMessage())},
        {"content", [](auto& f) { f.contentError = NSError{"SC", -3817, "No content."}; },
         StreamingError::streamFailed("No content.")},
    };
    for (const auto& c : cases) {
        sim::capture::setFaults([&](auto& f) {
            // Resetting the faults first keeps the previous case's fault from also applying.
            f = {};
            c.fault(f);
        });
        const auto error = start(options(2));
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(*error, c.expected) << c.name << ": " << error->what();
        EXPECT_TRUE(service->activeStreams().empty()) << c.name;
        EXPECT_TRUE(sim::capture::windows().empty()) << c.name;
        // A capture that failed while starting gets no stop request.
        for (const auto& s : sim::capture::streams())
            EXPECT_EQ(s.stopRequests, 0) << c.name;
    }
}

TEST_F(StreamingTest, MappingErrorsReadsTheDeclinedCodeAndPermissionWords)
{
    using platform::sck::NSError;
    using platform::sck::NSErrorException;
    auto map = [](auto e) { return StreamingService::mapStreamError(std::make_exception_ptr(e)); };
    const auto denied = StreamingError::permissionDenied(StreamingError::permissionDeniedMessage());
    // Code -3801 counts as a refused permission whatever its message says.
    EXPECT_EQ(map(NSErrorException({"SC", -3801, "Something else"})), denied);
    // The words declined, permission and tcc are matched regardless of case.
    EXPECT_EQ(map(NSErrorException({"SC", 1, "user Declined"})), denied);
    EXPECT_EQ(map(NSErrorException({"SC", 1, "no PeRmIsSiOn"})), denied);
    EXPECT_EQ(map(NSErrorException({"SC", 1, "tcc refused"})), denied);
    // Any other system error becomes a stream failure carrying its message.
    EXPECT_EQ(map(NSErrorException({"SC", 1, "boom"})), StreamingError::streamFailed("boom"));
    // A StreamingError passes through unchanged.
    EXPECT_EQ(map(StreamingError::displayNotFound(3)), StreamingError::displayNotFound(3));
    EXPECT_EQ(StreamingError::streamFailed("boom").errorDescription(), QStringLiteral("画面串流启动失败：boom"));
}

TEST_F(StreamingTest, AnUnexpectedStopClosesItsStream)
{
    // The simulation ends the capture after two frames, as the system would on its own.
    sim::capture::setFaults([](auto& f) { f.stopAfterFrames = 2; });
    ASSERT_FALSE(start(options(1)));
    auto session = service->session(1);
    sim::capture::deliverFrames(2);
    // The stop reaches the service asynchronously, so the test waits for the table to empty.
    ASSERT_TRUE(waitUntil([&] { return service->activeStreams().empty(); }));
    EXPECT_FALSE(service->session(1));
    // The test's shared pointer keeps the torn-down session readable.
    EXPECT_TRUE(session->isTearingDown);
    EXPECT_TRUE(sim::capture::windows().empty());
}

// The system stops a capture whose display is gone or whose permission was withdrawn;
// the stream's panel closes and only that display leaves the table.
TEST_F(StreamingTest, AStreamStopsWhenItsDisplayIsUnpluggedOrThePermissionWithdrawn)
{
    ASSERT_FALSE(start(options(1)));
    ASSERT_FALSE(start(options(2)));
    ASSERT_FALSE(start(options(3)));
    auto second = service->session(2);
    auto third = service->session(3);

    // Unplugging ends only display 2's capture.
    world().unplugDisplay(2);
    ASSERT_TRUE(waitUntil([&] { return !service->activeStreams().count(2); }));
    EXPECT_FALSE(service->session(2));
    EXPECT_TRUE(second->isTearingDown);
    EXPECT_TRUE(second->panel.isNull() || second->panel->isClosed());
    EXPECT_EQ(service->activeStreams().size(), 2u);
    EXPECT_EQ(sim::capture::runningStreams(), 2);
    // The panels of displays 1 and 3 stay shown.
    EXPECT_EQ(onScreenWindows(), 2);

    // Switched off in a configuration transaction: gone from the capturable displays too.
    platform::cg::CGDisplayConfigRef config = 0;
    // Each configuration call returns 0 on success.
    ASSERT_EQ(platform::cg::CGBeginDisplayConfiguration(&config), 0);
    // Display 3 is switched off inside the transaction and leaves when the transaction completes.
    ASSERT_EQ(world().cgsConfigureEnabled(config, 3, false, QStringLiteral("test")), 0);
    ASSERT_EQ(platform::cg::CGCompleteDisplayConfiguration(config, platform::cg::kCGConfigureForSession), 0);
    ASSERT_TRUE(waitUntil([&] { return !service->activeStreams().count(3); }));
    EXPECT_TRUE(third->isTearingDown);
    EXPECT_EQ(sim::capture::runningStreams(), 1);

    // Withdrawing the permission ends every remaining stream.
    sim::capture::setPermissionGranted(false);
    ASSERT_TRUE(waitUntil([&] { return service->activeStreams().empty(); }));
    EXPECT_EQ(service->sessionCount(), 0);
    EXPECT_EQ(sim::capture::runningStreams(), 0);
    EXPECT_TRUE(sim::capture::windows().empty());

    // Unplugged while its capture is starting: the start fails and nothing stays open.
    sim::capture::setPermissionGranted(true);
    // Each asynchronous step of the start takes 0.1 s of virtual time.
    sim::capture::setFaults([](auto& f) { f.completionDelaySeconds = 0.1; });
    QFuture<void> late = service->startPiPStream(options(1));
    advance(0.1); // the content has display 1; the capture start completes at 0.2
    world().unplugDisplay(1);
    // At most 20 steps of 0.05 s, that is, 1 s of virtual time.
    for (int i = 0; i < 20 && !late.isFinished(); ++i)
        advance(0.05);
    ASSERT_TRUE(late.isFinished());
    // waitForFinished rethrows the StreamingError the start failed with.
    EXPECT_THROW(late.waitForFinished(), StreamingError);
    settle();
    EXPECT_TRUE(service->activeStreams().empty());
    EXPECT_EQ(sim::capture::runningStreams(), 0);
    EXPECT_TRUE(sim::capture::windows().empty());
}

TEST_F(StreamingTest, ClosingThePanelStopsTheStreamOnceAndTeardownIsOneShot)
{
    ASSERT_FALSE(start(options(1)));
    auto session = service->session(1);
    session->panel->close(); // a close command, not teardown
    settle();
    EXPECT_TRUE(service->activeStreams().empty());
    EXPECT_EQ(sim::capture::streams()[0].stopRequests, 1);
    // Each late path, whether teardown, the window closing or the delegate's stop, finds the
    // session already torn down and adds no second stop request.
    session->teardown(true);
    session->windowWillClose();
    session->streamDelegate->streamDidStopWithError(nullptr, {});
    settle();
    EXPECT_EQ(sim::capture::streams()[0].stopRequests, 1);

    // Overlapping: a stream started again is not ended by the old session's late requests.
    ASSERT_FALSE(start(options(1)));
    // The old session's close action and window-closing callback must not end the new stream for
    // display 1.
    session->handleToolbarAction(velmora::PiPToolbarAction::close());
    session->windowWillClose();
    settle();
    EXPECT_TRUE(service->session(1));
    EXPECT_EQ(sim::capture::runningStreams(), 1);
}

TEST_F(StreamingTest, OverlappingStartsForOneDisplayLeaveOnePanelAndOneStream)
{
    // Each step of both starts takes 0.2 s, so the two overlap throughout.
    sim::capture::setFaults([](auto& f) { f.completionDelaySeconds = 0.2; });
    QFuture<void> a = service->startPiPStream(options(1));
    QFuture<void> b = service->startPiPStream(options(1));
    for (int i = 0; i < 10 && !(a.isFinished() && b.isFinished()); ++i)
        advance(0.1);
    ASSERT_TRUE(a.isFinished() && b.isFinished());
    // Both callers succeed and share the one stream that runs.
    EXPECT_NO_THROW(a.waitForFinished());
    EXPECT_NO_THROW(b.waitForFinished());
    settle();
    EXPECT_EQ(service->sessionCount(), 1);
    EXPECT_EQ(sim::capture::runningStreams(), 1);
    EXPECT_EQ(onScreenWindows(), 1);
    // No extra hidden window is left from the losing start.
    EXPECT_EQ(sim::capture::windows().size(), 1u);

    // A stop while a start waits: the start ends without leaving anything behind.
    QFuture<void> c = service->startPiPStream(options(2));
    advance(0.1);
    advance(0.1);
    // The stop comes after 0.2 s of virtual time, while the start is still in progress.
    service->stopPiPStream(2);
    for (int i = 0; i < 10 && !c.isFinished(); ++i)
        advance(0.1);
    ASSERT_TRUE(c.isFinished());
    EXPECT_FALSE(service->session(2));
    EXPECT_EQ(sim::capture::runningStreams(), 1);
    // Display 1's stream from the first part still runs, with its one window.
    EXPECT_EQ(sim::capture::windows().size(), 1u);
}

// A stop that comes while the start still waits for the shareable content wins: the
// start fails, and no panel or stream appears once the content arrives. A start made
// after the stop is one of its own and runs.
TEST_F(StreamingTest, AStopBeforeTheContentArrivesEndsTheStart)
{
    // True only when the future throws a streamFailed error; a success or another kind of error
    // gives false.
    auto failed = [](QFuture<void>& f) {
        try {
            f.waitForFinished();
        } catch (const StreamingError& e) {
            return e.kind() == StreamingError::Case::streamFailed;
        }
        return false;
    };
    // Both a stop of the one display and a stop of all streams must win over a pending start.
    const std::pair<const char*, std::function<void()>> stops[] = {
        {"stop", [&] { service->stopPiPStream(2); }},
        {"stop all", [&] { service->stopAllStreams(); }},
    };
    for (const auto& [name, stop] : stops) {
        sim::capture::setFaults([](auto& f) { f.completionDelaySeconds = 0.2; });
        // With 0.2 s steps the content arrives at 0.2, well after the stop at 0.05.
        QFuture<void> early = service->startPiPStream(options(2));
        advance(0.05);
        stop();
        for (int i = 0; i < 20 && !early.isFinished(); ++i)
            advance(0.05);
        ASSERT_TRUE(early.isFinished()) << name;
        EXPECT_TRUE(failed(early)) << name;
        advance(1); // whatever the start might still do
        EXPECT_FALSE(service->session(2)) << name;
        EXPECT_TRUE(service->activeStreams().empty()) << name;
        EXPECT_EQ(sim::capture::runningStreams(), 0) << name;
        EXPECT_TRUE(sim::capture::windows().empty()) << name;

        // Second round: the same early stop, then a new start made after it.
        early = service->startPiPStream(options(2));
        advance(0.05);
        stop();
        QFuture<void> later = service->startPiPStream(options(2)); // its content comes after the first's
        for (int i = 0; i < 20 && !(early.isFinished() && later.isFinished()); ++i)
            advance(0.1);
        ASSERT_TRUE(early.isFinished() && later.isFinished()) << name;
        EXPECT_TRUE(failed(early)) << name;
        // The start made after the stop does not inherit the stop and runs.
        EXPECT_NO_THROW(later.waitForFinished()) << name;
        EXPECT_TRUE(service->session(2)) << name;
        EXPECT_EQ(sim::capture::runningStreams(), 1) << name;
        EXPECT_EQ(onScreenWindows(), 1) << name;
        // Clears everything before the next kind of stop is tried.
        service->stopAllStreams();
        settle();
    }
}

// Start A, then a start B for the same display that fails: no caller may hear of a
// stream that is not running.
TEST_F(StreamingTest, AFailedNewerStartHandsTheDisplayBackOrFailsTheOlderOne)
{
    using platform::sck::NSError;
    const StreamingError refused = StreamingError::streamFailed("Capture failed to start.");
    // Advances up to 100 steps of 0.01 s, that is, 1 s of virtual time.
    auto runUntil = [&](QFuture<void>& a, QFuture<void>& b) {
        for (int i = 0; i < 100 && !(a.isFinished() && b.isFinished()); ++i)
            advance(0.01);
        ASSERT_TRUE(a.isFinished() && b.isFinished());
    };
    // An empty result means the start succeeded; otherwise it holds the error the start threw.
    auto outcome = [](QFuture<void>& f) -> std::optional<StreamingError> {
        try {
            f.waitForFinished();
        } catch (const StreamingError& e) {
            return e;
        }
        return std::nullopt;
    };

    // A's capture is still starting when B takes the display and fails: A becomes
    // current again and runs.
    sim::capture::setFaults([](auto& f) { f.completionDelaySeconds = 0.1; });
    QFuture<void> a = service->startPiPStream(options(1));
    advance(0.1); // A has its content; its capture start completes at 0.2
    // These faults apply to B only: its content arrives at 0.12 and its capture start fails at
    // 0.14, while A's start is still pending.
    sim::capture::setFaults([](auto& f) {
        f.completionDelaySeconds = 0.02;
        f.startError = NSError{"SC", -3805, "Capture failed to start."};
    });
    QFuture<void> b = service->startPiPStream(options(1)); // fails at 0.14
    runUntil(a, b);
    EXPECT_EQ(outcome(b), refused);
    // A takes the display back and succeeds.
    EXPECT_EQ(outcome(a), std::nullopt);
    ASSERT_TRUE(service->session(1));
    EXPECT_TRUE(service->activeStreams().count(1));
    EXPECT_EQ(sim::capture::runningStreams(), 1);
    EXPECT_EQ(onScreenWindows(), 1);
    // Clears everything before the next scenario.
    service->stopAllStreams();
    settle();

    // A already runs (still hiding its panel from captures) when B's content arrives
    // and closes it; B then fails: A's caller hears of the failure too.
    sim::capture::setFaults([](auto& f) { f = {}; f.completionDelaySeconds = 0.1; });
    a = service->startPiPStream(options(2));
    advance(0.1); // A's capture start completes at 0.2, its panel exclusion at 0.35
    // B's content arrives at 0.25, after A already runs; B closes A's panel, then fails when
    // adding its output.
    sim::capture::setFaults([](auto& f) {
        f.completionDelaySeconds = 0.15;
        f.addOutputError = NSError{"SC", -3802, "The output could not be added."};
    });
    b = service->startPiPStream(options(2)); // content at 0.25
    runUntil(a, b);
    EXPECT_EQ(outcome(b), StreamingError::streamFailed("The output could not be added."));
    // A's caller also hears of a failure, since A's stream no longer runs.
    ASSERT_TRUE(outcome(a));
    EXPECT_EQ(outcome(a)->kind(), StreamingError::Case::streamFailed);
    EXPECT_FALSE(service->session(2));
    EXPECT_TRUE(service->activeStreams().empty());
    EXPECT_EQ(sim::capture::runningStreams(), 0);
    EXPECT_EQ(onScreenWindows(), 0);

    // B succeeds where A was overtaken: both callers hear of the stream that runs.
    sim::capture::setFaults([](auto& f) { f = {}; f.completionDelaySeconds = 0.1; });
    a = service->startPiPStream(options(2));
    advance(0.1);
    // B starts quickly and succeeds, overtaking the still-pending A.
    sim::capture::setFaults([](auto& f) { f.completionDelaySeconds = 0.02; });
    b = service->startPiPStream(options(2));
    runUntil(a, b);
    EXPECT_EQ(outcome(a), std::nullopt);
    EXPECT_EQ(outcome(b), std::nullopt);
    // Both callers share one session.
    EXPECT_EQ(service->sessionCount(), 1);
    EXPECT_EQ(sim::capture::runningStreams(), 1);
}

TEST_F(StreamingTest, FrameRateChangesLandInOrderWhateverTheCompletionOrder)
{
    ASSERT_FALSE(start(options(1)));
    // The first reconfiguration is slow, the later ones quick.
    sim::capture::setFaults([](auto& f) { f.configurationDelays = {0.5, 0, 0}; });
    // Three frame-rate changes in a row; without ordering, the quick 24 and 15 would land before
    // the slow 30.
    for (int64_t fps : {30, 24, 15}) {
        StreamOptions o = options(1);
        o.fps = fps;
        service->updateStreamOptions(o);
        settle();
    }
    // Lets the slow first reconfiguration complete.
    advance(1.0);
    settle();
    const auto s = sim::capture::streams()[0];
    // The final interval belongs to the last request, 15 fps.
    EXPECT_EQ(s.configuration.minimumFrameInterval, platform::cm::CMTimeMake(1, 15));
    EXPECT_EQ(s.configurationUpdates, 2); // 30, then only the latest (15)
}

TEST_F(StreamingTest, RetuningADisplayWithoutAStreamOnlyRecordsTheOptions)
{
    StreamOptions o = options(3);
    o.fps = 24;
    service->updateStreamOptions(o);
    // The options are recorded even though no stream exists.
    EXPECT_EQ(service->activeStreams().at(3), o);
    EXPECT_TRUE(sim::capture::windows().empty());
    ASSERT_FALSE(start(options(1)));
    // Stopping all streams removes only the entries that had a stream; display 3's recorded
    // options stay.
    service->stopAllStreams();
    EXPECT_EQ(service->activeStreams(), (std::map<uint32_t, StreamOptions>{{3, o}}));
    EXPECT_EQ(sim::capture::runningStreams(), 0);
}

TEST_F(StreamingTest, ReplacingTheWholeTableNotifiesOnlyOnAChange)
{
    QSignalSpy changed(service.get(), &StreamingService::activeStreamsChanged);
    // Setting an empty table to empty changes nothing and emits nothing.
    service->setActiveStreams({});
    EXPECT_EQ(changed.count(), 0);
    service->setActiveStreams({{1, options(1)}});
    // The same table a second time emits nothing.
    service->setActiveStreams({{1, options(1)}});
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(StreamingTest, HostileOptionsStreamWithoutCrashingOrFreezing)
{
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    StreamOptions o = options(1);
    // A NaN and infinite crop must still yield a usable frame.
    o.cropNormalized = {{nan, -inf}, {inf, -3}};
    o.opacity = nan;
    o.fps = 0;
    // INT64_MIN must not overflow when the rotation is normalized.
    o.rotationDegrees = INT64_MIN;
    ASSERT_FALSE(start(o));
    auto session = service->session(1);
    // A NaN opacity falls back to fully opaque.
    EXPECT_DOUBLE_EQ(session->panel->alphaValue(), 1.0);
    // A frame rate of 0 is clamped to 1 fps.
    EXPECT_EQ(sim::capture::streams()[0].configuration.minimumFrameInterval, platform::cm::CMTimeMake(1, 1));
    sim::capture::deliverFrames(1);
    flush(session);
    // The frame is still drawn despite every hostile value.
    EXPECT_EQ(session->videoView->contentUpdates(), 1);
    EXPECT_FALSE(session->videoView->layerContents().isNull());
    // The opposite extremes, sent as an update to the running stream.
    o.rotationDegrees = INT64_MAX;
    o.fps = INT64_MAX;
    service->updateStreamOptions(o);
    flush(session);
    EXPECT_EQ(session->videoView->contentUpdates(), 2); // the last frame redrawn at once
}
