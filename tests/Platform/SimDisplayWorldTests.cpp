// The simulated world's displays as CoreGraphics, the private mode table,
// DisplayServices, CoreDisplay and AppKit report them.
#include "Platform/AppKit.h"
#include "Platform/CoreGraphics.h"
#include "Platform/DynamicLoader.h"
#include "Platform/IOKit.h"
#include "Platform/PrivateDisplay.h"
#include "Platform/Sim/World.h"

#include "ExternalChecks.h"
#include "SimWorldFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

using namespace platform;

namespace {

// Checks that the sim world's default displays, and the faults it injects, show up the same way
// through every interface. These are the public CoreGraphics display calls, the private mode table
// resolved with dlopen/dlsym, CoreDisplay's info dictionary, DisplayServices brightness, AppKit
// screens and pointer, and the loader itself. Tests change display specs or global faults through
// world() and then read the platform wrappers back. list() makes the two-call request: a count
// with a null buffer, then a fill of that size trimmed to the delivered count. It returns an empty
// vector if either call reports a nonzero error.
std::vector<uint32_t> list(bool active)
{
    uint32_t count = 0;
    // Both list calls share one signature, so one function pointer serves the active and the
    // online variant.
    auto call = active ? cg::CGGetActiveDisplayList : cg::CGGetOnlineDisplayList;
    // Capacity 0 with a null buffer asks only for the count; any nonzero CGError ends the listing
    // with no IDs.
    if (call(0, nullptr, &count) != 0)
        return {};
    std::vector<uint32_t> ids(count, 0);
    uint32_t got = 0;
    if (call(count, ids.data(), &got) != 0)
        return {};
    // Keeps the smaller of delivered and allocated. If count was 5 but 3 were written, 3 IDs
    // remain; a delivered count above capacity can never grow the vector past its buffer.
    ids.resize(std::min<size_t>(got, ids.size()));
    return ids;
}

// Opens the framework at its sim path and casts the named export to the function type Fn; tests
// assert the pointer before calling it.
template <typename Fn>
Fn resolve(sim::Framework fw, const char* name)
{
    auto handle = dl::dlopen(sim::frameworkPath(fw), dl::RTLD_LAZY);
    return reinterpret_cast<Fn>(dl::dlsym(handle, name));
}

// Reads four bytes at a byte offset of a mode record in host byte order; memcpy avoids unaligned
// or type-punned access to the raw bytes.
uint32_t u32(const priv::VLModesD4& r, size_t off)
{
    uint32_t v;
    std::memcpy(&v, r.bytes + off, 4);
    return v;
}

} // namespace

// Empty subclass so these tests run under the SimWorldTest fixture and its world().
class SimDisplayWorld : public SimWorldTest {};

TEST_F(SimDisplayWorld, DefaultWorldHasTheLaptopPanelAsMainAndTwoExternalsSideBySide)
{
    // The online and active lists both hold displays 1, 2 and 3, in that order.
    EXPECT_EQ(list(false), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(list(true), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(cg::CGMainDisplayID(), 1u);
    EXPECT_TRUE(cg::CGDisplayIsMain(1));
    EXPECT_TRUE(cg::CGDisplayIsBuiltin(1));
    EXPECT_FALSE(cg::CGDisplayIsBuiltin(2));
    // Displays sit left to right along y = 0: display 2 starts at x = 1512, the panel's width, and
    // display 3 at 1512 + 1920 = 3432.
    EXPECT_EQ(cg::CGDisplayBounds(1), (cg::CGRect{{0, 0}, {1512, 982}}));
    EXPECT_EQ(cg::CGDisplayBounds(2), (cg::CGRect{{1512, 0}, {1920, 1080}}));
    EXPECT_EQ(cg::CGDisplayBounds(3), (cg::CGRect{{3432, 0}, {1920, 1200}}));
    // Display 3 reports serial 0 while display 2 has a nonzero serial, so both cases are covered.
    EXPECT_EQ(cg::CGDisplaySerialNumber(3), 0u);
    EXPECT_NE(cg::CGDisplaySerialNumber(2), 0u);

    auto uuid = cg::CGDisplayCreateUUIDFromDisplayID(2);
    auto text = cg::CFUUIDCreateString(uuid).asString();
    ASSERT_TRUE(text);
    // The UUID of display 2 is a fixed value, so its string form can be compared exactly.
    EXPECT_EQ(*text, QStringLiteral("8E2D4B17-03C9-4F6A-B5E2-91D7C4A0F302"));

    // An unknown display answers zero values.
    EXPECT_EQ(cg::CGDisplayVendorNumber(99), 0u);
    EXPECT_TRUE(cg::CGDisplayCreateUUIDFromDisplayID(99).isNull());
    EXPECT_EQ(cg::CGDisplayBounds(99), cg::CGRect{});
    // ID 0 names no display and is not online.
    EXPECT_FALSE(cg::CGDisplayIsOnline(0));
}

TEST_F(SimDisplayWorld, ListFaultsShapeTheTwoCallPattern)
{
    // firstResult/firstCount describe the count-only call; secondResult/secondCount describe the
    // call that fills an 8-slot buffer.
    struct Case {
        const char* what;
        sim::ListFault fault;
        cg::CGError firstResult;
        uint32_t firstCount;
        cg::CGError secondResult;
        uint32_t secondCount;
    };
    // The expectations show how each ListFault field acts. An error on the count call, an error on
    // the fill call, a reported count of 0 or 5 while 3 displays are still listed, or only 2 of 3
    // IDs delivered.
    const std::vector<Case> cases = {
        {"count call fails", {1004, 0, {}, {}}, 1004, 0, 0, 3},
        {"listing call fails", {0, 1001, {}, {}}, 0, 3, 1001, 0},
        {"count zero", {0, 0, 0u, {}}, 0, 0, 0, 3},
        {"fewer delivered", {0, 0, {}, 2u}, 0, 3, 0, 2},
        {"count larger than delivered", {0, 0, 5u, {}}, 0, 5, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fault is replaced on every iteration, so one case's setting never carries into the
        // next.
        world().setFaults([&](sim::Faults& f) { f.onlineList = c.fault; });
        uint32_t count = 0;
        EXPECT_EQ(cg::CGGetOnlineDisplayList(0, nullptr, &count), c.firstResult);
        // Counts are compared only when the call succeeds; a failing call's out-value is not part
        // of what is checked.
        if (c.firstResult == 0) {
            EXPECT_EQ(count, c.firstCount);
        }
        // Eight slots exceed the three displays, so capacity never limits what the second call can
        // deliver.
        std::vector<uint32_t> ids(8, 0);
        count = 0;
        EXPECT_EQ(cg::CGGetOnlineDisplayList(8, ids.data(), &count), c.secondResult);
        if (c.secondResult == 0) {
            EXPECT_EQ(count, c.secondCount);
        }
    }
    // The active list has its own faults.
    world().setFaults([](sim::Faults& f) {
        // Online faults are cleared so that only the active list fails; list(true) then hits its
        // error path and returns empty.
        f.onlineList = {};
        f.activeList.countError = 1000;
    });
    EXPECT_EQ(list(false).size(), 3u);
    EXPECT_TRUE(list(true).empty());
}

TEST_F(SimDisplayWorld, PublicModesAreTableEntriesAndHiddenOnesLiveOnlyInTheTable)
{
    // The private mode calls are looked up in the CoreGraphics framework, the same way a real
    // caller would resolve them.
    auto count = resolve<priv::CGSGetNumberOfDisplayModesFn>(sim::Framework::CoreGraphics, "CGSGetNumberOfDisplayModes");
    auto describe = resolve<priv::CGSGetDisplayModeDescriptionOfLengthFn>(sim::Framework::CoreGraphics,
                                                                          "CGSGetDisplayModeDescriptionOfLength");
    auto current = resolve<priv::CGSGetCurrentDisplayModeFn>(sim::Framework::CoreGraphics, "CGSGetCurrentDisplayMode");
    ASSERT_TRUE(count && describe && current);

    const cf::Value modes = cg::CGDisplayCopyAllDisplayModes(2, {});
    ASSERT_TRUE(modes.isArray());
    std::set<int32_t> publicIDs;
    for (const auto& v : *modes.asArray()) {
        auto mode = v.asObjectOf<cg::CGDisplayMode>();
        ASSERT_TRUE(mode);
        publicIDs.insert(mode->ioDisplayModeID());
        // Each public mode agrees with its table record.
        priv::VLModesD4 rec{};
        ASSERT_EQ(describe(2, mode->ioDisplayModeID(), &rec, 212), 0);
        EXPECT_EQ(u32(rec, 8), mode->width());
        EXPECT_EQ(u32(rec, 12), mode->height());
        float scale;
        std::memcpy(&scale, rec.bytes + 208, 4);
        // Scale is pixel width over point width, e.g. 3840 / 1920 = 2 for a HiDPI mode.
        EXPECT_FLOAT_EQ(scale, float(mode->pixelWidth()) / float(mode->width()));
        const uint16_t hz = uint16_t(rec.bytes[190] | (rec.bytes[191] << 8));
        // The table stores whole hertz, so the public rate is rounded first: 59.94 compares as 60.
        EXPECT_EQ(hz, std::lround(mode->refreshRate()));
    }
    int32_t n = 0;
    ASSERT_EQ(count(2, &n), 0);
    // The private table must hold more entries than the public list exposes.
    EXPECT_GT(n, int32_t(publicIDs.size()));
    int hiddenHiDPI = 0, hiddenFast = 0;
    // Table indices double as mode IDs; every index not seen publicly is a hidden mode.
    for (int32_t i = 0; i < n; ++i) {
        if (publicIDs.count(i))
            continue;
        priv::VLModesD4 rec{};
        ASSERT_EQ(describe(2, i, &rec, 212), 0);
        float scale;
        std::memcpy(&scale, rec.bytes + 208, 4);
        hiddenHiDPI += scale >= 2 ? 1 : 0;
        hiddenFast += (rec.bytes[190] | (rec.bytes[191] << 8)) > 60 ? 1 : 0;
    }
    // At least one hidden mode must be HiDPI (scale ≥ 2) and one must run faster than 60 Hz.
    EXPECT_GT(hiddenHiDPI, 0);
    EXPECT_GT(hiddenFast, 0);

    int32_t cur = -1;
    ASSERT_EQ(current(2, &cur), 0);
    // The private current-mode number and the public current mode's IO ID must be the same.
    EXPECT_EQ(cur, cg::CGDisplayModeGetIODisplayModeID(cg::CGDisplayCopyDisplayMode(2)));

    // The description writes no more than it is asked to.
    priv::VLModesD4 partial{};
    // Fills the record with a 0xAB marker so any byte written beyond the requested length would
    // show.
    std::memset(partial.bytes, 0xAB, sizeof partial.bytes);
    // Asking for 12 bytes gets width (bytes 8–11, 1920 for mode 0) and leaves byte 12 untouched.
    ASSERT_EQ(describe(2, 0, &partial, 12), 0);
    EXPECT_EQ(u32(partial, 8), 1920u);
    EXPECT_EQ(partial.bytes[12], 0xAB);
    // Index n is one past the last entry, so the description call must fail.
    EXPECT_NE(describe(2, n, &partial, 212), 0);
}

TEST_F(SimDisplayWorld, ModeFaultsReachThePublicAndPrivateCalls)
{
    auto count = resolve<priv::CGSGetNumberOfDisplayModesFn>(sim::Framework::CoreGraphics, "CGSGetNumberOfDisplayModes");
    auto describe = resolve<priv::CGSGetDisplayModeDescriptionOfLengthFn>(sim::Framework::CoreGraphics,
                                                                          "CGSGetDisplayModeDescriptionOfLength");
    auto current = resolve<priv::CGSGetCurrentDisplayModeFn>(sim::Framework::CoreGraphics, "CGSGetCurrentDisplayMode");

    // Several faults on display 2 at once. The public list is not an array and there is no current
    // public mode, the count and current number are overridden, mode 3 fails to describe and mode
    // 4 has a NaN scale.
    world().updateDisplay(2, [](sim::DisplaySpec& s) {
        s.faults.publicList = sim::PublicListFault::NotAnArray;
        s.faults.noCurrentPublicMode = true;
        s.faults.modeCountOverride = 100000;
        s.faults.currentModeNumberOverride = -1;
        s.modes[3].descriptionFails = true;
        s.modes[4].scale = std::nanf("");
    });
    EXPECT_FALSE(cg::CGDisplayCopyAllDisplayModes(2, {}).isArray());
    EXPECT_EQ(cg::CGDisplayCopyDisplayMode(2), nullptr);
    int32_t n = 0;
    EXPECT_EQ(count(2, &n), 0);
    // The override count comes back with a success status even though the table has far fewer
    // records.
    EXPECT_EQ(n, 100000);
    int32_t cur = 7;
    EXPECT_EQ(current(2, &cur), 0);
    EXPECT_EQ(cur, -1);
    priv::VLModesD4 rec{};
    EXPECT_NE(describe(2, 3, &rec, 212), 0);
    // A NaN scale does not make the description fail; the NaN is copied into the record unchanged.
    EXPECT_EQ(describe(2, 4, &rec, 212), 0);
    float scale;
    std::memcpy(&scale, rec.bytes + 208, 4);
    EXPECT_TRUE(std::isnan(scale));

    world().updateDisplay(2, [](sim::DisplaySpec& s) {
        // Faults are reset before the second set, so the earlier overrides do not mix with the
        // status errors.
        s.faults = {};
        s.faults.publicList = sim::PublicListFault::Null;
        s.faults.modeCountStatus = 1000;
        s.faults.currentModeStatus = 1001;
    });
    EXPECT_TRUE(cg::CGDisplayCopyAllDisplayModes(2, {}).isNull());
    EXPECT_EQ(count(2, &n), 1000);
    cur = 5;
    EXPECT_EQ(current(2, &cur), 1001);
    EXPECT_EQ(cur, 5); // a failing call leaves the out-parameter alone
}

TEST_F(SimDisplayWorld, EveryDefaultDisplayHasAValidEdidThatAgreesWithItsIdentity)
{
    for (uint32_t id : {1u, 2u, 3u}) {
        SCOPED_TRACE(id);
        const sim::DisplaySpec d = *world().display(id);
        const QByteArray e = d.edid;
        // An EDID here is either a single 128-byte base block or a base block plus one extension.
        ASSERT_TRUE(e.size() == 128 || e.size() == 256);
        EXPECT_EQ(e.left(8), QByteArray::fromHex("00FFFFFFFFFFFF00"));
        // Each 128-byte block's bytes must sum to 0 modulo 256.
        for (int block = 0; block < e.size() / 128; ++block) {
            uint8_t sum = 0;
            for (int i = 0; i < 128; ++i)
                sum = uint8_t(sum + uint8_t(e[block * 128 + i]));
            EXPECT_EQ(sum, 0) << "block " << block;
        }
        // Byte 126 counts extension blocks: a 256-byte EDID has 1, a 128-byte one has 0.
        EXPECT_EQ(uint8_t(e[126]), e.size() / 128 - 1);
        // Vendor bytes 8–9 are big-endian, while model bytes 10–11 are little-endian.
        EXPECT_EQ((uint8_t(e[8]) << 8) | uint8_t(e[9]), cg::CGDisplayVendorNumber(id));
        EXPECT_EQ(uint8_t(e[10]) | (uint8_t(e[11]) << 8), cg::CGDisplayModelNumber(id));
        // The name descriptor carries the product name (up to 13 characters, no trailing blank).
        EXPECT_TRUE(e.contains(QByteArray("\0\0\0\xFC\0", 5) + d.name.left(13).trimmed().toLatin1() + '\n'));

        // The preferred timing is the panel's native 1x size (not a HiDPI backing
        // store), at a rate the panel offers for it.
        const auto b = [&](int i) { return uint32_t(uint8_t(e[54 + i])); };
        // The first detailed timing starts at byte 54; active and blanking sizes are a low byte
        // plus a nibble of byte 4 or 7. For example, b(2) = 0x80 and b(4) = 0x70 give 0x780 =
        // 1920.
        const uint32_t hActive = b(2) | (b(4) >> 4) << 8, hBlank = b(3) | (b(4) & 15) << 8;
        const uint32_t vActive = b(5) | (b(7) >> 4) << 8, vBlank = b(6) | (b(7) & 15) << 8;
        // Native size is the largest-area mode at scale 1.
        uint32_t nativeW = 0, nativeH = 0;
        for (const auto& m : d.modes)
            if (m.scale == 1 && m.width * m.height > nativeW * nativeH)
                nativeW = m.width, nativeH = m.height;
        EXPECT_EQ(hActive, nativeW);
        EXPECT_EQ(vActive, nativeH);
        // Pixel clock is in 10 kHz units, and rate is clock divided by total pixels. For example,
        // 14850 × 10000 / (2200 × 1125) = 60 Hz.
        const double hz = (b(0) | b(1) << 8) * 10000.0 / double((hActive + hBlank) * (vActive + vBlank));
        EXPECT_TRUE(std::any_of(d.modes.begin(), d.modes.end(), [&](const sim::ModeRecord& m) {
            return m.width == nativeW && m.height == nativeH && m.scale == 1 && std::fabs(m.refreshRate - hz) < 0.5;
        })) << hz << " Hz";
        // The range limits announce the fastest rate the table has for that size.
        double fastest = 0;
        for (const auto& m : d.modes)
            if (m.width == nativeW && m.height == nativeH && m.scale == 1)
                fastest = std::max(fastest, m.refreshRate);
        // The second descriptor at byte 72 must be a range-limits block (tag 0xFD), and its byte 6
        // holds the top vertical rate.
        EXPECT_EQ(uint8_t(e[72 + 3]), 0xFD);
        EXPECT_EQ(uint8_t(e[72 + 6]), std::lround(fastest));
    }
    // A three-letter PNP code survives the round trip through a vendor number.
    EXPECT_EQ(sim::pnpCode(sim::vendorFromPnp(QStringLiteral("JXQ"))), QStringLiteral("JXQ"));
}

// Every EDID the default world serves (CoreDisplay and every registry holder) passes
// edid-decode's conformance check, so exported files read as a real monitor's would.
TEST_F(SimDisplayWorld, EveryEdidOfTheDefaultWorldPassesTheConformanceCheck)
{
    // Pairs each served EDID with a label naming where it came from, so a failure report points at
    // its source.
    std::vector<std::pair<std::string, QByteArray>> served;
    for (uint32_t id : world().displayIDs()) {
        const cf::Value info = world().coreDisplayInfoDictionary(id);
        if (const auto e = info[QStringLiteral("IODisplayEDID")].asData())
            served.emplace_back("CoreDisplay, display " + std::to_string(id), *e);
    }
    for (int node = 0; node < world().registryNodeCount(); ++node)
        if (const auto e = world().registryProperty(node, QStringLiteral("EDID")).asData())
            served.emplace_back(world().registryPath(node).toStdString(), *e);
    // With three default displays, CoreDisplay and the registry together must serve at least six
    // EDIDs.
    ASSERT_GE(served.size(), 6u);
    for (const auto& [where, edid] : served) {
        QString report;
        // An empty result means the checker could not run, and the whole test is then skipped
        // rather than failed.
        const auto passed = externalcheck::edidDecodeConforms(edid, &report);
        if (!passed)
            GTEST_SKIP() << "edid-decode is not installed (scripts/install-deps.sh installs it)";
        EXPECT_TRUE(*passed) << where << ":\n" << report.toStdString();
    }
}

TEST_F(SimDisplayWorld, CoreDisplayDictionaryAgreesWithTheRegistryAndTheEdidUuid)
{
    auto create = resolve<priv::CoreDisplayCreateInfoDictionaryFn>(sim::Framework::CoreDisplay,
                                                                   "CoreDisplay_DisplayCreateInfoDictionary");
    ASSERT_TRUE(create);
    for (uint32_t id : {1u, 2u, 3u}) {
        SCOPED_TRACE(id);
        const cf::Value info = create(id);
        ASSERT_TRUE(info.asStringKeyedDictionary());
        // Each display's framebuffer is a registry node with a positive index.
        const int fb = world().framebufferNode(id);
        ASSERT_GT(fb, 0);
        EXPECT_EQ(info[QStringLiteral("IODisplayLocation")].asString(), world().registryPath(fb));
        const sim::DisplaySpec d = *world().display(id);
        auto names = info[QStringLiteral("DisplayProductName")].asStringToStringDictionary();
        ASSERT_TRUE(names);
        // The product-name dictionary's first entry is the en_US name from the display spec.
        EXPECT_EQ(names->front(), (std::pair<QString, QString>{QStringLiteral("en_US"), d.name}));
        EXPECT_EQ(info[QStringLiteral("IODisplayEDID")].asData(), d.edid);

        // The four fragments of the framebuffer's "EDID UUID" that DDC discovery compares.
        const QString uuid = *world().registryProperty(fb, QStringLiteral("EDID UUID")).asString();
        auto num = [&](const char* key) { return *info[QLatin1String(key)].asInt64(); };
        EXPECT_EQ(uuid.mid(0, 4), QStringLiteral("%1").arg(num("DisplayVendorID"), 4, 16, QLatin1Char('0')).toUpper());
        const int64_t product = num("DisplayProductID");
        EXPECT_EQ(uuid.mid(4, 4), QStringLiteral("%1%2")
                                      .arg(product & 0xFF, 2, 16, QLatin1Char('0'))
                                      .arg(product >> 8, 2, 16, QLatin1Char('0'))
                                      .toUpper());
        EXPECT_EQ(uuid.mid(19, 4), QStringLiteral("%1%2")
                                       .arg(num("DisplayWeekManufacture"), 2, 16, QLatin1Char('0'))
                                       .arg(num("DisplayYearManufacture") - 1990, 2, 16, QLatin1Char('0'))
                                       .toUpper());
        EXPECT_EQ(uuid.mid(30, 4), QStringLiteral("%1%2")
                                       .arg(num("DisplayHorizontalImageSize") / 10, 2, 16, QLatin1Char('0'))
                                       .arg(num("DisplayVerticalImageSize") / 10, 2, 16, QLatin1Char('0'))
                                       .toUpper());
    }
}

TEST_F(SimDisplayWorld, CoreDisplayFaultsReplaceRemoveOrAddKeys)
{
    auto create = resolve<priv::CoreDisplayCreateInfoDictionaryFn>(sim::Framework::CoreDisplay,
                                                                   "CoreDisplay_DisplayCreateInfoDictionary");
    // Removes the EDID key and replaces the location string with an integer of the same name.
    world().updateDisplay(2, [](sim::DisplaySpec& s) {
        s.faults.coreDisplayRemovedKeys = {QStringLiteral("IODisplayEDID")};
        s.faults.coreDisplayExtraKeys = {{QStringLiteral("IODisplayLocation"), cf::Value::integer(7)}};
    });
    cf::Value info = create(2);
    EXPECT_FALSE(info.contains(QStringLiteral("IODisplayEDID")));
    // The location is now an integer, so reading it as a string gives nothing.
    EXPECT_FALSE(info[QStringLiteral("IODisplayLocation")].asString());

    cf::Value::Dictionary odd;
    // An integer key keeps the value a dictionary but stops it being string-keyed.
    odd.emplace_back(cf::Value::integer(1), cf::Value::string(QStringLiteral("x")));
    world().updateDisplay(2, [&](sim::DisplaySpec& s) { s.faults.coreDisplayOverride = cf::Value::dictionary(odd); });
    info = create(2);
    EXPECT_TRUE(info.isDictionary());
    EXPECT_FALSE(info.asStringKeyedDictionary());
    // An unknown display ID yields a null value instead of a dictionary.
    EXPECT_TRUE(create(42).isNull());
}

TEST_F(SimDisplayWorld, DisplayServicesReadsAndWritesTheBuiltInPanelOnly)
{
    auto get = resolve<priv::DisplayServicesGetBrightnessFn>(sim::Framework::DisplayServices,
                                                             "DisplayServicesGetBrightness");
    auto set = resolve<priv::DisplayServicesSetBrightnessFn>(sim::Framework::DisplayServices,
                                                             "DisplayServicesSetBrightness");
    auto can = resolve<priv::DisplayServicesCanChangeBrightnessFn>(sim::Framework::DisplayServices,
                                                                   "DisplayServicesCanChangeBrightness");
    ASSERT_TRUE(get && set && can);
    float level = -1;
    EXPECT_TRUE(can(1));
    EXPECT_EQ(get(1, &level), 0);
    // The built-in panel starts at brightness 0.7.
    EXPECT_FLOAT_EQ(level, 0.7f);
    EXPECT_EQ(set(1, 0.25f), 0);
    EXPECT_EQ(get(1, &level), 0);
    EXPECT_FLOAT_EQ(level, 0.25f);
    // A request above 1 succeeds and the stored level is clamped to 1.0.
    EXPECT_EQ(set(1, 3.0f), 0); // clamped like the hardware
    EXPECT_EQ(get(1, &level), 0);
    EXPECT_FLOAT_EQ(level, 1.0f);

    // External displays cannot change brightness, and both get and set report errors for them.
    EXPECT_FALSE(can(2));
    EXPECT_NE(get(2, &level), 0);
    EXPECT_NE(set(2, 0.5f), 0);

    // Faults make can-change answer false, store a NaN level and make set return status 5.
    world().updateDisplay(1, [](sim::DisplaySpec& s) {
        s.brightness.canChangeAnswer = false;
        s.brightness.level = std::nanf("");
        s.brightness.setStatus = 5;
    });
    EXPECT_FALSE(can(1));
    // Reading the NaN level still succeeds; the NaN is handed back as it is.
    EXPECT_EQ(get(1, &level), 0);
    EXPECT_TRUE(std::isnan(level));
    EXPECT_EQ(set(1, 0.5f), 5);
}

TEST_F(SimDisplayWorld, ScreensAreInAppKitCoordinatesWithTheMainScreenFirst)
{
    auto screens = appkit::NSScreen_screens();
    ASSERT_EQ(screens.size(), 3u);
    EXPECT_EQ(screens[0].deviceDescription[QStringLiteral("NSScreenNumber")].asUInt32Bits(), 1u);
    EXPECT_EQ(screens[0].frame, (cg::CGRect{{0, 0}, {1512, 982}}));
    // The visible frame is 38 points shorter than the full frame, with the same origin.
    EXPECT_EQ(screens[0].visibleFrame, (cg::CGRect{{0, 0}, {1512, 982 - 38}}));
    // Only the built-in panel reports an EDR potential above 1; the 4K monitor reports exactly
    // 1.0.
    EXPECT_GT(screens[0].maximumPotentialExtendedDynamicRangeColorComponentValue, 1.0);
    EXPECT_EQ(screens[0].localizedName, QStringLiteral("Built-in XDR Display"));
    // The 4K monitor's top edge lines up with the panel's: y up from the panel's bottom.
    EXPECT_EQ(screens[1].frame, (cg::CGRect{{1512, 982 - 1080}, {1920, 1080}}));
    EXPECT_EQ(screens[1].maximumPotentialExtendedDynamicRangeColorComponentValue, 1.0);
    ASSERT_TRUE(appkit::NSScreen_main());
    EXPECT_EQ(appkit::NSScreen_main()->frame, screens[0].frame);

    // Display 2's screen gets a non-numeric screen number, no name and a NaN EDR value, and
    // display 3's screen is removed.
    world().updateDisplay(2, [](sim::DisplaySpec& s) {
        s.screen.screenNumber = sim::ScreenNumberKind::NotANumber;
        s.screen.localizedName = QString();
        s.screen.edrPotential = std::nan("");
    });
    world().updateDisplay(3, [](sim::DisplaySpec& s) { s.screen.present = false; });
    screens = appkit::NSScreen_screens();
    ASSERT_EQ(screens.size(), 2u);
    // With display 3's screen gone, index 1 is display 2's screen.
    EXPECT_FALSE(screens[1].deviceDescription[QStringLiteral("NSScreenNumber")].isNumber());
    EXPECT_TRUE(screens[1].localizedName.isEmpty());
    EXPECT_TRUE(std::isnan(screens[1].maximumPotentialExtendedDynamicRangeColorComponentValue));

    // No main screen makes NSScreen_main empty; no screens empties the list.
    world().setFaults([](sim::Faults& f) { f.noMainScreen = true; });
    EXPECT_FALSE(appkit::NSScreen_main());
    world().setFaults([](sim::Faults& f) { f.noScreens = true; });
    EXPECT_TRUE(appkit::NSScreen_screens().empty());

    // A point on the top edge counts as inside, while points on the bottom edge or right edge do
    // not.
    EXPECT_TRUE(appkit::NSMouseInRect({10, 982}, {{0, 0}, {1512, 982}}));
    EXPECT_FALSE(appkit::NSMouseInRect({10, 0}, {{0, 0}, {1512, 982}}));
    EXPECT_FALSE(appkit::NSMouseInRect({1512, 10}, {{0, 0}, {1512, 982}}));
}

TEST_F(SimDisplayWorld, PointerIsTheRealOneUnlessATestPlacedIt)
{
    // The destructor clears the pointer source even when an assertion ends the test early.
    struct SourceGuard {
        ~SourceGuard() { appkit::setPointerLocationSource({}); }
    } guard;
    // The default pointer sits at the main display's centre: 1512 / 2 and 982 / 2.
    const cg::CGPoint centre{756, 491};
    EXPECT_EQ(appkit::NSEvent_mouseLocation(), centre);
    std::optional<cg::CGPoint> real = cg::CGPoint{2000, 500};
    // The lambda captures real by reference, so later changes to it are seen by every query.
    appkit::setPointerLocationSource([&] { return real; });
    EXPECT_EQ(appkit::NSEvent_mouseLocation(), *real);
    real.reset(); // the window side cannot tell
    EXPECT_EQ(appkit::NSEvent_mouseLocation(), centre);
    real = cg::CGPoint{2000, 500};
    // A location placed through the world wins over the source, even while the source has a value.
    world().setMouseLocation({5, 5});
    EXPECT_EQ(appkit::NSEvent_mouseLocation(), (cg::CGPoint{5, 5}));
}

TEST_F(SimDisplayWorld, LoaderExportsEachNameFromItsOwnFrameworkAndHonoursFaults)
{
    const auto cg = dl::dlopen(sim::frameworkPath(sim::Framework::CoreGraphics), dl::RTLD_LAZY);
    const auto sky = dl::dlopen(sim::frameworkPath(sim::Framework::SkyLight), dl::RTLD_LAZY);
    ASSERT_TRUE(cg && sky);
    // An unknown library path cannot be opened.
    EXPECT_EQ(dl::dlopen("/usr/lib/libnothing.dylib", dl::RTLD_LAZY), nullptr);
    // Each framework exports only its own names: CGS names from CoreGraphics, SLS names from
    // SkyLight, and no DisplayServices names from CoreGraphics.
    EXPECT_TRUE(dl::dlsym(cg, "CGSConfigureDisplayMode"));
    EXPECT_FALSE(dl::dlsym(cg, "SLSConfigureDisplayMode"));
    EXPECT_TRUE(dl::dlsym(sky, "SLSConfigureDisplayMode"));
    EXPECT_FALSE(dl::dlsym(cg, "DisplayServicesGetBrightness"));

    // Every (framework, name) pair is its own address, so a resolver's choice is visible.
    world().setSymbolExported(sim::Framework::CoreGraphics, QStringLiteral("SLSConfigureDisplayMode"), true);
    world().setSymbolExported(sim::Framework::SkyLight, QStringLiteral("CGSConfigureDisplayMode"), true);
    void* a = dl::dlsym(cg, "SLSConfigureDisplayMode");
    void* b = dl::dlsym(sky, "CGSConfigureDisplayMode");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(sim::exportedSymbolAt(a),
              std::make_pair(sim::Framework::CoreGraphics, QStringLiteral("SLSConfigureDisplayMode")));
    EXPECT_EQ(sim::exportedSymbolAt(b),
              std::make_pair(sim::Framework::SkyLight, QStringLiteral("CGSConfigureDisplayMode")));

    // MonitorPanel fails to open, yet the MPDisplay class can still be found.
    world().setFrameworkOpens(sim::Framework::MonitorPanel, false);
    EXPECT_EQ(dl::dlopen(sim::frameworkPath(sim::Framework::MonitorPanel), dl::RTLD_LAZY), nullptr);
    EXPECT_TRUE(objc::NSClassFromString(QStringLiteral("MPDisplay"))); // defined by some loaded image

    // Removing one selector leaves the class method alloc in place; alloc is never an instance
    // method.
    world().setMPDisplaySelectorPresent(QStringLiteral("setOrientation:"), false);
    auto cls = objc::NSClassFromString(QStringLiteral("MPDisplay"));
    EXPECT_TRUE(objc::class_getClassMethod(cls, "alloc"));
    EXPECT_FALSE(objc::class_getInstanceMethod(cls, "setOrientation:"));
    EXPECT_FALSE(objc::class_getInstanceMethod(cls, "alloc"));
    // Removing the class makes lookup by name fail.
    world().setMPDisplayClassPresent(false);
    EXPECT_FALSE(objc::NSClassFromString(QStringLiteral("MPDisplay")));
}
