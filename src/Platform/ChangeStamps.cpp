#include "Platform/ChangeStamps.h"

#include "Platform/Clock.h"

#include <QJsonValue>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

namespace platform::changestamps {

namespace {

std::atomic<int64_t> floorStamp{0};
thread_local int64_t carriedStamp = 0;

// Stamps read that were ahead of the clock, each with this process's now when it first
// read it. Only a clock that ran ahead leaves such stamps, so there are few.
struct AheadStamps {
    std::mutex mutex;
    std::map<int64_t, int64_t> readAs;
};

AheadStamps& aheadStamps()
{
    static AheadStamps* const stamps = new AheadStamps;
    return *stamps;
}

constexpr size_t kMaxAheadStamps = 4096;

int64_t nowMs()
{
    const double wall = clock::ui().wallSeconds() * 1000.0;
    return std::isfinite(wall) && wall > 0 ? int64_t(wall) : 0;
}

void raiseFloor(int64_t stamp)
{
    int64_t seen = floorStamp.load();
    while (stamp > seen && !floorStamp.compare_exchange_weak(seen, stamp)) {
    }
}

int64_t readAsOfNow(int64_t stamp, int64_t now)
{
    if (stamp <= now + kAheadMarginMs)
        return stamp;
    AheadStamps& ahead = aheadStamps();
    std::lock_guard lock(ahead.mutex);
    if (ahead.readAs.size() >= kMaxAheadStamps && !ahead.readAs.count(stamp))
        ahead.readAs.erase(ahead.readAs.begin());
    return ahead.readAs.try_emplace(stamp, now).first->second;
}

// The stamp as the file has it; zero for anything that is none.
int64_t storedStamp(const QJsonValue& v)
{
    const double d = v.toDouble(0);
    return std::isfinite(d) && d > 0 && d < 9.0e15 ? int64_t(d) : 0;
}

// `now` is read once by the caller: a tree of stamps is read at one moment.
int64_t stampOf(const QJsonValue& v, int64_t now)
{
    const int64_t stamp = storedStamp(v);
    return stamp > 0 ? readAsOfNow(stamp, now) : 0;
}

int64_t latestIn(const QJsonValue& v, int64_t now)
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
    const int64_t now = nowMs();
    int64_t seen = floorStamp.load();
    for (;;) {
        const int64_t stamp = std::max(now, seen + 1);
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
    raiseFloor(latestIn(stamps, nowMs()));
}

int64_t at(const QJsonObject& stamps, const QStringList& path)
{
    const int64_t now = nowMs();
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
    if (!path.isEmpty())
        putAt(stamps, path, 0, stamp);
}

} // namespace platform::changestamps
