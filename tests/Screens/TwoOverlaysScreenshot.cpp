// Two XDR displays side by side, each under its own overlay, as real windows on an X
// server: a built-in panel of 1512 x 982 (EDR headroom 16) and a second display of
// 1280 x 800 beside it (headroom 2), over a plain grey-90 desktop. When the panel takes
// its 1800 x 1169 mode it grows into the place its neighbour's overlay covered (the
// neighbour moves on to its right); when it goes back, the neighbour's overlay moves
// into the place the panel's overlay covered. After each change every pixel of either
// display must show the desktop multiplied once, by its own overlay's level, in linear
// light: never a picture of the other overlay's brightened pixels multiplied again.
// Pictures: xvfb-two-overlays-*.png in the given folder. Run on an X server with a
// 3100 x 1200 screen (scripts/with-xvfb.sh).
#include "ColourServiceFakes.h"
#include "Hardware/XDRService.h"
#include "ScreenChecks.h"

#include "Platform/AppKit.h"
#include "Platform/CoreGraphics.h"
#include "Platform/Sim/World.h"
#include "PlatformWidgets/AppKitWindows.h"
#include "PlatformWidgets/Metal.h"

#include <QApplication>
#include <QPainter>
#include <QTemporaryDir>
#include <QWidget>

#include <cstdio>

using namespace velmora;
using namespace screenchecks;

namespace {

constexpr QSize kScreen(3100, 1200);
constexpr int kGrey = 90;

class Backdrop : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(kGrey, kGrey, kGrey)); }
};

sim::DisplaySpec display(uint32_t id, int x, std::vector<std::pair<uint32_t, uint32_t>> sizes, double edr)
{
    sim::DisplaySpec s;
    s.id = id;
    s.name = QStringLiteral("Display %1").arg(id);
    s.builtIn = id == 1;
    s.x = x;
    for (const auto& [w, h] : sizes)
        s.modes.push_back(sim::publicMode(w, h, 2, 60));
    s.screen.edrPotential = edr;
    return s;
}

DisplayInfo info(uint32_t id, double edr)
{
    DisplayInfo d;
    d.id = id;
    d.name = QStringLiteral("Display %1").arg(id);
    d.isMain = id == 1;
    d.supportsEDR = true;
    d.maxPotentialEDR = edr;
    return d;
}

bool switchMode(uint32_t id, size_t width)
{
    namespace cg = platform::cg;
    cg::CGDisplayModeRef mode;
    for (const auto& v : *cg::CGDisplayCopyAllDisplayModes(id, {}).asArray())
        if (auto m = v.asObjectOf<cg::CGDisplayMode>(); m && cg::CGDisplayModeGetWidth(m) == width)
            mode = m;
    cg::CGDisplayConfigRef config = 0;
    return mode && cg::CGBeginDisplayConfiguration(&config) == 0 &&
           cg::CGConfigureDisplayWithDisplayMode(config, id, mode, {}) == 0 &&
           cg::CGCompleteDisplayConfiguration(config, cg::kCGConfigureForSession) == 0;
}

QRgb greyTimes(double m)
{
    QImage one(1, 1, QImage::Format_RGB32);
    one.fill(qRgb(kGrey, kGrey, kGrey));
    return platform::appkit::NSView::multiplyInLinearLight(one, m).pixel(0, 0);
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir sandbox;
    qputenv("HOME", sandbox.path().toLocal8Bit());
    QApplication app(argc, argv);
    if (const int problem = startProblem(argc, argv, kScreen))
        return problem;
    const QString out = QString::fromLocal8Bit(argv[1]);

    auto world = sim::World::createEmpty();
    world->addDisplay(display(1, 0, {{1512, 982}, {1800, 1169}}, 16.0));
    world->addDisplay(display(2, 1512, {{1280, 800}}, 2.0));
    sim::World::install(world);

    Backdrop backdrop;
    backdrop.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint | Qt::WindowStaysOnBottomHint);
    backdrop.setGeometry(QRect(QPoint(0, 0), kScreen));
    backdrop.show();
    if (!waitFor([&] { return exposed(&backdrop); }, QStringLiteral("the desktop window to show")))
        return 1;

    XDRService xdr;
    const DisplayInfo panel = info(1, 16.0), side = info(2, 2.0);
    const QRgb desktop = qRgb(kGrey, kGrey, kGrey);
    const QRgb onPanel = greyTimes(XDRService::computeEDRMultiplier(1.0, 16.0)); // x4: 171
    const QRgb onSide = greyTimes(XDRService::computeEDRMultiplier(1.0, 2.0));   // x2
    const auto overlayAt = [&](uint32_t id, const QRect& area) {
        const auto o = xdr.overlayInfo(id);
        return o && exposed(o->window->widget()) && o->window->widget()->geometry() == area;
    };

    // Every pixel of the screen: the panel's area times 4, its neighbour's times 2, the
    // rest the desktop. Pixels off are counted by what they show.
    const auto checkScreen = [&](const QRect& panelArea, const QRect& sideArea, const QString& file,
                                 const QString& when) {
        waitFor([&] { return overlayAt(1, panelArea) && overlayAt(2, sideArea); },
                QStringLiteral("both overlays to take their places %1").arg(when));
        settle(0.3); // the overlays' repaint
        const QImage shot = screenshot(out + file);
        int wrong = 0, twice = 0;
        QRect wrongArea;
        for (int y = 0; y < kScreen.height(); ++y)
            for (int x = 0; x < kScreen.width(); ++x) {
                const QRgb want = panelArea.contains(x, y) ? onPanel : sideArea.contains(x, y) ? onSide : desktop;
                const QRgb got = shot.pixel(x, y);
                if (near(got, want))
                    continue;
                ++wrong;
                twice += qRed(got) > qRed(want);
                wrongArea |= QRect(x, y, 1, 1);
            }
        check(wrong == 0, QStringLiteral("%1 each display shows the desktop brightened once by its own overlay "
                                         "(%2 pixels off, %3 of them brighter, within (%4, %5) %6x%7; "
                                         "panel %8, neighbour %9)")
                              .arg(when).arg(wrong).arg(twice).arg(wrongArea.x()).arg(wrongArea.y())
                              .arg(wrongArea.width()).arg(wrongArea.height())
                              .arg(qRed(shot.pixel(panelArea.center()))).arg(qRed(shot.pixel(sideArea.center()))));
    };

    xdr.setEnabled(true, 1.0, panel);
    xdr.setEnabled(true, 1.0, side);
    checkScreen(QRect(0, 0, 1512, 982), QRect(1512, 0, 1280, 800), QStringLiteral("/xvfb-two-overlays-on.png"),
                QStringLiteral("with XDR on both"));

    // The panel grows into the area its neighbour's overlay covered.
    check(switchMode(1, 1800), QStringLiteral("display 1 takes 1800 x 1169"));
    checkScreen(QRect(0, 0, 1800, 1169), QRect(1800, 0, 1280, 800), QStringLiteral("/xvfb-two-overlays-larger.png"),
                QStringLiteral("after the panel grew"));

    // The neighbour moves back into the area the panel's overlay covered.
    check(switchMode(1, 1512), QStringLiteral("display 1 takes 1512 x 982"));
    checkScreen(QRect(0, 0, 1512, 982), QRect(1512, 0, 1280, 800), QStringLiteral("/xvfb-two-overlays-back.png"),
                QStringLiteral("after the panel shrank"));

    xdr.teardownAll();
    return failures ? 1 : 0;
}
