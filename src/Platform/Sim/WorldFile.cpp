// Loading the process's world: the JSON world file named by VELMORA_SIM_WORLD
// (format: docs/simulated-world.md) or the default world, plus the state file.
#include "Platform/Foundation.h"
#include "Platform/Sim/CaptureSim.h"
#include "Platform/Sim/DdcMonitor.h"
#include "Platform/Sim/LoginItemSim.h"
#include "Platform/Sim/OsascriptSim.h"
#include "Platform/Sim/World.h"
#include "Platform/Sim/SimulatedTime.h"
#include "Platform/Sim/InputSim.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>

namespace sim {

namespace {

// A problem in the file, with the JSON path of the value at fault.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws instead of returning, so a problem found at any depth of the readers below unwinds
// straight to the catch in worldFromJson. The message is prefixed with the JSON path when one is
// given, e.g. "displays[2].modes[0].width: 0 is outside 1 to 32767".
[[noreturn]] void fail(const QString& where, const QString& what)
{
    throw FileError((where.isEmpty() ? what : where + QStringLiteral(": ") + what).toStdString());
}

// Names a JSON value's type for error messages, such as "expected a string, found a number".
QString describe(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("a boolean");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("a string");
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    // An undefined value is what QJsonObject::value gives for an absent key, so a missing required
    // value is reported as "found nothing".
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("nothing");
}

// Reads one JSON object, remembering which keys were used so unknown (misspelt)
// keys can be reported. Keys starting with "_" are comments.
class ObjectReader {
public:
    // Rejects anything but an object at once, so every later lookup works on a real object. The
    // path is kept only to build error locations.
    ObjectReader(const QJsonValue& v, QString path) : path_(std::move(path))
    {
        if (!v.isObject())
            fail(path_, QStringLiteral("expected an object, found %1").arg(describe(v)));
        obj_ = v.toObject();
    }

    QString at(const QString& key) const { return path_.isEmpty() ? key : path_ + QLatin1Char('.') + key; }
    // Records the key as used even when it is absent, so probing an optional key never leaves it
    // to be flagged by rejectUnknownKeys.
    bool has(const QString& key)
    {
        used_.insert(key);
        return obj_.contains(key);
    }
    QJsonValue value(const QString& key)
    {
        used_.insert(key);
        return obj_.value(key);
    }

    // Each typed getter returns the fallback only when the key is absent. A present key of the
    // wrong type fails and is never replaced by the fallback.
    bool boolean(const QString& key, bool fallback)
    {
        if (!has(key))
            return fallback;
        const QJsonValue v = value(key);
        if (!v.isBool())
            fail(at(key), QStringLiteral("expected true or false, found %1").arg(describe(v)));
        return v.toBool();
    }

    double number(const QString& key, double fallback, double min, double max)
    {
        if (!has(key))
            return fallback;
        const QJsonValue v = value(key);
        // QJsonValue's isDouble is true for every JSON number, integers included.
        if (!v.isDouble())
            fail(at(key), QStringLiteral("expected a number, found %1").arg(describe(v)));
        const double d = v.toDouble();
        // The isfinite test comes first, so a NaN cannot slip past the two range comparisons,
        // which are both false for NaN.
        if (!std::isfinite(d) || d < min || d > max)
            fail(at(key), QStringLiteral("%1 is outside %2 to %3").arg(d).arg(min).arg(max));
        return d;
    }

    int64_t integer(const QString& key, int64_t fallback, int64_t min, int64_t max)
    {
        if (!has(key))
            return fallback;
        return integerValue(value(key), at(key), min, max);
    }

    // Accepts a JSON number or text, with text parsed as hex after a "0x" or "0X" prefix and as
    // decimal otherwise. For example, "0x37" gives 55 and "55" gives 55, while 55.5 fails as not
    // whole. Both forms are converted to double so one integrality and range check covers them.
    static int64_t integerValue(const QJsonValue& v, const QString& where, int64_t min, int64_t max)
    {
        double d;
        if (v.isDouble()) {
            d = v.toDouble();
        } else if (v.isString()) {
            // Hexadecimal ("0x37") or decimal text.
            const QString s = v.toString().trimmed();
            bool ok = false;
            const qlonglong parsed = s.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? s.mid(2).toLongLong(&ok, 16)
                                                                                           : s.toLongLong(&ok, 10);
            if (!ok)
                fail(where, QStringLiteral("\"%1\" is not a number").arg(s));
            d = double(parsed);
        } else {
            fail(where, QStringLiteral("expected an integer, found %1").arg(describe(v)));
        }
        // Catches fractional JSON numbers; parsed text is always whole by this point.
        if (!std::isfinite(d) || d != std::floor(d))
            fail(where, QStringLiteral("expected an integer"));
        // The range check happens before the cast to int64_t, so the cast only ever sees values
        // inside [min, max].
        if (d < double(min) || d > double(max))
            fail(where, QStringLiteral("%1 is outside %2 to %3").arg(int64_t(d)).arg(min).arg(max));
        return int64_t(d);
    }

    QString string(const QString& key, const QString& fallback)
    {
        if (!has(key))
            return fallback;
        const QJsonValue v = value(key);
        if (!v.isString())
            fail(at(key), QStringLiteral("expected a string, found %1").arg(describe(v)));
        return v.toString();
    }

    // Unlike the other getters, this one has no fallback. Callers check has() first, or an absent
    // key fails as "expected an array, found nothing".
    QJsonArray array(const QString& key)
    {
        const QJsonValue v = value(key);
        if (!v.isArray())
            fail(at(key), QStringLiteral("expected an array, found %1").arg(describe(v)));
        return v.toArray();
    }

    // Two numbers, e.g. an origin or a size.
    std::pair<double, double> pair(const QString& key, std::pair<double, double> fallback, double min, double max)
    {
        // Both numbers must lie inside the same [min, max]. For example, origin [-100, 200] with
        // bounds of ±kMaxOriginMagnitude passes only if both values are within them.
        if (!has(key))
            return fallback;
        const QJsonValue v = value(key);
        const QJsonArray a = v.toArray();
        if (!v.isArray() || a.size() != 2 || !a[0].isDouble() || !a[1].isDouble())
            fail(at(key), QStringLiteral("expected two numbers like [0, 0]"));
        const double x = a[0].toDouble(), y = a[1].toDouble();
        // There is no isfinite test here, unlike number().
        if (x < min || x > max || y < min || y > max)
            fail(at(key), QStringLiteral("values must lie between %1 and %2").arg(min).arg(max));
        return {x, y};
    }

    // Must run after every read of this object, because a key counts as known only once has() or
    // value() has touched it. Keys starting with "_" are skipped so they can carry comments.
    void rejectUnknownKeys() const
    {
        for (auto it = obj_.begin(); it != obj_.end(); ++it)
            if (!used_.count(it.key()) && !it.key().startsWith(QLatin1Char('_')))
                fail(at(it.key()), QStringLiteral("unknown key"));
    }

private:
    // A copy of the object being read, taken in the constructor.
    QJsonObject obj_;
    // The JSON path of this object, empty for the document root.
    QString path_;
    // The keys looked up so far, whether they were present or not.
    std::set<QString> used_;
};

// Returns 0 when the key is absent. A three-character string not starting with '0' is treated as a
// manufacturer code; anything else goes through integerValue. For example, "0x1" is three
// characters but starts with '0', so it parses as the integer 1. A zero result from vendorFromPnp
// is taken as "not a code".
uint32_t vendorValue(ObjectReader& r, const QString& key)
{
    if (!r.has(key))
        return 0;
    const QJsonValue v = r.value(key);
    if (v.isString()) {
        const QString s = v.toString().trimmed();
        if (s.size() == 3 && !s.startsWith(QLatin1Char('0'))) {
            const uint16_t code = vendorFromPnp(s);
            if (!code)
                fail(r.at(key), QStringLiteral("\"%1\" is not a three-letter manufacturer code").arg(s));
            return code;
        }
    }
    return uint32_t(ObjectReader::integerValue(v, r.at(key), 0, 0xFFFFFFFFLL));
}

// Only the four listed names are accepted; any other string fails, so the function never returns
// without a kind.
FramebufferKind framebufferKind(const QString& name, const QString& where)
{
    if (name == QLatin1String("AppleCLCD2"))
        return FramebufferKind::AppleCLCD2;
    if (name == QLatin1String("IOMobileFramebufferShim"))
        return FramebufferKind::IOMobileFramebufferShim;
    if (name == QLatin1String("IODisplayConnect"))
        return FramebufferKind::IODisplayConnect;
    if (name == QLatin1String("none"))
        return FramebufferKind::None;
    fail(where, QStringLiteral("\"%1\" is not one of AppleCLCD2, IOMobileFramebufferShim, IODisplayConnect, none").arg(name));
}

// Width and height are required, and every other field has the default shown in its getter.
// Unknown keys in a mode fail.
ModeRecord readMode(const QJsonValue& v, const QString& where)
{
    ObjectReader r(v, where);
    ModeRecord m;
    // This is checked up front because the integer getters would otherwise quietly return the
    // fallback of 0, which is outside the allowed 1..32767.
    if (!r.has(QStringLiteral("width")) || !r.has(QStringLiteral("height")))
        fail(where, QStringLiteral("a mode needs \"width\" and \"height\""));
    m.width = uint32_t(r.integer(QStringLiteral("width"), 0, 1, 32767));
    m.height = uint32_t(r.integer(QStringLiteral("height"), 0, 1, 32767));
    m.scale = float(r.number(QStringLiteral("scale"), 1.0, 0.25, 8.0));
    m.refreshRate = r.number(QStringLiteral("refresh"), 60.0, 0.0, 1000.0);
    m.bitDepth = uint32_t(r.integer(QStringLiteral("depth"), 8, 1, 64));
    m.flags = uint32_t(r.integer(QStringLiteral("flags"), 0, 0, 0xFFFFFFFFLL));
    // The file states "hidden", so the mode record stores its inverse. Modes are public unless
    // marked hidden.
    m.isPublic = !r.boolean(QStringLiteral("hidden"), false);
    // This is guarded by has() so that an absent modeID leaves the ModeRecord's own default in
    // place, rather than writing 0.
    if (r.has(QStringLiteral("modeID")))
        m.ioDisplayModeID = int32_t(r.integer(QStringLiteral("modeID"), 0, 0, 0x7FFFFFFF));
    r.rejectUnknownKeys();
    return m;
}

// A list of whole numbers in a range (call numbers, VCP codes).
std::vector<int64_t> integerList(ObjectReader& r, const QString& key, int64_t min, int64_t max)
{
    // Returns an empty list when the key is absent. Each element is checked on its own, and a
    // failure names its index, e.g. "failReadCalls[3]".
    std::vector<int64_t> values;
    if (!r.has(key))
        return values;
    const QJsonArray items = r.array(key);
    for (qsizetype i = 0; i < items.size(); ++i)
        values.push_back(ObjectReader::integerValue(items[i], r.at(key) + QStringLiteral("[%1]").arg(i), min, max));
    return values;
}

// How a monitor misbehaves: the faults a test injects through the fixture API, so a
// world file reproduces them for the command-line tool.
void readDdcBehaviour(ObjectReader& r, DdcMonitor& monitor)
{
    // This reads into the same ObjectReader as readDdc, so these keys count as used for that
    // reader's rejectUnknownKeys.
    monitor.setSilent(r.boolean(QStringLiteral("silent"), false));
    monitor.setAcknowledging(r.boolean(QStringLiteral("acknowledges"), true));
    const QString checksum = r.string(QStringLiteral("checksum"), QStringLiteral("standard"));
    if (checksum == QLatin1String("standard"))
        monitor.setAcceptedChecksum(DdcMonitor::ChecksumForm::Standard);
    else if (checksum == QLatin1String("alternate"))
        monitor.setAcceptedChecksum(DdcMonitor::ChecksumForm::Alternate);
    else if (checksum == QLatin1String("either"))
        monitor.setAcceptedChecksum(DdcMonitor::ChecksumForm::Either);
    else
        fail(r.at(QStringLiteral("checksum")),
             QStringLiteral("\"%1\" is not one of standard, alternate, either").arg(checksum));
    // The file gives seconds and the monitor takes nanoseconds. For example, 0.05 becomes
    // llround(5e7) = 50000000. The default is the monitor's own default converted to seconds.
    const double delay = r.number(QStringLiteral("processingDelay"),
                                  double(DdcMonitor::kDefaultProcessingDelayNanos) / 1e9, 0.0, 10.0);
    monitor.setProcessingDelayNanos(uint64_t(std::llround(delay * 1e9)));

    // The reply fault is a nested object with its own reader and its own unknown-key check.
    if (r.has(QStringLiteral("replyFault"))) {
        ObjectReader f(r.value(QStringLiteral("replyFault")), r.at(QStringLiteral("replyFault")));
        static const std::pair<const char*, DdcMonitor::ReplyFault> kinds[] = {
            {"corruptChecksum", DdcMonitor::ReplyFault::CorruptChecksum},
            {"wrongCode", DdcMonitor::ReplyFault::WrongCode},
            {"resultCode", DdcMonitor::ReplyFault::OddResultCode},
            {"short", DdcMonitor::ReplyFault::Short},
            {"garbage", DdcMonitor::ReplyFault::Garbage},
        };
        // Checked before reading, because string() would otherwise return the empty fallback and
        // report an unhelpful `"" is not one of ...`.
        if (!f.has(QStringLiteral("kind")))
            fail(r.at(QStringLiteral("replyFault")), QStringLiteral("a reply fault needs a \"kind\""));
        const QString name = f.string(QStringLiteral("kind"), QString());
        std::optional<DdcMonitor::ReplyFault> kind;
        for (const auto& [text, value] : kinds)
            if (name == QLatin1String(text))
                kind = value;
        if (!kind)
            fail(f.at(QStringLiteral("kind")),
                 QStringLiteral("\"%1\" is not one of corruptChecksum, wrongCode, resultCode, short, garbage")
                     .arg(name));
        // resultCode: the code the reply carries (1, "unsupported", unless given);
        // short: how many reply bytes arrive.
        const int64_t fallback = *kind == DdcMonitor::ReplyFault::OddResultCode ? 1
                                 : *kind == DdcMonitor::ReplyFault::Short       ? 5
                                                                                : 0;
        // The argument defaults to 1 for resultCode and 5 for short. For the other kinds it
        // defaults to 0 and is passed along anyway.
        const int64_t argument = f.integer(QStringLiteral("argument"), fallback, 0, 0xFF);
        // The default of -1 is passed to injectReplyFault unchanged. The value 0 is accepted in
        // the file but leads to no injection at all.
        const int64_t times = f.integer(QStringLiteral("times"), -1, -1, 1000000);
        f.rejectUnknownKeys();
        if (times != 0)
            monitor.injectReplyFault(*kind, int(times), uint8_t(argument));
    }
    // Call numbers start at 1. Each listed call and each listed VCP code is registered with the
    // monitor separately, in file order.
    for (int64_t call : integerList(r, QStringLiteral("failWriteCalls"), 1, 1000000000))
        monitor.failWriteCall(uint64_t(call));
    for (int64_t call : integerList(r, QStringLiteral("failReadCalls"), 1, 1000000000))
        monitor.failReadCall(uint64_t(call));
    for (int64_t code : integerList(r, QStringLiteral("failWritesForCodes"), 0, 0xFF))
        monitor.failWritesForCode(uint8_t(code));
    for (int64_t code : integerList(r, QStringLiteral("failReadsForCodes"), 0, 0xFF))
        monitor.failReadsForCode(uint8_t(code));
}

// The chip address default depends on whether the connection is marked as going through a
// converter. That is why readDisplay must parse "connection" before "ddc".
std::shared_ptr<DdcMonitor> readDdc(const QJsonValue& v, const QString& where, bool converter)
{
    ObjectReader r(v, where);
    const uint8_t chip = uint8_t(r.integer(QStringLiteral("chipAddress"), converter ? 0xB7 : 0x37, 0, 0xFF));
    auto monitor = std::make_shared<DdcMonitor>(chip);
    if (r.has(QStringLiteral("features"))) {
        ObjectReader features(r.value(QStringLiteral("features")), r.at(QStringLiteral("features")));
        // The features reader above is used only to check that the value is an object and to build
        // paths for each code. Its keys are VCP codes, so they are read from this plain copy
        // instead, with no unknown-key check.
        const QJsonObject all = r.value(QStringLiteral("features")).toObject();
        for (auto it = all.begin(); it != all.end(); ++it) {
            if (it.key().startsWith(QLatin1Char('_')))
                continue;
            const QString at = features.at(it.key());
            // A key such as "0x10" or "16" is parsed as text by integerValue and must fit in one
            // byte.
            const int code = int(ObjectReader::integerValue(QJsonValue(it.key()), at, 0, 0xFF));
            ObjectReader f(it.value(), at);
            VcpFeature feature;
            // An absent max defaults to 100 and an absent current to 0. No check ties current to
            // max.
            feature.maximum = uint16_t(f.integer(QStringLiteral("max"), 100, 0, 0xFFFF));
            feature.current = uint16_t(f.integer(QStringLiteral("current"), 0, 0, 0xFFFF));
            feature.type = uint8_t(f.integer(QStringLiteral("type"), 0, 0, 0xFF));
            f.rejectUnknownKeys();
            monitor->setFeature(uint8_t(code), feature);
        }
    }
    readDdcBehaviour(r, *monitor);
    r.rejectUnknownKeys();
    return monitor;
}

// Requires an id and a non-empty list of modes. Everything else has a default, and defaults can
// depend on earlier fields, such as the name on the id and canRotate on builtIn. The order of
// reads therefore matters.
DisplaySpec readDisplay(const QJsonValue& v, const QString& where)
{
    ObjectReader r(v, where);
    DisplaySpec s;
    // An id of 0 is rejected by the range below, so 0 can serve as "no display" in mirrorOf.
    if (!r.has(QStringLiteral("id")))
        fail(where, QStringLiteral("a display needs an \"id\""));
    s.id = uint32_t(r.integer(QStringLiteral("id"), 0, 1, 0xFFFFFFFFLL));
    s.name = r.string(QStringLiteral("name"), QStringLiteral("Display %1").arg(s.id));
    s.builtIn = r.boolean(QStringLiteral("builtIn"), false);
    s.isVirtual = r.boolean(QStringLiteral("virtual"), false);
    s.vendor = vendorValue(r, QStringLiteral("vendor"));
    s.model = uint32_t(r.integer(QStringLiteral("model"), 0, 0, 0xFFFFFFFFLL));
    s.serial = uint32_t(r.integer(QStringLiteral("serial"), 0, 0, 0xFFFFFFFFLL));
    if (r.has(QStringLiteral("uuid"))) {
        const QJsonValue u = r.value(QStringLiteral("uuid"));
        // An explicit null uuid is accepted here and skipped. worldFromJson remembers it
        // separately and clears the display's UUID after adding it.
        if (!u.isNull()) {
            const QUuid uuid(r.string(QStringLiteral("uuid"), {}));
            if (uuid.isNull())
                fail(r.at(QStringLiteral("uuid")), QStringLiteral("not a UUID"));
            s.uuid = uuid;
        }
    }
    s.manufacturerName = r.string(QStringLiteral("manufacturer"), {});
    s.online = r.boolean(QStringLiteral("online"), true);
    s.enabled = r.boolean(QStringLiteral("enabled"), true);
    s.mirrorOf = uint32_t(r.integer(QStringLiteral("mirrorOf"), 0, 0, 0xFFFFFFFFLL));
    // Coordinates may be fractional in the file and are rounded to whole pixels. For example,
    // [10.6, -3.4] gives x 11, y -3.
    const auto origin = r.pair(QStringLiteral("origin"), {0, 0}, -kMaxOriginMagnitude, kMaxOriginMagnitude);
    s.x = int32_t(std::llround(origin.first));
    s.y = int32_t(std::llround(origin.second));
    const auto size = r.pair(QStringLiteral("physicalSize"), {0, 0}, 0, 1e5);
    s.widthMM = size.first;
    s.heightMM = size.second;
    s.rotation = r.number(QStringLiteral("rotation"), 0, kMinRotationDegrees, kMaxRotationDegrees);
    // Built-in displays default to not rotatable and others to rotatable, unless the file says
    // otherwise.
    s.canRotate = r.boolean(QStringLiteral("canRotate"), !s.builtIn);
    // The lower bound of -1 lets the file give a negative delay; the value is stored as given.
    s.rotationDelaySeconds = r.number(QStringLiteral("rotationDelay"), 0, -1, 3600);

    if (!r.has(QStringLiteral("modes")))
        fail(where, QStringLiteral("a display needs \"modes\""));
    const QJsonArray modes = r.array(QStringLiteral("modes"));
    if (modes.isEmpty())
        fail(r.at(QStringLiteral("modes")), QStringLiteral("needs at least one mode"));
    for (int i = 0; i < modes.size(); ++i)
        s.modes.push_back(readMode(modes[i], r.at(QStringLiteral("modes[%1]").arg(i))));
    // The default current mode is the first mode not marked hidden. For example, with modes
    // [hidden, public, public] it is 1. If every mode is hidden, it stays 0.
    int firstPublic = 0;
    for (size_t i = 0; i < s.modes.size(); ++i)
        if (s.modes[i].isPublic) {
            firstPublic = int(i);
            break;
        }
    // The upper bound is the last mode index, so a currentMode past the list fails rather than
    // pointing outside it.
    s.currentMode = int32_t(r.integer(QStringLiteral("currentMode"), firstPublic, 0, int64_t(s.modes.size()) - 1));

    if (r.has(QStringLiteral("nativeBrightness"))) {
        ObjectReader b(r.value(QStringLiteral("nativeBrightness")), r.at(QStringLiteral("nativeBrightness")));
        s.brightness.supported = b.boolean(QStringLiteral("supported"), true);
        // Brightness is a fraction from 0 to 1, defaulting to 0.5 when the section is present
        // without a level.
        s.brightness.level = float(b.number(QStringLiteral("level"), 0.5, 0, 1));
        b.rejectUnknownKeys();
    }
    if (r.has(QStringLiteral("screen"))) {
        ObjectReader sc(r.value(QStringLiteral("screen")), r.at(QStringLiteral("screen")));
        s.screen.present = sc.boolean(QStringLiteral("present"), true);
        // The localized name is set only when given, so the screen's own default name is kept
        // otherwise.
        if (sc.has(QStringLiteral("name")))
            s.screen.localizedName = sc.string(QStringLiteral("name"), {});
        s.screen.edrPotential = sc.number(QStringLiteral("edrPotential"), 1, 1, 1000);
        s.screen.edrCurrent = sc.number(QStringLiteral("edrCurrent"), 1, 1, 1000);
        s.screen.menuBarHeight = sc.number(QStringLiteral("menuBarHeight"), 24, 0, 200);
        sc.rejectUnknownKeys();
    }
    // "edid" describes generated EDID fields, while "edidHex" gives raw bytes. The two are
    // mutually exclusive.
    if (r.has(QStringLiteral("edid")) && r.has(QStringLiteral("edidHex")))
        fail(where, QStringLiteral("give either \"edid\" or \"edidHex\", not both"));
    if (r.has(QStringLiteral("edid"))) {
        ObjectReader e(r.value(QStringLiteral("edid")), r.at(QStringLiteral("edid")));
        // The range already limits the size to 128..256; the next check narrows it to exactly
        // those two values.
        s.edidSize = int(e.integer(QStringLiteral("size"), 128, 128, 256));
        if (s.edidSize != 128 && s.edidSize != 256)
            fail(e.at(QStringLiteral("size")), QStringLiteral("must be 128 or 256"));
        s.manufactureYear = int(e.integer(QStringLiteral("year"), 2022, 1990, 2245));
        s.manufactureWeek = int(e.integer(QStringLiteral("week"), 20, 0, 54));
        e.rejectUnknownKeys();
    }
    if (r.has(QStringLiteral("edidHex"))) {
        // Spaces are removed first so the hex may be grouped, e.g. "00 ff ff". The check below
        // then requires that every remaining character turned into half a byte.
        const QString hex = r.string(QStringLiteral("edidHex"), {}).remove(QLatin1Char(' '));
        const QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
        if (bytes.size() * 2 != hex.size() || bytes.isEmpty())
            fail(r.at(QStringLiteral("edidHex")), QStringLiteral("not an even number of hexadecimal digits"));
        s.edid = bytes;
    }

    // The framebuffer defaults to none for a virtual display, AppleCLCD2 for a built-in one, and
    // IOMobileFramebufferShim otherwise. A "connection.framebuffer" entry overrides it.
    s.connection.framebuffer = s.isVirtual ? FramebufferKind::None
                               : s.builtIn ? FramebufferKind::AppleCLCD2
                                           : FramebufferKind::IOMobileFramebufferShim;
    if (r.has(QStringLiteral("connection"))) {
        ObjectReader c(r.value(QStringLiteral("connection")), r.at(QStringLiteral("connection")));
        if (c.has(QStringLiteral("framebuffer")))
            s.connection.framebuffer = framebufferKind(c.string(QStringLiteral("framebuffer"), {}),
                                                       c.at(QStringLiteral("framebuffer")));
        s.connection.port = c.string(QStringLiteral("port"), {});
        s.connection.avServiceProxy = c.boolean(QStringLiteral("avService"), false);
        s.connection.converter = c.boolean(QStringLiteral("converter"), false);
        c.rejectUnknownKeys();
    }
    // Giving DDC always turns on the AV service proxy, overriding "avService": false. The
    // framebuffer check runs after the override is applied, so a virtual display can carry DDC
    // only if its connection names a framebuffer.
    if (r.has(QStringLiteral("ddc"))) {
        s.ddc = readDdc(r.value(QStringLiteral("ddc")), r.at(QStringLiteral("ddc")), s.connection.converter);
        s.connection.avServiceProxy = true;
        if (s.connection.framebuffer == FramebufferKind::None)
            fail(r.at(QStringLiteral("ddc")), QStringLiteral("a display without a framebuffer cannot have DDC"));
    }
    r.rejectUnknownKeys();
    return s;
}

} // namespace

// Parses and checks the whole document before building anything. Displays, mirror links, layout,
// frameworks and permissions are validated first, then applied to a fresh empty World. Any
// FileError thrown on the way is turned into the error text with a null result. JSON syntax errors
// are reported with their byte offset.
std::shared_ptr<World> worldFromJson(const QByteArray& json, QString* error)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("not valid JSON: %1 at offset %2").arg(parseError.errorString()).arg(parseError.offset);
        return nullptr;
    }
    try {
        // A document whose top level is not an object is passed as a null value, so the reader
        // fails with "expected an object, found null".
        ObjectReader root(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(), QString());
        // Only format 1 is accepted; an absent format counts as 1.
        const int format = int(root.integer(QStringLiteral("format"), 1, 1, 1));
        (void)format;
        if (!root.has(QStringLiteral("displays")))
            fail({}, QStringLiteral("missing \"displays\""));
        const QJsonArray displays = root.array(QStringLiteral("displays"));
        std::vector<DisplaySpec> specs;
        std::vector<bool> withoutUuid;
        std::set<uint32_t> ids;
        for (int i = 0; i < displays.size(); ++i) {
            const QString where = QStringLiteral("displays[%1]").arg(i);
            DisplaySpec s = readDisplay(displays[i], where);
            // IDs must be unique because mirrorOf and specWithID look displays up by id.
            if (!ids.insert(s.id).second)
                fail(where + QStringLiteral(".id"), QStringLiteral("display %1 is listed twice").arg(s.id));
            const QJsonObject o = displays[i].toObject();
            // True only for an explicit "uuid": null; an absent uuid key gives false.
            withoutUuid.push_back(o.contains(QStringLiteral("uuid")) && o.value(QStringLiteral("uuid")).isNull());
            specs.push_back(std::move(s));
        }
        auto specWithID = [&specs](uint32_t id) {
            return std::find_if(specs.begin(), specs.end(), [id](const DisplaySpec& s) { return s.id == id; });
        };
        // For example, with A(id 1), B(id 2, mirrorOf 1) and C(id 3, mirrorOf 2), C fails because
        // display 2 is itself a mirror. C must name 1 instead. A self-reference or an unknown id
        // fails first.
        for (size_t i = 0; i < specs.size(); ++i) {
            if (!specs[i].mirrorOf)
                continue;
            if (!ids.count(specs[i].mirrorOf) || specs[i].mirrorOf == specs[i].id)
                fail(QStringLiteral("displays[%1].mirrorOf").arg(i),
                     QStringLiteral("no other display has ID %1").arg(specs[i].mirrorOf));
            // A mirror set has one source; mirrors of mirrors (and circles) are no layout.
            if (specWithID(specs[i].mirrorOf)->mirrorOf)
                fail(QStringLiteral("displays[%1].mirrorOf").arg(i),
                     QStringLiteral("display %1 mirrors another display itself; mirror its source instead")
                         .arg(specs[i].mirrorOf));
        }
        // A drawing display is online, enabled and not a mirror. The check below applies only when
        // some display is online, so a world with every display offline is allowed.
        auto drawing = [](const DisplaySpec& s) { return s.online && s.enabled && s.mirrorOf == 0; };
        const bool anyOnline = std::any_of(specs.begin(), specs.end(), [](const DisplaySpec& s) { return s.online; });
        const bool anyDrawing = std::any_of(specs.begin(), specs.end(), drawing);
        if (anyOnline && !anyDrawing)
            fail(QStringLiteral("displays"),
                 QStringLiteral("at least one online display must be switched on and not mirror another"));
        // The main display is the one at the origin: a desk described with other
        // coordinates is moved as a whole until its first drawing display sits there.
        if (anyDrawing && std::none_of(specs.begin(), specs.end(), [&](const DisplaySpec& s) {
                return drawing(s) && s.x == 0 && s.y == 0;
            })) {
            // The first drawing display in file order is the anchor. For example, drawing displays
            // at (100, 50) and (1540, 50) become (0, 0) and (1440, 0). Every display, mirrors and
            // offline ones included, moves by the same amount.
            const DisplaySpec& anchor = *std::find_if(specs.begin(), specs.end(), drawing);
            const int32_t dx = anchor.x, dy = anchor.y;
            for (DisplaySpec& s : specs) {
                s.x -= dx;
                s.y -= dy;
            }
        }

        // These sections are only collected here. They are applied after the world exists, and
        // framework and symbol names can only be checked against it at that point.
        std::vector<QString> unavailable;
        std::vector<QString> missingSymbols;
        bool mpClass = true;
        if (root.has(QStringLiteral("frameworks"))) {
            ObjectReader f(root.value(QStringLiteral("frameworks")), QStringLiteral("frameworks"));
            auto strings = [&f](const QString& key, std::vector<QString>& out) {
                if (!f.has(key))
                    return;
                const QJsonArray items = f.array(key);
                for (int i = 0; i < items.size(); ++i) {
                    if (!items[i].isString())
                        fail(f.at(key) + QStringLiteral("[%1]").arg(i),
                             QStringLiteral("expected a string, found %1").arg(describe(items[i])));
                    out.push_back(items[i].toString());
                }
            };
            strings(QStringLiteral("unavailable"), unavailable);
            strings(QStringLiteral("missingSymbols"), missingSymbols);
            mpClass = f.boolean(QStringLiteral("mpDisplayClass"), true);
            f.rejectUnknownKeys();
        }
        // Kept as undefined when absent so the login-item section is applied only if the file has
        // one.
        const QJsonValue loginItem = root.has(QStringLiteral("loginItem")) ? root.value(QStringLiteral("loginItem"))
                                                                             : QJsonValue(QJsonValue::Undefined);
        // The answer to the administrator's password prompt (override install and removal).
        const QString approval = root.string(QStringLiteral("administratorApproval"), QStringLiteral("granted"));
        if (approval != QLatin1String("granted") && approval != QLatin1String("refused"))
            fail(root.at(QStringLiteral("administratorApproval")), QStringLiteral("expected \"granted\" or \"refused\""));
        capture::ScreenRecordingPermission screenRecording;
        if (root.has(QStringLiteral("screenRecording"))) {
            ObjectReader p(root.value(QStringLiteral("screenRecording")), QStringLiteral("screenRecording"));
            screenRecording.granted = p.boolean(QStringLiteral("granted"), screenRecording.granted);
            screenRecording.grantOnRequest = p.boolean(QStringLiteral("grantOnRequest"), screenRecording.grantOnRequest);
            p.rejectUnknownKeys();
        }
        // Reading the input section here marks the key as used before rejectUnknownKeys. Its
        // contents are checked later by input::applyWorldFileSection.
        const bool hasInput = root.has(QStringLiteral("input"));
        const QJsonValue inputSection = root.value(QStringLiteral("input"));
        // This runs after every root key has been read. It has to come before the world is built
        // so a misspelt key fails before any side effects.
        root.rejectUnknownKeys();

        auto world = World::createEmpty();
        for (size_t i = 0; i < specs.size(); ++i) {
            const uint32_t id = specs[i].id;
            world->addDisplay(std::move(specs[i]));
            // Index i still matches withoutUuid because specs was filled in the same order as the
            // displays array.
            if (withoutUuid[i])
                world->updateDisplay(id, [](DisplaySpec& s) { s.uuid.reset(); });
        }
        static const char* const names[kFrameworkCount] = {"CoreGraphics", "SkyLight", "DisplayServices", "CoreDisplay",
                                                           "MonitorPanel"};
        // Each name must match one of the kFrameworkCount names in the table. An unknown name
        // fails after the displays have already been added to this local world, which is then
        // dropped.
        for (const QString& name : unavailable) {
            bool known = false;
            for (int i = 0; i < kFrameworkCount; ++i)
                if (name == QLatin1String(names[i])) {
                    world->setFrameworkOpens(Framework(i), false);
                    known = true;
                }
            if (!known)
                fail(QStringLiteral("frameworks.unavailable"), QStringLiteral("unknown framework \"%1\"").arg(name));
        }
        // Duplicates are skipped. A symbol already turned off in every framework would otherwise
        // no longer be exported anywhere and would be reported as unknown.
        std::set<QString> removed;
        for (const QString& symbol : missingSymbols) {
            if (!removed.insert(symbol).second)
                continue;
            bool known = false;
            for (int i = 0; i < kFrameworkCount; ++i) {
                // The symbol is tested before it is switched off in each framework. It counts as
                // known if any framework exported it.
                known = known || world->isSymbolExported(Framework(i), symbol);
                world->setSymbolExported(Framework(i), symbol, false);
            }
            if (!known)
                fail(QStringLiteral("frameworks.missingSymbols"), QStringLiteral("unknown symbol \"%1\"").arg(symbol));
        }
        world->setMPDisplayClassPresent(mpClass);
        if (!loginItem.isUndefined())
            if (auto problem = loginitem::applyWorldFileSection(*world, loginItem))
                fail(QString(), *problem);
        setAdministratorApproval(*world, approval == QLatin1String("granted"));
        capture::setInitialPermission(*world, screenRecording);
        if (hasInput)
            if (auto problem = input::applyWorldFileSection(*world, inputSection))
                fail(problem->first.isEmpty() ? QStringLiteral("input") : QStringLiteral("input.") + problem->first,
                     problem->second);
        return world;
    } catch (const FileError& e) {
        // Only FileError is caught here; other exceptions propagate to the caller.
        if (error)
            *error = QString::fromStdString(e.what());
        return nullptr;
    }
}

// Reads the file and builds the world from it. Every failure is reported as one line naming the
// path, and the result is then null.
std::shared_ptr<World> worldFromFile(const QString& path, QString* error)
{
    // Control characters become spaces. A newline in the path or in a key echoed from the file
    // therefore cannot split the message.
    auto report = [&](const QString& problem) {
        if (error) {
            // One line, whatever the path or a misspelt key in the file contains.
            QString line = QStringLiteral("simulated world file %1: %2").arg(path, problem);
            for (QChar& c : line)
                if (c.category() == QChar::Other_Control)
                    c = QLatin1Char(' ');
            *error = line;
        }
        return nullptr;
    };
    // Read without waiting on a pipe and never past a bound (a device never ends).
    const platform::foundation::FileContents contents = platform::foundation::readRegularFile(path);
    // Any read problem, such as a missing file or one that is not a regular file, is reported
    // before parsing starts.
    if (contents.status != platform::foundation::FileContents::Status::ok)
        return report(contents.problem());
    QString problem;
    auto world = worldFromJson(contents.bytes, &problem);
    if (!world)
        return report(problem);
    return world;
}

QString defaultStateFilePath()
{
    const QByteArray explicitPath = qgetenv("VELMORA_SIM_STATE");
    if (!explicitPath.isEmpty())
        return QString::fromLocal8Bit(explicitPath);
    const QString base = platform::foundation::xdgBaseDirectory("XDG_STATE_HOME", QStringLiteral(".local/state"));
    return QDir(base).filePath(QStringLiteral("velmora/sim-state.json"));
}

namespace {

// Follows one state file from the main thread: a change of the file or its folder (a
// state file is replaced by a rename) is taken over at once, or, while another process
// holds the file's lock, from a timer that tries again after a pause that doubles, up to
// a second, until the lock is free. Neither ever waits for the lock, so the thread goes
// on answering whatever else it has to do.
class StateFileFollower : public QObject {
public:
    // The watcher is a child of this object, so it is deleted along with it. All four signals lead
    // to the same sync().
    explicit StateFileFollower(QObject* parent) : QObject(parent), watcher_(new QFileSystemWatcher(this))
    {
        retry_.setSingleShot(true);
        connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { sync(); });
        connect(watcher_, &QFileSystemWatcher::fileChanged, this, [this] { sync(); });
        connect(&retry_, &QTimer::timeout, this, [this] { sync(); });
        connect(&ownersAlive_, &QTimer::timeout, this, [this] { sync(); });
    }

    // Following the same path again does nothing, so watchStateFile may be called repeatedly. A
    // new path drops every earlier watch and resets the backoff.
    void follow(const QString& path)
    {
        if (path == path_)
            return;
        for (const QStringList& watched : {watcher_->files(), watcher_->directories()})
            if (!watched.isEmpty())
                watcher_->removePaths(watched);
        retry_.stop();
        pause_ = kFirstPause;
        path_ = path;
        const QString folder = QFileInfo(path).absolutePath();
        // The folder is created so it can be watched even before the first state file exists.
        // Watching the folder is what notices a file being renamed into place.
        QDir().mkpath(folder);
        watcher_->addPath(folder);
        if (QFile::exists(path))
            watcher_->addPath(path);
        followOwners();
    }

private:
    static constexpr std::chrono::milliseconds kFirstPause{25};
    static constexpr std::chrono::milliseconds kLongestPause{1000};
    static constexpr std::chrono::milliseconds kOwnersCheck{500};

    // Each wake-up asks the installed World to sync from the state file. If the lock is busy, a
    // retry is scheduled with a pause that doubles each time: 25, 50, 100, 200, 400, 800, then
    // 1000 ms from there on.
    void sync()
    {
        // A file renamed into place is a new file to watch.
        if (QFile::exists(path_) && !watcher_->files().contains(path_))
            watcher_->addPath(path_);
        // This is set by syncFromStateFile when another process held the lock and no sync
        // happened.
        bool lockBusy = false;
        World::current()->syncFromStateFile(&lockBusy);
        if (!lockBusy) {
            retry_.stop();
            pause_ = kFirstPause;
        } else if (!retry_.isActive()) {
            // A retry that is already pending is left alone, so a burst of change signals does not
            // keep pushing it back or doubling the pause.
            retry_.start(pause_);
            pause_ = std::min(pause_ * 2, kLongestPause);
        }
        followOwners();
    }

    // A process whose virtual screen this one lists may end without a write (killed):
    // while such screens are listed, whether their owners live is checked now and then
    // (a lock tried without waiting), and the sync forgets those whose owner is gone.
    void followOwners()
    {
        // The 500 ms check runs only while the world lists screens belonging to other processes.
        // Each tick calls sync(), which is where dead owners are forgotten.
        if (!World::current()->listsScreensOfOtherProcesses())
            ownersAlive_.stop();
        else if (!ownersAlive_.isActive())
            ownersAlive_.start(kOwnersCheck);
    }

    // Watches the state file's folder and, when it exists, the file itself.
    QFileSystemWatcher* watcher_;
    // A single-shot timer for retrying while the lock is busy.
    QTimer retry_;
    // A repeating timer that re-syncs while other processes' screens are listed.
    QTimer ownersAlive_;
    // The next retry delay, reset to kFirstPause whenever a sync gets the lock.
    std::chrono::milliseconds pause_ = kFirstPause;
    QString path_;
};

} // namespace

// Works only on the application's main thread with a QCoreApplication present, because the
// follower is a QObject parented to the app and driven by its event loop. Otherwise, or with no
// state file path, it does nothing.
void watchStateFile()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return;
    const QString path = World::current()->stateFilePath();
    if (path.isEmpty())
        return;
    // The follower is created once per process. QPointer becomes null if the app deletes the
    // follower, so a later call would create a new one.
    static QPointer<StateFileFollower> follower;
    if (!follower)
        follower = new StateFileFollower(app);
    follower->follow(path);
}

// Builds the world from VELMORA_SIM_WORLD when set, or the default world otherwise. Persistence is
// enabled before the world is installed, so a failure returns the problem with nothing installed.
// The clock and the state file watch come after install, because they use the current world.
std::optional<QString> initializeProcessWorld()
{
    std::shared_ptr<World> world;
    const QByteArray file = qgetenv("VELMORA_SIM_WORLD");
    if (!file.isEmpty()) {
        QString error;
        world = worldFromFile(QString::fromLocal8Bit(file), &error);
        if (!world)
            return error;
    } else {
        world = World::createDefault();
    }
    // std::call_once ensures repeated initializations register prepareProcessExit with atexit only
    // once.
    static std::once_flag exitHook;
    std::call_once(exitHook, [] { std::atexit([] { prepareProcessExit(); }); });
    if (std::optional<QString> problem = world->enablePersistence(defaultStateFilePath()))
        return problem;
    World::install(world);
    installSimulatedHardwareClock();
    // This must follow World::install, because watchStateFile reads the state path from
    // World::current().
    watchStateFile();
    return std::nullopt;
}

} // namespace sim
