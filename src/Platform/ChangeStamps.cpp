#include "Platform/ChangeStamps.h"

#include "Platform/Clock.h"

#include <QJsonValue>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace platform::changestamps {

namespace {

std::atomic<int64_t> floorStamp{0};

void raiseFloor(int64_t stamp)
{
    int64_t seen = floorStamp.load();
    while (stamp > seen && !floorStamp.compare_exchange_weak(seen, stamp)) {
    }
}

int64_t stampOf(const QJsonValue& v)
{
    const double d = v.toDouble(0);
    return std::isfinite(d) && d > 0 && d < 9.0e15 ? int64_t(d) : 0;
}

int64_t latestIn(const QJsonValue& v)
{
    if (!v.isObject())
        return stampOf(v);
    int64_t latest = 0;
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it)
        latest = std::max(latest, latestIn(it.value()));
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
    if (!here.isObject() && stampOf(here) > 0)
        child.insert(QLatin1String(kWholeNode), here);
    putAt(child, path, step + 1, stamp);
    node.insert(key, child);
}

} // namespace

int64_t next()
{
    const double wall = clock::ui().wallSeconds() * 1000.0;
    const int64_t now = std::isfinite(wall) && wall > 0 ? int64_t(wall) : 0;
    int64_t seen = floorStamp.load();
    for (;;) {
        const int64_t stamp = std::max(now, seen + 1);
        if (floorStamp.compare_exchange_weak(seen, stamp))
            return stamp;
    }
}

void noteSeen(const QJsonObject& stamps)
{
    raiseFloor(latestIn(stamps));
}

int64_t at(const QJsonObject& stamps, const QStringList& path)
{
    int64_t latest = 0;
    QJsonValue node = stamps;
    for (const QString& key : path) {
        if (!node.isObject())
            return std::max(latest, stampOf(node));
        const QJsonObject o = node.toObject();
        latest = std::max(latest, stampOf(o.value(QLatin1String(kWholeNode))));
        node = o.value(key);
    }
    return std::max(latest, latestIn(node));
}

void put(QJsonObject& stamps, const QStringList& path, int64_t stamp)
{
    if (!path.isEmpty())
        putAt(stamps, path, 0, stamp);
}

} // namespace platform::changestamps
