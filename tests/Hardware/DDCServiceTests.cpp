// The DDC service over the simulated default world (built-in panel 1, 4K monitor 2 at
// 0x37, converter monitor 3 at 0xB7), in virtual time.
#include "Core/DisplayManager.h"
#include "Core/PrivateAPIBridge.h"
#include "Hardware/DDCService.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Sim/AVService.h"
#include "Platform/Sim/DdcMonitor.h"
#include "Platform/Sim/World.h"
#include "SimWorldFixture.h"
#include "WorkGate.h"

#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace velmora;
using sim::DdcBusEvent;
using sim::DdcMonitor;

namespace {

// Nanoseconds in a millisecond; the virtual clock and the bus log both count in nanoseconds.
constexpr uint64_t ms = 1'000'000;

// Waits for a future; a hang (a deadlock under test) fails loudly instead of
// stalling the suite.
template <typename T>
T awaitResult(const QFuture<T>& future, double seconds = 20)
{
    // The deadline is on the real clock, because virtual time moves only when the simulation moves
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!future.isFinished()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "DDC work did not finish";
            // Aborting, rather than returning, avoids calling result() on a future that would
            // block forever.
            std::abort();
        }
        // Work that completes through the main queue needs this thread to drain it, or the future
        // would never finish.
        platform::dispatch::drainMainQueue();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return future.result();
}

class DDCServiceTest : public ::testing::Test {
protected:
    // In the default world, monitor 2 reads 50 of 100 and monitor 3 reads 30 of 100 at code 0x10.
    // Neither keeps 0xDF, so a 0xDF read gets an unsupported answer.
    void SetUp() override
    {
        world = sim::World::createDefault();
        sim::World::install(world);
        bridge = std::make_unique<PrivateAPIBridge>();
        service = std::make_unique<DDCService>(*bridge);
        external = world->ddcMonitor(2);
        converter = world->ddcMonitor(3);
        ASSERT_TRUE(external && converter);
        external->setFeature(0x10, {0, 100, 50});
        converter->setFeature(0x10, {0, 100, 30});
        external->removeFeature(0xDF);
        converter->removeFeature(0xDF);
    }
    void TearDown() override
    {
        // The service is destroyed before the world it talks to is replaced.
        service.reset();
        sim::World::waitForReconfigurationDelivery(5.0);
        sim::World::install(sim::World::createEmpty());
    }

    static std::vector<uint64_t> writeTimes(const DdcMonitor& m)
    {
        std::vector<uint64_t> out;
        for (const auto& e : m.busLog())
            if (e.kind == DdcBusEvent::Kind::Write)
                out.push_back(e.timeNanos);
        return out;
    }
    static std::vector<uint64_t> readTimes(const DdcMonitor& m)
    {
        std::vector<uint64_t> out;
        for (const auto& e : m.busLog())
            if (e.kind == DdcBusEvent::Kind::Read)
                out.push_back(e.timeNanos);
        return out;
    }
    // A write whose second byte is 0x01 is a request to read a code, and its third byte is that
    // code. Every attempt is counted, so the list shows retries.
    static std::vector<uint8_t> requestedCodes(const DdcMonitor& m)
    {
        std::vector<uint8_t> out;
        for (const auto& e : m.busLog())
            if (e.kind == DdcBusEvent::Kind::Write && e.bytes.size() >= 3 && e.bytes[1] == 0x01)
                out.push_back(e.bytes[2]);
        return out;
    }

    // Under the virtual clock, time moves only through the simulation's bus delays and
    // advanceNanos, so the timings below are exact.
    platform::clock::ScopedVirtualClock clock;
    std::shared_ptr<sim::World> world;
    std::unique_ptr<PrivateAPIBridge> bridge;
    std::unique_ptr<DDCService> service;
    std::shared_ptr<DdcMonitor> external;
    std::shared_ptr<DdcMonitor> converter;
};

} // namespace

TEST_F(DDCServiceTest, ReadsEachMonitorAtItsChipAddress)
{
    // A successful read also caches that the display answers.
    EXPECT_EQ(awaitResult(service->readVCP(2, 0x10)), (VCPValue{50, 100}));
    EXPECT_EQ(awaitResult(service->readVCP(3, 0x10)), (VCPValue{30, 100}));
    EXPECT_EQ(converter->busLog().front().chipAddress, 0xB7u);
    EXPECT_EQ(external->busLog().front().chipAddress, 0x37u);
    EXPECT_EQ(service->cachedProbeAnswer(2), true);
    EXPECT_EQ(service->cachedProbeAnswer(3), true);
}

TEST_F(DDCServiceTest, WriteChangesTheMonitorValueAndMarksItAnswering)
{
    EXPECT_TRUE(awaitResult(service->writeVCP(2, 0x10, 40)));
    EXPECT_EQ(external->feature(0x10)->current, 40);
    EXPECT_EQ(service->cachedProbeAnswer(2), true);
    EXPECT_EQ(awaitResult(service->readVCP(2, 0x10)), (VCPValue{40, 100}));
}

TEST_F(DDCServiceTest, BuiltInAndUnknownDisplaysEndWithoutTrafficOrChannel)
{
    // Neither the built-in panel nor an unknown ID touches the bus or waits: the virtual clock
    // does not move and no channel is created.
    const uint64_t t0 = clock->monotonicNanos();
    EXPECT_FALSE(awaitResult(service->readVCP(1, 0x10)));
    EXPECT_FALSE(awaitResult(service->writeVCP(1, 0x10, 5)));
    EXPECT_FALSE(awaitResult(service->readVCP(99, 0x10)));
    EXPECT_FALSE(awaitResult(service->writeVCP(99, 0x10, 5)));
    EXPECT_FALSE(service->hasChannel(1));
    EXPECT_FALSE(service->hasChannel(99));
    EXPECT_EQ(clock->monotonicNanos(), t0);
    // EXPECT_FALSE on the optional means no answer is cached at all, unlike EXPECT_EQ(..., false),
    // which means a cached no.
    EXPECT_FALSE(service->cachedProbeAnswer(1));
}

TEST_F(DDCServiceTest, UnsupportedAnswerGivesNothingButMarksDisplayAnswering)
{
    // The missing 0xDF produces one unsupported reply with no retry, and that reply is enough to
    // mark the monitor as answering.
    EXPECT_FALSE(awaitResult(service->readVCP(2, 0xDF)));
    EXPECT_EQ(service->cachedProbeAnswer(2), true);
    EXPECT_EQ(readTimes(*external).size(), 1u);
}

TEST_F(DDCServiceTest, FailedReadOrWriteLeavesProbeCacheAlone)
{
    external->setSilent(true);
    EXPECT_FALSE(awaitResult(service->readVCP(2, 0x10)));
    // A silent monitor costs four bus reads before the read gives up.
    EXPECT_EQ(readTimes(*external).size(), 4u);
    external->setAcknowledging(false);
    EXPECT_FALSE(awaitResult(service->writeVCP(2, 0x10, 1)));
    // Neither failure caches an answer, so a later probe will ask again.
    EXPECT_FALSE(service->cachedProbeAnswer(2));
}

TEST_F(DDCServiceTest, TransactionsOnOneDisplayAreSpaced55msFromTheEndOfTheLast)
{
    awaitResult(service->readVCP(2, 0x10));
    const uint64_t end1 = clock->monotonicNanos();
    external->clearBusLog();

    // The next transaction may start 55 ms after the last one ended. Since 20 ms have passed, it
    // waits 35 ms, and its write appears 10 ms into the transaction, at end1 + 65 ms.
    clock->advanceNanos(20 * ms);
    awaitResult(service->readVCP(2, 0x10)); // waits the remaining 35 ms
    EXPECT_EQ(writeTimes(*external).front(), end1 + 55 * ms + 10 * ms);
    const uint64_t end2 = clock->monotonicNanos();
    external->clearBusLog();

    // After 60 ms, already past the 55 ms spacing, the write goes out without waiting, again 10 ms
    // into its transaction.
    clock->advanceNanos(60 * ms);
    awaitResult(service->writeVCP(2, 0x10, 7)); // no wait
    EXPECT_EQ(writeTimes(*external).front(), end2 + 60 * ms + 10 * ms);
}

TEST_F(DDCServiceTest, DisplaysNeverWaitForEachOther)
{
    awaitResult(service->readVCP(2, 0x10));
    const uint64_t end = clock->monotonicNanos();
    awaitResult(service->readVCP(3, 0x10));
    // Spacing is per display: monitor 3's transaction starts at once, with its write 10 ms in.
    EXPECT_EQ(writeTimes(*converter).front(), end + 10 * ms);
}

TEST_F(DDCServiceTest, SupportProbeAnswersFromCacheTheSecondTime)
{
    // supportsDDC blocks for its answer. On an answering monitor it reads 0x10, and each read
    // attempt sends its request twice.
    EXPECT_TRUE(service->supportsDDC(2));
    EXPECT_EQ(requestedCodes(*external), (std::vector<uint8_t>{0x10, 0x10}));
    external->clearBusLog();
    EXPECT_TRUE(service->supportsDDC(2));
    EXPECT_TRUE(external->busLog().empty());
}

TEST_F(DDCServiceTest, SupportProbeOfSilentMonitorTriesBrightnessThenVersionAfterFullSpacing)
{
    external->setSilent(true);
    const uint64_t t0 = clock->monotonicNanos();
    EXPECT_FALSE(service->supportsDDC(2));
    // Two attempts at 0x10 come first, then one at 0xDF; each unanswered attempt takes 95 ms. The
    // 0xDF read still keeps the 55 ms spacing after the failed 0x10 read, so the probe takes 190 +
    // 55 + 95 = 340 ms.
    EXPECT_EQ(requestedCodes(*external), (std::vector<uint8_t>{0x10, 0x10, 0x10, 0x10, 0xDF, 0xDF}));
    const auto writes = writeTimes(*external);
    // The 0x10 read ends after two failed attempts (190 ms); the 0xDF read starts 55 ms later.
    EXPECT_EQ(writes[4], t0 + 2 * 95 * ms + 55 * ms + 10 * ms);
    EXPECT_EQ(clock->monotonicNanos() - t0, 2 * 95 * ms + 55 * ms + 95 * ms);
    // The no is cached.
    EXPECT_EQ(service->cachedProbeAnswer(2), false);
}

TEST_F(DDCServiceTest, SupportProbeFallsBackToTheVersionCode)
{
    external->setAcceptedChecksum(DdcMonitor::ChecksumForm::Either);
    // The injected corrupt replies spoil both 0x10 attempts. The 0xDF read then gets the
    // unsupported reply, which still counts as an answer, so the probe says yes.
    external->injectReplyFault(DdcMonitor::ReplyFault::CorruptChecksum, 2);
    EXPECT_TRUE(service->supportsDDC(2));
    EXPECT_EQ(requestedCodes(*external), (std::vector<uint8_t>{0x10, 0x10, 0x10, 0x10, 0xDF, 0xDF}));
}

TEST_F(DDCServiceTest, SupportQuestionSkipsBuiltInAndOwnVirtualDisplaysWithoutCaching)
{
    sim::DisplaySpec virtualDisplay;
    virtualDisplay.id = 40;
    virtualDisplay.name = QStringLiteral("Velmora Virtual");
    virtualDisplay.vendor = 0x564C;
    virtualDisplay.isVirtual = true;
    virtualDisplay.modes = {sim::publicMode(1920, 1080, 1.0f, 60)};
    world->addDisplay(virtualDisplay);

    // The built-in panel and the app's own virtual display both get no, with nothing cached and no
    // registry walk made.
    EXPECT_FALSE(service->supportsDDC(1));
    EXPECT_FALSE(service->supportsDDC(40));
    EXPECT_FALSE(service->cachedProbeAnswer(1));
    EXPECT_FALSE(service->cachedProbeAnswer(40));
    EXPECT_FALSE(service->hasServiceEntry(2)); // no registry walk happened
}

TEST_F(DDCServiceTest, DisplayWithoutEndpointIsCachedAsNotSupported)
{
    // The lookup for 99 walks the registry, finds no endpoint and caches no.
    EXPECT_FALSE(service->supportsDDC(99));
    EXPECT_EQ(service->cachedProbeAnswer(99), false);
    EXPECT_TRUE(service->hasServiceEntry(2)); // the walk covered every online display
}

TEST_F(DDCServiceTest, RefreshKeepsPositiveAnswersOfListedDisplaysOnly)
{
    converter->setSilent(true);
    EXPECT_TRUE(service->supportsDDC(2));
    EXPECT_FALSE(service->supportsDDC(3));

    // A refresh keeps a cached yes only for displays it lists and drops every cached no. It
    // rebuilds service entries for listed displays that have an endpoint, so the built-in panel
    // gets none.
    service->refreshServiceCache({1, 2, 3});
    EXPECT_EQ(service->cachedProbeAnswer(2), true);
    EXPECT_FALSE(service->cachedProbeAnswer(3)); // a "no" is asked again
    EXPECT_TRUE(service->hasServiceEntry(2));
    EXPECT_TRUE(service->hasServiceEntry(3));
    EXPECT_FALSE(service->hasServiceEntry(1));

    // Display 2 is not listed, so both its yes and its entry go.
    service->refreshServiceCache({3});
    EXPECT_FALSE(service->cachedProbeAnswer(2));
    EXPECT_FALSE(service->hasServiceEntry(2));

    EXPECT_TRUE(service->supportsDDC(2));
    // An empty list clears every cached answer and every entry.
    service->refreshServiceCache({});
    EXPECT_FALSE(service->cachedProbeAnswer(2));
    EXPECT_FALSE(service->hasServiceEntry(3));
}

TEST_F(DDCServiceTest, LookUpsForUnknownDisplaysKeepOtherDisplaysNegativeAnswers)
{
    converter->setSilent(true);
    EXPECT_FALSE(service->supportsDDC(3));
    const uint64_t silentTraffic = converter->writeCallCount() + converter->readCallCount();

    // Each of these finds no service entry for its display and looks the registry up again.
    world->plugDisplay(simtest::ddcDisplay(4, 8000));
    // The fresh walk each lookup triggers must keep display 3's cached no; only a refresh drops
    // it.
    const std::function<void()> lookUps[] = {
        [&] { awaitResult(service->readVCP(4, 0x10)); },
        [&] { awaitResult(service->writeVCP(5, 0x10, 1)); },
        [&] { awaitResult(service->probeDiagnostics(6)); },
        [&] { service->supportsDDC(7); },
    };
    for (const auto& lookUp : lookUps) {
        lookUp();
        EXPECT_EQ(service->cachedProbeAnswer(3), false);
        EXPECT_FALSE(service->supportsDDC(3)); // from the cache: the silent monitor is not asked again
    }
    // Across all the lookups, the silent converter received no traffic.
    EXPECT_EQ(converter->writeCallCount() + converter->readCallCount(), silentTraffic);

    // The owners' refresh still drops it.
    service->refreshServiceCache(world->displayIDs());
    EXPECT_FALSE(service->cachedProbeAnswer(3).has_value());
}

TEST_F(DDCServiceTest, MonitorAsleepAtFirstProbeIsFoundAfterRefresh)
{
    // A monitor silent at its first probe is cached as no. It stays no after it wakes, until a
    // refresh drops the no.
    external->setSilent(true);
    EXPECT_FALSE(service->supportsDDC(2));
    external->setSilent(false);
    EXPECT_FALSE(service->supportsDDC(2)); // cached for now
    service->refreshServiceCache(world->displayIDs());
    EXPECT_TRUE(service->supportsDDC(2));
}

TEST_F(DDCServiceTest, SupportQuestionFromWorkOnTheSameChannelRunsInline)
{
    std::optional<bool> answerInside;
    // The callback runs on display 2's channel during the write. The nested question must run
    // there directly, since queuing it behind the write it sits inside would never finish.
    external->setOnValueChanged([&] { answerInside = service->supportsDDC(2); });
    EXPECT_TRUE(awaitResult(service->writeVCP(2, 0x10, 33)));
    EXPECT_EQ(answerInside, true);
}

TEST_F(DDCServiceTest, ChannelOfADisplayNoLongerListedEndsAfterItsWorkAlsoWhenToldOnItsOwnThread)
{
    // The refresh that drops display 2 runs on display 2's channel, in the middle of a write.
    external->setOnValueChanged([&] { service->refreshServiceCache({3}); });
    EXPECT_TRUE(awaitResult(service->writeVCP(2, 0x10, 33)));
    external->setOnValueChanged({});
    // The dropped channel ends after its write completes, so this polls on the real clock, for up
    // to 60 s, until it is gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (service->hasChannel(2) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(service->hasChannel(2));

    // Listed again, the display is served by a fresh channel that stays.
    service->refreshServiceCache({2, 3});
    // The new channel reads the 33 that the earlier write left in the monitor.
    EXPECT_EQ(awaitResult(service->readVCP(2, 0x10)), (VCPValue{33, 100}));
    EXPECT_TRUE(service->hasChannel(2));
}

TEST_F(DDCServiceTest, QueuedWorkKeepsItsServiceObjectAcrossACacheRefresh)
{
    // The gate holds the write inside the monitor's value-changed callback, so the read queued
    // behind it has not yet run when the cache is refreshed.
    WorkGate gate;
    external->setOnValueChanged([&] { gate.pass(); });
    QFuture<bool> write = service->writeVCP(2, 0x10, 60);
    gate.waitEntered();
    QFuture<std::optional<VCPValue>> read = service->readVCP(2, 0x10);
    const long liveBefore = platform::iokit::AVService::liveCount();
    service->refreshServiceCache({}); // the cache lets go of every service object
    // The cache really did release service objects, yet both queued operations still finish with
    // the objects they kept.
    EXPECT_LT(platform::iokit::AVService::liveCount(), liveBefore);
    external->setOnValueChanged({});
    gate.release();
    EXPECT_TRUE(awaitResult(write));
    // The read sees the 60 written before it.
    EXPECT_EQ(awaitResult(read), (VCPValue{60, 100}));
}

TEST_F(DDCServiceTest, UnpluggedMonitorIsNotReachedThroughItsStaleEndpoint)
{
    EXPECT_EQ(awaitResult(service->readVCP(2, 0x10)), (VCPValue{50, 100}));
    external->clearBusLog();
    world->unplugDisplay(2);
    ASSERT_TRUE(service->hasServiceEntry(2)); // no refresh has happened yet
    // The cached entry still points at the unplugged monitor, but nothing reaches its bus and its
    // value stays 50.
    EXPECT_FALSE(awaitResult(service->readVCP(2, 0x10)));
    EXPECT_FALSE(awaitResult(service->writeVCP(2, 0x10, 10)));
    EXPECT_TRUE(external->busLog().empty());
    EXPECT_EQ(external->feature(0x10)->current, 50);
}

TEST_F(DDCServiceTest, WorkQueuedWhenTheServiceGoesAwayEndsWithoutTraffic)
{
    WorkGate gate;
    external->setOnValueChanged([&] { gate.pass(); });
    QFuture<bool> write = service->writeVCP(2, 0x10, 60);
    gate.waitEntered();
    QFuture<std::optional<VCPValue>> read = service->readVCP(2, 0x10);
    QFuture<DDCService::ProbeDiagnostics> diag = service->probeDiagnostics(2);

    // Destruction runs on a second thread so that this thread can release the gate while it is
    // under way.
    std::thread destroyer([&] { service.reset(); });
    // Let the destructor drop the service before the held write finishes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate.release();
    destroyer.join();

    // The write already on the bus completes, while the queued read and diagnostics end empty
    // without sending a single read request.
    EXPECT_TRUE(write.result());
    EXPECT_FALSE(read.result());
    EXPECT_FALSE(diag.result().ddcResponded);
    EXPECT_TRUE(requestedCodes(*external).empty());
}

TEST_F(DDCServiceTest, DiagnosticsOfAnsweringMonitor)
{
    // Diagnostics of the converter report its match, chip address 0xB7, location, name and the
    // brightness it read, and they cache a yes.
    const DDCService::ProbeDiagnostics d = awaitResult(service->probeDiagnostics(3));
    EXPECT_EQ(d.displayID, 3u);
    EXPECT_TRUE(d.hasMatchedAVService);
    EXPECT_EQ(d.chipAddress, 0xB7u);
    EXPECT_TRUE(d.matchedLocation && !d.matchedLocation->isEmpty());
    EXPECT_TRUE(d.matchedProductName && !d.matchedProductName->isEmpty());
    EXPECT_TRUE(d.ddcResponded);
    EXPECT_EQ(d.brightnessRead, (VCPValue{30, 100}));
    EXPECT_EQ(service->cachedProbeAnswer(3), true);
}

TEST_F(DDCServiceTest, DiagnosticsWithoutEndpointReportDefaultsAndCacheNo)
{
    // For the built-in panel and an unknown ID the report keeps its defaults, including chip
    // address 0x37. A no is cached for both, unlike supportsDDC, which caches nothing for the
    // built-in panel.
    for (uint32_t id : {1u, 99u}) {
        const DDCService::ProbeDiagnostics d = awaitResult(service->probeDiagnostics(id));
        EXPECT_EQ(d.displayID, id);
        EXPECT_FALSE(d.hasMatchedAVService);
        EXPECT_EQ(d.chipAddress, 0x37u);
        EXPECT_FALSE(d.matchedLocation);
        EXPECT_FALSE(d.matchedProductName);
        EXPECT_FALSE(d.ddcResponded);
        EXPECT_FALSE(d.brightnessRead);
        EXPECT_EQ(service->cachedProbeAnswer(id), false);
    }
}

TEST_F(DDCServiceTest, DiagnosticsOfSilentMonitorRestBeforeTheVersionRead)
{
    external->setSilent(true);
    const uint64_t t0 = clock->monotonicNanos();
    const DDCService::ProbeDiagnostics d = awaitResult(service->probeDiagnostics(2));
    EXPECT_FALSE(d.ddcResponded);
    EXPECT_FALSE(d.brightnessRead);
    // Diagnostics try harder than the support probe: three attempts at 0x10 and two at 0xDF, with
    // the 55 ms spacing in between. The first 0xDF request is the seventh write, at 3 × 95 + 55 +
    // 10 ms, and the whole run takes 285 + 55 + 190 = 530 ms.
    EXPECT_EQ(requestedCodes(*external),
              (std::vector<uint8_t>{0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0xDF, 0xDF, 0xDF, 0xDF}));
    EXPECT_EQ(writeTimes(*external)[6], t0 + 3 * 95 * ms + 55 * ms + 10 * ms);
    EXPECT_EQ(clock->monotonicNanos() - t0, 3 * 95 * ms + 55 * ms + 2 * 95 * ms);
    EXPECT_EQ(service->cachedProbeAnswer(2), false);
}

TEST_F(DDCServiceTest, DiagnosticsReportVersionAnswerWhenBrightnessIsUnreadable)
{
    external->setAcceptedChecksum(DdcMonitor::ChecksumForm::Either);
    // The injected wrong-code replies leave 0x10 unread, so no brightness is reported, but the
    // later 0xDF reply still shows that the monitor responds.
    external->injectReplyFault(DdcMonitor::ReplyFault::WrongCode, 3);
    const DDCService::ProbeDiagnostics d = awaitResult(service->probeDiagnostics(2));
    EXPECT_TRUE(d.ddcResponded);
    EXPECT_FALSE(d.brightnessRead);
}

TEST_F(DDCServiceTest, DisplayManagerProbeHoldsTheServiceWeakly)
{
    // The probe handed to the DisplayManager singleton holds the service weakly: it answers while
    // the service lives and says no once it is gone.
    service->installDisplayManagerProbe();
    const auto probe = DisplayManager::shared().ddcSupportProbe();
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe(2));
    service.reset();
    EXPECT_FALSE(probe(2));
    // The singleton outlives this test, so the probe is cleared for the tests that follow.
    DisplayManager::shared().setDdcSupportProbe({});
}
