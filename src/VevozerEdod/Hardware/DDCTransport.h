#pragma once
// DDC/CI on the wire: the request and reply frames, and the read and write
// transactions with their attempts and pauses. The only code in the library that
// builds or parses DDC/CI bytes. Everything here runs on the caller's thread (the
// DDC service calls it from a display's channel queue) and sleeps on the platform
// clock.
#include "Models/DisplayModels.h"
#include "Platform/IOKit.h"

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace velmora::ddc {

// The I2C endpoint of one display, as found by discovery. Copies share (retain) the
// AV service object.
struct CachedServiceEntry {
    uint32_t displayID = 0;
    platform::iokit::IOAVServiceRef avService;
    uint32_t chipAddress = 0x37;
    QString productName;
    QString ioDisplayLocation;
};

constexpr uint32_t kDefaultChipAddress = 0x37;
constexpr uint32_t kConverterChipAddress = 0xB7;
constexpr uint32_t kHostDataAddress = 0x51;
constexpr size_t kReplyLength = 11;

// Pauses of a transaction, in microseconds.
constexpr uint64_t kSendPauseMicros = 10'000;
constexpr uint64_t kReplyPauseMicros = 50'000;
constexpr uint64_t kRetryPauseMicros = 25'000;
// Minimum time from the end of one transaction on a display to the start of the next.
constexpr uint64_t kTransactionSpacingNanos = 55'000'000;

// Get VCP feature request. Even attempts use the standard checksum (code ^ 0xBC),
// odd attempts the form without the source address (code ^ 0xED): some monitors
// only accept the latter.
std::array<uint8_t, 4> makeGetRequest(uint8_t code, int attempt);
// Set VCP feature request; the value goes big-endian.
std::array<uint8_t, 6> makeSetRequest(uint8_t code, uint16_t value);

// A valid reply either carries a value or says the monitor does not know the code.
struct ReplyParseResult {
    enum class Kind { value, unsupported };
    Kind kind = Kind::unsupported;
    VCPValue value;
};
// None for anything that is not a well-formed, correctly addressed, checksummed
// reply for `expectedCode` with result code 0 or 1.
std::optional<ReplyParseResult> parseGetVCPReply(const uint8_t* bytes, size_t count, uint8_t expectedCode);

struct ReadOutcome {
    std::optional<VCPValue> value;
    bool responded = false; // a valid reply arrived (a value or "unsupported")
};

// One get transaction (attempts below 1 count as 1).
ReadOutcome performRead(const CachedServiceEntry& entry, uint8_t code, int attempts);
// One set transaction (attempts below 1 count as 1): true when the bus accepted a send.
bool performWrite(const CachedServiceEntry& entry, uint8_t code, uint16_t value, int attempts);

// Sleeps until kTransactionSpacingNanos have passed since `lastTransactionEndNanos`
// (0 = never: no wait). A clock reading before the last end does not wait either.
void waitForTransactionSpacing(uint64_t lastTransactionEndNanos);

} // namespace velmora::ddc
