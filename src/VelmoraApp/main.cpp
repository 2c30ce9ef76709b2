#include "Core/DisplayCoordinator.h"
#include "Platform/Sim/World.h"
#include "Shell/MenuBarExtraHost.h"
#include "Shell/SingleInstance.h"
#include "Theme/LiquidGlassTheme.h"
#include "VelmoraApp.h"
#include "VelmoraAppDelegate.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

using velmora::app::LaunchRequest;
using velmora::app::SingleInstance;
using velmora::app::VelmoraApp;
using velmora::app::VelmoraAppDelegate;

namespace {

// Test and benchmark switch (docs/ARCHITECTURE.md): opens the menu-bar popup right
// after launch, as a click on the tray icon would, and prints one line with the wall
// time at which it first painted.
constexpr const char* kOpenPopupAtLaunchVariable = "VELMORA_TEST_OPEN_POPUP";

// Test switch (docs/ARCHITECTURE.md): a folder in which each launch, just before its
// hand-over, leaves a file "ready-<pid>" and then waits until a file "go" appears, so a
// test can release many launches at the same moment and know they all ran side by side.
constexpr const char* kLaunchBarrierVariable = "VELMORA_TEST_LAUNCH_BARRIER";

void waitAtLaunchBarrier()
{
    const QString folder = qEnvironmentVariable(kLaunchBarrierVariable);
    if (folder.isEmpty())
        return;
    QFile ready(QDir(folder).filePath(QStringLiteral("ready-%1").arg(QCoreApplication::applicationPid())));
    if (!ready.open(QIODevice::WriteOnly))
        return;
    ready.close();
    for (QDeadlineTimer deadline(60000); !deadline.hasExpired();) {
        if (QFileInfo::exists(QDir(folder).filePath(QStringLiteral("go"))))
            return;
        QThread::msleep(2);
    }
}

// Hands the launch's request to a running instance, under a console application so that a
// launch without any display (a script, a terminal over SSH) can still do it. Returns the
// exit status when this launch is done; nullopt when it is to become the instance, which
// `instance` then is, holding the start-up lock and the socket name until it answers
// requests.
std::optional<int> handOverToRunningInstance(int& argc, char** argv, const LaunchRequest& request,
                                             std::unique_ptr<SingleInstance>& instance)
{
    QCoreApplication console(argc, argv);
    QString problem;
    const QString name = SingleInstance::defaultServerName(&problem);
    if (name.isEmpty()) {
        std::cerr << "Velmora: " << problem.toStdString() << "; nothing was run\n";
        return 1;
    }
    instance = std::make_unique<SingleInstance>(name);
    waitAtLaunchBarrier();

    // A running instance needs no lock: launches next to it never wait for each other.
    SingleInstance::Handover outcome = instance->forwardToRunningInstance(request);
    if (outcome == SingleInstance::Handover::noInstance) {
        // Another launch may be starting the instance right now; it holds the lock until
        // it answers requests, and then takes this request too.
        if (!instance->lockStartup(SingleInstance::kStartupLockWaitMs, &problem)) {
            std::cerr << "Velmora: " << problem.toStdString() << '\n';
            return 1;
        }
        outcome = instance->forwardToRunningInstance(request);
        if (outcome == SingleInstance::Handover::noInstance) {
            // The name is taken before anything runs: a launch that could not answer later
            // ones must not run beside the instance they would then start.
            if (!instance->claim(&problem)) {
                std::cerr << "Velmora: " << problem.toStdString() << "; nothing was run\n";
                return 1;
            }
            return std::nullopt;
        }
        // Launches queued behind this one need not wait for its exit.
        instance->unlockStartup();
    }
    if (outcome == SingleInstance::Handover::delivered)
        return 0;
    std::cerr << SingleInstance::describe(outcome).toStdString() << '\n';
    return 1;
}

// Whether the GUI application can start: Qt aborts when it finds no display to use.
bool displayAvailable(const QStringList& arguments)
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || arguments.contains(QStringLiteral("-platform")))
        return true;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

int runApp(int& argc, char** argv, const QStringList& arguments, const LaunchRequest& request,
           SingleInstance* instance)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmora"));
    QApplication::setDesktopFileName(QStringLiteral("velmora"));
    // A tray app: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    // The simulated display system comes first: a world file that cannot be used ends
    // the app before anything runs or is written.
    if (const std::optional<QString> error = sim::initializeProcessWorld()) {
        std::cerr << error->toUtf8().toStdString() << '\n';
        return 1;
    }
    // initializeProcessWorld() has also installed the simulated hardware's clock.

    velmora::app::LiquidGlassTheme::install(app);
    app.setWindowIcon(VelmoraApp::appIcon());

    VelmoraApp velmora(arguments, velmora::DisplayCoordinator::shared());
    if (instance)
        QObject::connect(instance, &SingleInstance::requestReceived, &velmora, &VelmoraApp::handleLaunchRequest);

    if (qEnvironmentVariableIntValue(kOpenPopupAtLaunchVariable) == 1) {
        QMetaObject::invokeMethod(
            &velmora,
            [&velmora] {
                velmora::app::MenuBarExtraHost* extra = velmora.menuBarExtra();
                if (!extra)
                    return;
                QObject::connect(extra, &velmora::app::MenuBarExtraHost::firstPainted, extra, [] {
                    std::printf("popup-ready-epoch-ms %lld\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
                    std::fflush(stdout);
                });
                extra->showPopup();
            },
            Qt::QueuedConnection);
    }

    velmora.launch(request.urls);
    // Later launches are refused until the event loop runs, and wait on the start-up lock
    // meanwhile; from then on they are answered at once.
    if (instance) {
        QMetaObject::invokeMethod(
            instance,
            [instance] {
                if (!instance->listen())
                    std::cerr << "Velmora: cannot accept requests from later launches; continuing alone\n";
                instance->unlockStartup();
            },
            Qt::QueuedConnection);
    }
    const int status = app.exec();
    if (instance)
        instance->stopListening();
    sim::prepareProcessExit();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    // Read before any application object exists: Qt removes its own options from argv.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    const velmora::app::LaunchURLs launchURLs = velmora::app::urlsFromArguments(arguments);
    if (!launchURLs.unreadable.isEmpty()) {
        for (const QString& problem : launchURLs.unreadable)
            std::cerr << "Velmora: cannot read the URL " << problem.toStdString() << "; nothing was run\n";
        return 1;
    }
    LaunchRequest request;
    request.urls = launchURLs.urls;
    request.showSettings = arguments.contains(QString::fromLatin1(VelmoraAppDelegate::kShowSettingsArgument));
    // The bound a running instance applies to a handed-over request holds for a launch's
    // own too: the same URL is never run or refused depending on whether the app runs.
    if (!SingleInstance::fits(request)) {
        std::cerr << SingleInstance::describe(SingleInstance::Handover::tooLarge).toStdString() << '\n';
        return 1;
    }

    // The self-test checks this process's own displays and never meets another instance.
    const bool selfTest = arguments.contains(QString::fromLatin1(VelmoraAppDelegate::kSelfTestArgument));
    std::unique_ptr<SingleInstance> instance;
    if (!selfTest) {
        if (const std::optional<int> status = handOverToRunningInstance(argc, argv, request, instance))
            return *status;
    }

    if (!displayAvailable(arguments)) {
        std::cerr << "Velmora: no display to start on (DISPLAY and WAYLAND_DISPLAY are unset) and no running "
                     "instance to hand the request to\n";
        return 1;
    }

    const int status = runApp(argc, argv, arguments, request, instance.get());
    return status;
}
