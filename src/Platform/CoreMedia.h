#pragma once
// Stand-in for the CoreMedia and CoreVideo shapes a capture sample carries: the
// sample buffer with its validity, its attachments array (the frame status lives in
// the first entry) and its image buffer. A pixel buffer is a 32-bit BGRA QImage
// (QImage::Format_ARGB32 is B, G, R, A in memory on this machine) shared read-only
// between the capture framework and its client.
#include "Platform/CoreFoundation.h"

#include <QImage>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::cm {

// A new image of `size` whose pixels live in memory of their own (see above); its
// pixels are zero. A null image for an empty size. Copies share the memory as QImage
// copies do; a copy that is written to while shared gets ordinary heap memory.
QImage makeFrameImage(QSize size, QImage::Format format = QImage::Format_ARGB32);
// A frame-memory copy of `image` (same size, format and pixels).
QImage copyToFrameImage(const QImage& image);
// Bytes of frame memory mapped right now, in the whole process.
size_t frameMemoryBytes();

struct CVPixelBuffer {
    QImage image;
};
using CVPixelBufferRef = std::shared_ptr<const CVPixelBuffer>;

// A rational time (value / timescale seconds).
struct CMTime {
    int64_t value = 0;
    int32_t timescale = 0;
    double seconds() const { return timescale ? double(value) / double(timescale) : 0.0; }
    bool operator==(const CMTime&) const = default;
};
inline CMTime CMTimeMake(int64_t value, int32_t timescale) { return {value, timescale}; }

struct CMSampleBuffer {
    bool valid = true;
    CVPixelBufferRef imageBuffer;       // may be null
    cf::Value sampleAttachments;        // an array of dictionaries, or null
};
using CMSampleBufferRef = std::shared_ptr<const CMSampleBuffer>;

bool CMSampleBufferIsValid(const CMSampleBufferRef& buffer);
// The attachments array (null when the sample has none; never created here).
cf::Value CMSampleBufferGetSampleAttachmentsArray(const CMSampleBufferRef& buffer, bool createIfNecessary);
CVPixelBufferRef CMSampleBufferGetImageBuffer(const CMSampleBufferRef& buffer);

// Four-character pixel format codes.
constexpr uint32_t kCVPixelFormatType_32BGRA = 0x42475241; // 'BGRA'

} // namespace platform::cm
