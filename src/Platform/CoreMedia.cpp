/*
 * Backs frame images with anonymous page mappings of their own, keeps a process-wide total of
 * mapped bytes, and unmaps each mapping through Qt's cleanup callback when the last image sharing
 * it goes. copyToFrameImage builds on makeFrameImage and falls back to a heap copy; the
 * sample-buffer accessors read fields and answer null for a null buffer.
 */
#include "Platform/CoreMedia.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace platform::cm {

namespace {

// Sums the page-rounded lengths of live mappings.
std::atomic<size_t> g_frameMemory{0};

struct FrameMapping {
    void* base;
    size_t length;
};

// Qt's cleanup callback; `info` is the FrameMapping made with the image, so each mapping is
// unmapped and deleted once.
void unmapFrame(void* info)
{
    auto* mapping = static_cast<FrameMapping*>(info);
    ::munmap(mapping->base, mapping->length);
    g_frameMemory.fetch_sub(mapping->length);
    delete mapping;
}

} // namespace

QImage makeFrameImage(QSize size, QImage::Format format)
{
    if (size.isEmpty() || format == QImage::Format_Invalid)
        return QImage();
    const qsizetype bitsPerPixel = QImage::toPixelFormat(format).bitsPerPixel();
    // Rows aligned to 32 bits, as QImage's own.
    const qsizetype bytesPerLine = (qsizetype(size.width()) * bitsPerPixel + 31) / 32 * 4;
    // Width 3 at 32 bits per pixel: (96 + 31) / 32 * 4 = 12 bytes per row.
    const size_t bytes = size_t(bytesPerLine) * size_t(size.height());
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    // Rounded up to whole pages: 5000 bytes with 4096-byte pages maps 8192.
    const size_t length = (bytes + page - 1) / page * page;
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Without a mapping the frame still works, from the heap.
    if (base == MAP_FAILED)
        return QImage(size, format);
    g_frameMemory.fetch_add(length);
    return QImage(static_cast<uchar*>(base), size.width(), size.height(), bytesPerLine, format, unmapFrame,
                  new FrameMapping{base, length});
}

QImage copyToFrameImage(const QImage& image)
{
    // Indexed images take image.copy(), which keeps their colour table.
    QImage out = image.colorCount() == 0 ? makeFrameImage(image.size(), image.format()) : QImage();
    if (out.isNull())
        return image.copy();
    // The shorter stride keeps each row copy inside both images.
    const size_t row = size_t(std::min(out.bytesPerLine(), image.bytesPerLine()));
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(out.scanLine(y), image.constScanLine(y), row);
    out.setDevicePixelRatio(image.devicePixelRatio());
    return out;
}

size_t frameMemoryBytes()
{
    return g_frameMemory.load();
}

bool CMSampleBufferIsValid(const CMSampleBufferRef& buffer)
{
    return buffer && buffer->valid;
}

cf::Value CMSampleBufferGetSampleAttachmentsArray(const CMSampleBufferRef& buffer, bool)
{
    return buffer ? buffer->sampleAttachments : cf::Value();
}

CVPixelBufferRef CMSampleBufferGetImageBuffer(const CMSampleBufferRef& buffer)
{
    return buffer ? buffer->imageBuffer : nullptr;
}

} // namespace platform::cm
