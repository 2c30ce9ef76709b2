#pragma once
// Views observe the library's observable services through their parameterless
// "...Changed" signals; each signal only marks the view dirty.
#include <QObject>
#include <QPointer>

#include <vector>

namespace velmora::app {

// Connects every parameterless "...Changed" signal of `service` to the receiver's
// parameterless slot named `slotSignature` (e.g. "scheduleRefresh()"), once per service:
// `observed` remembers the services already connected.
void observeChangeSignals(QObject* service, QObject* receiver, const char* slotSignature,
                          std::vector<QPointer<QObject>>& observed);

} // namespace velmora::app
