#pragma once
// The rules of the streaming page without widgets: default options, the crop clamp,
// the per-display drafts (live options first, then the draft, then the defaults), the
// crop preview's geometry and caption, and the order of the running-streams list.
#include "Models/DisplayModels.h"

#include <QRectF>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace velmora::app {

StreamOptions defaultStreamOptions(uint32_t displayID);

enum class CropComponent { x, y, width, height };
// Sets one component to `value`, then clamps the whole rectangle: origins to 0…0.9
// (NaN → 0), sizes to at least 0.1 (NaN → 0.1) and at most 1 − origin.
CGRect clampedCrop(CGRect crop, CropComponent component, double value);
double cropComponent(const CGRect& crop, CropComponent component);

// The drafts of one page: options edited per display, also while it does not stream.
class StreamDrafts {
public:
    using Live = std::map<uint32_t, StreamOptions>;

    // Live options first, then the draft, then the defaults.
    StreamOptions currentOptions(uint32_t displayID, const Live* live) const;
    // Stores the changed options as the draft; answers them, and whether they must be
    // passed to the running stream.
    std::pair<StreamOptions, bool> update(uint32_t displayID, const Live* live,
                                          const std::function<void(StreamOptions&)>& change);
    // Seeds drafts: live options replace a draft, missing drafts become the defaults.
    void sync(const std::vector<uint32_t>& displayIDs, const Live* live);
    std::optional<StreamOptions> draft(uint32_t displayID) const;

private:
    std::map<uint32_t, StreamOptions> drafts_;
};

// Preview box: 200 wide, height clamp(200 / aspect, 85, 140) (112.5 without a height).
double cropPreviewHeight(const CGRect& bounds);
// The crop rectangle inside a W×H box (at least 8×8, offset at most 0.95 of the box).
QRectF cropPreviewRect(const CGRect& crop, double boxWidth, double boxHeight);
// "裁剪预览: (0.00, 0.00) 100%×100%".
QString cropPreviewCaption(const CGRect& crop);

// The running streams in display-ID order (the summary card's rows).
std::vector<StreamOptions> orderedStreams(const std::map<uint32_t, StreamOptions>& streams);

} // namespace velmora::app
