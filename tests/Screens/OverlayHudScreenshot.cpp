// Shows the XDR overlay and the HUD as real windows on an X server, takes pictures of
// the whole screen (xvfb-overlay-hud*.png in the build folder) and checks them: a HUD
// on the XDR display is drawn above the overlay and leaves nothing behind once hidden,
// also when it was up as the overlay appeared; the HUD sits in its 280 x 64 rectangle,
// centred 88 points above the bottom of its display's usable area, with the desktop
// showing in the rectangle's corners; a picture-in-picture panel stays above the
// overlay in the same way; the XDR display shows the desktop multiplied by the
// overlay's level in linear light, also after the display has changed size under it; a
// menu open as XDR comes on stays open and leaves no trace; an
// ordinary window shown after the HUD and a floating panel stays under them. Run on an
// X server with a 1440 x 600 screen (scripts/with-xvfb.sh).
#include "Core/PersistenceStore.h"
#include "ColourServiceFakes.h"
#include "Hardware/XDRService.h"
#include "Input/HotkeyOSDService.h"
#include "Streaming/PiPStreamSession.h"

#include "Platform/AppKit.h"
#include "Platform/CoreGraphics.h"
#include "Platform/Dispatch.h"
#include "Platform/Sim/World.h"
#include "PlatformWidgets/AppKitWindows.h"
#include "PlatformWidgets/Metal.h"
#include "ScreenChecks.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QTemporaryDir>
#include <QWidget>
#include <QWindow>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

using namespace velmora;
using namespace screenchecks;

namespace {

constexpr int kScreenWidth = 1440;
constexpr int kScreenHeight = 600;
constexpr double kHeadroom = 2.0;
constexpr double kIntensity = 0.5; // m = 1 + 0.5 * (2 - 1) = 1.5

// The desktop beneath: stripes 40 pixels wide in five colours.
QRgb backdropColour(int x)
{
    static const QRgb palette[] = {qRgb(40, 40, 40), qRgb(100, 100, 100), qRgb(160, 160, 160), qRgb(220, 220, 220),
                                   qRgb(200, 60, 30)};
    return palette[(x / 40) % 5];
}

class Backdrop : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        for (int x = 0; x < width(); x += 40)
            p.fillRect(x, 0, 40, height(), QColor(backdropColour(x)));
    }
};

sim::DisplaySpec display(uint32_t id, int x, int width, double edr)
{
    sim::DisplaySpec s;
    s.id = id;
    s.name = QStringLiteral("Display %1").arg(id);
    s.builtIn = id == 1;
    s.x = x;
    s.modes = {sim::publicMode(uint32_t(width), kScreenHeight, 1, 60)};
    if (id == 1) // for changes of size under the overlay
        s.modes.insert(s.modes.end(), {sim::publicMode(700, 525, 1, 60), sim::publicMode(600, 450, 1, 60)});
    s.screen.edrPotential = edr;
    s.screen.menuBarHeight = 24;
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir sandbox;
    qputenv("HOME", sandbox.path().toLocal8Bit());
    qputenv("XDG_DATA_HOME", (sandbox.path() + QStringLiteral("/data")).toLocal8Bit());
    QApplication app(argc, argv);
    if (const int problem = startProblem(argc, argv, QSize(kScreenWidth, kScreenHeight)))
        return problem;
    const QString out = QString::fromLocal8Bit(argv[1]);

    // Two displays side by side, tiling the X screen: the first with EDR headroom.
    auto world = sim::World::createEmpty();
    world->addDisplay(display(1, 0, 800, kHeadroom));
    world->addDisplay(display(2, 800, 640, 1.0));
    sim::World::install(world);

    // The desktop: it keeps to the bottom, beneath the overlay and in its picture.
    Backdrop backdrop;
    backdrop.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint | Qt::WindowStaysOnBottomHint);
    backdrop.setGeometry(0, 0, kScreenWidth, kScreenHeight);
    backdrop.show();
    if (!waitFor([&] { return exposed(&backdrop); }, QStringLiteral("the desktop window to show")))
        return 1;

    PersistenceStore store(sandbox.path());
    servicefakes::FakeDisplays displays;
    DisplayInfo first;
    first.id = 1;
    first.name = QStringLiteral("Display 1");
    first.isMain = true;
    first.supportsEDR = true;
    first.maxPotentialEDR = kHeadroom;
    displays.list = {first};
    servicefakes::RecordingBrightness brightness;
    XDRService xdr;
    HotkeyOSDService hud(displays, brightness, &xdr, store);

    const double m = XDRService::computeEDRMultiplier(kIntensity, kHeadroom);
    QImage beneath(800, kScreenHeight, QImage::Format_RGB32);
    for (int x = 0; x < 800; ++x)
        for (int y = 0; y < kScreenHeight; ++y)
            beneath.setPixel(x, y, backdropColour(x));
    const QImage expected = platform::appkit::NSView::multiplyInLinearLight(beneath, m);
    const QRect hudOnFirst(400 - 140, kScreenHeight - 88 - 64, 280, 64);
    const QRect hudOnSecond(800 + (640 - 280) / 2, kScreenHeight - 88 - 64, 280, 64);
    // The pixels a masked capsule leaves to what lies beneath: the rectangle's corners.
    const auto corners = [](const QRect& r) {
        return std::array<QPoint, 4>{r.topLeft() + QPoint(1, 1), r.topRight() + QPoint(-1, 1),
                                     r.bottomLeft() + QPoint(1, -1), r.bottomRight() + QPoint(-1, -1)};
    };

    // A HUD is up on the first display when XDR comes on there, as after a toggle-XDR
    // hotkey; the new HUD follows at once.
    const auto hudShown = [&] { return exposed(hud.osdPanel()->widget()) && hud.osdPanel()->alphaValue() == 1.0; };
    const auto overlayShown = [&] { return xdr.isEnabled(1) && exposed(xdr.overlayInfo(1)->window->widget()); };
    hud.showOSD(QStringLiteral("sun.max"), QStringLiteral("XDR 增强关闭"), std::nullopt, 1, 30.0);
    waitFor(hudShown, QStringLiteral("the first HUD to fade in"));
    xdr.setEnabled(true, kIntensity, first);
    hud.showOSD(QStringLiteral("sun.max.fill"), QStringLiteral("XDR 增强开启"), std::nullopt, 1, 30.0);
    waitFor([&] { return hudShown() && overlayShown(); }, QStringLiteral("the overlay and the second HUD to show"));
    QImage shot = screenshot(out + QStringLiteral("/xvfb-overlay-hud-on-xdr.png"));
    if (shot.size() != QSize(kScreenWidth, kScreenHeight))
        return 1;
    int off = 0, samples = 0;
    for (int x = 3; x < 800; x += 7)
        for (int y = 5; y < kScreenHeight; y += 11)
            if (!hudOnFirst.contains(x, y)) {
                ++samples;
                off += !near(shot.pixel(x, y), expected.pixel(x, y));
            }
    check(off == 0, QStringLiteral("around the HUD the overlay multiplies the desktop by %1 (%2 of %3 samples off)")
                        .arg(m).arg(off).arg(samples));
    int hudDrawn = 0, inside = 0;
    const QRect capsuleMiddle = hudOnFirst.adjusted(32, 4, -32, -4);
    for (int x = capsuleMiddle.left(); x <= capsuleMiddle.right(); ++x)
        for (int y = capsuleMiddle.top(); y <= capsuleMiddle.bottom(); ++y) {
            ++inside;
            hudDrawn += !near(shot.pixel(x, y), expected.pixel(x, y));
        }
    // (White glyph pixels over the white stripe match either way.)
    check(hudDrawn >= inside * 95 / 100,
          QStringLiteral("the HUD is drawn over the XDR overlay (%1 of %2 pixels)").arg(hudDrawn).arg(inside));
    int cornersShowOverlay = 0;
    for (const QPoint& c : corners(hudOnFirst))
        cornersShowOverlay += near(shot.pixel(c), expected.pixel(c));
    check(cornersShowOverlay == 4, QStringLiteral("the HUD's corners show the overlay beneath (%1 of 4)").arg(cornersShowOverlay));

    // Once it has faded out, neither HUD is left anywhere on the first display.
    hud.showOSD(QStringLiteral("sun.max.fill"), QStringLiteral("XDR 增强开启"), std::nullopt, 1, 0.2);
    waitFor([&] { return !hud.osdPanel()->isVisible(); }, QStringLiteral("the HUD to fade out"));
    settle(0.2);
    shot = screenshot(out + QStringLiteral("/xvfb-overlay-hud-hidden.png"));
    off = 0;
    samples = 0;
    int brighter = 0;
    for (int x = 0; x < 800; ++x)
        for (int y = 0; y < kScreenHeight; ++y) {
            ++samples;
            off += !near(shot.pixel(x, y), expected.pixel(x, y));
            brighter += qGray(shot.pixel(x, y)) > qGray(beneath.pixel(x, y));
        }
    check(off == 0, QStringLiteral("with the HUD hidden the overlay shows only the desktop times %1 (%2 of %3 pixels off)")
                        .arg(m).arg(off).arg(samples));
    check(brighter == samples, QStringLiteral("every pixel under the overlay is brighter"));
    std::printf("     grey 100 -> %d, 160 -> %d, red stripe -> (%d, %d, %d)\n", qRed(shot.pixel(45, 300)),
                qRed(shot.pixel(85, 300)), qRed(shot.pixel(165, 300)), qGreen(shot.pixel(165, 300)),
                qBlue(shot.pixel(165, 300)));

    // The HUD on the second display, which has no overlay: everything that differs from
    // the desktop lies in one rectangle, 280 x 64, centred, its bottom 88 points above
    // the usable bottom, and its corners show the desktop.
    hud.showOSD(QStringLiteral("sun.max.fill"), QStringLiteral("Display 2 · 亮度"), 0.6, 2, 30.0);
    waitFor(hudShown, QStringLiteral("the HUD on the second display to fade in"));
    shot = screenshot(out + QStringLiteral("/xvfb-overlay-hud.png"));
    QRect changed;
    for (int x = 800; x < kScreenWidth; ++x)
        for (int y = 0; y < kScreenHeight; ++y)
            if (shot.pixel(x, y) != backdropColour(x))
                changed |= QRect(x, y, 1, 1);
    check(changed == hudOnSecond, QStringLiteral("HUD drawn at (%1, %2) %3x%4, expected (%5, %6) %7x%8")
                                      .arg(changed.x()).arg(changed.y()).arg(changed.width()).arg(changed.height())
                                      .arg(hudOnSecond.x()).arg(hudOnSecond.y()).arg(hudOnSecond.width()).arg(hudOnSecond.height()));
    check(hud.osdPanel() && platform::appkit::qtRectFromAppKit(hud.osdPanel()->frame()) == hudOnSecond,
          QStringLiteral("HUD panel frame matches its drawing"));
    int cornersShowDesktop = 0;
    for (const QPoint& c : corners(hudOnSecond))
        cornersShowDesktop += shot.pixel(c) == backdropColour(c.x());
    check(cornersShowDesktop == 4, QStringLiteral("the HUD's corners show the desktop (%1 of 4)").arg(cornersShowDesktop));
    // The overlay stops at its display's edge and the first display holds no HUD.
    check(shot.pixel(805, 20) == backdropColour(805), QStringLiteral("second display is not brightened"));
    check(near(shot.pixel(hudOnFirst.center()), expected.pixel(hudOnFirst.center())),
          QStringLiteral("the HUD left the first display"));

    // A picture-in-picture panel on the XDR display when the overlay comes back: it
    // stays above the overlay, out of its picture, its rounded corners showing the
    // overlay beneath.
    xdr.setEnabled(false, kIntensity, first);
    auto pip = PiPStreamSession::make({1, 800, 600}, StreamOptions(1), 0, {}, {});
    pip->panel->orderFrontRegardless();
    waitFor([&] { return exposed(pip->panel.data()); }, QStringLiteral("the picture-in-picture panel to show"));
    xdr.setEnabled(true, kIntensity, first);
    waitFor(overlayShown, QStringLiteral("the overlay to show over the panel's display"));
    shot = screenshot(out + QStringLiteral("/xvfb-overlay-pip.png"));
    const QRect pipRect = pip->panel->geometry();
    int pipDrawn = 0;
    inside = 0;
    for (int x = pipRect.left() + 20; x < std::min(800, pipRect.right() - 20); x += 3)
        for (int y = pipRect.top() + 20; y < pipRect.bottom() - 20; y += 3) {
            ++inside;
            pipDrawn += !near(shot.pixel(x, y), expected.pixel(x, y));
        }
    check(inside > 0 && pipDrawn >= inside * 95 / 100,
          QStringLiteral("the picture-in-picture panel is drawn over the XDR overlay (%1 of %2 samples)").arg(pipDrawn).arg(inside));
    cornersShowOverlay = 0;
    for (const QPoint& c : corners(pipRect))
        cornersShowOverlay += near(shot.pixel(c), expected.pixel(c));
    check(cornersShowOverlay == 4,
          QStringLiteral("the panel's corners show the overlay beneath (%1 of 4)").arg(cornersShowOverlay));
    pip->teardown(false);
    waitFor([&] { return !pip->panel || !pip->panel->isVisible(); }, QStringLiteral("the panel to close"));
    settle(0.3);
    shot = screenshot(out + QStringLiteral("/xvfb-overlay-pip-closed.png"));
    off = 0;
    for (int x = 0; x < 800; ++x)
        for (int y = 0; y < kScreenHeight; ++y)
            off += !near(shot.pixel(x, y), expected.pixel(x, y));
    check(off == 0, QStringLiteral("with the panel closed the overlay shows only the desktop (%1 pixels off)").arg(off));

    // An ordinary window is up on the XDR display when XDR comes on; a pop-up whose own
    // button turns XDR on and closes it, as the popup's XDR pill does, is up beside it.
    xdr.setEnabled(false, kIntensity, first);
    QWidget page;
    page.setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    page.setGeometry(100, 100, 300, 200);
    page.setAutoFillBackground(true);
    page.setPalette(QPalette(QColor(20, 120, 60)));
    page.show();
    waitFor([&] { return exposed(&page); }, QStringLiteral("the ordinary window to show"));
    settle(0.3);
    QWidget popup(nullptr, Qt::Popup | Qt::FramelessWindowHint);
    popup.setGeometry(500, 100, 240, 160);
    popup.setStyleSheet(QStringLiteral("background: #2050c0; color: white;"));
    auto* pill = new QPushButton(QStringLiteral("XDR"), &popup);
    pill->setGeometry(20, 20, 200, 120);
    QObject::connect(pill, &QPushButton::clicked, [&] {
        xdr.setEnabled(true, kIntensity, first);
        popup.close();
    });
    popup.show();
    waitFor([&] { return exposed(&popup); }, QStringLiteral("the pop-up to show"));
    settle(0.3);
    QTest::mouseClick(pill, Qt::LeftButton);
    waitFor([&] { return !popup.isVisible() && overlayShown(); },
            QStringLiteral("the pop-up's button to turn XDR on and close it"));
    settle(0.3);
    // The closed pop-up's place shows only the brightened desktop.
    shot = screenshot(out + QStringLiteral("/xvfb-overlay-popup-closed.png"));
    off = 0;
    for (int x = 500; x < 740; ++x)
        for (int y = 100; y < 260; ++y)
            off += !near(shot.pixel(x, y), expected.pixel(x, y));
    check(off == 0, QStringLiteral("the closed pop-up left no trace on the XDR display (%1 pixels off)").arg(off));

    // The window stays above the overlay and live: what it shows next is on the screen.
    page.setPalette(QPalette(QColor(150, 30, 140)));
    settle(0.3);
    shot = screenshot(out + QStringLiteral("/xvfb-overlay-window-live.png"));
    off = 0;
    for (int x = 100; x < 400; ++x)
        for (int y = 100; y < 300; ++y)
            off += shot.pixel(x, y) != qRgb(150, 30, 140);
    check(off == 0, QStringLiteral("a window over the XDR overlay shows its new content (%1 pixels off)").arg(off));

    // A menu that runs its own event loop is open on the XDR display as XDR comes on: it
    // stays open, drawn above the overlay, until it is closed, and leaves no trace.
    xdr.setEnabled(false, kIntensity, first);
    page.hide();
    waitFor([&] { return !xdr.isEnabled(1) && !page.isVisible(); }, QStringLiteral("the overlay and the window to go"));
    QMenu menu;
    for (const char* item : {"亮度", "对比度", "音量", "XDR 增强亮度"})
        menu.addAction(QString::fromUtf8(item));
    bool closedByTest = false;
    QString menuWait = QStringLiteral("the menu to show");
    QElapsedTimer menuClock;
    menuClock.start();
    QTimer menuSteps;
    menuSteps.setInterval(20);
    QObject::connect(&menuSteps, &QTimer::timeout, [&] {
        if (!xdr.isEnabled(1) && exposed(&menu)) {
            xdr.setEnabled(true, kIntensity, first);
            menuWait = QStringLiteral("the overlay to show under the open menu");
        } else if (xdr.isEnabled(1) && overlayShown()) {
            shot = screenshot(out + QStringLiteral("/xvfb-overlay-menu-open.png"));
            int drawn = 0, samples = 0;
            const QRect r = menu.geometry();
            for (int x = r.left() + 4; x < r.right() - 4; x += 3)
                for (int y = r.top() + 4; y < r.bottom() - 4; y += 3) {
                    ++samples;
                    drawn += !near(shot.pixel(x, y), expected.pixel(x, y));
                }
            // (The light menu matches the white stripe either way.)
            check(samples > 0 && drawn >= samples * 6 / 10,
                  QStringLiteral("the open menu is drawn above the overlay (%1 of %2 samples)").arg(drawn).arg(samples));
            closedByTest = true;
            menuSteps.stop();
            menu.close();
        } else if (menuClock.elapsed() > 60000) {
            check(false, QStringLiteral("waited 60 s for %1").arg(menuWait));
            menuSteps.stop();
            menu.close();
        }
    });
    menuSteps.start();
    menu.exec(QPoint(300, 150));
    check(closedByTest, QStringLiteral("a menu open as XDR comes on stays open until it is closed"));
    waitFor([&] { return !menu.isVisible(); }, QStringLiteral("the menu to close"));
    settle(0.3);
    shot = screenshot(out + QStringLiteral("/xvfb-overlay-menu-closed.png"));
    off = 0;
    for (int x = 0; x < 800; ++x)
        for (int y = 0; y < kScreenHeight; y += 2)
            off += !near(shot.pixel(x, y), expected.pixel(x, y));
    check(off == 0, QStringLiteral("the closed menu left no trace on the XDR display (%1 pixels off)").arg(off));

    // The program's own stacking order, with no overlay to raise anything: an ordinary
    // window shown after the HUD and a picture-in-picture panel, over both, stays under
    // them.
    xdr.setEnabled(false, kIntensity, first);
    page.hide();
    hud.showOSD(QStringLiteral("sun.max.fill"), QStringLiteral("Display 1 · 亮度"), 0.6, 1, 30.0);
    waitFor(hudShown, QStringLiteral("the HUD to fade in before the ordinary window"));
    auto floating = PiPStreamSession::make({2, 800, 600}, StreamOptions(2), 0, {}, {});
    floating->panel->orderFrontRegardless();
    waitFor([&] { return exposed(floating->panel.data()); }, QStringLiteral("the panel to show before the ordinary window"));
    const QRect panelRect = floating->panel->geometry();
    const QColor coverColour(20, 120, 60);
    QWidget cover;
    cover.setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    cover.setGeometry(QRect(0, 0, kScreenWidth, kScreenHeight).adjusted(10, 10, -10, -10));
    cover.setAutoFillBackground(true);
    cover.setPalette(QPalette(coverColour));
    cover.show();
    waitFor([&] { return exposed(&cover); }, QStringLiteral("the ordinary window to show over the HUD and the panel"));
    settle(0.3); // the queued restack after the window's show
    shot = screenshot(out + QStringLiteral("/xvfb-overlay-stacking.png"));
    const auto covered = [&](const QRect& r) {
        int n = 0, total = 0;
        for (int x = r.left() + 20; x < r.right() - 20; x += 3)
            for (int y = r.top() + 8; y < r.bottom() - 8; y += 3) {
                ++total;
                n += shot.pixel(x, y) == coverColour.rgb();
            }
        return std::pair{n, total};
    };
    const auto [hudCovered, hudSamples] = covered(hudOnFirst);
    check(hudSamples > 0 && hudCovered == 0,
          QStringLiteral("a window shown after the HUD stays under it (%1 of %2 samples covered)").arg(hudCovered).arg(hudSamples));
    const auto [panelCovered, panelSamples] = covered(panelRect);
    check(panelSamples > 0 && panelCovered == 0,
          QStringLiteral("a window shown after a floating panel stays under it (%1 of %2 samples covered)")
              .arg(panelCovered).arg(panelSamples));
    cover.hide();
    floating->teardown(false);
    hud.showOSD(QStringLiteral("sun.max.fill"), QStringLiteral("Display 1 · 亮度"), 0.6, 1, 0.2);
    waitFor([&] { return !hud.osdPanel()->isVisible() && (!floating->panel || !floating->panel->isVisible()); },
            QStringLiteral("the HUD and the panel to go"));

    // The XDR display changes size with the overlay up: the overlay shows the desktop of
    // its new area, stripes 40 pixels wide where they are, not its old picture squeezed
    // or stretched.
    const auto applyMode = [&](size_t width) {
        namespace cg = platform::cg;
        cg::CGDisplayModeRef mode;
        for (const auto& v : *cg::CGDisplayCopyAllDisplayModes(1, {}).asArray())
            if (auto m = v.asObjectOf<cg::CGDisplayMode>(); m && cg::CGDisplayModeGetWidth(m) == width)
                mode = m;
        cg::CGDisplayConfigRef config = 0;
        const bool applied = mode && cg::CGBeginDisplayConfiguration(&config) == 0 &&
                             cg::CGConfigureDisplayWithDisplayMode(config, 1, mode, {}) == 0 &&
                             cg::CGCompleteDisplayConfiguration(config, cg::kCGConfigureForSession) == 0;
        check(applied, QStringLiteral("display 1 takes its %1-wide mode").arg(width));
    };
    const auto checkArea = [&](const QRect& area, const QString& file, const QString& when) {
        waitFor([&] { return overlayShown() && xdr.overlayInfo(1)->window->widget()->geometry() == area; },
                QStringLiteral("the overlay to take %1x%2 %3").arg(area.width()).arg(area.height()).arg(when));
        settle(0.3); // the overlay's repaint
        shot = screenshot(out + file);
        int wrong = 0, total = 0;
        for (int x = 0; x < 800; ++x)
            for (int y = 0; y < kScreenHeight; y += 2) {
                ++total;
                const QRgb desktop = backdropColour(x);
                const QRgb want = area.contains(x, y) ? expected.pixel(x, y) : desktop;
                wrong += !near(shot.pixel(x, y), want);
            }
        check(wrong == 0, QStringLiteral("%1 the overlay brightens the desktop of its new area only (%2 of %3 pixels off)")
                              .arg(when).arg(wrong).arg(total));
    };
    applyMode(700);
    waitFor([] { return platform::appkit::NSScreen_screens().front().frame.size.width == 700; },
            QStringLiteral("display 1 to take 700 x 525"));
    xdr.setEnabled(true, kIntensity, first);
    checkArea(QRect(0, 0, 700, 525), QStringLiteral("/xvfb-overlay-mode-start.png"), QStringLiteral("when XDR comes on"));
    applyMode(600);
    checkArea(QRect(0, 0, 600, 450), QStringLiteral("/xvfb-overlay-mode-smaller.png"), QStringLiteral("after a smaller mode"));
    applyMode(800);
    checkArea(QRect(0, 0, 800, 600), QStringLiteral("/xvfb-overlay-mode-larger.png"), QStringLiteral("after a larger mode"));

    xdr.teardownAll();
    return failures ? 1 : 0;
}
