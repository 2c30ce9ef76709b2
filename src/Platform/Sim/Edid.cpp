// EDID blocks for simulated displays: a base block (EDID 1.4) with the preferred
// detailed timing, range limits, the product name and a serial-number string, and
// for 256-byte EDIDs a CTA-861 extension listing the usual video formats.
#include "Platform/Sim/World.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {
void finishChecksum(QByteArray& block, int offset)
{
    uint8_t sum = 0;
    for (int i = 0; i < 127; ++i)
        sum = uint8_t(sum + uint8_t(block[offset + i]));
    block[offset + 127] = char(uint8_t(256 - sum));
}

void textDescriptor(QByteArray& e, int offset, uint8_t tag, const QString& text)
{
    e[offset + 3] = char(tag);
    QByteArray ascii;
    for (QChar c : text) {
        const ushort u = c.unicode();
        ascii += (u >= 0x20 && u < 0x7F) ? char(u) : '?';
    }
    // A name cut at 13 characters must not end in the blank it was cut at: the padding
    // after the line feed is the only filler a text descriptor may have.
    ascii = ascii.left(13);
    while (ascii.endsWith(' '))
        ascii.chop(1);
    for (int i = 0; i < 13; ++i) {
        char ch = ' ';
        if (i < ascii.size())
            ch = ascii[i];
        else if (i == ascii.size())
            ch = '\n';
        e[offset + 5 + i] = ch;
    }
}
} // namespace

QString pnpCode(uint16_t vendor)
{
    QString s;
    s += QChar(char(((vendor >> 10) & 0x1F) + 0x40));
    s += QChar(char(((vendor >> 5) & 0x1F) + 0x40));
    s += QChar(char((vendor & 0x1F) + 0x40));
    return s;
}

uint16_t vendorFromPnp(const QString& code)
{
    if (code.size() != 3)
        return 0;
    uint16_t v = 0;
    for (QChar c : code) {
        const int x = c.toUpper().unicode() - 0x40;
        if (x < 1 || x > 26)
            return 0;
        v = uint16_t((v << 5) | x);
    }
    return v;
}

QString edidUuidText(const QByteArray& edid)
{
    if (edid.size() < 24)
        return {};
    const QString hex = QString::fromLatin1(edid.mid(8, 16).toHex()).toUpper();
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) + QLatin1Char('-') +
           hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

QByteArray makeEdid(const EdidParams& p)
{
    const int size = p.size == 256 ? 256 : 128;
    QByteArray e(size, '\0');
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    for (int i = 0; i < 8; ++i)
        e[i] = char(header[i]);
    e[8] = char(p.vendor >> 8);
    e[9] = char(p.vendor & 0xFF);
    e[10] = char(p.product & 0xFF);
    e[11] = char(p.product >> 8);
    for (int i = 0; i < 4; ++i)
        e[12 + i] = char((p.serial >> (8 * i)) & 0xFF);
    e[16] = char(std::clamp(p.week, 0, 54));
    e[17] = char(std::clamp(p.year - 1990, 0, 255));
    e[18] = 0x01;
    e[19] = 0x04;
    e[20] = char(0xB5); // digital, 10 bits per colour, DisplayPort
    e[21] = char(std::clamp(p.widthCm, 0, 255));
    e[22] = char(std::clamp(p.heightCm, 0, 255));
    e[23] = 0x78; // gamma 2.2
    // Off (DPMS), RGB 4:4:4 + YCbCr 4:4:4 and 4:2:2, sRGB as the default colour space (the
    // primaries below are sRGB's), preferred timing is native; not continuous-frequency:
    // the modes are the listed ones.
    e[24] = 0x3E;
    const uint8_t chroma[10] = {0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54}; // sRGB primaries
    for (int i = 0; i < 10; ++i)
        e[25 + i] = char(chroma[i]);
    e[35] = 0x21; // 640x480@60, 800x600@60
    e[36] = 0x08; // 1024x768@60
    e[37] = 0x00;
    for (int i = 38; i < 54; ++i)
        e[i] = 0x01; // standard timings unused

    // Descriptor 1: the preferred detailed timing (reduced blanking).
    const uint32_t hActive = std::min<uint32_t>(p.nativeWidth, 4095);
    const uint32_t vActive = std::min<uint32_t>(p.nativeHeight, 4095);
    const uint32_t hBlank = 160;
    const uint32_t vBlank = std::max<uint32_t>(vActive / 30, 23);
    const double refresh = (std::isfinite(p.nativeRefresh) && p.nativeRefresh > 0) ? p.nativeRefresh : 60.0;
    const double totalPixels = double(hActive + hBlank) * double(vActive + vBlank);
    // A base-block timing holds at most 655.35 MHz: a fast, large panel announces its
    // native size at 60 Hz here (or slower, if even that does not fit), as real ones do,
    // and its full rate in the range limits.
    double timingRefresh = refresh;
    if (totalPixels * timingRefresh / 10000.0 > 65535.0)
        timingRefresh = std::min(refresh, 60.0);
    if (totalPixels * timingRefresh / 10000.0 > 65535.0)
        timingRefresh = 65535.0 * 10000.0 / totalPixels;
    const uint32_t clock = uint32_t(std::clamp(std::llround(totalPixels * timingRefresh / 10000.0), 1LL, 65535LL));
    const double maxRefresh = (std::isfinite(p.maxRefresh) && p.maxRefresh > refresh) ? p.maxRefresh : refresh;
    const double maxClock10k = totalPixels * maxRefresh / 10000.0;
    const uint32_t hmm = std::min<uint32_t>(uint32_t(std::max(0, p.widthCm)) * 10, 4095);
    const uint32_t vmm = std::min<uint32_t>(uint32_t(std::max(0, p.heightCm)) * 10, 4095);
    const uint32_t hSyncOff = 48, hSyncWidth = 32, vSyncOff = 3, vSyncWidth = 5;
    int o = 54;
    e[o + 0] = char(clock & 0xFF);
    e[o + 1] = char(clock >> 8);
    e[o + 2] = char(hActive & 0xFF);
    e[o + 3] = char(hBlank & 0xFF);
    e[o + 4] = char(((hActive >> 8) << 4) | (hBlank >> 8));
    e[o + 5] = char(vActive & 0xFF);
    e[o + 6] = char(vBlank & 0xFF);
    e[o + 7] = char(((vActive >> 8) << 4) | (vBlank >> 8));
    e[o + 8] = char(hSyncOff & 0xFF);
    e[o + 9] = char(hSyncWidth & 0xFF);
    e[o + 10] = char(((vSyncOff & 0xF) << 4) | (vSyncWidth & 0xF));
    e[o + 11] = char(((hSyncOff >> 8) << 6) | ((hSyncWidth >> 8) << 4) | ((vSyncOff >> 4) << 2) | (vSyncWidth >> 4));
    e[o + 12] = char(hmm & 0xFF);
    e[o + 13] = char(vmm & 0xFF);
    e[o + 14] = char(((hmm >> 8) << 4) | (vmm >> 8));
    e[o + 15] = 0;
    e[o + 16] = 0;
    e[o + 17] = 0x1A; // digital separate sync, +hsync, -vsync

    // Descriptor 2: range limits.
    o = 72;
    e[o + 3] = char(0xFD);
    const int maxV = int(std::clamp(std::llround(maxRefresh), 24LL, 255LL));
    e[o + 5] = 24;
    e[o + 6] = char(maxV);
    e[o + 7] = 30;
    e[o + 8] = char(std::min<long long>(255, std::llround(double(vActive + vBlank) * maxRefresh / 1000.0) + 1));
    e[o + 9] = char(std::min<long long>(255, std::llround(maxClock10k) / 1000 + 1));
    e[o + 10] = 0x01; // range limits only: no timing formula for a display without continuous frequencies
    e[o + 11] = 0x0A;
    for (int i = 12; i < 18; ++i)
        e[o + i] = 0x20;

    // Descriptors 3 and 4: the product name and the serial number as text.
    textDescriptor(e, 90, 0xFC, p.name);
    textDescriptor(e, 108, 0xFF, p.serial ? QString::number(p.serial) : QStringLiteral("0"));

    e[126] = char(size == 256 ? 1 : 0);
    finishChecksum(e, 0);

    if (size == 256) {
        // CTA-861 extension: a video data block (1080p60, and 2160p60 when the panel has
        // it) and a video capability data block, and no detailed timings of its own.
        e[128] = 0x02;
        e[129] = 0x03;
        QByteArray vics;
        vics += char(0x10); // 1920x1080p60
        if (p.nativeWidth >= 3840 && p.nativeHeight >= 2160)
            vics += char(0x61); // 3840x2160p60
        QByteArray blocks;
        blocks += char((2 << 5) | int(vics.size()));
        blocks += vics;
        // Video capability: YCbCr and RGB quantization ranges selectable; IT and CE formats
        // underscanned (the preferred format follows them).
        blocks += char((7 << 5) | 2);
        blocks += char(0x00);
        blocks += char(0xCA);
        e[130] = char(4 + blocks.size()); // detailed timings would start after the data blocks
        e[131] = char(0xF1); // underscan, basic audio, YCbCr 4:4:4 and 4:2:2; one native timing (the base block's)
        for (int i = 0; i < blocks.size(); ++i)
            e[132 + i] = blocks[i];
        finishChecksum(e, 128);
    }
    return e;
}

} // namespace sim
