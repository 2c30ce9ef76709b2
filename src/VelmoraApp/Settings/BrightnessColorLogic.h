#pragma once
// The brightness, colour and DDC page's rules, apart from any widget.
#include "Models/DisplayModels.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace velmora::app {

// "0X1a" with blanks -> 0x1A; "d6" -> 0xD6; "0x", "0x100", "" -> nullopt.
std::optional<uint8_t> parseVCPCodeHex(const QString& text);
// Blanks and tabs trimmed (not line breaks), decimal, optional "+" (or "-" for zero),
// at most 65535.
std::optional<uint16_t> parseVCPWriteValue(const QString& text);
// "0x10 -> current=50, max=100 (50%)"
QString vcpReadResultText(uint8_t code, const VCPValue& value);
// "0x10 -> 读取失败 / 超时"
QString vcpReadFailureText(uint8_t code);
// "0x10 亮度" (quick buttons), "0x10 · 亮度 (Brightness)" (code picker), "VGA (0x01)".
QString vcpQuickButtonText(VCPCode code);
QString vcpPickerText(VCPCode code);
QString inputPresetPickerText(InputSourcePreset preset);
// "0x%02X"
QString vcpHexText(uint8_t code);

// "当前显示器支持 EDR 峰值亮度拓展 (最高 4.0x)" or the unsupported text.
QString xdrSubtitle(bool supported, double maxPotentialEDR);
// The colour value texts.
QString formatTwoDecimals(double value);
QString formatKelvin(double value);

} // namespace velmora::app
