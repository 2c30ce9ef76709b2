// Several processes sharing one configuration file.
#include "StoreWriterProcess.h"

#include "Core/PersistenceStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <vector>

using namespace velmora;

namespace {

class SharedConfigTest : public ::testing::Test {
protected:
    QString file() const { return tmp_.filePath(QStringLiteral("config.json")); }
    QByteArray read(const QString& path) const
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    std::optional<AppConfig> onDisk() const { return decodeAppConfig(read(file())); }

    // Runs the writers to their end; each must report that it finished.
    static void finish(std::vector<std::unique_ptr<QProcess>>& writers)
    {
        for (auto& w : writers) {
            EXPECT_TRUE(storewriter::waitForLine(*w, "done"));
            ASSERT_TRUE(w->waitForFinished(30000));
            EXPECT_EQ(w->exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(w->exitCode(), 0);
        }
    }

    QTemporaryDir tmp_;
};

} // namespace

TEST_F(SharedConfigTest, InterleavedProcessesKeepEveryChange)
{
    constexpr int kWriters = 4;
    constexpr int kChanges = 40;
    // This process holds the file too and changes it after the others.
    PersistenceStore mine(tmp_.path());
    ASSERT_TRUE(mine.update([](AppConfig& c) { c.showOSD = false; }));

    std::vector<std::unique_ptr<QProcess>> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(storewriter::start(tmp_.path(), QStringLiteral("add"), QStringLiteral("w%1").arg(w), kChanges));
        ASSERT_TRUE(writers.back()->waitForStarted());
    }
    for (auto& w : writers)
        w->write("go\n"); // all at once, so their changes interleave
    finish(writers);

    ASSERT_TRUE(mine.update([](AppConfig& c) { c.launchAtLogin = true; }));
    const std::optional<AppConfig> saved = onDisk();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, mine.config());
    EXPECT_FALSE(saved->showOSD);
    EXPECT_TRUE(saved->launchAtLogin);
    std::set<QString> expectedKeys;
    std::multiset<uint32_t> expectedCodes, codes;
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kChanges; ++i) {
            if (i % 2 == 0)
                expectedKeys.insert(QStringLiteral("w%1-%2").arg(w).arg(i));
            else
                expectedCodes.insert(static_cast<uint32_t>(i));
        }
    }
    std::set<QString> keys;
    for (const auto& [key, record] : saved->perDisplay)
        keys.insert(key);
    for (const HotkeyBinding& b : saved->hotkeyBindings)
        codes.insert(b.keyCode);
    EXPECT_EQ(keys, expectedKeys);
    EXPECT_EQ(codes, expectedCodes);
}

TEST_F(SharedConfigTest, AStoreTakesOverWhatAnotherProcessSaved)
{
    PersistenceStore mine(tmp_.path());
    int notified = 0;
    const int token = mine.addChangeObserver([&] { ++notified; });
    ASSERT_TRUE(mine.update([](AppConfig& c) { c.showOSD = false; }));
    EXPECT_EQ(notified, 1);
    ASSERT_TRUE(mine.update([](AppConfig& c) { c.showOSD = false; }));
    EXPECT_EQ(notified, 1) << "a change that changes nothing is no news";

    std::vector<std::unique_ptr<QProcess>> writers;
    writers.push_back(storewriter::start(tmp_.path(), QStringLiteral("add"), QStringLiteral("other"), 2));
    writers.back()->write("go\n");
    finish(writers);

    // A read sees the other process's changes, and says so once.
    EXPECT_EQ(mine.settings(QStringLiteral("other-0")).brightness, 0.25);
    EXPECT_EQ(notified, 2);
    const AppConfig now = mine.config();
    EXPECT_EQ(notified, 2);
    EXPECT_FALSE(now.showOSD);
    ASSERT_EQ(now.hotkeyBindings.size(), 1u);

    // A file broken by hand meanwhile is kept aside; the change lands on the last good copy.
    {
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{ broken");
    }
    EXPECT_EQ(mine.config(), now);
    ASSERT_TRUE(mine.update([](AppConfig& c) { c.mediaKeysEnabled = false; }));
    EXPECT_EQ(read(mine.backupFilePath()), QByteArray("{ broken"));
    AppConfig expected = now;
    expected.mediaKeysEnabled = false;
    EXPECT_EQ(onDisk(), expected);

    // A file removed meanwhile starts the change from the defaults, as a first run does.
    QFile::remove(file());
    ASSERT_TRUE(mine.update([](AppConfig& c) { c.launchAtLogin = true; }));
    AppConfig fresh;
    fresh.launchAtLogin = true;
    EXPECT_EQ(onDisk(), fresh);
    EXPECT_EQ(mine.config(), fresh);

    mine.removeChangeObserver(token);
    const int before = notified;
    ASSERT_TRUE(mine.update([](AppConfig& c) { c.launchAtLogin = false; }));
    EXPECT_EQ(notified, before);
}

TEST_F(SharedConfigTest, ALockHeldElsewhereBoundsTheWaitAndDiesWithItsHolder)
{
    PersistenceStore mine(tmp_.path());
    ASSERT_TRUE(mine.update([](AppConfig& c) { c.osdDurationSeconds = 2; }));
    const QByteArray saved = read(file());

    std::unique_ptr<QProcess> holder = storewriter::start(tmp_.path(), QStringLiteral("hold"));
    ASSERT_TRUE(storewriter::waitForLine(*holder, "locked"));

    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { warnings << message; });
    mine.setLockTimeout(std::chrono::milliseconds(100));
    const bool applied = mine.update([](AppConfig& c) { c.launchAtLogin = true; });
    qInstallMessageHandler(previous);

    EXPECT_FALSE(applied);
    EXPECT_FALSE(mine.config().launchAtLogin);
    EXPECT_EQ(read(file()), saved);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings.front().contains(QStringLiteral("config.json.lock"))) << warnings.front().toStdString();

    // The holder dies without releasing anything: the lock goes with it.
    holder->kill();
    ASSERT_TRUE(holder->waitForFinished(30000));
    mine.setLockTimeout(PersistenceStore::kDefaultLockTimeout);
    ASSERT_TRUE(mine.update([](AppConfig& c) { c.launchAtLogin = true; }));
    ASSERT_TRUE(onDisk().has_value());
    EXPECT_TRUE(onDisk()->launchAtLogin);
    EXPECT_TRUE(onDisk()->showOSD) << "the killed holder's change never reached the file";
    EXPECT_EQ(onDisk()->osdDurationSeconds, 2.0);
}
