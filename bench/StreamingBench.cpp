// Picture-in-picture frame path and a running stream's cost.
//
// FramePath/*: one captured frame through the output handler on the calling thread
// (status check, crop, scale to the panel, flip, quarter turn, render, hand-off to
// the waiting slot), for a 5K and a 1080p source into a 460-point panel at 1x and 2x.
// Stream4K30fps: a real 30 fps stream of the default world's 4K display for 10 s
// of wall time (frame drawing by the simulated capture, the frame path, the panel's
// painting); reports the process's CPU time per wall second as "cores".
#include "Platform/Dispatch.h"
#include "Platform/Sim/CaptureSim.h"
#include "Platform/Sim/World.h"
#include "Streaming/PiPStreamSession.h"
#include "Streaming/StreamingService.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLinearGradient>
#include <QPainter>

#include <sys/resource.h>

namespace {

void ensureApplication()
{
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "velmora_bench";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    (void)app;
}

platform::cm::CMSampleBufferRef sampleOf(int w, int h)
{
    QImage img(w, h, QImage::Format_ARGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, w, h);
    g.setColorAt(0, Qt::darkBlue);
    g.setColorAt(1, Qt::darkGreen);
    p.fillRect(img.rect(), g);
    p.fillRect(QRect(0, 0, w / 8, w / 8), Qt::red);
    p.end();
    auto sample = std::make_shared<platform::cm::CMSampleBuffer>();
    sample->imageBuffer = std::make_shared<platform::cm::CVPixelBuffer>(platform::cm::CVPixelBuffer{img});
    sample->sampleAttachments = platform::cf::Value::array({platform::cf::makeDictionary(
        {{platform::sck::SCStreamFrameInfoStatus, platform::cf::Value::integer(0)}})});
    return sample;
}

void framePath(benchmark::State& state, int w, int h)
{
    ensureApplication();
    const double scale = double(state.range(0));
    auto render = std::make_shared<velmora::PiPRenderState>();
    render->options = velmora::StreamOptions(1, true, false, 90, {{0.05, 0.05}, {0.9, 0.9}});
    // The video view of a 460-point panel showing a turned 16:9 frame, 4 points inset.
    render->targetPixelSize = QSize(452, 512) * scale;
    std::mutex slotMutex;
    QImage slot;
    velmora::PiPStreamOutputHandler output(render, [&](const QImage& image) {
        std::lock_guard g(slotMutex);
        slot = image;
    });
    const auto sample = sampleOf(w, h);
    for (auto _ : state)
        output.stream(nullptr, sample, platform::sck::SCStreamOutputType::screen);
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(QStringLiteral("%1x%2 -> %3x%4 px").arg(w).arg(h).arg(slot.width()).arg(slot.height()).toStdString());
}

void BM_FramePath5K(benchmark::State& state) { framePath(state, 5120, 2880); }
void BM_FramePath1080p(benchmark::State& state) { framePath(state, 1920, 1080); }
BENCHMARK(BM_FramePath5K)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramePath1080p)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_Stream4K30fps(benchmark::State& state)
{
    ensureApplication();
    sim::World::install(sim::World::createDefault());
    sim::capture::setAutomaticFrames(true);
    velmora::StreamingService service;
    for (auto _ : state) {
        QFuture<void> started = service.startPiPStream(velmora::StreamOptions(2, false, false, 0, {{0, 0}, {1, 1}}, true, 1, 30));
        platform::dispatch::pumpMainUntil([&] { return started.isFinished(); }, 10);
        auto session = service.session(2);
        if (!session) {
            state.SkipWithError("the stream did not start");
            return;
        }
        // Let the first frames and the buffer pool settle before measuring.
        platform::dispatch::pumpMain(1.0);
        const int shown0 = session->videoView->contentUpdates();
        const double cpu0 = cpuSeconds();
        QElapsedTimer wall;
        wall.start();
        platform::dispatch::pumpMain(10.0);
        const double cpu = cpuSeconds() - cpu0, seconds = wall.elapsed() / 1000.0;
        state.counters["cores"] = cpu / seconds;
        state.counters["shown_fps"] = (session->videoView->contentUpdates() - shown0) / seconds;
        service.stopAllStreams();
        platform::dispatch::pumpMain(0.1);
    }
}
BENCHMARK(BM_Stream4K30fps)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
