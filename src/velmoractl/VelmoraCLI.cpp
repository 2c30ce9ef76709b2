#include "VelmoraCLI.h"

namespace VelmoraCLI {
int run(const QStringList&, std::ostream& out, std::ostream&)
{
    out << "velmoractl\n";
    return 0;
}
} // namespace VelmoraCLI
