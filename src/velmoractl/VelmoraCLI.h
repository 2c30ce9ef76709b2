#pragma once
// The velmoractl entry: dispatches on the first argument and runs the display
// commands (list, modes, set-mode, selfcheck). Every command writes its results to
// `out` and its errors to `err` and returns the process's exit status, so tests can
// drive it in-process; a helper deep inside a command may instead throw ExitRequest,
// which the dispatcher turns into that status.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <ostream>

namespace VelmoraCLI {

// Shape of every command: its arguments (after the command word) and the two
// streams; returns the exit status (0 success, 1 failure).
using Command = int (*)(const QStringList& args, std::ostream& out, std::ostream& err);

// Ends the current command with the given status (the process's exit(status)).
struct ExitRequest {
    int status = 1;
};

// Runs the tool with its arguments (without the program name); returns the exit status.
int run(const QStringList& arguments, std::ostream& out, std::ostream& err);

// Why the simulated system could not keep the last change (its state file stayed
// locked or could not be written); empty once a change has been kept. A command prints
// its success line only when this is empty; run() reports the reason and fails.
QString unkeptChangeReason();

// The usage text, without a final newline (printing adds it).
QString usageText();

int runList(std::ostream& out, std::ostream& err);
int runModes(const QStringList& args, std::ostream& out, std::ostream& err);
int runSetMode(const QStringList& args, std::ostream& out, std::ostream& err);
int runSelfCheck(std::ostream& out, std::ostream& err);

// Installs the DDC support probe into the shared display manager, so that `list`
// shows live DDC support.
void installDDCSupportProbe();

// Text that comes from the system (display and product names, registry locations) as
// it may be printed: control characters become "\xNN", so a monitor's name cannot
// drive the terminal.
QString printable(const QString& text);

// Strict decimal parsers of the command arguments: ASCII digits with an optional
// leading '+' (and '-' for the signed form), nothing else, no overflow.
std::optional<uint32_t> parseUInt32(const QString& text);
std::optional<int32_t> parseInt32(const QString& text);

} // namespace VelmoraCLI

// Entry points of the command groups that live in their own files, in the shape of
// VelmoraCLI::Command. Each group defines its own; the dispatcher's table names it.
namespace DDCCommands {
int run(const QStringList& args, std::ostream& out, std::ostream& err);
}
namespace TopologyCommands {
int runSelfCheck(const QStringList& args, std::ostream& out, std::ostream& err);
}
namespace VirtualCommands {
int runSelfTest(const QStringList& args, std::ostream& out, std::ostream& err);
int runOverridePreview(const QStringList& args, std::ostream& out, std::ostream& err);
}
