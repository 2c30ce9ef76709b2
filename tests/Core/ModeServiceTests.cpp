/*
 * Checks ModeService against the simulated world's display 5, an external monitor whose mode table
 * has five entries: public modes 0, 1 and 3, and entries 2 and 4 that only the private table
 * lists. The fixture tests read the public list, the private table listing and its fallbacks, and
 * the current mode. They also switch modes by target or by number and check the configuration
 * calls the world logs for each attempt. Two fixture-free tests pin ModeService::sortModes: the
 * order by size, HiDPI, rate and depth, and that the result is the same for every input
 * permutation.
 */
#include "Core/ModeService.h"
#include "CoreTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <algorithm>

using namespace velmora;

namespace {

// Reduces a mode list to its ids in list order, so a whole listing, order included, is compared in
// one assertion.
QStringList ids(const std::vector<DisplayModeInfo>& modes)
{
    QStringList out;
    for (const DisplayModeInfo& m : modes)
        out << m.id;
    return out;
}

// Linear search by modeNumber. The pointer points into the given vector, so it is valid only while
// that vector lives unchanged; null when no entry has the number.
const DisplayModeInfo* findNumber(const std::vector<DisplayModeInfo>& modes, int32_t number)
{
    for (const DisplayModeInfo& m : modes) {
        if (m.modeNumber == number)
            return &m;
    }
    return nullptr;
}

// Each test gets a fresh world from WorldTest with the external monitor registered as display 5
// before any ModeService call.
class ModeServiceTest : public coretest::WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        world->addDisplay(coretest::externalMonitor(5));
    }

    // The world's own current table index, the value that setMode and setModeByNumber must change.
    int32_t worldCurrentMode() const { return world->display(5)->currentMode; }

    // Default-constructed service. Tests that need a service lacking some private functions build
    // their own over a PrivateAPIBridge made after those symbols are withdrawn.
    ModeService service;
};

TEST_F(ModeServiceTest, PublicModesAreConvertedSortedAndMarkCurrent)
{
    // The list is sorted largest first, so 3 (2560x1440) leads, and the private-only entries 2 and
    // 4 are absent.
    const std::vector<DisplayModeInfo> modes = service.publicModes(5);
    EXPECT_EQ(ids(modes), QStringList({"3-2560x1440-2560x1440-60-lodpi", "0-1920x1080-1920x1080-60-lodpi",
                                       "1-1280x720-1280x720-60-lodpi"}));
    for (const DisplayModeInfo& m : modes) {
        EXPECT_EQ(m.bitDepth, 8);
        EXPECT_EQ(m.flags, 0u);
        EXPECT_FALSE(m.isHiddenPrivateMode);
        EXPECT_FALSE(m.isNative);
        // Only mode 0, the world's current mode, is marked current.
        EXPECT_EQ(m.isCurrent, m.modeNumber == 0) << m.id.toStdString();
    }
    // Without the hidden flag, allModes gives exactly the public list, order included.
    EXPECT_EQ(ids(service.allModes(5, false)), ids(modes));
    // An unknown display yields an empty list, not an error.
    EXPECT_TRUE(service.publicModes(99).empty());
}

TEST_F(ModeServiceTest, HiddenListingIsThePrivateTableWithTableOnlyModesFlagged)
{
    // The hidden listing sorts 2 (1920x1080 HiDPI) before 4 (120 Hz) before 0 (60 Hz): at equal
    // size HiDPI ranks first, then the higher rate.
    const std::vector<DisplayModeInfo> modes = service.allModes(5, true);
    EXPECT_EQ(ids(modes),
              QStringList({"3-2560x1440-2560x1440-60-lodpi", "2-1920x1080-3840x2160-60-hidpi",
                           "4-1920x1080-1920x1080-120-lodpi", "0-1920x1080-1920x1080-60-lodpi",
                           "1-1280x720-1280x720-60-lodpi"}));
    for (const DisplayModeInfo& m : modes) {
        // isHiddenPrivateMode marks exactly the entries that the public list lacks.
        EXPECT_EQ(m.isHiddenPrivateMode, m.modeNumber == 2 || m.modeNumber == 4) << m.id.toStdString();
        EXPECT_EQ(m.isCurrent, m.modeNumber == 0) << m.id.toStdString();
    }
    const DisplayModeInfo* hidpi = findNumber(modes, 2);
    ASSERT_TRUE(hidpi);
    // A scale of 2 takes 1920x1080 to a pixel size of 3840x2160, and the mode is HiDPI.
    EXPECT_DOUBLE_EQ(hidpi->scaleFactor, 2.0);
    EXPECT_TRUE(hidpi->isHiDPI);
}

TEST_F(ModeServiceTest, PrivateRecordScaleRules)
{
    // The five records are appended after the existing five entries, so they take table indices 5
    // to 9, as the trailing notes say.
    world->updateDisplay(5, [](sim::DisplaySpec& spec) {
        spec.modes.push_back(sim::hiddenMode(1024, 768, 0.0f, 60));                                       // 5
        spec.modes.push_back(sim::hiddenMode(1000, 700, std::numeric_limits<float>::quiet_NaN(), 60));     // 6
        spec.modes.push_back(sim::publicMode(1601, 901, 1.25f, 60));                                      // 7
        spec.modes.push_back(sim::hiddenMode(800, 600, 1.5f, 60));                                        // 8
        spec.modes.push_back(sim::hiddenMode(1603, 903, 1.25f, 60));                                      // 9
    });
    const std::vector<DisplayModeInfo> all = service.allModes(5, true);
    struct Case {
        int32_t number;
        int64_t pixelWidth, pixelHeight;
        double scale;
        bool hiDPI;
    };
    // In the private table HiDPI follows the scale, not the size: 1.5 counts and 1.25 does not,
    // though both enlarge the pixel size. A scale of 0 or NaN acts as 1, so the pixel size equals
    // the logical size.
    const Case cases[] = {
        {5, 1024, 768, 1.0, false},
        {6, 1000, 700, 1.0, false},
        {7, 2001, 1126, 1.25, false}, // 1601 × 1.25 = 2001.25, 901 × 1.25 = 1126.25
        {8, 1200, 900, 1.5, true},
        {9, 2004, 1129, 1.25, false}, // 2003.75 and 1128.75 round up, not down
    };
    for (const Case& c : cases) {
        // Labels each failure with the table index under test.
        SCOPED_TRACE(c.number);
        const DisplayModeInfo* m = findNumber(all, c.number);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->pixelWidth, c.pixelWidth);
        EXPECT_EQ(m->pixelHeight, c.pixelHeight);
        EXPECT_DOUBLE_EQ(m->scaleFactor, c.scale);
        EXPECT_EQ(m->isHiDPI, c.hiDPI);
    }
    // The same entry in the public list is HiDPI: its width is below its pixel width.
    const std::vector<DisplayModeInfo> publicList = service.publicModes(5);
    const DisplayModeInfo* publicScaled = findNumber(publicList, 7);
    ASSERT_TRUE(publicScaled);
    EXPECT_TRUE(publicScaled->isHiDPI);
    // The id suffix follows the same HiDPI decision as the flag.
    EXPECT_TRUE(publicScaled->id.endsWith(QLatin1String("-hidpi")));
}

TEST_F(ModeServiceTest, UnusableRecordsAreSkipped)
{
    world->updateDisplay(5, [](sim::DisplaySpec& spec) {
        spec.modes.push_back(sim::hiddenMode(0, 768, 1.0f, 60));  // 5: no width
        spec.modes.push_back(sim::hiddenMode(1024, 0, 1.0f, 60)); // 6: no height
        sim::ModeRecord failing = sim::hiddenMode(640, 480, 1.0f, 60);
        // Fails the world's private description call for this one record only.
        failing.descriptionFails = true;
        spec.modes.push_back(failing); // 7
    });
    const std::vector<DisplayModeInfo> all = service.allModes(5, true);
    // Only the five original entries remain. Records with a zero side or a failing description are
    // dropped, not listed with zero or default values.
    EXPECT_EQ(all.size(), 5u);
    for (int32_t skipped : {5, 6, 7})
        EXPECT_FALSE(findNumber(all, skipped)) << skipped;
}

TEST_F(ModeServiceTest, HiddenListingFallsBackToThePublicList)
{
    const QStringList publicIds = ids(service.publicModes(5));
    struct Case {
        const char* what;
        std::function<void(sim::DisplayFaults&)> fault;
    };
    const Case cases[] = {
        {"count fails", [](sim::DisplayFaults& f) { f.modeCountStatus = 1000; }},
        {"count is 0", [](sim::DisplayFaults& f) { f.modeCountOverride = 0; }},
        {"negative count", [](sim::DisplayFaults& f) { f.modeCountOverride = -3; }},
        {"every description fails", [](sim::DisplayFaults& f) { f.allDescriptionsFail = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        world->updateDisplay(5, [&](sim::DisplaySpec& spec) {
            // Faults are cleared each round, so only the current case's fault is active.
            spec.faults = {};
            c.fault(spec.faults);
        });
        // Each kind of private-table failure makes the hidden listing return exactly the public
        // list, not an empty or partial one.
        EXPECT_EQ(ids(service.allModes(5, true)), publicIds);
    }
}

TEST_F(ModeServiceTest, HiddenListingWithoutPrivateFunctionsIsThePublicList)
{
    // Withdrawing either function, counting or describing, under both the CGS and SLS names in
    // both frameworks is enough to lose the table.
    for (const char* name : {"GetNumberOfDisplayModes", "GetDisplayModeDescriptionOfLength"}) {
        SCOPED_TRACE(name);
        const auto setExported = [&](bool exported) {
            for (sim::Framework f : {sim::Framework::CoreGraphics, sim::Framework::SkyLight}) {
                world->setSymbolExported(f, QStringLiteral("CGS") + QLatin1String(name), exported);
                world->setSymbolExported(f, QStringLiteral("SLS") + QLatin1String(name), exported);
            }
        };
        setExported(false);
        // The bridge is built after the withdrawal, so it lacks those symbols, and the service
        // below uses it in place of the fixture's.
        const PrivateAPIBridge bridge;
        ModeService withoutTable(bridge);
        EXPECT_EQ(ids(withoutTable.allModes(5, true)), ids(withoutTable.publicModes(5)));
        // Restores the exports so the next name in the loop is tested alone.
        setExported(true);
    }
}

TEST_F(ModeServiceTest, AbsurdTableCountStillListsTheRealModes)
{
    // The count is reported as two billion, yet the listing holds only the five entries the table
    // actually describes.
    world->updateDisplay(5, [](sim::DisplaySpec& spec) { spec.faults.modeCountOverride = 2'000'000'000; });
    EXPECT_EQ(service.allModes(5, true).size(), 5u);
}

TEST_F(ModeServiceTest, CurrentModePrefersThePrivateNumberAndFallsBackToThePublicMode)
{
    // Entry 2 exists only in the private table. currentMode still returns it, because the private
    // current number is consulted first.
    world->updateDisplay(5, [](sim::DisplaySpec& spec) { spec.currentMode = 2; });
    std::optional<DisplayModeInfo> current = service.currentMode(5);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->id, QStringLiteral("2-1920x1080-3840x2160-60-hidpi"));
    EXPECT_TRUE(current->isCurrent);
    EXPECT_FALSE(current->isHiddenPrivateMode); // even though 2 is no public mode

    // Switching to public mode 3 lets each private failure below fall back to the public current
    // mode and still land on 3.
    world->updateDisplay(5, [](sim::DisplaySpec& spec) { spec.currentMode = 3; });
    struct Case {
        const char* what;
        std::function<void(sim::DisplaySpec&)> fault;
    };
    const Case cases[] = {
        {"current call fails", [](sim::DisplaySpec& s) { s.faults.currentModeStatus = 1000; }},
        {"current number -1", [](sim::DisplaySpec& s) { s.faults.currentModeNumberOverride = -1; }},
        {"description fails", [](sim::DisplaySpec& s) { s.modes[3].descriptionFails = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        world->updateDisplay(5, [&](sim::DisplaySpec& spec) {
            spec.faults = {};
            // The previous case's description fault is undone as well as the shared faults.
            spec.modes[3].descriptionFails = false;
            c.fault(spec);
        });
        current = service.currentMode(5);
        ASSERT_TRUE(current);
        EXPECT_EQ(current->id, QStringLiteral("3-2560x1440-2560x1440-60-lodpi"));
        EXPECT_TRUE(current->isCurrent);
        // The public fallback still fills in the bit depth.
        EXPECT_EQ(current->bitDepth, 8);
    }

    // With both the private current call and the public current mode unavailable, there is nothing
    // to report.
    world->updateDisplay(5, [](sim::DisplaySpec& spec) {
        spec.faults = {};
        spec.faults.currentModeStatus = 1000;
        spec.faults.noCurrentPublicMode = true;
    });
    EXPECT_FALSE(service.currentMode(5));
    EXPECT_FALSE(service.currentMode(99));
}

TEST_F(ModeServiceTest, SetModeMatchesThePublicListBySizeHiDPIAndRate)
{
    struct Case {
        const char* what;
        DisplayModeInfo target;
        int32_t expectedIndex;
    };
    // The constructor arguments are number, width, height, pixel width, pixel height, rate, depth,
    // HiDPI, scale, three flags and a final 0; expectedIndex is the table entry that ends up
    // current. 60.9 Hz matches a 60 Hz mode, but 61 does not, so that target falls back to its
    // number, 0. A size that matches nothing falls back to number 1, and the HiDPI entry 2 is
    // reachable only through the private call.
    const Case cases[] = {
        {"exact", DisplayModeInfo(3, 2560, 1440, 2560, 1440, 60, 8, false, 1, false, false, false, 0), 3},
        {"rate within 1 Hz, number ignored", DisplayModeInfo(77, 1280, 720, 1280, 720, 60.9, 8, false, 1, false, false, false, 0), 1},
        {"rate 0 ignores rates", DisplayModeInfo(77, 2560, 1440, 2560, 1440, 0, 8, false, 1, false, false, false, 0), 3},
        {"no size match: by number", DisplayModeInfo(1, 9999, 9999, 1, 1, 60, 8, false, 1, false, false, false, 0), 1},
        {"rate 1 Hz off: by number", DisplayModeInfo(0, 2560, 1440, 2560, 1440, 61, 8, false, 1, false, false, false, 0), 0},
        {"hidden mode: private call", DisplayModeInfo(2, 1920, 1080, 3840, 2160, 60, 8, true, 2, false, false, true, 0), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from entry 4, so no case can pass by the target already being current.
        world->updateDisplay(5, [](sim::DisplaySpec& spec) { spec.currentMode = 4; });
        world->clearCallLog();
        EXPECT_TRUE(service.setMode(c.target, 5));
        EXPECT_EQ(worldCurrentMode(), c.expectedIndex);
        // The begin and complete counts match, so no successful attempt leaves a transaction open.
        EXPECT_EQ(world->callCount(QStringLiteral("CGBeginDisplayConfiguration")),
                  world->callCount(QStringLiteral("CGCompleteDisplayConfiguration")));
    }
}

TEST_F(ModeServiceTest, FailedTransactionsAreCancelledBeforeTheNextAttempt)
{
    const DisplayModeInfo target(3, 2560, 1440, 2560, 1440, 60, 8, false, 1, false, false, false, 0);

    // The first configure call fails: cancelled, then the number is tried again.
    world->setFaults([](sim::Faults& f) {
        // Only the first configure-mode call fails, so the retry in a fresh transaction succeeds.
        f.transactions.configureErrorOnCall = 1;
        f.transactions.configureErrorKind = sim::ConfigureKind::Mode;
    });
    world->clearCallLog();
    EXPECT_TRUE(service.setMode(target, 5));
    EXPECT_EQ(worldCurrentMode(), 3);
    // The cancel sits between the two begins, so the retry never reuses the transaction whose
    // configure call failed.
    EXPECT_EQ(world->callNames(),
              QStringList({"CGBeginDisplayConfiguration", "CGConfigureDisplayWithDisplayMode",
                           "CGCancelDisplayConfiguration", "CGBeginDisplayConfiguration",
                           "CGConfigureDisplayWithDisplayMode", "CGCompleteDisplayConfiguration"}));

    // Every completion fails: public match, public number and private call are all
    // tried, each in its own transaction, and each one is cancelled.
    world->updateDisplay(5, [](sim::DisplaySpec& spec) { spec.currentMode = 0; });
    world->setFaults([](sim::Faults& f) {
        // Clearing f drops the first part's configure fault, so only the completion error applies.
        f = {};
        f.transactions.completeError = 1004;
    });
    world->clearCallLog();
    EXPECT_FALSE(service.setMode(target, 5));
    EXPECT_EQ(worldCurrentMode(), 0);
    // One begin per route and one cancel for each, none completed.
    EXPECT_EQ(world->callCount(QStringLiteral("CGBeginDisplayConfiguration")), 3);
    EXPECT_EQ(world->callCount(QStringLiteral("CGCancelDisplayConfiguration")), 3);
}

TEST_F(ModeServiceTest, SetModeByNumberTriesThePublicIdThenThePrivateCall)
{
    world->clearCallLog();
    // A negative number is refused before any platform call is logged.
    EXPECT_FALSE(service.setModeByNumber(-1, 5));
    EXPECT_TRUE(world->callLog().empty());

    // Number 1 is a public mode, reached with one public configure call.
    EXPECT_TRUE(service.setModeByNumber(1, 5));
    EXPECT_EQ(worldCurrentMode(), 1);
    EXPECT_EQ(world->callCount(QStringLiteral("CGConfigureDisplayWithDisplayMode")), 1);

    // Entry 4 is private-only, so the public configure count stays at 1 and the private call makes
    // the switch.
    EXPECT_TRUE(service.setModeByNumber(4, 5));
    EXPECT_EQ(worldCurrentMode(), 4);
    EXPECT_EQ(world->callCount(QStringLiteral("CGConfigureDisplayWithDisplayMode")), 1);

    // A failing begin also stops the private route, so that route runs inside a configuration
    // transaction too.
    world->setFaults([](sim::Faults& f) { f.transactions.beginError = 1000; });
    EXPECT_FALSE(service.setModeByNumber(2, 5));
    EXPECT_EQ(worldCurrentMode(), 4);
}

TEST_F(ModeServiceTest, SetModeByNumberWithoutThePrivateCallOnlyReachesPublicModes)
{
    for (sim::Framework f : {sim::Framework::CoreGraphics, sim::Framework::SkyLight}) {
        world->setSymbolExported(f, QStringLiteral("CGSConfigureDisplayMode"), false);
        world->setSymbolExported(f, QStringLiteral("SLSConfigureDisplayMode"), false);
    }
    // The bridge is made after the private configure symbols are withdrawn everywhere.
    const PrivateAPIBridge bridge;
    ModeService publicOnly(bridge);
    // Private-only entry 2 has no remaining route.
    EXPECT_FALSE(publicOnly.setModeByNumber(2, 5));
    // Public mode 3 still switches through the public transaction.
    EXPECT_TRUE(publicOnly.setModeByNumber(3, 5));
    EXPECT_EQ(worldCurrentMode(), 3);
}

TEST(ModeServiceSort, OrdersBySizeHiDPIRateThenDepthAndIsStable)
{
    // Builds a mode whose pixel size equals its logical size, at scale 1, so only the sort keys
    // vary.
    const auto mode = [](int32_t n, int64_t w, int64_t h, bool hiDPI, double rate, int64_t depth) {
        return DisplayModeInfo(n, w, h, w, h, rate, depth, hiDPI, 1, false, false, false, 0);
    };
    struct Case {
        const char* what;
        std::vector<DisplayModeInfo> input;
        std::vector<int32_t> expectedOrder;
    };
    // In the third case, 59.94 is within 0.1 Hz of 60, so depth 10 beats 8. In the last case, all
    // rates fall within the tolerance at equal depth, so the sort keeps the input order.
    const Case cases[] = {
        {"wider, then taller, then HiDPI",
         {mode(1, 1280, 800, false, 60, 8), mode(2, 1920, 1080, false, 60, 8), mode(3, 1920, 1200, false, 60, 8),
          mode(4, 1920, 1200, true, 60, 8)},
         {4, 3, 2, 1}},
        {"rates more than 0.1 Hz apart: higher first",
         {mode(1, 1920, 1080, false, 59.8, 8), mode(2, 1920, 1080, false, 60, 8)},
         {2, 1}},
        {"rates within 0.1 Hz: larger depth first",
         {mode(1, 1920, 1080, false, 60, 8), mode(2, 1920, 1080, false, 59.94, 10)},
         {2, 1}},
        {"otherwise production order",
         {mode(1, 1920, 1080, false, 60, 8), mode(2, 1920, 1080, false, 59.94, 8), mode(3, 1920, 1080, false, 60, 8)},
         {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DisplayModeInfo> modes = c.input;
        // sortModes is static and sorts the vector in place.
        ModeService::sortModes(modes);
        std::vector<int32_t> order;
        for (const DisplayModeInfo& m : modes)
            order.push_back(m.modeNumber);
        EXPECT_EQ(order, c.expectedOrder);
    }
}

TEST(ModeServiceSort, IsAValidOrderingWhereTheToleranceChains)
{
    const auto mode = [](int32_t n, double rate, int64_t depth) {
        return DisplayModeInfo(n, 1920, 1080, 1920, 1080, rate, depth, false, 1, false, false, false, 0);
    };
    struct Case {
        const char* what;
        std::vector<DisplayModeInfo> input;
        std::vector<int32_t> expectedOrder;
    };
    // In the first case, 60 and 59.95 form one band where depth 10 (mode 4) beats 8 (mode 3); 59.8
    // and then 50 follow.
    const Case cases[] = {
        // The tolerance splits these consistently: {60, 59.95}, {59.8}, {50}.
        {"consistent classes keep the rule's order",
         {mode(1, 50, 12), mode(2, 59.8, 10), mode(3, 60, 8), mode(4, 59.95, 10)},
         {4, 3, 2, 1}},
        // 60 and 59.9 are apart, 59.95 is near both: one band, ordered by depth.
        {"a chain of near rates is one band", {mode(1, 60, 8), mode(2, 59.95, 10), mode(3, 59.9, 12)}, {3, 2, 1}},
        // Near every rate by the tolerance, so the rule alone would go round in a circle.
        {"a rate that is not a number comes last",
         {mode(1, std::nan(""), 8), mode(2, 30, 10), mode(3, 60, 4)},
         {3, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every element differs, so a valid ordering gives one result whatever the input order.
        std::vector<size_t> perm(c.input.size());
        // perm starts in ascending order, so next_permutation visits every ordering: 24 for four
        // elements, 6 for three.
        std::iota(perm.begin(), perm.end(), size_t(0));
        do {
            std::vector<DisplayModeInfo> modes;
            for (size_t i : perm)
                modes.push_back(c.input[i]);
            // The same mode values are sorted in each permutation's order.
            ModeService::sortModes(modes);
            std::vector<int32_t> order;
            for (const DisplayModeInfo& m : modes)
                order.push_back(m.modeNumber);
            EXPECT_EQ(order, c.expectedOrder);
        } while (std::next_permutation(perm.begin(), perm.end()));
    }
}

TEST_F(ModeServiceTest, HiddenFlagsFollowPublicIDsNotTableIndicesWhenTheyDiffer)
{
    // As real drivers do: the public modes carry IODisplayModeIDs of their own, and one
    // of them happens to equal the index of a table-only mode.
    world->updateDisplay(5, [](sim::DisplaySpec& spec) {
        // Public modes 0, 1 and 3 get public IDs 100, 4 and 103.
        spec.modes[0].ioDisplayModeID = 100;
        spec.modes[1].ioDisplayModeID = 4; // index 4 is the hidden 120 Hz mode
        spec.modes[3].ioDisplayModeID = 103;
    });
    // The hidden listing numbers entries by table index 0 to 4. An entry is flagged hidden when
    // its index is not a public ID, so index 4, which equals public ID 4, counts as public.
    const std::vector<DisplayModeInfo> all = service.allModes(5, true);
    ASSERT_EQ(all.size(), 5u);
    for (const DisplayModeInfo& m : all)
        EXPECT_EQ(m.isHiddenPrivateMode, m.modeNumber != 4) << m.id.toStdString(); // table indices 0-3 are no public ID
    const std::vector<DisplayModeInfo> publicList = service.publicModes(5);
    std::vector<int32_t> publicNumbers;
    for (const DisplayModeInfo& m : publicList)
        publicNumbers.push_back(m.modeNumber);
    // The public list carries public IDs in sorted order: 103 (2560x1440), 100 (1920x1080), 4
    // (1280x720).
    EXPECT_EQ(publicNumbers, (std::vector<int32_t>{103, 100, 4}));

    // By number: a public ID goes through the public transaction, a table index that is
    // no public ID through the private call, and each lands on its own table entry.
    world->clearCallLog();
    EXPECT_TRUE(service.setModeByNumber(103, 5));
    EXPECT_EQ(worldCurrentMode(), 3);
    EXPECT_TRUE(service.setModeByNumber(4, 5)); // public ID 4 is table entry 1
    EXPECT_EQ(worldCurrentMode(), 1);
    // Two public transactions so far, one each for public IDs 103 and 4.
    EXPECT_EQ(world->callCount(QStringLiteral("CGConfigureDisplayWithDisplayMode")), 2);
    EXPECT_TRUE(service.setModeByNumber(2, 5)); // no public ID 2: the private call with index 2
    EXPECT_EQ(worldCurrentMode(), 2);
    EXPECT_EQ(world->callCount(QStringLiteral("CGSConfigureDisplayMode")), 1);
}

TEST_F(ModeServiceTest, PublicIdentifierRoundsTheRate)
{
    world->updateDisplay(5, [](sim::DisplaySpec& spec) {
        spec.modes.push_back(sim::hiddenMode(640, 480, 1.0f, 60)); // 5
        spec.modes.push_back(sim::hiddenMode(640, 480, 1.0f, 60)); // 6
        // The two hidden entries put this public mode at table index 7.
        spec.modes.push_back(sim::publicMode(1920, 1080, 1.0f, 59.94)); // 7
    });
    const DisplayModeInfo* m = nullptr;
    const std::vector<DisplayModeInfo> modes = service.publicModes(5);
    m = findNumber(modes, 7);
    ASSERT_TRUE(m);
    // The id shows the rate rounded to 60, while refreshRate keeps 59.94.
    EXPECT_EQ(m->id, QStringLiteral("7-1920x1080-1920x1080-60-lodpi"));
    EXPECT_DOUBLE_EQ(m->refreshRate, 59.94);
}

} // namespace
