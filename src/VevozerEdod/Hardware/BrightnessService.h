#pragma once
// Brightness, contrast, volume and mute of any display, by the monitor's own controls
// over DDC/CI, the system's native brightness call, software dimming through the gamma
// tables, or the combination of DDC/CI in the upper range and software dimming below it.
//
// Every operation but effectiveBrightnessMode runs off the main thread, on a serial
// executor of the display it concerns, and hands its result back through a QFuture; the
// futures finish without the main thread's event loop, so a command-line caller can
// simply wait. Work for one display therefore runs in the order it was asked for: the
// last request wins on the screen and in the store alike, and no step is lost. A
// display's executor ends once the display manager no longer lists the display.
#include "Hardware/ColorService.h"
#include "Models/DisplayModels.h"
#include "Models/ServiceProtocols.h"

#include <QFuture>
#include <QPromise>
#include <QString>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora {

struct NoQueueState;
template <typename State>
class DisplayQueues;

class PersistenceStore;
class PrivateAPIBridge;

class BrightnessService : public BrightnessControlling {
public:
    // At and below this level the combined mode dims in software only.
    static constexpr double combinedSplitThreshold = 0.25;
    // The software factor at level 0 in the combined mode.
    static constexpr double combinedMinSoftwareFactor = 0.2;
    // The software factor at level 0 in the software-only mode.
    static constexpr double softwareOnlyMinFactor = 0.15;
    // The scale used for a code whose maximum the monitor does not report.
    static constexpr uint16_t defaultMaxValue = 100;

    // VCP codes this service drives.
    static constexpr uint8_t kBrightnessCode = 0x10;
    static constexpr uint8_t kContrastCode = 0x12;
    static constexpr uint8_t kVolumeCode = 0x62;
    static constexpr uint8_t kMuteCode = 0x8D;

    // The process-wide service over the shared DDC service, colour service, display
    // manager, store and bridge; never destroyed.
    static BrightnessService& shared();

    // The collaborators must outlive the service. Destroying the service waits for its
    // operations still queued or running (siblings included).
    // The service listens to the display manager's reconfigurations, so the executors of
    // displays that have gone end.
    BrightnessService(DDCControlling& ddcService, ColorService& colorService, DisplayManaging& displayManager,
                      PersistenceStore& persistence, const PrivateAPIBridge& bridge);
    ~BrightnessService() override;
    BrightnessService(const BrightnessService&) = delete;
    BrightnessService& operator=(const BrightnessService&) = delete;

    // Synchronous, on the caller's thread; may block on a display's first DDC question.
    BrightnessControlMode effectiveBrightnessMode(const DisplayInfo& display, BrightnessControlMode preferred) override;

    QFuture<double> getBrightness(const DisplayInfo& display) override;
    QFuture<void> setBrightness(double value, const DisplayInfo& display, bool syncSiblings) override;
    QFuture<void> stepBrightness(double delta, const DisplayInfo& display, bool syncSiblings) override;

    QFuture<double> getContrast(const DisplayInfo& display) override;
    QFuture<void> setContrast(double value, const DisplayInfo& display) override;
    QFuture<double> getVolume(const DisplayInfo& display) override;
    QFuture<void> setVolume(double value, const DisplayInfo& display) override;
    QFuture<bool> toggleMute(const DisplayInfo& display) override;
    // Reads brightness, contrast, volume and mute back as the getters do; each level read
    // is stored under a CarriedDate of its code's change.
    QFuture<void> readBackMonitorChange(const DisplayInfo& display,
                                        const std::map<uint8_t, int64_t>& changedAt) override;

    // The maximum cached for a display and code ("<display>-<code>" in decimal), if any.
    std::optional<uint16_t> cachedMaxValue(const QString& key) const;
    // The last DDC brightness value the monitor accepted from this service, if any.
    std::optional<uint16_t> lastWrittenDDC(uint32_t displayID) const;
    // Whether the display has an executor now (tests).
    bool hasExecutor(uint32_t displayID) const;
    // Waits, for at most `bound` of real time, until the executors have carried out all
    // work queued on them (a sibling's write queued by that work included); whether they
    // did. For the end of the process.
    bool waitForQueuedWork(std::chrono::milliseconds bound);

private:
    // Runs the work on the display's executor, behind everything queued for it.
    template <typename F>
    auto run(uint32_t displayID, F work) -> QFuture<decltype(work())>;
    // Applies the level to siblings[next...], each on its own display's executor and each
    // finished before the next is queued; then finishes the promise.
    void continueWithSiblings(double level, std::shared_ptr<const std::vector<DisplayInfo>> siblings, size_t next,
                              std::shared_ptr<QPromise<void>> done);
    std::vector<DisplayInfo> syncedSiblings(const DisplayInfo& display);
    QFuture<void> setBrightnessInOrder(const DisplayInfo& display, bool syncSiblings,
                                       std::function<std::optional<double>()> level);

    bool hasDDC(const DisplayInfo& display);
    // The blocking bodies of the operations; they run on the worker threads.
    void applyBrightness(double level, const DisplayInfo& display);
    double getBrightnessNow(const DisplayInfo& display);
    double getLevelNow(const DisplayInfo& display, uint8_t code, double PerDisplaySettings::*field);
    void setContrastNow(double value, const DisplayInfo& display);
    void setVolumeNow(double value, const DisplayInfo& display);
    bool toggleMuteNow(const DisplayInfo& display);

    // The monitor's answer as it is, or none when it gave none.
    std::optional<VCPValue> readRaw(uint32_t displayID, uint8_t code);
    // A read that reports a maximum; a reply with maximum 0 counts as no reading.
    std::optional<VCPValue> readUsable(uint32_t displayID, uint8_t code);
    bool write(uint32_t displayID, uint8_t code, uint16_t value);
    uint16_t resolveMaxValue(uint32_t displayID, uint8_t code);
    void storeMaxValue(uint16_t max, uint32_t displayID, uint8_t code);
    void recordWrittenDDC(uint32_t displayID, uint16_t value);
    void setFactorToOneIfDimmed(uint32_t displayID, const PerDisplaySettings& settings);
    void storeLevel(const DisplayInfo& display, double PerDisplaySettings::*field, double value);

    DDCControlling& ddcService_;
    ColorService& colorService_;
    DisplayManaging& displayManager_;
    PersistenceStore& persistence_;
    const PrivateAPIBridge& bridge_;

    mutable std::mutex lock_; // guards the two tables below, one access at a time
    std::map<QString, uint16_t> cachedMaxValues_;
    std::map<uint32_t, uint16_t> lastWrittenDDCBrightness_;

    // One executor per display, created on first use and ended when the display has
    // gone. Shared with the reconfiguration observer, which may still be running as the
    // service goes; the destructor drains them while the rest of the service exists.
    std::shared_ptr<DisplayQueues<NoQueueState>> queues_;
    QUuid reconfigurationToken_;
};

} // namespace velmora
