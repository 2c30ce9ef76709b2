/*
 * Simulates a DDC/CI monitor, with the fixture and persistence methods and the two bus handlers
 * all sharing one mutex-guarded state. handleWrite checks a request's address, framing and
 * checksum. A valid get request arms a reply, and a valid set request changes the feature's value
 * and records it as unsaved, stamped with when it was made. handleRead delivers the armed reply
 * once its ready time has passed, or the null message before then. unsaved_, heldSince_ and
 * lastSet_ link set requests to markSaved, takeOverValues and restoreCurrentValues, so that a
 * record from another process does not undo a change made later here.
 */
#include "Platform/Sim/DdcMonitor.h"

#include "Platform/ChangeStamps.h"
#include "Platform/Clock.h"
#include "Platform/IOKit.h"

#include <algorithm>

namespace sim {

namespace {

// Opcodes as they appear in the byte after a request's length byte, or in byte 2 of a reply.
constexpr uint8_t kOpGetVCP = 0x01;
constexpr uint8_t kOpGetVCPReply = 0x02;
constexpr uint8_t kOpSetVCP = 0x03;

// With a count of zero the result is 0.
uint8_t xorOf(const uint8_t* bytes, size_t count)
{
    uint8_t x = 0;
    for (size_t i = 0; i < count; ++i)
        x ^= bytes[i];
    return x;
}

// The checksum in byte 10 covers the first ten bytes and the virtual host address 0x50. It must be
// recomputed after any earlier byte changes, as the consistent-checksum faults do. The reply must
// hold at least 11 bytes.
void sealReply(std::vector<uint8_t>& reply)
{
    reply[10] = static_cast<uint8_t>(DdcMonitor::kVirtualHostAddress ^ xorOf(reply.data(), 10));
}

} // namespace

DdcMonitor::DdcMonitor(uint8_t chipAddress) : chipAddress_(chipAddress) {}
DdcMonitor::~DdcMonitor() = default;

void DdcMonitor::setFeature(uint8_t code, VcpFeature feature)
{
    std::lock_guard lock(mutex_);
    features_[code] = feature;
}

void DdcMonitor::removeFeature(uint8_t code)
{
    std::lock_guard lock(mutex_);
    features_.erase(code);
}

std::optional<VcpFeature> DdcMonitor::feature(uint8_t code) const
{
    std::lock_guard lock(mutex_);
    auto it = features_.find(code);
    if (it == features_.end())
        return std::nullopt;
    return it->second;
}

std::map<uint8_t, uint16_t> DdcMonitor::currentValues() const
{
    std::lock_guard lock(mutex_);
    std::map<uint8_t, uint16_t> out;
    for (const auto& [code, f] : features_)
        out[code] = f.current;
    return out;
}

// Codes without a feature are ignored. Clearing heldSince_ makes every restored value undated, so
// any later set request of that code counts as later.
void DdcMonitor::restoreCurrentValues(const std::map<uint8_t, uint16_t>& values)
{
    std::lock_guard lock(mutex_);
    unsaved_.clear();
    lastSet_.reset();
    heldSince_.clear();
    for (const auto& [code, value] : values) {
        auto it = features_.find(code);
        if (it != features_.end())
            it->second.current = value;
    }
}

std::map<uint8_t, DdcMonitor::UnsavedValue> DdcMonitor::unsavedValues() const
{
    std::lock_guard lock(mutex_);
    return unsaved_;
}

// A saved entry is dropped only if its change number still matches. For example, if the save
// carried change 5 and a set since then made it 6, the code stays unsaved.
void DdcMonitor::markSaved(const std::map<uint8_t, UnsavedValue>& saved)
{
    std::lock_guard lock(mutex_);
    for (const auto& [code, value] : saved)
        if (auto it = unsaved_.find(code); it != unsaved_.end() && it->second.change == value.change)
            unsaved_.erase(it);
}

std::map<uint8_t, int64_t> DdcMonitor::takeOverValues(const std::map<uint8_t, uint16_t>& values,
                                                      const std::map<uint8_t, int64_t>& recordMadeAt)
{
    std::lock_guard lock(mutex_);
    std::map<uint8_t, int64_t> changed;
    // What the record holds may no longer be what this process set last: a request that
    // repeats that is new again.
    lastSet_.reset();
    // A code this process changed and has not saved keeps its own value when its request is dated
    // after the record's change of that code. Otherwise the record wins and the pending entry is
    // dropped.
    for (const auto& [code, value] : values) {
        if (auto pending = unsaved_.find(code); pending != unsaved_.end()) {
            const auto made = recordMadeAt.find(code);
            if (platform::changestamps::asOfNow(pending->second.madeAt) > (made == recordMadeAt.end() ? 0 : made->second))
                continue;
            unsaved_.erase(pending); // the record's value was set later: it wins
        }
        const auto made = recordMadeAt.find(code);
        const int64_t since = made == recordMadeAt.end() ? 0 : made->second;
        auto it = features_.find(code);
        if (it != features_.end() && it->second.current != value) {
            it->second.current = value;
            changed[code] = since;
        }
        // Recorded even when the value is unchanged or the code is unsupported, so a later re-send
        // of a request made before the record's change is treated as stale.
        heldSince_[code] = since;
    }
    return changed;
}

void DdcMonitor::setOnValueChanged(std::function<void()> callback)
{
    std::lock_guard lock(mutex_);
    onValueChanged_ = std::move(callback);
}

void DdcMonitor::setOnSetRequest(std::function<void(const SetRequest&)> callback)
{
    std::lock_guard lock(mutex_);
    onSetRequest_ = std::move(callback);
}

// ------------------------------------------------------------------- behaviour

void DdcMonitor::setProcessingDelayNanos(uint64_t nanos)
{
    std::lock_guard lock(mutex_);
    processingDelayNanos_ = nanos;
}

uint64_t DdcMonitor::processingDelayNanos() const
{
    std::lock_guard lock(mutex_);
    return processingDelayNanos_;
}

void DdcMonitor::setAcceptedChecksum(ChecksumForm form)
{
    std::lock_guard lock(mutex_);
    acceptedChecksum_ = form;
}

void DdcMonitor::setSilent(bool silent)
{
    std::lock_guard lock(mutex_);
    silent_ = silent;
    // Dropping the armed reply means a read after silencing gets the null message, even if a get
    // request was pending.
    if (silent)
        armed_.reset();
}

void DdcMonitor::setAcknowledging(bool acknowledging)
{
    std::lock_guard lock(mutex_);
    acknowledging_ = acknowledging;
}

void DdcMonitor::injectReplyFault(ReplyFault fault, int times, uint8_t argument)
{
    std::lock_guard lock(mutex_);
    // times == 0 clears the fault. A negative count means every reply carries it.
    if (times == 0)
        replyFault_.reset();
    else
        replyFault_ = ActiveReplyFault{fault, times, argument};
}

void DdcMonitor::clearReplyFault()
{
    std::lock_guard lock(mutex_);
    replyFault_.reset();
}

void DdcMonitor::failWriteCall(uint64_t callNumber)
{
    std::lock_guard lock(mutex_);
    failingWriteCalls_.insert(callNumber);
}

void DdcMonitor::failReadCall(uint64_t callNumber)
{
    std::lock_guard lock(mutex_);
    failingReadCalls_.insert(callNumber);
}

void DdcMonitor::failWritesForCode(uint8_t code)
{
    std::lock_guard lock(mutex_);
    failingWriteCodes_.insert(code);
}

void DdcMonitor::failReadsForCode(uint8_t code)
{
    std::lock_guard lock(mutex_);
    failingReadCodes_.insert(code);
}

void DdcMonitor::clearFaults()
{
    std::lock_guard lock(mutex_);
    replyFault_.reset();
    failingWriteCalls_.clear();
    failingReadCalls_.clear();
    failingWriteCodes_.clear();
    failingReadCodes_.clear();
}

std::vector<DdcBusEvent> DdcMonitor::busLog() const
{
    std::lock_guard lock(mutex_);
    return {log_.begin(), log_.end()};
}

void DdcMonitor::clearBusLog()
{
    std::lock_guard lock(mutex_);
    log_.clear();
}

uint64_t DdcMonitor::writeCallCount() const
{
    std::lock_guard lock(mutex_);
    return writeCalls_;
}

uint64_t DdcMonitor::readCallCount() const
{
    std::lock_guard lock(mutex_);
    return readCalls_;
}

void DdcMonitor::logLocked(DdcBusEvent event)
{
    // The log keeps at most kMaxLogEntries events, dropping the oldest first.
    if (log_.size() >= kMaxLogEntries)
        log_.pop_front();
    log_.push_back(std::move(event));
}

// The body is every byte except the last, and the caller guarantees count >= 2. Example: for
// {0x82,0x01,0x10,cs} the body is 0x93, the standard checksum is 0x6E^0x51^0x93 = 0xAC, and the
// alternate is 0x6E^0x93 = 0xFD.
bool DdcMonitor::checksumAcceptedLocked(const uint8_t* bytes, uint32_t count) const
{
    const uint8_t body = xorOf(bytes, count - 1);
    const uint8_t standard = static_cast<uint8_t>(kDisplayAddress ^ kHostAddress ^ body);
    const uint8_t alternate = static_cast<uint8_t>(kDisplayAddress ^ body);
    const uint8_t given = bytes[count - 1];
    switch (acceptedChecksum_) {
    case ChecksumForm::Standard:
        return given == standard;
    case ChecksumForm::Alternate:
        return given == alternate;
    case ChecksumForm::Either:
        return given == standard || given == alternate;
    }
    return false;
}

std::vector<uint8_t> DdcMonitor::buildReplyLocked(uint8_t code)
{
    // The layout is: display address, length 0x88, opcode, result (0 supported, 1 unsupported),
    // code, type, maximum and current big-endian, checksum. A maximum of 100 gives bytes 6–7 =
    // 0x00, 0x64.
    std::vector<uint8_t> reply(kReplyLength, 0);
    reply[0] = kDisplayAddress;
    reply[1] = 0x88; // 0x80 | 8 payload bytes
    reply[2] = kOpGetVCPReply;
    reply[4] = code;
    auto it = features_.find(code);
    if (it == features_.end()) {
        reply[3] = 1; // unsupported
    } else {
        reply[3] = 0;
        reply[5] = it->second.type;
        reply[6] = static_cast<uint8_t>(it->second.maximum >> 8);
        reply[7] = static_cast<uint8_t>(it->second.maximum & 0xFF);
        reply[8] = static_cast<uint8_t>(it->second.current >> 8);
        reply[9] = static_cast<uint8_t>(it->second.current & 0xFF);
    }
    sealReply(reply);

    if (!replyFault_)
        return reply;
    // The fault is copied before the count goes down, because reaching zero resets replyFault_. A
    // negative count is never decremented, so it lasts until cleared.
    const ActiveReplyFault fault = *replyFault_;
    if (replyFault_->remaining > 0 && --replyFault_->remaining == 0)
        replyFault_.reset();
    switch (fault.fault) {
    case ReplyFault::CorruptChecksum:
        reply[10] ^= 0x5A;
        break;
    case ReplyFault::WrongCode:
        // The uint8_t cast wraps, so code 0xFF echoes 0x01.
        reply[4] = static_cast<uint8_t>(code + 2);
        sealReply(reply);
        break;
    case ReplyFault::OddResultCode:
        reply[3] = fault.argument;
        sealReply(reply);
        break;
    case ReplyFault::Short:
        // Only `argument` bytes, at most 11, are left. handleRead copies only these, so the rest
        // of the caller's buffer is left as it was.
        reply.resize(std::min<size_t>(fault.argument, kReplyLength));
        break;
    case ReplyFault::Garbage:
        reply[0] = 0x6F;
        reply[1] = 0x84;
        sealReply(reply);
        break;
    }
    return reply;
}

// ------------------------------------------------------------------------- bus

int32_t DdcMonitor::handleWrite(uint32_t chipAddress, uint32_t dataAddress, const uint8_t* bytes, uint32_t count)
{
    using namespace platform::iokit;
    // The callbacks are copied under the lock and called after it is released, so a callback can
    // call back into this monitor without deadlocking on the non-recursive mutex.
    std::function<void()> changed;
    std::function<void(const SetRequest&)> heard;
    SetRequest request;
    int32_t result = kIOReturnSuccess;
    {
        std::lock_guard lock(mutex_);
        const uint64_t now = platform::clock::monotonicNanos();
        // The call is counted before any check, so failWriteCall numbers include calls that fail
        // for other reasons.
        const uint64_t callNumber = ++writeCalls_;
        DdcBusEvent event;
        event.kind = DdcBusEvent::Kind::Write;
        event.timeNanos = now;
        event.chipAddress = chipAddress;
        event.dataAddress = dataAddress;
        if (bytes && count > 0)
            event.bytes.assign(bytes, bytes + count);

        // Tested on the raw bytes before any framing check, so failWritesForCode also fails a
        // malformed write whose second byte is the set opcode.
        const bool isSet = bytes && count >= 3 && bytes[1] == kOpSetVCP;
        // The checks run in order: acknowledgement and chip address, then missing bytes, then
        // injected failures. A silent monitor, or a write to another data address, still succeeds
        // with no effect.
        if (!acknowledging_ || chipAddress != chipAddress_) {
            result = kIOReturnNotResponding; // nobody acknowledges this address
        } else if (!bytes || count == 0) {
            result = kIOReturnBadArgument;
        } else if (failingWriteCalls_.count(callNumber) || (isSet && failingWriteCodes_.count(bytes[2]))) {
            result = kIOReturnError;
        } else if (!silent_ && dataAddress == kHostAddress && count >= 2) {
            // The chip acknowledged the bytes; whether they form a request it acts on
            // is the DDC/CI layer's business. Anything malformed is dropped silently.
            const uint8_t lengthByte = bytes[0];
            const uint32_t payload = lengthByte & 0x7F;
            // The high bit must be set, and the count must be the length byte plus the payload
            // plus the checksum. Example: a get request 0x82,0x01,code,cs has a payload of 2 and a
            // count of 4.
            const bool framed = (lengthByte & 0x80) && count == payload + 2 && payload >= 1;
            if (framed && checksumAcceptedLocked(bytes, count)) {
                const uint8_t opcode = bytes[1];
                if (opcode == kOpGetVCP && payload == 2) {
                    // A new get request replaces any reply already armed, and restarts the delay.
                    armed_ = ArmedReply{bytes[2], now + processingDelayNanos_};
                } else if (opcode == kOpSetVCP && payload == 4) {
                    auto it = features_.find(bytes[2]);
                    const int64_t madeAt = platform::changestamps::current();
                    // A request made no later than the change the monitor holds for
                    // the code is a re-send of one it already has, or one that gave
                    // way to a later change: acknowledged, and nothing more.
                    const auto held = heldSince_.find(bytes[2]);
                    // Equal stamps mark the very request the monitor already holds, re-sent. A
                    // code with no stamp accepts any request.
                    const bool later = held == heldSince_.end() ||
                                       (madeAt != held->second && platform::changestamps::asOfNow(madeAt) >
                                                                      platform::changestamps::asOfNow(held->second));
                    if (it != features_.end() && later) {
                        // The value is read big-endian and clamped to the feature's maximum.
                        uint16_t value = static_cast<uint16_t>((bytes[3] << 8) | bytes[4]);
                        // A monitor that reports a maximum of 0 (broken firmware)
                        // still keeps what it is sent.
                        if (it->second.maximum > 0)
                            value = std::min(value, it->second.maximum);
                        // Marked even when it leaves the value as this process last
                        // saw it: another process may have changed it since, and this
                        // request, reported done, is the later one.
                        it->second.current = value;
                        const auto pending = unsaved_.find(bytes[2]);
                        // repeatsLast compares with the monitor's previous set request of any
                        // code. wasPendingSame compares with the unsaved value of this code.
                        request = SetRequest{bytes[2], value, lastSet_ == std::make_pair(bytes[2], value),
                                             pending != unsaved_.end() && pending->second.value == value};
                        lastSet_ = std::make_pair(bytes[2], value);
                        // Each accepted set gets a new change number, which is what markSaved
                        // matches against.
                        unsaved_[bytes[2]] = UnsavedValue{value, ++changeCount_, madeAt};
                        heldSince_[bytes[2]] = madeAt;
                        changed = onValueChanged_;
                        heard = onSetRequest_;
                    }
                }
            }
        }
        event.result = result;
        logLocked(std::move(event));
    }
    // The world hears the request before the value-changed callback runs.
    if (heard)
        heard(request);
    if (changed)
        changed();
    return result;
}

int32_t DdcMonitor::handleRead(uint32_t chipAddress, uint32_t offset, uint8_t* buffer, uint32_t count)
{
    using namespace platform::iokit;
    std::lock_guard lock(mutex_);
    const uint64_t now = platform::clock::monotonicNanos();
    const uint64_t callNumber = ++readCalls_;
    DdcBusEvent event;
    event.kind = DdcBusEvent::Kind::Read;
    event.timeNanos = now;
    event.chipAddress = chipAddress;
    event.dataAddress = offset;

    int32_t result = kIOReturnSuccess;
    if (!acknowledging_ || chipAddress != chipAddress_) {
        result = kIOReturnNotResponding;
    } else if (!buffer && count > 0) {
        result = kIOReturnBadArgument;
    } else if (failingReadCalls_.count(callNumber) || (armed_ && failingReadCodes_.count(armed_->code))) {
        result = kIOReturnError;
    } else {
        std::vector<uint8_t> message;
        // A reply that is not ready yet stays armed, and this read gets the null message instead.
        if (armed_ && !silent_ && now >= armed_->readyAtNanos) {
            message = buildReplyLocked(armed_->code);
            armed_.reset();
        } else {
            // Nothing to say (yet): the DDC/CI null message.
            message = {kDisplayAddress, 0x80, static_cast<uint8_t>(kDisplayAddress ^ 0x80 ^ kVirtualHostAddress)};
        }
        // A buffer shorter than the message gets only its first bytes, and the rest of the reply
        // is lost because the reply is disarmed.
        const size_t n = std::min<size_t>(message.size(), count);
        std::copy_n(message.begin(), n, buffer);
        event.bytes.assign(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(n));
    }
    event.result = result;
    logLocked(std::move(event));
    return result;
}

} // namespace sim
