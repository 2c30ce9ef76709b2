#pragma once
// Stand-in for ScreenCaptureKit: the shareable content (displays and the
// application's own on-screen windows), content filters, stream configurations and
// streams with their screen-sample output and delegate, plus the screen-recording
// permission calls of CoreGraphics. Asynchronous calls return futures that fail
// with an NSErrorException; outputs are called on the sample-handler queue given
// when they were added, the delegate on a thread of the framework's own.
#include "Platform/CoreGraphics.h"
#include "Platform/CoreMedia.h"
#include "Platform/Dispatch.h"

#include <QFuture>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::cg {
// The screen-recording permission: the current grant, and a request that asks the
// user when the grant is missing (the answer is the grant afterwards).
bool CGPreflightScreenCaptureAccess();
bool CGRequestScreenCaptureAccess();
} // namespace platform::cg

namespace platform::sck {

// A platform error object.
struct NSError {
    QString domain;
    int64_t code = 0;
    QString localizedDescription;
};

// Carries an NSError through a future or a throw.
class NSErrorException : public std::exception {
public:
    explicit NSErrorException(NSError error) : error_(std::move(error)), what_(error_.localizedDescription.toStdString()) {}
    const NSError& error() const { return error_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    NSError error_;
    std::string what_;
};

inline const QString SCStreamErrorDomain = QStringLiteral("com.apple.ScreenCaptureKit.SCStreamErrorDomain");
constexpr int64_t SCStreamErrorUserDeclined = -3801;

struct SCDisplay {
    uint32_t displayID = 0;
    int64_t width = 0;  // points
    int64_t height = 0;
};

struct SCWindow {
    int64_t windowID = 0; // the window number
    QString title;
};

struct SCShareableContent {
    std::vector<SCDisplay> displays;
    std::vector<SCWindow> windows;
};

// SCShareableContent.getExcludingDesktopWindows(_:onScreenWindowsOnly:).
QFuture<SCShareableContent> SCShareableContent_getExcludingDesktopWindows(bool excludeDesktopWindows,
                                                                         bool onScreenWindowsOnly);

struct SCContentFilter {
    SCDisplay display;
    std::vector<SCWindow> excludedWindows;
    SCContentFilter() = default;
    SCContentFilter(SCDisplay d, std::vector<SCWindow> excluding) : display(d), excludedWindows(std::move(excluding)) {}
};

struct SCStreamConfiguration {
    int64_t width = 1920;
    int64_t height = 1080;
    cm::CMTime minimumFrameInterval{0, 0}; // 0: as fast as the display refreshes
    uint32_t pixelFormat = cm::kCVPixelFormatType_32BGRA;
    bool showsCursor = true;
    bool scalesToFit = false;
    bool preservesAspectRatio = true;
    int queueDepth = 8;
};

enum class SCStreamOutputType { screen, audio };

// Frame status values of a sample's SCStreamFrameInfo.status attachment.
enum class SCFrameStatus : int64_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };
inline const QString SCStreamFrameInfoStatus = QStringLiteral("SCStreamFrameInfoStatus");

class SCStream;

class SCStreamOutput {
public:
    virtual ~SCStreamOutput() = default;
    // `stream` identifies the sender only; it may already be gone when the call runs.
    virtual void stream(const SCStream* stream, const cm::CMSampleBufferRef& sampleBuffer, SCStreamOutputType type) = 0;
};

class SCStreamDelegate {
public:
    virtual ~SCStreamDelegate() = default;
    virtual void streamDidStopWithError(const SCStream* stream, const NSError& error) = 0;
};

class SCStream {
public:
    // The delegate is held weakly, as the framework does.
    SCStream(SCContentFilter filter, SCStreamConfiguration configuration, std::weak_ptr<SCStreamDelegate> delegate);
    ~SCStream(); // stops delivery; no output or delegate call starts afterwards
    SCStream(const SCStream&) = delete;
    SCStream& operator=(const SCStream&) = delete;

    // Throwing calls answer the error instead (none = success).
    std::optional<NSError> addStreamOutput(std::shared_ptr<SCStreamOutput> output, SCStreamOutputType type,
                                           std::shared_ptr<dispatch::SerialQueue> sampleHandlerQueue);
    std::optional<NSError> removeStreamOutput(const std::shared_ptr<SCStreamOutput>& output, SCStreamOutputType type);
    QFuture<void> startCapture();
    void stopCapture(std::function<void(std::optional<NSError>)> completionHandler = {});
    QFuture<void> updateContentFilter(SCContentFilter filter);
    QFuture<void> updateConfiguration(SCStreamConfiguration configuration);

    struct Impl;

private:
    std::shared_ptr<Impl> d_;
};

} // namespace platform::sck
