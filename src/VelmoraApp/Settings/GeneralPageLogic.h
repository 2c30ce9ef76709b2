#pragma once
// The fixed content of the general page: the automation URL examples (written in the
// URL handler's own grammar, so each one does what its title says) and the diagnostic
// list of the coordinator's service slots.
#include <QString>

#include <functional>
#include <vector>

namespace velmora {
class DisplayCoordinator;
}

namespace velmora::app {

struct URLExample {
    QString title;
    QString url;
};
const std::vector<URLExample>& urlExamples();

struct ServiceSlotDiagnostic {
    QString label;
    std::function<bool(const DisplayCoordinator&)> isFilled;
};
const std::vector<ServiceSlotDiagnostic>& serviceSlotDiagnostics();

} // namespace velmora::app
