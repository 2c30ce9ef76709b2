#pragma once
// Stand-in for the CoreImage calls of the picture-in-picture frame path: an image
// made from a pixel buffer, cropped, scaled and transformed lazily in CoreImage's
// own coordinates (y up, extents in pixels), and a context that renders the result
// into a QImage (the CGImage here). Crops are taken to whole pixels. Scaling down
// samples the cropped area only; quarter turns and flips move pixels exactly.
#include "Platform/CoreGraphics.h"
#include "Platform/CoreMedia.h"

#include <QImage>

#include <optional>

namespace platform::ci {

// x' = a x + c y + tx, y' = b x + d y + ty.
struct CGAffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    static CGAffineTransform identity() { return {}; }
    static CGAffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    static CGAffineTransform translation(double tx, double ty) { return {1, 0, 0, 1, tx, ty}; }
    static CGAffineTransform rotation(double radians);
    // This transform followed by `then`.
    CGAffineTransform concatenating(const CGAffineTransform& then) const;
    bool isIdentity() const { return a == 1 && b == 0 && c == 0 && d == 1 && tx == 0 && ty == 0; }
    cg::CGPoint apply(cg::CGPoint p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    bool operator==(const CGAffineTransform&) const = default;
};

cg::CGRect CGRectIntegral(cg::CGRect rect);
cg::CGRect CGRectApplyAffineTransform(cg::CGRect rect, const CGAffineTransform& t);

class CIImage {
public:
    CIImage() = default; // empty extent
    explicit CIImage(cm::CVPixelBufferRef pixelBuffer);

    cg::CGRect extent() const { return extent_; }
    CIImage cropped(cg::CGRect rect) const;
    CIImage transformed(const CGAffineTransform& t) const;

    // What a render needs (the context reads these).
    const cm::CVPixelBufferRef& source() const { return source_; }
    cg::CGRect sourceRect() const { return sourceRect_; }
    const CGAffineTransform& transform() const { return transform_; }

private:
    cm::CVPixelBufferRef source_;
    cg::CGRect sourceRect_{};          // the part of the source in use, source coordinates (whole pixels)
    CGAffineTransform transform_;      // source coordinates → image coordinates
    cg::CGRect extent_{};
};

class CIContext {
public:
    explicit CIContext(bool useSoftwareRenderer = false) : software_(useSoftwareRenderer) {}
    // Renders `fromRect` (the whole extent here) into an image; none when nothing can be drawn.
    std::optional<QImage> createCGImage(const CIImage& image, cg::CGRect fromRect) const;

private:
    bool software_;
    // Images of earlier renders that no one holds any more are drawn into again, which
    // spares a fresh allocation (and its page faults) per frame; all are frame memory
    // (CoreMedia.h), which goes back to the system with the last image that uses it.
    // A context is used from one thread at a time, as CoreImage contexts are by the
    // frame path. `scratch_` holds a step before a turn and is never handed out.
    mutable QImage scratch_;
    mutable QImage outputs_[3];
};

// Scales `source`'s area `rect` (Qt pixel coordinates, y down) down to `size`
// by averaging a 2 x 2 grid of samples per target pixel. ARGB32 images.
QImage downscaleArea(const QImage& source, const QRect& rect, QSize size);
// The same into `out`, reusing its memory when it has the size already.
void downscaleAreaInto(const QImage& source, const QRect& rect, QSize size, QImage& out);

} // namespace platform::ci
