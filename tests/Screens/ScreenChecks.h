#pragma once
// What the programs that check real windows on an X server (Xvfb) share: a check that
// prints its line and counts failures, waits bounded by their event, and pictures of the
// whole screen as the X server shows it.
#include "Platform/Dispatch.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace screenchecks {

inline int failures = 0;

inline void check(bool ok, const QString& what)
{
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", qPrintable(what));
    std::fflush(stdout);
    if (!ok)
        ++failures;
}

inline void settle(double seconds)
{
    platform::dispatch::pumpMain(seconds);
}

// Runs the main thread until `done` holds: as long as that takes on a busy machine, up to
// a minute, after which the check fails naming what did not happen.
inline bool waitFor(const std::function<bool()>& done, const QString& what)
{
    const bool happened = platform::dispatch::pumpMainUntil(done, 60.0);
    if (!happened)
        check(false, QStringLiteral("waited 60 s for %1").arg(what));
    return happened;
}

// Why this run cannot go on, as the status to end with (0: it can): the command line must
// name the folder for the pictures, and the X server's screen must have the size the
// program lays its displays out on.
inline int startProblem(int argc, char** argv, QSize screen)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    if (QGuiApplication::primaryScreen()->geometry() != QRect(QPoint(0, 0), screen)) {
        std::fprintf(stderr, "expected a %dx%d screen\n", screen.width(), screen.height());
        return 1;
    }
    return 0;
}

inline bool exposed(const QWidget* w)
{
    return w && w->isVisible() && w->windowHandle() && w->windowHandle()->isExposed();
}

inline bool near(QRgb got, QRgb want)
{
    return std::abs(qRed(got) - qRed(want)) <= 2 && std::abs(qGreen(got) - qGreen(want)) <= 2 &&
           std::abs(qBlue(got) - qBlue(want)) <= 2;
}

// The whole X screen as the X server shows it, also written to `path`.
inline QImage screenshot(const QString& path)
{
    // Every window of the program has drawn what it shows, and the X server has it,
    // before another client reads the screen.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible())
            w->repaint();
    QGuiApplication::sync();
    QImage shot;
    if (!QStandardPaths::findExecutable(QStringLiteral("import")).isEmpty()) {
        // Taken into a folder of this run's own: runs side by side write the same names.
        QTemporaryDir own;
        const QString taken = own.filePath(QStringLiteral("screen.png"));
        QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), taken});
        shot.load(taken);
    }
    if (shot.isNull())
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    shot.save(path);
    shot = shot.convertToFormat(QImage::Format_RGB32);
    std::printf("screenshot: %s\n", qPrintable(path));
    check(shot.size() == QGuiApplication::primaryScreen()->geometry().size(),
          QStringLiteral("screenshot covers the screen"));
    return shot;
}

} // namespace screenchecks
