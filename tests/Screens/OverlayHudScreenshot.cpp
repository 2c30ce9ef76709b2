// Shows the XDR overlay and the HUD as real windows on an X server, takes a picture of
// the whole screen (xvfb-overlay-hud.png in the build folder) and checks it: the HUD
// sits in its 280 x 64 rectangle, centred 88 points above the bottom of the second
// display's usable area, and the first display shows the desktop multiplied by the
// overlay's level in linear light. Run under xvfb-run with a 1440 x 600 screen.
#include "Core/PersistenceStore.h"
#include "Hardware/XDRService.h"
#include "Input/HotkeyOSDService.h"

#include "Platform/Dispatch.h"
#include "Platform/Sim/World.h"
#include "PlatformWidgets/AppKitWindows.h"
#include "PlatformWidgets/Metal.h"

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

using namespace velmora;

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

class Displays : public DisplayManaging {
public:
    std::vector<DisplayInfo> list;
    std::vector<DisplayInfo> displays() const override { return list; }
    void refreshDisplays() override {}
    std::optional<DisplayInfo> display(uint32_t id) const override
    {
        for (const auto& d : list)
            if (d.id == id)
                return d;
        return std::nullopt;
    }
    std::optional<DisplayInfo> displayForPersistentKey(const QString&) const override { return std::nullopt; }
    QUuid registerReconfigurationObserver(std::function<void()>) override { return {}; }
    void unregisterReconfigurationObserver(const QUuid&) override {}
};

class NoBrightness : public BrightnessControlling {
public:
    BrightnessControlMode effectiveBrightnessMode(const DisplayInfo&, BrightnessControlMode m) override { return m; }
    QFuture<double> getBrightness(const DisplayInfo&) override { return QtFuture::makeReadyFuture(0.5); }
    QFuture<void> setBrightness(double, const DisplayInfo&, bool) override { return QtFuture::makeReadyFuture(); }
    QFuture<void> stepBrightness(double, const DisplayInfo&, bool) override { return QtFuture::makeReadyFuture(); }
    QFuture<double> getContrast(const DisplayInfo&) override { return QtFuture::makeReadyFuture(0.5); }
    QFuture<void> setContrast(double, const DisplayInfo&) override { return QtFuture::makeReadyFuture(); }
    QFuture<double> getVolume(const DisplayInfo&) override { return QtFuture::makeReadyFuture(0.5); }
    QFuture<void> setVolume(double, const DisplayInfo&) override { return QtFuture::makeReadyFuture(); }
    QFuture<bool> toggleMute(const DisplayInfo&) override { return QtFuture::makeReadyFuture(false); }
};

sim::DisplaySpec display(uint32_t id, int x, int width, double edr)
{
    sim::DisplaySpec s;
    s.id = id;
    s.name = QStringLiteral("Display %1").arg(id);
    s.builtIn = id == 1;
    s.x = x;
    s.modes = {sim::publicMode(uint32_t(width), kScreenHeight, 1, 60)};
    s.screen.edrPotential = edr;
    s.screen.menuBarHeight = 24;
    return s;
}

int failures = 0;
void check(bool ok, const QString& what)
{
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", qPrintable(what));
    if (!ok)
        ++failures;
}

void settle(double seconds)
{
    platform::dispatch::pumpMain(seconds);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    QTemporaryDir sandbox;
    qputenv("HOME", sandbox.path().toLocal8Bit());
    qputenv("XDG_DATA_HOME", (sandbox.path() + QStringLiteral("/data")).toLocal8Bit());
    QApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/xvfb-overlay-hud.png");
    if (QGuiApplication::primaryScreen()->geometry() != QRect(0, 0, kScreenWidth, kScreenHeight)) {
        std::fprintf(stderr, "expected a %dx%d screen\n", kScreenWidth, kScreenHeight);
        return 1;
    }

    // Two displays side by side, tiling the X screen: the first with EDR headroom.
    auto world = sim::World::createEmpty();
    world->addDisplay(display(1, 0, 800, kHeadroom));
    world->addDisplay(display(2, 800, 640, 1.0));
    sim::World::install(world);

    Backdrop backdrop;
    backdrop.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    backdrop.setGeometry(0, 0, kScreenWidth, kScreenHeight);
    backdrop.show();
    settle(0.5);

    PersistenceStore store(sandbox.path());
    Displays displays;
    DisplayInfo first;
    first.id = 1;
    first.name = QStringLiteral("Display 1");
    first.isMain = true;
    first.supportsEDR = true;
    first.maxPotentialEDR = kHeadroom;
    displays.list = {first};
    NoBrightness brightness;
    XDRService xdr;
    HotkeyOSDService hud(displays, brightness, &xdr, store);

    xdr.setEnabled(true, kIntensity, first);
    hud.showOSD(QStringLiteral("sun.max.fill"), QStringLiteral("Display 2 · 亮度"), 0.6, 2, 30.0);
    settle(0.8); // past the 0.12 s fade-in

    QImage shot;
    if (!QStandardPaths::findExecutable(QStringLiteral("import")).isEmpty()) {
        QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), out});
        shot.load(out);
    }
    if (shot.isNull()) {
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        shot.save(out);
    }
    shot = shot.convertToFormat(QImage::Format_RGB32);
    std::printf("screenshot: %s\n", qPrintable(out));
    check(shot.size() == QSize(kScreenWidth, kScreenHeight), QStringLiteral("screenshot covers the screen"));
    if (shot.size() != QSize(kScreenWidth, kScreenHeight))
        return 1;

    // The overlay: each pixel of the first display is the desktop times m in linear light.
    const double m = XDRService::computeEDRMultiplier(kIntensity, kHeadroom);
    QImage beneath(800, kScreenHeight, QImage::Format_RGB32);
    for (int x = 0; x < 800; ++x)
        for (int y = 0; y < kScreenHeight; ++y)
            beneath.setPixel(x, y, backdropColour(x));
    const QImage expected = platform::appkit::NSView::multiplyInLinearLight(beneath, m);
    int off = 0, brighter = 0, samples = 0;
    for (int x = 3; x < 800; x += 7)
        for (int y = 5; y < kScreenHeight; y += 11) {
            const QRgb got = shot.pixel(x, y), want = expected.pixel(x, y), was = beneath.pixel(x, y);
            ++samples;
            if (std::abs(qRed(got) - qRed(want)) > 2 || std::abs(qGreen(got) - qGreen(want)) > 2 ||
                std::abs(qBlue(got) - qBlue(want)) > 2)
                ++off;
            if (qGray(got) > qGray(was))
                ++brighter;
        }
    check(off == 0, QStringLiteral("overlay multiplies the desktop by %1 (%2 of %3 samples off)").arg(m).arg(off).arg(samples));
    check(brighter == samples, QStringLiteral("every sampled pixel under the overlay is brighter"));
    std::printf("     grey 100 -> %d, 160 -> %d, red stripe -> (%d, %d, %d)\n", qRed(shot.pixel(45, 300)),
                qRed(shot.pixel(85, 300)), qRed(shot.pixel(165, 300)), qGreen(shot.pixel(165, 300)),
                qBlue(shot.pixel(165, 300)));

    // The HUD: everything on the second display that differs from the desktop lies in
    // one rectangle, 280 x 64, centred, its bottom 88 points above the usable bottom.
    QRect changed;
    for (int x = 800; x < kScreenWidth; ++x)
        for (int y = 0; y < kScreenHeight; ++y)
            if (shot.pixel(x, y) != backdropColour(x))
                changed |= QRect(x, y, 1, 1);
    const int hudX = 800 + (640 - 280) / 2;
    const int hudBottomFromTop = kScreenHeight - 88;
    const QRect hudRect(hudX, hudBottomFromTop - 64, 280, 64);
    check(changed == hudRect, QStringLiteral("HUD drawn at (%1, %2) %3x%4, expected (%5, %6) %7x%8")
                                  .arg(changed.x()).arg(changed.y()).arg(changed.width()).arg(changed.height())
                                  .arg(hudRect.x()).arg(hudRect.y()).arg(hudRect.width()).arg(hudRect.height()));
    check(hud.osdPanel() && platform::appkit::qtRectFromAppKit(hud.osdPanel()->frame()) == hudRect,
          QStringLiteral("HUD panel frame matches its drawing"));
    // The overlay stops at its display's edge.
    check(shot.pixel(805, 20) == backdropColour(805), QStringLiteral("second display is not brightened"));

    xdr.teardownAll();
    return failures ? 1 : 0;
}
