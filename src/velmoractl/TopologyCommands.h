#pragma once
// `velmoractl topology-selfcheck`: the last-physical-display guard on fixture
// displays, on a topology service that sees only a fixture, and (with exactly one
// working physical display) on the real shared service; then each display's
// rotation support.
#include <QStringList>

#include <cstdint>
#include <ostream>
#include <string>

namespace velmora {
class TopologyService;
}

namespace TopologyCommands {

// Tries to switch the display off through `service`, which a sound guard refuses
// before any change, and prints the outcome's "[PASS] " or "[FAIL] " line under
// `subject`; returns whether the guard refused.
bool probeGuard(std::ostream& out, velmora::TopologyService& service, uint32_t displayID, const std::string& subject);

// Prints every line to `out` (nothing goes to `err`; the arguments are ignored).
// Returns the exit status: 0 after "PASS", 1 after "FAIL" (a failed check, or no
// display at all).
int runSelfCheck(const QStringList& args, std::ostream& out, std::ostream& err);

} // namespace TopologyCommands
