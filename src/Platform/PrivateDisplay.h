#pragma once
// Shapes of the private display functions reached by name through the dynamic
// loader (platform::dl): the CGS/SLS mode and enable functions, DisplayServices and
// the CoreDisplay information dictionary. Only these function types and the mode
// record live here; the functions themselves are found with dlsym.
#include "Platform/CoreFoundation.h"
#include "Platform/CoreGraphics.h"

#include <cstdint>

namespace platform::priv {

// The 212-byte private mode-description record, exchanged as raw little-endian bytes.
struct VLModesD4 {
    uint8_t bytes[212];
};
static_assert(sizeof(VLModesD4) == 212);

using CGSGetCurrentDisplayModeFn = cg::CGError (*)(uint32_t display, int32_t* modeNum);
using CGSGetNumberOfDisplayModesFn = cg::CGError (*)(uint32_t display, int32_t* count);
using CGSGetDisplayModeDescriptionOfLengthFn = cg::CGError (*)(uint32_t display, int32_t index, VLModesD4* record,
                                                               int32_t length);
using CGSConfigureDisplayModeFn = cg::CGError (*)(cg::CGDisplayConfigRef config, uint32_t display, int32_t modeNum);
using CGSConfigureDisplayEnabledFn = cg::CGError (*)(cg::CGDisplayConfigRef config, uint32_t display, bool enabled);
using CGSServiceForDisplayNumberFn = void (*)(uint32_t display, uint32_t* service);

using DisplayServicesGetBrightnessFn = int32_t (*)(uint32_t display, float* level);
using DisplayServicesSetBrightnessFn = int32_t (*)(uint32_t display, float level);
using DisplayServicesCanChangeBrightnessFn = bool (*)(uint32_t display);
using DisplayServicesIsBuiltInDisplayFn = bool (*)(uint32_t display);

// Returns an owned dictionary (or any other value, or null).
using CoreDisplayCreateInfoDictionaryFn = cf::Value (*)(uint32_t display);

} // namespace platform::priv
