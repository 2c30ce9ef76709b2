/*
 * Builds and checks DDC/CI Get and Set VCP frames and runs them over an IOAVService I2C endpoint.
 * performRead sends each get request twice, waits, reads an 11-byte reply and validates it with
 * parseGetVCPReply, alternating the checksum form between attempts. performWrite repeats a set
 * frame until the bus accepts a send. Callers space whole transactions with
 * waitForTransactionSpacing, passing the end time they record after each transaction.
 */
#include "Hardware/DDCTransport.h"

#include "Platform/Clock.h"

#include <algorithm>

namespace velmora::ddc {

namespace iokit = platform::iokit;

namespace {

// 0x6E ^ 0x51 ^ 0x82 ^ 0x01: destination, source and the first two message bytes.
constexpr uint8_t kGetChecksumSeed = 0xBC;
// The same without the source address.
constexpr uint8_t kGetChecksumSeedAlternate = 0xED;
// 0x6E ^ 0x51 ^ 0x84 ^ 0x03.
constexpr uint8_t kSetChecksumSeed = 0xB8;
// 0x50 ^ 0x6E ^ 0x88 ^ 0x02: what bytes 3..10 of a valid reply XOR to.
constexpr uint8_t kReplyChecksumTarget = 0xB4;

} // namespace

std::array<uint8_t, 4> makeGetRequest(uint8_t code, int attempt)
{
    // Even attempts use the standard seed and odd ones the alternate: for code 0x10, attempt 0
    // gives checksum 0xAC (0x10 ^ 0xBC), attempt 1 uses 0xED, and attempt 2 uses the standard seed
    // again.
    const uint8_t seed = (attempt % 2 == 0) ? kGetChecksumSeed : kGetChecksumSeedAlternate;
    return {0x82, 0x01, code, static_cast<uint8_t>(code ^ seed)};
}

std::array<uint8_t, 6> makeSetRequest(uint8_t code, uint16_t value)
{
    const uint8_t hi = static_cast<uint8_t>(value >> 8);
    const uint8_t lo = static_cast<uint8_t>(value & 0xFF);
    // Example: code 0x10 with value 300 (0x012C) gives hi 0x01, lo 0x2C and checksum 0x10 ^ 0x01 ^
    // 0x2C ^ 0xB8 = 0x85.
    return {0x84, 0x03, code, hi, lo, static_cast<uint8_t>(code ^ hi ^ lo ^ kSetChecksumSeed)};
}

std::optional<ReplyParseResult> parseGetVCPReply(const uint8_t* bytes, size_t count, uint8_t expectedCode)
{
    if (!bytes || count < kReplyLength)
        return std::nullopt;
    // Byte 4 must echo the requested code, so a reply to a different code is rejected; byte 5 is
    // not checked.
    if (bytes[0] != 0x6E || bytes[1] != 0x88 || bytes[2] != 0x02 || bytes[4] != expectedCode)
        return std::nullopt;
    uint8_t x = 0;
    // Bytes 3 through 10 must XOR to the fixed target, which already folds in the header bytes
    // that precede them.
    for (size_t i = 3; i < kReplyLength; ++i)
        x ^= bytes[i];
    if (x != kReplyChecksumTarget)
        return std::nullopt;

    ReplyParseResult result;
    // Byte 3 is the result code. 0 carries max in bytes 6-7 and current in bytes 8-9, big-endian;
    // for example 00 64 00 32 gives max 100 and current 50. 1 means the monitor does not support
    // the code, and any other value is rejected.
    switch (bytes[3]) {
    case 0:
        result.kind = ReplyParseResult::Kind::value;
        result.value.max = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
        result.value.current = static_cast<uint16_t>((bytes[8] << 8) | bytes[9]);
        return result;
    case 1:
        result.kind = ReplyParseResult::Kind::unsupported;
        return result;
    default:
        return std::nullopt;
    }
}

ReadOutcome performRead(const CachedServiceEntry& entry, uint8_t code, int attempts)
{
    attempts = std::max(attempts, 1);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const auto request = makeGetRequest(code, attempt);
        // Some monitors drop the first request after idling; the duplicate costs
        // 10 ms and saves a whole retry. Send results are deliberately ignored: the
        // reply decides.
        platform::clock::sleepMicros(kSendPauseMicros);
        iokit::IOAVServiceWriteI2C(entry.avService, entry.chipAddress, kHostDataAddress, request.data(),
                                   static_cast<uint32_t>(request.size()));
        platform::clock::sleepMicros(kSendPauseMicros);
        iokit::IOAVServiceWriteI2C(entry.avService, entry.chipAddress, kHostDataAddress, request.data(),
                                   static_cast<uint32_t>(request.size()));
        platform::clock::sleepMicros(kReplyPauseMicros);

        std::array<uint8_t, kReplyLength> reply{}; // zero-filled: a "success" that writes nothing is invalid
        const iokit::IOReturn rc =
            iokit::IOAVServiceReadI2C(entry.avService, entry.chipAddress, 0, reply.data(), kReplyLength);
        if (rc == iokit::kIOReturnSuccess) {
            if (auto parsed = parseGetVCPReply(reply.data(), reply.size(), code)) {
                // An unsupported reply still counts as a response, so callers can record that the
                // monitor answered even though no value came back.
                if (parsed->kind == ReplyParseResult::Kind::unsupported)
                    return {std::nullopt, true};
                return {parsed->value, true};
            }
        }
        // The retry pause also follows the last failed attempt. Each silent attempt therefore
        // costs about 95 ms (10 + 10 + 50 + 25) plus read time, so four attempts take roughly 380
        // ms.
        platform::clock::sleepMicros(kRetryPauseMicros);
    }
    return {std::nullopt, false};
}

bool performWrite(const CachedServiceEntry& entry, uint8_t code, uint16_t value, int attempts)
{
    attempts = std::max(attempts, 1);
    const auto request = makeSetRequest(code, value);
    const auto send = [&] {
        return iokit::IOAVServiceWriteI2C(entry.avService, entry.chipAddress, kHostDataAddress, request.data(),
                                          static_cast<uint32_t>(request.size()));
    };
    for (int attempt = 0; attempt < attempts; ++attempt) {
        platform::clock::sleepMicros(kSendPauseMicros);
        // If the first send succeeds, it is repeated once and the repeat's result is ignored. If
        // it fails, a second send follows, and that send's success also ends the transaction. Each
        // attempt makes at most two sends.
        if (send() == iokit::kIOReturnSuccess) {
            // Repeat once so a monitor that missed the first copy still applies it.
            platform::clock::sleepMicros(kSendPauseMicros);
            send();
            return true;
        }
        platform::clock::sleepMicros(kSendPauseMicros);
        if (send() == iokit::kIOReturnSuccess)
            return true;
        platform::clock::sleepMicros(kRetryPauseMicros);
    }
    return false;
}

void waitForTransactionSpacing(uint64_t lastTransactionEndNanos)
{
    if (lastTransactionEndNanos == 0)
        return;
    const uint64_t now = platform::clock::monotonicNanos();
    // Example: with the last end at 1,000 ms and now at 1,020 ms, 35 ms remain and are slept as
    // 35,000 µs. The division rounds up, so a 1 ns remainder still sleeps 1 µs.
    if (now >= lastTransactionEndNanos && now - lastTransactionEndNanos < kTransactionSpacingNanos) {
        const uint64_t remaining = kTransactionSpacingNanos - (now - lastTransactionEndNanos);
        platform::clock::sleepMicros((remaining + 999) / 1000);
    }
}

} // namespace velmora::ddc
