#pragma once
// Talks to external monitors over DDC/CI: finds each display's I2C endpoint in the
// IOKit registry (the service cache), runs reads, writes and probes on one serial
// channel per display (transactions with one display never overlap and are spaced
// 55 ms apart; different displays proceed in parallel) and remembers which displays
// answered (the probe cache). A display's channel, and its thread, end once a refresh
// no longer lists the display.
#include "Models/DisplayModels.h"
#include "Models/ServiceProtocols.h"

#include <QFuture>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velmora {

class PrivateAPIBridge;

class DDCService final : public DDCControlling {
public:
    // How the service reaches one display; printed by `velmoractl ddc probe`.
    struct ProbeDiagnostics {
        uint32_t displayID = 0;
        bool hasMatchedAVService = false;
        uint32_t chipAddress = 0x37;
        std::optional<QString> matchedLocation;
        std::optional<QString> matchedProductName;
        bool ddcResponded = false;
        std::optional<VCPValue> brightnessRead;
    };

    // The process-wide service (with PrivateAPIBridge::shared()); never destroyed.
    static DDCService& shared();

    // The bridge must outlive the service.
    explicit DDCService(const PrivateAPIBridge& bridge);
    // Waits for the work already queued on the channels; that work then finds the
    // service gone and ends without bus traffic.
    ~DDCService() override;
    DDCService(const DDCService&) = delete;
    DDCService& operator=(const DDCService&) = delete;

    // Synchronous: false at once for built-in and our own virtual displays; otherwise
    // the cached answer, or a registry search and a probe on the display's channel
    // (behind everything already queued there). Safe to call from work running on
    // that channel.
    bool supportsDDC(uint32_t displayID) override;
    // The value, or nothing (no endpoint, no valid reply, or "unsupported").
    QFuture<std::optional<VCPValue>> readVCP(uint32_t displayID, uint8_t code) override;
    // Whether the monitor's bus accepted the request.
    QFuture<bool> writeVCP(uint32_t displayID, uint8_t code, uint16_t value) override;
    // Rebuilds the service cache for these displays. Probe answers and channels of
    // displays that are no longer listed are dropped (a channel still busy ends after
    // its last work), and so are negative answers (a monitor that was asleep at its
    // first probe gets probed again).
    void refreshServiceCache(const std::vector<uint32_t>& displayIDs) override;

    QFuture<ProbeDiagnostics> probeDiagnostics(uint32_t displayID);

    // Makes DisplayManager::shared() ask this service about DDC support. The probe
    // holds the service weakly and answers false once it is gone.
    void installDisplayManagerProbe();

    // Waits, for at most `bound` of real time, until the channels have carried out all
    // work queued on them; whether they did. For the end of the process.
    bool waitForQueuedWork(std::chrono::milliseconds bound);

    // Introspection (diagnostics and tests).
    std::optional<bool> cachedProbeAnswer(uint32_t displayID) const;
    bool hasServiceEntry(uint32_t displayID) const;
    bool hasChannel(uint32_t displayID) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace velmora
