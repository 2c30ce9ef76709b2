// The simulated script runner, its shell shims and system folder, and the platform's
// child process.
#include "Platform/Sim/OsascriptSim.h"

#include "Platform/FileManager.h"
#include "Platform/Process.h"
#include "Platform/Sim/World.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace sim {

namespace {

struct OsascriptState {
    std::mutex mutex;
    bool approval = true;
    bool startable = true;
    std::optional<std::pair<int, QByteArray>> scripted;
    std::unique_ptr<QTemporaryDir> temporaryRoot; // when the world keeps no state file
};

OsascriptState& stateOf(World& world)
{
    return world.extension<OsascriptState>();
}

const QString kOwnersLedger = QStringLiteral(".owners");

// ------------------------------------------------------------------ pipes and children

void writeAll(int fd, const QByteArray& bytes)
{
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += n;
        left -= n;
    }
}

QByteArray readAll(int fd)
{
    QByteArray out;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.append(buffer, n);
    }
}

// Starts a program with its standard error on the write end of `errPipe` (the other
// descriptors inherited); the pid, or -1 with errno set.
pid_t spawnWithStderr(const QByteArray& program, const std::vector<QByteArray>& args, const std::vector<QByteArray>* env,
                      int errFd)
{
    std::vector<char*> argv;
    for (const QByteArray& a : args)
        argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
        for (const QByteArray& e : *env)
            envp.push_back(const_cast<char*>(e.constData()));
        envp.push_back(nullptr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.constData(), &actions, nullptr, argv.data(),
                                 env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

int waitForChild(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 127;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// ------------------------------------------------------------------ shims

// What every shim starts with. `inside` maps a system path into the system root, or
// refuses it: a path outside "/Library", a ".." component, or a link anywhere on the
// way (the path must resolve to itself, since a link could lead out of the folder and
// a write would go through it). `sole` refuses a file that shares its content with
// another name (a hard link made from outside). `run` hands the real tool its
// arguments; its standard error names the paths as the script gave them.
QByteArray shimPrelude(const QString& tool, const QString& realTool)
{
    return "#!/bin/sh\n"
           "# Simulated system: \"/Library/...\" lives under $VELMORA_SIM_ROOT.\n"
           "PATH=/usr/bin:/bin\n"
           "tool=" + tool.toUtf8() + "\n"
           "real='" + realTool.toUtf8() + "'\n"
           "root=${VELMORA_SIM_ROOT:?}\n"
           "refuse() { printf '%s: %s: Operation not permitted\\n' \"$tool\" \"$1\" >&2; exit 1; }\n"
           "inside() {\n"
           "  case $1 in\n"
           "    ..|../*|*/..|*/../*) refuse \"$1\" ;;\n"
           "    /Library|/Library/*) ;;\n"
           "    *) refuse \"$1\" ;;\n"
           "  esac\n"
           "  p=$root$1\n"
           "  plain=$(realpath -m -s -- \"$p\" && echo .) && resolved=$(realpath -m -- \"$p\" && echo .) || refuse \"$1\"\n"
           "  [ \"$plain\" = \"$resolved\" ] || refuse \"$1\"\n"
           "}\n"
           "sole() {\n"
           "  if [ -e \"$p\" ] && { [ ! -f \"$p\" ] || [ \"$(stat -c %h -- \"$p\")\" != 1 ]; }; then refuse \"$1\"; fi\n"
           "}\n"
           "run() {\n"
           "  err=$(\"$real\" \"$@\" 2>&1 >/dev/null); st=$?\n"
           "  if [ -n \"$err\" ]; then\n"
           "    printf '%s\\n' \"$err\" | awk '{ r = ENVIRON[\"VELMORA_SIM_ROOT\"]; "
           "while ((i = index($0, r)) > 0) $0 = substr($0, 1, i - 1) substr($0, i + length(r)); print }' >&2\n"
           "  fi\n"
           "  exit $st\n"
           "}\n";
}

// The body of each shim. Only the forms the installer writes pass ("mkdir -p", "rm -f",
// "chmod 644", "chown root:wheel", a plain "cp <its temporary file> <file>"): any other
// option could hand the real tool a target of its own ("cp -t", "--target-directory")
// or make it write a link ("cp -s", "cp -l"), and any other mode or owner would hand
// out rights the installer never gives.
QByteArray shimBody(const QString& tool)
{
    if (tool == QLatin1String("mkdir") || tool == QLatin1String("rm") || tool == QLatin1String("rmdir")) {
        const QByteArray option = tool == QLatin1String("mkdir") ? "-p" : tool == QLatin1String("rm") ? "-f" : "";
        return "opts=\n"
               "for a do\n"
               "  shift\n"
               "  case $a in\n" +
               (option.isEmpty() ? QByteArray() : "    " + option + ") opts=" + option + "; continue ;;\n") +
               "    -*) refuse \"$a\" ;;\n"
               "  esac\n"
               "  inside \"$a\"\n"
               "  set -- \"$@\" \"$p\"\n"
               "done\n"
               "run $opts -- \"$@\"\n";
    }
    if (tool == QLatin1String("cp")) {
        // The installer copies only its own temporary file: a name of its pattern right
        // in this process's temporary folder, a plain file of this user with no other
        // name. Any other source could be a file that never ends (/proc/self/pagemap
        // fills the disk) or one the user may not read. The target never passes a link,
        // and -T keeps an existing folder from taking the copy inside it.
        const QByteArray hex = "[0-9A-F]";
        auto hexes = [&hex](int n) { return hex.repeated(n); };
        const QByteArray name = "velmora-override-" + hexes(8) + '-' + hexes(4) + '-' + hexes(4) + '-' + hexes(4) + '-' +
                                hexes(12) + ".plist";
        return "for a do case $a in -*) refuse \"$a\" ;; esac; done\n"
               "[ $# = 2 ] || refuse 'more or fewer than one source and one target'\n"
               "src=$1\n"
               "[ \"${src%/*}\" = \"${VELMORA_SIM_TMP:?}\" ] || refuse \"$src\"\n"
               "case ${src##*/} in " + name + ") ;; *) refuse \"$src\" ;; esac\n"
               "if [ -L \"$src\" ] || [ ! -f \"$src\" ] || [ ! -O \"$src\" ] || "
               "[ \"$(stat -c %h -- \"$src\")\" != 1 ]; then refuse \"$src\"; fi\n"
               "inside \"$2\"\n"
               "sole \"$2\"\n"
               "run -T -- \"$src\" \"$p\"\n";
    }
    if (tool == QLatin1String("chmod")) {
        return "[ $# -ge 2 ] || refuse 'a mode and a path expected'\n"
               "mode=$1\n"
               "shift\n"
               // Only the mode the installer gives its file: no execute, setuid,
               // setgid or sticky bit, nothing writable by others.
               "[ \"$mode\" = 644 ] || refuse \"$mode\"\n"
               "for a do\n"
               "  shift\n"
               "  inside \"$a\"\n"
               "  sole \"$a\"\n"
               "  set -- \"$@\" \"$p\"\n"
               "done\n"
               "run -- \"$mode\" \"$@\"\n";
    }
    // chown: ownership is recorded in the ledger, not changed.
    return "[ $# -ge 2 ] || refuse 'an owner and a path expected'\n"
           "owner=$1\n"
           "shift\n"
           "[ \"$owner\" = root:wheel ] || refuse \"$owner\"\n"
           "ledger=$root/" + kOwnersLedger.toUtf8() + "\n"
           "if [ -L \"$ledger\" ]; then refuse \"$ledger\"; fi\n"
           "for a do\n"
           "  inside \"$a\"\n"
           "  if [ ! -e \"$p\" ]; then printf 'chown: %s: No such file or directory\\n' \"$a\" >&2; exit 1; fi\n"
           "  sole \"$a\"\n"
           "  printf '%s\\t%s\\n' \"$owner\" \"$a\" >> \"$ledger\"\n"
           "done\n";
}

// The folder of shims: written on first use into a folder of this process's own
// (removed at its end), and again whenever something removed it meanwhile.
QString shimFolder()
{
    static std::mutex mutex;
    static std::unique_ptr<QTemporaryDir> storage;
    std::lock_guard lock(mutex);
    if (storage && storage->isValid() && QFileInfo::exists(storage->filePath(QStringLiteral("chown"))))
        return storage->path();
    storage = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/velmora-shims-XXXXXX"));
    if (!storage->isValid()) {
        // The system temporary folder as the last resort.
        storage = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/velmora-shims-XXXXXX"));
        if (!storage->isValid())
            return QString();
    }
    for (const char* tool : {"mkdir", "cp", "chmod", "rm", "rmdir", "chown"}) {
        const QString name = QString::fromLatin1(tool);
        QString real = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
        if (real.isEmpty())
            real = QStringLiteral("/bin/") + name;
        const QByteArray text = shimPrelude(name, real) + shimBody(name);
        QFile f(storage->filePath(name));
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            f.write(text);
            f.close();
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
    }
    return storage->path();
}

// ------------------------------------------------------------------ the command line

// The shell gets only command lines of the installer's grammar: the shimmed tools (and
// `true`), joined by &&, || and ;, grouped with { }, quoted with '…', "…" or \, and
// the one redirection 2>/dev/null. Anything else could reach past the shims (another
// program by its path, a redirection into a file, a substitution), so it is refused
// before the shell starts: the offending text, or nullopt when the line is acceptable.
std::optional<QString> refusedPartOf(const QString& command)
{
    static const QStringList tools = {QStringLiteral("mkdir"), QStringLiteral("cp"),    QStringLiteral("chmod"),
                                      QStringLiteral("chown"), QStringLiteral("rm"),    QStringLiteral("rmdir"),
                                      QStringLiteral("true")};
    bool atCommand = true; // the next word names a command
    QString word;
    bool inWord = false;
    bool quoted = false;
    auto endWord = [&]() -> std::optional<QString> {
        if (!inWord)
            return std::nullopt;
        const QString w = word;
        const bool wasQuoted = quoted;
        word.clear();
        inWord = quoted = false;
        if (!atCommand)
            return std::nullopt;
        if (!wasQuoted && w == QLatin1String("{"))
            return std::nullopt;
        atCommand = false;
        if (!wasQuoted && (w == QLatin1String("}") || tools.contains(w)))
            return std::nullopt;
        return w;
    };
    const qsizetype n = command.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = command[i];
        switch (c.unicode()) {
        case ' ':
        case '\t':
            if (auto bad = endWord())
                return bad;
            break;
        case '\n':
        case ';':
            if (auto bad = endWord())
                return bad;
            atCommand = true;
            break;
        case '&':
        case '|':
            if (auto bad = endWord())
                return bad;
            if (i + 1 >= n || command[i + 1] != c)
                return QString(c);
            ++i;
            atCommand = true;
            break;
        case '\'': {
            const qsizetype close = command.indexOf(u'\'', i + 1);
            if (close < 0)
                return QStringLiteral("'");
            word += command.mid(i + 1, close - i - 1);
            inWord = quoted = true;
            i = close;
            break;
        }
        case '"':
            inWord = quoted = true;
            for (++i;; ++i) {
                if (i >= n)
                    return QStringLiteral("\"");
                const QChar d = command[i];
                if (d == u'"')
                    break;
                if (d == u'$' || d == u'`')
                    return QString(d);
                if (d == u'\\' && i + 1 < n && QStringLiteral("\"\\$`\n").contains(command[i + 1]))
                    ++i;
                word += command[i];
            }
            break;
        case '\\':
            if (i + 1 >= n)
                return QStringLiteral("\\");
            word += command[++i];
            inWord = quoted = true;
            break;
        case '>': {
            // Only "2>/dev/null": the descriptor number is the word just read.
            const QString target = QStringLiteral("/dev/null");
            if (!(inWord && !quoted && word == QLatin1String("2")) || command.mid(i + 1, target.size()) != target)
                return QStringLiteral(">");
            const qsizetype after = i + 1 + target.size();
            if (after < n && !QStringLiteral(" \t\n;&|}").contains(command[after]))
                return QStringLiteral(">");
            word.clear();
            inWord = false;
            i = after - 1;
            break;
        }
        case '<':
        case '$':
        case '`':
        case '(':
        case ')':
        case '*':
        case '?':
        case '[':
            return QString(c);
        case '#':
        case '~':
            if (!inWord)
                return QString(c);
            word += c;
            break;
        default:
            word += c;
            inWord = true;
            break;
        }
    }
    return endWord();
}

// ------------------------------------------------------------------ AppleScript

// Reads `do shell script "<literal>" with administrator privileges`; the command, or
// nullopt with the character offset of the first thing AppleScript would reject.
std::optional<QString> shellCommandOf(const QString& source, int* errorAt)
{
    const QString head = QStringLiteral("do shell script \"");
    const QString tail = QStringLiteral(" with administrator privileges");
    QString s = source.trimmed();
    *errorAt = 0;
    if (!s.startsWith(head))
        return std::nullopt;
    QString command;
    qsizetype i = head.size();
    for (;; ++i) {
        if (i >= s.size()) {
            *errorAt = int(i);
            return std::nullopt;
        }
        const QChar c = s[i];
        if (c == u'"')
            break;
        if (c != u'\\') {
            command += c;
            continue;
        }
        if (++i >= s.size()) {
            *errorAt = int(i);
            return std::nullopt;
        }
        switch (s[i].unicode()) {
        case '\\':
            command += u'\\';
            break;
        case '"':
            command += u'"';
            break;
        case 'n':
            command += u'\n';
            break;
        case 'r':
            command += u'\r';
            break;
        case 't':
            command += u'\t';
            break;
        default:
            *errorAt = int(i);
            return std::nullopt;
        }
    }
    if (s.mid(i + 1) != tail) {
        *errorAt = int(i + 1);
        return std::nullopt;
    }
    return command;
}

} // namespace

void setAdministratorApproval(World& world, bool granted)
{
    auto& st = stateOf(world);
    std::lock_guard lock(st.mutex);
    st.approval = granted;
}

bool administratorApproval(World& world)
{
    auto& st = stateOf(world);
    std::lock_guard lock(st.mutex);
    return st.approval;
}

void setOsascriptStartable(World& world, bool startable)
{
    auto& st = stateOf(world);
    std::lock_guard lock(st.mutex);
    st.startable = startable;
}

bool osascriptStartable(World& world)
{
    auto& st = stateOf(world);
    std::lock_guard lock(st.mutex);
    return st.startable;
}

void setOsascriptScriptedAnswer(World& world, std::optional<std::pair<int, QByteArray>> answer)
{
    auto& st = stateOf(world);
    std::lock_guard lock(st.mutex);
    st.scripted = std::move(answer);
}

QString systemRootFolder(World& world)
{
    QString root;
    if (world.persistenceEnabled()) {
        root = QFileInfo(world.stateFilePath()).absoluteFilePath() + QStringLiteral(".root");
    } else {
        auto& st = stateOf(world);
        std::lock_guard lock(st.mutex);
        if (!st.temporaryRoot)
            st.temporaryRoot = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/velmora-system-XXXXXX"));
        root = st.temporaryRoot->path();
    }
    QDir().mkpath(root);
    return root;
}

bool isSystemPath(const QString& path)
{
    return path == QLatin1String("/Library") || path.startsWith(QLatin1String("/Library/"));
}

QString systemPath(World& world, const QString& path)
{
    return isSystemPath(path) ? systemRootFolder(world) + path : path;
}

std::optional<QString> recordedOwner(World& world, const QString& path)
{
    const QString root = systemRootFolder(world);
    if (!QFileInfo::exists(root + path))
        return std::nullopt;
    QFile ledger(root + QLatin1Char('/') + kOwnersLedger);
    if (!ledger.open(QIODevice::ReadOnly))
        return std::nullopt;
    std::optional<QString> owner;
    for (const QByteArray& line : ledger.readAll().split('\n')) {
        const qsizetype tab = line.indexOf('\t');
        if (tab > 0 && QString::fromUtf8(line.mid(tab + 1)) == path)
            owner = QString::fromUtf8(line.left(tab));
    }
    return owner;
}

int runOsascript(World& world, const QStringList& arguments, int stderrFd)
{
    std::optional<std::pair<int, QByteArray>> scripted;
    bool approved = true;
    {
        auto& st = stateOf(world);
        std::lock_guard lock(st.mutex);
        scripted = st.scripted;
        approved = st.approval;
    }
    world.logCall(QStringLiteral("osascript"), {}, arguments.value(1));
    if (scripted) {
        writeAll(stderrFd, scripted->second);
        return scripted->first;
    }
    if (arguments.size() != 2 || arguments[0] != QLatin1String("-e")) {
        writeAll(stderrFd, "usage: osascript [-l language] [-e script] [-i] [-s {ehso}] [programfile] [argument ...]\n");
        return 1;
    }
    const QString& source = arguments[1];
    int errorAt = 0;
    const std::optional<QString> command = shellCommandOf(source, &errorAt);
    if (!command) {
        writeAll(stderrFd, QStringLiteral("%1:%2: syntax error: Expected end of line but found unknown token. (-2741)\n")
                               .arg(errorAt)
                               .arg(errorAt + 1)
                               .toUtf8());
        return 1;
    }
    const QString span = QStringLiteral("0:%1: ").arg(source.size());
    if (!approved) {
        writeAll(stderrFd, (span + QStringLiteral("execution error: User canceled. (-128)\n")).toUtf8());
        return 1;
    }

    if (const std::optional<QString> refused = refusedPartOf(*command)) {
        writeAll(stderrFd,
                 (span + QStringLiteral("execution error: sh: %1: Operation not permitted (1)\n").arg(*refused)).toUtf8());
        return 1;
    }
    const QString shims = shimFolder();
    if (shims.isEmpty()) {
        writeAll(stderrFd, (span + QStringLiteral("execution error: cannot start the shell. (-1)\n")).toUtf8());
        return 1;
    }
    std::vector<QByteArray> env;
    for (char** e = environ; e && *e; ++e) {
        const QByteArray entry(*e);
        if (!entry.startsWith("PATH=") && !entry.startsWith("VELMORA_SIM_ROOT=") && !entry.startsWith("VELMORA_SIM_TMP="))
            env.push_back(entry);
    }
    // Only the shims: no other program is reachable by name from the administrator's shell.
    env.push_back("PATH=" + shims.toLocal8Bit());
    // The folder the installer writes its temporary file into: the only place cp reads from.
    env.push_back("VELMORA_SIM_TMP=" + QDir::tempPath().toLocal8Bit());
    // Without links of its own, so that a path inside resolves to itself (the shims
    // refuse any that does not).
    env.push_back("VELMORA_SIM_ROOT=" + QFileInfo(systemRootFolder(world)).canonicalFilePath().toLocal8Bit());

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        writeAll(stderrFd, (span + QStringLiteral("execution error: cannot start the shell. (-1)\n")).toUtf8());
        return 1;
    }
    const pid_t pid = spawnWithStderr("/bin/sh", {"sh", "-c", command->toUtf8()}, &env, fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        writeAll(stderrFd, (span + QStringLiteral("execution error: cannot start the shell. (-1)\n")).toUtf8());
        return 1;
    }
    const QByteArray shellErr = readAll(fds[0]);
    ::close(fds[0]);
    const int status = waitForChild(pid);
    if (status == 0)
        return 0;
    QString message = QString::fromUtf8(shellErr).trimmed();
    if (message.isEmpty())
        message = QStringLiteral("The command exited with a non-zero status.");
    writeAll(stderrFd, (span + QStringLiteral("execution error: %1 (%2)\n").arg(message).arg(status)).toUtf8());
    return 1;
}

} // namespace sim

// ------------------------------------------------------------------ the platform's process

namespace platform::foundation {

struct Process::Impl {
    int readFd = -1;
    bool started = false;
    bool exited = false;
    pid_t pid = -1;
    std::thread runner; // the simulated script runner
    int runnerStatus = 0;
};

Process::Process() : d_(std::make_unique<Impl>()) {}

Process::~Process()
{
    if (d_->started && !d_->exited) {
        // Drained first, so a process still writing never blocks on a full pipe.
        readStandardErrorToEndOfFile();
        waitUntilExit();
    }
    if (d_->readFd >= 0)
        ::close(d_->readFd);
}

void Process::run()
{
    const QString name = QFileInfo(executable_).fileName();
    const NSError missing(kNSCocoaErrorDomain, kNSFileNoSuchFileError,
                          QStringLiteral("The file \u201C%1\u201D doesn\u2019t exist.").arg(name));
    if (d_->started)
        throw NSError(kNSCocoaErrorDomain, 3072, QStringLiteral("The process has already been started."));
    const bool osascript = executable_ == QLatin1String("/usr/bin/osascript");
    std::shared_ptr<sim::World> world = sim::World::current();
    if (osascript ? !sim::osascriptStartable(*world) : !QFileInfo(executable_).isExecutable())
        throw missing;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw NSError(QStringLiteral("NSPOSIXErrorDomain"), errno, QString::fromLocal8Bit(strerror(errno)));
    if (osascript) {
        const QStringList args = arguments_;
        const int writeFd = fds[1];
        d_->runner = std::thread([this, world, args, writeFd] {
            d_->runnerStatus = sim::runOsascript(*world, args, writeFd);
            ::close(writeFd);
        });
    } else {
        std::vector<QByteArray> args{executable_.toLocal8Bit()};
        for (const QString& a : arguments_)
            args.push_back(a.toLocal8Bit());
        d_->pid = sim::spawnWithStderr(executable_.toLocal8Bit(), args, nullptr, fds[1]);
        ::close(fds[1]);
        if (d_->pid < 0) {
            ::close(fds[0]);
            throw missing;
        }
    }
    d_->readFd = fds[0];
    d_->started = true;
}

QByteArray Process::readStandardErrorToEndOfFile()
{
    if (d_->readFd < 0)
        return {};
    QByteArray out = sim::readAll(d_->readFd);
    ::close(d_->readFd);
    d_->readFd = -1;
    return out;
}

void Process::waitUntilExit()
{
    if (!d_->started || d_->exited)
        return;
    if (d_->runner.joinable()) {
        d_->runner.join();
        status_ = d_->runnerStatus;
    } else if (d_->pid > 0) {
        status_ = sim::waitForChild(d_->pid);
    }
    d_->exited = true;
}

} // namespace platform::foundation
