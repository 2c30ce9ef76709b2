// The real program's launches against each other: URLs given at launch, the hand-over to
// a running instance, and the launches that must end without becoming a second instance.
#include "AppTestMain.h"
#include "ProcessSignal.h"
#include "ShortFolder.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kStartMs = 60000;  // an app's start-up, generous for sanitizer builds
constexpr int kFinishMs = 30000; // a launch that must end by itself
// A burst of launches on one busy processor, or an ending instance carrying out all it
// took, sanitizers and a loaded machine included: only a hang takes longer.
constexpr int kBurstMs = 300000;

// The fields of /proc/<pid>/stat after the command name: state first, session fourth.
QList<QByteArray> statFields(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')');
    return end > 0 ? line.mid(end + 2).split(' ') : QList<QByteArray>{};
}

// Whether the process is stopped (state T in /proc).
bool isStopped(qint64 pid)
{
    const QList<QByteArray> fields = statFields(pid);
    return !fields.isEmpty() && fields.first() == "T";
}

// Whether the process still runs (a zombie waiting for a parent that is gone does not).
bool isAlive(qint64 pid)
{
    const QList<QByteArray> fields = statFields(pid);
    return !fields.isEmpty() && fields.first() != "Z" && fields.first() != "X";
}

// The processors a process may run on, as /proc lists them ("3", "0-7").
QString allowedProcessors(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Cpus_allowed_list:"))
            return QString::fromLatin1(line.mid(line.indexOf(':') + 1).trimmed());
    }
    return {};
}

// The last processor this test may run on: the one the launches and a busy program share.
int lastProcessor()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
        return -1;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &allowed))
            return cpu;
    }
    return -1;
}

int openDescriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

// Stops the process and waits until it is (on a busy processor it may take a while to
// get to the signal).
bool stopProcess(const QProcess& process)
{
    if (!testsupport::signalWhileRunning(process, SIGSTOP))
        return false;
    for (QDeadlineTimer deadline(kFinishMs); !deadline.hasExpired(); QThread::msleep(5)) {
        if (isStopped(process.processId()))
            return true;
    }
    return false;
}

// A throwaway home for a set of launches of the real app; the instances started here are
// killed when the rig goes. The home is where the launches meet, so its path leaves room
// for their socket also in the fallback folder under a temporary folder inside it, and
// it is a plain path: the launcher entry's data folder lies in it, and the generic
// xdg-open can use the entry only from a data folder that needs no quoting.
class LaunchRig {
public:
    LaunchRig()
        : dir_(deepestSocketBelowHome(), testsupport::ShortFolder::Reach::owner, testsupport::ShortFolder::Spelling::plain)
    {
        if (!dir_.isValid())
            qFatal("%s", qPrintable(dir_.why()));
        socketFolder = path(QStringLiteral("run"));
        QDir(dir_.path()).mkpath(QStringLiteral("run"));
        QFile::setPermissions(dir_.filePath(QStringLiteral("run")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    ~LaunchRig()
    {
        for (auto& p : processes_) {
            testsupport::signalWhileRunning(*p, SIGCONT);
            p->kill();
            p->waitForFinished(kFinishMs);
        }
        // Instances that launches started in the background.
        for (const qint64 pid : appProcesses()) {
            ::kill(pid_t(pid), SIGCONT);
            ::kill(pid_t(pid), SIGKILL);
        }
    }

    static QString binary() { return qEnvironmentVariable("VELMORA_TEST_BINARY_DIR") + QStringLiteral("/VelmoraApp"); }

    // The app's processes of this rig's home, however they were started.
    QList<qint64> appProcesses() const
    {
        QList<qint64> found;
        const QByteArray home = "HOME=" + QFile::encodeName(dir_.path());
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            if (!number || !isAlive(pid))
                continue;
            QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
            QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
            if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "VelmoraApp" ||
                !environ.open(QIODevice::ReadOnly))
                continue;
            if (environ.readAll().split('\0').contains(home))
                found << pid;
        }
        return found;
    }

    QProcessEnvironment environment(bool display = true) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString root = dir_.path();
        env.insert(QStringLiteral("HOME"), root);
        env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_STATE_HOME"), root + QStringLiteral("/state"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
        for (const char* name : {"VELMORA_SIM_WORLD", "VELMORA_SIM_STATE", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
        // As on a plain X session or over SSH: no desktop environment to ask.
        for (const char* name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "DBUS_SESSION_BUS_ADDRESS",
                                 "BROWSER"})
            env.remove(QString::fromLatin1(name));
        if (display)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        else
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        for (auto it = extraEnvironment.begin(); it != extraEnvironment.end(); ++it)
            env.insert(it.key(), it.value());
        for (const QString& name : removedEnvironment)
            env.remove(name);
        return env;
    }

    // Runs the instances with `runtime` as their private runtime folder (made here) and a
    // temporary folder of the rig's own, whose velmora-<uid> folder is returned: where an
    // instance meets when the runtime folder leaves no room for its socket.
    QString useRuntimeFolder(const QString& runtime)
    {
        if (!QDir().mkpath(runtime) ||
            !QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner) ||
            !QDir().mkpath(path(QStringLiteral("tmp"))))
            qFatal("cannot make the rig's folders");
        extraEnvironment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        extraEnvironment.insert(QStringLiteral("TMPDIR"), path(QStringLiteral("tmp")));
        return path(QStringLiteral("tmp/velmora-%1").arg(::getuid()));
    }

    QMap<QString, QString> extraEnvironment;
    QStringList removedEnvironment;
    // Where the instance's socket is made.
    QString socketFolder;
    // The open-file limit of the processes started from now on; 0 keeps the test's own.
    rlim_t fileLimit = 0;
    // The one processor the processes started from now on run on; -1 leaves them free.
    int processor = -1;

    QString path(const QString& relative) const { return dir_.filePath(relative); }

    // The name of the socket file the launches of this rig meet at.
    QString socketFileName() const
    {
        const QByteArray key = QFile::encodeName(path(QStringLiteral("data/Velmora/config.json")));
        return QStringLiteral("velmora-%1-%2.sock")
            .arg(::getuid())
            .arg(QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(12)));
    }

    // The longest socket path below the rig's home: the fallback folder under a
    // temporary folder there ("tmp"), as longRuntimeFolder lays it out.
    static qsizetype deepestSocketBelowHome()
    {
        return QFile::encodeName(QStringLiteral("/tmp/velmora-%1/velmora-%1-123456789abc.sock").arg(::getuid())).size();
    }

    // The running instance's socket.
    QString socketPath() const
    {
        const QStringList found = QDir(socketFolder).entryList({QStringLiteral("*.sock")}, QDir::System);
        return found.size() == 1 ? QDir(socketFolder).filePath(found.first()) : QString();
    }

    QProcess* start(const QStringList& arguments, bool display = true, const QString& program = binary())
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment(display));
        if (fileLimit || processor >= 0) {
            process->setChildProcessModifier([limit = fileLimit, cpu = processor] {
                if (limit) {
                    const rlimit lowered{limit, limit};
                    ::setrlimit(RLIMIT_NOFILE, &lowered);
                }
                if (cpu >= 0) {
                    cpu_set_t one;
                    CPU_ZERO(&one);
                    CPU_SET(cpu, &one);
                    ::sched_setaffinity(0, sizeof(one), &one);
                }
            });
        }
        process->start(program, arguments);
        process->waitForStarted();
        processes_.push_back(std::move(process));
        return processes_.back().get();
    }

    struct Result {
        bool finished = false;
        int status = -1;
        QString err;
    };

    // A launch that is expected to end by itself.
    Result run(const QStringList& arguments, bool display = true, const QString& program = binary())
    {
        QProcess* p = start(arguments, display, program);
        Result r;
        r.finished = p->waitForFinished(kFinishMs);
        r.status = p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
        r.err = QString::fromUtf8(p->readAllStandardError());
        return r;
    }

    // Name → ID of the stored virtual displays.
    QMap<QString, QString> virtualDisplays() const
    {
        QFile file(dir_.filePath(QStringLiteral("data/Velmora/config.json")));
        QMap<QString, QString> out;
        if (!file.open(QIODevice::ReadOnly))
            return out;
        const QJsonArray list = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("virtualDisplays")).toArray();
        for (const QJsonValue& v : list)
            out.insert(v.toObject().value(QStringLiteral("name")).toString(), v.toObject().value(QStringLiteral("id")).toString());
        return out;
    }

    // Name → brightness level stored for each virtual display that has one.
    QMap<QString, double> virtualDisplayLevels() const
    {
        QFile file(dir_.filePath(QStringLiteral("data/Velmora/config.json")));
        QMap<QString, double> out;
        if (!file.open(QIODevice::ReadOnly))
            return out;
        const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
        const QJsonObject perDisplay = root.value(QStringLiteral("perDisplay")).toObject();
        for (const QJsonValue& v : root.value(QStringLiteral("virtualDisplays")).toArray()) {
            const QJsonObject screen = v.toObject();
            const QString key = QStringLiteral("%1-%2-%3")
                                    .arg(screen.value(QStringLiteral("vendorID")).toInteger())
                                    .arg(screen.value(QStringLiteral("productID")).toInteger())
                                    .arg(screen.value(QStringLiteral("serialNum")).toInteger());
            const QJsonValue level = perDisplay.value(key).toObject().value(QStringLiteral("brightness"));
            if (level.isDouble())
                out.insert(screen.value(QStringLiteral("name")).toString(), level.toDouble());
        }
        return out;
    }

    // Starts the first instance in the foreground (a launch without URLs) and, once it has
    // taken its name, hands it a create-virtual URL and waits until that is stored.
    QProcess* startInstance(const QString& virtualName)
    {
        QProcess* p = start({});
        for (QDeadlineTimer deadline(kStartMs); !deadline.hasExpired() && socketPath().isEmpty();)
            if (p->waitForFinished(20))
                return p;
        run({QStringLiteral("velmora://create-virtual?name=") + virtualName});
        for (QDeadlineTimer deadline(kStartMs); !deadline.hasExpired() && !virtualDisplays().contains(virtualName);)
            QThread::msleep(20);
        return p;
    }

private:
    testsupport::ShortFolder dir_;
    std::vector<std::unique_ptr<QProcess>> processes_;
};

// The brightness level a launch of endingInstanceCarriesOutWhatItAccepted sets on its
// k-th screen: one of its own for every screen.
double levelOf(int launch, int screen)
{
    return 0.3 + (launch * 2 + screen) / 100.0;
}

QStringList lines(const QString& text)
{
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

sockaddr_un socketAddress(const QString& path)
{
    const QByteArray bytes = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bytes.constData(), std::min(size_t(bytes.size()), sizeof(address.sun_path) - 1));
    return address;
}

// A process of another user, forked from this one (so it needs no program that user can
// reach): it makes the folders given, listens at the socket paths given, and passes every
// byte a client sends through a pipe to this process, answering "ok" as an instance
// would. Needs root; pid 0 when it cannot be made.
struct Impostor {
    pid_t pid = 0;
    int received = -1; // read end of the pipe

    Impostor(const QStringList& folders, const QStringList& sockets)
    {
        const passwd* nobody = ::getpwnam("nobody");
        int pipeEnds[2];
        if (::geteuid() != 0 || !nobody || ::pipe2(pipeEnds, O_CLOEXEC) != 0)
            return;
        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;
        std::vector<QByteArray> folderPaths;
        for (const QString& folder : folders)
            folderPaths.push_back(QFile::encodeName(folder));
        std::vector<sockaddr_un> addresses;
        for (const QString& socket : sockets)
            addresses.push_back(socketAddress(socket));
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            // Only calls that are safe after fork from here on.
            ::close(pipeEnds[0]);
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(1);
            for (const QByteArray& folder : folderPaths)
                ::mkdir(folder.constData(), 0700);
            pollfd listening[8];
            nfds_t count = 0;
            for (const sockaddr_un& address : addresses) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
                    ::listen(fd, 16) != 0)
                    ::_exit(2);
                listening[count++] = {fd, POLLIN, 0};
            }
            ::close(ready[1]); // all set up
            for (;;) {
                if (::poll(listening, count, -1) <= 0)
                    continue;
                for (nfds_t i = 0; i < count; ++i) {
                    if (!(listening[i].revents & POLLIN))
                        continue;
                    const int client = ::accept(listening[i].fd, nullptr, nullptr);
                    if (client < 0)
                        continue;
                    char buffer[4096];
                    const ssize_t got = ::read(client, buffer, sizeof(buffer));
                    if (got > 0) {
                        [[maybe_unused]] const ssize_t passed = ::write(pipeEnds[1], buffer, size_t(got));
                    }
                    [[maybe_unused]] const ssize_t answered = ::write(client, "ok\n", 3);
                    ::close(client);
                }
            }
        }
        ::close(pipeEnds[1]);
        ::close(ready[1]);
        received = pipeEnds[0];
        char byte;
        [[maybe_unused]] const ssize_t done = ::read(ready[0], &byte, 1); // EOF once set up
        ::close(ready[0]);
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid)
            pid = 0; // it could not set itself up
    }
    ~Impostor()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (received >= 0)
            ::close(received);
    }
    // What clients sent it so far.
    QByteArray takeReceived() const
    {
        QByteArray all;
        ::fcntl(received, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        for (ssize_t got; (got = ::read(received, buffer, sizeof(buffer))) > 0;)
            all.append(buffer, got);
        return all;
    }
};

// An instance as a launch meets it while it quits, at the socket and with the instance
// lock the app uses: it takes a request, gives its name up and hangs up without an
// answer; a moment later it ends (lets the instance lock go). One that keeps hanging up
// stays, name and lock, until it goes.
class HangingUpInstance {
public:
    HangingUpInstance(const QString& socket, bool keepsHangingUp)
        : path_(QFile::encodeName(socket)), keepsHangingUp_(keepsHangingUp)
    {
        lock_ = ::open((path_ + ".instance").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = socketAddress(socket);
        ready = lock_ >= 0 && ::flock(lock_, LOCK_EX | LOCK_NB) == 0 && listening_ >= 0 &&
                ::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                ::listen(listening_, 16) == 0;
        if (ready)
            thread_ = std::thread([this] { serve(); });
    }
    ~HangingUpInstance()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listening_ >= 0)
            ::close(listening_);
        if (lock_ >= 0)
            ::close(lock_);
    }

    bool ready = false;
    std::atomic<int> hungUp{0};

private:
    void serve()
    {
        while (!done_) {
            pollfd incoming{listening_, POLLIN, 0};
            if (::poll(&incoming, 1, 50) <= 0)
                continue;
            const int client = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // The whole request, so that the launch is waiting for its answer.
            QByteArray request;
            for (QDeadlineTimer deadline(kFinishMs); !request.endsWith("end\n") && !deadline.hasExpired();) {
                pollfd more{client, POLLIN, 0};
                char buffer[4096];
                if (::poll(&more, 1, 50) <= 0)
                    continue;
                const ssize_t got = ::read(client, buffer, sizeof(buffer));
                if (got <= 0)
                    break;
                request.append(buffer, got);
            }
            if (!keepsHangingUp_) {
                // As the app quits: no launch reaches it any more, then the ones it held go.
                ::close(listening_);
                listening_ = -1;
                ::unlink(path_.constData());
            }
            ::close(client);
            ++hungUp;
            if (!keepsHangingUp_) {
                QThread::msleep(200); // carrying out what it had taken
                ::close(lock_);
                lock_ = -1;
                return;
            }
        }
    }

    QByteArray path_;
    bool keepsHangingUp_;
    int lock_ = -1;
    int listening_ = -1;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

} // namespace

class LaunchHandOverTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        if (!QFileInfo::exists(LaunchRig::binary()))
            QSKIP("VelmoraApp not built");
    }

    // A first launch that becomes the instance (it shows the settings, so it stays in the
    // foreground) acts on its own URL (typed with a raw space, as desktops hand it over);
    // a later launch hands its URL over and ends at once.
    void launchURLsRunAndLaterLaunchesHandOver()
    {
        LaunchRig rig;
        QProcess* first = rig.start({QStringLiteral("--show-settings"), QStringLiteral("velmora://create-virtual?name=My Pad")});
        QTRY_VERIFY2_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("My Pad")),
                                  "the first launch's URL was not run", kStartMs);
        const QString id = rig.virtualDisplays().value(QStringLiteral("My Pad"));

        const LaunchRig::Result second = rig.run({QStringLiteral("velmora://destroy-virtual?id=") + id});
        QVERIFY(second.finished);
        QCOMPARE(second.status, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.virtualDisplays().contains(QStringLiteral("My Pad")), kFinishMs);
        QCOMPARE(first->state(), QProcess::Running);
    }

    // A script or a terminal without any display still hands over; with nobody to hand
    // over to, it says so.
    void handOverNeedsNoDisplay()
    {
        LaunchRig rig;
        const LaunchRig::Result alone = rig.run({QStringLiteral("velmora://create-virtual?name=Alone")}, false);
        QVERIFY(alone.finished);
        QCOMPARE(alone.status, 1);
        QCOMPARE(lines(alone.err).size(), 1);
        QVERIFY2(alone.err.contains(QStringLiteral("no display")), qPrintable(alone.err));

        QProcess* first = rig.startInstance(QStringLiteral("First"));
        const LaunchRig::Result headless = rig.run({QStringLiteral("velmora://create-virtual?name=Headless")}, false);
        QVERIFY(headless.finished);
        QCOMPARE(headless.status, 0);
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("Headless")), kFinishMs);
        QCOMPARE(first->state(), QProcess::Running);
    }

    void unreadableURLIsReported()
    {
        LaunchRig rig;
        const LaunchRig::Result r = rig.run({QStringLiteral("velmora://[bad")});
        QVERIFY(r.finished);
        QCOMPARE(r.status, 1);
        QVERIFY2(r.err.contains(QStringLiteral("velmora://[bad")), qPrintable(r.err));
    }

    // A stopped instance keeps its place: the launch ends by itself and, once the instance
    // runs again, later launches still reach it. The instance is watched while the launch
    // runs: a launch that met an instance which ran meanwhile proves nothing.
    void stoppedInstanceIsNotTakenOver()
    {
        LaunchRig rig;
        QProcess* first = rig.startInstance(QStringLiteral("First"));
        QVERIFY(rig.virtualDisplays().contains(QStringLiteral("First")));
        const qint64 pid = first->processId();
        QVERIFY(stopProcess(*first));
        std::atomic<bool> launching{true};
        std::atomic<bool> ran{false};
        std::thread watch([&] {
            while (launching) {
                if (!isStopped(pid))
                    ran = true;
                QThread::usleep(200);
            }
        });
        const LaunchRig::Result blocked = rig.run({QStringLiteral("velmora://create-virtual?name=Blocked")});
        launching = false;
        watch.join();
        QVERIFY(testsupport::signalWhileRunning(*first, SIGCONT));
        QVERIFY2(!ran, "the instance ran while it was to be held stopped");
        QVERIFY(blocked.finished);
        QCOMPARE(blocked.status, 1);
        QCOMPARE(lines(blocked.err).size(), 1);
        QVERIFY2(blocked.err.contains(QStringLiteral("did not answer")), qPrintable(blocked.err));
        // A script that retries on status 1 must learn that the request may still run.
        QVERIFY2(blocked.err.contains(QStringLiteral("may still carry out the request")), qPrintable(blocked.err));
        // The request it did not answer waits in its socket and runs once it goes on.
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("Blocked")), kFinishMs);

        const LaunchRig::Result later = rig.run({QStringLiteral("velmora://create-virtual?name=Later")});
        QVERIFY(later.finished);
        QCOMPARE(later.status, 0);
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("Later")), kFinishMs);
        QCOMPARE(first->state(), QProcess::Running);
    }

    // A rig ends its own processes and signals nothing else: not a process of its process
    // group that another test holds stopped (ctest runs every test in one group, and so
    // does a script that runs two suites side by side), whatever its launches left.
    void endingARigLeavesOtherProcessesAlone()
    {
        QProcess bystander;
        bystander.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(bystander.waitForStarted());
        QVERIFY(stopProcess(bystander));
        {
            LaunchRig rig;
            QProcess* first = rig.startInstance(QStringLiteral("First"));
            QVERIFY(rig.virtualDisplays().contains(QStringLiteral("First")));
            QCOMPARE(rig.run({QStringLiteral("velmora://[bad")}).status, 1);
            QVERIFY(first->state() == QProcess::Running);
        }
        const bool stillStopped = isStopped(bystander.processId());
        bystander.kill();
        bystander.waitForFinished();
        QVERIFY2(stillStopped, "ending the rig continued a process that was not its own");
    }

    void oversizedRequestEndsTheLaunch()
    {
        LaunchRig rig;
        QProcess* first = rig.startInstance(QStringLiteral("First"));
        const QString huge = QString(70 * 1024, QLatin1Char('x'));
        const LaunchRig::Result r = rig.run({QStringLiteral("velmora://create-virtual?name=") + huge});
        QVERIFY(r.finished);
        QCOMPARE(r.status, 1);
        QCOMPARE(lines(r.err).size(), 1);
        QVERIFY2(r.err.contains(QStringLiteral("too large")), qPrintable(r.err));
        QCOMPARE(first->state(), QProcess::Running);
        // The instance still answers, and the huge request never ran.
        QCOMPARE(rig.run({QStringLiteral("velmora://create-virtual?name=After")}).status, 0);
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("After")), kFinishMs);
        QVERIFY(!rig.virtualDisplays().contains(huge));
    }

    // The same bound as for a handed-over request, so a URL is never run or refused
    // depending on whether the app already runs.
    void oversizedURLOfAFirstLaunchIsRefused()
    {
        LaunchRig rig;
        const QString huge = QString(70 * 1024, QLatin1Char('x'));
        const LaunchRig::Result r = rig.run({QStringLiteral("velmora://create-virtual?name=") + huge});
        QVERIFY2(r.finished, "the launch started an instance for an oversized URL");
        QCOMPARE(r.status, 1);
        QCOMPARE(lines(r.err).size(), 1);
        QVERIFY2(r.err.contains(QStringLiteral("too large")), qPrintable(r.err));
        QVERIFY(rig.virtualDisplays().isEmpty());
    }

    // Twenty launches released at the same moment, beside a running instance or with none:
    // each ends by itself with status 0, one instance remains, and every URL was acted on.
    // Also with everything on one processor that a busy program shares: launches waiting
    // for the one that starts the instance must leave it the processor, and none may give
    // up while the queue ahead of it moves.
    void parallelLaunchesAllHandOver_data()
    {
        QTest::addColumn<bool>("instanceFirst");
        QTest::addColumn<bool>("busyProcessor");
        QTest::newRow("an instance running") << true << false;
        QTest::newRow("no instance at first") << false << false;
        QTest::newRow("an instance running, one busy processor") << true << true;
        QTest::newRow("no instance at first, one busy processor") << false << true;
    }

    void parallelLaunchesAllHandOver()
    {
        QFETCH(bool, instanceFirst);
        QFETCH(bool, busyProcessor);
        constexpr int kLaunches = 20;
        LaunchRig rig;
        QString processor;
        if (busyProcessor) {
            rig.processor = lastProcessor();
            QVERIFY(rig.processor >= 0);
            processor = QString::number(rig.processor);
            QProcess* busy = rig.start({QStringLiteral("-c"), QStringLiteral("while :; do :; done")}, true,
                                       QStringLiteral("/bin/sh"));
            QCOMPARE(busy->state(), QProcess::Running);
            QCOMPARE(allowedProcessors(busy->processId()), processor);
        }
        QProcess* instance = instanceFirst ? rig.startInstance(QStringLiteral("First")) : nullptr;
        QVERIFY(!instance || instance->state() == QProcess::Running);

        const QString barrier = rig.path(QStringLiteral("barrier"));
        QVERIFY(QDir().mkpath(barrier));
        rig.extraEnvironment.insert(QStringLiteral("VELMORA_TEST_LAUNCH_BARRIER"), barrier);
        QList<QProcess*> launches;
        for (int i = 0; i < kLaunches; ++i)
            launches << rig.start({QStringLiteral("velmora://create-virtual?name=P%1").arg(i)});
        // All of them are up and waiting just before their hand-over before any goes on:
        // they run side by side.
        QTRY_COMPARE_WITH_TIMEOUT(QDir(barrier).entryList({QStringLiteral("ready-*")}, QDir::Files).size(), kLaunches,
                                  kBurstMs);
        for (QProcess* p : launches) {
            QCOMPARE(p->state(), QProcess::Running);
            if (busyProcessor)
                QCOMPARE(allowedProcessors(p->processId()), processor);
        }
        QFile go(QDir(barrier).filePath(QStringLiteral("go")));
        QVERIFY(go.open(QIODevice::WriteOnly));
        go.close();

        // Every launch ends by itself: with no instance at first, one of them starts it in
        // the background. The limit only catches a hang: each launch bounds its own waits.
        QDeadlineTimer deadline(kBurstMs);
        auto ended = [&] {
            return std::count_if(launches.begin(), launches.end(),
                                 [](QProcess* p) { return p->state() == QProcess::NotRunning; });
        };
        const int expectedEnded = kLaunches;
        while (ended() < expectedEnded && !deadline.hasExpired())
            QTest::qWait(20);
        QStringList failures;
        for (QProcess* p : launches) {
            if (p->state() != QProcess::NotRunning)
                continue;
            if (p->exitStatus() != QProcess::NormalExit || p->exitCode() != 0)
                failures << QStringLiteral("status %1: %2").arg(p->exitCode()).arg(QString::fromUtf8(p->readAllStandardError()));
        }
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
        QCOMPARE(ended(), expectedEnded);
        QCOMPARE(rig.appProcesses().size(), 1);
        if (instance)
            QCOMPARE(instance->state(), QProcess::Running);

        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().size() == kLaunches + (instanceFirst ? 1 : 0), kStartMs);
        for (int i = 0; i < kLaunches; ++i)
            QVERIFY2(rig.virtualDisplays().contains(QStringLiteral("P%1").arg(i)), qPrintable(QString::number(i)));
    }

    // Idle connections past what the instance holds: it keeps at most its cap of them
    // open (a share of its open-file limit, at most 64), keeps listening under its name,
    // and a later launch is still handed over instead of starting a second one. Under a
    // tight limit the flood also goes past the descriptors the instance has.
    void connectionFloodLeavesOneInstance_data()
    {
        QTest::addColumn<int>("instanceLimit");
        QTest::addColumn<int>("cap");
        QTest::newRow("tight open-file limit") << 256 << 32;
        QTest::newRow("generous open-file limit") << 4096 << 64;
    }

    void connectionFloodLeavesOneInstance()
    {
        QFETCH(int, instanceLimit);
        QFETCH(int, cap);
        constexpr int kFlood = 400;
        rlimit own{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &own) == 0);
        if (own.rlim_cur != RLIM_INFINITY && own.rlim_cur < rlim_t(kFlood + 100))
            QSKIP("this test's own open-file limit is too low for the flood");
        if (own.rlim_max != RLIM_INFINITY && own.rlim_max < rlim_t(instanceLimit))
            QSKIP("the open-file limit cannot be raised that far here");
        LaunchRig rig;
        rig.fileLimit = rlim_t(instanceLimit);
        QProcess* first = rig.startInstance(QStringLiteral("First"));
        rig.fileLimit = 0;
        QCOMPARE(first->state(), QProcess::Running);
        const QByteArray path = QFile::encodeName(rig.socketPath());
        QVERIFY(!path.isEmpty());
        const int before = openDescriptors(first->processId());
        int most = before;

        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        std::vector<int> flood;
        const auto closeFlood = qScopeGuard([&] {
            for (int fd : flood)
                ::close(fd);
        });
        QString stoppedBy;
        QDeadlineTimer deadline(kStartMs);
        while (int(flood.size()) < kFlood && stoppedBy.isEmpty() && !deadline.hasExpired()) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            QVERIFY(fd >= 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
                flood.push_back(fd);
                if (flood.size() % 8 == 0)
                    most = std::max(most, openDescriptors(first->processId()));
                continue;
            }
            const int error = errno;
            ::close(fd);
            if (error == EAGAIN) // the queue is full until the instance accepts
                QThread::msleep(2);
            else
                stoppedBy = QString::fromLocal8Bit(std::strerror(error));
        }
        QVERIFY2(stoppedBy.isEmpty(), qPrintable(QStringLiteral("the instance stopped listening after %1 connections: %2")
                                                     .arg(flood.size())
                                                     .arg(stoppedBy)));
        QCOMPARE(int(flood.size()), kFlood);
        most = std::max(most, openDescriptors(first->processId()));
        // A few to spare for what the app opens meanwhile (a configuration write).
        QVERIFY2(most <= before + cap + 8, qPrintable(QStringLiteral("%1 descriptors open during the flood, %2 before")
                                                          .arg(most)
                                                          .arg(before)));

        const LaunchRig::Result later = rig.run({QStringLiteral("velmora://create-virtual?name=After flood")});
        QVERIFY2(later.finished, "the launch became a second instance");
        QVERIFY2(later.status == 0, qPrintable(later.err));
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("After flood")), kFinishMs);
        QCOMPARE(first->state(), QProcess::Running);
    }


    // Launches released as the instance is told to end, by a signal or by its Quit button:
    // each ends with status 0 and is carried out (the ending instance carries out what it
    // answered "ok" for; a launch it hangs up on, or that finds it gone, starts a new one),
    // or ends with status 1 and a line saying that nothing was run, and nothing was. Each
    // launch makes screens and sets their brightness: new screens bring new cards whose
    // level reads other threads answer, and the levels are written on the brightness
    // executors, so work is in flight on several threads as the instance ends.
    void endingInstanceCarriesOutWhatItAccepted_data()
    {
        QTest::addColumn<int>("signal"); // SIGUSR1: the Quit button, through the test switch
        // Whether the signal goes as the launches are released (so that some meet the
        // instance while it stops answering) or once the first of them has its answer.
        QTest::addColumn<bool>("withTheRelease");
        QTest::newRow("SIGTERM") << int(SIGTERM) << false;
        QTest::newRow("SIGINT") << int(SIGINT) << false;
        QTest::newRow("SIGHUP") << int(SIGHUP) << false;
        QTest::newRow("Quit button") << int(SIGUSR1) << false;
        QTest::newRow("SIGTERM as the launches are released") << int(SIGTERM) << true;
        QTest::newRow("Quit button as the launches are released") << int(SIGUSR1) << true;
    }

    void endingInstanceCarriesOutWhatItAccepted()
    {
        QFETCH(int, signal);
        QFETCH(bool, withTheRelease);
        constexpr int kLaunches = 20;
        constexpr int kScreensPerLaunch = 2;
        bool overlapped = false;
        for (int attempt = 0; attempt < 3 && !overlapped; ++attempt) {
            LaunchRig rig;
            rig.extraEnvironment.insert(QStringLiteral("VELMORA_TEST_QUIT_ON_SIGUSR1"), QStringLiteral("1"));
            QProcess* instance = rig.startInstance(QStringLiteral("First"));
            QVERIFY(rig.virtualDisplays().contains(QStringLiteral("First")));
            QCOMPARE(instance->state(), QProcess::Running);

            const QString barrier = rig.path(QStringLiteral("barrier"));
            QVERIFY(QDir().mkpath(barrier));
            rig.extraEnvironment.insert(QStringLiteral("VELMORA_TEST_LAUNCH_BARRIER"), barrier);
            QList<QProcess*> launches;
            // Several screens per launch: the instance answers faster than it makes them, so
            // answered requests wait for the main thread when the signal comes.
            for (int i = 0; i < kLaunches; ++i) {
                QStringList urls;
                for (int k = 0; k < kScreensPerLaunch; ++k) {
                    const QString name = QStringLiteral("L%1-%2").arg(i).arg(k);
                    urls << QStringLiteral("velmora://create-virtual?name=") + name
                         << QStringLiteral("velmora://set-brightness?display=%1&value=%2").arg(name).arg(levelOf(i, k));
                }
                launches << rig.start(urls);
            }
            QTRY_COMPARE_WITH_TIMEOUT(QDir(barrier).entryList({QStringLiteral("ready-*")}, QDir::Files).size(),
                                      kLaunches, kStartMs);
            QFile go(QDir(barrier).filePath(QStringLiteral("go")));
            QVERIFY(go.open(QIODevice::WriteOnly));
            go.close();
            const auto endedCount = [&] {
                return int(std::count_if(launches.begin(), launches.end(), [](QProcess* p) {
                    return p->state() == QProcess::NotRunning || p->waitForFinished(0);
                }));
            };
            // Otherwise the signal goes as soon as the first launch has its answer, while
            // others still wait for theirs.
            if (!withTheRelease) {
                QDeadlineTimer firstAnswer(kStartMs);
                while (endedCount() == 0 && !firstAnswer.hasExpired())
                    QThread::usleep(200);
                QVERIFY2(endedCount() > 0, "no launch ended within a minute of the release");
            }
            QVERIFY(testsupport::signalWhileRunning(*instance, signal));
            const int endedBefore = endedCount();
            overlapped = endedBefore < kLaunches;

            QVERIFY2(instance->waitForFinished(kBurstMs), "the instance did not end after the signal");
            QCOMPARE(instance->exitStatus(), QProcess::NormalExit);
            QStringList carriedOut;
            QStringList notCarriedOut;
            QStringList refusedUnclearly;
            QStringList notRun;
            for (int i = 0; i < kLaunches; ++i) {
                QVERIFY2(launches[i]->state() == QProcess::NotRunning || launches[i]->waitForFinished(kBurstMs),
                         "a launch did not end by itself");
                QStringList screens;
                for (int k = 0; k < kScreensPerLaunch; ++k)
                    screens << QStringLiteral("L%1-%2").arg(i).arg(k);
                if (launches[i]->exitStatus() == QProcess::NormalExit && launches[i]->exitCode() == 0) {
                    carriedOut << screens;
                    continue;
                }
                const QString err = QString::fromUtf8(launches[i]->readAllStandardError());
                if (launches[i]->exitStatus() == QProcess::NormalExit && launches[i]->exitCode() == 1 &&
                    lines(err).size() == 1 && err.contains(QStringLiteral("nothing was run")))
                    notRun << screens;
                else
                    refusedUnclearly << QStringLiteral("L%1 (status %2): %3").arg(i).arg(launches[i]->exitCode()).arg(err);
            }
            QVERIFY2(refusedUnclearly.isEmpty(), qPrintable(refusedUnclearly.join(QLatin1Char('\n'))));
            // Launches after the end are carried out by the instance one of them started.
            notCarriedOut = carriedOut;
            for (QDeadlineTimer stored(kBurstMs); !notCarriedOut.isEmpty() && !stored.hasExpired(); QThread::msleep(50)) {
                const QMap<QString, QString> screens = rig.virtualDisplays();
                notCarriedOut.removeIf([&screens](const QString& name) { return screens.contains(name); });
            }
            QVERIFY2(notCarriedOut.isEmpty(),
                     qPrintable(QStringLiteral("told ok but never carried out: %1 (%2 launches had ended at the signal)")
                                    .arg(notCarriedOut.join(QLatin1Char(' ')))
                                    .arg(endedBefore)));
            // Their levels too: written on other threads than the one that took the request.
            QStringList levelsNotKept = carriedOut;
            for (QDeadlineTimer stored(kBurstMs); !levelsNotKept.isEmpty() && !stored.hasExpired(); QThread::msleep(50)) {
                const QMap<QString, double> levels = rig.virtualDisplayLevels();
                levelsNotKept.removeIf([&levels](const QString& name) {
                    const qsizetype dash = name.indexOf(QLatin1Char('-'));
                    const double expected = levelOf(name.mid(1, dash - 1).toInt(), name.mid(dash + 1).toInt());
                    return levels.contains(name) && std::abs(levels.value(name) - expected) < 1e-9;
                });
            }
            QVERIFY2(levelsNotKept.isEmpty(), qPrintable(QStringLiteral("told ok but the level was never kept: %1")
                                                             .arg(levelsNotKept.join(QLatin1Char(' ')))));
            const QMap<QString, QString> stored = rig.virtualDisplays();
            for (const QString& name : std::as_const(notRun))
                QVERIFY2(!stored.contains(name), qPrintable(name + QStringLiteral(" was run after all")));
            QVERIFY(rig.appProcesses().size() <= 1);
        }
        QVERIFY2(overlapped, "every launch had ended before the signal in every try");
    }

    // A launch that an instance hangs up on as it quits was not carried out: it goes on
    // as a launch that finds no instance (starts one and hands over), once; when that
    // fails too, one line says that nothing was run.
    void launchMeetingAQuittingInstance_data()
    {
        QTest::addColumn<bool>("keepsHangingUp");
        QTest::newRow("the instance ends") << false;
        QTest::newRow("it hangs up again") << true;
    }

    void launchMeetingAQuittingInstance()
    {
        QFETCH(bool, keepsHangingUp);
        LaunchRig rig;
        HangingUpInstance quitting(QDir(rig.socketFolder).filePath(rig.socketFileName()), keepsHangingUp);
        QVERIFY(quitting.ready);
        const LaunchRig::Result r = rig.run({QStringLiteral("velmora://create-virtual?name=Met")});
        QVERIFY2(r.finished, "the launch held its caller");
        if (!keepsHangingUp) {
            QCOMPARE(quitting.hungUp.load(), 1);
            QVERIFY2(r.status == 0, qPrintable(r.err));
            QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("Met")), kFinishMs);
            QCOMPARE(rig.appProcesses().size(), 1);
            return;
        }
        QCOMPARE(quitting.hungUp.load(), 2); // the first try and the one after it
        QCOMPARE(r.status, 1);
        QCOMPARE(lines(r.err).size(), 1);
        QVERIFY2(r.err.contains(QStringLiteral("nothing was run")), qPrintable(r.err));
        QVERIFY(rig.appProcesses().isEmpty());
        QVERIFY(rig.virtualDisplays().isEmpty());
    }

    // The socket file removed from under a live instance: a launch right then waits for
    // the instance to take its name back and hands over to it; never a second instance.
    void removedSocketLeavesOneInstance()
    {
        LaunchRig rig;
        QProcess* first = rig.startInstance(QStringLiteral("First"));
        const QString socket = rig.socketPath();
        QVERIFY(!socket.isEmpty());
        QVERIFY(QFile::remove(socket));
        const LaunchRig::Result later = rig.run({QStringLiteral("velmora://create-virtual?name=Later")});
        QVERIFY2(later.finished, "the launch held its caller");
        QVERIFY2(later.status == 0, qPrintable(later.err));
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("Later")), kFinishMs);
        QCOMPARE(first->state(), QProcess::Running);
        QCOMPARE(rig.appProcesses(), QList<qint64>{first->processId()});
    }

    // A client that sends its request a byte at a time loses its connection after a few
    // seconds, however steadily it sends.
    void slowClientLosesItsConnection()
    {
        LaunchRig rig;
        QProcess* first = rig.startInstance(QStringLiteral("First"));
        const sockaddr_un address = socketAddress(rig.socketPath());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        const auto closeClient = qScopeGuard([fd] { ::close(fd); });
        QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        const QByteArray request = "url velmora://create-virtual?name=" + QByteArray(64 * 1024, 'd') + "\nend\n";
        bool dropped = false;
        qsizetype sent = 0;
        for (QDeadlineTimer deadline(kStartMs); !dropped && !deadline.hasExpired() && sent < request.size();) {
            if (::send(fd, request.constData() + sent, 1, MSG_NOSIGNAL) != 1) {
                dropped = true;
                break;
            }
            ++sent;
            pollfd hangUp{fd, POLLIN, 0};
            if (::poll(&hangUp, 1, 10) > 0) {
                char byte;
                dropped = ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
            }
        }
        QVERIFY2(dropped, qPrintable(QStringLiteral("the instance kept a connection sending a byte every 10 ms for a "
                                                    "minute (%1 bytes)")
                                         .arg(sent)));
        QCOMPARE(first->state(), QProcess::Running);
        QCOMPARE(rig.run({QStringLiteral("velmora://create-virtual?name=After")}).status, 0);
    }


    // Without a runtime folder, another local user who made the folder Qt would use, or
    // the fallback folder itself, and listens at the names a launch would try, receives
    // nothing: the launch meets only in a folder of its user's own, or ends with status 1.
    void otherUsersFoldersAreNeverUsed_data()
    {
        QTest::addColumn<bool>("fallbackTaken"); // the other user made velmora-<uid> too
        QTest::newRow("another user's runtime folder") << false;
        QTest::newRow("another user's fallback folder") << true;
    }

    void otherUsersFoldersAreNeverUsed()
    {
        QFETCH(bool, fallbackTaken);
        if (::geteuid() != 0 || !::getpwnam("nobody"))
            QSKIP("acting as another user needs root and a user \"nobody\"");
        // A shared temporary folder like /tmp, outside the rig (whose folder may sit where
        // the other user cannot go), with room for the socket in the fallback folder.
        const testsupport::ShortFolder shared(LaunchRig::deepestSocketBelowHome(), testsupport::ShortFolder::Reach::everyone);
        QVERIFY2(shared.isValid(), qPrintable(shared.why()));
        QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 01777) == 0);
        LaunchRig rig;
        rig.removedEnvironment << QStringLiteral("XDG_RUNTIME_DIR");
        rig.extraEnvironment.insert(QStringLiteral("TMPDIR"), shared.path());
        const QString file = rig.socketFileName();
        const QString runtime = shared.filePath(QStringLiteral("runtime-") + QString::fromLocal8Bit(::getpwuid(::getuid())->pw_name));
        const QString own = shared.filePath(QStringLiteral("velmora-%1").arg(::getuid()));
        QStringList folders{runtime};
        QStringList sockets{shared.filePath(file)};
        if (fallbackTaken) {
            folders << own;
            sockets << QDir(own).filePath(file);
        }
        Impostor impostor(folders, sockets);
        QVERIFY2(impostor.pid > 0, "the other user's listener could not be set up");
        QCOMPARE(QFileInfo(runtime).ownerId(), ::getpwnam("nobody")->pw_uid);

        const LaunchRig::Result r = rig.run({QStringLiteral("velmora://create-virtual?name=Secret")});
        QVERIFY(r.finished);
        QCOMPARE(impostor.takeReceived(), QByteArray());
        if (fallbackTaken) {
            QCOMPARE(r.status, 1);
            QCOMPARE(lines(r.err).size(), 1);
            QVERIFY2(r.err.contains(own), qPrintable(r.err));
            QVERIFY(rig.appProcesses().isEmpty());
            QVERIFY(rig.virtualDisplays().isEmpty());
            return;
        }
        QVERIFY2(r.status == 0, qPrintable(r.err));
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("Secret")), kFinishMs);
        QCOMPARE(QFileInfo(own).ownerId(), ::getuid());
        QCOMPARE(QDir(own).entryList({QStringLiteral("*.sock")}, QDir::System).size(), 1);
        QCOMPARE(rig.appProcesses().size(), 1);
    }

    // With no instance running, a launch carrying only URLs (typed, or by xdg-open through
    // the installed entry) starts the instance in the background, hands the URLs over and
    // ends: the caller is not held, and the instance is in a session of its own with
    // none of the caller's standard streams.
    void urlLaunchDoesNotHoldItsCaller_data()
    {
        QTest::addColumn<bool>("byXdgOpen");
        QTest::newRow("typed") << false;
        QTest::newRow("xdg-open") << true;
    }

    void urlLaunchDoesNotHoldItsCaller()
    {
        QFETCH(bool, byXdgOpen);
        LaunchRig rig;
        QString program = LaunchRig::binary();
        QStringList arguments{QStringLiteral("velmora://create-virtual?name=Opened")};
        if (byXdgOpen) {
            program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
            if (program.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("xdg-mime")).isEmpty())
                QSKIP("xdg-utils not installed");
            const LaunchRig::Result installed =
                rig.run({QStringLiteral(VELMORA_SOURCE_DIR "/scripts/install-desktop-entry.sh"), LaunchRig::binary()},
                        true, QStringLiteral("bash"));
            QVERIFY2(installed.finished && installed.status == 0, qPrintable(installed.err));
            // xdg-open hands a URL to a handler only when it sees a display; none is used.
            rig.extraEnvironment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":velmora-test-none"));
        }
        const LaunchRig::Result opened = rig.run(arguments, true, program);
        QVERIFY2(opened.finished, "the launch held its caller");
        QVERIFY2(opened.status == 0, qPrintable(opened.err));
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("Opened")), kFinishMs);
        const QList<qint64> instances = rig.appProcesses();
        QCOMPARE(instances.size(), 1);
        QVERIFY(statFields(instances.first()).size() > 3);
        QCOMPARE(statFields(instances.first()).at(3).toLongLong(), instances.first()); // leads its own session
        for (int stream = 0; stream < 3; ++stream)
            QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/fd/%2").arg(instances.first()).arg(stream)).symLinkTarget(),
                     QStringLiteral("/dev/null"));
        // Later launches reach it.
        QCOMPARE(rig.run({QStringLiteral("velmora://create-virtual?name=Later")}).status, 0);
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("Later")), kFinishMs);
        QCOMPARE(rig.appProcesses(), instances);
    }

    // An argument that is neither an option nor a velmora: URL ends the launch before
    // anything runs; Qt's own options (with their values) are Qt's.
    void argumentsNotUnderstoodAreRefused_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("named"); // empty: the launch is accepted
        QTest::newRow("another scheme") << QStringList{QStringLiteral("notvelmora://x")} << QStringLiteral("notvelmora://x");
        QTest::newRow("unknown option")
            << QStringList{QStringLiteral("--show-setting"), QStringLiteral("velmora://create-virtual?name=X")}
            << QStringLiteral("--show-setting");
        QTest::newRow("a plain word") << QStringList{QStringLiteral("settings")} << QStringLiteral("settings");
        QTest::newRow("Qt option without its value") << QStringList{QStringLiteral("-platform")} << QStringLiteral("-platform");
        QTest::newRow("Qt options")
            << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("--style=fusion"),
                           QStringLiteral("-reverse"), QStringLiteral("VELMORA://create-virtual?name=X")}
            << QString();
    }

    void argumentsNotUnderstoodAreRefused()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, named);
        LaunchRig rig;
        const LaunchRig::Result r = rig.run(arguments);
        QVERIFY2(r.finished, "the launch held its caller");
        if (named.isEmpty()) {
            QVERIFY2(r.status == 0, qPrintable(r.err));
            QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("X")), kFinishMs);
            return;
        }
        QCOMPARE(r.status, 1);
        QCOMPARE(lines(r.err).size(), 1);
        QVERIFY2(r.err.contains(named), qPrintable(r.err));
        QVERIFY(rig.appProcesses().isEmpty());
        QVERIFY(!QFileInfo::exists(rig.path(QStringLiteral("data"))));
        QVERIFY(QDir(rig.socketFolder).isEmpty(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot));
    }

    // The set-up script installs an entry only for a program that is there to run.
    void installerRefusesWhatIsNotAProgram_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("missing") << QStringLiteral("missing");
        QTest::newRow("a folder") << QStringLiteral("folder");
        QTest::newRow("a file that cannot run") << QStringLiteral("file");
    }

    void installerRefusesWhatIsNotAProgram()
    {
        QFETCH(QString, what);
        LaunchRig rig;
        const QString program = rig.path(QStringLiteral("VelmoraApp"));
        if (what == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(program));
        } else if (what == QLatin1String("file")) {
            QFile file(program);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\n");
        }
        const LaunchRig::Result r = rig.run({QStringLiteral(VELMORA_SOURCE_DIR "/scripts/install-desktop-entry.sh"), program},
                                            true, QStringLiteral("bash"));
        QVERIFY(r.finished);
        QCOMPARE(r.status, 1);
        QVERIFY2(r.err.contains(program), qPrintable(r.err));
        QVERIFY(!QFileInfo::exists(rig.path(QStringLiteral("data/applications/velmora.desktop"))));
    }

    // A runtime folder so deep that the socket path does not fit a socket address: the
    // launches meet under a short name in a folder of the user's own, or, when that folder
    // cannot be trusted, end with status 1 and one line; never a second instance.
    void longRuntimeFolder_data()
    {
        QTest::addColumn<QString>("fallback"); // what is at the fallback folder beforehand
        QTest::newRow("nothing") << QString();
        QTest::newRow("a private folder") << QStringLiteral("private");
        QTest::newRow("a link to a folder") << QStringLiteral("link");
        QTest::newRow("a folder open to others") << QStringLiteral("open");
    }

    void longRuntimeFolder()
    {
        QFETCH(QString, fallback);
        LaunchRig rig;
        QString runtime = rig.path(QStringLiteral("deep"));
        while (QFile::encodeName(runtime).size() < 150)
            runtime += QStringLiteral("/a-long-folder-name");
        const QString own = rig.useRuntimeFolder(runtime);
        // Else the app rightly meets in the machine's own fallback folder, outside the rig.
        QVERIFY(testsupport::ShortFolder::fitsSocketAddress(QDir(own).filePath(rig.socketFileName())));
        const QFileDevice::Permissions privateMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
        if (fallback == QLatin1String("private")) {
            QVERIFY(QDir().mkpath(own));
            QVERIFY(QFile::setPermissions(own, privateMode));
        } else if (fallback == QLatin1String("link")) {
            QVERIFY(QDir().mkpath(rig.path(QStringLiteral("elsewhere"))));
            QVERIFY(QFile::setPermissions(rig.path(QStringLiteral("elsewhere")), privateMode));
            QVERIFY(QFile::link(rig.path(QStringLiteral("elsewhere")), own));
        } else if (fallback == QLatin1String("open")) {
            QVERIFY(QDir().mkpath(own));
            QVERIFY(QFile::setPermissions(own, privateMode | QFileDevice::ReadOther | QFileDevice::WriteOther |
                                                   QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                                   QFileDevice::WriteGroup | QFileDevice::ExeGroup));
        }

        if (fallback == QLatin1String("link") || fallback == QLatin1String("open")) {
            const LaunchRig::Result refused = rig.run({QStringLiteral("velmora://create-virtual?name=Refused")});
            QVERIFY2(refused.finished, "the launch started although later ones could not reach it");
            QCOMPARE(refused.status, 1);
            QCOMPARE(lines(refused.err).size(), 1);
            QVERIFY2(refused.err.contains(own), qPrintable(refused.err));
            QVERIFY(rig.virtualDisplays().isEmpty());
            return;
        }
        rig.socketFolder = own;
        QProcess* first = rig.startInstance(QStringLiteral("First"));
        QVERIFY(rig.virtualDisplays().contains(QStringLiteral("First")));
        const LaunchRig::Result later = rig.run({QStringLiteral("velmora://create-virtual?name=Later")});
        QVERIFY2(later.finished, "the later launch became a second instance");
        QVERIFY2(later.status == 0, qPrintable(later.err));
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("Later")), kFinishMs);
        QCOMPARE(first->state(), QProcess::Running);
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                                QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        QCOMPARE(QFileInfo(own).permissions() & others, QFileDevice::Permissions());
        QCOMPARE(QDir(own).entryList({QStringLiteral("*.sock")}, QDir::System).size(), 1);
    }

    // A runtime folder that puts the socket's path right at the edge of what a launch can
    // connect to: bind() takes a path of 107 bytes, but the launches' QLocalSocket does
    // not. The instance takes the runtime folder only where its launches reach it, else
    // the fallback folder, and a URL launch beside it is carried out either way.
    void socketPathAtTheEdgeIsReached_data()
    {
        QTest::addColumn<int>("length"); // bytes of the socket's path in the runtime folder
        QTest::addColumn<bool>("inRuntimeFolder");
        QTest::newRow("106 bytes") << 106 << true;
        QTest::newRow("107 bytes") << 107 << false;
        QTest::newRow("108 bytes") << 108 << false;
    }

    void socketPathAtTheEdgeIsReached()
    {
        QFETCH(int, length);
        QFETCH(bool, inRuntimeFolder);
        LaunchRig rig;
        const QString file = rig.socketFileName();
        const qsizetype runtimeBytes = length - 1 - QFile::encodeName(file).size();
        QString runtime = rig.path(QStringLiteral("run-"));
        QVERIFY(QFile::encodeName(runtime).size() <= runtimeBytes);
        runtime += QString(runtimeBytes - QFile::encodeName(runtime).size(), QLatin1Char('r'));
        QCOMPARE(QFile::encodeName(QDir(runtime).filePath(file)).size(), qsizetype(length));
        const QString own = rig.useRuntimeFolder(runtime);
        const auto socketIn = [](const QString& folder) {
            return !QDir(folder).entryList({QStringLiteral("*.sock")}, QDir::System).isEmpty();
        };

        QProcess* instance = rig.start({});
        QTRY_VERIFY_WITH_TIMEOUT(socketIn(runtime) || socketIn(own) || instance->state() == QProcess::NotRunning,
                                 kStartMs);
        QCOMPARE(instance->state(), QProcess::Running);
        const LaunchRig::Result launch = rig.run({QStringLiteral("velmora://create-virtual?name=Edge")});
        QVERIFY2(launch.finished, "the launch held its caller");
        QVERIFY2(launch.status == 0, qPrintable(launch.err));
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("Edge")), kFinishMs);
        QCOMPARE(rig.appProcesses(), QList<qint64>{instance->processId()});
        QCOMPARE(socketIn(runtime), inRuntimeFolder);
        QCOMPARE(socketIn(own), !inRuntimeFolder);
    }

    // The launcher entry as the set-up script installs it, opened by the generic xdg-open
    // (which takes the first word of Exec as it stands) and by gio, with the program at a
    // plain path and at ones that need quoting and escaping. When the data folder needs
    // quoting too, no plain link can be made: the script must say that xdg-open cannot
    // use the entry, which gio still opens.
    void installedEntryOpensURLs_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("dataFolderNeedsQuoting");
        QTest::newRow("build folder") << QString() << false;
        QTest::newRow("folder with a space") << QStringLiteral("my apps") << false;
        QTest::newRow("folder with a space and a percent sign") << QStringLiteral("my apps 100%") << false;
        QTest::newRow("data folder with a space too") << QStringLiteral("my apps") << true;
    }

    void installedEntryOpensURLs()
    {
        QFETCH(QString, folder);
        QFETCH(bool, dataFolderNeedsQuoting);
        const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
        const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
        const QString validate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
        if (xdgOpen.isEmpty() || gio.isEmpty() || validate.isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("xdg-mime")).isEmpty())
            QSKIP("xdg-utils, gio or desktop-file-utils not installed");
        LaunchRig rig;
        QString program = LaunchRig::binary();
        if (!folder.isEmpty()) {
            QVERIFY(QDir().mkpath(rig.path(folder)));
            program = rig.path(folder + QStringLiteral("/VelmoraApp"));
            QFile wrapper(program);
            QVERIFY(wrapper.open(QIODevice::WriteOnly));
            wrapper.write("#!/bin/sh\nexec '" + LaunchRig::binary().toUtf8() + "' \"$@\"\n");
            wrapper.close();
            QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        if (dataFolderNeedsQuoting) {
            // As with a home folder that holds a space; the programs reach the rig's data
            // folder through it.
            QVERIFY(QDir().mkpath(rig.path(QStringLiteral("data"))));
            QVERIFY(QFile::link(rig.path(QStringLiteral("data")), rig.path(QStringLiteral("data home"))));
            rig.extraEnvironment.insert(QStringLiteral("XDG_DATA_HOME"), rig.path(QStringLiteral("data home")));
        }
        const LaunchRig::Result installed =
            rig.run({QStringLiteral(VELMORA_SOURCE_DIR "/scripts/install-desktop-entry.sh"), program}, true,
                    QStringLiteral("bash"));
        QVERIFY2(installed.finished && installed.status == 0, qPrintable(installed.err));
        QCOMPARE(installed.err.contains(QStringLiteral("the generic xdg-open cannot use this entry")),
                 dataFolderNeedsQuoting);
        // Debian 12's validator knows the entry's version and finds nothing to hint at
        // (one main category, so menus list the app once).
        QProcess* validation = rig.start({rig.path(QStringLiteral("data/applications/velmora.desktop"))}, true, validate);
        QVERIFY(validation->waitForFinished(kFinishMs));
        QCOMPARE(QString::fromUtf8(validation->readAllStandardOutput() + validation->readAllStandardError()), QString());
        QCOMPARE(validation->exitCode(), 0);

        QProcess* first = rig.startInstance(QStringLiteral("First"));
        QVERIFY(rig.virtualDisplays().contains(QStringLiteral("First")));
        // The launches gio starts are detached from it and outlive this test's wait; under
        // the sanitizers their exit-time leak check has been seen to stall (its tracer
        // waiting forever) and leave them running. The hand-over's leaks are checked by
        // the launches the other tests make directly.
        if (!qEnvironmentVariableIsEmpty("ASAN_OPTIONS"))
            rig.extraEnvironment.insert(QStringLiteral("ASAN_OPTIONS"),
                                        qEnvironmentVariable("ASAN_OPTIONS") + QStringLiteral(":detect_leaks=0"));
        if (!dataFolderNeedsQuoting) {
            // xdg-open hands a URL to a handler only when it sees a display; none is used.
            rig.extraEnvironment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":velmora-test-none"));
            const LaunchRig::Result opened =
                rig.run({QStringLiteral("velmora://create-virtual?name=By xdg-open")}, true, xdgOpen);
            rig.extraEnvironment.remove(QStringLiteral("DISPLAY"));
            QVERIFY2(opened.finished && opened.status == 0, qPrintable(opened.err));
            QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("By xdg-open")), kFinishMs);
        }

        const LaunchRig::Result byGio =
            rig.run({QStringLiteral("open"), QStringLiteral("velmora://create-virtual?name=By gio <1>")}, true, gio);
        QVERIFY2(byGio.finished && byGio.status == 0, qPrintable(byGio.err));
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("By gio <1>")), kFinishMs);
        QCOMPARE(first->state(), QProcess::Running);
    }

    // Two launches at the same instant: both hand over to the one instance they make.
    void simultaneousLaunchesMakeOneInstance()
    {
        LaunchRig rig;
        QProcess* a = rig.start({QStringLiteral("velmora://create-virtual?name=A")});
        QProcess* b = rig.start({QStringLiteral("velmora://create-virtual?name=B")});
        for (QProcess* p : {a, b}) {
            QVERIFY2(p->waitForFinished(kStartMs), "a launch with only a URL held its caller");
            QCOMPARE(p->exitStatus(), QProcess::NormalExit);
            QVERIFY2(p->exitCode() == 0, p->readAllStandardError().constData());
        }
        QTRY_VERIFY_WITH_TIMEOUT(rig.virtualDisplays().contains(QStringLiteral("A")) &&
                                     rig.virtualDisplays().contains(QStringLiteral("B")),
                                 kStartMs);
        QCOMPARE(rig.appProcesses().size(), 1);
    }
};

VELMORA_APP_TEST_MAIN(LaunchHandOverTest)
#include "LaunchHandOverTest.moc"
