#include "Platform/CoreImage.h"

#include <QTransform>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace platform::ci {

CGAffineTransform CGAffineTransform::rotation(double radians)
{
    const double c = std::cos(radians), s = std::sin(radians);
    return {c, s, -s, c, 0, 0};
}

CGAffineTransform CGAffineTransform::concatenating(const CGAffineTransform& t) const
{
    return {a * t.a + b * t.c,         a * t.b + b * t.d,         c * t.a + d * t.c,
            c * t.b + d * t.d,         tx * t.a + ty * t.c + t.tx, tx * t.b + ty * t.d + t.ty};
}

cg::CGRect CGRectIntegral(cg::CGRect r)
{
    const double x0 = std::floor(r.origin.x), y0 = std::floor(r.origin.y);
    const double x1 = std::ceil(r.origin.x + r.size.width), y1 = std::ceil(r.origin.y + r.size.height);
    return {{x0, y0}, {x1 - x0, y1 - y0}};
}

cg::CGRect CGRectApplyAffineTransform(cg::CGRect r, const CGAffineTransform& t)
{
    const cg::CGPoint p[4] = {t.apply(r.origin), t.apply({r.origin.x + r.size.width, r.origin.y}),
                              t.apply({r.origin.x, r.origin.y + r.size.height}),
                              t.apply({r.origin.x + r.size.width, r.origin.y + r.size.height})};
    double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
    for (const auto& q : p) {
        x0 = std::min(x0, q.x);
        x1 = std::max(x1, q.x);
        y0 = std::min(y0, q.y);
        y1 = std::max(y1, q.y);
    }
    return {{x0, y0}, {x1 - x0, y1 - y0}};
}

namespace {

cg::CGRect intersect(cg::CGRect a, cg::CGRect b)
{
    const double x0 = std::max(a.origin.x, b.origin.x), y0 = std::max(a.origin.y, b.origin.y);
    const double x1 = std::min(a.origin.x + a.size.width, b.origin.x + b.size.width);
    const double y1 = std::min(a.origin.y + a.size.height, b.origin.y + b.size.height);
    if (!(x1 > x0) || !(y1 > y0))
        return {{0, 0}, {0, 0}};
    return {{x0, y0}, {x1 - x0, y1 - y0}};
}

// The transform is a pure translation (crops map straight back to the source).
bool isTranslation(const CGAffineTransform& t)
{
    return t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1;
}

} // namespace

CIImage::CIImage(cm::CVPixelBufferRef pixelBuffer) : source_(std::move(pixelBuffer))
{
    if (source_ && !source_->image.isNull()) {
        sourceRect_ = {{0, 0}, {double(source_->image.width()), double(source_->image.height())}};
        extent_ = sourceRect_;
    }
}

CIImage CIImage::cropped(cg::CGRect rect) const
{
    CIImage out = *this;
    // Whole pixels: edges rounded to the nearest pixel.
    auto rounded = [](cg::CGRect r) {
        const double x0 = std::round(r.origin.x), y0 = std::round(r.origin.y);
        const double x1 = std::round(r.origin.x + r.size.width), y1 = std::round(r.origin.y + r.size.height);
        return cg::CGRect{{x0, y0}, {x1 - x0, y1 - y0}};
    };
    if (isTranslation(transform_)) {
        const cg::CGRect inSource = rounded({{rect.origin.x - transform_.tx, rect.origin.y - transform_.ty}, rect.size});
        out.sourceRect_ = intersect(sourceRect_, inSource);
        out.extent_ = CGRectApplyAffineTransform(out.sourceRect_, transform_);
    } else {
        out.extent_ = intersect(extent_, rect);
    }
    return out;
}

CIImage CIImage::transformed(const CGAffineTransform& t) const
{
    CIImage out = *this;
    out.transform_ = transform_.concatenating(t);
    out.extent_ = CGRectApplyAffineTransform(extent_, t);
    return out;
}

QImage downscaleArea(const QImage& source, const QRect& rect, QSize size)
{
    QImage out;
    downscaleAreaInto(source, rect, size, out);
    return out;
}

namespace {
// `image` at `size` in ARGB32, reusing its memory when nothing else holds it.
void prepare(QImage& image, QSize size)
{
    if (image.size() != size || image.format() != QImage::Format_ARGB32 || !image.isDetached())
        image = cm::makeFrameImage(size);
}

// The `area` of `source` into `out`, reusing its memory when it can.
void copyAreaInto(const QImage& source, const QRect& area, QImage& out)
{
    prepare(out, area.size());
    if (out.isNull())
        return;
    const size_t row = size_t(area.width()) * 4;
    for (int y = 0; y < area.height(); ++y)
        std::memcpy(out.scanLine(y), source.constScanLine(area.top() + y) + qsizetype(area.left()) * 4, row);
}

// Mirrors an ARGB32 image in place.
void mirrorInPlace(QImage& image, bool horizontal, bool vertical)
{
    const int w = image.width(), h = image.height();
    if (horizontal) {
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(image.scanLine(y));
            std::reverse(row, row + w);
        }
    }
    if (vertical) {
        const size_t bytes = size_t(w) * 4;
        for (int top = 0, bottom = h - 1; top < bottom; ++top, --bottom)
            std::swap_ranges(image.scanLine(top), image.scanLine(top) + bytes, image.scanLine(bottom));
    }
}
} // namespace

void downscaleAreaInto(const QImage& source, const QRect& rect, QSize size, QImage& out)
{
    prepare(out, size);
    if (size.isEmpty() || rect.isEmpty())
        return;
    const double fx = double(rect.width()) / size.width(), fy = double(rect.height()) / size.height();
    const int w = size.width(), h = size.height();
    // Two sample columns per target pixel, at a quarter and three quarters of its footprint.
    std::vector<int> cols(size_t(w) * 2);
    for (int x = 0; x < w; ++x)
        for (int k = 0; k < 2; ++k)
            cols[size_t(x) * 2 + k] =
                std::clamp(rect.left() + int((x + 0.25 + 0.5 * k) * fx), rect.left(), rect.right());
    const auto* base = source.constBits();
    const qsizetype stride = source.bytesPerLine();
    for (int y = 0; y < h; ++y) {
        const int r0 = std::clamp(rect.top() + int((y + 0.25) * fy), rect.top(), rect.bottom());
        const int r1 = std::clamp(rect.top() + int((y + 0.75) * fy), rect.top(), rect.bottom());
        const auto* row0 = reinterpret_cast<const uint32_t*>(base + r0 * stride);
        const auto* row1 = reinterpret_cast<const uint32_t*>(base + r1 * stride);
        auto* dst = reinterpret_cast<uint32_t*>(out.scanLine(y));
        const int* col = cols.data();
        for (int x = 0; x < w; ++x, col += 2) {
            constexpr uint32_t M = 0x00FF00FFu;
            const uint32_t a = row0[col[0]], b = row0[col[1]], c = row1[col[0]], d = row1[col[1]];
            const uint32_t rb = (a & M) + (b & M) + (c & M) + (d & M);
            const uint32_t ag = ((a >> 8) & M) + ((b >> 8) & M) + ((c >> 8) & M) + ((d >> 8) & M);
            dst[x] = (((rb + 0x00020002u) >> 2) & M) | ((((ag + 0x00020002u) >> 2) & M) << 8);
        }
    }
}

namespace {

// A quarter turn clockwise as seen on screen (y down), then optional mirrorings of
// the turned image, in one pass.
void turnQuarter(const QImage& in, bool mirrorX, bool mirrorY, QImage& out)
{
    const int w = in.width(), h = in.height();
    prepare(out, QSize(h, w));
    const uchar* srcBits = in.constBits();
    uchar* dstBits = out.bits();
    const qsizetype srcStride = in.bytesPerLine(), dstStride = out.bytesPerLine() / 4;
    auto* dst = reinterpret_cast<uint32_t*>(dstBits);
    for (int y = 0; y < h; ++y) {
        const auto* src = reinterpret_cast<const uint32_t*>(srcBits + y * srcStride);
        const int dx = mirrorX ? y : h - 1 - y;
        if (mirrorY) {
            for (int x = 0; x < w; ++x)
                dst[(w - 1 - x) * dstStride + dx] = src[x];
        } else {
            for (int x = 0; x < w; ++x)
                dst[x * dstStride + dx] = src[x];
        }
    }
}

} // namespace

std::optional<QImage> CIContext::createCGImage(const CIImage& image, cg::CGRect) const
{
    (void)software_;
    if (!image.source() || image.source()->image.isNull())
        return std::nullopt;
    const QImage& src = image.source()->image;
    const cg::CGRect sr = image.sourceRect();
    if (sr.size.width < 1 || sr.size.height < 1)
        return std::nullopt;
    // Source coordinates run bottom-up; the QImage's rows top-down.
    const QRect area(int(sr.origin.x), int(src.height() - sr.origin.y - sr.size.height), int(sr.size.width),
                     int(sr.size.height));
    const CGAffineTransform& t = image.transform();
    // Split the linear part into a uniform scale and what remains (flips and turns).
    const double det = t.a * t.d - t.b * t.c;
    const double scale = std::sqrt(std::fabs(det));
    if (!(scale > 0) || !std::isfinite(scale))
        return std::nullopt;
    const double a = t.a / scale, b = t.b / scale, c = t.c / scale, d = t.d / scale;
    const QSize scaledSize(std::max(1, int(std::lround(area.width() * scale))),
                           std::max(1, int(std::lround(area.height() * scale))));
    const QImage srcArgb = src.format() == QImage::Format_ARGB32 || src.format() == QImage::Format_RGB32
                               ? src
                               : src.convertToFormat(QImage::Format_ARGB32);
    const bool scalesDown = scaledSize.width() <= area.width() && scaledSize.height() <= area.height();

    auto near = [](double v, double target) { return std::fabs(v - target) < 1e-9; };
    const bool permutation = (near(b, 0) && near(c, 0) && near(std::fabs(a), 1) && near(std::fabs(d), 1)) ||
                             (near(a, 0) && near(d, 0) && near(std::fabs(b), 1) && near(std::fabs(c), 1));
    if (!permutation || !scalesDown) {
        // Free angles and enlargements: rare, drawn into images of their own.
        const QImage pixels = scaledSize == area.size() ? srcArgb.copy(area)
                              : scalesDown ? downscaleArea(srcArgb, area, scaledSize)
                                           : srcArgb.copy(area).scaled(scaledSize, Qt::IgnoreAspectRatio,
                                                                       Qt::SmoothTransformation);
        if (permutation)
            return near(b, 0) && (a < 0 || d < 0) ? pixels.mirrored(a < 0, d < 0) : pixels;
        // The same map in the image's top-down rows: conjugate with the y flip.
        return pixels.transformed(QTransform(a, -b, -c, d, 0, 0), Qt::SmoothTransformation);
    }

    // Every frame is drawn into one of three images that come back frame after frame:
    // the one the view shows and the one waiting for it are still held; a third is free.
    QImage* out = &outputs_[0];
    for (QImage& candidate : outputs_)
        if (candidate.isNull() || candidate.isDetached()) {
            out = &candidate;
            break;
        }
    const auto sample = [&](QImage& into) {
        if (scaledSize == area.size())
            copyAreaInto(srcArgb, area, into);
        else
            downscaleAreaInto(srcArgb, area, scaledSize, into);
    };
    if (near(b, 0)) { // flips only
        sample(*out);
        if (a < 0 || d < 0)
            mirrorInPlace(*out, a < 0, d < 0);
        return *out;
    }
    // A quarter turn, possibly with a flip. In y-up terms x' = c y, y' = b x.
    // Clockwise on screen is (b, c) = (-1, 1): x' = y, y' = -x; the other three
    // differ from it by mirroring the turned image.
    const bool mirrorX = c < 0; // x' = -y
    const bool mirrorY = b > 0; // y' = +x
    sample(scratch_);
    turnQuarter(scratch_, mirrorX, mirrorY, *out);
    return *out;
}

} // namespace platform::ci
