#include "Platform/ChangeStamps.h"

#include "Platform/Clock.h"

#include <QJsonValue>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace platform::changestamps {

namespace {

std::atomic<int64_t> floorStamp{0};
thread_local int64_t carriedStamp = 0;

// One reading of the clock, in milliseconds: the wall clock, and how far it is ahead of
// the monotonic clock, which no one sets.
struct Reading {
    int64_t now = 0;
    int64_t offset = 0;
};

// A stretch of time over which the wall clock kept its distance from the monotonic
// clock, and the wall dates it showed meanwhile.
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
    // Stamps read that were ahead of every date this clock showed, each with the
    // monotonic time at which this process first read it. Only a clock that ran ahead
    // leaves such stamps, so there are few.
    std::map<int64_t, int64_t> readAt;
};

History& history()
{
    static History* const h = new History; // read by threads to the process's end
    return *h;
}

constexpr size_t kMaxAheadStamps = 4096;
constexpr size_t kMaxSpans = 64;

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

Reading readClock()
{
    clock::Clock& ui = clock::ui();
    // The two clocks are read one after the other: a reading interrupted between them
    // for long would look like a jump, so it is taken again.
    Reading r;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const uint64_t before = ui.monotonicNanos();
        r.now = toMs(ui.wallSeconds() * 1000.0);
        const uint64_t after = ui.monotonicNanos();
        r.offset = r.now - int64_t(after / 1'000'000);
        if (after - before < 100'000'000)
            break;
    }
    History& h = history();
    std::lock_guard lock(h.mutex);
    observeLocked(h, r);
    return r;
}

void raiseFloor(int64_t stamp)
{
    int64_t seen = floorStamp.load();
    while (stamp > seen && !floorStamp.compare_exchange_weak(seen, stamp)) {
    }
}

// `stamp` as a date on the clock as it is at reading `r`.
int64_t readAsOf(int64_t stamp, const Reading& r)
{
    if (stamp <= r.now + kAheadMarginMs)
        return stamp;
    History& h = history();
    std::lock_guard lock(h.mutex);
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
    // is read as this process's now at the moment it first read it.
    if (h.readAt.size() >= kMaxAheadStamps && !h.readAt.count(stamp))
        h.readAt.erase(h.readAt.begin());
    const int64_t firstRead = h.readAt.try_emplace(stamp, r.now - r.offset).first->second;
    return std::min(r.now, firstRead + r.offset);
}

// The stamp as the file has it; zero for anything that is none.
int64_t storedStamp(const QJsonValue& v)
{
    return toMs(v.toDouble(0));
}

// `r` is read once by the caller: a tree of stamps is read at one moment.
int64_t stampOf(const QJsonValue& v, const Reading& r)
{
    const int64_t stamp = storedStamp(v);
    return stamp > 0 ? readAsOf(stamp, r) : 0;
}

int64_t latestIn(const QJsonValue& v, const Reading& r)
{
    if (!v.isObject())
        return stampOf(v, r);
    int64_t latest = 0;
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it)
        latest = std::max(latest, latestIn(it.value(), r));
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
    const Reading r = readClock();
    int64_t seen = floorStamp.load();
    for (;;) {
        // This process's own last stamp, too, may date from before the clock was set back.
        const int64_t stamp = std::max(r.now, readAsOf(seen, r) + 1);
        if (floorStamp.compare_exchange_weak(seen, stamp))
            return stamp;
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
    return stamp > 0 ? readAsOf(stamp, readClock()) : stamp;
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
    raiseFloor(latestIn(stamps, readClock()));
}

int64_t at(const QJsonObject& stamps, const QStringList& path)
{
    const Reading r = readClock();
    int64_t latest = 0;
    QJsonValue node = stamps;
    for (const QString& key : path) {
        if (!node.isObject())
            return std::max(latest, stampOf(node, r));
        const QJsonObject o = node.toObject();
        latest = std::max(latest, stampOf(o.value(QLatin1String(kWholeNode)), r));
        node = o.value(key);
    }
    return std::max(latest, latestIn(node, r));
}

void put(QJsonObject& stamps, const QStringList& path, int64_t stamp)
{
    if (!path.isEmpty())
        putAt(stamps, path, 0, asOfNow(stamp));
}

} // namespace platform::changestamps
