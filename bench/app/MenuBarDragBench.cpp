// A brightness slider drag of 100 ticks on a display card of the real popup (default
// simulated world, the library's own services): how long each tick holds the UI thread,
// how often the configuration file is rewritten and how often the hardware is written.
//
//   velmora_menubar_drag_bench [tick-interval-ms]     (default 10; also runs 50)
//
// Runs on the offscreen platform in a temporary home, so nothing of the user's is touched.
#include "Core/DisplayCoordinator.h"
#include "Core/PersistenceStore.h"
#include "Hardware/BrightnessService.h"
#include "Hardware/DDCService.h"
#include "MenuBar/CardHardwareQueue.h"
#include "MenuBar/DisplayCardView.h"
#include "MenuBar/MenuBarContentView.h"
#include "Theme/GlassComponents.h"
#include "Topology/TopologyService.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QSlider>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <numeric>
#include <tuple>
#include <vector>

using namespace velmora;
using namespace velmora::app;

namespace {

// Forwards to the real service and counts the hardware writes the card asks for.
class CountingBrightness final : public BrightnessControlling {
public:
    explicit CountingBrightness(BrightnessControlling& inner) : inner_(inner) {}
    std::atomic<int> brightnessWrites{0};

    BrightnessControlMode effectiveBrightnessMode(const DisplayInfo& d, BrightnessControlMode m) override
    {
        return inner_.effectiveBrightnessMode(d, m);
    }
    QFuture<double> getBrightness(const DisplayInfo& d) override { return inner_.getBrightness(d); }
    QFuture<void> setBrightness(double v, const DisplayInfo& d, bool s) override
    {
        ++brightnessWrites;
        return inner_.setBrightness(v, d, s);
    }
    QFuture<void> stepBrightness(double v, const DisplayInfo& d, bool s) override
    {
        return inner_.stepBrightness(v, d, s);
    }
    QFuture<double> getContrast(const DisplayInfo& d) override { return inner_.getContrast(d); }
    QFuture<void> setContrast(double v, const DisplayInfo& d) override { return inner_.setContrast(v, d); }
    QFuture<double> getVolume(const DisplayInfo& d) override { return inner_.getVolume(d); }
    QFuture<void> setVolume(double v, const DisplayInfo& d) override { return inner_.setVolume(v, d); }
    QFuture<bool> toggleMute(const DisplayInfo& d) override { return inner_.toggleMute(d); }

private:
    BrightnessControlling& inner_;
};

// The file's identity and modification time: each atomic rewrite changes one of them
// (an inode number alone can be reused by the next rewrite).
std::tuple<ino_t, long, long> stampOf(const QString& path)
{
    struct stat info {};
    if (::stat(path.toLocal8Bit().constData(), &info) != 0)
        return {0, 0, 0};
    return {info.st_ino, long(info.st_mtim.tv_sec), long(info.st_mtim.tv_nsec)};
}

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct DragResult {
    std::vector<double> tickMs;
    std::vector<double> changeMs; // the slider's own handler (store and schedule)
    std::vector<double> postedMs; // posted events: the popup's refresh, paint requests
    int configWrites = 0;
    int hardwareWrites = 0;
};

DragResult drag(MenuBarContentView& view, DisplayCardView& card, CountingBrightness& counter, int intervalMs,
                const QString& configPath)
{
    auto* slider = card.findChild<GlassSliderRow*>(QStringLiteral("brightnessRow"))->slider();
    DragResult result;
    const int writesBefore = counter.brightnessWrites;
    auto stamp = stampOf(configPath);
    QElapsedTimer clock;
    for (int i = 0; i < 100; ++i) {
        clock.start();
        // One tick: the slider's change (store, replace the pending write) and the turn of
        // the event loop that follows it (the popup's queued refresh).
        slider->setValue(slider->maximum() * (i % 2 ? 30 + i / 2 : 80 - i / 2) / 100);
        result.changeMs.push_back(clock.nsecsElapsed() / 1e6);
        QElapsedTimer part;
        part.start();
        QCoreApplication::sendPostedEvents(); // the queued refresh and deferred deletions
        result.postedMs.push_back(part.nsecsElapsed() / 1e6);
        QCoreApplication::processEvents(); // painting and the rest
        result.tickMs.push_back(clock.nsecsElapsed() / 1e6);
        const auto now = stampOf(configPath);
        if (now != stamp)
            ++result.configWrites;
        stamp = now;
        const int rest = intervalMs - int(clock.elapsed());
        if (rest > 0)
            spin(rest);
    }
    spin(200); // the last write's rest and its run
    while (!CardHardwareQueue::shared().isIdle())
        spin(10);
    result.hardwareWrites = counter.brightnessWrites - writesBefore;
    Q_UNUSED(view);
    return result;
}

void report(const char* label, const DragResult& r)
{
    std::vector<double> sorted = r.tickMs;
    std::sort(sorted.begin(), sorted.end());
    const double mean = std::accumulate(sorted.begin(), sorted.end(), 0.0) / sorted.size();
    std::vector<double> change = r.changeMs;
    std::sort(change.begin(), change.end());
    std::printf("%s: slider handler alone (store + schedule): mean %.2f ms, max %.2f ms\n", label,
                std::accumulate(change.begin(), change.end(), 0.0) / change.size(), change.back());
    std::vector<double> posted = r.postedMs;
    std::sort(posted.begin(), posted.end());
    std::printf("%s: posted events (refresh, repaint): mean %.2f ms, max %.2f ms\n", label,
                std::accumulate(posted.begin(), posted.end(), 0.0) / posted.size(), posted.back());
    std::printf("%s: 100 ticks; UI thread per tick: mean %.2f ms, p95 %.2f ms, max %.2f ms (%s 16 ms); "
                "config rewrites %d; hardware brightness writes %d\n",
                label, mean, sorted[94], sorted.back(), sorted.back() <= 16.0 ? "within" : "OVER", r.configWrites,
                r.hardwareWrites);
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toLocal8Bit());
    qputenv("XDG_STATE_HOME", (home.path() + "/state").toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toLocal8Bit());
    qunsetenv("VELMORA_SIM_WORLD");
    qunsetenv("VELMORA_SIM_STATE");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int interval = argc > 1 ? std::max(1, atoi(argv[1])) : 10;

    DisplayCoordinator& coordinator = DisplayCoordinator::shared();
    DDCService::shared().installDisplayManagerProbe();
    CountingBrightness counter(BrightnessService::shared());
    coordinator.setDdcService(&DDCService::shared());
    coordinator.setBrightnessService(&counter);
    coordinator.setTopologyService(&TopologyService::shared());
    coordinator.refreshAll();

    MenuBarContentView view(coordinator);
    view.show();
    while (!CardHardwareQueue::shared().isIdle())
        spin(10);
    const QString configPath = coordinator.persistence().configFilePath();

    // The card of a DDC monitor: its writes really travel the DDC queue.
    DisplayCardView* card = nullptr;
    for (DisplayCardView* c : view.cards())
        if (c->display().ddcSupported)
            card = c;
    if (!card)
        card = view.cards().front();
    {
        // Where a refresh's time goes, once per display.
        QElapsedTimer t;
        for (const DisplayInfo& d : coordinator.displays()) {
            t.start();
            const auto modes = coordinator.modes(d, true);
            const double modesMs = t.nsecsElapsed() / 1e6;
            t.start();
            coordinator.settings(d);
            const double settingsMs = t.nsecsElapsed() / 1e6;
            t.start();
            counter.effectiveBrightnessMode(d, BrightnessControlMode::auto_);
            const double effMs = t.nsecsElapsed() / 1e6;
            t.start();
            view.card(d.id)->refreshView();
            const double cardMs = t.nsecsElapsed() / 1e6;
            std::printf("  %s: modes(%zu) %.2f ms, settings %.2f ms, effective mode %.2f ms, card refresh %.2f ms\n",
                        qPrintable(d.name), modes.size(), modesMs, settingsMs, effMs, cardMs);
        }
        t.start();
        view.refresh();
        std::printf("  whole popup refresh %.2f ms\n", t.nsecsElapsed() / 1e6);
        t.start();
        view.grab();
        std::printf("  whole popup paint %.2f ms\n", t.nsecsElapsed() / 1e6);
        t.start();
        view.grab();
        std::printf("  whole popup paint again %.2f ms\n", t.nsecsElapsed() / 1e6);
        t.start();
        view.updateGeometry();
        view.adjustSize();
        std::printf("  layout %.2f ms\n", t.nsecsElapsed() / 1e6);
    }
    std::printf("display: %s (%s)\n", qPrintable(card->display().name),
                card->display().ddcSupported ? "DDC/CI" : "no DDC");

    report(qPrintable(QStringLiteral("drag, a tick every %1 ms").arg(interval)),
           drag(view, *card, counter, interval, configPath));
    if (interval != 50)
        report("drag, a tick every 50 ms", drag(view, *card, counter, 50, configPath));
    return 0;
}
