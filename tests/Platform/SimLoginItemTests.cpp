// The simulated login item: registration outcomes, the XDG autostart entry, the state
// kept across processes and the world file's "loginItem" section.
#include "Platform/ServiceManagement.h"
#include "Platform/Sim/LoginItemSim.h"
#include "Platform/Sim/World.h"

#include "ShortFolder.h"
#include "SimWorldFixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <functional>

using platform::sm::SMAppService;
using platform::sm::SMAppServiceError;
using platform::sm::SMAppServiceStatus;

namespace {

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class SimLoginItem : public EmptyWorldTest {
protected:
    void SetUp() override
    {
        EmptyWorldTest::SetUp();
        QFile::remove(sim::loginitem::autostartFilePath());
    }
    // The login item's status as the state file keeps it.
    QString storedStatus() const
    {
        return QJsonDocument::fromJson(readFile(statePath()))
            .object()
            .value("sections")
            .toObject()
            .value("loginItem")
            .toObject()
            .value("status")
            .toString();
    }
    void TearDown() override
    {
        QDir(QFileInfo(sim::loginitem::autostartFilePath()).absolutePath()).removeRecursively();
        // The launcher link lives in the data folder every test of this process shares.
        QFile::remove(sim::loginitem::launcherLinkPath());
        EmptyWorldTest::TearDown();
    }
    // A plain path, so the cases below choose which paths need quoting (a temporary folder
    // may hold a space).
    testsupport::ShortFolder dir{testsupport::ShortFolder::kDefaultRoom, testsupport::ShortFolder::Reach::owner,
                                 testsupport::ShortFolder::Spelling::plain};
    QString statePath() const { return dir.filePath(QStringLiteral("sim-state.json")); }
};

TEST_F(SimLoginItem, RegisteringWritesTheAutostartEntryAndUnregisteringRemovesIt)
{
    const QString entry = sim::loginitem::autostartFilePath();
    EXPECT_EQ(entry, QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")) + QStringLiteral("/autostart/velmora.desktop"));
    SMAppService item = SMAppService::mainApp();
    EXPECT_EQ(item.status(), SMAppServiceStatus::notRegistered);

    item.register_();
    EXPECT_EQ(item.status(), SMAppServiceStatus::enabled);
    const QByteArray text = readFile(entry);
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n")) << text.toStdString();
    // The running program by its absolute path: a bare name is on nobody's PATH.
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    EXPECT_TRUE(text.contains(("\nExec=" + self + "\n").toUtf8())) << text.toStdString();
    EXPECT_TRUE(text.contains(("\nTryExec=" + self + "\n").toUtf8())) << text.toStdString();
    EXPECT_TRUE(text.contains("\nType=Application\n"));

    item.unregister();
    EXPECT_EQ(item.status(), SMAppServiceStatus::notRegistered);
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_EQ(world->callNames(), (QStringList{"SMAppService.register", "SMAppService.unregister"}));
}

TEST(DesktopEntryEscaping, ProgramPathsAreQuotedOnlyWhenNeeded)
{
    struct Case {
        const char* path;
        const char* exec;
        const char* tryExec;
    };
    const Case cases[] = {
        {"/opt/velmora/VelmoraApp", "/opt/velmora/VelmoraApp", "/opt/velmora/VelmoraApp"},
        {"/home/a b/VelmoraApp", "\"/home/a b/VelmoraApp\"", "/home/a b/VelmoraApp"},
        {"/p/100%/VelmoraApp", "/p/100%%/VelmoraApp", "/p/100%/VelmoraApp"},
        {"/p/a \"q\" $x `c`/App", "\"/p/a \\\\\"q\\\\\" \\\\$x \\\\`c\\\\`/App\"", "/p/a \"q\" $x `c`/App"},
        {"/p/back\\slash/App", "\"/p/back\\\\\\\\slash/App\"", "/p/back\\\\slash/App"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::loginitem::desktopEntryExecProgram(QString::fromUtf8(c.path)), QString::fromUtf8(c.exec)) << c.path;
        EXPECT_EQ(sim::loginitem::desktopEntryString(QString::fromUtf8(c.path)), QString::fromUtf8(c.tryExec)) << c.path;
    }
}

// The program word of an entry's Exec line read back by the desktop-entry rules: the
// string value's escapes undone, then the word's quoting, then "%%".
QString execProgram(const QByteArray& entry)
{
    QString line;
    for (const QString& l : QString::fromUtf8(entry).split(QLatin1Char('\n')))
        if (l.startsWith(QLatin1String("Exec=")))
            line = l.mid(5);
    QString value;
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line[i] == QLatin1Char('\\') && i + 1 < line.size()) {
            const QChar next = line[++i];
            value += next == QLatin1Char('s') ? QChar(' ') : next == QLatin1Char('n') ? QChar('\n') : next;
        } else {
            value += line[i];
        }
    }
    QString word;
    if (value.startsWith(QLatin1Char('"'))) {
        for (qsizetype i = 1; i < value.size() && value[i] != QLatin1Char('"'); ++i) {
            if (value[i] == QLatin1Char('\\') && i + 1 < value.size())
                ++i;
            word += value[i];
        }
    } else {
        word = value.section(QLatin1Char(' '), 0, 0);
    }
    return word.replace(QStringLiteral("%%"), QStringLiteral("%"));
}

// The written entry as a desktop starts it at login, by glib's launcher: a program whose
// path needs quoting or holds '%' is named through the URL launcher's link (glib looks
// the program up before it undoes "%%"); when the data folder needs quoting too, no plain
// link can be had, and the quoted program itself is named.
TEST_F(SimLoginItem, WrittenEntryLaunches)
{
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty())
        GTEST_SKIP() << "gio is not installed, so glib's launcher cannot be asked to start the entry";
    struct Case {
        const char* folder;
        const char* program;
        const char* dataFolder;
        bool throughLink;
    };
    const Case cases[] = {
        {"plain", "VelmoraApp", "data", false},
        {"my apps (test)", "Velmora App", "data", true},
        {"100% apps", "VelmoraApp", "data", true},
        {"a%x", "VelmoraApp", "data", true},
        {"it's \"quoted\" $HOME `x`\\y", "VelmoraApp", "data", true},
        {"my apps", "Velmora App", "data home", false},
    };
    ASSERT_TRUE(sim::loginitem::isPlainLauncherPath(dir.path())) << dir.path().toStdString();
    const QByteArray savedData = qgetenv("XDG_DATA_HOME");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const QString folder = dir.filePath(QString::fromUtf8(c.folder));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString program = folder + QLatin1Char('/') + QString::fromUtf8(c.program);
        {
            QFile script(program);
            ASSERT_TRUE(script.open(QIODevice::WriteOnly));
            script.write("#!/bin/sh\necho started > \"$VELMORA_TEST_MARKER\"\n");
        }
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QString::fromUtf8(c.dataFolder))));
        const QString link = dir.filePath(QString::fromUtf8(c.dataFolder) + QStringLiteral("/velmora/VelmoraApp"));
        QFile::remove(link);
        sim::loginitem::setAutostartProgram(program);
        SMAppService::mainApp().register_();

        const QByteArray entry = readFile(sim::loginitem::autostartFilePath());
        const QString named = execProgram(entry);
        EXPECT_EQ(named.toStdString(), (c.throughLink ? link : program).toStdString()) << entry.toStdString();
        EXPECT_EQ(QFileInfo(named).canonicalFilePath().toStdString(), QFileInfo(program).canonicalFilePath().toStdString());
        EXPECT_EQ(QFileInfo(link).isSymLink(), c.throughLink);
        if (c.throughLink) {
            EXPECT_TRUE(entry.contains(("\nTryExec=" + link + "\n").toUtf8())) << entry.toStdString();
        }

        const QString marker = dir.filePath(QStringLiteral("started-%1").arg(&c - cases));
        QProcess launch;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELMORA_TEST_MARKER"), marker);
        launch.setProcessEnvironment(env);
        launch.start(gio, {QStringLiteral("launch"), sim::loginitem::autostartFilePath()});
        ASSERT_TRUE(launch.waitForFinished(30000));
        EXPECT_EQ(launch.exitCode(), 0) << launch.readAllStandardError().toStdString() << entry.toStdString();
        // gio returns once the program is spawned; it writes the marker right after.
        QDeadlineTimer deadline(30000);
        while (launch.exitCode() == 0 && !QFile::exists(marker) && !deadline.hasExpired())
            QThread::msleep(10);
        EXPECT_TRUE(QFile::exists(marker));
        SMAppService::mainApp().unregister();
    }
    qputenv("XDG_DATA_HOME", savedData);
}

// The link is the URL launcher's too: a registration points it at its own program, but
// never removes what is not a link, and then fails rather than name a program glib
// cannot find. The URL launcher's set-up script, run for a program at a plain path, no
// longer needs the link but leaves it while the autostart entry names it.
TEST_F(SimLoginItem, LauncherLinkIsSharedWithTheURLLauncher)
{
    const QString program = dir.filePath(QStringLiteral("100% apps/VelmoraApp"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(program).absolutePath()));
    {
        QFile script(program);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n");
    }
    QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString link = sim::loginitem::launcherLinkPath();
    ASSERT_TRUE(sim::loginitem::isPlainLauncherPath(link)) << link.toStdString();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(link).absolutePath()));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("an older build/VelmoraApp")), link));
    sim::loginitem::setAutostartProgram(program);
    SMAppService item = SMAppService::mainApp();
    item.register_();
    EXPECT_EQ(QFileInfo(link).symLinkTarget().toStdString(), program.toStdString());
    EXPECT_EQ(item.status(), SMAppServiceStatus::enabled);

    const QString plainProgram = dir.filePath(QStringLiteral("plain/VelmoraApp"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(plainProgram).absolutePath()));
    {
        QFile script(plainProgram);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n");
    }
    QFile::setPermissions(plainProgram, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcess installer;
    installer.start(QStringLiteral("bash"),
                    {QStringLiteral(VELMORA_SOURCE_DIR "/scripts/install-desktop-entry.sh"), plainProgram});
    ASSERT_TRUE(installer.waitForFinished(60000));
    ASSERT_EQ(installer.exitCode(), 0) << installer.readAllStandardError().toStdString();
    EXPECT_EQ(QFileInfo(link).symLinkTarget().toStdString(), program.toStdString());

    item.unregister();
    EXPECT_TRUE(QFileInfo(link).isSymLink()); // the URL launcher may still name it

    ASSERT_TRUE(QFile::remove(link));
    {
        QFile file(link);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("mine");
    }
    try {
        item.register_();
        ADD_FAILURE() << "register did not throw";
    } catch (const SMAppServiceError& e) {
        EXPECT_TRUE(e.localizedDescription().contains(link)) << e.what();
    }
    EXPECT_EQ(item.status(), SMAppServiceStatus::notRegistered);
    EXPECT_FALSE(QFile::exists(sim::loginitem::autostartFilePath()));
    EXPECT_EQ(readFile(link), QByteArray("mine"));
    QFile::remove(link);
}

TEST_F(SimLoginItem, AutostartFolderFollowsXdgRulesForTheConfigFolder)
{
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", "relative/config"); // not absolute: ignored
    EXPECT_EQ(sim::loginitem::autostartFilePath(),
              QString::fromLocal8Bit(qgetenv("HOME")) + QStringLiteral("/.config/autostart/velmora.desktop"));
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(sim::loginitem::autostartFilePath(),
              QString::fromLocal8Bit(qgetenv("HOME")) + QStringLiteral("/.config/autostart/velmora.desktop"));
    qputenv("XDG_CONFIG_HOME", saved);
}

TEST_F(SimLoginItem, InjectedOutcomesAndFailures)
{
    SMAppService item = SMAppService::mainApp();
    const QString entry = sim::loginitem::autostartFilePath();

    // Waiting for approval: registered, but nothing starts at login yet.
    sim::loginitem::setRegisterOutcome(SMAppServiceStatus::requiresApproval);
    item.register_();
    EXPECT_EQ(item.status(), SMAppServiceStatus::requiresApproval);
    EXPECT_FALSE(QFile::exists(entry));

    sim::loginitem::setStatus(SMAppServiceStatus::notRegistered);
    sim::loginitem::setRegisterOutcome(SMAppServiceStatus::enabled);
    sim::loginitem::setRegisterError(QStringLiteral("Operation not permitted"));
    try {
        item.register_();
        ADD_FAILURE() << "register did not throw";
    } catch (const SMAppServiceError& e) {
        EXPECT_EQ(e.localizedDescription(), QStringLiteral("Operation not permitted"));
        EXPECT_STREQ(e.what(), "Operation not permitted");
    }
    EXPECT_EQ(item.status(), SMAppServiceStatus::notRegistered);
    EXPECT_FALSE(QFile::exists(entry));

    // An entry that cannot be written fails the registration and changes nothing.
    sim::loginitem::setRegisterError(std::nullopt);
    QDir().mkpath(entry); // a folder where the file belongs
    EXPECT_THROW(item.register_(), SMAppServiceError);
    EXPECT_EQ(item.status(), SMAppServiceStatus::notRegistered);
    QDir(entry).removeRecursively();

    item.register_();
    sim::loginitem::setUnregisterError(QStringLiteral("Try again later"));
    EXPECT_THROW(item.unregister(), SMAppServiceError);
    EXPECT_EQ(item.status(), SMAppServiceStatus::enabled);
    EXPECT_TRUE(QFile::exists(entry));
}

TEST_F(SimLoginItem, RegistrationOutlivesTheProcessInTheStateFile)
{
    world->enablePersistence(statePath());
    SMAppService::mainApp().register_();

    auto next = sim::World::createEmpty();
    next->enablePersistence(statePath());
    sim::World::install(next);
    EXPECT_EQ(SMAppService::mainApp().status(), SMAppServiceStatus::enabled);
    const QJsonObject state = QJsonDocument::fromJson(readFile(statePath())).object();
    EXPECT_EQ(state.value("sections").toObject().value("loginItem").toObject().value("status").toString(),
              QStringLiteral("enabled"));

    // A world that does not persist keeps no registration of its own, but the entry that
    // starts the program at login is there for it too.
    sim::World::install(sim::World::createEmpty());
    EXPECT_EQ(SMAppService::mainApp().status(), SMAppServiceStatus::enabled);
    QFile::remove(sim::loginitem::autostartFilePath());
    EXPECT_EQ(SMAppService::mainApp().status(), SMAppServiceStatus::notRegistered);
}

// A desktop's startup-apps settings remove the entry or switch it off without the service:
// the item is then not enabled, for this process and the next, and the state file says so.
TEST_F(SimLoginItem, TheStatusIsWhatTheAutostartEntrySays)
{
    world->enablePersistence(statePath());
    SMAppService item = SMAppService::mainApp();
    const QString entry = sim::loginitem::autostartFilePath();
    const auto rewrite = [&](const QByteArray& from, const QByteArray& to) {
        QByteArray text = readFile(entry);
        text.replace(from, to);
        QFile file(entry);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    };
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"removed", [&] { QFile::remove(entry); }},
        {"hidden", [&] { rewrite("Terminal=false\n", "Terminal=false\nHidden = true\n"); }},
        {"autostart switched off", [&] { rewrite("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"); }},
        {"a folder in its place",
         [&] {
             QFile::remove(entry);
             QDir().mkpath(entry);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(entry).removeRecursively();
        item.register_();
        ASSERT_EQ(item.status(), SMAppServiceStatus::enabled);
        c.change();
        EXPECT_EQ(item.status(), SMAppServiceStatus::notRegistered);
        EXPECT_EQ(storedStatus(), QStringLiteral("notRegistered"));
        auto next = sim::World::createEmpty();
        next->enablePersistence(statePath());
        sim::World::install(next);
        EXPECT_EQ(item.status(), SMAppServiceStatus::notRegistered);
        sim::World::install(world);
    }
    QDir(entry).removeRecursively();

    // Only the entry's own group counts.
    item.register_();
    rewrite("[Desktop Entry]\n", "[Desktop Entry]\nHidden=true\n[Desktop Action Other]\nHidden=false\n");
    EXPECT_EQ(item.status(), SMAppServiceStatus::notRegistered);

    // An entry made by hand starts the program at login all the same.
    item.register_();
    const QByteArray written = readFile(entry);
    item.unregister();
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(written);
    file.close();
    EXPECT_EQ(item.status(), SMAppServiceStatus::enabled);
    EXPECT_EQ(storedStatus(), QStringLiteral("enabled"));

    // Waiting for approval and not found are the system's own: no entry shows them, and
    // none changes them.
    for (const SMAppServiceStatus kept : {SMAppServiceStatus::requiresApproval, SMAppServiceStatus::notFound}) {
        sim::loginitem::setStatus(kept);
        EXPECT_FALSE(QFile::exists(entry));
        EXPECT_EQ(item.status(), kept);
        EXPECT_EQ(storedStatus(), sim::loginitem::statusName(kept));
    }
}

// An entry whose Exec or TryExec the person pointed at another program starts that one at
// login, not this app: the item is then not enabled, here, in the state file and for the
// next run. Exec's program counts by the file it resolves to, whatever the spelling
// (quoted, "%%", string escapes, a PATH name, a link), while TryExec only has to name an
// executable.
TEST_F(SimLoginItem, TheEntryCountsOnlyWhileItStartsThisProgram)
{
    const auto makeProgram = [](const QString& path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile script(path);
        if (!script.open(QIODevice::WriteOnly))
            return false;
        script.write("#!/bin/sh\n");
        script.close();
        return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    };
    const QString folder = dir.filePath(QStringLiteral("my 100% apps"));
    const QString program = folder + QStringLiteral("/VelmoraApp");
    const QString otherBuild = dir.filePath(QStringLiteral("other build/VelmoraApp"));
    const QString byHand = dir.filePath(QStringLiteral("bin/velmora"));
    ASSERT_TRUE(makeProgram(program));
    ASSERT_TRUE(makeProgram(otherBuild));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(byHand).absolutePath()));
    ASSERT_TRUE(QFile::link(program, byHand));
    const QString link = sim::loginitem::launcherLinkPath();
    const QString sh = QStandardPaths::findExecutable(QStringLiteral("sh"));
    ASSERT_FALSE(sh.isEmpty());
    sim::loginitem::setAutostartProgram(program);
    const QByteArray savedPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(QFileInfo(byHand).absolutePath()) + ':' + savedPath);

    world->enablePersistence(statePath());
    SMAppService item = SMAppService::mainApp();
    const QString entry = sim::loginitem::autostartFilePath();
    const QString quoted = QStringLiteral("\"%1\"").arg(program).replace(QStringLiteral("%"), QStringLiteral("%%"));
    // Each case replaces Exec and TryExec of the entry the registration wrote (nullopt:
    // the written ones stay; an empty Exec: none).
    struct Case {
        const char* what;
        std::optional<QString> exec;
        std::optional<QString> tryExec;
        SMAppServiceStatus expected;
    };
    const std::vector<Case> cases = {
        {"as registered", std::nullopt, std::nullopt, SMAppServiceStatus::enabled},
        {"both naming another program", QStringLiteral("xclock"), QStringLiteral("xclock"),
         SMAppServiceStatus::notRegistered},
        {"another program by its path", sh + QStringLiteral(" -c true"), sh, SMAppServiceStatus::notRegistered},
        {"TryExec naming another program that is there", quoted + QStringLiteral(" %U"), sh,
         SMAppServiceStatus::enabled},
        {"TryExec naming a program that is not there", quoted, QStringLiteral("/nonexistent/VelmoraApp"),
         SMAppServiceStatus::notRegistered},
        {"no TryExec, quoted, escaped and spaced", QStringLiteral(" ") + QString(quoted).replace(QStringLiteral(" "), QStringLiteral("\\s")), std::nullopt,
         SMAppServiceStatus::enabled},
        {"'%' not doubled", QStringLiteral("\"%1\"").arg(program), std::nullopt, SMAppServiceStatus::notRegistered},
        {"a link made by hand", byHand, byHand, SMAppServiceStatus::enabled},
        {"a name on PATH", QStringLiteral("velmora --hidden"), QStringLiteral("velmora"), SMAppServiceStatus::enabled},
        {"another build of the app", otherBuild, otherBuild, SMAppServiceStatus::notRegistered},
        {"a wrapper around the app", QStringLiteral("env ") + quoted, std::nullopt, SMAppServiceStatus::notRegistered},
        {"a relative path", QStringLiteral("bin/velmora"), std::nullopt, SMAppServiceStatus::notRegistered},
        {"a quote left open", QStringLiteral("\"") + program, std::nullopt, SMAppServiceStatus::notRegistered},
        {"no Exec", QString(), program, SMAppServiceStatus::notRegistered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        item.register_();
        const QByteArray written = readFile(entry);
        // The program's path needs quoting: the entry names the launcher link to it.
        ASSERT_TRUE(written.contains(("\nExec=" + link + "\n").toUtf8())) << written.toStdString();
        QStringList lines;
        for (const QString& line : QString::fromUtf8(written).split(QLatin1Char('\n'))) {
            if (!c.exec || !(line.startsWith(QLatin1String("Exec=")) || line.startsWith(QLatin1String("TryExec="))))
                lines << line;
        }
        if (c.exec && !c.exec->isEmpty())
            lines.insert(1, QStringLiteral("Exec=") + *c.exec);
        if (c.exec && c.tryExec)
            lines.insert(1, QStringLiteral("TryExec=") + *c.tryExec);
        QFile file(entry);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(lines.join(QLatin1Char('\n')).toUtf8());
        file.close();

        EXPECT_EQ(item.status(), c.expected) << lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(storedStatus(), sim::loginitem::statusName(c.expected));
        auto next = sim::World::createEmpty();
        next->enablePersistence(statePath());
        sim::World::install(next);
        sim::loginitem::setAutostartProgram(program);
        EXPECT_EQ(item.status(), c.expected);
        sim::World::install(world);
    }

    // The launcher link re-pointed at another build (as the URL launcher's set-up does for
    // it): the entry naming the link starts that build now.
    item.register_();
    ASSERT_EQ(item.status(), SMAppServiceStatus::enabled);
    ASSERT_TRUE(QFile::remove(link));
    ASSERT_TRUE(QFile::link(otherBuild, link));
    EXPECT_EQ(item.status(), SMAppServiceStatus::notRegistered);
    item.register_();
    EXPECT_EQ(QFileInfo(link).symLinkTarget().toStdString(), program.toStdString());
    EXPECT_EQ(item.status(), SMAppServiceStatus::enabled);
    qputenv("PATH", savedPath);
}

// An entry is judged by what it starts however long it is (translations, a long
// comment); only one that cannot be judged within the reader's bounds (a deciding line
// too long to look at, a file far larger than any entry) counts as not this program's,
// here and in the state file. Nothing else in place of a file is read at all.
TEST_F(SimLoginItem, ALongEntryIsJudgedByWhatItStarts)
{
    world->enablePersistence(statePath());
    SMAppService item = SMAppService::mainApp();
    const QString entry = sim::loginitem::autostartFilePath();
    item.register_();
    const QByteArray written = readFile(entry);
    ASSERT_EQ(item.status(), SMAppServiceStatus::enabled);
    QByteArray translations;
    for (int i = 0; translations.size() < 300 * 1024; ++i)
        translations += "Name[x" + QByteArray::number(i) + "]=Velmora " + QByteArray::number(i) + "\n";
    const QByteArray longComment = "Comment=" + QByteArray(300 * 1024, 'c') + "\n";
    QByteArray execLine;
    for (const QByteArray& line : written.split('\n'))
        if (line.startsWith("Exec="))
            execLine = line;
    const QByteArray longExec = execLine + " --" + QByteArray(100 * 1024, 'x') + "\n";
    struct Case {
        const char* what;
        QByteArray text;
        SMAppServiceStatus expected;
    };
    const std::vector<Case> cases = {
        {"many translations", written + translations, SMAppServiceStatus::enabled},
        {"translations before the entry's keys", "[Desktop Entry]\n" + translations + written.mid(16),
         SMAppServiceStatus::enabled},
        {"a long comment", written + longComment, SMAppServiceStatus::enabled},
        {"switched off after a long comment", written + longComment + "Hidden=true\n", SMAppServiceStatus::notRegistered},
        {"an Exec line too long to look at", written + longExec, SMAppServiceStatus::notRegistered},
        {"far larger than any entry", written + QByteArray(5 * 1024 * 1024, '#'), SMAppServiceStatus::notRegistered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        item.register_();
        QFile file(entry);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(c.text), c.text.size());
        file.close();
        EXPECT_EQ(item.status(), c.expected);
        EXPECT_EQ(storedStatus(), sim::loginitem::statusName(c.expected));
    }

    // A device that never ends is no entry: refused without a read.
    item.register_();
    ASSERT_TRUE(QFile::remove(entry));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), entry));
    EXPECT_EQ(item.status(), SMAppServiceStatus::notRegistered);
    QFile::remove(entry);
}

TEST_F(SimLoginItem, WorldFileSectionSetsTheStartingStatusAndFaults)
{
    const QByteArray base = R"({"displays": [{"id": 1, "modes": [{"width": 10, "height": 10}]}], "loginItem": )";
    QString error;
    auto w = sim::worldFromJson(base + R"({"_note": "x", "status": "requiresApproval",
        "registerOutcome": "requiresApproval", "unregisterError": "Denied"}})",
                                &error);
    ASSERT_TRUE(w) << error.toStdString();
    sim::World::install(w);
    EXPECT_EQ(SMAppService::mainApp().status(), SMAppServiceStatus::requiresApproval);
    EXPECT_THROW(SMAppService::mainApp().unregister(), SMAppServiceError);

    // State saved by an earlier run wins over the file's starting status.
    w->enablePersistence(statePath());
    sim::loginitem::setStatus(SMAppServiceStatus::enabled);
    auto again = sim::worldFromJson(base + R"({"status": "notFound"}})", &error);
    ASSERT_TRUE(again) << error.toStdString();
    sim::World::install(again);
    EXPECT_EQ(SMAppService::mainApp().status(), SMAppServiceStatus::notFound);
    again->enablePersistence(statePath());
    EXPECT_EQ(SMAppService::mainApp().status(), SMAppServiceStatus::enabled);

    const std::vector<std::pair<QByteArray, QString>> bad = {
        {R"([])", "loginItem: expected an object"},
        {R"({"status": "on"})", "loginItem.status: expected one of"},
        {R"({"registerOutcome": "notFound"})", "loginItem.registerOutcome: expected \"enabled\" or"},
        {R"({"registerError": ""})", "loginItem.registerError: expected the error's description"},
        {R"({"registerErorr": "x"})", "loginItem.registerErorr: unknown key"},
    };
    for (const auto& [section, message] : bad) {
        error.clear();
        EXPECT_FALSE(sim::worldFromJson(base + section + "}", &error)) << section.toStdString();
        EXPECT_TRUE(error.startsWith(message)) << error.toStdString();
    }
}

TEST_F(SimLoginItem, DocumentedLoginItemExampleLoads)
{
    QFile doc(QStringLiteral(VELMORA_SOURCE_DIR "/docs/simulated-world.md"));
    ASSERT_TRUE(doc.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(doc.readAll());
    const QString heading = QStringLiteral("## The login item");
    const qsizetype section = text.indexOf(heading);
    ASSERT_GE(section, 0);
    const QString fence = QStringLiteral("```json\n");
    const qsizetype start = text.indexOf(fence, section);
    ASSERT_GE(start, 0);
    const qsizetype end = text.indexOf(QStringLiteral("```"), start + fence.size());
    QString error;
    auto w = sim::worldFromJson(text.mid(start + fence.size(), end - start - fence.size()).toUtf8(), &error);
    ASSERT_TRUE(w) << error.toStdString();
    sim::World::install(w);
    EXPECT_EQ(SMAppService::mainApp().status(), SMAppServiceStatus::notRegistered);
    SMAppService::mainApp().register_();
    EXPECT_EQ(SMAppService::mainApp().status(), SMAppServiceStatus::requiresApproval);
}

} // namespace
