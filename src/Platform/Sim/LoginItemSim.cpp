#include "Platform/Sim/LoginItemSim.h"

#include "Platform/Foundation.h"
#include "Platform/Sim/World.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QStandardPaths>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim::loginitem {

namespace {

// Error codes of the simulated service: an injected failure, and a failure to write
// or remove the autostart entry.
constexpr int kInjectedFailure = 1;
constexpr int kAutostartFailure = 2;

struct LoginItemState {
    std::mutex mutex;
    SMAppServiceStatus status = SMAppServiceStatus::notRegistered;
    SMAppServiceStatus registerOutcome = SMAppServiceStatus::enabled;
    std::optional<QString> registerError;
    std::optional<QString> unregisterError;
    std::optional<QString> program;
};

// The status outlives the process, as the system keeps the registration: when the world
// persists its state it lives in the state file's "loginItem" section, {"status": "enabled"}.
const QString kStateSection = QStringLiteral("loginItem");

QString runningProgram()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

struct Access {
    explicit Access(World& w) : world(w), state(w.extension<LoginItemState>()) {}
    World& world;
    LoginItemState& state;
};

// Caller holds the state's mutex.
SMAppServiceStatus storedStatus(Access& a)
{
    if (a.world.persistenceEnabled()) {
        const QJsonValue saved = a.world.stateSection(kStateSection).toObject().value(QStringLiteral("status"));
        if (auto status = statusFromName(saved.toString()))
            return *status;
    }
    return a.state.status;
}

// Caller holds the state's mutex.
void storeStatus(Access& a, SMAppServiceStatus status)
{
    a.state.status = status;
    if (a.world.persistenceEnabled()) {
        a.world.setStateValue({kStateSection, QStringLiteral("status")}, statusName(status));
    }
}

// A desktop entry's string value as written: "\s", "\n", "\t", "\r" and "\\" undone.
QString unescapedString(const QString& value)
{
    QString out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value.at(++i);
        if (next == QLatin1Char('s'))
            out += QLatin1Char(' ');
        else if (next == QLatin1Char('n'))
            out += QLatin1Char('\n');
        else if (next == QLatin1Char('t'))
            out += QLatin1Char('\t');
        else if (next == QLatin1Char('r'))
            out += QLatin1Char('\r');
        else
            out += next;
    }
    return out;
}

// The program word of an unescaped Exec value: its first argument, unquoted, with "%%"
// undone. Nullopt for a quote left open, a field code or no program at all.
std::optional<QString> execProgramWord(const QString& exec)
{
    qsizetype i = 0;
    while (i < exec.size() && exec.at(i).isSpace())
        ++i;
    QString word;
    if (i < exec.size() && exec.at(i) == QLatin1Char('"')) {
        static const QString escapable = QStringLiteral("\"`$\\");
        for (++i;; ++i) {
            if (i >= exec.size())
                return std::nullopt;
            const QChar c = exec.at(i);
            if (c == QLatin1Char('"'))
                break;
            if (c == QLatin1Char('\\') && i + 1 < exec.size() && escapable.contains(exec.at(i + 1)))
                ++i;
            word += exec.at(i);
        }
    } else {
        while (i < exec.size() && !exec.at(i).isSpace())
            word += exec.at(i++);
    }
    // A '%' but for "%%" begins a field code, which a launcher expands or drops: whatever
    // it then starts is not the path written here.
    QString program;
    for (qsizetype j = 0; j < word.size(); ++j) {
        if (word.at(j) == QLatin1Char('%') && (++j == word.size() || word.at(j) != QLatin1Char('%')))
            return std::nullopt;
        program += word.at(j);
    }
    if (program.isEmpty())
        return std::nullopt;
    return program;
}

// The executable file a program word of Exec or TryExec names: an absolute path as it
// stands, a bare name looked up on PATH. Empty when there is none (a relative path is no
// valid program either).
QString executableFor(const QString& program)
{
    QString path = program;
    if (!program.contains(QLatin1Char('/')))
        path = QStandardPaths::findExecutable(program);
    else if (!QDir::isAbsolutePath(program))
        return {};
    const QFileInfo info(path);
    return !path.isEmpty() && info.isFile() && info.isExecutable() ? info.canonicalFilePath() : QString();
}

// The autostart entry read line by line, so that neither a huge file nor one that keeps
// growing is ever held whole. A real entry is a few KiB (some dozen with every
// translation); these bounds are far above that.
class EntryLines {
public:
    static constexpr qsizetype kMaxLine = 64 * 1024;     // bytes of a line looked at
    static constexpr qint64 kMaxTotal = 4 * 1024 * 1024; // bytes read in all

    explicit EntryLines(const QString& path)
    {
        // Without O_NONBLOCK, opening a named pipe waits for a writer that may never come.
        fd_ = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        struct stat info {};
        if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~EntryLines()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    EntryLines(const EntryLines&) = delete;
    EntryLines& operator=(const EntryLines&) = delete;

    // A regular file that could be opened.
    bool opened() const { return fd_ >= 0; }
    // It could not be read to its end within kMaxTotal.
    bool failed() const { return failed_; }

    // The next line's first kMaxLine bytes, with `cut` set when it is longer; none at the
    // end of the file, or once it fails.
    std::optional<QByteArray> next(bool* cut)
    {
        *cut = false;
        QByteArray line;
        for (;;) {
            const qsizetype end = buffer_.indexOf('\n', pos_);
            const qsizetype stop = end < 0 ? buffer_.size() : end;
            const qsizetype room = kMaxLine - line.size();
            if (stop - pos_ > room)
                *cut = true;
            line.append(buffer_.constData() + pos_, std::min(stop - pos_, room));
            if (end >= 0) {
                pos_ = end + 1;
                return line;
            }
            buffer_.clear();
            pos_ = 0;
            if (failed_ || fd_ < 0)
                return std::nullopt;
            if (atEnd_)
                return line.isEmpty() && !*cut ? std::nullopt : std::optional<QByteArray>(line);
            buffer_.resize(kChunk);
            const ssize_t n = ::read(fd_, buffer_.data(), size_t(kChunk));
            if (n < 0 && errno == EINTR) {
                buffer_.clear();
                continue;
            }
            total_ += std::max<ssize_t>(n, 0);
            if (n < 0 || total_ > kMaxTotal) {
                failed_ = true;
                buffer_.clear();
                return std::nullopt;
            }
            buffer_.truncate(qsizetype(n));
            atEnd_ = n == 0;
        }
    }

private:
    static constexpr qsizetype kChunk = 64 * 1024;
    int fd_ = -1;
    QByteArray buffer_;
    qsizetype pos_ = 0;
    qint64 total_ = 0;
    bool atEnd_ = false;
    bool failed_ = false;
};

// Whether the autostart entry starts this program at login: a readable desktop entry
// that a desktop's startup-apps settings have not switched off (they do so by
// "Hidden=true", the entry then counting as deleted, or "X-GNOME-Autostart-enabled=false"),
// whose TryExec, if any, names an executable (else the entry is skipped), and whose Exec
// program is this program's executable file, named by a path or PATH name that resolves
// to it through any links (so also through the launcher link while it points here).
// Anything else starts another program, or nothing: another build or copy of the app
// included, and a wrapper (env, a shell) around it, as the entry's program is what it
// starts. Caller holds the state's mutex.
// An entry that cannot be read, or not within these bounds, starts nothing that can be
// told: so it counts as not this program's, as one that names another does.
bool autostartEntryStartsProgram(const Access& a)
{
    EntryLines lines(autostartFilePath());
    if (!lines.opened())
        return false;
    bool inMainGroup = false;
    std::optional<QString> exec;
    std::optional<QString> tryExec;
    bool cut = false;
    while (const std::optional<QByteArray> rawLine = lines.next(&cut)) {
        const QByteArray line = rawLine->trimmed();
        if (line.startsWith('[')) {
            if (cut)
                return false; // no telling which group the lines below belong to
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (!inMainGroup || equals < 0)
            continue;
        const QByteArray key = line.left(equals).trimmed();
        const QByteArray value = line.mid(equals + 1).trimmed();
        // Any other key may be as long as it likes (a comment, a translation): only these
        // decide what the entry starts.
        if (cut && (key == "Exec" || key == "TryExec" || key == "Hidden" || key == "X-GNOME-Autostart-enabled"))
            return false;
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return false;
        if (key == "Exec")
            exec = unescapedString(QString::fromUtf8(value));
        else if (key == "TryExec")
            tryExec = unescapedString(QString::fromUtf8(value));
    }
    if (lines.failed())
        return false;
    if (tryExec && !tryExec->isEmpty() && executableFor(*tryExec).isEmpty())
        return false;
    const std::optional<QString> word = exec ? execProgramWord(*exec) : std::nullopt;
    if (!word)
        return false;
    const QString started = executableFor(*word);
    const QString self = a.state.program ? *a.state.program : runningProgram();
    const QString selfFile = QFileInfo(self).canonicalFilePath();
    return !started.isEmpty() && started == (selfFile.isEmpty() ? QDir::cleanPath(self) : selfFile);
}

// The status as the system has it. Whether the item is enabled is up to the entry, which
// the person may remove, switch off or point at another program without the service:
// what is found then is stored, so the state file says it too. Waiting for approval and
// not found are the system's own, which no entry shows. Caller holds the state's mutex.
SMAppServiceStatus currentStatus(Access& a)
{
    const SMAppServiceStatus stored = storedStatus(a);
    if (stored == SMAppServiceStatus::requiresApproval || stored == SMAppServiceStatus::notFound)
        return stored;
    const SMAppServiceStatus found =
        autostartEntryStartsProgram(a) ? SMAppServiceStatus::enabled : SMAppServiceStatus::notRegistered;
    if (found != stored)
        storeStatus(a, found);
    return found;
}

// An XDG desktop entry that starts the desktop application at login: the program by its
// absolute path, since the build folder is on nobody's PATH.
QByteArray autostartEntry(const QString& program)
{
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Velmora\n"
                          "Exec=%1\n"
                          "TryExec=%2\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(desktopEntryExecProgram(program), desktopEntryString(program))
        .toUtf8();
}

// Points the link at the program: a new link beside it renamed over it, so a launcher
// started meanwhile finds the old target or the new one. Anything but a link in its
// place is left alone. Returns the problem.
std::optional<QString> pointLinkAt(const QString& link, const QString& program)
{
    const QByteArray linkName = QFile::encodeName(link);
    const QByteArray target = QFile::encodeName(program);
    struct stat info {};
    if (::lstat(linkName.constData(), &info) == 0) {
        if (!S_ISLNK(info.st_mode))
            return QStringLiteral("something other than a link is in its place");
        QByteArray current(PATH_MAX + 1, '\0');
        const ssize_t length = ::readlink(linkName.constData(), current.data(), size_t(current.size()));
        if (length >= 0 && current.left(length) == target)
            return std::nullopt;
    }
    if (!QDir().mkpath(QFileInfo(link).absolutePath()))
        return QStringLiteral("its folder cannot be made");
    const QByteArray fresh = linkName + ".new-" + QByteArray::number(::getpid());
    ::unlink(fresh.constData());
    if (::symlink(target.constData(), fresh.constData()) != 0)
        return qt_error_string(errno);
    if (::rename(fresh.constData(), linkName.constData()) != 0) {
        const int error = errno;
        ::unlink(fresh.constData());
        return qt_error_string(error);
    }
    return std::nullopt;
}

// Caller holds the state's mutex.
void writeAutostartEntry(Access& a)
{
    const QString path = autostartFilePath();
    const QString program = programForLaunchers(a.state.program ? *a.state.program : runningProgram());
    const QByteArray entry = autostartEntry(program);
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (const int error = platform::foundation::replaceFileAtomically(path, entry))
        throw platform::sm::SMAppServiceError(
            kAutostartFailure, QStringLiteral("The autostart entry %1 could not be written (%2).")
                                   .arg(path, platform::foundation::replaceFailure(path, error)));
}

void removeAutostartEntry()
{
    const QString path = autostartFilePath();
    QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return;
    QFile file(path);
    if (!file.remove())
        throw platform::sm::SMAppServiceError(
            kAutostartFailure,
            QStringLiteral("The autostart entry %1 could not be removed (%2).").arg(path, file.errorString()));
}

} // namespace

QString statusName(SMAppServiceStatus status)
{
    switch (status) {
    case SMAppServiceStatus::notRegistered:
        return QStringLiteral("notRegistered");
    case SMAppServiceStatus::enabled:
        return QStringLiteral("enabled");
    case SMAppServiceStatus::requiresApproval:
        return QStringLiteral("requiresApproval");
    case SMAppServiceStatus::notFound:
        return QStringLiteral("notFound");
    }
    return {};
}

std::optional<SMAppServiceStatus> statusFromName(const QString& name)
{
    for (SMAppServiceStatus s : {SMAppServiceStatus::notRegistered, SMAppServiceStatus::enabled,
                                 SMAppServiceStatus::requiresApproval, SMAppServiceStatus::notFound})
        if (name == statusName(s))
            return s;
    return std::nullopt;
}

void setStatus(SMAppServiceStatus status)
{
    const std::shared_ptr<World> world = World::current();
    Access a(*world);
    std::lock_guard lock(a.state.mutex);
    if (status == SMAppServiceStatus::enabled)
        writeAutostartEntry(a);
    else
        removeAutostartEntry();
    storeStatus(a, status);
}

SMAppServiceStatus status()
{
    const std::shared_ptr<World> world = World::current();
    Access a(*world);
    std::lock_guard lock(a.state.mutex);
    return currentStatus(a);
}

void setRegisterOutcome(SMAppServiceStatus outcome)
{
    const std::shared_ptr<World> world = World::current();
    Access a(*world);
    std::lock_guard lock(a.state.mutex);
    a.state.registerOutcome = outcome;
}

void setRegisterError(std::optional<QString> description)
{
    const std::shared_ptr<World> world = World::current();
    Access a(*world);
    std::lock_guard lock(a.state.mutex);
    a.state.registerError = std::move(description);
}

void setUnregisterError(std::optional<QString> description)
{
    const std::shared_ptr<World> world = World::current();
    Access a(*world);
    std::lock_guard lock(a.state.mutex);
    a.state.unregisterError = std::move(description);
}

void setAutostartProgram(std::optional<QString> path)
{
    const std::shared_ptr<World> world = World::current();
    Access a(*world);
    std::lock_guard lock(a.state.mutex);
    a.state.program = std::move(path);
}

QString autostartProgram()
{
    const std::shared_ptr<World> world = World::current();
    Access a(*world);
    std::lock_guard lock(a.state.mutex);
    return a.state.program ? *a.state.program : runningProgram();
}

QString launcherLinkPath()
{
    const QString data = platform::foundation::xdgBaseDirectory("XDG_DATA_HOME", QStringLiteral(".local/share"));
    return QDir(data).filePath(QStringLiteral("velmora/VelmoraApp"));
}

bool isPlainLauncherPath(const QString& path)
{
    static const QString punctuation = QStringLiteral("_./+,:@=-");
    for (const QChar c : path) {
        const char16_t u = c.unicode();
        const bool alphanumeric = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        if (!alphanumeric && !punctuation.contains(c))
            return false;
    }
    return !path.isEmpty();
}

QString programForLaunchers(const QString& program)
{
    const QString link = launcherLinkPath();
    if (isPlainLauncherPath(program) || !isPlainLauncherPath(link))
        return program;
    if (const std::optional<QString> problem = pointLinkAt(link, program))
        throw platform::sm::SMAppServiceError(
            kAutostartFailure,
            QStringLiteral("The link %1 to the program could not be made (%2).").arg(link, *problem));
    return link;
}

QString desktopEntryString(const QString& value)
{
    QString out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else if (c == QLatin1Char(' ') && i == 0)
            out += QStringLiteral("\\s"); // a leading space would be dropped
        else
            out += c;
    }
    return out;
}

QString desktopEntryExecProgram(const QString& path)
{
    // Characters the Exec rules reserve: an argument holding one must be quoted. A plain
    // path stays unquoted, as simple launchers take the first word of Exec as it stands.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool needsQuotes = false;
    for (const QChar c : path)
        needsQuotes = needsQuotes || reserved.contains(c);
    QString word;
    if (needsQuotes) {
        word += QLatin1Char('"');
        for (const QChar c : path) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                word += QLatin1Char('\\');
            word += c;
        }
        word += QLatin1Char('"');
    } else {
        word = path;
    }
    word.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return desktopEntryString(word);
}

QString autostartFilePath()
{
    const QString base = platform::foundation::xdgBaseDirectory("XDG_CONFIG_HOME", QStringLiteral(".config"));
    return QDir(base).filePath(QStringLiteral("autostart/velmora.desktop"));
}

std::optional<QString> applyWorldFileSection(World& world, const QJsonValue& value)
{
    const QString where = QStringLiteral("loginItem");
    if (!value.isObject())
        return where + QStringLiteral(": expected an object");
    const QJsonObject obj = value.toObject();
    Access a(world);
    std::lock_guard lock(a.state.mutex);
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const QString key = it.key();
        const QString at = where + QLatin1Char('.') + key;
        if (key.startsWith(QLatin1Char('_')))
            continue;
        if (key == QLatin1String("status") || key == QLatin1String("registerOutcome")) {
            const auto status = statusFromName(it.value().toString());
            if (!it.value().isString() || !status)
                return at + QStringLiteral(": expected one of \"notRegistered\", \"enabled\", \"requiresApproval\", "
                                           "\"notFound\"");
            if (key == QLatin1String("status")) {
                a.state.status = *status;
            } else {
                if (*status != SMAppServiceStatus::enabled && *status != SMAppServiceStatus::requiresApproval)
                    return at + QStringLiteral(": expected \"enabled\" or \"requiresApproval\"");
                a.state.registerOutcome = *status;
            }
        } else if (key == QLatin1String("registerError") || key == QLatin1String("unregisterError")) {
            if (!it.value().isString() || it.value().toString().isEmpty())
                return at + QStringLiteral(": expected the error's description (a non-empty string)");
            (key == QLatin1String("registerError") ? a.state.registerError : a.state.unregisterError) =
                it.value().toString();
        } else {
            return at + QStringLiteral(": unknown key");
        }
    }
    return std::nullopt;
}

} // namespace sim::loginitem

namespace platform::sm {

using sim::loginitem::Access;

SMAppServiceError::SMAppServiceError(int code, QString localizedDescription)
    : code_(code), description_(std::move(localizedDescription)), what_(description_.toStdString())
{
}

SMAppService SMAppService::mainApp()
{
    return SMAppService();
}

SMAppServiceStatus SMAppService::status() const
{
    return sim::loginitem::status();
}

void SMAppService::register_()
{
    const std::shared_ptr<sim::World> world = sim::World::current();
    world->logCall(QStringLiteral("SMAppService.register"));
    Access a(*world);
    std::lock_guard lock(a.state.mutex);
    if (a.state.registerError)
        throw SMAppServiceError(sim::loginitem::kInjectedFailure, *a.state.registerError);
    const SMAppServiceStatus before = sim::loginitem::currentStatus(a);
    const SMAppServiceStatus after =
        before == SMAppServiceStatus::enabled ? SMAppServiceStatus::enabled : a.state.registerOutcome;
    // Only an item the user allows starts at login; the status changes only once the
    // entry says so.
    if (after == SMAppServiceStatus::enabled)
        sim::loginitem::writeAutostartEntry(a);
    else
        sim::loginitem::removeAutostartEntry();
    sim::loginitem::storeStatus(a, after);
}

void SMAppService::unregister()
{
    const std::shared_ptr<sim::World> world = sim::World::current();
    world->logCall(QStringLiteral("SMAppService.unregister"));
    Access a(*world);
    std::lock_guard lock(a.state.mutex);
    if (a.state.unregisterError)
        throw SMAppServiceError(sim::loginitem::kInjectedFailure, *a.state.unregisterError);
    sim::loginitem::removeAutostartEntry();
    sim::loginitem::storeStatus(a, SMAppServiceStatus::notRegistered);
}

} // namespace platform::sm
