/*
 * Checks how DisplayManager identifies displays. First come its private helpers, reached through
 * DisplayManagerTestAccess: manufacturer codes from a vendor number, EDID identity bytes, and
 * scoring of registry records against a display. Then come full DisplayInfo records, built by
 * adding specs to a simulated world, calling refreshDisplays and reading the result. Each case
 * shows which source a field comes from and which fallback takes over when that source is missing.
 * Many cases replace and reinstall the world while keeping the fixture's manager, so each starts
 * from an empty registry.
 */
#include "Core/DisplayManager.h"
#include "CoreTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora {

// Reaches the manager's private identity helpers.
struct DisplayManagerTestAccess {
    using Meta = DisplayManager::IORegDisplayMeta;
    static QString manufacturerCode(uint32_t vendor) { return DisplayManager::manufacturerCode(vendor); }
    static bool edidMatches(const QByteArray& data, uint32_t vendor, uint32_t product)
    {
        return DisplayManager::edidMatches(data, vendor, product);
    }
    static int score(uint32_t vendor, uint32_t product, uint32_t serial, const std::optional<QString>& location,
                     const Meta& record)
    {
        return DisplayManager::ioRegMatchScore(vendor, product, serial, location, record);
    }
    static const Meta* bestMatch(uint32_t vendor, uint32_t product, uint32_t serial,
                                 const std::optional<platform::cf::Value>& info, const std::vector<Meta>& records)
    {
        // Every call passes display ID 1 to the manager.
        return DisplayManager::bestIORegMatch(1, vendor, product, serial, info, records);
    }
};

} // namespace velmora

using namespace velmora;
namespace cf = platform::cf;
using Access = DisplayManagerTestAccess;

namespace {

// Builds a simulator EDID carrying the given vendor, product and serial (1 unless given), always
// named "Panel".
QByteArray edidFor(uint16_t vendor, uint16_t product, uint32_t serial = 1)
{
    sim::EdidParams params;
    params.vendor = vendor;
    params.product = product;
    params.serial = serial;
    params.name = QStringLiteral("Panel");
    return sim::makeEdid(params);
}

TEST(DisplayIdentityHelpers, ManufacturerCodeFromVendorNumber)
{
    // Three 5-bit groups each become '@' + value. For 0x04A5 the groups are 1, 5 and 5, giving
    // "AEE". 0x84A5 gives the same, so bit 15 is ignored. 1, 26, 27 and 31 show the last group
    // alone. 0 gives "0000" and values above 16 bits give plain hex, "12345".
    const std::pair<uint32_t, const char*> cases[] = {
        {0x04A5, "AEE"}, {0x84A5, "AEE"}, {0x10AC, "DEL"}, {1, "@@A"}, {26, "@@Z"}, {27, "@@["}, {31, "@@_"},
        {0, "0000"},     {0x12345, "12345"}, {0x10000, "10000"},
    };
    for (const auto& [vendor, code] : cases)
        EXPECT_EQ(Access::manufacturerCode(vendor), QLatin1String(code)) << std::hex << vendor;
}

TEST(DisplayIdentityHelpers, EdidIdentityTest)
{
    QByteArray edid(128, '\0');
    // Bytes 8 and 9 hold the vendor high byte first, so 0x04, 0xA5 means 0x04A5.
    edid[8] = char(0x04);
    edid[9] = char(0xA5);
    // Bytes 10 and 11 hold the product low byte first, so 0x40, 0xA0 means 0xA040. The swapped
    // readings at the next lines must fail.
    edid[10] = char(0x40);
    edid[11] = char(0xA0);
    EXPECT_TRUE(Access::edidMatches(edid, 0x04A5, 0xA040));
    EXPECT_FALSE(Access::edidMatches(edid, 0xA504, 0xA040));
    EXPECT_FALSE(Access::edidMatches(edid, 0x04A5, 0x40A0));
    // 15 bytes is too short to match and 16 is enough, even though the identity bytes end at index
    // 11.
    EXPECT_FALSE(Access::edidMatches(edid.left(15), 0x04A5, 0xA040));
    EXPECT_TRUE(Access::edidMatches(edid.left(16), 0x04A5, 0xA040));
    // An all-zero block with IDs 0 and 0 is not taken as a match.
    EXPECT_FALSE(Access::edidMatches(QByteArray(128, '\0'), 0, 0));
}

TEST(DisplayIdentityHelpers, RegistryScoring)
{
    const uint32_t vendor = 0x10AC, product = 0xA105, serial = 5005;
    const QString location = QStringLiteral("IOService:/AppleARMPE/dispext0@0/AppleCLCD2");
    // The display's own information dictionary supplies the location that a record's
    // ioDisplayLocation must equal.
    const std::optional<cf::Value> info = cf::makeDictionary({{QStringLiteral("IODisplayLocation"), cf::Value::string(location)}});

    // Builds a record tagged by product name, with each identity piece (location, vendor and
    // product IDs, serial, EDID) either set to the display's values or left out.
    const auto meta = [&](const char* tag, bool loc, bool ids, bool ser, bool edid) {
        Access::Meta m;
        m.productName = QLatin1String(tag);
        if (loc)
            m.ioDisplayLocation = location;
        if (ids) {
            m.legacyManufacturerID = vendor;
            m.productID = product;
        }
        if (ser)
            m.serialNumber = serial;
        if (edid)
            m.edidData = edidFor(vendor, product);
        return m;
    };
    struct Case {
        const char* what;
        std::vector<Access::Meta> records;
        const char* expected; // product name of the winner; nullptr: none
    };
    const Case cases[] = {
        {"location only (10) loses to ids + serial + EDID (12)",
         {meta("loc", true, false, false, false), meta("ids", false, true, true, true)}, "ids"},
        {"everything (22) wins", {meta("ids", false, true, true, true), meta("all", true, true, true, true)}, "all"},
        {"equal scores: first in walk order", {meta("a", false, true, false, false), meta("b", false, true, false, false)}, "a"},
        {"serial alone still scores", {meta("none", false, false, false, false), meta("serial", false, false, true, false)}, "serial"},
        {"nothing matches", {meta("none", false, false, false, false)}, nullptr},
        {"empty list", {}, nullptr},
    };
    // Every combination's score, the worked example's 22, 10 and 12 among them.
    const struct {
        // Weights read off this table: location 10, vendor and product IDs 5, serial 3, EDID 4.
        // For example, location + serial + EDID = 10 + 3 + 4 = 17.
        bool loc, ids, ser, edid;
        int score;
    } scores[] = {
        {false, false, false, false, 0}, {true, false, false, false, 10}, {false, true, false, false, 5},
        {true, true, false, false, 15},  {false, false, true, false, 3},  {false, false, false, true, 4},
        {true, false, true, false, 13},  {true, false, false, true, 14},  {false, true, true, false, 8},
        {false, true, false, true, 9},   {false, true, true, true, 12},   {true, false, true, true, 17},
        {true, true, true, false, 18},   {true, true, false, true, 19},   {false, false, true, true, 7},
        {true, true, true, true, 22},
    };
    for (const auto& c : scores) {
        EXPECT_EQ(Access::score(vendor, product, serial, location, meta("x", c.loc, c.ids, c.ser, c.edid)), c.score)
            << "location " << c.loc << " ids " << c.ids << " serial " << c.ser << " edid " << c.edid;
    }
    // What takes a match away: no location of the display's own, a serial of 0, a vendor
    // of 0 (no ID match), an EDID of another model.
    const Access::Meta full = meta("x", true, true, true, true);
    // Without the display's own location the 10 is lost: 22 − 10 = 12.
    EXPECT_EQ(Access::score(vendor, product, serial, std::nullopt, full), 12);
    // A serial of 0 scores nothing even though the record holds 5005: 22 − 3 = 19.
    EXPECT_EQ(Access::score(vendor, product, 0, location, full), 19);
    Access::Meta otherEdid = full;
    otherEdid.edidData = edidFor(vendor, product + 1);
    // The EDID names product + 1, so its 4 is lost: 22 − 4 = 18.
    EXPECT_EQ(Access::score(vendor, product, serial, location, otherEdid), 18);
    Access::Meta zeroVendor;
    zeroVendor.edidData = edidFor(0, product);
    EXPECT_EQ(Access::score(0, product, 0, std::nullopt, zeroVendor), 4); // the model alone still identifies the EDID

    // bestMatch takes the highest score. A tie keeps the earlier record, and a best score of 0
    // gives nullptr.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Access::Meta* best = Access::bestMatch(vendor, product, serial, info, c.records);
        if (!c.expected) {
            EXPECT_EQ(best, nullptr);
            continue;
        }
        ASSERT_NE(best, nullptr);
        EXPECT_EQ(best->productName, QLatin1String(c.expected));
    }

    // Vendor 0 never matches by IDs, and an EDID only counts with a vendor or model.
    Access::Meta zero;
    // 128 zero bytes with vendor and product 0.
    zero.edidData = QByteArray(128, '\0');
    EXPECT_EQ(Access::bestMatch(0, 0, 0, std::nullopt, {zero}), nullptr);
    // Without an information dictionary there is no location to match.
    EXPECT_EQ(Access::bestMatch(vendor, product, 0, std::nullopt, {meta("loc", true, false, false, false)}), nullptr);
}

class DisplayIdentityTest : public coretest::WorldTest {
protected:
    DisplayInfo build(const sim::DisplaySpec& spec)
    {
        world->addDisplay(spec);
        manager->refreshDisplays();
        const auto info = manager->display(spec.id);
        EXPECT_TRUE(info) << spec.id;
        return info.value_or(DisplayInfo{});
    }

    void SetUp() override
    {
        // The base fixture installs the world first, then the manager is built over it.
        WorldTest::SetUp();
        manager.emplace(modes);
    }
    void TearDown() override
    {
        // The manager is released while its world is still installed.
        manager.reset();
        WorldTest::TearDown();
    }

    ModeService modes;
    std::optional<DisplayManager> manager;
};

TEST_F(DisplayIdentityTest, ExternalMonitorRecord)
{
    const sim::DisplaySpec spec = coretest::externalMonitor(5);
    const DisplayInfo d = build(spec);
    // The UUID is written without braces in upper case.
    EXPECT_EQ(d.uuid, spec.uuid->toString(QUuid::WithoutBraces).toUpper());
    // Vendor, product and serial in decimal: 0x10AC = 4268, 0xA100 + 5 = 0xA105 = 41221, serial
    // 5000 + 5 = 5005.
    EXPECT_EQ(d.persistentKey, QStringLiteral("4268-41221-5005"));
    EXPECT_EQ(d.name, spec.name);
    EXPECT_EQ(d.vendorID, 0x10ACu);
    EXPECT_EQ(d.productID, 0xA105u);
    EXPECT_EQ(d.serialNumber, 5005u);
    EXPECT_EQ(d.manufacturerCode, QStringLiteral("DEL"));
    EXPECT_EQ(d.connectionKind, DisplayConnectionKind::external);
    EXPECT_TRUE(d.isOnline);
    EXPECT_TRUE(d.isActive);
    EXPECT_TRUE(d.isEnabled);
    EXPECT_TRUE(d.isMain);
    EXPECT_FALSE(d.isInMirrorSet);
    EXPECT_FALSE(d.mirrorsDisplayID);
    EXPECT_EQ(d.bounds, (CGRect{{0, 0}, {1920, 1080}}));
    // The diagonal is the hypotenuse of the spec's 600 × 340 mm, converted at 25.4 mm per inch.
    EXPECT_DOUBLE_EQ(d.diagonalInches, std::hypot(600.0, 340.0) / 25.4);
    EXPECT_EQ(d.rotationDegrees, 0);
    ASSERT_TRUE(d.edidData);
    EXPECT_GE(d.edidData->size(), 128);
    EXPECT_TRUE(Access::edidMatches(*d.edidData, d.vendorID, d.productID));
    ASSERT_TRUE(d.currentMode);
    // Mode 0 of the monitor's table is the current one, a 1920x1080 at 60 mode with scale 1.0,
    // hence "lodpi".
    EXPECT_EQ(d.currentMode->id, QStringLiteral("0-1920x1080-1920x1080-60-lodpi"));
    EXPECT_FALSE(d.supportsEDR);
    // An external monitor with no EDR headroom reports a potential of 1.0.
    EXPECT_DOUBLE_EQ(d.maxPotentialEDR, 1.0);
    EXPECT_FALSE(d.nativeBrightnessSupported);
    EXPECT_FALSE(d.ddcSupported);
}

TEST_F(DisplayIdentityTest, BuiltInPanelRecord)
{
    const sim::DisplaySpec spec = coretest::builtInPanel(1);
    const DisplayInfo d = build(spec);
    EXPECT_EQ(d.connectionKind, DisplayConnectionKind::builtIn);
    // No serial number: the UUID takes its place in the key.
    EXPECT_EQ(d.persistentKey, QStringLiteral("1552-41040-") + d.uuid);
    EXPECT_TRUE(d.nativeBrightnessSupported);
    EXPECT_TRUE(d.supportsEDR);
    // Both EDR values come straight from the panel's screen: potential 16.0, current 2.0.
    EXPECT_DOUBLE_EQ(d.maxPotentialEDR, 16.0);
    EXPECT_DOUBLE_EQ(d.maxCurrentEDR, 2.0);
    ASSERT_TRUE(d.currentMode);
    EXPECT_TRUE(d.currentMode->isHiDPI);
}

TEST_F(DisplayIdentityTest, MissingUuidGivesTheDisplayForm)
{
    sim::DisplaySpec spec = coretest::externalMonitor(5);
    // A serial of 0 makes the UUID stand in for it in the key.
    spec.serial = 0;
    world->addDisplay(spec);
    // The UUID is removed after the display is added, so the record falls back to "display-<id>"
    // and the key ends with that.
    world->updateDisplay(5, [](sim::DisplaySpec& s) { s.uuid.reset(); });
    manager->refreshDisplays();
    const DisplayInfo d = *manager->display(5);
    EXPECT_EQ(d.uuid, QStringLiteral("display-5"));
    EXPECT_EQ(d.persistentKey, QStringLiteral("4268-41221-display-5"));
}

TEST_F(DisplayIdentityTest, NameSources)
{
    // Builds a locale-to-name dictionary in the given order, used as a DisplayProductName value.
    const auto productNames = [](std::initializer_list<std::pair<const char*, const char*>> entries) {
        cf::Value::Dictionary dict;
        for (const auto& [locale, name] : entries)
            dict.emplace_back(cf::Value::string(QLatin1String(locale)), cf::Value::string(QString::fromUtf8(name)));
        return cf::Value::dictionary(dict);
    };
    struct Case {
        const char* what;
        std::function<void(sim::DisplaySpec&)> edit;
        QString expected;
    };
    // Sources in order of use: the screen's localized name, then the en_US product name, then the
    // first product name, then the registry's name, and finally "Display <id>".
    const Case cases[] = {
        {"the screen's name", [](sim::DisplaySpec& s) { s.screen.localizedName = QStringLiteral("Screen Name"); },
         QStringLiteral("Screen Name")},
        {"empty screen name: the English product name",
         [&](sim::DisplaySpec& s) {
             s.screen.localizedName = QString();
             s.faults.coreDisplayExtraKeys = {
                 {QStringLiteral("DisplayProductName"), productNames({{"de_DE", "Deutsch"}, {"en_US", "English"}})}};
         },
         QStringLiteral("English")},
        {"no English name: the first one",
         [&](sim::DisplaySpec& s) {
             s.screen.present = false;
             s.faults.coreDisplayExtraKeys = {
                 {QStringLiteral("DisplayProductName"), productNames({{"fr_FR", "Français"}, {"de_DE", "Deutsch"}})}};
         },
         QStringLiteral("Français")},
        {"product names not all strings: the registry's name",
         [](sim::DisplaySpec& s) {
             s.screen.present = false;
             s.faults.coreDisplayExtraKeys = {
                 {QStringLiteral("DisplayProductName"),
                  cf::makeDictionary({{QStringLiteral("en_US"), cf::Value::integer(3)}})}};
         },
         QStringLiteral("Registry Name")},
        {"nothing at all", [](sim::DisplaySpec& s) {
             s.screen.present = false;
             s.connection.framebuffer = sim::FramebufferKind::None;
             s.faults.coreDisplayOverride = cf::Value();
         },
         QStringLiteral("Display 5")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::DisplaySpec spec = coretest::externalMonitor(5);
        spec.name = QStringLiteral("Registry Name");
        c.edit(spec);
        // A fresh world per case, so displays and faults from earlier cases cannot answer. The
        // fixture's manager is reused.
        world = sim::World::createEmpty();
        sim::World::install(world);
        EXPECT_EQ(build(spec).name, c.expected);
    }

    world = sim::World::createEmpty();
    sim::World::install(world);
    sim::DisplaySpec panel = coretest::builtInPanel(1);
    panel.screen.present = false;
    panel.connection.framebuffer = sim::FramebufferKind::None;
    panel.faults.coreDisplayOverride = cf::Value();
    // A built-in panel with no name source at all gets a fixed built-in name instead of "Display
    // <id>".
    EXPECT_EQ(build(panel).name, QStringLiteral("Built-in Display"));
}

TEST_F(DisplayIdentityTest, ConnectionKind)
{
    // Removes both the framebuffer (so there is no registry match) and the EDID key from the
    // display dictionary.
    const auto unregistered = [](sim::DisplaySpec& s) {
        s.connection.framebuffer = sim::FramebufferKind::None;
        s.faults.coreDisplayRemovedKeys = {QStringLiteral("IODisplayEDID")};
    };
    struct Case {
        const char* what;
        std::function<void(sim::DisplaySpec&)> edit;
        DisplayConnectionKind expected;
    };
    // The rules these cases pin down: a name containing "virtual" or "dummy" in any case makes a
    // display virtual, unless it is built in. Vendor 0x564C or a location naming a virtual port
    // does the same. Vendor 0x3456 or the virtual flag counts only when there is neither a
    // registry match nor an EDID, and the flag is outweighed by vendor 0x1E6D.
    const Case cases[] = {
        {"plain monitor", [](sim::DisplaySpec&) {}, DisplayConnectionKind::external},
        {"name says virtual", [](sim::DisplaySpec& s) { s.name = QStringLiteral("My VIRTUAL Screen"); },
         DisplayConnectionKind::virtual_},
        {"name says dummy", [](sim::DisplaySpec& s) { s.name = QStringLiteral("HDMI Dummy Plug"); },
         DisplayConnectionKind::virtual_},
        {"built-in named virtual", [](sim::DisplaySpec& s) {
             s = coretest::builtInPanel(5);
             s.name = QStringLiteral("Virtual Panel");
         },
         DisplayConnectionKind::builtIn},
        {"own virtual vendor", [](sim::DisplaySpec& s) { s.vendor = 0x564C; }, DisplayConnectionKind::virtual_},
        {"location says virtual",
         [](sim::DisplaySpec& s) {
             s.faults.coreDisplayExtraKeys = {{QStringLiteral("IODisplayLocation"),
                                               cf::Value::string(QStringLiteral("IOService:/VirtualDisplayPort"))}};
         },
         DisplayConnectionKind::virtual_},
        {"vendor 0x3456 without registry or EDID",
         [&](sim::DisplaySpec& s) {
             s.vendor = 0x3456;
             unregistered(s);
         },
         DisplayConnectionKind::virtual_},
        {"vendor 0x3456 with a registry match", [](sim::DisplaySpec& s) { s.vendor = 0x3456; },
         DisplayConnectionKind::external},
        {"flagged virtual without registry or EDID",
         [&](sim::DisplaySpec& s) {
             s.isVirtual = true;
             unregistered(s);
         },
         DisplayConnectionKind::virtual_},
        {"flagged virtual, vendor 0x1E6D",
         [&](sim::DisplaySpec& s) {
             s.isVirtual = true;
             s.vendor = 0x1E6D;
             unregistered(s);
         },
         DisplayConnectionKind::external},
        {"flagged virtual but with EDID in the dictionary",
         [&](sim::DisplaySpec& s) {
             s.isVirtual = true;
             unregistered(s);
             s.faults.coreDisplayRemovedKeys.clear();
             s.faults.coreDisplayExtraKeys = {{QStringLiteral("IODisplayEDID"), cf::Value::data(edidFor(0x10AC, 0xA105))}};
         },
         DisplayConnectionKind::external},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::DisplaySpec spec = coretest::externalMonitor(5);
        spec.name = QStringLiteral("Panel");
        c.edit(spec);
        world = sim::World::createEmpty();
        sim::World::install(world);
        EXPECT_EQ(build(spec).connectionKind, c.expected);
    }
}

TEST_F(DisplayIdentityTest, MirrorAndRotation)
{
    world->addDisplay(coretest::externalMonitor(5));
    sim::DisplaySpec mirror = coretest::externalMonitor(6, 1920);
    // Display 6 mirrors display 5. Only the mirroring display records whom it mirrors.
    mirror.mirrorOf = 5;
    const DisplayInfo m = build(mirror);
    EXPECT_TRUE(m.isInMirrorSet);
    EXPECT_TRUE(m.isEnabled);
    EXPECT_EQ(m.mirrorsDisplayID, std::optional<uint32_t>(5));
    EXPECT_FALSE(manager->display(5)->mirrorsDisplayID);

    // Angles round to the nearest degree, with halves going away from zero (89.5 to 90, −89.5 to
    // −90). NaN, infinity and 1e300 all give 0.
    const std::pair<double, int64_t> rotations[] = {
        {90, 90}, {89.5, 90}, {-89.5, -90}, {270.4, 270}, {std::nan(""), 0},
        {std::numeric_limits<double>::infinity(), 0}, {1e300, 0},
    };
    for (const auto& [angle, expected] : rotations) {
        SCOPED_TRACE(angle);
        world->updateDisplay(5, [angle = angle](sim::DisplaySpec& s) { s.rotation = angle; });
        manager->refreshDisplays();
        EXPECT_EQ(manager->display(5)->rotationDegrees, expected);
    }
}

TEST_F(DisplayIdentityTest, NativeBrightnessSupport)
{
    struct Case {
        const char* what;
        bool builtIn;
        std::function<void(sim::NativeBrightness&)> edit;
        bool displayServicesOpens;
        bool expected;
    };
    // An external display needs both support and a yes to the can-change question. A built-in one
    // is still accepted when the answer is no, provided reading the brightness succeeds. A read
    // status of 5 or an unopened DisplayServices framework gives no support.
    const Case cases[] = {
        {"external that can change", false, [](sim::NativeBrightness& b) { b.supported = true; }, true, true},
        {"external that cannot", false, [](sim::NativeBrightness& b) { b.supported = false; }, true, false},
        {"external answering no, readable",
         false, [](sim::NativeBrightness& b) { b.supported = true; b.canChangeAnswer = false; }, true, false},
        {"built-in answering no, readable",
         true, [](sim::NativeBrightness& b) { b.supported = true; b.canChangeAnswer = false; }, true, true},
        {"built-in answering no, read fails",
         true, [](sim::NativeBrightness& b) { b.supported = true; b.canChangeAnswer = false; b.getStatus = 5; }, true, false},
        {"built-in without DisplayServices", true, [](sim::NativeBrightness& b) { b.supported = true; }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        world = sim::World::createEmpty();
        sim::World::install(world);
        // The framework setting is made before this case's bridge and manager are constructed.
        world->setFrameworkOpens(sim::Framework::DisplayServices, c.displayServicesOpens);
        const PrivateAPIBridge bridge;
        DisplayManager local(modes, bridge);
        sim::DisplaySpec spec = c.builtIn ? coretest::builtInPanel(5) : coretest::externalMonitor(5);
        c.edit(spec.brightness);
        world->addDisplay(spec);
        local.refreshDisplays();
        EXPECT_EQ(local.display(5)->nativeBrightnessSupported, c.expected);
    }
}

TEST_F(DisplayIdentityTest, EdrValuesNeedTheDisplaysScreen)
{
    struct Case {
        const char* what;
        std::function<void(sim::ScreenSpec&)> edit;
        double potential;
        bool supports;
    };
    const Case cases[] = {
        {"screen with headroom", [](sim::ScreenSpec& s) { s.edrPotential = 4; }, 4, true},
        {"no screen", [](sim::ScreenSpec& s) { s.present = false; s.edrPotential = 4; }, 1, false},
        {"screen number missing", [](sim::ScreenSpec& s) { s.screenNumber = sim::ScreenNumberKind::Missing; s.edrPotential = 4; }, 1, false},
        {"screen number not a number", [](sim::ScreenSpec& s) { s.screenNumber = sim::ScreenNumberKind::NotANumber; s.edrPotential = 4; }, 1, false},
    };
    world->addDisplay(coretest::externalMonitor(5));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        world->updateDisplay(5, [&](sim::DisplaySpec& spec) {
            // The screen is reset to its defaults before each edit, so one case's changes do not
            // carry into the next.
            spec.screen = {};
            c.edit(spec.screen);
        });
        manager->refreshDisplays();
        const DisplayInfo d = *manager->display(5);
        EXPECT_DOUBLE_EQ(d.maxPotentialEDR, c.potential);
        EXPECT_EQ(d.supportsEDR, c.supports);
    }
}

TEST_F(DisplayIdentityTest, ManufacturerCodeComesFromTheRegistryMatch)
{
    sim::DisplaySpec spec = coretest::externalMonitor(5);
    spec.manufacturerName = QStringLiteral("XYZ");
    // The code comes from the registry match's manufacturer name, not from the vendor number.
    EXPECT_EQ(build(spec).manufacturerCode, QStringLiteral("XYZ"));

    // A match without "ManufacturerID" gives an empty code, not the computed one.
    const sim::RegistryNodeId framebuffer = world->framebufferNode(5);
    ASSERT_GE(framebuffer, 0);
    const cf::Value attributes = world->registryProperty(framebuffer, QStringLiteral("DisplayAttributes"));
    cf::Value::Dictionary product;
    // Copies every product attribute except ManufacturerID. The attributes are written back
    // holding only ProductAttributes.
    for (const auto& entry : *attributes[QStringLiteral("ProductAttributes")].asDictionary()) {
        if (entry.first.asString() != QStringLiteral("ManufacturerID"))
            product.push_back(entry);
    }
    world->setRegistryProperty(
        framebuffer, QStringLiteral("DisplayAttributes"),
        cf::Value::dictionary({{cf::Value::string(QStringLiteral("ProductAttributes")), cf::Value::dictionary(product)}}));
    manager->refreshDisplays();
    EXPECT_EQ(manager->display(5)->manufacturerCode, QString());

    // No registry match at all: computed from the vendor number.
    world->removeRegistryNode(framebuffer);
    // With the framebuffer node gone nothing matches, so the code is computed from vendor 0x10AC.
    manager->refreshDisplays();
    EXPECT_EQ(manager->display(5)->manufacturerCode, QStringLiteral("DEL"));
}

TEST_F(DisplayIdentityTest, RecordsWithoutEdidBorrowOneFromAHolder)
{
    sim::DisplaySpec spec = coretest::externalMonitor(5);
    spec.name = QStringLiteral("Twin Monitor");
    spec.manufacturerName = QStringLiteral("DEL");
    // No EDID on the framebuffer and none in the display dictionary, so an EDID can only come from
    // a holder node.
    spec.connection.edidOnFramebuffer = false;
    spec.faults.coreDisplayRemovedKeys = {QStringLiteral("IODisplayEDID")};

    const auto holder = [&](const char* product, const char* maker, const QByteArray& edid) {
        // Each holder is a node under the registry root carrying EDID bytes, a product name and a
        // maker name.
        world->addRegistryNode(world->registryRoot(), QStringLiteral("EDIDHolder"),
                               {{QStringLiteral("EDID"), cf::Value::data(edid)},
                                {QStringLiteral("ProductName"), cf::Value::string(QLatin1String(product))},
                                {QStringLiteral("ManufacturerName"), cf::Value::string(QLatin1String(maker))}});
    };
    const QByteArray sameBrand = edidFor(0x10AC, 0x1111, 77);
    const QByteArray sameProduct = edidFor(0x10AC, 0x2222, 88);
    holder("Other Model", "del", sameBrand);        // first holder, same maker (any case)
    holder("TWIN MONITOR", "Someone", sameProduct); // later holder, same product
    // The first holder matches the maker "DEL" regardless of case and is taken over the later one
    // that matches the product name.
    EXPECT_EQ(build(spec).edidData, std::optional<QByteArray>(sameBrand));

    // No holder by name: the first one only when its bytes carry the record's IDs.
    world = sim::World::createEmpty();
    sim::World::install(world);
    // Maker "ABC" and product "Twin Monitor" match no holder's names.
    spec.manufacturerName = QStringLiteral("ABC");
    const QByteArray own = edidFor(0x10AC, 0xA105, 99);
    holder("Unrelated", "Nobody", own);
    // The holder's bytes carry 0x10AC and 0xA105, the record's own IDs, so they are taken even
    // without a name match.
    EXPECT_EQ(build(spec).edidData, std::optional<QByteArray>(own));

    world = sim::World::createEmpty();
    sim::World::install(world);
    holder("Unrelated", "Nobody", edidFor(0x1234, 0x5678));
    // Bytes carrying other IDs are not borrowed, so the record has no EDID.
    EXPECT_FALSE(build(spec).edidData);
}

TEST_F(DisplayIdentityTest, OnlyExternalDisplaysAreProbedForDDC)
{
    world->addDisplay(coretest::builtInPanel(1));
    world->addDisplay(coretest::externalMonitor(2, 1512));
    sim::DisplaySpec virtualScreen = coretest::externalMonitor(3, 3432);
    virtualScreen.vendor = 0x564C;
    world->addDisplay(virtualScreen);

    manager->refreshDisplays();
    // Without a probe set, every display reports no DDC support.
    for (const DisplayInfo& d : manager->displays())
        EXPECT_FALSE(d.ddcSupported) << d.id;

    std::vector<uint32_t> asked;
    manager->setDdcSupportProbe([&](uint32_t id) {
        asked.push_back(id);
        return true;
    });
    manager->refreshDisplays();
    // The built-in panel and the virtual display (vendor 0x564C) are never passed to the probe;
    // only external display 2 is.
    EXPECT_EQ(asked, std::vector<uint32_t>({2}));
    EXPECT_FALSE(manager->display(1)->ddcSupported);
    EXPECT_TRUE(manager->display(2)->ddcSupported);
    EXPECT_FALSE(manager->display(3)->ddcSupported);
}

} // namespace
