#pragma once
// Finding the I2C endpoint of each display: a walk of the IOKit registry that pairs
// every framebuffer with the external AV service proxies that follow it, a score for
// each pair of display and candidate, and a one-to-one assignment by score.
// Stateless; the DDC service keeps the result as its service cache.
#include "Hardware/DDCTransport.h"
#include "Platform/CoreFoundation.h"
#include "Platform/IOKit.h"

#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace velmora {
class PrivateAPIBridge;
}

namespace velmora::ddc {

// One external AV service proxy, carrying the data of the framebuffer before it.
struct IORegServiceCandidate {
    QString edidUUID;
    QString manufacturerID; // kept for diagnostics; not scored
    uint32_t legacyManufacturerID = 0;
    uint32_t productID = 0;
    QString productName;
    uint32_t serialNumber = 0;
    QString ioDisplayLocation;
    QString ionameMatched;
    platform::iokit::IOAVServiceRef avService;
    uint32_t chipAddress = kDefaultChipAddress;
    int serviceLocation = 0; // ordinal of the framebuffer in the walk, 1-based
    QString proxyPath;
};

struct ScoredCandidate {
    uint32_t displayID = 0;
    IORegServiceCandidate candidate;
    int score = 0;
};

// The candidates in walk order.
std::vector<IORegServiceCandidate> collectIORegCandidates();
// Whether the proxy hangs off an MCDP29XX converter (which answers at 0xB7).
bool isMCDP29XXProxy(platform::iokit::io_registry_entry_t proxy);

// How well a candidate fits a display. `coreInfo` is the display's CoreDisplay
// information dictionary (string keys), when there is one; vendorNumber and
// modelNumber are CoreGraphics' numbers for the display.
int matchScore(uint32_t vendorNumber, uint32_t modelNumber, const std::optional<platform::cf::Value>& coreInfo,
               const IORegServiceCandidate& candidate);
int matchScore(uint32_t displayID, const std::optional<platform::cf::Value>& coreInfo,
               const IORegServiceCandidate& candidate);

// One entry per display, best score first; a proxy location is used at most once.
// `pairs` must be in display order, then walk order.
std::map<uint32_t, CachedServiceEntry> assignServices(std::vector<ScoredCandidate> pairs);

// Walk, score and assign for these displays.
std::map<uint32_t, CachedServiceEntry> discoverServices(const std::vector<uint32_t>& displayIDs,
                                                        const PrivateAPIBridge& bridge);

} // namespace velmora::ddc
