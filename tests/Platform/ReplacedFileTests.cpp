// Every file the programs replace whole (configuration, its dates, the simulated state
// file, the autostart entry, a file-manager write such as an exported EDID) is replaced
// only where a regular file stands, or through links that lead to one; whatever else
// stands at its name is left exactly as it was, and what is reported names that file.
#include "Core/PersistenceStore.h"
#include "Models/DisplayModels.h"
#include "Platform/FileManager.h"
#include "Platform/Foundation.h"
#include "Platform/ServiceManagement.h"
#include "Platform/Sim/LoginItemSim.h"
#include "Platform/Sim/World.h"

#include "SimWorldFixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>
#include <iostream>
#include <optional>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

QByteArray contentOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What stands at a path, without following a link, and where a link leads: enough to see
// that nothing there was replaced, moved or made.
QString lookAt(const QString& path)
{
    struct stat info {};
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &info) != 0)
        return QStringLiteral("nothing");
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("link to ") + QFileInfo(path).symLinkTarget() + QStringLiteral(" (") +
               lookAt(QFileInfo(path).symLinkTarget()) + u')';
    if (S_ISDIR(info.st_mode))
        return QStringLiteral("folder holding ") +
               QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).join(u',');
    if (S_ISFIFO(info.st_mode))
        return QStringLiteral("pipe, inode %1").arg(info.st_ino);
    if (S_ISCHR(info.st_mode))
        return QStringLiteral("device %1:%2, inode %3").arg(major(info.st_rdev)).arg(minor(info.st_rdev)).arg(info.st_ino);
    return QStringLiteral("file holding ") + QString::fromUtf8(contentOf(path));
}

// What a writer said about one write: whether it reports the change kept, and its
// words (the error, or the warnings of a save that went on).
struct Report {
    bool saved = false;
    QString said;
};

class ReplacedFile : public SimWorldTest {
protected:
    void TearDown() override
    {
        store.reset();
        QDir(QFileInfo(sim::loginitem::autostartFilePath()).absolutePath()).removeRecursively();
        SimWorldTest::TearDown();
    }

    // Runs `write` with the warnings it logs captured.
    static Report capturing(const std::function<bool(QString&)>& write)
    {
        static QStringList warnings;
        warnings.clear();
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& message) { warnings << message; });
        Report report;
        report.saved = write(report.said);
        qInstallMessageHandler(previous);
        if (!warnings.isEmpty())
            report.said += (report.said.isEmpty() ? QString() : QStringLiteral("\n")) + warnings.join(u'\n');
        return report;
    }

    std::unique_ptr<velmora::PersistenceStore> store;
    std::shared_ptr<sim::World> persisting;
};

TEST_F(ReplacedFile, NoWriterReplacesWhatIsNoRegularFileAndEachNamesItsFile)
{
    struct Writer {
        const char* name;
        // Readies the writer in `folder` and answers the path it writes.
        std::function<QString(const QString& folder)> setUp;
        std::function<Report()> write;
        // The dates of the settings are only beside the configuration: where they cannot
        // be written, the configuration is saved without them.
        bool savesAnyway = false;
        // The configuration keeps a link to nothing aside, as a file it cannot read.
        bool keepsADanglingLinkAside = false;
        // What a regular file at the end of links holds: something the writer reads.
        QByteArray readable = "{}";
    };
    QString exported;
    const Writer writers[] = {
        {"the configuration's dates",
         [&](const QString& folder) {
             store = std::make_unique<velmora::PersistenceStore>(folder);
             return folder + QStringLiteral("/config.json.changes");
         },
         [&] {
             return capturing([&](QString&) { return store->update([](velmora::AppConfig& c) { c.showOSD = !c.showOSD; }); });
         },
         true},
        {"the configuration",
         [&](const QString& folder) {
             store = std::make_unique<velmora::PersistenceStore>(folder);
             return folder + QStringLiteral("/config.json");
         },
         [&] {
             return capturing([&](QString&) { return store->update([](velmora::AppConfig& c) { c.showOSD = !c.showOSD; }); });
         },
         false, true, *velmora::encodeAppConfig(velmora::AppConfig())},
        {"the simulated state file",
         [&](const QString& folder) {
             persisting = sim::World::createDefault();
             EXPECT_EQ(persisting->enablePersistence(folder + QStringLiteral("/sim-state.json")), std::nullopt);
             return folder + QStringLiteral("/sim-state.json");
         },
         [&] {
             return capturing([&](QString& said) {
                 persisting->setStateSection(QStringLiteral("colorsync"), QJsonObject{{QStringLiteral("2"), QStringLiteral("p.icc")}});
                 said = persisting->unsavedChangesReason();
                 return said.isEmpty();
             });
         }},
        {"the autostart entry",
         [&](const QString&) {
             const QString path = sim::loginitem::autostartFilePath();
             QDir(QFileInfo(path).absolutePath()).removeRecursively();
             QDir().mkpath(QFileInfo(path).absolutePath());
             return path;
         },
         [&] {
             return capturing([&](QString& said) {
                 try {
                     platform::sm::SMAppService::mainApp().register_();
                     return true;
                 } catch (const platform::sm::SMAppServiceError& e) {
                     said = e.localizedDescription();
                     return false;
                 }
             });
         }},
        {"an exported file",
         [&](const QString& folder) { return exported = folder + QStringLiteral("/U27Q.bin"); },
         [&] {
             return capturing([&](QString& said) {
                 try {
                     platform::foundation::writeAtomically(QByteArray("\x00\xff\xff\xff\xff\xff\xff\x00", 8), exported);
                     return true;
                 } catch (const platform::foundation::NSError& e) {
                     said = e.localizedDescription();
                     return false;
                 }
             });
         }},
    };

    // Each target is made at `path`; `elsewhere` is a folder beside the writer's, where
    // links lead.
    struct Target {
        const char* name;
        std::function<bool(const QString& path, const QString& elsewhere, const QByteArray& readable)> make;
        bool writtenThrough = false; // a regular file at the end of the links
        bool needsRoot = false;
    };
    const auto link = [](const QString& to, const QString& at) { return QFile::link(to, at); };
    const auto fifo = [](const QString& at) { return ::mkfifo(QFile::encodeName(at).constData(), 0644) == 0; };
    const auto file = [](const QString& at, const QByteArray& content = "theirs\n") {
        QFile f(at);
        return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
    };
    const Target targets[] = {
        {"a device",
         [](const QString& path, const QString&, const QByteArray&) {
             return ::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0666, makedev(1, 3)) == 0;
         },
         false, true},
        {"a link to the system's /dev/null",
         [&](const QString& path, const QString&, const QByteArray&) { return link(QStringLiteral("/dev/null"), path); }},
        {"a named pipe", [&](const QString& path, const QString&, const QByteArray&) { return fifo(path); }},
        {"a link to a named pipe elsewhere",
         [&](const QString& path, const QString& elsewhere, const QByteArray&) {
             return fifo(elsewhere + QStringLiteral("/pipe")) && link(elsewhere + QStringLiteral("/pipe"), path);
         }},
        {"a folder",
         [&](const QString& path, const QString&, const QByteArray&) {
             return QDir().mkpath(path) && file(path + QStringLiteral("/thesis.txt"));
         }},
        {"a link to nothing",
         [&](const QString& path, const QString& elsewhere, const QByteArray&) {
             return link(elsewhere + QStringLiteral("/gone"), path);
         }},
        {"a link to a regular file",
         [&](const QString& path, const QString& elsewhere, const QByteArray& readable) {
             return file(elsewhere + QStringLiteral("/real"), readable) && link(elsewhere + QStringLiteral("/real"), path);
         },
         true},
        {"links to links to a regular file",
         [&](const QString& path, const QString& elsewhere, const QByteArray& readable) {
             return file(elsewhere + QStringLiteral("/real"), readable) &&
                    link(elsewhere + QStringLiteral("/real"), elsewhere + QStringLiteral("/middle")) &&
                    link(elsewhere + QStringLiteral("/middle"), path);
         },
         true},
    };

    for (const Target& target : targets) {
        SCOPED_TRACE(target.name);
        if (target.needsRoot && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] " << target.name << ": making a device needs root\n";
            continue;
        }
        for (const Writer& writer : writers) {
            SCOPED_TRACE(writer.name);
            QTemporaryDir home;
            ASSERT_TRUE(home.isValid());
            const QString folder = home.filePath(QStringLiteral("own"));
            const QString elsewhere = home.filePath(QStringLiteral("elsewhere"));
            ASSERT_TRUE(QDir().mkpath(folder) && QDir().mkpath(elsewhere));
            const QString path = writer.setUp(folder);
            QFile::remove(path);
            ASSERT_TRUE(target.make(path, elsewhere, writer.readable));
            const QString before = lookAt(path);
            const QString linkBefore = QFileInfo(path).symLinkTarget();
            const QString elsewhereBefore = lookAt(elsewhere);

            const Report report = writer.write();

            if (target.writtenThrough) {
                EXPECT_TRUE(report.saved) << report.said.toStdString();
                // Still a link, through the same links, to a file that holds the new content.
                EXPECT_TRUE(QFileInfo(path).isSymLink());
                EXPECT_EQ(QFileInfo(path).symLinkTarget(), linkBefore);
                const QString real = elsewhere + QStringLiteral("/real");
                EXPECT_FALSE(contentOf(real).isEmpty());
                EXPECT_NE(contentOf(real), writer.readable);
                EXPECT_EQ(QFileInfo(path).canonicalFilePath(), QFileInfo(real).canonicalFilePath());
                continue;
            }
            if (writer.keepsADanglingLinkAside && QString::fromLatin1(target.name) == u"a link to nothing") {
                EXPECT_TRUE(report.saved) << report.said.toStdString();
                EXPECT_EQ(lookAt(path + QStringLiteral(".bak")), before);
            } else {
                EXPECT_EQ(report.saved, writer.savesAnyway) << report.said.toStdString();
                EXPECT_EQ(lookAt(path), before);
                // Named by the file at fault: for the dates, not the configuration.
                EXPECT_TRUE(report.said.contains(QFileInfo(path).fileName())) << report.said.toStdString();
            }
            EXPECT_EQ(lookAt(elsewhere), elsewhereBefore);
            if (writer.savesAnyway) {
                // The configuration itself was saved, and a fresh store reads it back.
                EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/config.json")).isFile());
                const bool shown = store->config().showOSD;
                store.reset();
                EXPECT_EQ(velmora::PersistenceStore(folder).config().showOSD, shown);
            }
        }
    }
    EXPECT_EQ(lookAt(QStringLiteral("/dev/null")).section(u',', 0, 0), QStringLiteral("device 1:3"));
}

} // namespace
