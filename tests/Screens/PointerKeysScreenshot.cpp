// The brightness key follows the X server's real pointer: two displays side by side on
// the X screen (1512 x 982, and 1280 x 800 to its right), the pointer moved by another
// X client (xdotool) over each display in turn, onto their edges and over parts of the
// screen no display covers. Each time a brightness-up key goes through the media-key tap
// and must step the display under the pointer (the main display when no display is
// under it) and show the HUD there, which the picture of the screen must show too
// (xvfb-pointer-keys-*.png in the given folder). Run on an X server with a 3000 x 1000
// screen (scripts/with-xvfb.sh).
#include "ColourServiceFakes.h"
#include "Core/PersistenceStore.h"
#include "Input/HotkeyOSDService.h"
#include "ScreenChecks.h"

#include "Platform/Sim/InputSim.h"
#include "Platform/Sim/World.h"
#include "PlatformWidgets/AppKitWindows.h"

#include <QApplication>
#include <QCursor>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>

#include <cstdio>
#include <vector>

using namespace velmora;
using namespace screenchecks;

namespace {

constexpr QSize kScreen(3000, 1000);
const QRgb kDesktop = qRgb(70, 90, 110);

class Backdrop : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(kDesktop)); }
};

sim::DisplaySpec display(uint32_t id, int x, uint32_t width, uint32_t height)
{
    sim::DisplaySpec s;
    s.id = id;
    s.name = QStringLiteral("Display %1").arg(id);
    s.builtIn = id == 1;
    s.x = x;
    s.modes = {sim::publicMode(width, height, 2, 60)};
    return s;
}

DisplayInfo info(uint32_t id)
{
    DisplayInfo d;
    d.id = id;
    d.name = QStringLiteral("Display %1").arg(id);
    d.persistentKey = QStringLiteral("display-%1").arg(id);
    d.isMain = id == 1;
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xdotool.isEmpty()) {
        std::printf("SKIPPED: xdotool is missing (bash scripts/install-deps.sh)\n");
        return 77;
    }
    QTemporaryDir sandbox;
    qputenv("HOME", sandbox.path().toLocal8Bit());
    QApplication app(argc, argv);
    if (const int problem = startProblem(argc, argv, kScreen))
        return problem;
    const QString out = QString::fromLocal8Bit(argv[1]);

    // On the X screen (Qt's y-down space) display 1 takes (0, 0) 1512 x 982 and
    // display 2 (1512, 0) 1280 x 800; nothing is below display 2 or right of it.
    auto world = sim::World::createEmpty();
    world->addDisplay(display(1, 0, 1512, 982));
    world->addDisplay(display(2, 1512, 1280, 800));
    sim::World::install(world);
    sim::input::setAccessibilityTrusted(true);
    const QRect areas[] = {{}, QRect(0, 0, 1512, 982), QRect(1512, 0, 1280, 800)};
    // 280 x 64, centred, its bottom 88 points above the display's bottom.
    const auto hudOn = [&](uint32_t id) {
        const QRect& a = areas[id];
        return QRect(a.x() + (a.width() - 280) / 2, a.bottom() + 1 - 88 - 64, 280, 64);
    };

    Backdrop backdrop;
    backdrop.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint | Qt::WindowStaysOnBottomHint);
    backdrop.setGeometry(QRect(QPoint(0, 0), kScreen));
    backdrop.show();
    if (!waitFor([&] { return exposed(&backdrop); }, QStringLiteral("the desktop window to show")))
        return 1;

    PersistenceStore store(sandbox.path());
    store.update([](AppConfig& c) { c.osdDurationSeconds = 30; }); // up while it is checked
    servicefakes::FakeDisplays displays;
    displays.list = {info(1), info(2)};
    servicefakes::RecordingBrightness brightness;
    HotkeyOSDService hud(displays, brightness, nullptr, store);
    check(hud.startMediaKeyTap(), QStringLiteral("the media-key tap runs"));

    const struct {
        const char* where;
        QPoint pointer;
        uint32_t display;
    } cases[] = {
        {"over display 1", {700, 400}, 1},
        {"over display 2", {2100, 300}, 2},
        {"just below display 2, over no display", {2100, 800}, 1},
        {"on display 2's bottom row", {2100, 799}, 2},
        {"on display 1's right column", {1511, 300}, 1},
        {"on display 2's left column", {1512, 300}, 2},
        {"right of every display", {2900, 900}, 1},
    };
    int index = 0;
    for (const auto& c : cases) {
        const QString where = QString::fromUtf8(c.where);
        ++index;
        QProcess move;
        move.start(xdotool, {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(c.pointer.x()),
                             QString::number(c.pointer.y())});
        if (!move.waitForFinished(60000)) {
            check(false, QStringLiteral("waited 60 s for xdotool to move the pointer %1").arg(where));
            move.kill();
            move.waitForFinished(60000);
            continue;
        }
        if (!waitFor([&] { return QCursor::pos() == c.pointer; }, QStringLiteral("the pointer to move %1").arg(where)))
            continue;
        const size_t before = brightness.steps.size();
        const uint64_t generation = hud.osdGeneration();
        const bool removed = sim::input::postMediaKey(2, true) == sim::input::TapOutcome::Removed;
        sim::input::postMediaKey(2, false);
        check(removed, QStringLiteral("pointer %1: the tap takes the brightness key").arg(where));
        const QRect expected = hudOn(c.display);
        waitFor([&] {
            const auto* panel = hud.osdPanel(); // made by the first show
            return hud.osdGeneration() > generation && panel && exposed(panel->widget()) &&
                   panel->alphaValue() == 1.0 && panel->widget()->geometry() == expected;
        },
                QStringLiteral("the HUD to show on display %1 with the pointer %2").arg(c.display).arg(where));
        check(brightness.steps.size() == before + 1 && brightness.steps.back() == std::pair(c.display, 0.0625),
              QStringLiteral("pointer %1: the key steps display %2 (%3)")
                  .arg(where).arg(c.display)
                  .arg(brightness.steps.size() > before ? QStringLiteral("stepped display %1").arg(brightness.steps.back().first)
                                                        : QStringLiteral("no step")));
        check(hud.osdState().title() == QStringLiteral("Display %1 · 亮度").arg(c.display),
              QStringLiteral("pointer %1: the HUD reads \"%2\"").arg(where, hud.osdState().title()));

        // On the screen the HUD is all that differs from the desktop, inside its rectangle
        // on that display.
        settle(0.2);
        const QImage shot = screenshot(out + QStringLiteral("/xvfb-pointer-keys-%1.png").arg(index));
        QRect changed;
        for (int y = 0; y < kScreen.height(); y += 2)
            for (int x = 0; x < kScreen.width(); x += 2)
                if (shot.pixel(x, y) != kDesktop)
                    changed |= QRect(x, y, 1, 1);
        int drawn = 0, inside = 0;
        const QRect middle = expected.adjusted(32, 4, -32, -4);
        for (int y = middle.top(); y <= middle.bottom(); ++y)
            for (int x = middle.left(); x <= middle.right(); ++x) {
                ++inside;
                drawn += shot.pixel(x, y) != kDesktop;
            }
        check(expected.contains(changed) && drawn >= inside * 95 / 100,
              QStringLiteral("pointer %1: the screen shows the HUD on display %2 only (changes within (%3, %4) %5x%6, "
                             "%7 of %8 pixels drawn in its middle)")
                  .arg(where).arg(c.display).arg(changed.x()).arg(changed.y()).arg(changed.width())
                  .arg(changed.height()).arg(drawn).arg(inside));
    }

    hud.stopMediaKeyTap();
    return failures ? 1 : 0;
}
