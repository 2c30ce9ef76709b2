// The settings pages' interactive paths, measured as a person drives them: one keystroke
// in the mode browser's search over 1,500 modes (fetch, filter, model reset), and one
// move of a display dragged on the arrangement canvas (snap, draft, repaint).
#include "Core/DisplayCoordinator.h"
#include "Core/DisplayManager.h"
#include "Core/ModeService.h"
#include "Core/PersistenceStore.h"
#include "Platform/Sim/World.h"
#include "Settings/ArrangementCanvasView.h"
#include "Settings/DisplaysSettingsView.h"
#include "Settings/ModeBrowserModel.h"

#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace velmora;
using namespace velmora::app;

namespace {

QApplication& guiApp()
{
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "velmora_bench";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

// A world with one external monitor offering 1,500 modes, and the library over it.
struct PageWorld {
    QTemporaryDir dir;
    std::unique_ptr<ModeService> modes;
    std::unique_ptr<DisplayManager> manager;
    std::unique_ptr<PersistenceStore> store;
    std::unique_ptr<DisplayCoordinator> coordinator;

    explicit PageWorld(bool manyModes)
    {
        guiApp();
        auto world = manyModes ? sim::World::createEmpty() : sim::World::createDefault();
        if (manyModes) {
            sim::DisplaySpec s;
            s.id = 7;
            s.name = QStringLiteral("Bench Monitor");
            s.vendor = sim::vendorFromPnp(QStringLiteral("BNC"));
            s.model = 0x77;
            s.serial = 77;
            s.widthMM = 600;
            s.heightMM = 340;
            for (int i = 0; i < 1500; ++i) {
                const uint32_t w = 640 + 8 * uint32_t(i % 500);
                const uint32_t h = 480 + 4 * uint32_t(i % 400);
                const double hz = (i % 3 == 0) ? 60 : (i % 3 == 1) ? 120 : 59.94;
                s.modes.push_back(i % 4 == 3 ? sim::hiddenMode(w, h, 1, hz) : sim::publicMode(w, h, (i % 2) ? 2 : 1, hz));
            }
            s.currentMode = 0;
            world->addDisplay(s);
        }
        sim::World::install(world);
        modes = std::make_unique<ModeService>();
        manager = std::make_unique<DisplayManager>(*modes);
        manager->refreshDisplays();
        store = std::make_unique<PersistenceStore>(dir.path());
        coordinator = std::make_unique<DisplayCoordinator>(*manager, *modes, *store);
    }
    ~PageWorld()
    {
        sim::World::waitForReconfigurationDelivery(5.0);
        coordinator.reset();
        sim::World::install(sim::World::createEmpty());
    }
};

const QStringList kTyped{QStringLiteral("1"), QStringLiteral("12"), QStringLiteral("128"), QStringLiteral("1280"),
                         QStringLiteral("1280x"), QStringLiteral("1280x7"), QStringLiteral("1280x72"),
                         QStringLiteral("hidpi"), QString()};

} // namespace

// One keystroke on the page: the field's change fetches the modes afresh, filters them
// and resets the table model (the view lays out only the rows in sight).
static void BM_ModeBrowserKeystroke1500(benchmark::State& state)
{
    PageWorld w(true);
    DisplaysSettingsView page(*w.coordinator);
    page.resize(1000, 900);
    page.show();
    QCoreApplication::processEvents();
    auto* field = page.findChild<QLineEdit*>(QStringLiteral("modeSearchField"));
    if (page.modeModel()->allModes().size() < 1500)
        state.SkipWithError("the world did not offer 1,500 modes");
    int i = 0;
    for (auto _ : state) {
        field->setText(kTyped[i++ % kTyped.size()]);
        benchmark::DoNotOptimize(page.modeModel()->rowCount());
    }
    state.counters["modes"] = double(page.modeModel()->allModes().size());
}
BENCHMARK(BM_ModeBrowserKeystroke1500)->Unit(benchmark::kMillisecond);

// The filter and the model reset alone, over an already fetched list.
static void BM_ModeBrowserFilterOnly1500(benchmark::State& state)
{
    guiApp();
    std::vector<DisplayModeInfo> modes;
    for (int i = 0; i < 1500; ++i)
        modes.emplace_back(i, 640 + 8 * (i % 500), 480 + 4 * (i % 400), 1280 + 16 * (i % 500), 960 + 8 * (i % 400),
                           (i % 3) ? 60.0 : 59.94, 8, i % 2, (i % 2) ? 2 : 1, false, i == 0, i % 4 == 3, 0);
    ModeBrowserModel model;
    ModeFilter filter;
    int i = 0;
    for (auto _ : state) {
        filter.searchText = kTyped[i++ % kTyped.size()];
        model.setContent(modes, filter, {});
        benchmark::DoNotOptimize(model.rowCount());
    }
}
BENCHMARK(BM_ModeBrowserFilterOnly1500)->Unit(benchmark::kMillisecond);

// One move of a drag on the canvas of the default world: snapping, the draft, the
// inspector and a synchronous repaint of the canvas.
static void BM_CanvasDragMove(benchmark::State& state)
{
    PageWorld w(false);
    ArrangementCanvasView page(*w.coordinator);
    page.resize(1000, 800);
    page.show();
    QCoreApplication::processEvents();
    QImage image(page.canvas()->size(), QImage::Format_ARGB32_Premultiplied);
    int i = 0;
    for (auto _ : state) {
        const double dx = double((i * 7) % 400) - 200;
        const double dy = double((i * 3) % 200) - 100;
        page.dragChanged(3, QPointF(dx, dy));
        if (state.range(0) == 1)
            page.canvas()->repaint();
        if (state.range(0) == 2) {
            QPainter painter(&image);
            page.canvas()->render(&painter);
        }
        ++i;
    }
    page.dragEnded(3);
}
BENCHMARK(BM_CanvasDragMove)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

static void BM_ModeFetch1500(benchmark::State& state)
{
    PageWorld w(true);
    const DisplayInfo d = w.coordinator->displays().front();
    for (auto _ : state)
        benchmark::DoNotOptimize(w.coordinator->modes(d, true).size());
}
BENCHMARK(BM_ModeFetch1500)->Unit(benchmark::kMillisecond);
