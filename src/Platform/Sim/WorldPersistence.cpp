// What the simulated system keeps across processes: permanent display
// configuration (mode, arrangement, mirroring, enabled state), rotation, native
// brightness, the monitors' VCP values and named sections of other simulated
// subsystems. One JSON file, written atomically under an flock on a lock file beside
// it so that several processes can share it; each write merges only what changed into
// what is on disk, and of two processes' changes of one value the one made later wins.
#include "Platform/Foundation.h"
#include "Platform/Sim/DdcMonitor.h"
#include "Platform/Sim/VirtualDisplaySim.h"
#include "Platform/Sim/WorldImpl.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

using namespace platform;

bool StateFileStamp::operator==(const StateFileStamp& other) const
{
    const auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    if (exists != other.exists)
        return false;
    return !exists || (device == other.device && inode == other.inode && size == other.size &&
                       same(modified, other.modified) && same(changed, other.changed));
}

namespace {

Q_LOGGING_CATEGORY(lcState, "velmora.sim.state")

constexpr int kFormat = 1;
constexpr int kLockTimeoutMs = 5000;

// How long to wait for another process's hold on the state file.
// VELMORA_SIM_STATE_LOCK_WAIT_MS shortens it for tests that hold the lock on purpose.
int lockTimeoutMs()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("VELMORA_SIM_STATE_LOCK_WAIT_MS", &ok);
    return ok && ms >= 0 ? ms : kLockTimeoutMs;
}

using StateLock = platform::foundation::ExclusiveFileLock;

// The file another process holds while it changes the state file.
QString lockPathOf(const QString& statePath)
{
    return statePath + QStringLiteral(".lock");
}

QString modeSignature(const ModeRecord& m)
{
    return QStringLiteral("%1x%2@%3").arg(m.width).arg(m.height).arg(double(m.scale), 0, 'g', 4);
}

// Moves a file that cannot be decoded out of the way, keeping it for inspection. Only a
// regular file is ever moved: a folder or anything else at the path is not ours.
void keepAside(const QString& path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile())
        return;
    QString target = path + QStringLiteral(".corrupt");
    for (int i = 1; QFileInfo(target).exists() || QFileInfo(target).isSymLink(); ++i) {
        if (i >= 1000)
            return;
        target = path + QStringLiteral(".corrupt.%1").arg(i);
    }
    if (!QFile::rename(path, target))
        qWarning("sim: cannot move the unreadable state file %s aside", qPrintable(path));
    else
        qWarning("sim: state file %s could not be decoded; kept as %s", qPrintable(path), qPrintable(target));
}

// Missing and Corrupt (a regular file that cannot be decoded) are the world's to
// handle; Unusable (not a regular file, or one that cannot be read) is left alone and
// `problem` says why.
enum class ReadResult { Missing, Ok, Corrupt, Unusable };

ReadResult readStateFile(const QString& path, QJsonObject* out, QString* problem = nullptr)
{
    using platform::foundation::FileContents;
    const FileContents contents = platform::foundation::readRegularFile(path);
    switch (contents.status) {
    case FileContents::Status::ok:
        break;
    case FileContents::Status::missing:
        return ReadResult::Missing;
    case FileContents::Status::tooLarge:
        return ReadResult::Corrupt; // no state of ours grows that large
    case FileContents::Status::notAFile:
    case FileContents::Status::unreadable:
        if (problem)
            *problem = QStringLiteral("simulated state file %1: %2").arg(path, contents.problem());
        return ReadResult::Unusable;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(contents.bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return ReadResult::Corrupt;
    // JSON of another shape is no state of ours either; merging into it would lose it.
    const QJsonObject root = doc.object();
    if (root.contains(QStringLiteral("format")) && root.value(QStringLiteral("format")).toDouble(-1) != kFormat)
        return ReadResult::Corrupt;
    for (const char* section : {"displays", "monitors", "sections"})
        if (root.contains(QLatin1String(section)) && !root.value(QLatin1String(section)).isObject())
            return ReadResult::Corrupt;
    *out = root;
    return ReadResult::Ok;
}

// The state file at `path` now. Only a regular file is opened (and held): opening a
// device or a FIFO someone put there could block or act on it.
StateFileStamp stampOf(const QString& path)
{
    StateFileStamp stamp;
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::stat(name.constData(), &info) != 0)
        return stamp;
    if (S_ISREG(info.st_mode)) {
        const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        struct stat opened {};
        if (fd >= 0 && ::fstat(fd, &opened) == 0) {
            info = opened; // the file held, should the path have been replaced meanwhile
            stamp.held = std::shared_ptr<const int>(new int(fd), [](const int* held) {
                ::close(*held);
                delete held;
            });
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    stamp.exists = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    stamp.modified = info.st_mtim;
    stamp.changed = info.st_ctim;
    return stamp;
}

std::map<uint8_t, uint16_t> valuesFromJson(const QJsonObject& o)
{
    std::map<uint8_t, uint16_t> values;
    for (auto it = o.begin(); it != o.end(); ++it) {
        bool ok = false;
        const int code = it.key().toInt(&ok);
        const double v = it.value().toDouble(-1);
        if (ok && code >= 0 && code <= 0xFF && v >= 0 && v <= 0xFFFF && v == std::floor(v))
            values[uint8_t(code)] = uint16_t(v);
    }
    return values;
}

// The value at `path` below `root`; undefined when anything on the way is missing or
// no object.
QJsonValue valueAt(const QJsonObject& root, const StatePath& path, qsizetype from = 0)
{
    if (from >= path.size())
        return QJsonValue(QJsonValue::Undefined);
    const QJsonValue v = root.value(path[from]);
    if (from + 1 == path.size())
        return v;
    return v.isObject() ? valueAt(v.toObject(), path, from + 1) : QJsonValue(QJsonValue::Undefined);
}

// Puts `value` at `path` below `root`, making the objects on the way (what stood there
// instead is no state of ours); an undefined value removes what is there.
void setValueAt(QJsonObject& root, const StatePath& path, const QJsonValue& value, qsizetype from = 0)
{
    if (from >= path.size())
        return;
    const QString& key = path[from];
    if (from + 1 == path.size()) {
        if (value.isUndefined())
            root.remove(key);
        else
            root.insert(key, value);
        return;
    }
    if (value.isUndefined() && !root.value(key).isObject())
        return;
    QJsonObject child = root.value(key).toObject();
    setValueAt(child, path, value, from + 1);
    root.insert(key, child);
}

// The state file's stamps of when each setting in it was changed (platform::changestamps),
// mirroring the paths of the settings: displays/<key>/<field>, monitors/<key>/<code>,
// sections/<path>.
const QString kChangedAt = QStringLiteral("changedAt");

QJsonObject stampsOf(const QJsonObject& root)
{
    return root.value(kChangedAt).toObject();
}

// The key a display field's stamp is kept under: the field's first member.
QString fieldStampKey(unsigned field)
{
    switch (field) {
    case kStateMode:
        return QStringLiteral("mode");
    case kStateOrigin:
        return QStringLiteral("arranged");
    case kStateEnabled:
        return QStringLiteral("enabled");
    case kStateMirror:
        return QStringLiteral("mirrorOf");
    case kStateRotation:
        return QStringLiteral("rotation");
    default:
        return QStringLiteral("brightness");
    }
}

StatePath displayFieldPath(const QString& key, unsigned field)
{
    return {QStringLiteral("displays"), key, fieldStampKey(field)};
}

StatePath monitorCodePath(const QString& key, uint8_t code)
{
    return {QStringLiteral("monitors"), key, QString::number(code)};
}

StatePath sectionStampPath(const StatePath& valuePath)
{
    return StatePath{QStringLiteral("sections")} + valuePath;
}

// The fields of a display's mark that were changed after the file's own change of them
// (the others are the file's to give).
unsigned fieldsLaterThan(const QJsonObject& stamps, const QString& key, const DirtyMark& mark)
{
    unsigned later = 0;
    for (int i = 0; i < kStateFieldCount; ++i) {
        const unsigned field = 1u << i;
        if (!(mark.fields & field))
            continue;
        int64_t stored = changestamps::at(stamps, displayFieldPath(key, field));
        // Files of older builds dated a display's place under its origin.
        if (field == kStateOrigin)
            stored = std::max(stored, changestamps::at(stamps, {QStringLiteral("displays"), key, QStringLiteral("origin")}));
        if (changestamps::asOfNow(mark.madeAtOf(field)) > stored)
            later |= field;
    }
    return later;
}

// The members of a display's record that hold each of its fields.
const std::pair<unsigned, std::vector<QLatin1String>> kFieldKeys[] = {
    {kStateMode, {QLatin1String("mode"), QLatin1String("modeSignature")}},
    {kStateOrigin, {QLatin1String("arranged")}},
    {kStateEnabled, {QLatin1String("enabled")}},
    {kStateMirror, {QLatin1String("mirrorOf")}},
    {kStateRotation, {QLatin1String("rotation")}},
    {kStateBrightness, {QLatin1String("brightness")}},
};

// Puts the `fields` of `state` into the display record `entry`, leaving its other members.
void putFields(QJsonObject& entry, const QJsonObject& state, unsigned fields)
{
    for (const auto& [field, names] : kFieldKeys) {
        if (!(fields & field))
            continue;
        for (const QLatin1String& name : names) {
            if (state.contains(name))
                entry.insert(name, state.value(name));
            else
                entry.remove(name);
        }
    }
}

// When each of the codes in a monitor's record was set.
std::map<uint8_t, int64_t> monitorStamps(const QJsonObject& stamps, const QString& key,
                                         const std::map<uint8_t, uint16_t>& record)
{
    std::map<uint8_t, int64_t> out;
    for (const auto& [code, value] : record)
        out[code] = changestamps::at(stamps, monitorCodePath(key, code));
    return out;
}

// The build before's frame of the arrangement (see World::Impl::FrameShift): [x, y].
const QString kFrameMember = QStringLiteral("arrangementFrame");

QJsonArray rectJson(const desk::Rect& r)
{
    return QJsonArray{double(r.x), double(r.y), double(r.w), double(r.h)};
}

// A record's `arranged` for a display without a place of its own (the rule places it
// beside the others each time): null, so that neither its `origin`, which is output only,
// nor a writer takes it for one. A build that knows no such null reads the origin.
bool placedByRule(const QJsonObject& record)
{
    return record.value(QStringLiteral("arranged")).isNull();
}

// A display's place in the arrangement as a record stores it: [x, y, w, h].
std::optional<desk::Rect> arrangedIn(const QJsonObject& record)
{
    const QJsonArray a = record.value(QStringLiteral("arranged")).toArray();
    if (a.size() != 4)
        return std::nullopt;
    double v[4];
    for (int i = 0; i < 4; ++i) {
        if (!a[i].isDouble())
            return std::nullopt;
        v[i] = a[i].toDouble();
    }
    if (!(std::fabs(v[0]) <= kMaxOriginMagnitude && std::fabs(v[1]) <= kMaxOriginMagnitude && v[2] >= 1 &&
          v[2] <= kMaxOriginMagnitude && v[3] >= 1 && v[3] <= kMaxOriginMagnitude))
        return std::nullopt;
    return desk::Rect{std::llround(v[0]), std::llround(v[1]), std::llround(v[2]), std::llround(v[3])};
}

} // namespace

// ---------------------------------------------------------------- Impl helpers

QString World::Impl::displayKey(const DisplaySpec& spec)
{
    if (spec.uuid)
        return spec.uuid->toString(QUuid::WithoutBraces).toUpper();
    return QStringLiteral("display-%1").arg(spec.id);
}

void World::Impl::markDirty(const SimDisplay& d, unsigned fields)
{
    if (!persist)
        return;
    noteChange(dirtyDisplays, displayKey(d.spec), fields);
    // What other processes list of this process's screen follows it.
    if (d.processOnly)
        noteOwnScreensChanged();
}

QJsonObject World::Impl::displayState(const SimDisplay& d) const
{
    const DisplaySpec& s = d.spec;
    // While a change for this login only is in effect, the file keeps what was permanent.
    const auto entry = arrangement.find(displayKey(s));
    const SavedConfig config = d.permanentConfig.value_or(
        SavedConfig{s.currentMode, s.x, s.y, s.enabled, s.mirrorOf,
                    entry != arrangement.end() ? std::optional(entry->second) : std::nullopt});
    QJsonObject o;
    o.insert(QStringLiteral("id"), double(s.id));
    o.insert(QStringLiteral("mode"), config.mode);
    if (config.mode >= 0 && size_t(config.mode) < s.modes.size())
        o.insert(QStringLiteral("modeSignature"), modeSignature(s.modes[size_t(config.mode)]));
    o.insert(QStringLiteral("origin"), QJsonArray{config.x, config.y});
    o.insert(QStringLiteral("arranged"), config.arranged ? QJsonValue(rectJson(*config.arranged)) : QJsonValue());
    o.insert(QStringLiteral("enabled"), config.enabled);
    QString master;
    if (config.mirrorOf)
        if (const SimDisplay* m = find(config.mirrorOf))
            master = displayKey(m->spec);
    o.insert(QStringLiteral("mirrorOf"), master);
    if (std::isfinite(s.rotation))
        o.insert(QStringLiteral("rotation"), s.rotation);
    if (s.brightness.supported && std::isfinite(s.brightness.level))
        o.insert(QStringLiteral("brightness"), double(s.brightness.level));
    return o;
}

std::optional<desk::Rect> World::Impl::applyDisplayState(SimDisplay& d, const QJsonObject& o,
                                                         const std::map<QString, uint32_t>& idsByKey, unsigned keep)
{
    DisplaySpec& s = d.spec;
    // A permanent change not yet written is what the file is to get: the take-over
    // leaves it (and the configuration it belongs to) as it is.
    constexpr unsigned kConfigFields = kStateMode | kStateOrigin | kStateEnabled | kStateMirror;
    if (!(keep & kConfigFields))
        d.permanentConfig.reset();
    const QJsonValue mode = o.value(QStringLiteral("mode"));
    if (mode.isDouble() && !(keep & kStateMode)) {
        const int i = mode.toInt(-1);
        const QString sig = o.value(QStringLiteral("modeSignature")).toString();
        if (i >= 0 && size_t(i) < s.modes.size() && (sig.isEmpty() || sig == modeSignature(s.modes[size_t(i)])))
            s.currentMode = i;
    }
    const QJsonArray origin = o.value(QStringLiteral("origin")).toArray();
    bool hasOrigin = false;
    if (origin.size() == 2 && origin[0].isDouble() && origin[1].isDouble() && !(keep & kStateOrigin)) {
        const double x = origin[0].toDouble(), y = origin[1].toDouble();
        if (std::fabs(x) <= kMaxOriginMagnitude && std::fabs(y) <= kMaxOriginMagnitude) {
            s.x = int32_t(std::llround(x));
            s.y = int32_t(std::llround(y));
            hasOrigin = true;
        }
    }
    std::optional<desk::Rect> arranged = arrangedIn(o);
    if (keep & kStateOrigin)
        arranged.reset();
    if (o.value(QStringLiteral("enabled")).isBool() && !(keep & kStateEnabled))
        s.enabled = o.value(QStringLiteral("enabled")).toBool();
    if (o.contains(QStringLiteral("mirrorOf")) && !(keep & kStateMirror)) {
        const QString master = o.value(QStringLiteral("mirrorOf")).toString();
        auto it = idsByKey.find(master);
        s.mirrorOf = (it != idsByKey.end() && it->second != s.id) ? it->second : 0;
    }
    // Only a display that can rotate ever had its angle changed, and only to one a
    // world file could give it.
    if (o.value(QStringLiteral("rotation")).isDouble() && s.canRotate && !(keep & kStateRotation)) {
        const double r = o.value(QStringLiteral("rotation")).toDouble();
        if (std::isfinite(r) && r >= kMinRotationDegrees && r <= kMaxRotationDegrees)
            s.rotation = r;
    }
    if (o.value(QStringLiteral("brightness")).isDouble() && s.brightness.supported && !(keep & kStateBrightness)) {
        const double b = o.value(QStringLiteral("brightness")).toDouble();
        if (std::isfinite(b))
            s.brightness.level = float(std::clamp(b, 0.0, 1.0));
    }
    d.publicListValid = false;
    // A state of an older build, or a world file, gives origins only: those are the
    // arrangement, with the sizes the displays have by it.
    if (!arranged && hasOrigin && !placedByRule(o)) {
        const auto [w, h] = sizeFor(s, s.currentMode, s.rotation);
        arranged = desk::Rect{s.x, s.y, w, h};
    }
    return arranged;
}

World::Impl::RecordedDesk World::Impl::recordedDesk(const QJsonObject& section)
{
    std::map<QString, uint32_t> idsByKey;
    for (const auto& d : displays)
        idsByKey[displayKey(d.spec)] = d.spec.id;
    // The places the section records (this process's own where it records none): the
    // rule places the rest from those.
    std::map<QString, desk::Rect> recorded;
    for (auto it = section.begin(); it != section.end(); ++it)
        if (!idsByKey.count(it.key()))
            if (const auto arranged = arrangedIn(it.value().toObject()))
                recorded[it.key()] = *arranged;
    RecordedDesk out;
    for (const auto& d : displays) {
        const QString key = displayKey(d.spec);
        const QJsonValue v = section.value(key);
        SimDisplay copy = d;
        std::optional<desk::Rect> arranged;
        if (v.isObject())
            arranged = applyDisplayState(copy, v.toObject(), idsByKey, ownerOnlyFields(d));
        if (!arranged)
            if (const auto entry = arrangement.find(key); entry != arrangement.end())
                arranged = entry->second;
        if (arranged)
            recorded[key] = *arranged;
        out.specs.push_back(std::move(copy.spec));
    }
    std::map<QString, desk::Rect> now = unrecordedPlaces(recorded);
    for (const auto& [key, place] : recorded)
        now[key] = place;
    for (size_t i = 0; i < displays.size(); ++i) {
        SimDisplay copy = displays[i];
        copy.spec = out.specs[i];
        out.arranged.push_back(arrangedOf(copy, now));
    }
    out.origins = derivedOrigins(out.specs, out.arranged);
    return out;
}

bool World::Impl::restoreStoredState(SimDisplay& d)
{
    if (!persist)
        return false;
    const QString key = displayKey(d.spec);
    QJsonObject record = storedDisplays.value(key).toObject();
    if (const auto mark = dirtyDisplays.find(key); mark != dirtyDisplays.end())
        putFields(record, departedChanges.value(key).toObject(), mark->second.fields);
    departedChanges.remove(key);
    if (record.isEmpty())
        return false;
    std::map<QString, uint32_t> idsByKey;
    bool othersDrawing = false;
    for (const auto& o : displays) {
        idsByKey[displayKey(o.spec)] = o.spec.id;
        othersDrawing = othersDrawing || (&o != &d && isActive(o));
    }
    applyDisplayState(d, record, idsByKey);
    // Mirroring needs a source that draws; and the system never ends up drawing nothing
    // (a record written beside other displays, which are not there now).
    if (d.spec.mirrorOf) {
        const SimDisplay* source = find(d.spec.mirrorOf);
        if (!source || !isActive(*source))
            d.spec.mirrorOf = 0;
    }
    if (!othersDrawing) {
        d.spec.enabled = true;
        d.spec.mirrorOf = 0;
    }
    return true;
}

void World::Impl::keepDepartingState(const SimDisplay& d)
{
    if (!persist)
        return;
    const QString key = displayKey(d.spec);
    const auto mark = dirtyDisplays.find(key);
    if (mark == dirtyDisplays.end())
        return;
    // Whole, so a write after it left can make its record when the file has none yet;
    // only the marked fields go over a record the file has.
    departedChanges.insert(key, displayState(d));
}

World::Impl::DepartedPlaces World::Impl::shiftDepartedPlaces(int64_t dx, int64_t dy)
{
    std::set<QString> here;
    for (const auto& d : displays)
        here.insert(displayKey(d.spec));
    DepartedPlaces undo;
    if (persist) {
        frameShifts.push_back({dx, dy, platform::changestamps::next(), ++changeNumber});
        undo.frameShift = changeNumber;
    }
    for (auto& [key, arranged] : arrangement) {
        if (here.count(key))
            continue;
        DepartedPlace& was = undo.places.emplace_back();
        was.key = key;
        was.arranged = arranged;
        was.changes = departedChanges.value(key);
        if (const auto mark = dirtyDisplays.find(key); mark != dirtyDisplays.end())
            was.mark = mark->second;
        arranged.x += dx;
        arranged.y += dy;
        if (!persist)
            continue;
        QJsonObject changes = departedChanges.value(key).toObject();
        changes.insert(QStringLiteral("arranged"), rectJson(arranged));
        departedChanges.insert(key, changes);
        noteChange(dirtyDisplays, key, kStateOrigin);
        was.markedChange = changeNumber;
    }
    return undo;
}

void World::Impl::undoDepartedPlaces(const DepartedPlaces& undo)
{
    std::erase_if(frameShifts, [&](const FrameShift& shift) { return shift.change == undo.frameShift; });
    for (const DepartedPlace& was : undo.places) {
        auto mark = dirtyDisplays.find(was.key);
        // A later change of that place stays.
        if (was.markedChange && (mark == dirtyDisplays.end() || mark->second.change != was.markedChange))
            continue;
        arrangement[was.key] = was.arranged;
        if (was.changes.isObject())
            departedChanges.insert(was.key, was.changes);
        else
            departedChanges.remove(was.key);
        if (was.mark)
            dirtyDisplays[was.key] = *was.mark;
        else if (mark != dirtyDisplays.end())
            dirtyDisplays.erase(mark);
    }
}

// ---------------------------------------------------------------- writing

namespace {
enum class WriteResult { written, lockBusy, failed };

void takeOver(World& world, World::Impl& impl, const QJsonObject& root, const StateFileStamp& stamp);

// Writes what this world changed into the state file. Caller holds impl.persistMutex;
// `heldLock`, when given, is the file's lock the caller already holds (a lock taken here
// as well would wait on that one), else the lock is waited for here up to `wait`.
// A setting of this process's that another process changed later is given up and, with
// `takeOverGivenUp`, the file's value taken over.
WriteResult writeState(World::Impl& impl, const StateLock* heldLock, std::chrono::milliseconds wait,
                       bool takeOverGivenUp = true)
{
    QString path;
    std::vector<std::tuple<QString, QJsonObject, unsigned>> displays; // key, state, fields to write
    // Code by code: only the values this process changed; the others on disk may be
    // another process's newer ones.
    std::vector<std::tuple<QString, std::shared_ptr<DdcMonitor>, std::map<uint8_t, DdcMonitor::UnsavedValue>>> monitors;
    std::vector<std::pair<StatePath, QJsonValue>> sectionValues;
    std::map<QString, DirtyMark> writtenDisplays;
    std::map<StatePath, DirtyMark> writtenSections;
    std::vector<World::Impl::FrameShift> frameShifts;
    QJsonObject ownScreens; // this world's screens as other processes are to list them
    QString screenOwner;
    uint64_t screensChange = 0;
    {
        std::lock_guard lock(impl.mutex);
        if (!impl.persist)
            return WriteResult::written;
        path = impl.statePath;
        screensChange = impl.sharedScreensChange;
        const bool ownScreensLive = std::any_of(impl.displays.begin(), impl.displays.end(),
                                                [](const SimDisplay& d) { return d.processOnly; });
        // The hold on this world's liveness comes before the first record that relies on it.
        if (ownScreensLive && !impl.screenOwnership && screensChange) {
            QString problem;
            impl.screenOwnership = shared::Ownership::take(path, &problem);
            if (!impl.screenOwnership)
                qCWarning(lcState, "sim: virtual screens stay this process's own: %s", qPrintable(problem));
        }
        if (impl.screenOwnership) {
            screenOwner = impl.screenOwnership->token();
            for (const auto& d : impl.displays)
                if (d.processOnly)
                    ownScreens.insert(World::Impl::displayKey(d.spec), shared::recordOf(d.spec, screenOwner));
        }
        std::set<QString> here;
        for (const auto& d : impl.displays) {
            const QString key = World::Impl::displayKey(d.spec);
            here.insert(key);
            if (auto mark = impl.dirtyDisplays.find(key); mark != impl.dirtyDisplays.end())
                displays.emplace_back(key, impl.displayState(d), mark->second.fields);
            if (d.spec.ddc)
                if (auto unsaved = d.spec.ddc->unsavedValues(); !unsaved.empty())
                    monitors.emplace_back(key, d.spec.ddc, std::move(unsaved));
        }
        // What changed of a display that has left since is written too: its mark goes
        // with this write, and the display coming back finds it in the file.
        for (const auto& [key, mark] : impl.dirtyDisplays)
            if (!here.count(key) && impl.departedChanges.contains(key))
                displays.emplace_back(key, impl.departedChanges.value(key).toObject(), mark.fields);
        if (impl.dirtyDisplays.empty() && monitors.empty() && impl.dirtySections.empty() && !impl.originsStale &&
            !screensChange && impl.frameShifts.empty()) {
            impl.unsavedReason.clear(); // nothing is left unsaved
            return WriteResult::written;
        }
        for (const auto& [valuePath, change] : impl.dirtySections)
            sectionValues.emplace_back(valuePath, valueAt(impl.stateSections, valuePath));
        writtenDisplays = impl.dirtyDisplays;
        writtenSections = impl.dirtySections;
        frameShifts = impl.frameShifts;
    }

    // The marks stay until the write commits, so the next write carries these changes.
    auto fail = [&](const QString& reason, bool lockBusy = false) {
        std::lock_guard lock(impl.mutex);
        // A world that saves without waiting writes it once the lock is free: not yet
        // saved, but not lost either.
        if (!lockBusy || !impl.saver)
            qCWarning(lcState, "sim: %s; change not saved", qPrintable(reason));
        impl.unsavedReason = reason;
    };

    std::optional<StateLock> ownLock;
    if (!heldLock)
        heldLock = &ownLock.emplace(lockPathOf(path), wait);
    const StateLock& fileLock = *heldLock;
    if (!fileLock.held()) {
        // Named after the lock file: that is what another process holds, or what is no
        // regular file; the state file itself is fine.
        const bool busy = fileLock.outcome() == StateLock::Outcome::timedOut;
        fail(fileLock.refusal(), busy);
        return busy ? WriteResult::lockBusy : WriteResult::failed;
    }
    // What saves killed before their rename left: no save of this file is under way now.
    foundation::removeLeftoverTemporaries(path);
    const StateFileStamp found = stampOf(path);
    QJsonObject root;
    QString unusable;
    switch (readStateFile(path, &root, &unusable)) {
    case ReadResult::Corrupt:
        keepAside(path);
        root = {};
        break;
    case ReadResult::Unusable:
        fail(unusable);
        return WriteResult::failed;
    case ReadResult::Missing:
    case ReadResult::Ok:
        break;
    }
    const QJsonObject before = root;
    // Of two processes' changes of one setting the later one wins, whichever of them
    // writes first: a setting of this process's goes into the file only when it was
    // changed after the file's own change of it. One that was not is given up (which is
    // no failure: someone changed it since) and the file's value taken over below.
    QJsonObject stamps = stampsOf(root);
    changestamps::noteSeen(stamps);
    bool superseded = false;
    if (!frameShifts.empty()) {
        // Added to whatever frame the file holds, so every process's shifts count once.
        const QJsonArray was = root.value(kFrameMember).toArray();
        double x = was.size() == 2 ? was[0].toDouble() : 0, y = was.size() == 2 ? was[1].toDouble() : 0;
        if (!(std::fabs(x) <= kMaxOriginMagnitude && std::fabs(y) <= kMaxOriginMagnitude))
            x = y = 0;
        int64_t madeAt = 0;
        for (const auto& shift : frameShifts) {
            x += double(shift.dx);
            y += double(shift.dy);
            madeAt = std::max(madeAt, shift.madeAt);
        }
        root.insert(kFrameMember, QJsonArray{std::round(x), std::round(y)});
        if (changestamps::asOfNow(madeAt) > changestamps::at(stamps, {kFrameMember}))
            changestamps::put(stamps, {kFrameMember}, madeAt);
    }
    if (!displays.empty()) {
        // Field by field: the rest of an entry may be another process's newer change.
        QJsonObject section = root.value(QStringLiteral("displays")).toObject();
        for (const auto& [key, state, marked] : displays) {
            QJsonObject entry = section.value(key).toObject();
            const DirtyMark& mark = writtenDisplays.at(key);
            unsigned fields = marked;
            // No place of its own is no change of place: a place the file has stays.
            if (placedByRule(state))
                fields &= ~unsigned(kStateOrigin);
            const bool whole = state.contains(QStringLiteral("id")); // else what changed of one gone
            if (entry.isEmpty() && !whole)
                continue; // never stored: nothing in the file to keep it beside
            if (entry.isEmpty()) {
                entry = state;
            } else {
                const unsigned later = fieldsLaterThan(stamps, key, mark) & fields;
                superseded = superseded || later != fields;
                fields = later;
                if (whole)
                    entry.insert(QStringLiteral("id"), state.value(QStringLiteral("id")));
                putFields(entry, state, fields);
            }
            for (int i = 0; i < kStateFieldCount; ++i)
                if (fields & (1u << i))
                    changestamps::put(stamps, displayFieldPath(key, 1u << i), mark.madeAt[size_t(i)]);
            section.insert(key, entry);
        }
        root.insert(QStringLiteral("displays"), section);
    }
    if (root.value(QStringLiteral("displays")).isObject()) {
        // The origins other readers read are the desk the merged file derives, whoever
        // changed what in it; a record of an older build gets this world's arrangement.
        QJsonObject section = root.value(QStringLiteral("displays")).toObject();
        std::lock_guard lock(impl.mutex);
        // Every display here gets a record, with its place in the arrangement where it has
        // one of its own (and a record of an older build, which gives origins only, gets
        // the place this process took from them); one the rule places gets none, so it
        // follows whatever moves the displays it is placed beside, in every process.
        for (const auto& d : impl.displays) {
            const QString key = World::Impl::displayKey(d.spec);
            QJsonObject entry = section.value(key).toObject();
            if (entry.isEmpty())
                entry.insert(QStringLiteral("id"), double(d.spec.id));
            if (!entry.contains(QStringLiteral("arranged")) || (!arrangedIn(entry) && !placedByRule(entry)))
                entry.insert(QStringLiteral("arranged"), impl.displayState(d).value(QStringLiteral("arranged")));
            section.insert(key, entry);
        }
        const World::Impl::RecordedDesk desk = impl.recordedDesk(section);
        for (size_t i = 0; i < impl.displays.size(); ++i) {
            const QString key = World::Impl::displayKey(impl.displays[i].spec);
            QJsonObject entry = section.value(key).toObject();
            const QJsonArray origin{double(desk.origins[i].first), double(desk.origins[i].second)};
            entry.insert(QStringLiteral("origin"), origin);
            section.insert(key, entry);
        }
        root.insert(QStringLiteral("displays"), section);
    }
    if (!monitors.empty()) {
        QJsonObject section = root.value(QStringLiteral("monitors")).toObject();
        for (const auto& [key, monitor, values] : monitors) {
            QJsonObject entry = section.value(key).toObject();
            for (const auto& [code, value] : values) {
                const StatePath codePath = monitorCodePath(key, code);
                if (changestamps::asOfNow(value.madeAt) <= changestamps::at(stamps, codePath)) {
                    superseded = true;
                    continue;
                }
                entry.insert(QString::number(code), int(value.value));
                changestamps::put(stamps, codePath, value.madeAt);
            }
            section.insert(key, entry);
        }
        root.insert(QStringLiteral("monitors"), section);
    }
    if (!sectionValues.empty()) {
        QJsonObject section = root.value(QStringLiteral("sections")).toObject();
        for (const auto& [valuePath, value] : sectionValues) {
            const int64_t madeAt = writtenSections.at(valuePath).madeAt[0];
            if (changestamps::asOfNow(madeAt) <= changestamps::at(stamps, sectionStampPath(valuePath))) {
                superseded = true;
                continue;
            }
            setValueAt(section, valuePath, value);
            changestamps::put(stamps, sectionStampPath(valuePath), madeAt);
        }
        root.insert(QStringLiteral("sections"), section);
    }
    if (!ownScreens.isEmpty()) {
        // Anyone may have removed the lock file; readers then took this process for gone
        // and dropped its records. Made again here, under the file's lock, so that no
        // reader removes the new one; the records below go back with it, whatever this
        // write is for.
        std::lock_guard lock(impl.mutex);
        QString problem;
        if (!impl.screenOwnership || !impl.screenOwnership->holdAgain(&problem)) {
            qCWarning(lcState, "sim: virtual screens stay this process's own: %s", qPrintable(problem));
            ownScreens = {};
        }
    }
    if (screensChange || !ownScreens.isEmpty() || root.contains(shared::kScreensMember)) {
        // Only the owner writes its screens; a record whose owner is shown gone is dropped
        // by whichever process writes next (its `displays` record stays, so the screen
        // made again comes back where it was). One whose owner cannot be told stays.
        QJsonObject screens = root.value(shared::kScreensMember).toObject();
        for (const QString& key : screens.keys()) {
            const QString owner = shared::ownerOf(screens.value(key).toObject());
            if (!screenOwner.isEmpty() && owner == screenOwner) {
                screens.remove(key);
            } else if (shared::ownerLiveness(path, owner) == shared::Liveness::gone) {
                screens.remove(key);
                shared::forgetOwner(path, owner);
            }
        }
        for (auto it = ownScreens.begin(); it != ownScreens.end(); ++it)
            screens.insert(it.key(), it.value());
        if (screens.isEmpty())
            root.remove(shared::kScreensMember);
        else
            root.insert(shared::kScreensMember, screens);
    }
    if (!stamps.isEmpty())
        root.insert(kChangedAt, stamps);
    root.insert(QStringLiteral("format"), kFormat);

    // Nothing left to write (every change here was given up) leaves the file alone.
    const bool write = !superseded || root != before;
    if (write) {
        if (const int error =
                foundation::replaceFileAtomically(path, QJsonDocument(root).toJson(QJsonDocument::Indented))) {
            fail(QStringLiteral("cannot write state file %1: %2").arg(path, foundation::replaceFailure(path, error)));
            return WriteResult::failed;
        }
    }
    const StateFileStamp stamp = write ? stampOf(path) : found;
    {
        std::lock_guard lock(impl.mutex);
        // Written over a file another process changed since this one last read it: what
        // it changed is still to be taken over, so the file stays "not yet seen".
        if (found == impl.stateStamp)
            impl.stateStamp = stamp;
        // A mark changed since the snapshot belongs to a later change: it stays. One
        // given up above goes like one written.
        auto settle = [](auto& marks, const auto& written) {
            for (const auto& [key, mark] : written)
                if (auto it = marks.find(key); it != marks.end() && it->second.change == mark.change)
                    marks.erase(it);
        };
        settle(impl.dirtyDisplays, writtenDisplays);
        settle(impl.dirtySections, writtenSections);
        std::erase_if(impl.frameShifts, [&](const World::Impl::FrameShift& shift) {
            return std::any_of(frameShifts.begin(), frameShifts.end(),
                               [&](const World::Impl::FrameShift& written) { return written.change == shift.change; });
        });
        for (const QString& key : impl.departedChanges.keys())
            if (!impl.dirtyDisplays.count(key))
                impl.departedChanges.remove(key);
        if (impl.sharedScreensChange == screensChange)
            impl.sharedScreensChange = 0;
        // No screen of this world is listed any more: its lock file goes too (a later
        // screen takes a new one).
        if (ownScreens.isEmpty() && impl.screenOwnership &&
            std::none_of(impl.displays.begin(), impl.displays.end(), [](const SimDisplay& d) { return d.processOnly; }))
            impl.screenOwnership.reset();
        impl.storedDisplays = root.value(QStringLiteral("displays")).toObject();
        impl.originsStale = false;
        for (const auto& [key, monitor, values] : monitors)
            monitor->markSaved(values);
        impl.unsavedReason.clear();
    }
    if (superseded && takeOverGivenUp) {
        // What was given up is shown as the file has it, with the usual round; what
        // laying the desk out again moves then is written under the same hold.
        World* world = nullptr;
        {
            std::lock_guard lock(impl.mutex);
            world = impl.self;
        }
        if (world) {
            takeOver(*world, impl, root, stamp);
            return writeState(impl, &fileLock, std::chrono::milliseconds(0), false);
        }
    }
    return WriteResult::written;
}
} // namespace

struct World::Impl::Saver {
    std::mutex mutex;
    std::condition_variable changed;
    bool requested = false; // a save is to be made (again)
    bool active = false;    // the saver is making one
    bool running = false;   // its thread is there
    bool stop = false;      // the world is going
};

namespace {
// How long the background saver waits for the lock at a time. Between two waits it
// lets go of the world, so the world can go while another process holds the lock.
constexpr std::chrono::milliseconds kSaverWait{1000};

void takeOver(World& world, World::Impl& impl, const QJsonObject& root, const StateFileStamp& stamp);

// A change reported done that cannot be written: nothing this process changed is kept
// pending any more, and the world takes over what the file keeps, as it would another
// process's write. Caller holds impl.persistMutex.
void returnToFile(World& world, World::Impl& impl)
{
    std::vector<std::shared_ptr<DdcMonitor>> monitors;
    QString path;
    {
        std::lock_guard lock(impl.mutex);
        path = impl.statePath;
    }
    QJsonObject root;
    const StateFileStamp stamp = stampOf(path);
    const bool read = readStateFile(path, &root) == ReadResult::Ok;
    {
        std::lock_guard lock(impl.mutex);
        // The place of a display the file keeps none for (one that arrived meanwhile: a
        // screen made, a monitor plugged in) is no change to go back on: the take-over
        // leaves it where it is, so it is still to be stored, and its mark stays until a
        // write commits it.
        const QJsonObject stored = root.value(QStringLiteral("displays")).toObject();
        std::map<QString, DirtyMark> places;
        for (const auto& d : impl.displays) {
            const QString key = World::Impl::displayKey(d.spec);
            const QJsonObject record = stored.value(key).toObject();
            const auto mark = impl.dirtyDisplays.find(key);
            if (mark != impl.dirtyDisplays.end() && (mark->second.fields & kStateOrigin) &&
                !record.contains(QStringLiteral("arranged")) && !record.contains(QStringLiteral("origin"))) {
                DirtyMark place = mark->second;
                place.fields = kStateOrigin;
                places.emplace(key, place);
            }
        }
        impl.dirtyDisplays = std::move(places);
        impl.departedChanges = {};
        impl.frameShifts.clear();
        impl.dirtySections.clear();
        for (const auto& d : impl.displays)
            if (d.spec.ddc)
                monitors.push_back(d.spec.ddc);
    }
    for (const auto& monitor : monitors)
        monitor->markSaved(monitor->unsavedValues());
    if (read)
        takeOver(world, impl, root, stamp);
}

void saverLoop(std::weak_ptr<World> weakWorld, World::Impl* impl, std::shared_ptr<World::Impl::Saver> saver)
{
    for (;;) {
        {
            std::unique_lock lock(saver->mutex);
            saver->changed.wait(lock, [&] { return saver->requested || saver->stop; });
            if (saver->stop) {
                saver->running = false;
                saver->active = false;
                saver->changed.notify_all();
                return;
            }
            saver->requested = false;
            saver->active = true;
        }
        // Held while writing only: `impl` lives as long as its world.
        std::shared_ptr<World> world = weakWorld.lock();
        if (!world) {
            std::lock_guard lock(saver->mutex);
            saver->running = false;
            saver->active = false;
            saver->changed.notify_all();
            return;
        }
        WriteResult result;
        QString reason;
        std::function<void(const QString&)> notKept;
        {
            std::lock_guard persistLock(impl->persistMutex);
            result = writeState(*impl, nullptr, kSaverWait);
            if (result == WriteResult::failed) {
                {
                    std::lock_guard lock(impl->mutex);
                    reason = impl->unsavedReason;
                    notKept = impl->onChangesNotKept;
                }
                returnToFile(*world, *impl);
            }
        }
        if (notKept)
            notKept(reason);
        world.reset();
        std::lock_guard lock(saver->mutex);
        if (result == WriteResult::lockBusy)
            saver->requested = true; // the wait itself was the pause
        saver->active = false;
        saver->changed.notify_all();
    }
}

void requestBackgroundSave(World::Impl& impl)
{
    std::shared_ptr<World::Impl::Saver> saver;
    World* world = nullptr;
    {
        std::lock_guard lock(impl.mutex);
        saver = impl.saver;
        world = impl.self;
    }
    if (!saver || !world)
        return;
    std::lock_guard lock(saver->mutex);
    saver->requested = true;
    if (!saver->running) {
        saver->running = true;
        std::thread(saverLoop, world->weak_from_this(), &impl, saver).detach();
    }
    saver->changed.notify_all();
}
} // namespace

SaveOutcome flushState(World::Impl& impl)
{
    bool withoutWaiting = false;
    {
        std::lock_guard lock(impl.mutex);
        withoutWaiting = impl.saver != nullptr;
    }
    if (!withoutWaiting) {
        std::lock_guard persistLock(impl.persistMutex);
        return writeState(impl, nullptr, std::chrono::milliseconds(lockTimeoutMs())) == WriteResult::written
                   ? SaveOutcome::saved
                   : SaveOutcome::failed;
    }
    // Neither lock is waited for here: the background saver may hold the world's own
    // while it waits for the file's, and then takes these changes with its next write.
    std::unique_lock persistLock(impl.persistMutex, std::try_to_lock);
    if (persistLock.owns_lock()) {
        switch (writeState(impl, nullptr, std::chrono::milliseconds(0))) {
        case WriteResult::written:
            return SaveOutcome::saved;
        case WriteResult::failed:
            return SaveOutcome::failed;
        case WriteResult::lockBusy:
            break;
        }
        persistLock.unlock();
    }
    requestBackgroundSave(impl);
    return SaveOutcome::deferred;
}

void saveChange(World::Impl& impl)
{
    if (flushState(impl) != SaveOutcome::failed)
        return;
    bool withoutWaiting = false;
    {
        std::lock_guard lock(impl.mutex);
        withoutWaiting = impl.saver != nullptr;
    }
    if (withoutWaiting)
        requestBackgroundSave(impl);
}

void saveSetRequest(World::Impl& impl, DdcMonitor& monitor, const DdcMonitor::SetRequest& request)
{
    // A host sends each set request more than once. The second send of the same value
    // brings nothing to save when this process's save of the first is in the file and
    // no other process wrote the file since; when that save failed, the request has had
    // its try (with its wait for the lock) and the value stays pending for the next one.
    if (request.repeatsLast) {
        bool withoutWaiting = false;
        bool fileAsWritten = false;
        {
            std::lock_guard lock(impl.mutex);
            withoutWaiting = impl.saver != nullptr;
            fileAsWritten = impl.persist && stampOf(impl.statePath) == impl.stateStamp;
        }
        if (request.wasPendingSame && !withoutWaiting)
            return;
        if (!request.wasPendingSame && fileAsWritten) {
            std::map<uint8_t, DdcMonitor::UnsavedValue> inFile;
            const auto unsaved = monitor.unsavedValues();
            if (auto it = unsaved.find(request.code); it != unsaved.end() && it->second.value == request.value)
                inFile.emplace(it->first, it->second);
            monitor.markSaved(inFile);
            return;
        }
    }
    saveChange(impl);
}

// ---------------------------------------------------------------- reading

namespace {
// What taking a decoded state file into the world did: the displays whose state
// changed, with the flags of the round that announces it, and this process's own
// screens that no place within reach remained for, which left the desk.
struct TakenOver {
    RoundCalls changed;
    std::vector<uint32_t> takenOff;
};

// A monitor's record in the state file: its values and when each was set.
struct MonitorRecord {
    uint32_t displayID = 0;
    std::shared_ptr<DdcMonitor> monitor;
    std::map<uint8_t, uint16_t> values;
    std::map<uint8_t, int64_t> madeAt;
};

// Applies a decoded state file to the world and places the displays again as after a
// change of this process's own. Caller holds impl.mutex.
TakenOver applyState(World::Impl& impl, const QJsonObject& root, std::vector<MonitorRecord>* monitorValuesOut)
{
    // Other processes' screens first: the desk is derived with them.
    const RoundCalls sharedScreenCalls = impl.takeSharedScreens(root);
    std::map<QString, uint32_t> idsByKey;
    for (const auto& d : impl.displays)
        idsByKey[World::Impl::displayKey(d.spec)] = d.spec.id;
    const uint32_t previousMain = impl.mainDisplayID();
    const QJsonObject displays = root.value(QStringLiteral("displays")).toObject();
    impl.storedDisplays = displays;
    std::vector<DisplaySpec> beforeSpecs;
    for (const auto& d : impl.displays)
        beforeSpecs.push_back(d.spec);
    // A state written for another set of displays can leave none of these switched on;
    // the system never gets there (it refuses such a configuration), so neither does
    // a world reading it: switching on and mirroring then stay as they are.
    const bool anyDrawing = std::any_of(impl.displays.begin(), impl.displays.end(),
                                        [&impl](const SimDisplay& d) { return impl.isActive(d); });
    // A change of this process not yet written stays over the file's value only when it
    // was made after the file's change of that setting; otherwise the file holds the
    // later change, which wins: this process's is given up (no failure) and the file's
    // value taken over.
    const QJsonObject stamps = stampsOf(root);
    changestamps::noteSeen(stamps);
    // A display of the world the file gives no place keeps none (the rule places it
    // beside the others), unless this process gave it one it has not written yet.
    const auto unplaced = [&impl](const QString& key) {
        const auto pending = impl.dirtyDisplays.find(key);
        if (impl.worldPlaces.count(key) && (pending == impl.dirtyDisplays.end() || !(pending->second.fields & kStateOrigin)))
            impl.arrangement.erase(key);
    };
    // A file none of whose records holds a place in the arrangement is an older build's,
    // which gave origins only, and only of displays moved from where the world has them:
    // there a display without an origin is where the world has it.
    const bool originsOnly = !displays.isEmpty() && std::none_of(displays.begin(), displays.end(), [](const QJsonValue& v) {
        return v.toObject().contains(QStringLiteral("arranged"));
    });
    for (auto& d : impl.displays) {
        const QString key = World::Impl::displayKey(d.spec);
        const QJsonValue v = displays.value(key);
        const auto pending = impl.dirtyDisplays.find(key);
        unsigned keep = 0;
        if (pending != impl.dirtyDisplays.end() && v.isObject()) {
            keep = fieldsLaterThan(stamps, key, pending->second);
            pending->second.fields = keep;
            if (!keep)
                impl.dirtyDisplays.erase(pending);
        } else if (pending != impl.dirtyDisplays.end()) {
            keep = pending->second.fields;
        }
        // A record with an arrangement states the person's place there; its `origin` is
        // only what the writer derived among the displays it had, never read back as a
        // change of place.
        keep |= World::Impl::ownerOnlyFields(d);
        std::optional<desk::Rect> arranged;
        if (v.isObject())
            arranged = impl.applyDisplayState(d, v.toObject(), idsByKey, keep);
        if (arranged)
            impl.arrangement[key] = *arranged;
        else if (originsOnly && impl.worldPlaces.count(key) && !(keep & kStateOrigin))
            impl.arrangement[key] = impl.worldPlaces.at(key).rect;
        else
            unplaced(key);
    }
    // Displays not here now keep their place for when they come back: the file's, unless
    // this process moved it later (with the rest of the desk) and has not written it yet.
    for (auto it = displays.begin(); it != displays.end(); ++it) {
        if (idsByKey.count(it.key()))
            continue;
        if (const auto pending = impl.dirtyDisplays.find(it.key()); pending != impl.dirtyDisplays.end()) {
            pending->second.fields = fieldsLaterThan(stamps, it.key(), pending->second);
            if (pending->second.fields & kStateOrigin)
                continue;
            if (!pending->second.fields) {
                impl.dirtyDisplays.erase(pending);
                impl.departedChanges.remove(it.key());
            }
        }
        if (const auto arranged = arrangedIn(it.value().toObject()))
            impl.arrangement[it.key()] = *arranged;
        else
            unplaced(it.key());
    }
    if (anyDrawing && std::none_of(impl.displays.begin(), impl.displays.end(),
                                   [&impl](const SimDisplay& d) { return impl.isActive(d); })) {
        for (size_t i = 0; i < impl.displays.size(); ++i) {
            impl.displays[i].spec.enabled = beforeSpecs[i].enabled;
            impl.displays[i].spec.mirrorOf = beforeSpecs[i].mirrorOf;
        }
    }
    TakenOver result;
    result.takenOff = impl.settleTakenOverState(beforeSpecs);
    impl.originsStale = false;
    for (const auto& d : impl.displays) {
        const QJsonObject record = displays.value(World::Impl::displayKey(d.spec)).toObject();
        const QJsonArray origin = record.value(QStringLiteral("origin")).toArray();
        const desk::Rect arranged = impl.arrangedOf(d);
        const bool stored = origin.size() == 2 && origin[0].toDouble() == d.spec.x && origin[1].toDouble() == d.spec.y;
        const bool implied = record.isEmpty() && arranged.x == d.spec.x && arranged.y == d.spec.y;
        if (!stored && !implied)
            impl.originsStale = true;
    }
    const uint32_t newMain = impl.mainDisplayID();
    for (const DisplaySpec& before : beforeSpecs) {
        if (std::find(result.takenOff.begin(), result.takenOff.end(), before.id) != result.takenOff.end()) {
            result.changed.emplace_back(before.id, cg::kCGDisplayRemoveFlag);
            continue;
        }
        const SimDisplay* d = impl.find(before.id);
        if (!d)
            continue;
        uint32_t flags = 0;
        if (before.currentMode != d->spec.currentMode || before.rotation != d->spec.rotation)
            flags |= cg::kCGDisplaySetModeFlag | cg::kCGDisplayDesktopShapeChangedFlag;
        if (before.x != d->spec.x || before.y != d->spec.y)
            flags |= cg::kCGDisplayMovedFlag;
        if (before.enabled != d->spec.enabled)
            flags |= d->spec.enabled ? cg::kCGDisplayEnabledFlag : cg::kCGDisplayDisabledFlag;
        if (before.mirrorOf != d->spec.mirrorOf)
            flags |= d->spec.mirrorOf ? cg::kCGDisplayMirrorFlag : cg::kCGDisplayUnMirrorFlag;
        if (flags && before.id == newMain && newMain != previousMain)
            flags |= cg::kCGDisplaySetMainFlag;
        if (flags)
            result.changed.emplace_back(before.id, flags);
    }
    for (const auto& [id, flags] : sharedScreenCalls) {
        auto it = std::find_if(result.changed.begin(), result.changed.end(),
                               [id = id](const auto& call) { return call.first == id; });
        if (it != result.changed.end())
            it->second |= flags;
        else
            result.changed.emplace_back(id, flags);
    }
    const QJsonObject monitors = root.value(QStringLiteral("monitors")).toObject();
    for (const auto& d : impl.displays) {
        const QString key = World::Impl::displayKey(d.spec);
        const QJsonValue v = monitors.value(key);
        if (d.spec.ddc && v.isObject()) {
            std::map<uint8_t, uint16_t> values = valuesFromJson(v.toObject());
            std::map<uint8_t, int64_t> madeAt = monitorStamps(stamps, key, values);
            monitorValuesOut->push_back({d.spec.id, d.spec.ddc, std::move(values), std::move(madeAt)});
        }
    }
    QJsonObject sections = root.value(QStringLiteral("sections")).toObject();
    for (auto it = impl.dirtySections.begin(); it != impl.dirtySections.end();) {
        const StatePath& valuePath = it->first;
        if (changestamps::asOfNow(it->second.madeAt[0]) > changestamps::at(stamps, sectionStampPath(valuePath))) {
            setValueAt(sections, valuePath, valueAt(impl.stateSections, valuePath));
            ++it;
        } else {
            it = impl.dirtySections.erase(it);
        }
    }
    impl.stateSections = sections;
    return result;
}

// Takes a decoded state file into the world (read when it was `stamp`): the
// round that announces what changed, the monitors' values, and the end of this
// process's screens no place remained for.
void takeOver(World& world, World::Impl& impl, const QJsonObject& root, const StateFileStamp& stamp)
{
    std::vector<MonitorRecord> monitorValues;
    TakenOver takenOver;
    double delay = 0;
    std::function<void(uint32_t, const std::map<uint8_t, int64_t>&)> valuesTakenOver;
    {
        std::lock_guard lock(impl.mutex);
        delay = impl.faults.callbackDeliveryDelaySeconds;
        takenOver = applyState(impl, root, &monitorValues);
        impl.stateStamp = stamp;
        valuesTakenOver = impl.onMonitorValuesTakenOver;
    }
    for (const auto& [displayID, monitor, values, madeAt] : monitorValues) {
        const std::map<uint8_t, int64_t> changed = monitor->takeOverValues(values, madeAt);
        // Nothing on the wire tells a host that another one changed the monitor: the
        // program that follows the file hears of it here, as it hears of a mode.
        if (!changed.empty() && valuesTakenOver)
            valuesTakenOver(displayID, changed);
    }
    if (!takenOver.changed.empty()) {
        hub::queueRound(takenOver.changed, delay);
        hub::notifyScreenParametersChanged();
    }
    // A virtual screen that left the desk has been ended by the system: its owner is
    // told on the screen's own queue, as for any screen the system ends.
    for (uint32_t id : takenOver.takenOff)
        endVirtualDisplay(world, id);
}
} // namespace

std::optional<QString> World::enablePersistence(const QString& stateFilePath)
{
    std::lock_guard persistLock(d_->persistMutex);
    // Something that is no file at the path gets nothing made beside it, not even a lock.
    if (const QString kind = foundation::nonFileKind(stateFilePath); !kind.isEmpty())
        return QStringLiteral("simulated state file %1: is %2, not a file").arg(stateFilePath, kind);
    QJsonObject root;
    bool haveState = false;
    {
        // A file is only ever replaced whole, so reading needs no lock; it is taken only
        // to keep a corrupt file aside, when it is free. Not waiting for it here means a
        // process that finds it held waits once, when it saves, not once more before.
        const StateLock lock(stateFilePath + QStringLiteral(".lock"), std::chrono::milliseconds(0));
        const bool locked = lock.held();
        QString problem;
        switch (readStateFile(stateFilePath, &root, &problem)) {
        case ReadResult::Ok:
            haveState = true;
            break;
        case ReadResult::Corrupt:
            if (locked)
                keepAside(stateFilePath);
            break;
        case ReadResult::Unusable:
            return problem;
        case ReadResult::Missing:
            break;
        }
    }
    std::vector<MonitorRecord> monitorValues;
    {
        std::lock_guard lock(d_->mutex);
        d_->statePath = stateFilePath;
        d_->persist = true;
        if (haveState)
            applyState(*d_, root, &monitorValues);
        else
            d_->normalizeLayout(d_->mainDisplayID()); // the world's places are the arrangement
        d_->stateStamp = stampOf(stateFilePath);
    }
    for (const auto& [displayID, monitor, values, madeAt] : monitorValues)
        monitor->restoreCurrentValues(values);
    return std::nullopt;
}

bool World::persistenceEnabled() const
{
    std::lock_guard lock(d_->mutex);
    return d_->persist;
}

QString World::stateFilePath() const
{
    std::lock_guard lock(d_->mutex);
    return d_->statePath;
}

QString World::unsavedChangesReason() const
{
    std::lock_guard lock(d_->mutex);
    return d_->unsavedReason;
}

QJsonValue World::stateSection(const QString& name) const
{
    std::lock_guard lock(d_->mutex);
    return d_->stateSections.value(name);
}

void World::setStateSection(const QString& name, const QJsonValue& value)
{
    setStateValue({name}, value);
}

void World::setStateValue(const QStringList& path, const QJsonValue& value)
{
    if (path.isEmpty())
        return;
    bool flush = false;
    {
        std::lock_guard lock(d_->mutex);
        setValueAt(d_->stateSections, path, value);
        if (d_->persist) {
            d_->noteChange(d_->dirtySections, StatePath(path));
            flush = true;
        }
    }
    if (flush)
        saveChange(*d_);
}

bool World::syncFromStateFile(bool* lockBusy)
{
    if (lockBusy)
        *lockBusy = false;
    // Neither lock is waited for: the caller is usually the main thread, which must go on
    // answering while another process (or a write of this one, waiting for that process)
    // holds the file. It is told so, and tries again later.
    std::unique_lock persistLock(d_->persistMutex, std::try_to_lock);
    QString path;
    bool unchanged = false;
    {
        std::lock_guard lock(d_->mutex);
        if (!d_->persist)
            return false;
        path = d_->statePath;
        unchanged = stampOf(path) == d_->stateStamp;
    }
    // A file unchanged since is read again only when the owner of a screen listed from
    // it has ended (which no write announces), so that screen goes.
    if (unchanged && !ownerOfListedScreenGone())
        return false;
    if (!persistLock.owns_lock()) {
        if (lockBusy)
            *lockBusy = true;
        return false;
    }
    // Held from the read to the write of the desk that settles, so no other process's
    // change lands between them and is written over.
    const StateLock fileLock(lockPathOf(path), std::chrono::milliseconds(0));
    if (!fileLock.held()) {
        if (lockBusy)
            *lockBusy = fileLock.outcome() == StateLock::Outcome::timedOut;
        return false;
    }
    QJsonObject root;
    if (readStateFile(path, &root) != ReadResult::Ok)
        return false;
    // Taken under the lock: a write that lands after it is seen by the next sync.
    takeOver(*this, *d_, root, stampOf(path));
    // The desk settled after the other process's change is stored as this process's
    // own changes are.
    writeState(*d_, &fileLock, std::chrono::milliseconds(0));
    return true;
}

void World::setSavesWithoutWaiting(bool withoutWaiting)
{
    std::shared_ptr<Impl::Saver> previous;
    {
        std::lock_guard lock(d_->mutex);
        if (withoutWaiting == (d_->saver != nullptr))
            return;
        previous = std::exchange(d_->saver, withoutWaiting ? std::make_shared<Impl::Saver>() : nullptr);
    }
    if (previous) {
        std::lock_guard lock(previous->mutex);
        previous->stop = true;
        previous->changed.notify_all();
    }
}

void World::setOnChangesNotKept(std::function<void(const QString&)> callback)
{
    std::lock_guard lock(d_->mutex);
    d_->onChangesNotKept = std::move(callback);
}

void World::setOnMonitorValuesTakenOver(
    std::function<void(uint32_t displayID, const std::map<uint8_t, int64_t>& changedAt)> callback)
{
    std::lock_guard lock(d_->mutex);
    d_->onMonitorValuesTakenOver = std::move(callback);
}

bool World::finishPendingSaves(std::chrono::milliseconds bound)
{
    std::shared_ptr<Impl::Saver> saver;
    {
        std::lock_guard lock(d_->mutex);
        saver = d_->saver;
    }
    if (!saver)
        return true;
    std::unique_lock lock(saver->mutex);
    return saver->changed.wait_for(lock, bound, [&] { return !saver->requested && !saver->active; });
}

} // namespace sim
