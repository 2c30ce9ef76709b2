/*
 * Exercises PersistenceStore, which holds one AppConfig in memory and saves it as JSON to
 * config.json inside the folder it is given. Each test builds a store on a fresh temporary folder
 * and drives it through update and updateDisplaySettings. It then compares three things: the
 * in-memory config, the exact bytes on disk and any backup files. Together the tests fix these
 * rules: nothing is written before the first change, and loading never rewrites the file. An
 * undecodable file is kept as a backup before it is replaced. A change that fails validation,
 * fails to save or throws is dropped whole. A store call made from inside a change throws
 * std::logic_error.
 */
#include "ConfigSamples.h"
#include "FullDisk.h"

#include "Core/PersistenceStore.h"
#include "Platform/Foundation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <limits>
#include <thread>
#include <vector>

using namespace velmora;
using velmora::testing::sampleConfig;

namespace {

// Each test gets its own QTemporaryDir, so no paths are shared between tests. The fixture never
// creates the store's folder, which lets tests check when the store creates it.
class PersistenceStoreTest : public ::testing::Test {
protected:
    // The folder sits two levels below the temporary root, so a test can check that even the
    // intermediate "Support" level does not exist before the first save.
    QString folder() const { return tmp_.path() + QStringLiteral("/Support/Velmora"); }
    QString file() const { return folder() + QStringLiteral("/config.json"); }
    QString backup() const { return file() + QStringLiteral(".bak"); }

    // Returns an empty array for a missing file and for an empty one alike; tests that must tell
    // these apart also check QFileInfo::exists.
    static QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Creates the folder first so a test can plant a config before any store exists. On a failed
    // open, ASSERT_TRUE returns only from this helper, not from the test.
    void write(const QByteArray& bytes) const
    {
        QDir().mkpath(folder());
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // An empty optional means the file is missing or does not decode.
    std::optional<AppConfig> onDisk() const { return decodeAppConfig(read(file())); }

    QTemporaryDir tmp_;
};

// Tests loop over all three so that NaN and both infinities are each shown to be refused.
const double kNonFinite[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};

} // namespace

TEST_F(PersistenceStoreTest, FirstRunCreatesNothingUntilTheFirstChange)
{
    PersistenceStore store(folder());
    EXPECT_EQ(store.configFilePath(), file());
    EXPECT_EQ(store.config(), AppConfig());
    // Building a store must create no folder at all; checking the parent "Support" folder proves
    // that neither level exists.
    EXPECT_FALSE(QFileInfo::exists(tmp_.path() + QStringLiteral("/Support")));

    // update returns true only once the change has been written.
    EXPECT_TRUE(store.update([](AppConfig& c) { c.showOSD = false; }));
    AppConfig expected;
    expected.showOSD = false;
    EXPECT_EQ(onDisk(), expected);
    // The whole file must equal the encoder's output byte for byte, so the encoder alone decides
    // the layout on disk.
    EXPECT_EQ(read(file()), encodeAppConfig(expected).value()); // sorted, pretty-printed
    // A first save has no earlier file, so nothing is backed up.
    EXPECT_FALSE(QFileInfo::exists(backup()));
}

TEST_F(PersistenceStoreTest, DefaultLocationIsTheVelmoraFolderInApplicationSupport)
{
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    ASSERT_FALSE(data.isEmpty()); // the test main points it into a sandbox
    // The default constructor and the shared instance resolve to the same place under
    // XDG_DATA_HOME.
    EXPECT_EQ(PersistenceStore().configFilePath(), data + QStringLiteral("/Velmora/config.json"));
    EXPECT_EQ(PersistenceStore::shared().configFilePath(), data + QStringLiteral("/Velmora/config.json"));

    // When the platform reports no application support directory, the path falls back to
    // Library/Application Support under the home directory. Availability is restored before the
    // check, so a failing expectation cannot leave it switched off for later tests.
    platform::foundation::setApplicationSupportDirectoryAvailable(false);
    const QString fallback = PersistenceStore().configFilePath();
    platform::foundation::setApplicationSupportDirectoryAvailable(true);
    EXPECT_EQ(fallback, platform::foundation::homeDirectory()
                            + QStringLiteral("/Library/Application Support/Velmora/config.json"));
}

TEST_F(PersistenceStoreTest, LoadsAnExistingFileWithoutRewritingIt)
{
    // Adds a key the decoder does not know, just before launchAtLogin. The file must still decode
    // to sampleConfig(3), so unknown keys are ignored.
    QByteArray bytes = encodeAppConfig(sampleConfig(3)).value();
    bytes.replace("\"launchAtLogin\"", "\"fromTheFuture\": 1,\n    \"launchAtLogin\"");
    write(bytes);

    PersistenceStore store(folder());
    EXPECT_EQ(store.config(), sampleConfig(3));
    // Loading leaves the file untouched, unknown key included.
    EXPECT_EQ(read(file()), bytes);

    store.update([](AppConfig&) {}); // no change detection: still rewritten
    // The save re-encodes from memory, so the unknown key disappears from the file.
    EXPECT_EQ(read(file()), encodeAppConfig(sampleConfig(3)).value());
    EXPECT_FALSE(QFileInfo::exists(backup())); // a good file is not backed up
}

TEST_F(PersistenceStoreTest, UndecodableFileYieldsDefaultsAndIsKeptBeforeItIsReplaced)
{
    // Removing one key makes the file undecodable: a key that is missing is not filled in with its
    // default.
    QByteArray missingKey = encodeAppConfig(sampleConfig(2)).value();
    missingKey.replace("\"syncBrightnessGroup\": false,", "");
    // Five broken forms: a missing key, truncated JSON, an empty object, bytes that are not UTF-8,
    // and an empty file. Each must load as defaults.
    const QByteArray contents[] = {
        missingKey,
        QByteArray("{ \"launchAtLogin\": tru"),
        QByteArray("{}"),
        QByteArray("\xff\xfe garbage"),
        QByteArray(),
    };
    for (const QByteArray& original : contents) {
        // Clearing the folder each round removes the previous round's backups, so every round
        // starts with only the planted file.
        QDir(folder()).removeRecursively();
        write(original);
        {
            // An older backup stays; the newer unreadable file goes beside it.
            QFile stale(backup());
            ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
            stale.write("stale");
        }

        PersistenceStore store(folder());
        EXPECT_EQ(store.config(), AppConfig());
        EXPECT_EQ(read(file()), original) << "loading must leave the file alone";

        // The first save after loading a broken file moves that file aside. Because ".bak" is
        // already taken by the stale copy, it lands at ".bak.1".
        ASSERT_TRUE(store.updateDisplaySettings(QStringLiteral("k"), [](PerDisplaySettings& s) { s.volume = 0.1; }));
        EXPECT_EQ(read(backup()), QByteArray("stale"));
        EXPECT_EQ(read(backup() + QStringLiteral(".1")), original);
        AppConfig expected;
        expected.perDisplay.emplace(QStringLiteral("k"), PerDisplaySettings(QStringLiteral("k")));
        expected.perDisplay.at(QStringLiteral("k")).volume = 0.1;
        EXPECT_EQ(onDisk(), expected);

        // Later saves leave the kept copies alone.
        store.update([](AppConfig& c) { c.launchAtLogin = true; });
        EXPECT_EQ(read(backup() + QStringLiteral(".1")), original);
        // Only the save that replaces a broken file makes a backup; later saves overwrite a
        // decodable file without one.
        EXPECT_FALSE(QFileInfo::exists(backup() + QStringLiteral(".2")));
        EXPECT_TRUE(onDisk()->launchAtLogin);
    }
}

TEST_F(PersistenceStoreTest, AnUndecodableFileThatCannotBeKeptIsNotOverwritten)
{
    // Something that is not a file holds the backup's name, so the file can be
    // neither renamed nor copied there; the save must then leave it in place.
    write("not json");
    PersistenceStore store(folder());
    // backupFilePaths lists every name a backup may take, so blocking all of them leaves no place
    // to keep the broken file.
    for (const QString& name : store.backupFilePaths()) {
        QDir().mkpath(name); // a folder where each backup would go
        // The temporary QFile is destroyed at the end of the statement, leaving an empty file that
        // keeps the folder non-empty.
        QFile(name + QStringLiteral("/pin")).open(QIODevice::WriteOnly); // not removable as a file
    }

    // Keeping the broken file is required before replacing it, so the save is refused and the
    // change is not applied in memory either.
    EXPECT_FALSE(store.update([](AppConfig& c) { c.showOSD = false; }));
    EXPECT_EQ(read(file()), QByteArray("not json"));
    EXPECT_TRUE(store.config().showOSD); // not saved, so not kept

    // Once the names are free again, the next save keeps the broken file at ".bak" and succeeds.
    // showOSD is still true, which shows the refused change was never applied.
    for (const QString& name : store.backupFilePaths())
        QDir(name).removeRecursively();
    EXPECT_TRUE(store.update([](AppConfig& c) { c.mediaKeysEnabled = false; }));
    EXPECT_EQ(read(backup()), QByteArray("not json"));
    ASSERT_TRUE(onDisk().has_value());
    EXPECT_TRUE(onDisk()->showOSD);
    EXPECT_FALSE(onDisk()->mediaKeysEnabled);
}

TEST_F(PersistenceStoreTest, NonFiniteChangesAreRefusedWhole)
{
    PersistenceStore store(folder());
    ASSERT_TRUE(store.update([](AppConfig& c) { c = sampleConfig(2); }));
    const QByteArray saved = read(file());
    // A key already in the sample, so one of the cases below changes an existing record rather
    // than creating one.
    const QString key = sampleConfig(2).perDisplay.begin()->first;

    // Non-finite values are tried at the top level, inside a virtual display, in an existing
    // per-display record, and in a protected-mode spec of a new record. Each makes the whole call
    // return false.
    for (double bad : kNonFinite) {
        EXPECT_FALSE(store.update([&](AppConfig& c) {
            c.launchAtLogin = false; // a good change in the same closure goes too
            c.osdDurationSeconds = bad;
        }));
        // This indexing needs sampleConfig(2) to contain at least one virtual display.
        EXPECT_FALSE(store.update([&](AppConfig& c) { c.virtualDisplays[0].refreshRate = bad; }));
        EXPECT_FALSE(store.updateDisplaySettings(key, [&](PerDisplaySettings& s) { s.brightness = bad; }));
        EXPECT_FALSE(store.updateDisplaySettings(QStringLiteral("new"), [&](PerDisplaySettings& s) {
            s.protectedMode = ProtectedModeSpec(800, 600, bad, false, 1);
        }));
        // Neither memory nor disk changes, so the finite change made in the same closure is
        // dropped as well.
        EXPECT_EQ(store.config(), sampleConfig(2));
        EXPECT_EQ(read(file()), saved);
    }

    // Later saves are unaffected.
    EXPECT_TRUE(store.updateDisplaySettings(key, [](PerDisplaySettings& s) { s.gamma = 2; }));
    // A finite value saves normally after the refusals, and disk and memory agree.
    EXPECT_EQ(onDisk()->perDisplay.at(key).gamma, 2.0);
    EXPECT_EQ(onDisk(), store.config());
}

TEST_F(PersistenceStoreTest, DisplaySettingsReadsAndUpdates)
{
    PersistenceStore store(folder());
    // settings hands out a default record for an unknown key without storing it, so neither the
    // config nor the file changes.
    const PerDisplaySettings fresh = store.settings(QStringLiteral("610-41001-7"));
    EXPECT_EQ(fresh, PerDisplaySettings(QStringLiteral("610-41001-7")));
    EXPECT_TRUE(store.config().perDisplay.empty()); // handing out a default stores nothing
    EXPECT_FALSE(QFileInfo::exists(file()));

    // A change that changes nothing still creates the record and the file.
    store.updateDisplaySettings(QStringLiteral("a"), [](PerDisplaySettings&) {});
    EXPECT_EQ(onDisk()->perDisplay.at(QStringLiteral("a")), PerDisplaySettings(QStringLiteral("a")));

    // The record lands under the key passed, whatever the closure did to its field.
    store.updateDisplaySettings(QStringLiteral("b"), [](PerDisplaySettings& s) {
        s.persistentKey = QStringLiteral("renamed");
        s.brightness = 0.2;
    });
    const AppConfig c = store.config();
    // The record is stored under the key argument, one entry and not two; the persistentKey set by
    // the closure does not move it.
    ASSERT_EQ(c.perDisplay.count(QStringLiteral("b")), 1u);
    EXPECT_EQ(c.perDisplay.count(QStringLiteral("renamed")), 0u);
    EXPECT_EQ(c.perDisplay.at(QStringLiteral("b")).brightness, 0.2);
    // settings reads the stored record back rather than a fresh default.
    EXPECT_EQ(store.settings(QStringLiteral("b")).brightness, 0.2);

    // A new store reads what the old one wrote.
    EXPECT_EQ(PersistenceStore(folder()).config(), c);
}

TEST_F(PersistenceStoreTest, AChangeThatCannotBeSavedIsNotKept)
{
    // A plain file where the folder should be makes every save fail.
    QDir().mkpath(tmp_.path() + QStringLiteral("/Support"));
    // A plain file at the folder's path makes folder creation fail. It is opened and closed at
    // once, so it stays empty.
    QFile blocker(folder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    PersistenceStore store(folder());
    // Both kinds of change fail, and memory stays at the defaults, so a failed save does not leave
    // its change applied.
    EXPECT_FALSE(store.update([](AppConfig& c) { c.showOSD = false; }));
    EXPECT_FALSE(store.updateDisplaySettings(QStringLiteral("a"), [](PerDisplaySettings& s) { s.brightness = 0.2; }));
    EXPECT_EQ(store.config(), AppConfig());

    // Once the blocker is gone, the next save creates the folder. The file holds only this change,
    // which proves the two refused ones were dropped.
    QFile::remove(folder());
    EXPECT_TRUE(store.update([](AppConfig& c) { c.launchAtLogin = true; }));
    ASSERT_TRUE(onDisk().has_value());
    EXPECT_TRUE(onDisk()->showOSD);
    EXPECT_TRUE(onDisk()->perDisplay.empty());
    EXPECT_TRUE(onDisk()->launchAtLogin);
}

// Every write of a save is checked: on a full file system the change is refused, the
// file keeps its content and no temporary file is left behind.
TEST_F(PersistenceStoreTest, OnAFullDiskAChangeIsRefusedAndTheFileKept)
{
    // FullDisk provides a file system that can be filled. If it cannot be set up, the test fails
    // rather than skips.
    testsupport::FullDisk disk;
    ASSERT_TRUE(disk.valid());
    // Every failure message carries the description of how the full disk was made.
    SCOPED_TRACE(disk.how().toStdString());
    const QString where = disk.path() + QStringLiteral("/Velmora");
    PersistenceStore store(where);
    ASSERT_TRUE(store.update([](AppConfig& c) { c = sampleConfig(2); }));
    const QByteArray saved = read(where + QStringLiteral("/config.json"));
    ASSERT_FALSE(saved.isEmpty());
    // The listing includes hidden entries, so a temporary file left over by a failed save would
    // show up as a difference.
    const QStringList before = QDir(where).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    // Uses up the remaining space, so every write of the next saves fails.
    disk.fill();
    EXPECT_FALSE(store.update([](AppConfig& c) { c.launchAtLogin = !c.launchAtLogin; }));
    EXPECT_FALSE(store.updateDisplaySettings(QStringLiteral("new"), [](PerDisplaySettings& s) { s.brightness = 0.1; }));
    EXPECT_EQ(read(where + QStringLiteral("/config.json")), saved);
    EXPECT_EQ(store.config(), sampleConfig(2));
    // A fresh store reading the same folder still decodes the old config, so the failed saves did
    // not damage the file.
    EXPECT_EQ(PersistenceStore(where).config(), sampleConfig(2));
    EXPECT_EQ(QDir(where).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
}

TEST_F(PersistenceStoreTest, ConcurrentChangesAreSerialised)
{
    PersistenceStore store(folder());
    // Six threads each make 40 changes. Odd steps append the thread index to the favourites of one
    // shared display; even steps append a hotkey binding. Each kind therefore happens 6 * 40 / 2 =
    // 120 times, and any lost update would leave fewer entries.
    constexpr int kThreads = 6;
    constexpr int kChanges = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < kChanges; ++i) {
                if (i % 2)
                    store.updateDisplaySettings(QStringLiteral("shared"),
                                                [&](PerDisplaySettings& s) { s.favoriteModeNumbers.push_back(t); });
                else
                    store.update([](AppConfig& c) {
                        c.hotkeyBindings.push_back(HotkeyBinding{HotkeyAction::muteToggle, 1, 0, true});
                    });
                (void)store.config();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    const AppConfig c = store.config();
    EXPECT_EQ(c.perDisplay.at(QStringLiteral("shared")).favoriteModeNumbers.size(), std::size_t(kThreads * kChanges / 2));
    EXPECT_EQ(c.hotkeyBindings.size(), std::size_t(kThreads * kChanges / 2));
    // The file matches the final memory state, so the last save written to disk was not an older
    // snapshot.
    EXPECT_EQ(onDisk(), c);
}

TEST_F(PersistenceStoreTest, EveryUndecodableFileIsKeptUpToTheBoundThenTheOldestGoes)
{
    // kMaxBackups counts the backup names: ".bak", then ".bak.1" up to ".bak.(bound-1)".
    const int bound = PersistenceStore::kMaxBackups;
    QStringList expectedNames{backup()};
    for (int i = 1; i < bound; ++i)
        expectedNames << backup() + QStringLiteral(".") + QString::number(i);
    // Names come back oldest first, in that order.
    EXPECT_EQ(PersistenceStore(folder()).backupFilePaths(), expectedNames);

    // Each run finds another broken file and saves once.
    for (int run = 0; run < bound + 2; ++run) {
        write("broken " + QByteArray::number(run));
        PersistenceStore store(folder());
        ASSERT_TRUE(store.update([](AppConfig& c) { c.showOSD = false; }));
        EXPECT_TRUE(onDisk().has_value());
    }
    // Oldest to newest by name; runs 0 and 1 were dropped, oldest first.
    for (int i = 0; i < bound; ++i)
        EXPECT_EQ(read(expectedNames[i]), "broken " + QByteArray::number(i + 2)) << expectedNames[i].toStdString();
    // No name past the bound is ever created.
    EXPECT_FALSE(QFileInfo::exists(backup() + QStringLiteral(".") + QString::number(bound)));
}

TEST_F(PersistenceStoreTest, AThrowingChangeReachesTheCallerAndChangesNothing)
{
    PersistenceStore store(folder());
    ASSERT_TRUE(store.update([](AppConfig& c) { c = sampleConfig(2); }));
    const QByteArray saved = read(file());

    // The exception reaches the caller with its own type, and the half-made change to showOSD is
    // dropped.
    EXPECT_THROW(store.update([](AppConfig& c) {
        c.showOSD = !c.showOSD;
        throw std::runtime_error("half-way");
    }),
                 std::runtime_error);
    // Any thrown type passes through, even an int.
    EXPECT_THROW(store.updateDisplaySettings(QStringLiteral("new"), [](PerDisplaySettings& s) {
        s.volume = 0.3;
        throw 7;
    }),
                 int);
    EXPECT_EQ(store.config(), sampleConfig(2));
    EXPECT_EQ(read(file()), saved);

    // The store keeps working afterwards.
    EXPECT_TRUE(store.update([](AppConfig& c) { c.launchAtLogin = !c.launchAtLogin; }));
    EXPECT_NE(store.config().launchAtLogin, sampleConfig(2).launchAtLogin);
}

TEST_F(PersistenceStoreTest, AStoreCallFromInsideAChangeFailsLoudly)
{
    PersistenceStore store(folder());
    // One call of each kind: both updates and both reads.
    const std::function<void(PersistenceStore&)> nested[] = {
        [](PersistenceStore& s) { s.update([](AppConfig& c) { c.showOSD = false; }); },
        [](PersistenceStore& s) { s.updateDisplaySettings(QStringLiteral("k"), [](PerDisplaySettings& r) { r.volume = 0.2; }); },
        [](PersistenceStore& s) { (void)s.config(); },
        [](PersistenceStore& s) { (void)s.settings(QStringLiteral("k")); },
    };
    for (const auto& call : nested) {
        // A store call from inside a change throws std::logic_error, which propagates out of the
        // outer call. The outer change is then dropped as well, including its mediaKeysEnabled
        // edit.
        EXPECT_THROW(store.update([&](AppConfig& c) {
            c.mediaKeysEnabled = false;
            call(store);
        }),
                     std::logic_error);
        EXPECT_THROW(store.updateDisplaySettings(QStringLiteral("outer"), [&](PerDisplaySettings&) { call(store); }),
                     std::logic_error);
    }
    // Neither the inner nor the outer changes happened.
    EXPECT_EQ(store.config(), AppConfig());
    // No update ever completed, so no file was created.
    EXPECT_FALSE(QFileInfo::exists(file()));
}
