#pragma once
// Stand-in for the accessibility trust checks (ApplicationServices / HIServices).
#include "Platform/CoreFoundation.h"

#include <QString>

namespace platform::ax {

// The options key whose Boolean value asks the system to show its request for access.
inline const QString kAXTrustedCheckOptionPrompt = QStringLiteral("AXTrustedCheckOptionPrompt");

bool AXIsProcessTrusted();
// options: a dictionary; with kAXTrustedCheckOptionPrompt true and the process not
// trusted the system shows its request (whose outcome may grant trust at once).
bool AXIsProcessTrustedWithOptions(const cf::Value& options);

} // namespace platform::ax
