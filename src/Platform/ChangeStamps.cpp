#include "Platform/ChangeStamps.h"

#include "Platform/Clock.h"

#include <QJsonArray>
#include <QJsonValue>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace platform::changestamps {

namespace {

std::atomic<int64_t> floorStamp{0};
thread_local int64_t carriedStamp = 0;

// One reading of the clock, in milliseconds: the wall clock, and how far it is ahead of
// the boot clock, which no one sets and which runs on while the machine sleeps.
struct Reading {
    int64_t now = 0;
    int64_t offset = 0;
    uint64_t bootNanos = 0;
    int64_t boot() const { return now - offset; }
};

// A stretch of time over which the wall clock kept its distance from the boot clock,
// and the wall dates it showed meanwhile.
struct Span {
    int64_t offset = 0;
    int64_t from = 0;
    int64_t to = 0;
};

// Stamps whose moment on the boot clock this process knows, each with that moment:
// oldest first in `order`, for a bound.
struct Moments {
    std::unordered_map<int64_t, int64_t> boot;
    std::deque<int64_t> order;
};

struct History {
    std::mutex mutex;
    // The boot whose clock the readings are taken on.
    std::string bootId;
    std::optional<Span> current;
    // The spans before the clock's last jumps, oldest first.
    std::deque<Span> earlier;
    // Stamps read that were ahead of every date this clock showed, each with the boot
    // time at which this process first read it. Only a clock that ran ahead leaves such
    // stamps, so there are few.
    std::map<int64_t, int64_t> readAt;
    // The stamps this process issued (and the dates it wrote them with), each with the
    // boot time at which its change was made: the moment it was made whatever the wall
    // clock did since.
    Moments own;
    // The dates this process read of changes made on this boot (by any process), and
    // gave on, as they were read then: their moments stay known wherever the dates are
    // carried, so they compare and are written again exactly after a jump of the clock.
    Moments read;
    // The latest moment on the boot clock of a change issued here or seen in a file: the
    // next one is made after it.
    int64_t bootFloor = std::numeric_limits<int64_t>::min();
    // The boot time of the last reading; the boot clock never goes back, so one that
    // does is another clock, installed anew (a test's virtual clock).
    uint64_t lastBoot = 0;
};

History& history()
{
    static History* const h = new History; // read by threads to the process's end
    return *h;
}

constexpr size_t kMaxAheadStamps = 4096;
constexpr size_t kMaxSpans = 64;
// A change waits for a lock for seconds, rarely minutes; its stamp is forgotten only
// after this many later ones, and is then read as other processes' dates are.
constexpr size_t kMaxOwnStamps = 16384;
// A date read is given on for as long as a change waits, too; every write reads each
// date again, but a date read anew only when the file or the clock changed.
constexpr size_t kMaxReadStamps = 16384;

int64_t toMs(double ms)
{
    return std::isfinite(ms) && ms > 0 && ms < 9.0e15 ? int64_t(ms) : 0;
}

// Notes a jump of the wall clock (a person or a time sync setting it) in the history.
void observeLocked(History& h, const Reading& r)
{
    if (!h.current) {
        h.current = Span{r.offset, r.now, r.now};
        return;
    }
    Span& span = *h.current;
    if (std::llabs(r.offset - span.offset) <= kAheadMarginMs) {
        // A clock kept in step (slewed) drifts a little; the span follows it.
        span.offset = r.offset;
        span.to = std::max(span.to, r.now);
        return;
    }
    // The span's clock ran on until now, so a date another process took from it after
    // this process last looked still belongs to it.
    Span ended = span;
    ended.to = std::max(ended.to, r.now - r.offset + ended.offset);
    h.earlier.push_back(ended);
    if (h.earlier.size() > kMaxSpans)
        h.earlier.pop_front();
    h.current = Span{r.offset, r.now, r.now};
}

// Reads the clock, under the history's lock so that readings are noted in the order
// they were taken.
Reading readClockLocked(History& h)
{
    clock::Clock& ui = clock::ui();
    // The two clocks are read one after the other: a reading interrupted between them
    // for long would look like a jump, so it is taken again.
    Reading r;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const uint64_t before = ui.bootNanos();
        const double wallMs = ui.wallSeconds() * 1000.0;
        const uint64_t after = ui.bootNanos();
        r.now = toMs(wallMs);
        r.bootNanos = after;
        // The distance between the clocks, taken finer than either's milliseconds, so
        // that readings a moment apart agree on it: two dates of this boot compare as
        // their moments on the boot clock, one read as of each reading.
        const double bootMs = (double(before) + double(after)) / 2e6;
        r.offset = std::isfinite(wallMs) ? std::llround(wallMs - bootMs) : r.now - int64_t(after / 1'000'000);
        if (after >= before && after - before < 100'000'000)
            break;
    }
    std::string bootId = ui.bootId();
    if (r.bootNanos < h.lastBoot || bootId != h.bootId) {
        // What was known of the clock before, this process's own stamps on it included,
        // says nothing of this one.
        h.bootId = std::move(bootId);
        h.current.reset();
        h.earlier.clear();
        h.readAt.clear();
        h.own = {};
        h.read = {};
        h.bootFloor = std::numeric_limits<int64_t>::min();
    }
    h.lastBoot = r.bootNanos;
    observeLocked(h, r);
    return r;
}

std::optional<int64_t> momentOfLocked(const History& h, int64_t stamp)
{
    if (const auto own = h.own.boot.find(stamp); own != h.own.boot.end())
        return own->second;
    if (const auto read = h.read.boot.find(stamp); read != h.read.boot.end())
        return read->second;
    return std::nullopt;
}

void rememberLocked(Moments& moments, size_t bound, int64_t stamp, int64_t boot)
{
    if (!moments.boot.try_emplace(stamp, boot).second)
        return;
    moments.order.push_back(stamp);
    if (moments.order.size() > bound) {
        moments.boot.erase(moments.order.front());
        moments.order.pop_front();
    }
}

void rememberOwnLocked(History& h, int64_t stamp, int64_t boot)
{
    rememberLocked(h.own, kMaxOwnStamps, stamp, boot);
}

void rememberReadLocked(History& h, int64_t stamp, int64_t boot)
{
    rememberLocked(h.read, kMaxReadStamps, stamp, boot);
}

// The date of a change made on this boot at `boot`, as of reading `r`; the date stays
// known as that moment. A date that already names another moment (the clock showed it
// before a jump) is moved on by a millisecond at a time, with its moment, so that each
// date names one moment.
int64_t dateOfMomentLocked(History& h, int64_t boot, const Reading& r)
{
    for (;;) {
        const int64_t date = boot + r.offset;
        const std::optional<int64_t> known = momentOfLocked(h, date);
        if (!known) {
            rememberReadLocked(h, date, boot);
            return date;
        }
        if (*known == boot)
            return date;
        ++boot;
    }
}

void raiseFloor(int64_t stamp)
{
    int64_t seen = floorStamp.load();
    while (stamp > seen && !floorStamp.compare_exchange_weak(seen, stamp)) {
    }
}

// `stamp` as a date on the clock as it is at reading `r`.
int64_t readAsOfLocked(History& h, int64_t stamp, const Reading& r)
{
    // This process's own, or a date of this boot it read: the moment the change was
    // made, which the boot clock kept.
    if (const std::optional<int64_t> moment = momentOfLocked(h, stamp))
        return *moment + r.offset;
    // Another process's date as the clock shows it, unless it is ahead of it. A date of a
    // moment before the clock was set back or forward, written after it with the date
    // the clock then gave that moment, reads right so; one written before it cannot be
    // told from that once the clock shows it, and is taken as it reads too.
    if (stamp <= r.now + kAheadMarginMs)
        return stamp;
    // A date this clock showed before it was set back: the change was made at the
    // moment the clock showed it, which the clock now dates that much earlier. Any
    // process on this machine dated its changes on the same clock.
    const auto setBackSince = [&r](const Span& span) { return span.offset > r.offset + kAheadMarginMs; };
    for (auto span = h.earlier.rbegin(); span != h.earlier.rend(); ++span)
        if (setBackSince(*span) && stamp >= span->from - kAheadMarginMs && stamp <= span->to + kAheadMarginMs)
            return std::min(r.now, stamp - span->offset + r.offset);
    // Dated by another process before this one first read the clock, which already
    // ran as it ran then.
    if (!h.earlier.empty() && setBackSince(h.earlier.front()) && stamp <= h.earlier.front().to + kAheadMarginMs)
        return std::min(r.now, stamp - h.earlier.front().offset + r.offset);
    // A date ahead of anything this clock showed came from a clock that ran ahead: it
    // is read as this process's now at the moment it first read it, a moment on the
    // boot clock, which a suspend does not stop.
    if (h.readAt.size() >= kMaxAheadStamps && !h.readAt.count(stamp))
        h.readAt.erase(h.readAt.begin());
    const int64_t firstRead = h.readAt.try_emplace(stamp, r.boot()).first->second;
    return std::min(r.now, firstRead + r.offset);
}

// The stamp as the file has it; zero for anything that is none.
int64_t storedStamp(const QJsonValue& v)
{
    return toMs(v.toDouble(0));
}

// A date as a file has it: the wall date, and the moment on the boot clock when the
// file names the boot it was made on.
struct Stored {
    int64_t wall = 0;
    QJsonValue boot;
};

// The moment of `stored` on this boot's clock, if it was made on this boot. A moment
// further ahead of this boot's now than a process dates its changes was made on no clock
// of this boot: its wall date is all there is to go by.
std::optional<int64_t> momentOnThisBoot(const Stored& stored, const History& h, const Reading& r)
{
    if (h.bootId.empty() || !stored.boot.isArray())
        return std::nullopt;
    const QJsonArray a = stored.boot.toArray();
    if (a.size() != 2 || a[0].toString() != QString::fromStdString(h.bootId) || !a[1].isDouble())
        return std::nullopt;
    const double ms = a[1].toDouble();
    if (!std::isfinite(ms) || ms < 0 || ms > double(r.boot() + 2 * kAheadMarginMs))
        return std::nullopt;
    return int64_t(ms);
}

// A reading of the clock with the history locked, for reading stamps as of it.
struct Now {
    Now() : h(history()), lock(h.mutex), r(readClockLocked(h)) {}
    int64_t read(int64_t stamp) { return readAsOfLocked(h, stamp, r); }
    // A file's date: on the boot clock when it was made on this boot, whatever the wall
    // clock did since (and whatever it showed then); else by the wall date.
    int64_t read(const Stored& stored)
    {
        if (stored.wall <= 0)
            return 0;
        if (const std::optional<int64_t> moment = momentOnThisBoot(stored, h, r))
            return dateOfMomentLocked(h, *moment, r);
        return read(stored.wall);
    }

    History& h;
    std::lock_guard<std::mutex> lock;
    const Reading r;
};

// The stamp on an object node itself (kWholeNode), with the boot moment beside it.
Stored wholeOf(const QJsonObject& o)
{
    return {storedStamp(o.value(QLatin1String(kWholeNode))), o.value(QLatin1String(kBootNode))};
}

// Calls `f` with every date in the tree `v`.
template <typename F>
void forEachStored(const QJsonValue& v, const F& f)
{
    if (!v.isObject()) {
        f(Stored{storedStamp(v), {}});
        return;
    }
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (it.key() == QLatin1String(kWholeNode))
            f(wholeOf(o));
        else if (it.key() != QLatin1String(kBootNode))
            forEachStored(it.value(), f);
    }
}

// `now` is read once by the caller: a tree of stamps is read at one moment.
int64_t latestIn(const QJsonValue& v, Now& now)
{
    int64_t latest = 0;
    forEachStored(v, [&](const Stored& stored) { latest = std::max(latest, now.read(stored)); });
    return latest;
}

void putAt(QJsonObject& node, const QStringList& path, qsizetype step, const QJsonValue& leaf)
{
    const QString& key = path[step];
    if (step + 1 == path.size()) {
        node.insert(key, leaf);
        return;
    }
    const QJsonValue here = node.value(key);
    QJsonObject child = here.toObject();
    // A stamp on the step itself still covers the members not stamped below it.
    if (!here.isObject() && storedStamp(here) > 0)
        child.insert(QLatin1String(kWholeNode), here);
    putAt(child, path, step + 1, leaf);
    node.insert(key, child);
}

} // namespace

int64_t next()
{
    Now now;
    History& h = now.h;
    const Reading& r = now.r;
    int64_t seen = floorStamp.load();
    for (;;) {
        // After every stamp issued or read (this process's own last one, too, may date
        // from before the clock was set back), and after this process's last change and
        // every change of this boot it saw on the boot clock, whatever the wall clock did
        // since.
        int64_t stamp = std::max(r.now, now.read(seen) + 1);
        if (h.bootFloor != std::numeric_limits<int64_t>::min())
            stamp = std::max(stamp, h.bootFloor + r.offset + 1);
        // A clock set back shows again the dates of changes made before: each stamp
        // names one moment.
        while (momentOfLocked(h, stamp))
            ++stamp;
        if (floorStamp.compare_exchange_weak(seen, stamp)) {
            h.bootFloor = stamp - r.offset;
            rememberOwnLocked(h, stamp, h.bootFloor);
            return stamp;
        }
    }
}

int64_t current()
{
    return carriedStamp > 0 ? carriedStamp : next();
}

int64_t carried()
{
    return carriedStamp;
}

int64_t asOfNow(int64_t stamp)
{
    if (stamp <= 0)
        return stamp;
    Now now;
    return now.read(stamp);
}

CarriedDate::CarriedDate(int64_t madeAt) : outer_(carriedStamp)
{
    carriedStamp = madeAt;
}

CarriedDate::~CarriedDate()
{
    carriedStamp = outer_;
}

void noteSeen(const QJsonObject& stamps)
{
    int64_t latest = 0;
    {
        Now now;
        forEachStored(stamps, [&](const Stored& stored) {
            // A change of this boot is ordered on the boot clock; the others by date.
            if (stored.wall <= 0)
                return;
            if (const std::optional<int64_t> moment = momentOnThisBoot(stored, now.h, now.r))
                now.h.bootFloor = std::max(now.h.bootFloor, *moment);
            else
                latest = std::max(latest, now.read(stored.wall));
        });
    }
    raiseFloor(latest);
}

int64_t at(const QJsonObject& stamps, const QStringList& path)
{
    Now now;
    int64_t latest = 0;
    QJsonValue node = stamps;
    for (const QString& key : path) {
        if (!node.isObject())
            return std::max(latest, now.read(Stored{storedStamp(node), {}}));
        const QJsonObject o = node.toObject();
        latest = std::max(latest, now.read(wholeOf(o)));
        node = o.value(key);
    }
    return std::max(latest, latestIn(node, now));
}

void put(QJsonObject& stamps, const QStringList& path, int64_t stamp)
{
    if (path.isEmpty())
        return;
    QJsonValue leaf = double(stamp);
    if (stamp > 0) {
        Now now;
        History& h = now.h;
        const int64_t dated = now.read(stamp);
        leaf = double(dated);
        if (const std::optional<int64_t> moment = momentOfLocked(h, stamp)) {
            // Written with the date it has now, a change whose moment is known stays
            // known so when this process reads it back, after another jump of the clock.
            if (dated != stamp) {
                if (h.own.boot.count(stamp))
                    rememberOwnLocked(h, dated, *moment);
                else
                    rememberReadLocked(h, dated, *moment);
            }
            // And with its moment, so every process of this boot reads it so.
            if (!h.bootId.empty())
                leaf = QJsonObject{{QLatin1String(kWholeNode), double(dated)},
                                   {QLatin1String(kBootNode),
                                    QJsonArray{QString::fromStdString(h.bootId), double(*moment)}}};
        }
    }
    putAt(stamps, path, 0, leaf);
}

} // namespace platform::changestamps
