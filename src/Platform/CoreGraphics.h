#pragma once
// Stand-in for the public CoreGraphics display interface: display lists, per-display
// queries, display modes, configuration transactions, the reconfiguration callback
// and gamma transfer tables. Same shapes as the system calls (two-call list queries,
// error codes, out-parameters); every call is answered by the simulated world and
// is safe from any thread.
#include "Platform/CoreFoundation.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::cg {

using CGDirectDisplayID = uint32_t;
using CGError = int32_t;
using CGDisplayChangeSummaryFlags = uint32_t;
using CGConfigureOption = uint32_t;

constexpr CGDirectDisplayID kCGNullDirectDisplay = 0;

constexpr CGError kCGErrorSuccess = 0;
constexpr CGError kCGErrorFailure = 1000;
constexpr CGError kCGErrorIllegalArgument = 1001;
constexpr CGError kCGErrorInvalidConnection = 1002;
constexpr CGError kCGErrorInvalidContext = 1003;
constexpr CGError kCGErrorCannotComplete = 1004;
constexpr CGError kCGErrorNotImplemented = 1006;
constexpr CGError kCGErrorRangeCheck = 1007;
constexpr CGError kCGErrorTypeCheck = 1008;
constexpr CGError kCGErrorInvalidOperation = 1010;
constexpr CGError kCGErrorNoneAvailable = 1011;

constexpr CGDisplayChangeSummaryFlags kCGDisplayBeginConfigurationFlag = 1u << 0;
constexpr CGDisplayChangeSummaryFlags kCGDisplayMovedFlag = 1u << 1;
constexpr CGDisplayChangeSummaryFlags kCGDisplaySetMainFlag = 1u << 2;
constexpr CGDisplayChangeSummaryFlags kCGDisplaySetModeFlag = 1u << 3;
constexpr CGDisplayChangeSummaryFlags kCGDisplayAddFlag = 1u << 4;
constexpr CGDisplayChangeSummaryFlags kCGDisplayRemoveFlag = 1u << 5;
constexpr CGDisplayChangeSummaryFlags kCGDisplayEnabledFlag = 1u << 8;
constexpr CGDisplayChangeSummaryFlags kCGDisplayDisabledFlag = 1u << 9;
constexpr CGDisplayChangeSummaryFlags kCGDisplayMirrorFlag = 1u << 10;
constexpr CGDisplayChangeSummaryFlags kCGDisplayUnMirrorFlag = 1u << 11;
constexpr CGDisplayChangeSummaryFlags kCGDisplayDesktopShapeChangedFlag = 1u << 12;

constexpr CGConfigureOption kCGConfigureForAppOnly = 0;
constexpr CGConfigureOption kCGConfigureForSession = 1;
constexpr CGConfigureOption kCGConfigurePermanently = 2;

struct CGPoint {
    double x = 0;
    double y = 0;
    bool operator==(const CGPoint&) const = default;
};
struct CGSize {
    double width = 0;
    double height = 0;
    bool operator==(const CGSize&) const = default;
};
struct CGRect {
    CGPoint origin;
    CGSize size;
    bool operator==(const CGRect&) const = default;
    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
};

// --- display lists (two-call pattern: null buffer for the count) ---------------
CGError CGGetOnlineDisplayList(uint32_t maxDisplays, CGDirectDisplayID* displays, uint32_t* displayCount);
CGError CGGetActiveDisplayList(uint32_t maxDisplays, CGDirectDisplayID* displays, uint32_t* displayCount);

// --- per-display queries (zero values for an unknown display) ---------------------
uint32_t CGDisplayVendorNumber(CGDirectDisplayID display);
uint32_t CGDisplayModelNumber(CGDirectDisplayID display);
uint32_t CGDisplaySerialNumber(CGDirectDisplayID display);
// An owned UUID object (a Value of kind Uuid), or null.
cf::Value CGDisplayCreateUUIDFromDisplayID(CGDirectDisplayID display);
// Upper-case 8-4-4-4-12 text of a UUID object; null Value when `uuid` is not one.
cf::Value CFUUIDCreateString(const cf::Value& uuid);
bool CGDisplayIsBuiltin(CGDirectDisplayID display);
bool CGDisplayIsOnline(CGDirectDisplayID display);
bool CGDisplayIsActive(CGDirectDisplayID display);
bool CGDisplayIsInMirrorSet(CGDirectDisplayID display);
bool CGDisplayIsMain(CGDirectDisplayID display);
CGDirectDisplayID CGDisplayMirrorsDisplay(CGDirectDisplayID display);
CGDirectDisplayID CGMainDisplayID();
CGRect CGDisplayBounds(CGDirectDisplayID display);
CGSize CGDisplayScreenSize(CGDirectDisplayID display);
double CGDisplayRotation(CGDirectDisplayID display);

// --- display modes ----------------------------------------------------------------
// A public display mode; travels inside cf::Value arrays as an Object.
class CGDisplayMode final : public cf::Object {
public:
    CGDisplayMode(int32_t ioDisplayModeID, size_t width, size_t height, size_t pixelWidth, size_t pixelHeight,
                  double refreshRate)
        : ioDisplayModeID_(ioDisplayModeID), width_(width), height_(height), pixelWidth_(pixelWidth),
          pixelHeight_(pixelHeight), refreshRate_(refreshRate)
    {
    }
    const char* typeName() const override { return "CGDisplayMode"; }
    int32_t ioDisplayModeID() const { return ioDisplayModeID_; }
    size_t width() const { return width_; }
    size_t height() const { return height_; }
    size_t pixelWidth() const { return pixelWidth_; }
    size_t pixelHeight() const { return pixelHeight_; }
    double refreshRate() const { return refreshRate_; }

private:
    int32_t ioDisplayModeID_;
    size_t width_, height_, pixelWidth_, pixelHeight_;
    double refreshRate_;
};
using CGDisplayModeRef = std::shared_ptr<const CGDisplayMode>;

// Option key of CGDisplayCopyAllDisplayModes.
inline const QString kCGDisplayShowDuplicateLowResolutionModes = QStringLiteral("kCGDisplayShowDuplicateLowResolutionModes");

// An owned array of CGDisplayMode objects, or null. Tests can make the world answer
// something that is not an array of modes.
cf::Value CGDisplayCopyAllDisplayModes(CGDirectDisplayID display, const cf::Value& options);
// The current public mode, or null.
CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display);
int32_t CGDisplayModeGetIODisplayModeID(const CGDisplayModeRef& mode);
size_t CGDisplayModeGetWidth(const CGDisplayModeRef& mode);
size_t CGDisplayModeGetHeight(const CGDisplayModeRef& mode);
size_t CGDisplayModeGetPixelWidth(const CGDisplayModeRef& mode);
size_t CGDisplayModeGetPixelHeight(const CGDisplayModeRef& mode);
double CGDisplayModeGetRefreshRate(const CGDisplayModeRef& mode);

// --- configuration transactions ---------------------------------------------------
// An open transaction; 0 = none.
using CGDisplayConfigRef = uint64_t;

CGError CGBeginDisplayConfiguration(CGDisplayConfigRef* config);
CGError CGConfigureDisplayWithDisplayMode(CGDisplayConfigRef config, CGDirectDisplayID display,
                                          const CGDisplayModeRef& mode, const cf::Value& options);
CGError CGConfigureDisplayOrigin(CGDisplayConfigRef config, CGDirectDisplayID display, int32_t x, int32_t y);
CGError CGConfigureDisplayMirrorOfDisplay(CGDisplayConfigRef config, CGDirectDisplayID display,
                                          CGDirectDisplayID master);
CGError CGCompleteDisplayConfiguration(CGDisplayConfigRef config, CGConfigureOption option);
CGError CGCancelDisplayConfiguration(CGDisplayConfigRef config);

// --- reconfiguration callback -----------------------------------------------------
using CGDisplayReconfigurationCallBack = void (*)(CGDirectDisplayID display, CGDisplayChangeSummaryFlags flags,
                                                  void* userInfo);
CGError CGDisplayRegisterReconfigurationCallback(CGDisplayReconfigurationCallBack callback, void* userInfo);
CGError CGDisplayRemoveReconfigurationCallback(CGDisplayReconfigurationCallBack callback, void* userInfo);

// --- gamma transfer tables ----------------------------------------------------------
using CGGammaValue = float;
CGError CGSetDisplayTransferByTable(CGDirectDisplayID display, uint32_t tableSize, const CGGammaValue* redTable,
                                    const CGGammaValue* greenTable, const CGGammaValue* blueTable);
CGError CGGetDisplayTransferByTable(CGDirectDisplayID display, uint32_t capacity, CGGammaValue* redTable,
                                    CGGammaValue* greenTable, CGGammaValue* blueTable, uint32_t* sampleCount);
// Restores the system's tables of every display.
void CGDisplayRestoreColorSyncSettings();

} // namespace platform::cg
