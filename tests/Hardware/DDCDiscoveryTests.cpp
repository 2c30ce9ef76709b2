// The registry walk for AV service proxies, scoring a candidate against a display,
// and the one-to-one assignment by score.
#include "Hardware/DDCDiscovery.h"
#include "Platform/Sim/AVService.h"
#include "Platform/Sim/DdcMonitor.h"
#include "Platform/Sim/World.h"

#include <gtest/gtest.h>

using namespace velmora::ddc;
namespace cf = platform::cf;

namespace {

// A display as CoreDisplay describes it, and the registry candidate that belongs to it.
cf::Value coreInfo(std::vector<std::pair<QString, cf::Value>> extra = {})
{
    // Keys keep the order they are given in. This matters where scoring falls back to the first
    // locale of a product-name dictionary.
    cf::Value::Dictionary d;
    for (auto& [k, v] : extra)
        d.emplace_back(cf::Value::string(k), v);
    return cf::Value::dictionary(d);
}

// The six keys from which the UUID fragments are built. The partial case below shows that with
// keys missing, no fragment scores.
cf::Value edidKeys(int vendor, int product, int week, int year, int hsize, int vsize)
{
    return coreInfo({{"DisplayVendorID", cf::Value::integer(vendor)},
                     {"DisplayProductID", cf::Value::integer(product)},
                     {"DisplayWeekManufacture", cf::Value::integer(week)},
                     {"DisplayYearManufacture", cf::Value::integer(year)},
                     {"DisplayHorizontalImageSize", cf::Value::integer(hsize)},
                     {"DisplayVerticalImageSize", cf::Value::integer(vsize)}});
}

// A candidate with a live service object, because assignServices skips a candidate whose service
// is null. Candidates sharing a serviceLocation are assigned at most once between them.
IORegServiceCandidate candidate(int location = 1)
{
    IORegServiceCandidate c;
    c.serviceLocation = location;
    c.avService = std::make_shared<platform::iokit::AVService>(nullptr);
    return c;
}

} // namespace

// Every case scores 2 for the IONameMatched rule, since its first piece, dispext0, is in the proxy
// path. On top of that, a matching display location adds 10, product name 2, serial 2, and vendor
// with model together 3.
TEST(DDCMatchScore, EachRuleScoresItsPoints)
{
    IORegServiceCandidate c = candidate();
    c.ioDisplayLocation = "IOService:/AppleARMPE/dispext0/AppleCLCD2";
    c.productName = "LG HDR 4K";
    c.serialNumber = 0x01020304;
    c.legacyManufacturerID = 0x1E6D;
    c.productID = 0x5B11;
    c.ionameMatched = "dispext0,t8112";
    c.proxyPath = "IOService:/AppleARMPE/dispext0/DCPAVServiceProxy";

    // Wraps the core-info dictionary in an optional, because matchScore also accepts no core info
    // at all.
    const auto info = [](std::vector<std::pair<QString, cf::Value>> kv) { return std::optional(coreInfo(kv)); };
    // The en_US name is chosen even though another locale comes first, and it matches the
    // candidate's name only because case is ignored.
    const cf::Value names = cf::Value::dictionary(
        {{cf::Value::string("ja_JP"), cf::Value::string("other")}, {cf::Value::string("en_US"), cf::Value::string("lg hdr 4k")}});
    const struct {
        const char* what;
        std::optional<cf::Value> info;
        uint32_t vendor, model;
        int expected;
    } cases[] = {
        {"location only", info({{"IODisplayLocation", cf::Value::string(c.ioDisplayLocation)}}), 0, 0, 10 + 2},
        {"location differs", info({{"IODisplayLocation", cf::Value::string("IOService:/x")}}), 0, 0, 2},
        {"product name en_US, ignoring case", info({{"DisplayProductName", names}}), 0, 0, 2 + 2},
        {"serial", info({{"DisplaySerialNumber", cf::Value::integer(0x01020304)}}), 0, 0, 2 + 2},
        {"negative serial", info({{"DisplaySerialNumber", cf::Value::integer(-1)}}), 0, 0, 2},
        {"vendor and model, without core info", std::nullopt, 0x1E6D, 0x5B11, 3 + 2},
        {"vendor 0 never matches", std::nullopt, 0, 0x5B11, 2},
        {"model differs", std::nullopt, 0x1E6D, 0x5B12, 2},
    };
    for (const auto& k : cases)
        EXPECT_EQ(matchScore(k.vendor, k.model, k.info, c), k.expected) << k.what;
}

// Without an en_US entry the first locale's name is used, compared ignoring case, so STUDIO
// matches Studio. An empty candidate name never matches.
TEST(DDCMatchScore, ProductNameFallsBackToFirstLocale)
{
    IORegServiceCandidate c = candidate();
    c.productName = "Studio";
    const cf::Value names = cf::Value::dictionary({{cf::Value::string("de_DE"), cf::Value::string("STUDIO")},
                                                   {cf::Value::string("fr_FR"), cf::Value::string("x")}});
    EXPECT_EQ(matchScore(0, 0, coreInfo({{"DisplayProductName", names}}), c), 2);
    c.productName.clear();
    EXPECT_EQ(matchScore(0, 0, coreInfo({{"DisplayProductName", names}}), c), 0);
}

TEST(DDCMatchScore, IONameMatchedUsesFirstNonEmptyPiece)
{
    IORegServiceCandidate c = candidate();
    // IONameMatched is split at commas, and only its first non-empty piece is looked for in the
    // proxy path, case-sensitively. So ",dispext1,dispext0" scores through dispext1, while
    // "dispext0,dispext1" scores nothing even though dispext1 is in the path.
    c.proxyPath = "IOService:/AppleARMPE/dispext1/DCPAVServiceProxy";
    c.ionameMatched = ",dispext1,dispext0";
    EXPECT_EQ(matchScore(0, 0, std::nullopt, c), 2);
    c.ionameMatched = "dispext0,dispext1";
    EXPECT_EQ(matchScore(0, 0, std::nullopt, c), 0);
    c.ionameMatched = ",,";
    EXPECT_EQ(matchScore(0, 0, std::nullopt, c), 0);
    c.ionameMatched = "DISPEXT1"; // case-sensitive
    EXPECT_EQ(matchScore(0, 0, std::nullopt, c), 0);
}

TEST(DDCMatchScore, EdidFragmentsMatchTheUuidAtTheirOffsets)
{
    // vendor 0x1E6D -> "1E6D" at 0; product 0x5B11 -> "115B" at 4; week 20, year 2022
    // -> "1420" at 19; 600 x 340 mm -> "3C22" at 30 (compared ignoring case).
    IORegServiceCandidate c = candidate();
    c.edidUUID = "1e6d115b-0000-0000-1420-0101003c2278";
    // Each fragment found adds 1, so all four give 4. The year byte is the year minus 1990, so
    // 2022 gives 0x20.
    EXPECT_EQ(matchScore(0, 0, edidKeys(0x1E6D, 0x5B11, 20, 2022, 600, 340), c), 4);
    // A different product ID loses only its own fragment.
    EXPECT_EQ(matchScore(0, 0, edidKeys(0x1E6D, 0x5B12, 20, 2022, 600, 340), c), 3);

    // Zero fields give "0000", which never scores, even where the UUID holds zeros.
    c.edidUUID = "00000000-0000-0000-0000-000000000000";
    // Year 1990 makes the year byte 0, so the week-and-year fragment is 0000 as well and every
    // fragment is zero.
    EXPECT_EQ(matchScore(0, 0, edidKeys(0, 0, 0, 1990, 0, 0), c), 0);

    // A key missing, or a UUID too short for an offset.
    c.edidUUID = "1e6d115b-0000-0000-1420-0101003c2278";
    cf::Value partial = coreInfo({{"DisplayVendorID", cf::Value::integer(0x1E6D)}});
    // With only the vendor key present nothing scores, not even the vendor fragment that does
    // match at offset 0.
    EXPECT_EQ(matchScore(0, 0, partial, c), 0);
    c.edidUUID = "1E6D115B";
    // An eight-character UUID covers only offsets 0 and 4, so vendor and product score, and the
    // week/year and size fragments are skipped.
    EXPECT_EQ(matchScore(0, 0, edidKeys(0x1E6D, 0x5B11, 20, 2022, 600, 340), c), 2);

    // Clamping: image sizes above 2559 mm give FF, a year before 1990 gives 00.
    c.edidUUID = "FFFF0000-0000-0000-0A00-010000FFFF00";
    // Vendor 0x1FFFF still comes out as FFFF and matches at 0; week 10 with year 1980 gives 0A00
    // at 19; and 9999 × 2600 mm gives FFFF at 30. Product 0 gives 0000, which does not count, so
    // the score is 3.
    EXPECT_EQ(matchScore(0, 0, edidKeys(0x1FFFF, 0, 10, 1980, 9999, 2600), c), 3);
}

TEST(DDCAssignment, HigherScoreTakesSharedProxyAndTheOtherGetsItsNextBest)
{
    // Each entry is a display ID, a candidate and its score. Display 20's 12 on proxy 1 beats
    // display 10's 5, so display 10 falls back to proxy 2 at 3.
    const IORegServiceCandidate a = candidate(1), b = candidate(2);
    const auto result = assignServices({
        {10, a, 5}, {10, b, 3}, // display 10 prefers proxy 1
        {20, a, 12},            // display 20 wants proxy 1 more
    });
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result.at(20).avService, a.avService);
    EXPECT_EQ(result.at(10).avService, b.avService);
}

TEST(DDCAssignment, EqualScoresGoToTheDisplayListedFirst)
{
    const IORegServiceCandidate a = candidate(1);
    // There is no second proxy, so the display listed later ends up with no entry at all.
    const auto result = assignServices({{10, a, 3}, {20, a, 3}});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_TRUE(result.count(10));
}

TEST(DDCAssignment, EqualScoresPreferTheEarlierFramebuffer)
{
    const IORegServiceCandidate first = candidate(1), second = candidate(2);
    // On a tie for one display, the lower serviceLocation wins even when it is listed second.
    const auto result = assignServices({{10, second, 3}, {10, first, 3}});
    EXPECT_EQ(result.at(10).avService, first.avService);
}

TEST(DDCAssignment, TwoProxiesOfOneFramebufferAreAssignedOnce)
{
    // Both candidates have location 1, so once one display takes that framebuffer the other
    // candidate is out, even though its service object is a different one.
    const IORegServiceCandidate p1 = candidate(1), p2 = candidate(1);
    const auto result = assignServices({{10, p1, 3}, {20, p2, 3}});
    EXPECT_EQ(result.size(), 1u);
}

TEST(DDCAssignment, CandidateWithoutServiceIsSkippedWithoutTakingItsLocation)
{
    IORegServiceCandidate dead = candidate(1);
    dead.avService = nullptr;
    const IORegServiceCandidate live = candidate(1);
    // The dead candidate's higher score does not reserve location 1, so the live candidate at the
    // same location is still assigned.
    const auto result = assignServices({{10, dead, 9}, {10, live, 3}});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.at(10).avService, live.avService);
}

TEST(DDCAssignment, EntryCarriesCandidateData)
{
    IORegServiceCandidate c = candidate(1);
    c.chipAddress = 0xB7;
    c.productName = "Dell";
    c.ioDisplayLocation = "IOService:/x";
    const auto result = assignServices({{7, c, 3}});
    // The entry copies the display ID and the candidate's chip address, product name and display
    // location.
    const CachedServiceEntry& e = result.at(7);
    EXPECT_EQ(e.displayID, 7u);
    EXPECT_EQ(e.chipAddress, 0xB7u);
    EXPECT_EQ(e.productName, "Dell");
    EXPECT_EQ(e.ioDisplayLocation, "IOService:/x");
}

// ---------------------------------------------------------------- registry walk

namespace {

// Each test gets an empty world, and another empty one is installed afterwards so no registry node
// outlives the test.
class DDCRegistryWalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        world = sim::World::createEmpty();
        sim::World::install(world);
    }
    void TearDown() override { sim::World::install(sim::World::createEmpty()); }

    // Adds a DCPAVServiceProxy with the given Location and a working AV service backed by a
    // simulated DDC monitor. A proxy located "Internal" is not a candidate, as the walk test
    // shows.
    sim::RegistryNodeId proxy(sim::RegistryNodeId parent, const char* location = "External")
    {
        const auto node = world->addRegistryNode(parent, "DCPAVServiceProxy",
                                                 {{"Location", cf::Value::string(location)}});
        world->setAvService(node, true, std::make_shared<sim::DdcMonitor>());
        return node;
    }

    std::shared_ptr<sim::World> world;
};

} // namespace

TEST_F(DDCRegistryWalkTest, ProxiesCarryTheFramebufferBeforeThem)
{
    const auto root = world->registryRoot();
    const auto port0 = world->addRegistryNode(root, "dispext0", {}, "38400000");
    world->addRegistryNode(
        port0, "AppleCLCD2",
        {{"EDID UUID", cf::Value::string("10AC01A0-0000-0000-1420-0103803C2278")},
         {"IONameMatched", cf::Value::string("dispext0,t8112")},
         {"DisplayAttributes",
          cf::makeDictionary({{"ProductAttributes",
                               cf::makeDictionary({{"ManufacturerID", cf::Value::string("DEL")},
                                                   {"ProductName", cf::Value::string("Alpha")},
                                                   {"LegacyManufacturerID", cf::Value::integer(0x10AC)},
                                                   {"ProductID", cf::Value::integer(0xA001)},
                                                   {"SerialNumber", cf::Value::integer(-1)}})}})}});
    // Both proxies follow the framebuffer on port0, so both take its location 1 and its
    // attributes, each with its own service object.
    proxy(port0);
    proxy(port0);                 // a second proxy of the same framebuffer
    proxy(port0, "Internal");     // not a candidate
    const auto port1 = world->addRegistryNode(root, "dispext1");
    // DisplayAttributes here is a string rather than a dictionary. The candidate found after it
    // therefore has no product name and serial 0, but still takes this framebuffer's path.
    world->addRegistryNode(port1, "IOMobileFramebufferShim", {{"DisplayAttributes", cf::Value::string("odd")}});
    const auto bridgeChip = world->addRegistryNode(port1, "dcpext1",
                                                   {{"EPICProviderClass", cf::Value::string("AppleDCPMCDP29XX")}});
    // This proxy sits under a node whose EPICProviderClass is AppleDCPMCDP29XX, and it alone gets
    // chip address 0xB7; the others keep 0x37.
    proxy(bridgeChip);
    // A proxy whose service cannot be created is dropped, which leaves three candidates.
    world->setAvServiceCreationFails(proxy(port1), true);

    const std::vector<IORegServiceCandidate> c = collectIORegCandidates();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].productName, "Alpha");
    EXPECT_EQ(c[0].manufacturerID, "DEL");
    EXPECT_EQ(c[0].legacyManufacturerID, 0x10ACu);
    EXPECT_EQ(c[0].productID, 0xA001u);
    EXPECT_EQ(c[0].serialNumber, 0xFFFFFFFFu); // the number's low 32 bits
    EXPECT_EQ(c[0].ionameMatched, "dispext0,t8112");
    EXPECT_TRUE(c[0].ioDisplayLocation.startsWith("IOService:/")) << c[0].ioDisplayLocation.toStdString();
    EXPECT_TRUE(c[0].ioDisplayLocation.endsWith("/AppleCLCD2"));
    EXPECT_TRUE(c[0].proxyPath.endsWith("/DCPAVServiceProxy"));
    EXPECT_EQ(c[0].serviceLocation, 1);
    EXPECT_EQ(c[1].serviceLocation, 1);
    EXPECT_EQ(c[0].chipAddress, 0x37u);
    EXPECT_NE(c[0].avService, c[1].avService);

    EXPECT_EQ(c[2].serviceLocation, 2);
    EXPECT_EQ(c[2].chipAddress, 0xB7u);
    EXPECT_TRUE(c[2].productName.isEmpty());
    EXPECT_EQ(c[2].serialNumber, 0u);
    EXPECT_TRUE(c[2].ioDisplayLocation.endsWith("/IOMobileFramebufferShim"));

    // Every registry handle the walk opened has been released.
    EXPECT_EQ(world->liveRegistryHandles(), 0);
}

TEST_F(DDCRegistryWalkTest, ProxyBeforeAnyFramebufferGetsALocationOfItsOwn)
{
    // The first proxy comes before any framebuffer and gets location 1 with no display location.
    // The framebuffer after it moves the second proxy to location 2, so the two are never grouped.
    proxy(world->registryRoot());
    world->addRegistryNode(world->registryRoot(), "AppleCLCD2");
    proxy(world->registryRoot());
    const auto c = collectIORegCandidates();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].serviceLocation, 1);
    EXPECT_TRUE(c[0].ioDisplayLocation.isEmpty());
    EXPECT_EQ(c[1].serviceLocation, 2);
}

TEST_F(DDCRegistryWalkTest, UnreadableEntriesFallBackAndFailedIteratorFindsNothing)
{
    const auto fb = world->addRegistryNode(world->registryRoot(), "AppleCLCD2");
    // An unreadable framebuffer path leaves the display location empty. A proxy whose name cannot
    // be read is not recognised and drops out. One with an unreadable parent and path stays, with
    // an empty proxy path and the default chip address 0x37.
    world->setRegistryPathUnreadable(fb, true);
    const auto hidden = proxy(world->registryRoot());
    world->setRegistryNameUnreadable(hidden, true);
    const auto orphan = proxy(world->registryRoot());
    world->setRegistryParentUnreadable(orphan, true);
    world->setRegistryPathUnreadable(orphan, true);
    auto c = collectIORegCandidates();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(c[0].ioDisplayLocation.isEmpty());
    EXPECT_TRUE(c[0].proxyPath.isEmpty());
    EXPECT_EQ(c[0].chipAddress, 0x37u);

    // When the registry iterator cannot be created, the walk returns nothing and still leaks no
    // handle.
    world->setFaults([](sim::Faults& f) { f.registryIteratorFails = true; });
    EXPECT_TRUE(collectIORegCandidates().empty());
    EXPECT_EQ(world->liveRegistryHandles(), 0);
}
