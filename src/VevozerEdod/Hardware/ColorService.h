#pragma once
// Software colour control of a display: gamma, contrast, per-channel gains, colour
// temperature and software dimming, all carried by the three 256-entry transfer tables
// loaded into the window server; and the display's ColorSync profiles (which can be
// assigned, which one is in use, assigning one).
#include "Models/DisplayModels.h"
#include "Models/ServiceProtocols.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora {

class ColorService : public ColorControlling {
public:
    static constexpr int tableSampleCount = 256;
    static constexpr double minGamma = 0.4;
    static constexpr double maxGamma = 2.5;
    static constexpr double minKelvin = 2700;
    static constexpr double maxKelvin = 9500;

    // Entry i of each channel is the output level (0...1) for input level i/255.
    struct GammaTables {
        std::vector<float> red;
        std::vector<float> green;
        std::vector<float> blue;
        bool operator==(const GammaTables&) const = default;
    };

    struct RGBMultipliers {
        double r = 1;
        double g = 1;
        double b = 1;
    };

    // The process-wide instance, created on first use and never destroyed.
    static ColorService& shared();
    ColorService() = default;
    ColorService(const ColorService&) = delete;
    ColorService& operator=(const ColorService&) = delete;

    // --- gamma and colour tables ---------------------------------------------------
    // Derives the dimming factor from the settings' brightness mode, remembers it and
    // loads the tables built from the settings.
    void applyGammaAdjustments(uint32_t displayID, const PerDisplaySettings& settings) override;
    // The brightness engine's dimming entry: stores `factor` (clamped to 0...1) and loads
    // the tables built from it and the settings' colour fields, whatever the mode says.
    void setSoftwareBrightnessFactor(double factor, uint32_t displayID, const PerDisplaySettings& settings);
    // The stored factor; 1 when none is stored.
    double currentSoftwareBrightnessFactor(uint32_t displayID) const;
    // Forgets the display's factor and gives it back the system's tables. The system call
    // restores every display, so the tables of the other displays this service adjusted
    // are loaded again right after it.
    void resetGamma(uint32_t displayID) override;

    static GammaTables computeGammaTables(const PerDisplaySettings& settings, double softwareFactor);
    // Per-channel multipliers of a white point, normalised to 6500 K.
    static RGBMultipliers kelvinMultipliers(double kelvin);

    // --- ColorSync profiles -----------------------------------------------------------
    std::vector<ColorSyncProfileInfo> availableColorProfiles(uint32_t displayID) override;
    std::optional<ColorSyncProfileInfo> currentColorProfile(uint32_t displayID) override;
    bool setColorProfile(const ColorSyncProfileInfo& profile, uint32_t displayID) override;

private:
    static RGBMultipliers rawKelvinRGB(double kelvin);
    double resolveSoftwareFactor(uint32_t displayID, const PerDisplaySettings& settings) const;
    // Stores the factor and the tables and loads them, as one step with respect to other
    // loads and resets, so the screen always shows the tables of the factor stored last.
    void storeAndLoad(uint32_t displayID, double factor, GammaTables tables);

    mutable std::mutex lock_; // guards softwareBrightnessFactors_ only
    std::map<uint32_t, double> softwareBrightnessFactors_;

    // Serialises table loads and resets; guards loadedTables_. Never taken while lock_
    // is held.
    std::mutex loadLock_;
    std::map<uint32_t, GammaTables> loadedTables_; // what this service last loaded per display
};

} // namespace velmora
