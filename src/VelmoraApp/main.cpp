#include "AppBootstrap.h"
#include "Core/DisplayCoordinator.h"
#include "Core/PersistenceStore.h"
#include "Models/DisplayText.h"
#include "Platform/Dispatch.h"
#include "Platform/Foundation.h"
#include "Platform/Sim/World.h"
#include "Shell/AppShell.h"
#include "Shell/MenuBarExtraHost.h"
#include "Shell/SingleInstance.h"
#include "Theme/KeyboardFocus.h"
#include "Theme/LiquidGlassTheme.h"
#include "VelmoraApp.h"
#include "VelmoraAppDelegate.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QSocketNotifier>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Test switch (docs/ARCHITECTURE.md): SIGUSR1 presses the Quit button of the menu-bar
// popup, as a person would, so a test can quit a real instance at a moment of its choice.
constexpr const char* kQuitOnSignalVariable = "VELMORA_TEST_QUIT_ON_SIGUSR1";

// Test switch (docs/ARCHITECTURE.md): one line for each control the keyboard focus goes
// to, naming its window, so a test driving the real app by keys sees where they land.
constexpr const char* kReportFocusVariable = "VELMORA_TEST_REPORT_FOCUS";

// Test switch (docs/ARCHITECTURE.md): one line for each display each time the list the
// pages show changes (its mode, whether it is on, its place, its name), so a test of the
// real app sees what the system gave its displays, its own virtual screens too.
constexpr const char* kReportDisplaysVariable = "VELMORA_TEST_REPORT_DISPLAYS";

// Test switch (docs/ARCHITECTURE.md): one line each time the status banner's message
// changes, so a test of the real app sees what it says (or that it went).
constexpr const char* kReportStatusVariable = "VELMORA_TEST_REPORT_STATUS";

// How long quitting waits for display settings the system still has to save because
// another process held their file: twice the wait a change of the command-line tool has.
constexpr std::chrono::seconds kSystemSavesBound{10};

// Set only for the instance a launch starts in the background: the descriptor of the
// start-up lock that launch holds for it, so no other launch becomes the instance while
// it starts. Removed from the environment at once.
constexpr const char* kStartupLockVariable = "VELMORA_STARTUP_LOCK_FD";

// Whether the GUI application can start: Qt aborts when it finds no display to use.
bool displayAvailable(const QStringList& arguments)
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || arguments.contains(QStringLiteral("-platform")) ||
        arguments.contains(QStringLiteral("--platform")))
        return true;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

constexpr const char* kNoDisplayLine = "Velmora: no display to start on (DISPLAY and WAYLAND_DISPLAY are unset) and no "
                                       "running instance to hand the request to";

// The start-up lock a launch passed down, when this process is the instance it started.
int inheritedStartupLock()
{
    const QByteArray text = qgetenv(kStartupLockVariable);
    qunsetenv(kStartupLockVariable);
    bool ok = false;
    const int descriptor = text.toInt(&ok);
    return ok && descriptor > STDERR_FILENO ? descriptor : -1;
}

// Starts this program as the instance, in the background: in a session of its own, with
// no terminal and no standard streams of the caller, so that whoever started the launch
// (a terminal, xdg-open) is not held until the app quits. It inherits the start-up lock
// this launch holds, and with it the right to become the instance.
pid_t startInstanceInBackground(const QStringList& arguments, int startupLock)
{
    std::vector<QByteArray> words{QFile::encodeName(QCoreApplication::applicationFilePath())};
    for (const QString& argument : velmora::app::argumentsWithoutURLs(arguments))
        words.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const QByteArray lockName = QByteArray(kStartupLockVariable) + '=';
    std::vector<QByteArray> settings{lockName + QByteArray::number(startupLock)};
    for (char** setting = environ; *setting; ++setting) {
        if (!QByteArray(*setting).startsWith(lockName))
            settings.push_back(*setting);
    }
    std::vector<char*> envp;
    for (QByteArray& setting : settings)
        envp.push_back(setting.data());
    envp.push_back(nullptr);

    const pid_t child = ::fork();
    if (child != 0)
        return child;
    // Only calls that are safe between fork and exec from here on.
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO)
            ::close(null);
    }
    ::fcntl(startupLock, F_SETFD, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// A launch that carries only URLs and found no instance: starts one in the background and
// hands the URLs over to it once it answers.
int handOverToNewInstance(SingleInstance& instance, const QStringList& arguments, const LaunchRequest& request)
{
    instance.releaseInstanceLock(); // the new instance takes it, under the start-up lock
    if (!displayAvailable(arguments)) {
        std::cerr << kNoDisplayLine << '\n';
        return 1;
    }
    const pid_t child = startInstanceInBackground(arguments, instance.startupLockDescriptor());
    // The lock is the new instance's now: it lets it go once it answers requests, or the
    // kernel does when it ends.
    instance.unlockStartup();
    if (child < 0) {
        std::cerr << "Velmora: cannot start the app (" << std::strerror(errno) << "); nothing was run\n";
        return 1;
    }
    // The new instance lets the lock go once it answers; launches that waited meanwhile
    // may take their turns before this one.
    QString problem;
    if (!instance.lockStartup(SingleInstance::kStartupIdleLimitMs, &problem)) {
        std::cerr << "Velmora: " << problem.toStdString() << '\n';
        return 1;
    }
    const SingleInstance::Handover outcome = instance.forwardToRunningInstance(request);
    instance.unlockStartup();
    if (outcome == SingleInstance::Handover::delivered)
        return 0;
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
        std::cerr << "Velmora: the app started for the request ended ("
                  << (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status)))
                  << ") before taking it; nothing was run\n";
    } else if (outcome == SingleInstance::Handover::noInstance) {
        std::cerr << "Velmora: the app started for the request does not take requests; nothing was run\n";
    } else {
        std::cerr << SingleInstance::describe(outcome).toStdString() << '\n';
    }
    return 1;
}

// Hands the launch's request to a running instance, under a console application so that a
// launch without any display (a script, a terminal over SSH) can still do it. Returns the
// exit status when this launch is done; nullopt when it is to become the instance, which
// `instance` then is, holding the start-up lock, the instance lock and the socket name.
// A launch that carries only URLs does not become the instance itself: it starts one in
// the background and hands the URLs over.
std::optional<int> handOverToRunningInstance(int& argc, char** argv, const QStringList& arguments,
                                             const LaunchRequest& request, std::unique_ptr<SingleInstance>& instance)
{
    QCoreApplication console(argc, argv);
    const int inheritedLock = inheritedStartupLock();
    QString problem;
    const QString name = SingleInstance::defaultServerName(&problem);
    if (name.isEmpty()) {
        std::cerr << "Velmora: " << problem.toStdString() << "; nothing was run\n";
        return 1;
    }
    instance = std::make_unique<SingleInstance>(name);
    const auto becomeInstance = [&]() -> std::optional<int> {
        // The name is taken before anything runs: a launch that could not answer later
        // ones must not run beside the instance they would then start.
        if (!instance->claim(&problem)) {
            std::cerr << "Velmora: " << problem.toStdString() << "; nothing was run\n";
            return 1;
        }
        return std::nullopt;
    };
    if (inheritedLock >= 0 && instance->adoptStartupLock(inheritedLock)) {
        // The launch that started this process has found that no instance lives.
        if (instance->takeInstanceLock(&problem) != SingleInstance::InstanceLock::taken)
            return 1;
        return becomeInstance();
    }
    platform::foundation::waitAtTestBarrier(kLaunchBarrierVariable);

    // A running instance needs no lock: launches next to it never wait for each other.
    SingleInstance::Handover outcome = instance->forwardToRunningInstance(request);
    // An instance that hangs up without an answer is quitting and never took the
    // request (it answers only once the request is queued): this launch goes on as one
    // that finds no instance, once.
    if (outcome == SingleInstance::Handover::noInstance || outcome == SingleInstance::Handover::failed) {
        // Another launch may be starting the instance right now; it holds the lock until
        // it answers requests, and then takes this request too.
        if (!instance->lockStartup(SingleInstance::kStartupIdleLimitMs, &problem)) {
            std::cerr << "Velmora: " << problem.toStdString() << '\n';
            return 1;
        }
        // An instance without its socket name (removed from under it, or given up while
        // it quits) still holds the instance lock: wait until it answers again (it looks
        // for its name every 5 s) or ends. The wait sleeps on the lock, which the kernel
        // frees as the instance ends, and asks again every quarter second.
        constexpr int kNameBackWaitMs = 20000;
        constexpr int kAskAgainMs = 250;
        const QDeadlineTimer deadline(kNameBackWaitMs);
        for (;;) {
            outcome = instance->forwardToRunningInstance(request);
            if (outcome != SingleInstance::Handover::noInstance)
                break;
            const SingleInstance::InstanceLock live = instance->takeInstanceLock(&problem, kAskAgainMs);
            if (live == SingleInstance::InstanceLock::failed) {
                std::cerr << "Velmora: " << problem.toStdString() << '\n';
                return 1;
            }
            if (live == SingleInstance::InstanceLock::taken) {
                if (!request.urls.isEmpty() && !request.showSettings &&
                    !arguments.contains(QString::fromLatin1(VelmoraAppDelegate::kSelfTestArgument)))
                    return handOverToNewInstance(*instance, arguments, request);
                return becomeInstance();
            }
            if (deadline.hasExpired()) {
                std::cerr << "Velmora: the running instance has no launch socket at " << name.toStdString()
                          << " and did not take it back in time; nothing was run\n";
                return 1;
            }
        }
        // Launches queued behind this one need not wait for its exit.
        instance->unlockStartup();
    }
    if (outcome == SingleInstance::Handover::delivered)
        return 0;
    std::cerr << SingleInstance::describe(outcome).toStdString() << '\n';
    return 1;
}

// SIGTERM, SIGINT and SIGHUP end the app the way its Quit does (a self-test cleans up
// first and ends with 128 + signal); the handler only wakes the main thread.
int signalSockets[2] = {-1, -1};

void onSignal(int number)
{
    const int saved = errno;
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(signalSockets[0], &byte, 1);
    errno = saved;
}

void pressQuitButton(VelmoraApp& velmora)
{
    velmora::app::MenuBarExtraHost* extra = velmora.menuBarExtra();
    if (!extra)
        return;
    if (!extra->content())
        extra->showPopup();
    if (QWidget* content = extra->content()) {
        if (auto* quit = content->findChild<QPushButton*>(QStringLiteral("quitButton")))
            quit->click();
    }
}

// With the focus report: where the keyboard is, as a person sees it. After any event-loop
// turn in which the focus, a ring or a widget's place or size may have changed, one line
// "place <window> <class> <name> <id> ring <0|1> view <0|1> text <text>" when it differs
// from the last one ("place none" while no control has the keyboard focus). "view" says
// the whole control shows (no scroll area or window around it cuts it); "text" is a
// button's text, "-" for other controls.
class KeyboardPlaceReport : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::FocusIn:
        case QEvent::FocusOut:
        case QEvent::DynamicPropertyChange:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::LayoutRequest:
            if (!queued_) {
                queued_ = true;
                QMetaObject::invokeMethod(this, &KeyboardPlaceReport::report, Qt::QueuedConnection);
            }
            break;
        default: break;
        }
        return false;
    }

private:
    static bool shownWhole(const QWidget* widget)
    {
        if (!widget->isVisible())
            return false;
        for (const QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
            if (!parent->rect().contains(QRect(widget->mapTo(parent, QPoint(0, 0)), widget->size())))
                return false;
            if (parent->isWindow())
                break;
        }
        return true;
    }

    void report()
    {
        queued_ = false;
        QString line = QStringLiteral("place none");
        if (QWidget* focus = QApplication::focusWidget()) {
            const auto* button = qobject_cast<const QAbstractButton*>(focus);
            const QString window = focus->window()->objectName();
            line = QStringLiteral("place %1 %2 %3 %4 ring %5 view %6 text %7")
                       .arg(window.isEmpty() ? QStringLiteral("-") : window,
                            QString::fromLatin1(focus->metaObject()->className()),
                            focus->objectName().isEmpty() ? QStringLiteral("-") : focus->objectName(),
                            QString::number(reinterpret_cast<quintptr>(focus), 16),
                            velmora::app::showsKeyboardFocus(focus) ? QStringLiteral("1") : QStringLiteral("0"),
                            shownWhole(focus) ? QStringLiteral("1") : QStringLiteral("0"),
                            button && !button->text().isEmpty() ? button->text() : QStringLiteral("-"));
        }
        if (line == last_)
            return;
        last_ = line;
        std::printf("%s\n", qPrintable(line));
        std::fflush(stdout);
    }

    bool queued_ = false;
    QString last_;
};

void quitOnSignals(VelmoraApp& velmora)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalSockets) != 0) {
        std::cerr << "Velmora: cannot watch for quit signals (" << std::strerror(errno) << ")\n";
        return;
    }
    auto* notifier = new QSocketNotifier(qintptr(signalSockets[1]), QSocketNotifier::Read, &velmora);
    QObject::connect(notifier, &QSocketNotifier::activated, &velmora, [&velmora] {
        char byte = 0;
        while (::read(signalSockets[1], &byte, 1) == 1) {
            if (byte == SIGUSR1)
                pressQuitButton(velmora);
            else
                velmora.delegate().quitOnSignal(byte);
        }
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(number, &action, nullptr);
    if (qEnvironmentVariableIntValue(kQuitOnSignalVariable) == 1)
        ::sigaction(SIGUSR1, &action, nullptr);
}

// Configuration changes still waiting for another process's lock get a few seconds to
// be saved as the app ends; what is still waiting then is named on standard error.
void saveConfigurationBeforeExit()
{
    constexpr std::chrono::seconds kBound{4};
    if (const std::optional<QString> unsaved = velmora::PersistenceStore::shared().finishPendingChanges(kBound))
        std::cerr << "Velmora: " << unsaved->toUtf8().toStdString() << '\n';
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
    // Nor does the app run on a configuration it could never keep (a folder or a pipe
    // where config.json belongs): every change the user made would be lost.
    if (const std::optional<QString> problem = velmora::PersistenceStore::shared().fileProblem()) {
        std::cerr << "Velmora: " << problem->toUtf8().toStdString() << '\n';
        return 1;
    }
    // The window's thread never waits for another process's hold on the configuration:
    // a change made meanwhile shows at once and is saved once the lock is free.
    velmora::PersistenceStore::shared().setBackgroundSaving(true);

    // The window's thread never waits for another process's hold on the state file.
    velmora::app::AppBootstrap::saveSystemChangesInBackground(velmora::DisplayCoordinator::shared());

    velmora::app::LiquidGlassTheme::install(app);
    app.setWindowIcon(VelmoraApp::appIcon());

    VelmoraApp velmora(arguments, velmora::DisplayCoordinator::shared());
    if (instance)
        QObject::connect(instance, &SingleInstance::requestReceived, &velmora, &VelmoraApp::handleLaunchRequest);
    quitOnSignals(velmora);
    if (qEnvironmentVariableIntValue(kReportFocusVariable) == 1) {
        QObject::connect(&app, &QApplication::focusChanged, &velmora, [](QWidget*, QWidget* now) {
            if (!now)
                return;
            // "focus <window> <class> <name> <id>": the id tells two unnamed controls apart.
            const QString window = now->window()->objectName();
            std::printf("focus %s %s %s %llx\n", window.isEmpty() ? "-" : qPrintable(window),
                        now->metaObject()->className(), now->objectName().isEmpty() ? "-" : qPrintable(now->objectName()),
                        static_cast<unsigned long long>(reinterpret_cast<quintptr>(now)));
            std::fflush(stdout);
        });
        app.installEventFilter(new KeyboardPlaceReport(&velmora));
    }

    if (qEnvironmentVariableIntValue(kReportDisplaysVariable) == 1) {
        velmora::DisplayCoordinator& coordinator = velmora::DisplayCoordinator::shared();
        QObject::connect(&coordinator, &velmora::DisplayCoordinator::displaysChanged, &velmora, [&coordinator] {
            // "display <id> mode <n> <on|off> at <x>,<y> name <name>", then "displays end".
            for (const velmora::DisplayInfo& d : coordinator.displays())
                std::printf("display %u mode %d %s at %lld,%lld name %s\n", d.id,
                            d.currentMode ? int(d.currentMode->modeNumber) : -1, d.isEnabled ? "on" : "off",
                            static_cast<long long>(std::llround(d.bounds.origin.x)),
                            static_cast<long long>(std::llround(d.bounds.origin.y)), qPrintable(d.name));
            std::printf("displays end\n");
            std::fflush(stdout);
        });
    }

    if (qEnvironmentVariableIntValue(kReportStatusVariable) == 1) {
        velmora::DisplayCoordinator& coordinator = velmora::DisplayCoordinator::shared();
        QObject::connect(&coordinator, &velmora::DisplayCoordinator::statusMessageChanged, &velmora, [&coordinator] {
            // "status <message>", or "status none" once the banner is gone.
            const std::optional<QString> message = coordinator.statusMessage();
            std::printf("status %s\n", message ? qPrintable(velmora::oneLineText(*message)) : "none");
            std::fflush(stdout);
        });
    }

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
    if (instance) {
        // Quitting, by the Quit button or a signal: first no launch is told "ok" any more,
        // then every launch that was is carried out before the app ends. Each change is
        // saved as it is made.
        instance->stopListening();
        instance->deliverAccepted();
        // What those requests left queued for the main thread.
        QCoreApplication::processEvents();
    }
    // Display work already handed to the services' queues (a level from a slider or a
    // launch, the DDC writes it makes) is carried out before the process ends: left to
    // run on, it would meet the process's statics going from under it.
    platform::dispatch::drainMainQueue();
    if (!velmora::app::AppBootstrap::finishQueuedWork(std::chrono::seconds(5)))
        std::cerr << "Velmora: display work was still running as the app ended\n";

    // Then the settings those left, and any a held lock kept back.
    saveConfigurationBeforeExit();

    // A change made while another process held the state file is written once the hold
    // ends; the app waits for that, within a bound, before it goes.
    if (!velmora::app::AppBootstrap::finishSystemSaves(kSystemSavesBound))
        std::cerr << "Velmora: display settings changed while the system's state file was locked were not saved\n";
    sim::prepareProcessExit();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything is read or written, the hand-over included: a folder named in bytes
    // that are not UTF-8 would send every file, and the launch socket, somewhere else.
    if (const std::optional<QString> problem =
            platform::foundation::pathVariableProblem({"XDG_RUNTIME_DIR", kLaunchBarrierVariable})) {
        std::cerr << "Velmora: " << problem->toUtf8().toStdString() << "; nothing was run\n";
        return 1;
    }

    // Read before any application object exists: Qt removes its own options from argv.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    // Before anything runs: an argument this program does not understand (a mistyped
    // option, a URL of another program) is an error, not something to ignore.
    if (const QStringList unknown = velmora::app::argumentsNotUnderstood(arguments); !unknown.isEmpty()) {
        for (const QString& argument : unknown)
            std::cerr << "Velmora: " << argument.toLocal8Bit().toStdString()
                      << " is neither an option of this program nor a velmora: URL; nothing was run\n";
        return 1;
    }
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
        if (const std::optional<int> status = handOverToRunningInstance(argc, argv, arguments, request, instance))
            return *status;
    }

    if (!displayAvailable(arguments)) {
        std::cerr << kNoDisplayLine << '\n';
        return 1;
    }

    const int status = runApp(argc, argv, arguments, request, instance.get());
    return status;
}
