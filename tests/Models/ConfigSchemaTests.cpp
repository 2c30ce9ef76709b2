/*
 * Checks the JSON form of the app configuration: which members are written and how, that encoding
 * and decoding round-trip, that non-finite numbers stop an encode, that any one bad value stops a
 * decode, and where decoding is lenient. Most tests take sampleConfig(2), encoded and reparsed by
 * sampleJson, change one value with withEdit or edited, and decode the result, so each case tests
 * one member. One test also checks that appConfigObject, building on an earlier object form, gives
 * the same text as a fresh encode.
 */
#include "ConfigSamples.h"

#include "Models/DisplayModels.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace velmora;
using velmora::testing::sampleConfig;

namespace {

// Keys of sampleConfig(2)'s displays; the second one carries a protected mode.
const QString kFirstKey = QStringLiteral("4268-41152-100000");
// Variant 1 is odd and leaves 1 mod 3, so this display also has a colour profile name; variant 0,
// the first key, has neither optional member.
const QString kSecondKey = QStringLiteral("4268-41153-100001");

QJsonObject sampleJson()
{
    // value() throws if the encode failed, which stops the test before any JSON is read.
    const auto bytes = encodeAppConfig(sampleConfig(2));
    return QJsonDocument::fromJson(bytes.value()).object();
}

// Replaces (or, without a replacement, removes) the value at a '/'-separated path.
QJsonValue edited(const QJsonValue& node, QStringList path, const std::optional<QJsonValue>& replacement)
{
    // The recursion ends at the last segment, where the replacement is returned; with no
    // replacement, the parent removes the key or element instead. An empty path with no
    // replacement gives a null value.
    if (path.isEmpty())
        return replacement.value_or(QJsonValue());
    const QString head = path.takeFirst();
    if (node.isArray()) {
        QJsonArray a = node.toArray();
        // An array segment is read as an index with toInt, so a segment that is not a number gives
        // 0.
        const int i = head.toInt();
        if (path.isEmpty() && !replacement)
            a.removeAt(i);
        else
            a[i] = edited(a.at(i), path, replacement);
        return a;
    }
    QJsonObject o = node.toObject();
    if (path.isEmpty() && !replacement)
        o.remove(head);
    else
        o[head] = edited(o.value(head), path, replacement);
    return o;
}

QByteArray withEdit(const QString& path, const std::optional<QJsonValue>& replacement)
{
    // Paths are split on '/', so a key containing '/' cannot be addressed; the sample display keys
    // contain only '-'.
    const QJsonValue root = edited(sampleJson(), path.split(u'/'), replacement);
    return QJsonDocument(root.toObject()).toJson();
}

QString display(const QString& key, const char* member)
{
    return QStringLiteral("perDisplay/") + key + u'/' + QString::fromLatin1(member);
}

} // namespace

TEST(ConfigSchema, DefaultsEncodeToTheDocumentedMembers)
{
    const QByteArray json = encodeAppConfig(AppConfig()).value();
    const QJsonObject root = QJsonDocument::fromJson(json).object();
    // QJsonObject::keys is sorted, so this pins the exact set of root members, with none extra and
    // none missing.
    EXPECT_EQ(root.keys(), (QStringList{"hotkeyBindings", "launchAtLogin", "mediaKeysEnabled", "osdDurationSeconds",
                                        "perDisplay", "routeMediaKeysToCursorDisplay", "showHiddenResolutions",
                                        "showOSD", "syncBrightnessAcrossDisplays", "virtualDisplays"}));
    EXPECT_EQ(root.value("launchAtLogin"), QJsonValue(false));
    EXPECT_EQ(root.value("syncBrightnessAcrossDisplays"), QJsonValue(false));
    EXPECT_EQ(root.value("showHiddenResolutions"), QJsonValue(true));
    EXPECT_EQ(root.value("showOSD"), QJsonValue(true));
    EXPECT_EQ(root.value("routeMediaKeysToCursorDisplay"), QJsonValue(true));
    EXPECT_EQ(root.value("mediaKeysEnabled"), QJsonValue(true));
    EXPECT_EQ(root.value("osdDurationSeconds"), QJsonValue(1.4));
    EXPECT_EQ(root.value("perDisplay"), QJsonValue(QJsonObject()));
    EXPECT_EQ(root.value("virtualDisplays"), QJsonValue(QJsonArray()));
    EXPECT_EQ(root.value("hotkeyBindings"), QJsonValue(QJsonArray()));
    // Decoding the default encoding gives back a default AppConfig.
    EXPECT_EQ(decodeAppConfig(json), AppConfig());
}

TEST(ConfigSchema, RecordsUseTheFieldNamesAndLeaveOutAbsentOptionals)
{
    const QJsonObject root = sampleJson();
    const QJsonObject plain = root.value("perDisplay").toObject().value(kFirstKey).toObject();
    // Variant 0 has no protected mode and no profile name, so these are the required members, and
    // the absent optionals are left out rather than written as null.
    EXPECT_EQ(plain.keys(),
              (QStringList{"brightness", "brightnessMode", "colorGainB", "colorGainG", "colorGainR",
                           "colorTemperatureKelvin", "contrast", "favoriteModeNumbers", "gamma",
                           "isModeProtectionEnabled", "isMuted", "persistentKey", "softwareContrast",
                           "syncBrightnessGroup", "volume", "xdrExtraBrightness", "xdrIntensity"}));
    EXPECT_EQ(plain.value("brightnessMode"), QJsonValue("auto"));

    const QJsonObject full = root.value("perDisplay").toObject().value(kSecondKey).toObject();
    EXPECT_TRUE(full.contains("selectedColorProfileName"));
    EXPECT_EQ(full.value("protectedMode").toObject().keys(),
              (QStringList{"height", "isHiDPI", "modeNumber", "refreshRate", "width"}));

    const QJsonObject virt = root.value("virtualDisplays").toArray().at(0).toObject();
    EXPECT_EQ(virt.keys(), (QStringList{"aspectPreset", "autoCreateOnLaunch", "height", "hiDPI", "id", "isConnected",
                                        "name", "productID", "refreshRate", "serialNum", "vendorID", "width"}));
    // UUIDs are written in upper case with hyphens and no braces; enums are written as strings
    // such as "auto" and "16:9".
    EXPECT_EQ(virt.value("id"), QJsonValue("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    EXPECT_EQ(virt.value("aspectPreset"), QJsonValue("16:9"));
    EXPECT_EQ(root.value("virtualDisplays").toArray().at(1).toObject().value("id"),
              QJsonValue("00000000-0000-4000-8000-0000000000AB"));

    const QJsonObject hotkey = root.value("hotkeyBindings").toArray().at(0).toObject();
    EXPECT_EQ(hotkey.keys(), (QStringList{"action", "enabled", "keyCode", "modifiers"}));
    EXPECT_EQ(hotkey.value("action"), QJsonValue("brightnessUp"));
    // modifiers is written as a plain integer: 0x100000 | 0x80000 = 0x180000.
    EXPECT_EQ(hotkey.value("modifiers").toInteger(), 0x180000);
}

TEST(ConfigSchema, OutputIsPrettyPrintedWithSortedKeysAndWholeIntegers)
{
    const QString text = QString::fromUtf8(encodeAppConfig(sampleConfig(2)).value());
    // The member names seen so far in each open object, innermost last.
    std::vector<QStringList> openObjects;
    const QRegularExpression memberLine(QStringLiteral("^ *\"([^\"]+)\": "));
    // The text is walked line by line with a stack of containers. A closing bracket pops, a member
    // line is compared with the previous name in the same container, and a line ending in '{' or
    // '[' pushes a new entry. Array elements match no member pattern, so arrays only keep the
    // stack aligned.
    for (const QString& raw : text.split(u'\n')) {
        const QString line = raw.trimmed();
        // Closing is handled first and opening last, so a line that does both leaves the stack at
        // the same depth.
        if (line.startsWith(u'}') || line.startsWith(u']')) {
            ASSERT_FALSE(openObjects.empty());
            openObjects.pop_back();
        }
        const auto m = memberLine.match(raw);
        if (m.hasMatch()) {
            EXPECT_EQ(line.count(QStringLiteral("\": ")), 1) << line.toStdString(); // one member per line
            ASSERT_FALSE(openObjects.empty());
            if (!openObjects.back().isEmpty()) {
                // EXPECT_LT is strict, so a duplicate name within one object fails just as a name
                // out of order does.
                EXPECT_LT(openObjects.back().last(), m.captured(1)) << line.toStdString();
            }
            openObjects.back() << m.captured(1);
        }
        if (line.endsWith(u'{') || line.endsWith(u'['))
            openObjects.emplace_back();
    }
    EXPECT_TRUE(openObjects.empty());
    // 5120 with no fraction shows whole numbers are written as integers. 4294967295 checks the
    // full uint32 value is written out in digits, and the absence of "null" shows absent optionals
    // are omitted.
    EXPECT_TRUE(text.contains(QStringLiteral("\"width\": 5120\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\"vendorID\": 4294967295,")));
    EXPECT_FALSE(text.contains(QStringLiteral("null")));
}

TEST(ConfigSchema, FullConfigurationRoundTrips)
{
    // 0, 1 and 7 displays give an empty map, one record without optionals, and variants 0–6, which
    // reach each brightness-mode index and both optional members.
    for (int displays : {0, 1, 7}) {
        const AppConfig original = sampleConfig(displays);
        const auto decoded = decodeAppConfig(encodeAppConfig(original).value());
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, original);
    }
    // Extreme values of every integer width survive.
    AppConfig edge;
    PerDisplaySettings s(QStringLiteral("k"));
    // The extremes of each integer member's type are stored, so no member's range may be narrowed
    // on the way through.
    s.favoriteModeNumbers = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    s.protectedMode =
        ProtectedModeSpec(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), 0, false,
                          std::numeric_limits<int32_t>::min());
    s.brightness = 1e-300;
    s.gamma = -0.0;
    edge.perDisplay.emplace(s.persistentKey, s);
    edge.osdDurationSeconds = 0.1 + 0.2; // needs all 17 digits to read back exactly
    EXPECT_EQ(decodeAppConfig(encodeAppConfig(edge).value()), edge);
}

// A save builds the form on the one the configuration had before its change; whatever
// changed, the text is the one a fresh encoding gives.
TEST(ConfigSchema, FormBuiltOnTheEarlierOneMatchesAFreshEncoding)
{
    const AppConfig before = sampleConfig(3);
    const QString first = before.perDisplay.begin()->first;
    struct Row {
        const char* change;
        std::function<void(AppConfig&)> apply;
    };
    const Row rows[] = {
        {"nothing", [](AppConfig&) {}},
        {"one display's setting", [&](AppConfig& c) { c.perDisplay.at(first).brightness = 0.25; }},
        {"one display's protected mode", [&](AppConfig& c) { c.perDisplay.at(first).protectedMode = ProtectedModeSpec(800, 600, 75, false, 3); }},
        {"a display removed", [&](AppConfig& c) { c.perDisplay.erase(first); }},
        {"a display added",
         [](AppConfig& c) { c.perDisplay.emplace(QStringLiteral("k"), PerDisplaySettings(QStringLiteral("k"))); }},
        {"every display gone", [](AppConfig& c) { c.perDisplay.clear(); }},
        {"a virtual screen", [](AppConfig& c) { c.virtualDisplays.front().isConnected ^= true; }},
        {"a hotkey removed", [](AppConfig& c) { c.hotkeyBindings.pop_back(); }},
        {"a general setting", [](AppConfig& c) { c.showOSD ^= true; }},
    };
    // earlier is the object form of before. Each row changes a copy of before and builds its form
    // from before and earlier; that form must encode to the same bytes as a fresh encode of the
    // changed config. The rows range from no change to removing every display.
    const std::optional<QJsonObject> earlier = appConfigObject(before);
    ASSERT_TRUE(earlier.has_value());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.change);
        AppConfig after = before;
        row.apply(after);
        const std::optional<QJsonObject> built = appConfigObject(after, before, earlier);
        ASSERT_TRUE(built.has_value());
        EXPECT_EQ(encodeAppConfig(*built), encodeAppConfig(after).value());
    }
    // The earlier form itself is left as it was.
    EXPECT_EQ(encodeAppConfig(*earlier), encodeAppConfig(before).value());
}

TEST(ConfigSchema, NonFiniteNumbersAreNeverEncoded)
{
    const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    // Each bad value is tried at the top level, inside an optional nested record, in a vector
    // element and in a per-display record. Each must make the encode return nullopt, since JSON
    // has no spelling for NaN or infinity. containsNonFiniteNumber reports the same condition
    // without encoding and is false for the sample.
    for (double v : bad) {
        AppConfig a;
        a.osdDurationSeconds = v;
        EXPECT_FALSE(encodeAppConfig(a).has_value());
        EXPECT_TRUE(containsNonFiniteNumber(a));

        AppConfig b = sampleConfig(2);
        b.perDisplay.at(kSecondKey).protectedMode->refreshRate = v;
        EXPECT_FALSE(encodeAppConfig(b).has_value());

        AppConfig c = sampleConfig(2);
        c.virtualDisplays[1].refreshRate = v;
        EXPECT_FALSE(encodeAppConfig(c).has_value());

        AppConfig d = sampleConfig(2);
        d.perDisplay.at(kFirstKey).colorTemperatureKelvin = v;
        EXPECT_FALSE(encodeAppConfig(d).has_value());
    }
    EXPECT_FALSE(containsNonFiniteNumber(sampleConfig(3)));
}

TEST(ConfigSchema, OneBadValueAnywhereFailsTheWholeFile)
{
    struct Case {
        const char* what;
        QByteArray json;
    };
    // vd0 ends with '/' so member names can be appended; chopping that slash off addresses the
    // element itself.
    const QString vd0 = QStringLiteral("virtualDisplays/0/");
    const QString pm = display(kSecondKey, "protectedMode/");
    // Each case holds one defect: text that is not JSON, a wrong root type, a missing required
    // member or a null in one, a wrong JSON type, an enum name in the wrong case or spelling, an
    // integer with a fraction or outside its type's range, or a malformed UUID. Each must fail the
    // whole decode, not just drop one record.
    const std::vector<Case> cases = {
        {"empty file", QByteArray()},
        {"not JSON", QByteArray("launchAtLogin = true")},
        {"truncated", encodeAppConfig(sampleConfig(2)).value().chopped(3)},
        {"root is an array", QByteArray("[]")},
        {"root is a string", QByteArray("\"config\"")},
        {"root missing hotkeyBindings", withEdit("hotkeyBindings", std::nullopt)},
        {"root missing perDisplay", withEdit("perDisplay", std::nullopt)},
        {"root missing osdDurationSeconds", withEdit("osdDurationSeconds", std::nullopt)},
        {"null in a required member", withEdit("showOSD", QJsonValue::Null)},
        {"bool as number", withEdit("launchAtLogin", 1)},
        {"bool as string", withEdit("launchAtLogin", "true")},
        {"number as string", withEdit("osdDurationSeconds", "1.4")},
        {"perDisplay as array", withEdit("perDisplay", QJsonArray())},
        {"display record not an object", withEdit("perDisplay/" + kFirstKey, 5)},
        {"display missing syncBrightnessGroup", withEdit(display(kFirstKey, "syncBrightnessGroup"), std::nullopt)},
        {"display missing favoriteModeNumbers", withEdit(display(kFirstKey, "favoriteModeNumbers"), std::nullopt)},
        {"display missing persistentKey", withEdit(display(kFirstKey, "persistentKey"), std::nullopt)},
        {"brightnessMode Auto", withEdit(display(kFirstKey, "brightnessMode"), "Auto")},
        {"brightnessMode hardwareddc", withEdit(display(kFirstKey, "brightnessMode"), "hardwareddc")},
        {"favourite with a fraction", withEdit(display(kFirstKey, "favoriteModeNumbers/0"), 1.5)},
        {"favourite as string", withEdit(display(kFirstKey, "favoriteModeNumbers/0"), "3")},
        {"favourite above int32", withEdit(display(kFirstKey, "favoriteModeNumbers/0"), 2147483648.0)},
        {"profile name as number", withEdit(display(kFirstKey, "selectedColorProfileName"), 5)},
        {"protectedMode as string", withEdit(display(kFirstKey, "protectedMode"), "1440x900")},
        {"protectedMode missing refreshRate", withEdit(pm + "refreshRate", std::nullopt)},
        {"protectedMode modeNumber 2^31", withEdit(pm + "modeNumber", 2147483648.0)},
        {"protectedMode width beyond int64", withEdit(pm + "width", 1e19)},
        {"virtualDisplays as object", withEdit("virtualDisplays", QJsonObject())},
        {"virtual display not an object", withEdit(vd0.chopped(1), "x")},
        {"virtual display vendorID -1", withEdit(vd0 + "vendorID", -1)},
        {"virtual display serialNum 2^32", withEdit(vd0 + "serialNum", 4294967296.0)},
        {"virtual display width 1920.5", withEdit(vd0 + "width", 1920.5)},
        {"virtual display missing isConnected", withEdit(vd0 + "isConnected", std::nullopt)},
        {"aspectPreset 16x9", withEdit(vd0 + "aspectPreset", "16x9")},
        {"id not a UUID", withEdit(vd0 + "id", "not-a-uuid")},
        {"id with braces", withEdit(vd0 + "id", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}")},
        {"id without hyphens", withEdit(vd0 + "id", "6F9619FF8B86D011B42D00C04FC964FF")},
        {"id with a non-hex digit", withEdit(vd0 + "id", "6F9619FF-8B86-D011-B42D-00C04FC964FG")},
        {"id as number", withEdit(vd0 + "id", 7)},
        {"action BrightnessUp", withEdit("hotkeyBindings/0/action", "BrightnessUp")},
        {"keyCode negative", withEdit("hotkeyBindings/0/keyCode", -1)},
        {"hotkey missing enabled", withEdit("hotkeyBindings/1/enabled", std::nullopt)},
        {"hotkey element null", withEdit("hotkeyBindings/1", QJsonValue::Null)},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(decodeAppConfig(c.json).has_value()) << c.what;
}

TEST(ConfigSchema, NumbersTooLargeForADoubleFailTheWholeFile)
{
    // The text parses, but the value would be an infinity that no later save could write.
    QByteArray json = encodeAppConfig(AppConfig()).value();
    // The replace works on the encoded text, so the ASSERT confirms the pattern matched before the
    // decode is judged. 1e400 is valid JSON text but lies beyond the range of a double.
    json.replace("\"osdDurationSeconds\": 1.4", "\"osdDurationSeconds\": 1e400");
    ASSERT_TRUE(json.contains("1e400"));
    EXPECT_FALSE(decodeAppConfig(json).has_value());

    QByteArray negative = encodeAppConfig(sampleConfig(1)).value();
    negative.replace("\"xdrIntensity\": 0.4", "\"xdrIntensity\": -1e999");
    ASSERT_TRUE(negative.contains("-1e999"));
    EXPECT_FALSE(decodeAppConfig(negative).has_value());
}

TEST(ConfigSchema, LenientWhereTheSchemaAllows)
{
    // Lower-case UUIDs read and are written back upper case.
    {
        // The lower-case text decodes to the same id as the sample's upper-case one, and
        // re-encoding writes it in upper case.
        const auto decoded = decodeAppConfig(withEdit("virtualDisplays/0/id", "6f9619ff-8b86-d011-b42d-00c04fc964ff"));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->virtualDisplays[0].id, sampleConfig(2).virtualDisplays[0].id);
        EXPECT_TRUE(encodeAppConfig(*decoded)->contains("\"6F9619FF-8B86-D011-B42D-00C04FC964FF\""));
    }
    // A whole number written with a fraction or exponent reads as an integer.
    {
        QByteArray json = encodeAppConfig(sampleConfig(2)).value();
        json.replace("\"width\": 1920,", "\"width\": 1920.0,");
        // 1.44e2 is exactly 144, so a whole number in exponent form reads as an integer.
        json.replace("\"keyCode\": 144,", "\"keyCode\": 1.44e2,");
        const auto decoded = decodeAppConfig(json);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->virtualDisplays[0].width, 1920);
        EXPECT_EQ(decoded->hotkeyBindings[0].keyCode, 144u);
    }
    // Optional members may be missing or null.
    {
        // A null protectedMode decodes as absent. Removing only the profile name leaves
        // protectedMode in place.
        QByteArray json = withEdit(display(kSecondKey, "protectedMode"), QJsonValue::Null);
        auto decoded = decodeAppConfig(json);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_FALSE(decoded->perDisplay.at(kSecondKey).protectedMode.has_value());
        decoded = decodeAppConfig(withEdit(display(kSecondKey, "selectedColorProfileName"), std::nullopt));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_FALSE(decoded->perDisplay.at(kSecondKey).selectedColorProfileName.has_value());
        EXPECT_TRUE(decoded->perDisplay.at(kSecondKey).protectedMode.has_value());
    }
    // Unknown members are ignored at every level and vanish on the next encode.
    {
        // Unknown members at root, display and hotkey level are dropped on decode, so the result
        // equals sampleConfig(2) and a re-encode leaves them out.
        QJsonValue root = edited(sampleJson(), {"futureFeature"}, QJsonValue(42));
        root = edited(root, {"perDisplay", kFirstKey, "hdrBoost"}, QJsonValue(true));
        root = edited(root, {"hotkeyBindings", "0", "note"}, QJsonValue("x"));
        const auto decoded = decodeAppConfig(QJsonDocument(root.toObject()).toJson());
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, sampleConfig(2));
        const QByteArray again = encodeAppConfig(*decoded).value();
        EXPECT_FALSE(again.contains("futureFeature") || again.contains("hdrBoost") || again.contains("note"));
    }
    // Values are stored as read, out of range or not; keys are not cross-checked.
    {
        // The decoder keeps out-of-range levels such as brightness 7 and gamma -1, and a
        // persistentKey that differs from its map key, exactly as read.
        QJsonValue root = edited(sampleJson(), {"perDisplay", kFirstKey, "brightness"}, QJsonValue(7));
        root = edited(root, {"perDisplay", kFirstKey, "gamma"}, QJsonValue(-1));
        root = edited(root, {"perDisplay", kFirstKey, "persistentKey"}, QJsonValue("somewhere-else"));
        root = edited(root, {"osdDurationSeconds"}, QJsonValue(2));
        const auto decoded = decodeAppConfig(QJsonDocument(root.toObject()).toJson());
        ASSERT_TRUE(decoded.has_value());
        const PerDisplaySettings& s = decoded->perDisplay.at(kFirstKey);
        EXPECT_EQ(s.brightness, 7.0);
        EXPECT_EQ(s.gamma, -1.0);
        EXPECT_EQ(s.persistentKey, QStringLiteral("somewhere-else"));
        EXPECT_EQ(decoded->osdDurationSeconds, 2.0);
    }
}

TEST(ConfigSchema, SettingsDefaults)
{
    // These are the one-argument constructor's defaults: the key is taken as given and every
    // optional member starts absent.
    const PerDisplaySettings s(QStringLiteral("key"));
    EXPECT_EQ(s.persistentKey, QStringLiteral("key"));
    EXPECT_EQ(s.brightnessMode, BrightnessControlMode::auto_);
    EXPECT_EQ(s.brightness, 0.75);
    EXPECT_EQ(s.contrast, 0.75);
    EXPECT_EQ(s.volume, 0.5);
    EXPECT_FALSE(s.isMuted);
    EXPECT_EQ(s.gamma, 1.0);
    EXPECT_EQ(s.softwareContrast, 1.0);
    EXPECT_EQ(s.colorGainR, 1.0);
    EXPECT_EQ(s.colorGainG, 1.0);
    EXPECT_EQ(s.colorGainB, 1.0);
    EXPECT_EQ(s.colorTemperatureKelvin, 6500.0);
    EXPECT_FALSE(s.xdrExtraBrightness);
    EXPECT_EQ(s.xdrIntensity, 1.0);
    EXPECT_TRUE(s.favoriteModeNumbers.empty());
    EXPECT_FALSE(s.protectedMode.has_value());
    EXPECT_FALSE(s.isModeProtectionEnabled);
    EXPECT_TRUE(s.syncBrightnessGroup);
    EXPECT_FALSE(s.selectedColorProfileName.has_value());
}
