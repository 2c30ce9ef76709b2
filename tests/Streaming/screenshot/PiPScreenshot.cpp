// Shows a picture-in-picture panel of the default world's built-in display with a
// known crop, a horizontal flip and a quarter turn on a real X server, grabs the
// panel's window from the screen into a PNG and checks the panel's size, where the
// frame's orientation marker ended up and that it is still square, and that the
// panel's rounded corners show the desktop beneath.
//
// Usage: pip_screenshot <png to write>   (run under xvfb-run; exit 0 = pass)
#include "Platform/Dispatch.h"
#include "Platform/Sim/CaptureSim.h"
#include "Platform/Sim/World.h"
#include "Streaming/PiPStreamSession.h"
#include "Streaming/StreamingService.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include <cstdio>

namespace {

// Each wait lasts until its event, up to a minute: a busy machine is slow, not wrong.
constexpr int kWaitMs = 60000;

bool pumpUntil(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        platform::dispatch::drainMainQueue();
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done())
            return true;
    }
    return done();
}

const QColor kDesktop(70, 130, 180);

int fail(const char* what)
{
    std::fprintf(stderr, "FAIL: %s\n", what);
    return 1;
}

// The screen where the panel is (saved beside `png` with `suffix`); the panel's clear
// corners must show the desktop, not black.
QImage panelOnDesktop(const QRect& geometry, const char* png, const char* suffix, int& ok)
{
    const QImage onScreen = QGuiApplication::primaryScreen()
                                ->grabWindow(0, geometry.x(), geometry.y(), geometry.width(), geometry.height())
                                .toImage()
                                .convertToFormat(QImage::Format_RGB32);
    QString file = QString::fromLocal8Bit(png);
    file.replace(QStringLiteral(".png"), QString::fromLatin1(suffix));
    onScreen.save(file);
    const QPoint corners[] = {{1, 1}, {geometry.width() - 2, 1}, {1, geometry.height() - 2},
                              {geometry.width() - 2, geometry.height() - 2}};
    for (const QPoint& c : corners)
        if (onScreen.pixelColor(c) != kDesktop) {
            std::fprintf(stderr, "FAIL: the panel's corner (%d, %d) shows %s, not the desktop (%s)\n", c.x(), c.y(),
                         qPrintable(onScreen.pixelColor(c).name()), qPrintable(file));
            ok = 1;
        }
    return onScreen;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: pip_screenshot <png>\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0); // every line shows, whatever ends the run
    QApplication app(argc, argv);
    sim::World::install(sim::World::createDefault());
    // A plain desktop of a known colour, so what shows around the panel can be told.
    QWidget desktop;
    desktop.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    desktop.setAutoFillBackground(true);
    desktop.setPalette(QPalette(kDesktop));
    desktop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    desktop.show();

    velmora::StreamingService service;
    // The top-left quarter of display 1 (where its orientation marker sits), flipped
    // left to right and turned a quarter clockwise.
    velmora::StreamOptions options(1, /*flipHorizontal*/ true, false, /*rotation*/ 90, {{0, 0}, {0.5, 0.5}}, true, 1.0, 30);
    QFuture<void> started = service.startPiPStream(options);
    if (!pumpUntil([&] { return started.isFinished(); }, kWaitMs))
        return fail("the stream did not start within a minute");
    try {
        started.waitForFinished();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "FAIL: start threw %s\n", e.what());
        return 1;
    }
    auto session = service.session(1);
    if (!session || !session->panel)
        return fail("no panel");
    if (!pumpUntil([&] { return session->videoView && session->videoView->contentUpdates() >= 3; }, kWaitMs))
        return fail("no frames reached the panel within a minute");
    if (!pumpUntil([&] { return session->panel->windowHandle() && session->panel->windowHandle()->isExposed(); }, kWaitMs))
        return fail("the panel was not on screen within a minute");
    pumpUntil([] { return false; }, 300); // its last frame drawn
    QGuiApplication::sync();

    const QRect geometry = session->panel->geometry();
    const QPixmap shot = session->panel->screen()->grabWindow(session->panel->winId());
    const QImage image = shot.toImage().convertToFormat(QImage::Format_RGB32);
    if (!image.save(QString::fromLocal8Bit(argv[1])))
        return fail("could not write the PNG");
    std::printf("panel %dx%d at (%d, %d); screenshot %s (%dx%d)\n", geometry.width(), geometry.height(), geometry.x(),
                geometry.y(), argv[1], image.width(), image.height());

    int ok = 0;
    if (geometry.size() != QSize(460, 520)) {
        std::fprintf(stderr, "FAIL: panel is %dx%d, expected 460x520 (a 3:2 display turned a quarter)\n",
                     geometry.width(), geometry.height());
        ok = 1;
    }
    // The marker: pure red pixels. After the flip it sits top-right, after the quarter
    // turn bottom-right.
    const QColor marker = sim::capture::orientationMarkerColor();
    long count = 0;
    double sx = 0, sy = 0;
    long quadrant[2][2] = {{0, 0}, {0, 0}};
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - marker.red()) < 40 && c.green() < 60 && c.blue() < 60) {
                ++count;
                sx += x;
                sy += y;
                ++quadrant[y * 2 / image.height()][x * 2 / image.width()];
            }
        }
    if (count < 200) {
        std::fprintf(stderr, "FAIL: the orientation marker is not visible (%ld red pixels)\n", count);
        return 1;
    }
    std::printf("marker: %ld pixels, centre (%.0f, %.0f); per quadrant TL %ld TR %ld BL %ld BR %ld\n", count, sx / count,
                sy / count, quadrant[0][0], quadrant[0][1], quadrant[1][0], quadrant[1][1]);
    if (quadrant[1][1] < count * 9 / 10) {
        std::fprintf(stderr, "FAIL: the marker should sit in the bottom-right corner\n");
        ok = 1;
    }
    // The marker is square on the display; the view keeps the frame's aspect ratio.
    QRect box;
    for (int y = image.height() / 2; y < image.height(); ++y)
        for (int x = image.width() / 2; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - marker.red()) < 40 && c.green() < 60 && c.blue() < 60)
                box |= QRect(x, y, 1, 1);
        }
    std::printf("marker box %dx%d\n", box.width(), box.height());
    if (box.isEmpty() || std::abs(box.width() - box.height()) > 2) {
        std::fprintf(stderr, "FAIL: the marker is %dx%d on screen, not square\n", box.width(), box.height());
        ok = 1;
    }
    // The panel's clear corners show the desktop, not black.
    panelOnDesktop(geometry, argv[1], "-on-desktop.png", ok);
    // For people looking at the pictures: the whole frame, neither cropped nor turned.
    const int shown = session->videoView->contentUpdates();
    service.updateStreamOptions(velmora::StreamOptions(1));
    if (!pumpUntil([&] { return session->videoView->contentUpdates() >= shown + 3; }, kWaitMs))
        return fail("no frames of the whole display reached the panel within a minute");
    pumpUntil([] { return false; }, 300); // its last frame drawn
    QGuiApplication::sync();
    QString plain = QString::fromLocal8Bit(argv[1]);
    plain.replace(QStringLiteral(".png"), QStringLiteral("-whole-frame.png"));
    session->panel->screen()->grabWindow(session->panel->winId()).save(plain);
    std::printf("whole frame: %s\n", qPrintable(plain));
    // Turned back, the panel took a new shape: its mask follows, so the whole panel is
    // drawn (toolbar included) and only its new corners show the desktop.
    const QRect turned = session->panel->geometry();
    if (turned.size() == geometry.size()) {
        std::fprintf(stderr, "FAIL: the panel kept its size (%dx%d) when turned back\n", turned.width(), turned.height());
        ok = 1;
    }
    const QImage turnedShot = panelOnDesktop(turned, argv[1], "-turned-back-on-desktop.png", ok);
    long cut = 0, samples = 0;
    for (int y = 20; y < turned.height() - 20; y += 5)
        for (int x = 20; x < turned.width() - 20; x += 5) {
            ++samples;
            cut += turnedShot.pixelColor(x, y) == kDesktop;
        }
    if (cut > 0) {
        std::fprintf(stderr, "FAIL: %ld of %ld samples inside the turned panel show the desktop (cut off)\n", cut, samples);
        ok = 1;
    }
    std::printf("turned back: panel %dx%d\n", turned.width(), turned.height());

    service.stopAllStreams();
    pumpUntil([] { return false; }, 100);
    if (ok == 0)
        std::printf("PASS\n");
    return ok;
}
