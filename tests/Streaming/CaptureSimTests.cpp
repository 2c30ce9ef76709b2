// The simulated screen capture: permission from the world file and the state file,
// and frames a test can tell apart.
#include "Platform/AppKitWindows.h"
#include "StreamingTestSupport.h"

#include <QTemporaryDir>

namespace sck = platform::sck;

namespace {

// Collects the frames a stream delivers.
struct Collector : sck::SCStreamOutput {
    // Frames arrive on the delivery queue, so each push is made under this lock.
    std::mutex mutex;
    std::vector<platform::cm::CMSampleBufferRef> samples;
    // Runs once per delivered sample on the queue passed to addStreamOutput and keeps the sample
    // reference, so its image can still be read after delivery ends.
    void stream(const sck::SCStream*, const platform::cm::CMSampleBufferRef& s, sck::SCStreamOutputType) override
    {
        std::lock_guard g(mutex);
        samples.push_back(s);
    }
};

} // namespace

TEST_F(StreamingTest, TheWorldFileSetsThePermissionAndTheRequestsAnswer)
{
    QString error;
    // One display of 800 x 600 whose permission starts refused; on a parse failure the message
    // goes into error.
    auto w = sim::worldFromJson(R"({"displays": [{"id": 1, "modes": [{"width": 800, "height": 600}]}],
                                   "screenRecording": {"granted": false}})", &error);
    ASSERT_TRUE(w) << error.toStdString();
    useWorld(w);
    // Without grantOnRequest the permission stays refused, so both the check and the request
    // answer no.
    EXPECT_FALSE(platform::cg::CGPreflightScreenCaptureAccess());
    EXPECT_FALSE(platform::cg::CGRequestScreenCaptureAccess());
    // The request counts even though it was refused.
    EXPECT_EQ(sim::capture::permissionRequestCount(), 1);
    // start returns an error only on failure, here the one for a missing permission.
    EXPECT_EQ(start(options(1))->kind(), velmora::StreamingError::Case::permissionDenied);

    // grantOnRequest turns the permission on at the first request.
    w = sim::worldFromJson(R"({"displays": [{"id": 1, "modes": [{"width": 800, "height": 600}]}],
                              "screenRecording": {"granted": false, "grantOnRequest": true}})", &error);
    ASSERT_TRUE(w);
    useWorld(w);
    // The request comes first: only the request grants, so a check made before it would still
    // answer no.
    EXPECT_TRUE(platform::cg::CGRequestScreenCaptureAccess());
    EXPECT_TRUE(platform::cg::CGPreflightScreenCaptureAccess());
    // An empty result means the start succeeded.
    EXPECT_FALSE(start(options(1)));

    // Three malformed entries: a string for granted, an unknown key, and a value that is not an
    // object.
    for (const char* bad : {R"("screenRecording": {"granted": "yes"})", R"("screenRecording": {"grant": true})",
                            R"("screenRecording": true)"}) {
        // The broken entry is spliced into an otherwise valid world, and the closing brace is
        // added after it.
        const QByteArray json =
            QByteArray(R"({"displays": [{"id": 1, "modes": [{"width": 800, "height": 600}]}], )") + bad + "}";
        EXPECT_FALSE(sim::worldFromJson(json, &error)) << bad;
        // The error names the offending key first.
        EXPECT_TRUE(error.startsWith(QStringLiteral("screenRecording"))) << error.toStdString();
    }
}

TEST_F(StreamingTest, AGrantIsKeptInTheStateFile)
{
    // The temporary directory is removed when the test ends, so the state file does not outlive
    // it.
    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("state.json"));
    auto first = sim::World::createDefault();
    // Persistence is switched on before the world is used, so the refusal made below is saved to
    // the state file.
    first->enablePersistence(state);
    useWorld(first);
    EXPECT_TRUE(sim::capture::permissionGranted());
    sim::capture::setPermissionGranted(false);

    auto second = sim::World::createDefault(); // granted at first, but the saved answer wins
    second->enablePersistence(state);
    useWorld(second);
    EXPECT_FALSE(sim::capture::permissionGranted());
}

TEST_F(StreamingTest, FramesShowTheDisplayItsMarkerAndTheWindowsNotExcluded)
{
    // Automatic frames are off so deliverFrames alone decides how many frames arrive.
    sim::capture::setAutomaticFrames(false);
    // A panel of the program on display 1 (AppKit coordinates: 100 points from the left and the bottom).
    const auto shown = platform::appkit::registerWindow(QStringLiteral("shown"));
    // AppKit frames are {{x, y}, {width, height}} in points, with y counted from the bottom.
    platform::appkit::setWindowFrame(shown, {{100, 100}, {200, 100}});
    platform::appkit::setWindowOnScreen(shown, true);
    const auto hidden = platform::appkit::registerWindow(QStringLiteral("hidden"));
    // At x = 900 this window still lies inside the 1512-point display; only the filter keeps it
    // out.
    platform::appkit::setWindowFrame(hidden, {{900, 100}, {200, 100}});
    platform::appkit::setWindowOnScreen(hidden, true);

    sck::SCStreamConfiguration config;
    config.width = 1512;
    config.height = 982;
    // A filter for display 1 (1512 x 982) that excludes the hidden window; the empty weak pointer
    // gives the stream no delegate.
    auto stream = std::make_shared<sck::SCStream>(sck::SCContentFilter({1, 1512, 982}, {{hidden, {}}}), config,
                                                  std::weak_ptr<sck::SCStreamDelegate>());
    auto collector = std::make_shared<Collector>();
    auto queue = std::make_shared<platform::dispatch::SerialQueue>(QStringLiteral("test.capture"));
    // addStreamOutput returns an error only on failure.
    ASSERT_FALSE(stream->addStreamOutput(collector, sck::SCStreamOutputType::screen, queue));
    auto started = stream->startCapture();
    waitUntil([&] { return started.isFinished(); });
    // While the stream runs, every requested frame is delivered.
    EXPECT_EQ(sim::capture::deliverFrames(2), 2);
    // An empty synchronous block drains the serial queue, so both frames have reached the
    // collector before its samples are read.
    queue->sync([] {});
    ASSERT_EQ(collector->samples.size(), 2u);
    const QImage a = collector->samples[0]->imageBuffer->image;
    const QImage b = collector->samples[1]->imageBuffer->image;
    EXPECT_EQ(a.size(), QSize(1512, 982));
    // The marker sits only in the top-left corner; the other two probes, 6 pixels from their
    // edges, show that the frame is neither mirrored nor upside down.
    EXPECT_EQ(a.pixelColor(5, 5), sim::capture::orientationMarkerColor());
    EXPECT_NE(a.pixelColor(1506, 5), sim::capture::orientationMarkerColor());
    EXPECT_NE(a.pixelColor(5, 976), sim::capture::orientationMarkerColor());
    EXPECT_NE(a, b); // the disc moved, the counter counted
    // The shown panel is drawn (y flipped: 982 - 100 - 100 = 782 at its top), the excluded one is not.
    EXPECT_EQ(a.pixelColor(110, 790), QColor(40, 40, 40));
    // (910, 790) lies inside the excluded window's rectangle, so the panel colour must be absent
    // there.
    EXPECT_NE(a.pixelColor(910, 790), QColor(40, 40, 40));
    stream->stopCapture();
    // After stopCapture nothing is delivered.
    EXPECT_EQ(sim::capture::deliverFrames(1), 0);
}
