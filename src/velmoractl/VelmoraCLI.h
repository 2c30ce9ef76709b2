#pragma once
#include <QStringList>

#include <ostream>

namespace VelmoraCLI {
// Runs the tool with its arguments (without the program name); returns the exit status.
int run(const QStringList& arguments, std::ostream& out, std::ostream& err);
} // namespace VelmoraCLI
