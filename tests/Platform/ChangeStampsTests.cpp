// How changes are dated when the wall clock jumps: the later change must stay the later
// one whatever the clock showed when each was made.
#include "Platform/ChangeStamps.h"
#include "Platform/Clock.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <cmath>
#include <string>
#include <vector>

using namespace platform;

namespace {

int64_t nowMs(clock::VirtualClock& c)
{
    return int64_t(std::llround(c.wallSeconds() * 1000.0));
}

// A file's stamps with one setting dated `stamp`.
QJsonObject fileDating(int64_t stamp)
{
    QJsonObject stamps;
    changestamps::put(stamps, {QStringLiteral("brightness")}, stamp);
    return stamps;
}

// A file another process wrote, with `stamp` as it wrote it.
QJsonObject fileHolding(int64_t stamp)
{
    return QJsonObject{{QStringLiteral("brightness"), double(stamp)}};
}

// A file another process of this boot wrote: `wall` as its clock showed it, and the
// moment on the boot clock it made its change at.
QJsonObject fileOfThisBoot(int64_t wall, int64_t moment, const std::string& bootId)
{
    return QJsonObject{{QStringLiteral("brightness"),
                        QJsonObject{{QLatin1String(changestamps::kWholeNode), double(wall)},
                                    {QLatin1String(changestamps::kBootNode),
                                     QJsonArray{QString::fromStdString(bootId), double(moment)}}}}};
}

int64_t dateIn(const QJsonObject& stamps)
{
    return changestamps::at(stamps, {QStringLiteral("brightness")});
}

int64_t bootMs(clock::VirtualClock& c)
{
    return int64_t(c.bootNanos() / 1'000'000);
}

// What the clock does between two moments of a case.
struct Step {
    enum Kind { wait, jump, suspend } kind;
    double seconds;
};

void run(clock::VirtualClock& c, const std::vector<Step>& steps)
{
    for (const Step& s : steps) {
        if (s.kind == Step::wait)
            c.advanceSeconds(s.seconds);
        else if (s.kind == Step::jump)
            c.jumpWallSeconds(s.seconds);
        else
            c.suspendSeconds(s.seconds);
    }
}

} // namespace

// Two processes change one setting, one after the other, and both changes wait for the
// lock while the clock is set back or forward, or the machine sleeps; then each is
// written, in either order. The one made later wins: this process dates its own change
// as the moment it was made, however long it waited and whatever the clock did, and
// writes it so. The other process is a faithful one: it made its change at a moment
// (kept here on the boot clock) and writes that moment as the clock then dates it.
TEST(ChangeStamps, TheChangeMadeLaterWinsWhateverTheClockDidMeanwhile)
{
    using K = Step::Kind;
    struct Case {
        const char* what;
        std::vector<Step> between; // after the first change was made, before the second
        std::vector<Step> waiting; // after both were made, before either is written
    };
    const Case cases[] = {
        {"set back 10 s between them, then a wait of 15 s", {{K::wait, 1}, {K::jump, -10}, {K::wait, 1}}, {{K::wait, 15}}},
        {"set back 5 s between them, then a wait of 12 s", {{K::wait, 1}, {K::jump, -5}, {K::wait, 1}}, {{K::wait, 12}}},
        {"set back 10 s while both wait, then 15 s", {{K::wait, 1}}, {{K::jump, -10}, {K::wait, 15}}},
        {"set forward an hour between them", {{K::wait, 1}, {K::jump, 3600}, {K::wait, 1}}, {{K::wait, 1}}},
        {"set forward an hour while both wait", {{K::wait, 1}}, {{K::wait, 1}, {K::jump, 3600}, {K::wait, 1}}},
        {"set back 10 s, then set right", {{K::wait, 1}, {K::jump, -10}, {K::wait, 1}}, {{K::jump, 10}, {K::wait, 1}}},
        {"set forward an hour, then back an hour and 10 s",
         {{K::wait, 1}, {K::jump, 3600}, {K::wait, 1}},
         {{K::jump, -3610}, {K::wait, 30}}},
        {"set back 10 s twice", {{K::wait, 1}, {K::jump, -10}, {K::wait, 1}}, {{K::jump, -10}, {K::wait, 25}}},
        {"a day asleep between them", {{K::wait, 1}, {K::suspend, 86400}, {K::wait, 1}}, {{K::wait, 1}}},
        {"a day asleep while both wait, then set back 10 s", {{K::wait, 1}}, {{K::suspend, 86400}, {K::jump, -10}, {K::wait, 15}}},
    };
    int round = 0;
    for (const Case& c : cases) {
        for (const bool mineFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (mineFirst ? ", this process's change first" : ", the other's first"));
            clock::ScopedVirtualClock time;
            // Past every date of the rounds and tests before.
            time->advanceSeconds(double(30 + 3 * ++round) * 86400);
            int64_t mine = 0, mineMadeAt = 0, theirsMadeAt = 0, theirsDatedThen = 0;
            const auto makeOne = [&](bool isMine) {
                if (isMine) {
                    mineMadeAt = bootMs(time.clock());
                    mine = changestamps::next();
                } else {
                    theirsMadeAt = bootMs(time.clock());
                    theirsDatedThen = nowMs(time.clock());
                }
            };
            makeOne(mineFirst);
            run(time.clock(), c.between);
            makeOne(!mineFirst);
            run(time.clock(), c.waiting);

            // Where the clock as it is now puts a moment of the boot clock.
            const int64_t offset = nowMs(time.clock()) - bootMs(time.clock());
            const int64_t theirs = theirsMadeAt + offset;
            // This process writes first: its date is the moment its change was made; the
            // other process then keeps its own change only if it was made later.
            QJsonObject written;
            changestamps::put(written, {QStringLiteral("brightness")}, mine);
            const int64_t writtenDate =
                written.value(QStringLiteral("brightness"))[QLatin1String(changestamps::kWholeNode)].toInteger();
            EXPECT_EQ(writtenDate, mineMadeAt + offset);
            EXPECT_EQ(theirs > writtenDate, mineFirst);
            // The other writes first: this process keeps its change only if it was made
            // later.
            EXPECT_EQ(changestamps::asOfNow(mine) > dateIn(fileHolding(theirs)), !mineFirst);
            // The other process of this boot wrote its date before the clock's steps,
            // by its clock as it was or one that ran ahead or behind: its moment tells.
            for (const int64_t skew : {int64_t(0), int64_t(3'600'000), int64_t(-3'600'000)}) {
                SCOPED_TRACE(skew);
                const QJsonObject early = fileOfThisBoot(theirsDatedThen + skew, theirsMadeAt, time->bootId());
                EXPECT_EQ(dateIn(early), theirsMadeAt + offset);
                EXPECT_EQ(changestamps::asOfNow(mine) > dateIn(early), !mineFirst);
            }
            // And reads this process's date by its moment too, not by the date.
            const QJsonObject mineWritten = written.value(QStringLiteral("brightness")).toObject();
            EXPECT_EQ(mineWritten.value(QLatin1String(changestamps::kBootNode)).toArray(),
                      (QJsonArray{QString::fromStdString(time->bootId()), double(mineMadeAt)}));

            // The next change is dated now, after this process's last.
            const int64_t after = changestamps::next();
            EXPECT_GT(changestamps::asOfNow(after), changestamps::asOfNow(mine));
            EXPECT_LE(after, nowMs(time.clock()) + changestamps::kAheadMarginMs);
        }
    }
}

// A change made, and a file written, while the clock ran ahead; then the clock is set
// back (a time sync) while the process runs on. The change made after that, dated now,
// is the later one: against this process's own waiting change and against the file, and
// the waiting change, when it is written, is dated before it.
TEST(ChangeStamps, AChangeMadeAfterTheClockWasSetBackIsTheLaterOne)
{
    struct Case {
        const char* what;
        double setBackSeconds;
    };
    const Case cases[] = {
        {"the clock kept", 0},
        {"set back ten seconds", 10},
        {"set back an hour", 3600},
        {"set back a day", 86400},
    };
    clock::ScopedVirtualClock time;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Past every date of the cases before, the set-backs included.
        time->advanceSeconds(2 * 86400);
        const int64_t waiting = changestamps::next(); // made, then waiting for the lock
        const QJsonObject fileBefore = fileDating(changestamps::next());
        time->advanceSeconds(1);
        time->jumpWallSeconds(-c.setBackSeconds);
        time->advanceSeconds(1);

        const int64_t later = changestamps::next();
        EXPECT_LE(later, nowMs(time.clock()) + changestamps::kAheadMarginMs); // dated now, not past the last stamp
        EXPECT_LT(changestamps::asOfNow(waiting), later);
        EXPECT_LT(dateIn(fileBefore), later);
        // Written now, the waiting change carries the date it was made at as the clock
        // now shows it, so a process that never saw the clock ahead reads it so too.
        EXPECT_LT(dateIn(fileDating(waiting)), later);
        EXPECT_GE(dateIn(fileDating(waiting)), nowMs(time.clock()) - 3000);
        // The later change in a file wins over the waiting one, which gives way.
        EXPECT_LE(changestamps::asOfNow(waiting), dateIn(fileDating(later)));
        // And stamps go on rising.
        EXPECT_GT(changestamps::next(), later);
    }
}

// A date ahead of anything this clock showed came from a clock that ran ahead: read as
// this process's now when it was first read. A change made after that read wins over
// it; one already made (waiting) when it was read gives way to it.
TEST(ChangeStamps, ADateFromAClockThatRanAheadIsReadAsTheMomentItWasFirstRead)
{
    clock::ScopedVirtualClock time;
    time->advanceSeconds(2 * 86400); // past the dates of other tests' clocks
    const int64_t waiting = changestamps::next();
    time->advanceSeconds(1);
    const QJsonObject ahead = fileHolding(nowMs(time.clock()) + 86'400'000);
    const int64_t read = dateIn(ahead);
    EXPECT_EQ(read, nowMs(time.clock()));
    EXPECT_LE(changestamps::asOfNow(waiting), read);
    time->advanceSeconds(5);
    EXPECT_EQ(dateIn(ahead), read); // stays what it was first read as
    const int64_t later = changestamps::next();
    EXPECT_GT(later, dateIn(ahead));
    EXPECT_LT(later, nowMs(time.clock()) + changestamps::kAheadMarginMs);

    // The machine sleeps for two hours: the moment of the first reading stays where it
    // was, before the change made after it.
    time->suspendSeconds(7200);
    time->advanceSeconds(1);
    EXPECT_EQ(dateIn(ahead), read);
    EXPECT_LT(dateIn(ahead), changestamps::asOfNow(later));
}

// A clock that starts again behind this process's earlier stamps (each test's virtual
// clock does) dates changes by itself, not after the stamps of the clock before: a
// change made before a file's is still the earlier one.
TEST(ChangeStamps, AClockStartedAgainBehindEarlierStampsDatesChangesByItself)
{
    {
        clock::ScopedVirtualClock earlier;
        earlier->advanceSeconds(600);
        changestamps::next();
    }
    clock::ScopedVirtualClock time;
    time->advanceSeconds(1);
    const int64_t mine = changestamps::next();
    EXPECT_LE(mine, nowMs(time.clock()) + changestamps::kAheadMarginMs);
    time->advanceSeconds(1);
    const QJsonObject theirs = fileDating(changestamps::next());
    EXPECT_LT(changestamps::asOfNow(mine), dateIn(theirs));
}

// A date of this boot read from a file stays that moment wherever this process carries
// it: compared and written again after the clock was set back, it is where the clock now
// puts the moment, not the date it was read as. A change made after it was seen is later
// even within the same millisecond. A moment is only taken from this boot, and only one
// a clock of it can have given; otherwise the date is read as any other.
TEST(ChangeStamps, AMomentOfThisBootIsKeptWhereverItsDateIsCarried)
{
    clock::ScopedVirtualClock time;
    time->advanceSeconds(2 * 86400);
    const std::string boot = time->bootId();
    const int64_t moment = bootMs(time.clock());
    // Dated by a clock an hour behind, in this very millisecond.
    const QJsonObject file = fileOfThisBoot(nowMs(time.clock()) - 3'600'000, moment, boot);
    changestamps::noteSeen(file);
    const int64_t mine = changestamps::next();
    const int64_t carried = dateIn(file);
    EXPECT_EQ(carried, nowMs(time.clock()));
    EXPECT_GT(changestamps::asOfNow(mine), carried);

    // Set back, and held until the clock shows those dates again.
    time->advanceSeconds(1);
    time->jumpWallSeconds(-30);
    time->advanceSeconds(40);
    const int64_t offset = nowMs(time.clock()) - bootMs(time.clock());
    EXPECT_EQ(changestamps::asOfNow(carried), moment + offset);
    EXPECT_LT(changestamps::asOfNow(carried), changestamps::asOfNow(mine));
    QJsonObject again;
    changestamps::put(again, {QStringLiteral("brightness")}, carried);
    EXPECT_EQ(again, fileOfThisBoot(moment + offset, moment, boot));

    // Dates whose moment cannot be taken: read by the date alone (behind the clock, so
    // as it reads).
    const int64_t date = nowMs(time.clock()) - 5000;
    struct Case {
        const char* what;
        QJsonValue bootNode;
    };
    const Case cases[] = {
        {"another boot", QJsonArray{QStringLiteral("another"), double(moment)}},
        {"a moment no clock of this boot has reached", QJsonArray{QString::fromStdString(boot), double(moment + 86'400'000)}},
        {"no moment", QJsonArray{QString::fromStdString(boot)}},
        {"a moment that is no number", QJsonArray{QString::fromStdString(boot), QStringLiteral("1")}},
        {"not a list", QString::fromStdString(boot)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QJsonObject other{{QStringLiteral("brightness"),
                                 QJsonObject{{QLatin1String(changestamps::kWholeNode), double(date)},
                                             {QLatin1String(changestamps::kBootNode), c.bootNode}}}};
        EXPECT_EQ(dateIn(other), date);
    }
}
