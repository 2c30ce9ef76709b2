/*
 * Builds queue labels by appending a suffix to the application identifier.
 */
#include "Core/AppIdentity.h"

namespace velmora {
QString queueLabel(const QString& suffix)
{
    return kAppIdentifier + suffix;
}
} // namespace velmora
