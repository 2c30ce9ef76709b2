// The picture-in-picture panel as a person uses it (toolbar clicks, hover, closing)
// and its frame path from the capture queue to the video view.
#include "StreamingTestSupport.h"

#include <QSlider>
#include <QTest>

using velmora::PiPStreamSession;
using velmora::PiPToolbarAction;
using velmora::StreamingService;
using velmora::StreamOptions;

TEST_F(StreamingTest, ToolbarClicksFeedTheServiceWhichAppliesThem)
{
    ASSERT_FALSE(start(options(1)));
    auto session = service->session(1);
    auto* toolbar = session->toolbarView.data();
    ASSERT_TRUE(toolbar);
    const auto size0 = session->panel->frame().size;

    QTest::mouseClick(toolbar->flipHButton, Qt::LeftButton);
    QTest::mouseClick(toolbar->rotateButton, Qt::LeftButton);
    QTest::mouseClick(toolbar->pinButton, Qt::LeftButton);
    toolbar->opacitySlider->setValue(50); // a drag of the slider
    settle();
    StreamOptions expected = options(1);
    expected.flipHorizontal = true;
    expected.rotationDegrees = 90;
    expected.alwaysOnTop = false;
    expected.opacity = 0.5;
    EXPECT_EQ(service->activeStreams().at(1), expected);
    EXPECT_EQ(session->currentOptions, expected);
    EXPECT_EQ(session->panel->level(), platform::appkit::NSWindowLevel::normal);
    EXPECT_DOUBLE_EQ(session->panel->alphaValue(), 0.5);
    EXPECT_EQ(toolbar->flipHButton->contentTintColor(), velmora::accentColor());
    EXPECT_EQ(toolbar->flipVButton->contentTintColor(), velmora::labelColor());
    EXPECT_EQ(toolbar->pinButton->contentTintColor(), velmora::labelColor());
    // A quarter turn swaps the panel's width and height.
    EXPECT_DOUBLE_EQ(session->panel->frame().size.width, size0.height);
    EXPECT_DOUBLE_EQ(session->panel->frame().size.height, size0.width);
    EXPECT_EQ(sim::capture::streams()[0].configurationUpdates, 0);

    QTest::mouseClick(toolbar->closeButton, Qt::LeftButton);
    settle();
    EXPECT_TRUE(service->activeStreams().empty());
    EXPECT_EQ(sim::capture::streams()[0].stopRequests, 1);
}

TEST_F(StreamingTest, ToolbarActionsFollowTheirRules)
{
    std::vector<StreamOptions> sent;
    std::vector<uint32_t> closes;
    StreamOptions base = options(1);
    auto session = PiPStreamSession::make({1, 1600, 900}, base, 0, [&](const StreamOptions& o) { sent.push_back(o); },
                                          [&](uint32_t id) { closes.push_back(id); });
    struct Case {
        int64_t rotation;
        int64_t expected;
    } turns[] = {{0, 90}, {90, 180}, {180, 270}, {270, 0}, {45, 90}, {-90, 0}, {725, 90}};
    for (const auto& t : turns) {
        session->currentOptions.rotationDegrees = t.rotation;
        session->handleToolbarAction(PiPToolbarAction::rotate90());
        EXPECT_EQ(sent.back().rotationDegrees, t.expected) << t.rotation;
    }
    session->handleToolbarAction(PiPToolbarAction::setOpacity(0.1));
    EXPECT_DOUBLE_EQ(sent.back().opacity, 0.2);
    session->handleToolbarAction(PiPToolbarAction::setOpacity(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_DOUBLE_EQ(sent.back().opacity, 0.2);
    session->handleToolbarAction(PiPToolbarAction::toggleFlipVertical());
    EXPECT_TRUE(sent.back().flipVertical);
    const size_t before = sent.size();
    session->handleToolbarAction(PiPToolbarAction::close());
    EXPECT_EQ(sent.size(), before); // close sends no options
    EXPECT_EQ(closes, (std::vector<uint32_t>{1}));
    // The session never applies its own changes.
    EXPECT_EQ(session->currentOptions.opacity, 1.0);

    StreamOptions faint = base;
    faint.opacity = 0.1;
    session->applyOptions(faint);
    EXPECT_DOUBLE_EQ(session->panel->alphaValue(), 0.15);
    EXPECT_EQ(session->toolbarView->opacitySlider->value(), 20);
    EXPECT_EQ(sent.size(), before); // syncing the slider is no user action
    session->teardown(false);
    EXPECT_TRUE(closes.size() == 1); // teardown's own close is not reported
}

TEST_F(StreamingTest, RotationParityDecidesWhetherThePanelTurns)
{
    auto session = PiPStreamSession::make({1, 1200, 900}, options(1), 0, {}, {});
    const auto s0 = session->panel->frame().size;
    StreamOptions o = options(1);
    o.rotationDegrees = 90;
    session->applyOptions(o);
    const auto s1 = session->panel->frame().size;
    EXPECT_DOUBLE_EQ(s1.width, s0.height);
    EXPECT_DOUBLE_EQ(s1.height, s0.width);
    o.rotationDegrees = 270;
    session->applyOptions(o);
    EXPECT_EQ(session->panel->frame().size, s1);
    session->teardown(false);
}

TEST_F(StreamingTest, InitialPanelSizeAndOriginFollowTheDisplayAndStagger)
{
    using platform::cg::CGSize;
    EXPECT_EQ(PiPStreamSession::initialPanelSize({1, 1920, 1080}, 0), (CGSize{460, 259}));
    EXPECT_EQ(PiPStreamSession::initialPanelSize({1, 1920, 1080}, 90), (CGSize{460, 520}));
    EXPECT_EQ(PiPStreamSession::initialPanelSize({1, 1920, 1080}, 45), (CGSize{460, 259}));
    EXPECT_EQ(PiPStreamSession::initialPanelSize({1, 1080, 1920}, -90), (CGSize{460, 259}));
    EXPECT_EQ(PiPStreamSession::initialPanelSize({1, 5000, 100}, 0), (CGSize{460, 180}));
    EXPECT_EQ(PiPStreamSession::initialPanelSize({1, 100, 5000}, 0), (CGSize{460, 520}));
    EXPECT_EQ(PiPStreamSession::initialPanelSize({1, 0, -3}, 0), (CGSize{460, 460}));

    world().setFaults([](sim::Faults& f) { f.noMainScreen = true; });
    EXPECT_EQ(PiPStreamSession::initialPanelOrigin({460, 259}, 0), (platform::cg::CGPoint{952, 28}));
    EXPECT_EQ(PiPStreamSession::initialPanelOrigin({460, 259}, 7), (platform::cg::CGPoint{952 - 56, 28 + 56}));
    EXPECT_EQ(PiPStreamSession::initialPanelOrigin({2000, 259}, 0), (platform::cg::CGPoint{16, 28}));
}

TEST_F(StreamingTest, ANewPanelStartsAtItsOptionsLevelAndOpacity)
{
    struct Case {
        bool alwaysOnTop;
        double opacity;
        platform::appkit::NSWindowLevel level;
        double alpha;
    } cases[] = {
        {true, 0.6, platform::appkit::NSWindowLevel::floating, 0.6},
        {false, 0.1, platform::appkit::NSWindowLevel::normal, 0.15},
    };
    for (const auto& c : cases) {
        StreamOptions o = options(1);
        o.alwaysOnTop = c.alwaysOnTop;
        o.opacity = c.opacity;
        auto session = PiPStreamSession::make({1, 1600, 900}, o, 0, {}, {});
        EXPECT_EQ(session->panel->level(), c.level) << c.alwaysOnTop;
        EXPECT_DOUBLE_EQ(session->panel->alphaValue(), c.alpha) << c.opacity;
        session->teardown(false);
    }
}

TEST_F(StreamingTest, ThePointerEnteringAndLeavingThePanelFadesTheToolbar)
{
    auto session = PiPStreamSession::make({1, 1600, 900}, options(1), 0, {}, {});
    auto* toolbar = session->toolbarView.data();
    auto* container = session->containerView.data();
    // Another window above the panel holds the pointer before the panel appears.
    QWidget elsewhere;
    elsewhere.setGeometry(session->panel->geometry().translated(0, -session->panel->height() - 40));
    elsewhere.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&elsewhere));
    QTest::mouseMove(&elsewhere, elsewhere.rect().center());
    session->panel->orderFrontRegardless();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(session->panel.data()));
    EXPECT_DOUBLE_EQ(toolbar->alphaValue(), 0.88);

    for (int pass = 0; pass < 2; ++pass) {
        QTest::mouseMove(container, container->rect().center());
        EXPECT_DOUBLE_EQ(toolbar->alphaValue(), 1.0) << pass;
        QTest::mouseMove(&elsewhere, elsewhere.rect().center());
        EXPECT_DOUBLE_EQ(toolbar->alphaValue(), 0.22) << pass;
    }
    ASSERT_TRUE(container->trackingArea());
    EXPECT_EQ(container->trackingArea()->options, 0x281u);
    EXPECT_EQ(container->trackingArea()->rect, container->rect());
    session->teardown(false);
}

TEST_F(StreamingTest, FramesWaitingForTheMainThreadAreCoalescedAndDroppedAfterTeardown)
{
    ASSERT_FALSE(start(options(1)));
    auto session = service->session(1);
    sim::capture::deliverFrames(3);
    session->captureQueue->sync([] {});
    EXPECT_EQ(platform::dispatch::pendingMainTasks(), 1); // one block, holding the newest frame
    settle();
    EXPECT_EQ(session->videoView->contentUpdates(), 1);
    // Scaled to the view's pixels right after the crop: no 3024-pixel frames on the main thread.
    const QImage shown = session->videoView->layerContents();
    EXPECT_LE(shown.width(), session->videoView->width());
    EXPECT_LE(shown.height(), session->videoView->height());

    sim::capture::deliverFrames(2);
    session->captureQueue->sync([] {});
    service->stopPiPStream(1);
    settle();
    EXPECT_EQ(session->videoView ? session->videoView->contentUpdates() : 1, 1);
    // Frames already queued when the session is released touch nothing freed.
    session.reset();
    settle();
}

TEST_F(StreamingTest, FramesWithAnUnusableStatusOrNoImageAreDropped)
{
    // complete, idle, blank, suspended, started, stopped, no status
    sim::capture::setFaults([](auto& f) { f.statusScript = {0, 1, 2, 3, 4, 5, -1}; });
    ASSERT_FALSE(start(options(2)));
    auto session = service->session(2);
    int shown = 0;
    for (int i = 0; i < 7; ++i) {
        sim::capture::deliverFrames(1);
        flush(session);
        shown = session->videoView->contentUpdates();
    }
    EXPECT_EQ(shown, 3); // complete, started and the frame without a status
    sim::capture::setFaults([](auto& f) { f = {}; f.noImageBuffer = true; });
    sim::capture::deliverFrames(1);
    flush(session);
    sim::capture::setFaults([](auto& f) { f = {}; f.invalidSampleBuffers = true; });
    sim::capture::deliverFrames(1);
    flush(session);
    sim::capture::setFaults([](auto& f) { f = {}; f.noAttachments = true; });
    sim::capture::deliverFrames(1);
    flush(session);
    EXPECT_EQ(session->videoView->contentUpdates(), 4);
}

TEST_F(StreamingTest, EveryFrameGoesBackToTheSystemOnceItsStreamHasEnded)
{
    // Frames are megabytes each. Kept in the heap, they stayed with the app after its
    // streams had ended; as frame memory they go back to the system with their last user.
    const size_t before = platform::cm::frameMemoryBytes();
    for (uint32_t display : {1u, 2u, 3u})
        ASSERT_FALSE(start(options(display)));
    // Each way through the frame path: as is (1), turned and flipped (2), flipped and cropped (3).
    StreamOptions turned = options(2);
    turned.rotationDegrees = 90;
    turned.flipHorizontal = true;
    service->updateStreamOptions(turned);
    StreamOptions flipped = options(3);
    flipped.flipVertical = true;
    flipped.cropNormalized = {{0.25, 0.25}, {0.5, 0.5}};
    service->updateStreamOptions(flipped);
    const auto deliver = [&] {
        sim::capture::deliverFrames(3);
        for (uint32_t display : {1u, 2u, 3u})
            flush(service->session(display));
    };
    deliver();
    for (uint32_t display : {1u, 2u, 3u})
        EXPECT_FALSE(service->session(display)->videoView->layerContents().isNull()) << display;
    // The capture's own frames alone: one of each display's mode, in pixels.
    const size_t oneFrameEach = size_t(3024 * 1964 + 3840 * 2160 + 1920 * 1200) * 4;
    EXPECT_GE(platform::cm::frameMemoryBytes() - before, oneFrameEach);

    const auto released = [&](size_t left) {
        return waitUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the closed panels
            return platform::cm::frameMemoryBytes() <= left;
        });
    };
    // A stream ends by its panel's close button while the others go on: its frames (at
    // least its background and one frame of the pool) go back at once.
    const size_t running = platform::cm::frameMemoryBytes();
    QTest::mouseClick(service->session(1)->toolbarView->closeButton, Qt::LeftButton);
    EXPECT_TRUE(released(running - 2 * size_t(3024 * 1964 * 4)));
    // Then by a stop, and by quitting (stop all), while the last one still delivers frames.
    deliver();
    service->stopPiPStream(2);
    deliver();
    service->stopAllStreams();
    EXPECT_TRUE(released(before)) << platform::cm::frameMemoryBytes() - before << " bytes of frames left";
}
