// DDC/CI frames and transactions against a simulated monitor on a directly built AV
// service, in virtual time: the bus log's timestamps show every pause exactly.
#include "Hardware/DDCTransport.h"
#include "Platform/Clock.h"
#include "Platform/Sim/AVService.h"
#include "Platform/Sim/DdcMonitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace velmora;
using namespace velmora::ddc;
using Bytes = std::vector<uint8_t>;
using sim::DdcBusEvent;
using sim::DdcMonitor;

namespace {

constexpr uint64_t ms = 1'000'000;

// Copies any container with begin and end, such as a built frame, into a vector for comparison.
Bytes bytesOf(const auto& array)
{
    return Bytes(array.begin(), array.end());
}

// Each test gets a monitor at chip 0x37 holding codes 0x10 (current 50) and 0x12 (current 75),
// both with maximum 100, behind a simulated AV service for display 2.
class DDCTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        monitor = std::make_shared<DdcMonitor>(0x37);
        monitor->setFeature(0x10, {0x00, 100, 50});
        monitor->setFeature(0x12, {0x00, 100, 75});
        entry.displayID = 2;
        entry.avService = std::make_shared<platform::iokit::AVService>(monitor);
        entry.chipAddress = 0x37;
        // Offsets are measured from this reading. Calling SetUp again within a test resets it
        // while the virtual clock runs on.
        start = clock->monotonicNanos();
    }

    uint64_t elapsed() { return clock->monotonicNanos() - start; }
    // Offsets from the start of the test of every bus call of one kind.
    std::vector<uint64_t> times(DdcBusEvent::Kind kind)
    {
        std::vector<uint64_t> out;
        for (const auto& e : monitor->busLog())
            if (e.kind == kind)
                out.push_back(e.timeNanos - start);
        return out;
    }
    // Payloads of every write call in order, failed ones included.
    std::vector<Bytes> writes()
    {
        std::vector<Bytes> out;
        for (const auto& e : monitor->busLog())
            if (e.kind == DdcBusEvent::Kind::Write)
                out.push_back(e.bytes);
        return out;
    }

    platform::clock::ScopedVirtualClock clock;
    std::shared_ptr<DdcMonitor> monitor;
    CachedServiceEntry entry;
    uint64_t start = 0;
};

} // namespace

TEST(DDCFrames, GetRequestAlternatesChecksumFormsStandardFirst)
{
    // The parity of the attempt index picks the checksum form: even attempts fold 0x51 in (0xAC),
    // and odd ones leave it out (0xFD = 0xAC ^ 0x51).
    EXPECT_EQ(bytesOf(makeGetRequest(0x10, 0)), (Bytes{0x82, 0x01, 0x10, 0xAC}));
    EXPECT_EQ(bytesOf(makeGetRequest(0x10, 1)), (Bytes{0x82, 0x01, 0x10, 0xFD}));
    EXPECT_EQ(bytesOf(makeGetRequest(0x10, 2)), (Bytes{0x82, 0x01, 0x10, 0xAC}));
    // 0xED is 0x6E ^ 0x82 ^ 0x01, the odd-attempt seed without 0x51, and attempt 3 is odd.
    EXPECT_EQ(bytesOf(makeGetRequest(0xDF, 3)), (Bytes{0x82, 0x01, 0xDF, 0xDF ^ 0xED}));
}

TEST(DDCFrames, SetRequestCarriesValueBigEndian)
{
    EXPECT_EQ(bytesOf(makeSetRequest(0x10, 50)), (Bytes{0x84, 0x03, 0x10, 0x00, 0x32, 0x9A}));
    // 0x1234 goes out as 0x12 then 0x34, and 0xB8 is the XOR of 0x6E, 0x51, 0x84 and 0x03.
    EXPECT_EQ(bytesOf(makeSetRequest(0x62, 0x1234)), (Bytes{0x84, 0x03, 0x62, 0x12, 0x34, 0x62 ^ 0x12 ^ 0x34 ^ 0xB8}));
}

TEST(DDCFrames, ParsesValidReplyAndUnsupportedAnswer)
{
    const Bytes reply{0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x32, 0xF2};
    // The last argument is the code that was requested, and the reply must echo it in byte 4.
    auto parsed = parseGetVCPReply(reply.data(), reply.size(), 0x10);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, ReplyParseResult::Kind::value);
    // VCPValue lists the current value (0x0032 = 50) before the maximum (0x0064 = 100).
    EXPECT_EQ(parsed->value, (VCPValue{50, 100}));

    Bytes unsupported{0x6E, 0x88, 0x02, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // A reply checksum starts from 0x50 and folds in the ten bytes before it, and only the nonzero
    // ones matter here.
    unsupported[10] = 0x50 ^ 0x6E ^ 0x88 ^ 0x02 ^ 0x01 ^ 0x10;
    parsed = parseGetVCPReply(unsupported.data(), unsupported.size(), 0x10);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, ReplyParseResult::Kind::unsupported);
}

TEST(DDCFrames, RejectsEveryMalformedReply)
{
    const Bytes good{0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x32, 0xF2};
    // Changes one byte and, when reseal is set, recomputes the checksum, so a resealed case fails
    // on its changed field and not on the checksum.
    auto with = [&](size_t index, uint8_t value, bool reseal) {
        Bytes b = good;
        b[index] = value;
        if (reseal) {
            uint8_t x = 0x50;
            for (size_t i = 0; i < 10; ++i)
                x ^= b[i];
            b[10] = x;
        }
        return b;
    };
    const struct {
        const char* what;
        Bytes bytes;
        // The byte count passed to the parser, which may be less than the vector's size.
        size_t count;
    } cases[] = {
        {"checksum changed", with(10, 0xF3, false), 11},
        {"other code echoed", with(4, 0x12, true), 11},
        {"result code 2", with(3, 0x02, true), 11},
        {"result code 0xFF", with(3, 0xFF, true), 11},
        {"wrong source address", with(0, 0x6F, true), 11},
        {"wrong length marker", with(1, 0x84, true), 11},
        {"wrong opcode", with(2, 0x03, true), 11},
        {"short", good, 10},
        {"all zeros", Bytes(11, 0), 11},
        {"null message", Bytes{0x6E, 0x80, 0xBE, 0, 0, 0, 0, 0, 0, 0, 0}, 11},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(parseGetVCPReply(c.bytes.data(), c.count, 0x10)) << c.what;
    // A null buffer is rejected even with a full count.
    EXPECT_FALSE(parseGetVCPReply(nullptr, 11, 0x10));
}

TEST_F(DDCTransportTest, SuccessfulReadSendsTwiceThenFetchesAt70ms)
{
    const ReadOutcome r = performRead(entry, 0x10, 4);
    EXPECT_TRUE(r.responded);
    EXPECT_EQ(r.value, (VCPValue{50, 100}));
    // Each attempt sends the request 10 ms and 20 ms after it starts, then fetches 50 ms after the
    // second send, at data address 0.
    EXPECT_EQ(times(DdcBusEvent::Kind::Write), (std::vector<uint64_t>{10 * ms, 20 * ms}));
    EXPECT_EQ(times(DdcBusEvent::Kind::Read), (std::vector<uint64_t>{70 * ms}));
    EXPECT_EQ(writes(), (std::vector<Bytes>(2, Bytes{0x82, 0x01, 0x10, 0xAC})));
    const auto log = monitor->busLog();
    EXPECT_EQ(log.back().chipAddress, 0x37u);
    EXPECT_EQ(log.back().dataAddress, 0u);
    EXPECT_EQ(log.front().dataAddress, 0x51u);
    // A successful read returns right after the fetch, with no pause after it.
    EXPECT_EQ(elapsed(), 70 * ms);
}

TEST_F(DDCTransportTest, MonitorAcceptingOnlyAlternateChecksumAnswersSecondAttempt)
{
    // The standard-form attempt is dropped, so only the second attempt, using the alternate form,
    // is answered.
    monitor->setAcceptedChecksum(DdcMonitor::ChecksumForm::Alternate);
    const ReadOutcome r = performRead(entry, 0x10, 4);
    EXPECT_EQ(r.value, (VCPValue{50, 100}));
    const auto w = writes();
    // Each attempt sends twice: w[0] and w[1] belong to attempt 0, and w[2] and w[3] to attempt 1.
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0], (Bytes{0x82, 0x01, 0x10, 0xAC}));
    EXPECT_EQ(w[2], (Bytes{0x82, 0x01, 0x10, 0xFD}));
    // One failed attempt (70 ms + 25 ms pause), then a full one.
    EXPECT_EQ(elapsed(), 95 * ms + 70 * ms);
}

TEST_F(DDCTransportTest, UnsupportedCodeEndsReadAfterOneAttempt)
{
    const ReadOutcome r = performRead(entry, 0xDF, 4);
    EXPECT_TRUE(r.responded);
    EXPECT_FALSE(r.value);
    // An unsupported answer is final: there is no retry and no 25 ms pause.
    EXPECT_EQ(elapsed(), 70 * ms);
}

TEST_F(DDCTransportTest, BadRepliesAreRetriedAndNeverReadAsValues)
{
    using F = DdcMonitor::ReplyFault;
    const struct {
        const char* what;
        F fault;
        uint8_t argument;
    } cases[] = {
        {"corrupt checksum", F::CorruptChecksum, 0}, {"wrong code", F::WrongCode, 0},
        {"result code 2", F::OddResultCode, 2},     {"short reply", F::Short, 7},
        {"garbage", F::Garbage, 0},
    };
    // Every attempt's request is taken, so each retry gets a fresh reply.
    monitor->setAcceptedChecksum(DdcMonitor::ChecksumForm::Either);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Once: the retry succeeds.
        monitor->injectReplyFault(c.fault, 1, c.argument);
        uint64_t t0 = clock->monotonicNanos();
        ReadOutcome r = performRead(entry, 0x10, 4);
        EXPECT_EQ(r.value, (VCPValue{50, 100}));
        EXPECT_EQ(clock->monotonicNanos() - t0, 95 * ms + 70 * ms);
        // Always: four failed attempts of 95 ms, no value, no answer.
        monitor->injectReplyFault(c.fault, -1, c.argument);
        t0 = clock->monotonicNanos();
        r = performRead(entry, 0x10, 4);
        EXPECT_FALSE(r.value);
        EXPECT_FALSE(r.responded);
        // The 25 ms pause follows the last failed attempt too, so four attempts take 4 × 95 ms.
        EXPECT_EQ(clock->monotonicNanos() - t0, 4 * 95 * ms);
        // Clearing here keeps one case's fault out of the next case.
        monitor->clearReplyFault();
    }
}

TEST_F(DDCTransportTest, SilentSlowOrMisaddressedMonitorNeverAnswers)
{
    const struct {
        const char* what;
        std::function<void()> setUp;
    } cases[] = {
        {"silent", [&] { monitor->setSilent(true); }},
        {"not acknowledging", [&] { monitor->setAcknowledging(false); }},
        {"reply later than the fetch",
         [&] {
             // Counting from the second send at 20 ms, the reply would be ready at 75 ms, after
             // the fetch at 70 ms.
             monitor->setProcessingDelayNanos(55 * ms);
             monitor->setAcceptedChecksum(DdcMonitor::ChecksumForm::Either); // each request restarts it
         }},
        {"request at the converter's address", [&] { entry.chipAddress = 0xB7; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilds the monitor and the entry and resets start, so each case uses its own monitor
        // and time origin.
        SetUp();
        c.setUp();
        const ReadOutcome r = performRead(entry, 0x10, 4);
        EXPECT_FALSE(r.responded);
        EXPECT_FALSE(r.value);
        EXPECT_EQ(elapsed(), 4 * 95 * ms);
    }
}

TEST_F(DDCTransportTest, ReplyReadyJustBeforeTheFetchIsRead)
{
    // 20 ms + 50 ms = 70 ms is the very moment of the fetch, and a reply ready at that instant is
    // read.
    monitor->setProcessingDelayNanos(50 * ms); // counted from the second send
    EXPECT_EQ(performRead(entry, 0x10, 1).value, (VCPValue{50, 100}));
}

TEST_F(DDCTransportTest, FetchErrorAndReadFaultForOneCodeAreRetriedOrFail)
{
    // Only the first read call fails, so the second attempt reads the value.
    monitor->failReadCall(1);
    EXPECT_EQ(performRead(entry, 0x10, 4).value, (VCPValue{50, 100}));
    // One fetch per attempt: the failed one and the successful retry.
    EXPECT_EQ(monitor->readCallCount(), 2u);

    monitor->failReadsForCode(0x12);
    EXPECT_FALSE(performRead(entry, 0x12, 2).responded);
    // Code 0x10 on the same monitor still reads, so the fault is tied to code 0x12 alone.
    EXPECT_EQ(performRead(entry, 0x10, 1).value, (VCPValue{50, 100}));
}

TEST_F(DDCTransportTest, ReadOfZeroAttemptsMakesOne)
{
    monitor->setSilent(true);
    // Zero attempts is raised to one, and the silent monitor shows exactly one fetch.
    EXPECT_FALSE(performRead(entry, 0x10, 0).responded);
    EXPECT_EQ(monitor->readCallCount(), 1u);
}

TEST_F(DDCTransportTest, ConverterMonitorAnswersAtItsOwnAddress)
{
    auto converter = std::make_shared<DdcMonitor>(0xB7);
    converter->setFeature(0x10, {0, 100, 30});
    entry.avService = std::make_shared<platform::iokit::AVService>(converter);
    entry.chipAddress = 0xB7;
    EXPECT_EQ(performRead(entry, 0x10, 1).value, (VCPValue{30, 100}));
}

TEST_F(DDCTransportTest, WriteSendsRequestTwiceIn20ms)
{
    // A write needs no fetch: two sends of the same request, 10 ms apart, end the transaction.
    EXPECT_TRUE(performWrite(entry, 0x10, 50, 3));
    EXPECT_EQ(writes(), (std::vector<Bytes>(2, Bytes{0x84, 0x03, 0x10, 0x00, 0x32, 0x9A})));
    EXPECT_EQ(times(DdcBusEvent::Kind::Write), (std::vector<uint64_t>{10 * ms, 20 * ms}));
    EXPECT_EQ(elapsed(), 20 * ms);
    EXPECT_TRUE(times(DdcBusEvent::Kind::Read).empty());

    // Empties the log so that it records only the second write.
    monitor->clearBusLog();
    EXPECT_TRUE(performWrite(entry, 0x10, 40, 3));
    EXPECT_EQ(monitor->feature(0x10)->current, 40);
}

TEST_F(DDCTransportTest, WriteWhoseFirstSendFailsSucceedsOnSecondWithoutPause)
{
    monitor->failWriteCall(1);
    EXPECT_TRUE(performWrite(entry, 0x10, 50, 3));
    EXPECT_EQ(monitor->writeCallCount(), 2u);
    // One accepted send is enough: the attempt ends at 20 ms with no retry pause.
    EXPECT_EQ(elapsed(), 20 * ms);
}

TEST_F(DDCTransportTest, WriteRetriesAfterBothSendsFailAndGivesUpAfterLastAttempt)
{
    monitor->failWriteCall(1);
    monitor->failWriteCall(2);
    EXPECT_TRUE(performWrite(entry, 0x10, 50, 3));
    // A failed write attempt takes 20 ms plus a 25 ms pause, so the second attempt sends at 45 +
    // 10 and 45 + 20 ms.
    EXPECT_EQ(times(DdcBusEvent::Kind::Write), (std::vector<uint64_t>{10 * ms, 20 * ms, 55 * ms, 65 * ms}));

    SetUp();
    monitor->failWritesForCode(0x8D); // a monitor that refuses mute writes
    monitor->setFeature(0x8D, {0, 2, 2});
    // Three attempts of two refused sends each make six write calls.
    EXPECT_FALSE(performWrite(entry, 0x8D, 1, 3));
    EXPECT_EQ(monitor->writeCallCount(), 6u);
    // Each failed attempt costs 45 ms, including the pause after the last one.
    EXPECT_EQ(elapsed(), 3 * 45 * ms);
    EXPECT_EQ(monitor->feature(0x8D)->current, 2);
    // Reading that code still works.
    EXPECT_EQ(performRead(entry, 0x8D, 1).value, (VCPValue{2, 2}));
}

TEST_F(DDCTransportTest, SpacingWaitsOnlyForTheRestOf55ms)
{
    const uint64_t now = clock->monotonicNanos();
    // The last transaction ended 20 ms ago, so the rest of the 55 ms is 35 ms.
    waitForTransactionSpacing(now - 20 * ms);
    EXPECT_EQ(clock->monotonicNanos() - now, 35 * ms);

    const uint64_t t1 = clock->monotonicNanos();
    // It ended 60 ms ago, the spacing has already passed, so there is no wait.
    waitForTransactionSpacing(t1 - 60 * ms);
    waitForTransactionSpacing(0); // a new channel
    // A last end later than the current reading also gives no wait, so none of these three calls
    // moved the clock.
    waitForTransactionSpacing(t1 + 5 * ms); // a clock reading before the last end
    EXPECT_EQ(clock->monotonicNanos(), t1);

    // The remainder is rounded up to whole microseconds.
    const uint64_t t2 = clock->monotonicNanos();
    // 20 ms + 1 ns have passed, leaving 35 ms − 1 ns, which is rounded up to exactly 35 ms.
    waitForTransactionSpacing(t2 - 20 * ms - 1);
    EXPECT_EQ(clock->monotonicNanos() - t2, 35 * ms);
    const uint64_t t3 = clock->monotonicNanos();
    // 20 ms − 1 ns have passed, leaving 35 ms + 1 ns, which is rounded up to 35 ms + 1 µs.
    waitForTransactionSpacing(t3 - 20 * ms + 1);
    EXPECT_EQ(clock->monotonicNanos() - t3, 35 * ms + 1000);
}
