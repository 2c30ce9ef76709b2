#pragma once
// `velmoractl ddc ...`: read and write single VCP codes of one monitor, and print how
// the DDC service reaches a display. A thin front end over DDCService; keeps no state.
// The entry point DDCCommands::run is declared with the other command groups in
// VelmoraCLI.h.
#include "VelmoraCLI.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <ostream>
#include <utility>

namespace DDCCommands {

int run(const QStringList& args, std::ostream& out, std::ostream& err);

// The four-line usage text of the ddc command, without a final newline.
QString usageText();

// Argument parsers (exposed for tests).
// Decimal display ID: optional sign ("-" only with all-zero digits), digits, <= 2^32-1.
std::optional<uint32_t> parseDisplayID(const QString& text);
// A code name or hexadecimal code (with or without "0x"), with its label.
std::optional<std::pair<uint8_t, QString>> parseVCPCode(const QString& text);
// Decimal, or hexadecimal after "0x"; at most 65535.
std::optional<uint16_t> parseUInt16(const QString& text);

} // namespace DDCCommands
