#include "Platform/ChangeStamps.h"

#include "Platform/Clock.h"

#include <QJsonValue>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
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
    int64_t boot() const { return now - offset; }
};

// A stretch of time over which the wall clock kept its distance from the boot clock,
// and the wall dates it showed meanwhile.
struct Span {
    int64_t offset = 0;
    int64_t from = 0;
    int64_t to = 0;
};

struct History {
    std::mutex mutex;
    std::optional<Span> current;
    // The spans before the clock's last jumps, oldest first.
    std::deque<Span> earlier;
    // Stamps read that were ahead of every date this clock showed, each with the boot
    // time at which this process first read it. Only a clock that ran ahead leaves such
    // stamps, so there are few.
    std::map<int64_t, int64_t> readAt;
    // The stamps this process issued (and the dates it wrote them with), each with the
    // boot time at which its change was made: the moment it was made whatever the wall
    // clock did since. Oldest first in `ownOrder`, for the bound.
    std::unordered_map<int64_t, int64_t> own;
    std::deque<int64_t> ownOrder;
    // The boot time of the last stamp issued: the next one is made after it.
    int64_t lastOwn = std::numeric_limits<int64_t>::min();
    // The boot time of the last reading; the boot clock never goes back, so one that
    // does is another clock, installed anew (a test's virtual clock).
    int64_t lastBoot = std::numeric_limits<int64_t>::min();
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
        r.now = toMs(ui.wallSeconds() * 1000.0);
        const uint64_t after = ui.bootNanos();
        r.offset = r.now - int64_t(after / 1'000'000);
        if (after >= before && after - before < 100'000'000)
            break;
    }
    if (r.boot() < h.lastBoot) {
        // What was known of the clock before, this process's own stamps on it included,
        // says nothing of this one.
        h.current.reset();
        h.earlier.clear();
        h.readAt.clear();
        h.own.clear();
        h.ownOrder.clear();
        h.lastOwn = std::numeric_limits<int64_t>::min();
    }
    h.lastBoot = r.boot();
    observeLocked(h, r);
    return r;
}

void rememberOwnLocked(History& h, int64_t stamp, int64_t boot)
{
    if (!h.own.try_emplace(stamp, boot).second)
        return;
    h.ownOrder.push_back(stamp);
    if (h.ownOrder.size() > kMaxOwnStamps) {
        h.own.erase(h.ownOrder.front());
        h.ownOrder.pop_front();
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
    // This process's own: the moment its change was made, which the boot clock kept.
    if (const auto own = h.own.find(stamp); own != h.own.end())
        return own->second + r.offset;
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

// A reading of the clock with the history locked, for reading stamps as of it.
struct Now {
    Now() : h(history()), lock(h.mutex), r(readClockLocked(h)) {}
    int64_t read(int64_t stamp) { return readAsOfLocked(h, stamp, r); }

    History& h;
    std::lock_guard<std::mutex> lock;
    const Reading r;
};

// The stamp as the file has it; zero for anything that is none.
int64_t storedStamp(const QJsonValue& v)
{
    return toMs(v.toDouble(0));
}

// `now` is read once by the caller: a tree of stamps is read at one moment.
int64_t stampOf(const QJsonValue& v, Now& now)
{
    const int64_t stamp = storedStamp(v);
    return stamp > 0 ? now.read(stamp) : 0;
}

int64_t latestIn(const QJsonValue& v, Now& now)
{
    if (!v.isObject())
        return stampOf(v, now);
    int64_t latest = 0;
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it)
        latest = std::max(latest, latestIn(it.value(), now));
    return latest;
}

void putAt(QJsonObject& node, const QStringList& path, qsizetype step, int64_t stamp)
{
    const QString& key = path[step];
    if (step + 1 == path.size()) {
        node.insert(key, double(stamp));
        return;
    }
    const QJsonValue here = node.value(key);
    QJsonObject child = here.toObject();
    // A stamp on the step itself still covers the members not stamped below it.
    if (!here.isObject() && storedStamp(here) > 0)
        child.insert(QLatin1String(kWholeNode), here);
    putAt(child, path, step + 1, stamp);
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
        // from before the clock was set back), and after this process's last change on
        // the boot clock, whatever the wall clock did since.
        int64_t stamp = std::max(r.now, now.read(seen) + 1);
        if (h.lastOwn != std::numeric_limits<int64_t>::min())
            stamp = std::max(stamp, h.lastOwn + r.offset + 1);
        // A clock set back shows again the dates of changes this process made before:
        // each stamp names one moment.
        while (h.own.count(stamp))
            ++stamp;
        if (floorStamp.compare_exchange_weak(seen, stamp)) {
            h.lastOwn = stamp - r.offset;
            rememberOwnLocked(h, stamp, h.lastOwn);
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
        latest = latestIn(stamps, now);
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
            return std::max(latest, stampOf(node, now));
        const QJsonObject o = node.toObject();
        latest = std::max(latest, stampOf(o.value(QLatin1String(kWholeNode)), now));
        node = o.value(key);
    }
    return std::max(latest, latestIn(node, now));
}

void put(QJsonObject& stamps, const QStringList& path, int64_t stamp)
{
    if (path.isEmpty())
        return;
    int64_t dated = stamp;
    if (stamp > 0) {
        Now now;
        dated = now.read(stamp);
        // Written with the date it has now, an own change is still known as this
        // process's own when it is read back, after another jump of the clock.
        if (dated != stamp)
            if (const auto own = now.h.own.find(stamp); own != now.h.own.end())
                rememberOwnLocked(now.h, dated, own->second);
    }
    putAt(stamps, path, 0, dated);
}

} // namespace platform::changestamps
