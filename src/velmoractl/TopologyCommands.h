#pragma once
// `velmoractl topology-selfcheck`: the last-physical-display guard on fixture
// displays, on a topology service that sees only a fixture, and (with exactly one
// working physical display) on the real shared service; then each display's
// rotation support.
#include <QStringList>

#include <ostream>

namespace TopologyCommands {

// Prints every line to `out` (nothing goes to `err`; the arguments are ignored).
// Returns the exit status: 0 after "PASS", 1 after "FAIL" (a failed check, or no
// display at all).
int runSelfCheck(const QStringList& args, std::ostream& out, std::ostream& err);

} // namespace TopologyCommands
