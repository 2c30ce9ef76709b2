#include "Platform/CoreMedia.h"

namespace platform::cm {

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
