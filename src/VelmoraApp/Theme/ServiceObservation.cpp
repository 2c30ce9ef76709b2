/*
 * Connects a service's parameterless signals whose names end in "Changed" to one slot of the
 * receiver, and does it at most once per service by recording each service in `observed`.
 */
#include "Theme/ServiceObservation.h"

#include <QMetaMethod>

namespace velmora::app {

void observeChangeSignals(QObject* service, QObject* receiver, const char* slotSignature,
                          std::vector<QPointer<QObject>>& observed)
{
    if (!service)
        return;
    // A service already in `observed` returns here, so a repeated call adds no second connection
    // and the slot fires once per signal.
    for (const auto& known : observed)
        if (known == service)
            return;
    observed.emplace_back(service);
    const QMetaObject* meta = service->metaObject();
    const QMetaObject* receiverMeta = receiver->metaObject();
    const QMetaMethod slot = receiverMeta->method(receiverMeta->indexOfMethod(slotSignature));
    // Starting at methodOffset() checks only the methods declared by the service's most-derived
    // class, not inherited ones such as QObject's destroyed().
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() == QMetaMethod::Signal && method.parameterCount() == 0 &&
            method.name().endsWith("Changed"))
            QObject::connect(service, method, receiver, slot);
    }
}

} // namespace velmora::app
