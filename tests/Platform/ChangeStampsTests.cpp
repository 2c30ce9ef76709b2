// How changes are dated when the wall clock jumps: the later change must stay the later
// one whatever the clock showed when each was made.
#include "Platform/ChangeStamps.h"
#include "Platform/Clock.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <cmath>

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

int64_t dateIn(const QJsonObject& stamps)
{
    return changestamps::at(stamps, {QStringLiteral("brightness")});
}

} // namespace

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
    const QJsonObject ahead = fileDating(nowMs(time.clock()) + 3'600'000);
    const int64_t read = dateIn(ahead);
    EXPECT_EQ(read, nowMs(time.clock()));
    EXPECT_LE(changestamps::asOfNow(waiting), read);
    time->advanceSeconds(5);
    EXPECT_EQ(dateIn(ahead), read); // stays what it was first read as
    const int64_t later = changestamps::next();
    EXPECT_GT(later, dateIn(ahead));
    EXPECT_LT(later, nowMs(time.clock()) + changestamps::kAheadMarginMs);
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
