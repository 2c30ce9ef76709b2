// Several processes sharing one configuration file.
#include "FullDisk.h"
#include "LockTurn.h"
#include "ProcessSignal.h"
#include "ShortFolder.h"
#include "StoreWriterProcess.h"

#include "Core/PersistenceStore.h"
#include "Platform/ChangeStamps.h"
#include "Platform/Foundation.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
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

    // Runs the writers to their end; each must report how many changes it applied,
    // the span of time they took, and that it finished.
    struct Report {
        int applied = -1;
        long long first = 0, last = 0;
    };
    static std::vector<Report> finish(std::vector<std::unique_ptr<QProcess>>& writers)
    {
        std::vector<Report> reports;
        for (auto& w : writers) {
            Report report;
            const std::optional<QByteArray> applied = storewriter::lineStartingWith(*w, "applied ");
            const std::optional<QByteArray> span = storewriter::lineStartingWith(*w, "span ");
            EXPECT_TRUE(applied && span);
            if (applied && span) {
                report.applied = applied->mid(8).toInt();
                const QList<QByteArray> times = span->mid(5).split(' ');
                report.first = times.value(0).toLongLong();
                report.last = times.value(1).toLongLong();
            }
            EXPECT_TRUE(storewriter::waitForLine(*w, "done"));
            EXPECT_TRUE(w->waitForFinished(30000));
            EXPECT_EQ(w->exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(w->exitCode(), 0);
            reports.push_back(report);
        }
        return reports;
    }

    // Starts every writer together, and with `meetHalfway` releases them into their
    // second halves together as well.
    static void run(std::vector<std::unique_ptr<QProcess>>& writers, bool meetHalfway)
    {
        for (auto& w : writers)
            ASSERT_TRUE(storewriter::send(*w, "go"));
        if (!meetHalfway)
            return;
        for (auto& w : writers)
            ASSERT_TRUE(storewriter::waitForLine(*w, "half"));
        for (auto& w : writers)
            ASSERT_TRUE(storewriter::send(*w, "on"));
    }

    // Writers that run as another user must reach the store: a temporary folder may sit
    // where only its owner can enter (one made by mktemp -d).
    testsupport::ShortFolder tmp_{testsupport::ShortFolder::kDefaultRoom, testsupport::ShortFolder::Reach::everyone};
};

} // namespace

// Writers that change the file side by side keep every change the store says it kept, and
// a change it could not keep (its lock wait ran out on a loaded machine) is reported and
// leaves nothing behind: no change is lost or half kept without a word.
TEST_F(SharedConfigTest, InterleavedProcessesKeepEveryChange)
{
    constexpr int kWriters = 4;
    constexpr int kChanges = 100;
    // This process holds the file too and changes it after the others.
    PersistenceStore mine(tmp_.path());
    ASSERT_TRUE(mine.update([](AppConfig& c) { c.showOSD = false; }));

    std::vector<std::unique_ptr<QProcess>> writers;
    std::vector<QList<QByteArray>> lines(kWriters);
    storewriter::Options options;
    options.meetHalfway = true;
    options.keepErrors = true;
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(
            storewriter::start(tmp_.path(), QStringLiteral("add"), QStringLiteral("w%1").arg(w), kChanges, options));
        ASSERT_TRUE(writers.back()->waitForStarted());
    }
    for (auto& w : writers)
        ASSERT_TRUE(storewriter::send(*w, "go"));
    // Each line bounds the silence of one change (its lock wait and save), not a whole run.
    for (int w = 0; w < kWriters; ++w)
        ASSERT_TRUE(storewriter::lineStartingWith(*writers[w], "half", 30000, &lines[w]));
    for (auto& w : writers)
        ASSERT_TRUE(storewriter::send(*w, "on"));
    for (int w = 0; w < kWriters; ++w) {
        ASSERT_TRUE(storewriter::lineStartingWith(*writers[w], "done", 30000, &lines[w]));
        ASSERT_TRUE(writers[w]->waitForFinished(30000));
        EXPECT_EQ(writers[w]->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(writers[w]->exitCode(), 0);
    }

    std::set<QString> keptKeys;
    std::multiset<uint32_t> keptCodes;
    int kept = 0;
    long long latestFirst = 0, earliestLast = std::numeric_limits<long long>::max();
    for (int w = 0; w < kWriters; ++w) {
        SCOPED_TRACE(w);
        int told = 0, refused = 0;
        for (const QByteArray& line : lines[w]) {
            const QList<QByteArray> words = line.split(' ');
            if (words.value(0) == "changed" && words.size() == 3) {
                const int i = words[1].toInt();
                EXPECT_EQ(i, told++) << "a change was not answered";
                if (words[2] == "ok") {
                    ++kept;
                    if (i % 2 == 0)
                        keptKeys.insert(QStringLiteral("w%1-%2").arg(w).arg(i));
                    else
                        keptCodes.insert(static_cast<uint32_t>(i));
                } else {
                    EXPECT_EQ(words[2], "refused");
                    ++refused;
                }
            } else if (words.value(0) == "applied") {
                EXPECT_EQ(words.value(1).toInt(), told - refused);
            } else if (words.value(0) == "span") {
                latestFirst = std::max(latestFirst, words.value(1).toLongLong());
                earliestLast = std::min(earliestLast, words.value(2).toLongLong());
            }
        }
        EXPECT_EQ(told, kChanges);
        // A refusal says so, naming the lock that refused it.
        const QString errors = QString::fromUtf8(writers[w]->readAllStandardError());
        EXPECT_EQ(errors.count(QStringLiteral("config.json.lock")), refused) << errors.toStdString();
        EXPECT_EQ(errors.count(QStringLiteral("a configuration change was not saved")), refused)
            << errors.toStdString();
    }
    EXPECT_GT(kept, 0);
    // Every writer was still changing the file when every other had begun: their
    // read-modify-write cycles met.
    EXPECT_LT(latestFirst, earliestLast) << "the writers did not overlap";

    ASSERT_TRUE(mine.update([](AppConfig& c) { c.launchAtLogin = true; }));
    const std::optional<AppConfig> saved = onDisk();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, mine.config());
    EXPECT_FALSE(saved->showOSD);
    EXPECT_TRUE(saved->launchAtLogin);
    // Exactly the changes said to be kept: none lost, none refused yet written.
    std::set<QString> keys;
    std::multiset<uint32_t> codes;
    for (const auto& [key, record] : saved->perDisplay)
        keys.insert(key);
    for (const HotkeyBinding& b : saved->hotkeyBindings)
        codes.insert(b.keyCode);
    EXPECT_EQ(keys, keptKeys);
    EXPECT_EQ(codes, keptCodes);
}

// A writer that changes the file without a pause (a slider stored on every movement)
// takes the lock again the moment it has released it, while a waiter sleeps between its
// tries: a change already waiting when the writer lets go must be served next, not
// only when a try happens to fall into the writer's short gap between two holds. The
// order the lock was held in is logged under the lock itself, so it does not depend on
// when either thread gets to run.
TEST_F(SharedConfigTest, AWaitingChangeIsNotStarvedByABusyWriter)
{
    const QString lock = file() + QStringLiteral(".lock");
    PersistenceStore waiting(tmp_.path());
    std::mutex mutex;
    QByteArray served; // 'B' for each hold of the busy writer, 'W' for the waiting change
    const auto log = [&](char who) {
        std::lock_guard guard(mutex);
        served += who;
    };
    const auto seen = [&] {
        std::lock_guard guard(mutex);
        return served;
    };
    std::atomic<bool> stop{false};
    std::atomic<bool> broke{false};
    std::thread busy([&] {
        while (!stop) {
            platform::foundation::ExclusiveFileLock held(lock, std::chrono::seconds(30));
            if (!held.held()) {
                broke = true;
                return;
            }
            log('B');
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // a save
            // While the change has not been served, this hold lasts until it waits for
            // the lock (it holds the turn), so it waits when the writer comes straight back.
            if (!seen().contains('W') &&
                !testsupport::waitUntil([&] { return testsupport::lockedElsewhere(lock + QStringLiteral(".turn")); })) {
                broke = true;
                return;
            }
        }
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return !seen().isEmpty() || broke; }));
    const bool applied = waiting.update([&](AppConfig& c) {
        log('W');
        c.launchAtLogin = true;
    });
    // The busy writer goes on after it: it was still contending.
    EXPECT_TRUE(testsupport::waitUntil([&] { return seen().count('B') >= 3 || broke; }));
    stop = true;
    busy.join();
    EXPECT_FALSE(broke) << "the busy writer could not hold the lock, or the change never waited for it";
    EXPECT_TRUE(applied) << "the waiting change gave up beside the busy writer";
    EXPECT_TRUE(seen().startsWith("BWB")) << "order the lock was held in: " << seen().toStdString();
    ASSERT_TRUE(onDisk().has_value());
    EXPECT_TRUE(onDisk()->launchAtLogin);
}

// A waiter stopped (Ctrl+Z, a debugger) while it holds the turn of the lock never takes
// the lock once it is free: the next change passes it over instead of waiting out its
// bound for a lock nobody holds, and the stopped one, continued, still keeps its own.
TEST_F(SharedConfigTest, AStoppedWaiterHoldingTheTurnHoldsUpNoOtherChange)
{
    using testsupport::lockedElsewhere;
    PersistenceStore mine(tmp_.path());
    ASSERT_TRUE(mine.update([](AppConfig& c) { c.osdDurationSeconds = 2; }));
    const QString lock = file() + QStringLiteral(".lock");
    const QString turn = lock + QStringLiteral(".turn");
    auto held = std::make_unique<platform::foundation::ExclusiveFileLock>(lock, std::chrono::milliseconds(0));
    ASSERT_TRUE(held->held());

    std::vector<std::unique_ptr<QProcess>> writers;
    writers.push_back(storewriter::start(tmp_.path(), QStringLiteral("add"), QStringLiteral("stopped"), 1));
    QProcess& stopped = *writers.front();
    ASSERT_TRUE(stopped.waitForStarted());
    ASSERT_TRUE(storewriter::send(stopped, "go"));
    // Only a waiter takes the turn; this process holds the lock itself.
    ASSERT_TRUE(testsupport::waitUntil([&] { return lockedElsewhere(turn); })) << "the writer never queued";
    ASSERT_TRUE(testsupport::signalWhileRunning(stopped, SIGSTOP));
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::processStopped(stopped.processId()); }));
    held.reset();
    EXPECT_FALSE(lockedElsewhere(lock)) << "the lock is not free";
    EXPECT_TRUE(lockedElsewhere(turn)) << "the stopped writer does not hold the turn";

    // A bound far longer than passing over takes: success within it shows the stopped
    // waiter was passed over, not waited out.
    constexpr auto kBound = std::chrono::seconds(20);
    mine.setLockTimeout(kBound);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(mine.update([](AppConfig& c) { c.launchAtLogin = true; }));
    EXPECT_LT(std::chrono::steady_clock::now() - before, kBound)
        << "the change waited out its bound behind the stopped waiter";
    EXPECT_TRUE(lockedElsewhere(turn)) << "the turn was given up: nothing was passed over";

    ASSERT_TRUE(testsupport::signalWhileRunning(stopped, SIGCONT));
    EXPECT_EQ(finish(writers).front().applied, 1);
    ASSERT_TRUE(onDisk().has_value());
    EXPECT_TRUE(onDisk()->launchAtLogin);
    EXPECT_EQ(onDisk()->osdDurationSeconds, 2.0);
    EXPECT_EQ(onDisk()->perDisplay.count(QStringLiteral("stopped-0")), 1u);
}

// A change that waited for the lock meets a file another process saved meanwhile: the
// file's value of that setting wins only when its change (as "config.json.changes" dates
// it) is later than this store's; missing dates count as time 0. The file's other
// settings stay as they are, and the change given up is not reported as refused.
TEST_F(SharedConfigTest, APendingChangeGivesWayOnlyToALaterChangeInTheFile)
{
    enum class FileStamp { earlier, later, none, unreadable };
    struct Case {
        const char* what;
        FileStamp stamp;
        bool mineWins;
    };
    const Case cases[] = {
        {"the file's change made earlier", FileStamp::earlier, true},
        {"the file's change made later", FileStamp::later, false},
        {"no dates beside the file", FileStamp::none, true},
        {"dates that cannot be read", FileStamp::unreadable, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = tmp_.filePath(QStringLiteral("round%1").arg(++round));
        PersistenceStore mine(folder);
        mine.setBackgroundSaving(true);
        std::atomic<int> refusals{0};
        mine.addRefusalObserver([&](const PersistenceStore::Refusal&) { ++refusals; });
        auto otherProcess = std::make_unique<platform::foundation::ExclusiveFileLock>(
            folder + QStringLiteral("/config.json.lock"), std::chrono::milliseconds(0));
        ASSERT_TRUE(otherProcess->held());
        ASSERT_TRUE(mine.update([](AppConfig& cfg) { cfg.osdDurationSeconds = 3; }));
        ASSERT_TRUE(mine.hasPendingChanges());

        AppConfig theirs;
        theirs.osdDurationSeconds = 9;
        theirs.launchAtLogin = true;
        QByteArray dates;
        switch (c.stamp) {
        case FileStamp::earlier:
            dates = R"({"osdDurationSeconds": 1})";
            break;
        case FileStamp::later:
            dates = QByteArray(R"({"osdDurationSeconds": )") + QByteArray::number(qint64(platform::changestamps::next())) + "}";
            break;
        case FileStamp::none:
            break;
        case FileStamp::unreadable:
            dates = "{ not json";
            break;
        }
        if (!dates.isEmpty()) {
            ASSERT_EQ(platform::foundation::replaceFileAtomically(folder + QStringLiteral("/config.json.changes"), dates), 0);
        }
        ASSERT_EQ(platform::foundation::replaceFileAtomically(folder + QStringLiteral("/config.json"), *encodeAppConfig(theirs)), 0);
        otherProcess.reset();

        EXPECT_EQ(mine.finishPendingChanges(std::chrono::seconds(60)), std::nullopt);
        const std::optional<AppConfig> stored = decodeAppConfig(read(folder + QStringLiteral("/config.json")));
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->osdDurationSeconds, c.mineWins ? 3.0 : 9.0);
        EXPECT_TRUE(stored->launchAtLogin);
        EXPECT_EQ(mine.config(), *stored);
        EXPECT_EQ(PersistenceStore(folder).config(), *stored);
        EXPECT_EQ(refusals.load(), 0);
    }
}

// A level read back from a monitor after another program changed it is stored as that
// change's reading, dated with it: it gives way to a change in the file made after that
// one (another process's), and replaces one made before (this program's own).
TEST_F(SharedConfigTest, AChangeCarryingTheDateOfAnEarlierChangeWinsOnlyAsThatChangeWould)
{
    for (const bool carriedIsLater : {false, true}) {
        SCOPED_TRACE(carriedIsLater ? "carried date after the file's" : "carried date before the file's");
        const QString folder = tmp_.filePath(carriedIsLater ? QStringLiteral("later") : QStringLiteral("earlier"));
        ASSERT_TRUE(QDir().mkpath(folder));
        PersistenceStore mine(folder);
        const int64_t before = platform::changestamps::next();
        AppConfig theirs;
        theirs.osdDurationSeconds = 9;
        const int64_t theirsAt = platform::changestamps::next();
        ASSERT_EQ(platform::foundation::replaceFileAtomically(
                      folder + QStringLiteral("/config.json.changes"),
                      QByteArray(R"({"osdDurationSeconds": )") + QByteArray::number(qint64(theirsAt)) + "}"),
                  0);
        ASSERT_EQ(platform::foundation::replaceFileAtomically(folder + QStringLiteral("/config.json"), *encodeAppConfig(theirs)), 0);
        const int64_t after = platform::changestamps::next();
        {
            const platform::changestamps::CarriedDate dated(carriedIsLater ? after : before);
            mine.update([](AppConfig& cfg) { cfg.osdDurationSeconds = 3; });
        }
        const std::optional<AppConfig> stored = decodeAppConfig(read(folder + QStringLiteral("/config.json")));
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->osdDurationSeconds, carriedIsLater ? 3.0 : 9.0);
        EXPECT_EQ(mine.config(), *stored);
    }
}

// Two processes change one setting while a third holds the lock: one saving in the
// background (the app), whose change takes effect at once and waits to be saved, and one
// waiting for the lock (the tool), whose change takes effect once it holds the lock, on
// the newest file. That one is the later change, whichever of them queued first and
// whichever takes the freed lock first: the file and both processes hold it, and
// neither is told its change failed. The one to write second is stopped until the
// first has written.
TEST_F(SharedConfigTest, TheLaterOfTwoProcessesChangesWinsWhoeverWritesFirst)
{
    using testsupport::hasOpen;
    struct Case {
        const char* what;
        bool backgroundFirst;
        bool backgroundWritesFirst;
    };
    const Case cases[] = {
        {"background change first, the waiting one writes first", true, false},
        {"background change first and written first", true, true},
        {"waiting change queued first, the background one writes first", false, true},
        {"waiting change queued first and written first", false, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = tmp_.filePath(QStringLiteral("round%1").arg(++round));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString lock = folder + QStringLiteral("/config.json.lock");
        const QString turn = lock + QStringLiteral(".turn");
        auto held = std::make_unique<platform::foundation::ExclusiveFileLock>(lock, std::chrono::milliseconds(0));
        ASSERT_TRUE(held->held());

        const double backgroundValue = 3, waitingValue = 7;
        std::unique_ptr<QProcess> background =
            storewriter::start(folder, QStringLiteral("later"), QString::number(backgroundValue));
        std::unique_ptr<QProcess> waiting = storewriter::start(folder, QStringLiteral("set"), QString::number(waitingValue));
        ASSERT_TRUE(background->waitForStarted() && waiting->waitForStarted());
        // Each change is made before the next starts: the background one shows it by its
        // answer, the waiting one by queueing for the lock.
        const auto makeBackground = [&] {
            return storewriter::send(*background, "go") && storewriter::waitForLine(*background, "set ok") &&
                   testsupport::waitUntil([&] { return hasOpen(background->processId(), turn); });
        };
        const auto makeWaiting = [&] {
            return storewriter::send(*waiting, "go") &&
                   testsupport::waitUntil([&] { return hasOpen(waiting->processId(), turn); });
        };
        if (c.backgroundFirst) {
            ASSERT_TRUE(makeBackground());
            ASSERT_TRUE(makeWaiting());
        } else {
            ASSERT_TRUE(makeWaiting());
            ASSERT_TRUE(makeBackground());
        }
        ASSERT_FALSE(QFile::exists(folder + QStringLiteral("/config.json"))) << "a change did not wait";

        QProcess& second = c.backgroundWritesFirst ? *waiting : *background;
        ASSERT_TRUE(testsupport::signalWhileRunning(second, SIGSTOP));
        ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::processStopped(second.processId()); }));
        held.reset();
        const double first = c.backgroundWritesFirst ? backgroundValue : waitingValue;
        const auto stored = [&] { return decodeAppConfig(read(folder + QStringLiteral("/config.json"))); };
        ASSERT_TRUE(testsupport::waitUntil([&] { return stored() && stored()->osdDurationSeconds == first; }))
            << "the first writer did not write";
        ASSERT_TRUE(testsupport::signalWhileRunning(second, SIGCONT));
        // Given up or not, the waiting change is no failure; the background one ends
        // once its pending save is done.
        ASSERT_TRUE(storewriter::waitForLine(*waiting, "set ok"));
        ASSERT_TRUE(storewriter::send(*background, "finish"));

        const double later = waitingValue;
        const QByteArray holds = "holds " + QByteArray::number(later);
        EXPECT_TRUE(storewriter::waitForLine(*background, holds));
        ASSERT_TRUE(storewriter::send(*waiting, "finish"));
        EXPECT_TRUE(storewriter::waitForLine(*waiting, holds));
        for (QProcess* p : {background.get(), waiting.get()}) {
            EXPECT_TRUE(storewriter::waitForLine(*p, "done"));
            EXPECT_TRUE(p->waitForFinished(30000));
            EXPECT_EQ(p->exitCode(), 0);
        }
        ASSERT_TRUE(stored().has_value());
        EXPECT_EQ(stored()->osdDurationSeconds, later);
        EXPECT_EQ(PersistenceStore(folder).config().osdDurationSeconds, later);
    }
}

// A process whose clock ran an hour ahead dated a setting an hour into the future in
// "config.json.changes". Afterwards, with the clock right, two processes saving in the
// background change that setting one after the other while a third holds the lock: the
// later change is kept whichever of them writes second (dated just past the future
// date, the two tied and the second writer gave way). The one to write second is
// stopped until the first has written.
TEST_F(SharedConfigTest, ADateFromAClockAheadDoesNotOutrankChangesMadeNow)
{
    using testsupport::hasOpen;
    int round = 0;
    for (const bool laterWritesSecond : {true, false}) {
        SCOPED_TRACE(laterWritesSecond ? "the later change writes second" : "the earlier change writes second");
        const QString folder = tmp_.filePath(QStringLiteral("ahead%1").arg(++round));
        ASSERT_TRUE(QDir().mkpath(folder));
        AppConfig before;
        before.osdDurationSeconds = 5;
        ASSERT_EQ(platform::foundation::replaceFileAtomically(folder + QStringLiteral("/config.json"), *encodeAppConfig(before)), 0);
        const qint64 anHourAhead = QDateTime::currentMSecsSinceEpoch() + 3600 * 1000;
        ASSERT_EQ(platform::foundation::replaceFileAtomically(
                      folder + QStringLiteral("/config.json.changes"),
                      QByteArray(R"({"osdDurationSeconds": )") + QByteArray::number(anHourAhead) + "}"),
                  0);
        const QString lock = folder + QStringLiteral("/config.json.lock");
        const QString turn = lock + QStringLiteral(".turn");
        auto held = std::make_unique<platform::foundation::ExclusiveFileLock>(lock, std::chrono::milliseconds(0));
        ASSERT_TRUE(held->held());

        const double earlierValue = 3, laterValue = 7;
        std::unique_ptr<QProcess> earlier = storewriter::start(folder, QStringLiteral("later"), QString::number(earlierValue));
        std::unique_ptr<QProcess> later = storewriter::start(folder, QStringLiteral("later"), QString::number(laterValue));
        ASSERT_TRUE(earlier->waitForStarted() && later->waitForStarted());
        for (QProcess* p : {earlier.get(), later.get()}) {
            // Changes are dated in milliseconds: the later one is made in a later one.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Made, and waiting to be saved.
            ASSERT_TRUE(storewriter::send(*p, "go") && storewriter::waitForLine(*p, "set ok") &&
                        testsupport::waitUntil([&] { return hasOpen(p->processId(), turn); }));
        }
        QProcess& second = laterWritesSecond ? *later : *earlier;
        const double first = laterWritesSecond ? earlierValue : laterValue;
        ASSERT_TRUE(testsupport::signalWhileRunning(second, SIGSTOP));
        ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::processStopped(second.processId()); }));
        held.reset();
        const auto stored = [&] { return decodeAppConfig(read(folder + QStringLiteral("/config.json"))); };
        ASSERT_TRUE(testsupport::waitUntil([&] { return stored() && stored()->osdDurationSeconds == first; }))
            << "the first writer did not write";
        ASSERT_TRUE(testsupport::signalWhileRunning(second, SIGCONT));
        const QByteArray holds = "holds " + QByteArray::number(laterValue);
        // The second writer first: it writes (or gives up) before the first one reads.
        for (QProcess* p : {&second, laterWritesSecond ? earlier.get() : later.get()}) {
            ASSERT_TRUE(storewriter::send(*p, "finish"));
            EXPECT_TRUE(storewriter::waitForLine(*p, holds));
            EXPECT_TRUE(storewriter::waitForLine(*p, "done"));
            EXPECT_TRUE(p->waitForFinished(30000));
            EXPECT_EQ(p->exitCode(), 0);
        }
        ASSERT_TRUE(stored().has_value());
        EXPECT_EQ(stored()->osdDurationSeconds, laterValue);
        EXPECT_EQ(PersistenceStore(folder).config().osdDurationSeconds, laterValue);
    }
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
    run(writers, false);
    EXPECT_EQ(finish(writers).front().applied, 2);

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

// A lock file this user cannot or must not use: one it cannot open (another user's,
// mode 000, in a folder everyone may write), a named pipe it may only read (opening it
// must not wait for a writer), and links (to nothing, whose target must not be
// created, and to another user's file, which must not be locked). Every change is
// refused as after a lock timeout, none goes on unlocked, none hangs.
TEST_F(SharedConfigTest, ALockFileThatCannotBeOpenedRefusesEveryChange)
{
    constexpr int kWriters = 4;
    constexpr int kChanges = 40;
    PersistenceStore mine(tmp_.path());
    ASSERT_TRUE(mine.update([](AppConfig& c) { c.osdDurationSeconds = 2; }));
    const QByteArray saved = read(file());
    const QString lock = file() + QStringLiteral(".lock");
    const QString elsewhere = tmp_.filePath(QStringLiteral("made-through-the-link"));
    const QString theirs = tmp_.filePath(QStringLiteral("theirs"));

    // Root opens any file whatever its mode, so then the writers run as another user,
    // for whom the lock file is someone else's.
    storewriter::Options options;
    options.keepErrors = true;
    if (::geteuid() == 0) {
        options.user = storewriter::unprivilegedUser();
        if (!options.user)
            GTEST_SKIP() << "running as root with no unprivileged user to write as";
        if (storewriter::programForOtherUsers().path().isEmpty())
            GTEST_SKIP() << storewriter::programForOtherUsers().why().toStdString();
        ASSERT_TRUE(QFile::setPermissions(tmp_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                           QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                           QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                                           QFileDevice::ReadOther | QFileDevice::WriteOther |
                                                           QFileDevice::ExeOther));
    }
    struct Row {
        const char* name;
        std::function<bool()> make;
    };
    const Row rows[] = {
        {"a file of mode 000", [&] { return QFile::setPermissions(lock, {}); }},
        {"a named pipe that may only be read",
         [&] {
             return QFile::remove(lock) && ::mkfifo(QFile::encodeName(lock).constData(), 0444) == 0 &&
                    QFile::setPermissions(lock, QFileDevice::ReadOwner | QFileDevice::ReadGroup |
                                                    QFileDevice::ReadOther);
         }},
        {"a link to nothing", [&] { return QFile::remove(lock) && QFile::link(elsewhere, lock); }},
        {"a link to another user's file",
         [&] {
             QFile other(theirs);
             return other.open(QIODevice::WriteOnly) && other.write("theirs") == 6 && QFile::remove(lock) &&
                    QFile::link(theirs, lock);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.make());
        std::vector<std::unique_ptr<QProcess>> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.push_back(storewriter::start(tmp_.path(), QStringLiteral("add"), QStringLiteral("w%1").arg(w),
                                                 kChanges, options));
            ASSERT_TRUE(writers.back()->waitForStarted()) << writers.back()->errorString().toStdString();
        }
        for (auto& w : writers)
            storewriter::send(*w, "go"); // fails only for a writer that could not switch users
        for (auto& w : writers) {
            ASSERT_TRUE(w->waitForFinished(60000)) << "a writer still runs after a minute";
            if (w->exitStatus() == QProcess::NormalExit && w->exitCode() == storewriter::kCannotSwitchUser)
                GTEST_SKIP() << "cannot start a writer as another user here";
        }
        for (const auto& w : writers) {
            const QString output = QString::fromUtf8(w->readAllStandardOutput());
            const QString errors = QString::fromUtf8(w->readAllStandardError());
            EXPECT_EQ(w->exitCode(), 0) << errors.toStdString();
            EXPECT_TRUE(output.contains(QStringLiteral("applied 0\n"))) << output.toStdString() << errors.toStdString();
            EXPECT_EQ(errors.count(QStringLiteral("config.json.lock cannot be opened")), kChanges)
                << errors.toStdString();
        }
        EXPECT_EQ(read(file()), saved);
        EXPECT_FALSE(QFileInfo::exists(elsewhere));
    }
    EXPECT_EQ(read(theirs), QByteArray("theirs"));
}

// The app's store never waits for the lock: with another process holding it (and a lock
// wait that would outlast the test), every change returns at once, shows in memory, and
// is saved in order once the lock is free, on top of what the holder saved as it let go.
// A store that ends with changes still waiting names them.
TEST_F(SharedConfigTest, InTheBackgroundAChangeNeverWaitsForTheLockAndIsSavedOnceItIsFree)
{
    const QString key = QStringLiteral("Studio");
    PersistenceStore mine(tmp_.path());
    mine.setBackgroundSaving(true);
    mine.setLockTimeout(std::chrono::seconds(600));
    ASSERT_TRUE(mine.update([](AppConfig& c) { c.osdDurationSeconds = 2; }));
    const QByteArray saved = read(file());
    std::atomic<int> changes{0};
    const int token = mine.addChangeObserver([&] { ++changes; });

    std::unique_ptr<QProcess> holder = storewriter::start(tmp_.path(), QStringLiteral("hold"));
    ASSERT_TRUE(storewriter::waitForLine(*holder, "locked"));
    for (int i = 1; i <= 8; ++i) {
        const double level = i / 10.0;
        ASSERT_TRUE(mine.updateDisplaySettings(key, [level](PerDisplaySettings& s) { s.brightness = level; }));
        if (i == 4) {
            ASSERT_TRUE(mine.update([](AppConfig& c) { c.hotkeyBindings.push_back({HotkeyAction::muteToggle, 7, 0, true}); }));
        }
        EXPECT_EQ(mine.settings(key).brightness, level);
    }
    // All of that while the other process held the lock throughout.
    EXPECT_EQ(holder->state(), QProcess::Running);
    EXPECT_FALSE(platform::foundation::ExclusiveFileLock(file() + QStringLiteral(".lock"), std::chrono::milliseconds(0)).held());
    EXPECT_EQ(read(file()), saved);
    EXPECT_TRUE(mine.hasPendingChanges());
    EXPECT_GE(changes.load(), 8);

    // Another store of this process whose change is still waiting as it ends.
    {
        PersistenceStore ending(tmp_.path());
        ending.setBackgroundSaving(true);
        ASSERT_TRUE(ending.updateDisplaySettings(QStringLiteral("Other"), [](PerDisplaySettings& s) { s.volume = 0.2; }));
        const std::optional<QString> unsaved = ending.finishPendingChanges(std::chrono::milliseconds(100));
        ASSERT_TRUE(unsaved.has_value());
        EXPECT_TRUE(unsaved->contains(QStringLiteral("config.json.lock"))) << unsaved->toStdString();
        EXPECT_TRUE(unsaved->contains(QStringLiteral("(perDisplay.Other)"))) << unsaved->toStdString();
    }

    ASSERT_TRUE(storewriter::send(*holder, "release")); // it saves its own change, then ends
    ASSERT_TRUE(holder->waitForFinished(30000));
    EXPECT_EQ(mine.finishPendingChanges(std::chrono::seconds(60)), std::nullopt);
    const std::optional<AppConfig> stored = onDisk();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->perDisplay.at(key).brightness, 0.8);
    EXPECT_EQ(stored->hotkeyBindings.size(), std::size_t(1));
    EXPECT_EQ(stored->osdDurationSeconds, 2.0);
    EXPECT_FALSE(stored->showOSD) << "the holder's own change was lost";
    EXPECT_FALSE(stored->perDisplay.count(QStringLiteral("Other")));
    EXPECT_EQ(mine.config(), *stored);
    mine.removeChangeObserver(token);
}

// A change the disk cannot take, made with the lock free (refused at once) or while
// another process held it (dropped when the save is tried): reported with the setting it
// lost, and memory goes back to what the file keeps.
TEST_F(SharedConfigTest, InTheBackgroundAChangeTheDiskRefusesIsReportedAndUndone)
{
    testsupport::FullDisk disk;
    ASSERT_TRUE(disk.valid());
    SCOPED_TRACE(disk.how().toStdString());
    const QString where = disk.path() + QStringLiteral("/Velmora");
    const QString key = QStringLiteral("Studio");
    PersistenceStore store(where);
    store.setBackgroundSaving(true);
    ASSERT_TRUE(store.updateDisplaySettings(key, [](PerDisplaySettings& s) { s.brightness = 0.7; }));
    std::mutex mutex;
    std::vector<PersistenceStore::Refusal> refusals;
    store.addRefusalObserver([&](const PersistenceStore::Refusal& refusal) {
        const std::lock_guard<std::mutex> guard(mutex);
        refusals.push_back(refusal);
    });
    disk.fill();

    EXPECT_FALSE(store.updateDisplaySettings(key, [](PerDisplaySettings& s) { s.brightness = 0.2; }));
    EXPECT_EQ(store.settings(key).brightness, 0.7);
    // Killed while it holds the lock: it never saves.
    std::unique_ptr<QProcess> holder = storewriter::start(where, QStringLiteral("hold"));
    ASSERT_TRUE(storewriter::waitForLine(*holder, "locked"));
    EXPECT_TRUE(store.updateDisplaySettings(key, [](PerDisplaySettings& s) { s.brightness = 0.3; }));
    EXPECT_EQ(store.settings(key).brightness, 0.3);
    holder->kill();
    ASSERT_TRUE(holder->waitForFinished(30000));
    EXPECT_EQ(store.finishPendingChanges(std::chrono::seconds(60)), std::nullopt);

    const std::lock_guard<std::mutex> guard(mutex);
    ASSERT_EQ(refusals.size(), std::size_t(2));
    for (const PersistenceStore::Refusal& refusal : refusals) {
        EXPECT_EQ(refusal.kind, PersistenceStore::Refusal::Kind::notWritten);
        EXPECT_FALSE(refusal.detail.isEmpty());
        EXPECT_EQ(refusal.lost, (std::vector<QStringList>{{QStringLiteral("perDisplay"), key, QStringLiteral("brightness")}}));
    }
    EXPECT_EQ(store.settings(key).brightness, 0.7);
    const std::optional<AppConfig> stored = decodeAppConfig(read(where + QStringLiteral("/config.json")));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->perDisplay.at(key).brightness, 0.7);
}
