// The simulated monitor's DDC/CI chip: what it accepts on the bus, what it answers.
#include "Platform/Clock.h"
#include "Platform/IOKit.h"
#include "Platform/Sim/DdcMonitor.h"

#include <gtest/gtest.h>

#include <vector>

using sim::DdcMonitor;
using Bytes = std::vector<uint8_t>;
namespace iokit = platform::iokit;

namespace {

// One millisecond in nanoseconds, the unit the virtual clock advances in.
constexpr uint64_t ms = 1'000'000;
// This is the answer when no reply is waiting: length byte 0x80 means zero payload bytes, and 0xBE
// is 0x6E ^ 0x80 ^ 0x50.
const Bytes kNullMessage{0x6E, 0x80, 0xBE};

// Each test builds its own Bus, so the virtual clock and the monitor's features and pending reply
// start fresh.
struct Bus {
    platform::clock::ScopedVirtualClock clock;
    DdcMonitor monitor{0x37};

    // Feature 0x10 starts with maximum 100 and current 50, the values the expected replies carry.
    Bus() { monitor.setFeature(0x10, {0x00, 100, 50}); }
    // By default the monitor's own chip (0x37) is addressed at data address 0x51, where requests
    // go.
    int32_t send(Bytes bytes, uint32_t chip = 0x37, uint32_t data = 0x51)
    {
        return monitor.handleWrite(chip, data, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    Bytes fetch(uint32_t count = 11)
    {
        Bytes buffer(count, 0);
        EXPECT_EQ(monitor.handleRead(0x37, 0, buffer.data(), count), iokit::kIOReturnSuccess);
        Bytes out(buffer.begin(), buffer.end());
        // A null message read into the 11-byte buffer comes back with eight trailing zeros.
        // Trimming them, and only when byte 1 is 0x80, lets it compare equal to kNullMessage,
        // while a real reply keeps its zero bytes.
        while (out.size() > 3 && out.back() == 0 && out[1] == 0x80)
            out.pop_back();
        return out;
    }
};

} // namespace

TEST(DDCSimMonitor, AnswersValidGetRequestOnlyAfterProcessingDelay)
{
    Bus bus;
    // 0xAC is the XOR of 0x6E, 0x51 and the three request bytes (0x3F ^ 0x82 = 0xBD, ^ 0x01 =
    // 0xBC, ^ 0x10 = 0xAC).
    ASSERT_EQ(bus.send({0x82, 0x01, 0x10, 0xAC}), iokit::kIOReturnSuccess);
    // One nanosecond short of the delay, no reply is ready yet.
    bus.clock->advanceNanos(DdcMonitor::kDefaultProcessingDelayNanos - 1);
    EXPECT_EQ(bus.fetch(), kNullMessage);

    // A fresh request restarts the delay, so the full delay is counted from here.
    bus.send({0x82, 0x01, 0x10, 0xAC});
    bus.clock->advanceNanos(DdcMonitor::kDefaultProcessingDelayNanos);
    // Bytes 6–7 and 8–9 carry the maximum 0x0064 = 100 and the current 0x0032 = 50, high byte
    // first. 0xF2 is 0x50 XORed with the ten bytes before it.
    EXPECT_EQ(bus.fetch(), (Bytes{0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x32, 0xF2}));
    // The reply is delivered once.
    EXPECT_EQ(bus.fetch(), kNullMessage);
}

TEST(DDCSimMonitor, IgnoresMalformedRequests)
{
    // Each case has one flaw. "length flag missing" and "unknown opcode" carry correct checksums,
    // so only the named flaw remains.
    const struct {
        const char* what;
        Bytes bytes;
        uint32_t data;
    } cases[] = {
        {"bad checksum", {0x82, 0x01, 0x10, 0xAD}, 0x51},
        {"alternate checksum not accepted by default", {0x82, 0x01, 0x10, 0xFD}, 0x51},
        {"length byte disagrees with count", {0x83, 0x01, 0x10, 0xAC}, 0x51},
        {"length flag missing", {0x02, 0x01, 0x10, 0x10 ^ 0x6E ^ 0x51 ^ 0x02 ^ 0x01}, 0x51},
        {"unknown opcode", {0x82, 0x05, 0x10, 0x10 ^ 0x6E ^ 0x51 ^ 0x82 ^ 0x05}, 0x51},
        {"truncated", {0x82, 0x01, 0x10}, 0x51},
        {"other data address", {0x82, 0x01, 0x10, 0xAC}, 0x50},
    };
    for (const auto& c : cases) {
        // A fresh Bus per case keeps one case's request from being answered in the next.
        Bus bus;
        // The chip acknowledges the bytes; the DDC/CI layer drops them.
        EXPECT_EQ(bus.send(c.bytes, 0x37, c.data), iokit::kIOReturnSuccess) << c.what;
        // 60 ms is long enough for a valid request to be answered, as the next test shows, so a
        // null message here means the request was dropped.
        bus.clock->advanceNanos(60 * ms);
        EXPECT_EQ(bus.fetch(), kNullMessage) << c.what;
    }
}

TEST(DDCSimMonitor, AcceptsAlternateChecksumWhereConfigured)
{
    Bus bus;
    // 0xFD is the checksum without 0x51 folded in (0xAC ^ 0x51), and Either accepts both forms.
    bus.monitor.setAcceptedChecksum(DdcMonitor::ChecksumForm::Either);
    bus.send({0x82, 0x01, 0x10, 0xFD});
    bus.clock->advanceNanos(60 * ms);
    EXPECT_EQ(bus.fetch().size(), 11u);
}

TEST(DDCSimMonitor, UnknownCodeAnswersUnsupported)
{
    Bus bus;
    // 0xBC is the XOR of 0x6E, 0x51, 0x82 and 0x01, so the checksum stays valid for code 0xDF.
    bus.send({0x82, 0x01, 0xDF, 0xDF ^ 0xBC});
    bus.clock->advanceNanos(60 * ms);
    const Bytes reply = bus.fetch();
    ASSERT_EQ(reply.size(), 11u);
    // Result code 1 marks an unsupported code, and byte 4 still echoes the requested code.
    EXPECT_EQ(reply[3], 1);
    EXPECT_EQ(reply[4], 0xDF);
}

TEST(DDCSimMonitor, SetRequestChangesValueClampedToMaximumAndReportsIt)
{
    Bus bus;
    int changes = 0;
    bus.monitor.setOnValueChanged([&] { ++changes; });
    // The value goes high byte first (0x00, 0x28). 0xB8 is the XOR of 0x6E, 0x51, 0x84 and 0x03.
    bus.send({0x84, 0x03, 0x10, 0x00, 0x32 - 10, 0x10 ^ 0x00 ^ (0x32 - 10) ^ 0xB8}); // 40
    EXPECT_EQ(bus.monitor.feature(0x10)->current, 40);
    // 40 again: the value stays, but the request is reported all the same (another
    // process may have stored a different value since this one read 40).
    bus.send({0x84, 0x03, 0x10, 0x00, 0x28, 0x10 ^ 0x28 ^ 0xB8});
    // 0x0100 = 256 exceeds the maximum of 100 and is stored as 100.
    bus.send({0x84, 0x03, 0x10, 0x01, 0x00, 0x10 ^ 0x01 ^ 0xB8}); // 256 > 100
    EXPECT_EQ(bus.monitor.feature(0x10)->current, 100);
    // Every one of the three set requests fired the callback, the repeated 40 included.
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(bus.monitor.currentValues(), (std::map<uint8_t, uint16_t>{{0x10, 100}}));

    bus.monitor.setFeature(0x62, {0, 0, 0}); // reports maximum 0
    // With maximum 0, the value 30 is stored unclamped.
    bus.send({0x84, 0x03, 0x62, 0x00, 0x1E, 0x62 ^ 0x1E ^ 0xB8});
    EXPECT_EQ(bus.monitor.feature(0x62)->current, 30);
    bus.monitor.removeFeature(0x62);

    // Code 0x99 is no feature of this monitor and is skipped, and 0x62 was removed, so only 0x10
    // remains.
    bus.monitor.restoreCurrentValues({{0x10, 7}, {0x99, 1}});
    EXPECT_EQ(bus.monitor.currentValues(), (std::map<uint8_t, uint16_t>{{0x10, 7}}));
}

TEST(DDCSimMonitor, OnlyItsOwnChipAddressIsAcknowledged)
{
    Bus bus;
    EXPECT_EQ(bus.send({0x82, 0x01, 0x10, 0xAC}, 0xB7), iokit::kIOReturnNotResponding);
    uint8_t buffer[11] = {};
    EXPECT_EQ(bus.monitor.handleRead(0xB7, 0, buffer, 11), iokit::kIOReturnNotResponding);
    const auto log = bus.monitor.busLog();
    // Both refused calls are still logged, the write first.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].result, iokit::kIOReturnNotResponding);
    EXPECT_EQ(log[0].chipAddress, 0xB7u);
}
