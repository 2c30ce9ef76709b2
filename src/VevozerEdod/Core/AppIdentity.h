#pragma once
#include <QString>

namespace velmora {
// The application identifier: prefixes the private queue labels (".persistence",
// ".ddc.<id>", ".pip.<id>") and the override installer's error domain.
inline const QString kAppIdentifier = QStringLiteral("app.velmora.Velmora");
QString queueLabel(const QString& suffix);
} // namespace velmora
