#include "Core/DisplayCoordinator.h"
#include "Platform/Sim/World.h"
#include "Shell/MenuBarExtraHost.h"
#include "Shell/SingleInstance.h"
#include "Theme/LiquidGlassTheme.h"
#include "VelmoraApp.h"
#include "VelmoraAppDelegate.h"

#include <QApplication>
#include <QDateTime>

#include <cstdio>
#include <iostream>

using velmora::app::LaunchRequest;
using velmora::app::SingleInstance;
using velmora::app::VelmoraApp;
using velmora::app::VelmoraAppDelegate;

namespace {

// Test and benchmark switch (docs/ARCHITECTURE.md): opens the menu-bar popup right
// after launch, as a click on the tray icon would, and prints one line with the wall
// time at which it first painted.
constexpr const char* kOpenPopupAtLaunchVariable = "VELMORA_TEST_OPEN_POPUP";

} // namespace

int main(int argc, char** argv)
{
    // Read before the application object exists: Qt removes its own options from argv.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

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

    const bool selfTest = arguments.contains(QString::fromLatin1(VelmoraAppDelegate::kSelfTestArgument));
    LaunchRequest request;
    request.urls = velmora::app::urlsFromArguments(arguments);
    request.showSettings = arguments.contains(QString::fromLatin1(VelmoraAppDelegate::kShowSettingsArgument));

    // The self-test checks this process's own displays and never meets another instance.
    std::unique_ptr<SingleInstance> instance;
    if (!selfTest) {
        instance = std::make_unique<SingleInstance>();
        if (instance->forwardToRunningInstance(request))
            return 0;
        if (!instance->listen())
            std::cerr << "Velmora: cannot accept requests from later launches; continuing alone\n";
    }

    velmora::app::LiquidGlassTheme::install(app);
    app.setWindowIcon(VelmoraApp::appIcon());

    VelmoraApp velmora(arguments, velmora::DisplayCoordinator::shared());
    if (instance)
        QObject::connect(instance.get(), &SingleInstance::requestReceived, &velmora,
                         &VelmoraApp::handleLaunchRequest);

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
    const int status = app.exec();
    sim::prepareProcessExit();
    return status;
}
