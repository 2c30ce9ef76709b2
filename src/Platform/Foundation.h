#pragma once
// Stand-in for the Foundation file-system locations the library uses. Files
// themselves are real files read and written with Qt.
#include <QString>

#include <optional>

namespace platform::foundation {

// The user's Application Support folder: $XDG_DATA_HOME, else ~/.local/share.
// None when a test made the system answer none.
std::optional<QString> applicationSupportDirectory();
QString homeDirectory();
QString temporaryDirectory();

// Test hooks.
void setApplicationSupportDirectoryAvailable(bool available);

} // namespace platform::foundation
