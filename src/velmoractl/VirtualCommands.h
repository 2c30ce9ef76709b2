#pragma once
// `velmoractl selftest-virtual` and `velmoractl override-preview [displayID]`.
//
// The self-test makes a HiDPI 1920x1080 virtual display through the shared virtual
// display service, checks that the online display count rises by one and falls back
// after its removal, and prints PASS or FAIL. Its waits are in platform time. A
// SIGINT or SIGTERM during the test removes the display and its saved entry before
// the tool ends (status 128 + the signal number).
//
// The preview prints the override property list the override service would install
// for a display (the first one when the argument names none), without installing it.
#include <QStringList>

#include <ostream>

namespace VirtualCommands {

int runSelfTest(const QStringList& args, std::ostream& out, std::ostream& err);
int runOverridePreview(const QStringList& args, std::ostream& out, std::ostream& err);

} // namespace VirtualCommands
