/*
 * Holds the streaming page's rules without widgets: per-display option drafts in StreamDrafts, the
 * normalized crop clamp, and the crop preview's geometry and caption. The view reads options
 * through currentOptions, edits them through update and reseeds them through sync; the other
 * functions are pure.
 */
#include "Settings/StreamingPageLogic.h"

#include <algorithm>
#include <cmath>

namespace velmora::app {

StreamOptions defaultStreamOptions(uint32_t displayID)
{
    // The unit rectangle {0,0,1,1} is the full-frame crop, the same one the page's reset button
    // writes.
    return StreamOptions(displayID, false, false, 0, CGRect{{0, 0}, {1, 1}}, true, 1.0, 60);
}

double cropComponent(const CGRect& crop, CropComponent component)
{
    switch (component) {
    case CropComponent::x: return crop.origin.x;
    case CropComponent::y: return crop.origin.y;
    case CropComponent::width: return crop.size.width;
    case CropComponent::height: return crop.size.height;
    }
    return 0;
}

CGRect clampedCrop(CGRect crop, CropComponent component, double value)
{
    switch (component) {
    case CropComponent::x: crop.origin.x = value; break;
    case CropComponent::y: crop.origin.y = value; break;
    case CropComponent::width: crop.size.width = value; break;
    case CropComponent::height: crop.size.height = value; break;
    }
    // NaN fails v >= 0 and becomes 0, a negative origin becomes 0, and 0.95 becomes 0.9.
    const auto origin = [](double v) { return std::min(v >= 0 ? v : 0.0, 0.9); };
    const auto size = [](double s, double o) {
        s = std::isnan(s) ? 0.1 : std::max(s, 0.1);
        // The negated comparison also caps infinity; e.g. origin 0.6 with width 0.7 gives width
        // 0.4.
        if (!(1 - o > s))
            s = 1 - o;
        return s;
    };
    // Origins are clamped first because each size bound uses the clamped origin.
    crop.origin.x = origin(crop.origin.x);
    crop.origin.y = origin(crop.origin.y);
    crop.size.width = size(crop.size.width, crop.origin.x);
    crop.size.height = size(crop.size.height, crop.origin.y);
    return crop;
}

StreamOptions StreamDrafts::currentOptions(uint32_t displayID, const Live* live) const
{
    // Live options win, so a running stream shows the options its service reports rather than an
    // older draft.
    if (live)
        if (auto it = live->find(displayID); it != live->end())
            return it->second;
    if (auto it = drafts_.find(displayID); it != drafts_.end())
        return it->second;
    return defaultStreamOptions(displayID);
}

std::pair<StreamOptions, bool> StreamDrafts::update(uint32_t displayID, const Live* live,
                                                    const std::function<void(StreamOptions&)>& change)
{
    // Starts from the live options while streaming, so one edit does not revert other fields to a
    // stale draft.
    StreamOptions options = currentOptions(displayID, live);
    change(options);
    drafts_[displayID] = options;
    // Only a display present in the live map needs the change sent on; otherwise it stays a draft.
    const bool streaming = live && live->count(displayID) > 0;
    return {options, streaming};
}

void StreamDrafts::sync(const std::vector<uint32_t>& displayIDs, const Live* live)
{
    for (uint32_t id : displayIDs) {
        if (live)
            if (auto it = live->find(id); it != live->end()) {
                // Live options overwrite the draft; drafts of displays that do not stream are
                // kept, and drafts for IDs missing from displayIDs are never removed.
                drafts_[id] = it->second;
                continue;
            }
        if (!drafts_.count(id))
            drafts_[id] = defaultStreamOptions(id);
    }
}

std::optional<StreamOptions> StreamDrafts::draft(uint32_t displayID) const
{
    if (auto it = drafts_.find(displayID); it != drafts_.end())
        return it->second;
    return std::nullopt;
}

double cropPreviewHeight(const CGRect& bounds)
{
    const double h = bounds.size.height;
    // Also catches NaN and zero or negative heights.
    if (!(h > 0))
        return 112.5;
    const double aspect = bounds.size.width / h;
    if (aspect < 0.5)
        return 140;
    // 1920×1080 gives aspect 1.78 and 112.5; 3440×1440 gives 83.7, raised to 85; a square display
    // gives 200, capped at 140.
    const double v = 200 / aspect;
    if (v < 140)
        return std::max(v, 85.0);
    return 140;
}

QRectF cropPreviewRect(const CGRect& crop, double boxWidth, double boxHeight)
{
    const auto fraction = [](double f) {
        if (std::isnan(f) || f < 0.05)
            return 0.05;
        return f >= 1 ? 1.0 : f;
    };
    const auto offset = [](double o) { return o >= 0 ? std::min(o, 0.95) : 0.0; };
    // E.g. a 200×112.5 box with crop (0.25, 0.5, 0.5, 0.5) gives (50, 56.25, 100, 56.25); a 0.05
    // fraction of an 85 box is 4.25, raised to 8.
    const double w = std::max(boxWidth * fraction(crop.size.width), 8.0);
    const double h = std::max(boxHeight * fraction(crop.size.height), 8.0);
    return QRectF(boxWidth * offset(crop.origin.x), boxHeight * offset(crop.origin.y), w, h);
}

QString cropPreviewCaption(const CGRect& crop)
{
    // Origins get two decimals and sizes whole percentages, so width 0.5 prints "50%"; NaN or
    // infinity prints "--".
    const auto fixed = [](double v, int decimals) {
        if (!std::isfinite(v))
            return QStringLiteral("--");
        return QString::number(v, 'f', decimals);
    };
    return QStringLiteral("裁剪预览: (") + fixed(crop.origin.x, 2) + QStringLiteral(", ") + fixed(crop.origin.y, 2) +
           QStringLiteral(") ") + fixed(crop.size.width * 100, 0) + QStringLiteral("%×") +
           fixed(crop.size.height * 100, 0) + QStringLiteral("%");
}

std::vector<StreamOptions> orderedStreams(const std::map<uint32_t, StreamOptions>& streams)
{
    // Rows follow the display ID, so the list does not reshuffle as streams come and go.
    std::vector<StreamOptions> rows;
    rows.reserve(streams.size());
    // std::map iterates in ascending key order, which yields the display-ID order.
    for (const auto& [id, options] : streams)
        rows.push_back(options);
    return rows;
}

} // namespace velmora::app
