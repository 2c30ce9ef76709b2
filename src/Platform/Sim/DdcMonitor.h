#pragma once
// A monitor that speaks DDC/CI byte by byte on an I2C bus, as seen through its AV
// service. The fixture and persistence members are what the world uses to build
// monitors and keep their VCP values across processes; the bus side (handleWrite /
// handleRead) behaves like a monitor's DDC/CI chip: it answers only at its own chip
// address, checks every request's length, opcode and checksum, arms a reply for a
// valid get request that becomes readable only after the monitor's processing delay,
// and logs every bus call with its time on the platform clock. Tests can make it
// silent, slow, or answer with corrupt replies, and make chosen bus calls fail.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace sim {

struct VcpFeature {
    uint8_t type = 0;       // the VCP type byte of replies
    uint16_t maximum = 100;
    uint16_t current = 0;
};

// One call that reached the monitor's bus.
struct DdcBusEvent {
    enum class Kind { Write, Read };
    Kind kind = Kind::Write;
    uint64_t timeNanos = 0;       // platform monotonic clock at the call
    uint32_t chipAddress = 0;
    uint32_t dataAddress = 0;     // a write's data address, a read's offset
    std::vector<uint8_t> bytes;   // what was written, or what the read delivered
    int32_t result = 0;           // the IOReturn the call answered
};

class DdcMonitor {
public:
    // Which checksum form of the host's requests the monitor accepts. The standard
    // form covers destination 0x6E, source 0x51 and the message; the alternate form
    // leaves the source address out (some monitors expect that).
    enum class ChecksumForm { Standard, Alternate, Either };

    // Ways a reply can go wrong on the wire.
    enum class ReplyFault {
        CorruptChecksum, // the last byte is wrong
        WrongCode,       // another code is echoed (checksum consistent)
        OddResultCode,   // a result code other than 0 and 1 (checksum consistent); argument = the code
        Short,           // only the first `argument` bytes are delivered, the rest stay as they were
        Garbage,         // a reply-shaped block with a wrong header
    };

    static constexpr uint64_t kDefaultProcessingDelayNanos = 40'000'000; // 40 ms

    explicit DdcMonitor(uint8_t chipAddress = 0x37);
    virtual ~DdcMonitor();

    uint8_t chipAddress() const { return chipAddress_; }

    // Fixture: codes the monitor supports, with their values. Unknown codes answer
    // "unsupported".
    void setFeature(uint8_t code, VcpFeature feature);
    void removeFeature(uint8_t code);
    std::optional<VcpFeature> feature(uint8_t code) const;

    // The monitor's own memory, kept across processes by the world's state file.
    std::map<uint8_t, uint16_t> currentValues() const;
    // Sets the values as recorded, all of them, and forgets which were changed unsaved.
    void restoreCurrentValues(const std::map<uint8_t, uint16_t>& values);
    // Called (outside the monitor's lock) after each set request of a supported code,
    // also one that leaves the value as it was. A request is dated when it was made
    // (platform::changestamps::current()); one made no later than the change whose value
    // the monitor holds for the code (a re-send, or a request given up to a later
    // change) is acknowledged and goes no further.
    void setOnValueChanged(std::function<void()> callback);
    // What the world hears of each such set request (also outside the lock), to decide
    // whether it has anything to save: a host sends one request more than once, and the
    // second send of the same bytes brings nothing new.
    struct SetRequest {
        uint8_t code = 0;
        uint16_t value = 0;
        bool repeatsLast = false;     // the monitor's previous set request set the same code to the same value
        bool wasPendingSame = false;  // that value of the code was still waiting to be saved
    };
    void setOnSetRequest(std::function<void(const SetRequest&)> callback);

    // Values set requests set that the world has not saved yet, each with the number of
    // its latest request, so that a save carries only the codes this process set (also
    // to the value it read at its start) and a record from another process never undoes
    // one of them, unless that record's value was set later (`madeAt`, the
    // platform::changestamps stamp of the request).
    struct UnsavedValue {
        uint16_t value = 0;
        uint64_t change = 0;
        int64_t madeAt = 0;
        bool operator==(const UnsavedValue&) const = default;
    };
    std::map<uint8_t, UnsavedValue> unsavedValues() const;
    // After a save: forgets the codes saved, unless a set changed them again since.
    void markSaved(const std::map<uint8_t, UnsavedValue>& saved);
    // Takes over another process's record: every code but those changed and not yet
    // saved after the record's own change of that code (`recordMadeAt`, by code; a code
    // without one counts as changed at time 0). A code given up so is no longer unsaved.
    // Returns the codes of supported features whose value the record changed, each with
    // the record's date of it.
    std::map<uint8_t, int64_t> takeOverValues(const std::map<uint8_t, uint16_t>& values, const std::map<uint8_t, int64_t>& recordMadeAt = {});

    // The bus, as IOAVServiceWriteI2C / IOAVServiceReadI2C reach it. Return IOReturn codes.
    int32_t handleWrite(uint32_t chipAddress, uint32_t dataAddress, const uint8_t* bytes, uint32_t count);
    int32_t handleRead(uint32_t chipAddress, uint32_t offset, uint8_t* buffer, uint32_t count);

    // --- answering behaviour ----------------------------------------------------
    // Time from a valid get request until its reply can be read (a read before that
    // delivers the DDC/CI null message).
    void setProcessingDelayNanos(uint64_t nanos);
    uint64_t processingDelayNanos() const;
    void setAcceptedChecksum(ChecksumForm form);
    // A silent monitor acknowledges bus calls but never arms a reply (asleep, or
    // DDC/CI switched off in its menu): every read delivers the null message.
    void setSilent(bool silent);
    // A monitor that acknowledges nothing: every bus call fails with "not responding".
    void setAcknowledging(bool acknowledging);

    // --- fault injection -----------------------------------------------------------
    // The next `times` replies (every reply when times < 0) carry the fault. A new
    // injection replaces the previous one; clearReplyFault() ends it.
    void injectReplyFault(ReplyFault fault, int times = 1, uint8_t argument = 0);
    void clearReplyFault();
    // The N-th write / read call (1-based, counted over the monitor's life) fails
    // with a bus error.
    void failWriteCall(uint64_t callNumber);
    void failReadCall(uint64_t callNumber);
    // Set requests for this code fail with a bus error (get requests still work).
    void failWritesForCode(uint8_t code);
    // Reads that would deliver the reply for this code fail with a bus error.
    void failReadsForCode(uint8_t code);
    // Removes every injected fault (call, code and reply faults).
    void clearFaults();

    // --- observation ---------------------------------------------------------------
    std::vector<DdcBusEvent> busLog() const;
    void clearBusLog();
    uint64_t writeCallCount() const;
    uint64_t readCallCount() const;

    // Wire constants (DDC/CI over I2C).
    static constexpr uint8_t kHostAddress = 0x51;        // source address of host requests
    static constexpr uint8_t kDisplayAddress = 0x6E;     // 8-bit write address of the display
    static constexpr uint8_t kVirtualHostAddress = 0x50; // covered by a reply's checksum
    static constexpr size_t kReplyLength = 11;
    static constexpr size_t kMaxLogEntries = 20000;

protected:
    mutable std::mutex mutex_;
    uint8_t chipAddress_;
    std::map<uint8_t, VcpFeature> features_;
    std::function<void()> onValueChanged_;
    std::function<void(const SetRequest&)> onSetRequest_;
    std::optional<std::pair<uint8_t, uint16_t>> lastSet_;
    std::map<uint8_t, UnsavedValue> unsaved_;
    // By code, the platform::changestamps stamp of the change whose value the monitor
    // holds (0: one read from the state file without a date, or from the fixture).
    std::map<uint8_t, int64_t> heldSince_;
    uint64_t changeCount_ = 0;

private:
    struct ArmedReply {
        uint8_t code = 0;
        uint64_t readyAtNanos = 0;
    };
    struct ActiveReplyFault {
        ReplyFault fault;
        int remaining; // < 0: unlimited
        uint8_t argument;
    };

    void logLocked(DdcBusEvent event);
    bool checksumAcceptedLocked(const uint8_t* bytes, uint32_t count) const;
    std::vector<uint8_t> buildReplyLocked(uint8_t code);

    uint64_t processingDelayNanos_ = kDefaultProcessingDelayNanos;
    ChecksumForm acceptedChecksum_ = ChecksumForm::Standard;
    bool silent_ = false;
    bool acknowledging_ = true;
    std::optional<ArmedReply> armed_;
    std::optional<ActiveReplyFault> replyFault_;
    std::set<uint64_t> failingWriteCalls_;
    std::set<uint64_t> failingReadCalls_;
    std::set<uint8_t> failingWriteCodes_;
    std::set<uint8_t> failingReadCodes_;
    uint64_t writeCalls_ = 0;
    uint64_t readCalls_ = 0;
    std::deque<DdcBusEvent> log_;
};

} // namespace sim
