#pragma once
// Carries out the automation commands that reach the application as "velmora" URLs
// (from launchers, scripts, other programs or web pages): create-virtual,
// destroy-virtual, set-brightness, set-mode, toggle-xdr and toggle-stream. It finds the
// target display, acts through the coordinator and its service slots, reports in the
// coordinator's status message and answers whether it accepted the command.
//
// URLs come from anywhere, so every number taken from one is checked before use: a
// refused URL changes nothing (no service call, no stored value, no status text).
#include "Models/DisplayModels.h"
#include "Models/ServiceProtocols.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace velmora {

class DisplayCoordinator;

class URLSchemeHandler : public URLSchemeHandling {
public:
    // Created on first use, bound to DisplayCoordinator::shared(); never destroyed.
    static URLSchemeHandler& shared();

    // Without a coordinator, DisplayCoordinator::shared() is used. The coordinator must
    // outlive the handler's synchronous work; tasks still running after it is gone do
    // nothing to it.
    explicit URLSchemeHandler(DisplayCoordinator* coordinator = nullptr);

    DisplayCoordinator& coordinator() const { return coordinator_; }

    // Main thread only. True when the command was recognised and carried out (for
    // set-brightness and toggle-stream: started); false for every refusal, which leaves
    // the status message unchanged.
    bool handleURL(const QUrl& url) override;

    // The virtual-display service create-virtual and destroy-virtual use when the
    // coordinator's slot is empty: by default the service's shared instance. Tests put
    // their own here; with none (nullptr) those commands are refused while the slot is empty.
    static void setFallbackVirtualDisplayService(std::function<VirtualDisplayManaging*()> provider);

    // Bounds of a create-virtual request; anything outside is refused.
    static constexpr int64_t kMaxVirtualDimension = 16384;
    static constexpr double kMinVirtualRefreshRate = 1;
    static constexpr double kMaxVirtualRefreshRate = 1000;

private:
    using Params = std::map<QString, QString>;

    bool handleCreateVirtual(const Params& params);
    bool handleDestroyVirtual(const Params& params);
    // After a removal: refresh, then the status text; `named` is how the command named the
    // display. False when the configuration file still holds its entry.
    bool finishDestroyVirtual(bool entryRemoved, const QString& named);
    bool handleSetBrightness(const Params& params);
    bool handleSetMode(const Params& params);
    bool handleToggleXDR(const Params& params);
    bool handleToggleStream(const Params& params);

    std::optional<DisplayInfo> resolveDisplay(const std::optional<QString>& param);
    VirtualDisplayManaging* virtualDisplayService() const;

    static std::optional<bool> parseBool(const QString& text);
    static VirtualDisplayPreset inferPreset(int64_t width, int64_t height);

    DisplayCoordinator& coordinator_;
};

} // namespace velmora
