#pragma once
// Extra brightness on displays with extended dynamic range: a borderless, click-through
// window over the whole screen whose only content is a Metal layer in extended linear
// sRGB, filled with one grey level m >= 1 and composited with a multiply blend, so every
// pixel beneath is multiplied by m. Overlays live in memory only; whether XDR is wanted
// is stored by the callers. Main thread only.
#include "Models/DisplayModels.h"
#include "Models/ServiceProtocols.h"

#include "Platform/AppKit.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace platform::appkit {
class NSWindow;
class NSView;
} // namespace platform::appkit
namespace platform::quartz {
class CAMetalLayer;
}

namespace velmora {

class XDRService : public XDRControlling {
public:
    // The process-wide service; never destroyed.
    static XDRService& shared();

    // Registers for screen-parameter changes. Destroying the service (tests) removes
    // the registration and every overlay.
    XDRService();
    ~XDRService() override;
    XDRService(const XDRService&) = delete;
    XDRService& operator=(const XDRService&) = delete;

    bool isSupported(const DisplayInfo& display) override;
    bool isEnabled(uint32_t displayID) override;
    void setEnabled(bool enabled, double intensity, const DisplayInfo& display) override;
    void updateIntensity(double intensity, uint32_t displayID) override;
    void teardownAll() override;

    // The grey level m = 1 + i * (e - 1), i the intensity in 0...1 (NaN: 0), e the
    // headroom capped at 4 (below 1 or NaN: 1).
    static double computeEDRMultiplier(double intensity, double maxPotentialEDR);

    // A look at one overlay, for checks and diagnostics.
    struct OverlayInfo {
        const platform::appkit::NSWindow* window = nullptr;
        const platform::appkit::NSView* view = nullptr;
        std::shared_ptr<const platform::quartz::CAMetalLayer> layer;
        double intensity = 0;
        double maxPotentialEDR = 1;
        bool hasCommandQueue = false;
    };
    std::optional<OverlayInfo> overlayInfo(uint32_t displayID) const;

private:
    class OverlayState;

    void removeOverlay(uint32_t displayID);
    std::shared_ptr<OverlayState> createOverlay(uint32_t displayID, double maxPotentialEDR, double intensity,
                                                const platform::appkit::NSScreen& screen);
    void renderFrame(OverlayState& overlay);
    std::optional<platform::appkit::NSScreen> screenForDisplay(uint32_t displayID);
    void reconcileOverlaysWithScreens();
    static void fitToScreen(OverlayState& overlay, const platform::appkit::NSScreen& screen);

    std::map<uint32_t, std::shared_ptr<OverlayState>> overlays_;
    std::optional<platform::appkit::ObserverToken> screenObserver_;
    // Shared with queued tasks, which do nothing once the service is gone.
    std::shared_ptr<XDRService*> self_;
};

} // namespace velmora
