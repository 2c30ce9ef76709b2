#pragma once
// The simulated screen capture: the screen-recording permission (granted or refused
// by the world, kept in the state file's "screenRecording" section when the world
// persists), the window list of the application's own windows, and streams whose
// frames are drawn per display: a background in the display's own colour with its
// name and pixel size, a red orientation marker in the top-left corner, a yellow
// disc that moves with every frame, a frame counter, and every on-screen window of
// the application that the stream's filter does not exclude, all at the configured
// pixel size, delivered at the configured frame rate on the UI clock (a person's time).
//
// Tests reach everything through the current world (sim::World::current()).
#include "Platform/ScreenCaptureKit.h"

#include <QColor>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace sim {
class World;
}

namespace sim::capture {

// ---------------------------------------------------------------- permission
struct ScreenRecordingPermission {
    bool granted = true;         // CGPreflightScreenCaptureAccess; capture needs it
    bool grantOnRequest = false; // the user's answer when a request asks
};
// The world's initial permission (world file, fixtures). A saved grant in the state
// file wins over it once the world persists.
void setInitialPermission(World& world, ScreenRecordingPermission permission);
// Grants or withdraws the permission now (as the user would in System Settings); saved when the world persists.
void setPermissionGranted(bool granted);
void setGrantOnRequest(bool grant);
bool permissionGranted();
bool permissionGranted(World& world);
int permissionRequestCount();
// Called (on the thread that changed it, outside every lock) each time the world's
// grant is withdrawn; the capture uses it to stop its streams as the system does.
void setPermissionWithdrawnHandler(World& world, std::function<void()> handler);

// ---------------------------------------------------------------- faults
struct CaptureFaults {
    std::optional<platform::sck::NSError> contentError;        // SCShareableContent query
    std::optional<platform::sck::NSError> addOutputError;
    std::optional<platform::sck::NSError> startError;
    std::optional<platform::sck::NSError> updateFilterError;
    std::optional<platform::sck::NSError> updateConfigurationError;
    std::optional<platform::sck::NSError> removeOutputError;
    // Platform time before an asynchronous call completes (completions then arrive
    // through the main-thread executor).
    double completionDelaySeconds = 0;
    // Delay of updateConfiguration alone, per call in order (the rest use the one above).
    std::vector<double> configurationDelays;
    // The stream stops by itself with this error after N frames of one stream (0 = never).
    int stopAfterFrames = 0;
    platform::sck::NSError stopError{platform::sck::SCStreamErrorDomain, -3815, QStringLiteral("The display was disconnected.")};
    // Frame statuses attached to successive frames (then "complete"); a value of -1 omits the status.
    std::vector<int64_t> statusScript;
    bool invalidSampleBuffers = false;
    bool noImageBuffer = false;
    bool noAttachments = false;
};
void setFaults(const std::function<void(CaptureFaults&)>& edit);
CaptureFaults faults();

// ---------------------------------------------------------------- frames
// Frames come by themselves at the configured rate (default), or only when a test
// asks through deliverFrames().
void setAutomaticFrames(bool automatic);
// Delivers `count` frames now on every running stream (or only those of `displayID`); returns how many were sent.
int deliverFrames(int count = 1, std::optional<uint32_t> displayID = std::nullopt);

// A running stream stops by itself, telling its delegate, when its display leaves the
// capturable displays (unplugged, switched off, mirrored away) or the screen-recording
// permission is withdrawn. Removals are noticed through the screen-parameters
// notification, which reaches the main thread.

// What a test can see of the world's streams, oldest first.
struct StreamRecord {
    uint32_t displayID = 0;
    platform::sck::SCStreamConfiguration configuration;
    std::vector<int64_t> excludedWindowIDs;
    bool running = false;
    bool released = false;     // the SCStream object is gone
    int framesDelivered = 0;
    int outputs = 0;           // outputs attached
    int configurationUpdates = 0;
    int filterUpdates = 0;
    int stopRequests = 0;
};
std::vector<StreamRecord> streams();
int runningStreams();

// The colour of the orientation marker and of the moving disc.
QColor orientationMarkerColor();
QColor movingElementColor();

// ---------------------------------------------------------------- windows
struct WindowRecord {
    int64_t number = 0;
    QString title;
    platform::cg::CGRect frame;
    bool onScreen = false;
};
std::vector<WindowRecord> windows();

} // namespace sim::capture
