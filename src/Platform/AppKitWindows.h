#pragma once
// The window server's list of the application's own windows, as the capture
// framework sees them. Window numbers are the world's (stable, 1 or more, never
// reused while the world lives), not a native handle that Qt may re-create; frames
// are in AppKit coordinates (origin at the bottom-left of the primary screen, y up).
#include "Platform/CoreGraphics.h"

#include <QString>

#include <cstdint>

namespace platform::appkit {

using NSWindowNumber = int64_t;

// A new window (off screen until ordered in).
NSWindowNumber registerWindow(const QString& title);
void setWindowFrame(NSWindowNumber window, cg::CGRect frame);
void setWindowOnScreen(NSWindowNumber window, bool onScreen);
// The window is closed for good; its number is never listed again.
void unregisterWindow(NSWindowNumber window);

} // namespace platform::appkit
