/*
 * Runs the topology self-check and prints one line per check. It first asks
 * TopologyService::canDisableDisplay about hand-built fixture displays. It then probes the disable
 * guard of setEnabled(false) twice: once on a service whose display callable yields only one
 * fixture, and once on the shared service when exactly one working physical display is found.
 * Every failed check prints "[FAIL]" and clears one shared allPassed flag. The final PASS also
 * needs the refreshed shared manager to list at least one display.
 */
#include "TopologyCommands.h"

#include "Core/DisplayManager.h"
#include "Core/PrivateAPIBridge.h"
#include "Models/DisplayModels.h"
#include "Models/ServiceProtocols.h"
#include "Topology/TopologyService.h"
#include "VelmoraCLI.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace TopologyCommands {

namespace {

using velmora::DisplayConnectionKind;
using velmora::DisplayInfo;
using velmora::TopologyError;
using velmora::TopologyService;

// Every fixture is online, 2560x1440 at origin 0,0, 27.1 inches, unrotated, with no EDID, mode,
// EDR, DDC or native brightness. The `working` flag sets both isActive and isEnabled, so false
// yields a display that isWorkingPhysical rejects. uuid and persistentKey share the same key.
DisplayInfo fixture(uint32_t id, const char* name, uint32_t vendorID, const char* manufacturerCode,
                    DisplayConnectionKind kind, bool working, bool isMain)
{
    // For example, id 101 gives "mock-101", so the two fixtures with id 102 below also share uuid
    // and persistentKey.
    const QString key = QStringLiteral("mock-%1").arg(id);
    return DisplayInfo{
        .id = id,
        .uuid = key,
        .persistentKey = key,
        .name = QString::fromUtf8(name),
        .vendorID = vendorID,
        .productID = 0x1001,
        .serialNumber = id,
        .manufacturerCode = QString::fromUtf8(manufacturerCode),
        .connectionKind = kind,
        .isOnline = true,
        .isActive = working,
        .isEnabled = working,
        .isMain = isMain,
        .isInMirrorSet = false,
        .mirrorsDisplayID = std::nullopt,
        .bounds = {{0, 0}, {2560, 1440}},
        .physicalSizeMM = {599, 340},
        .diagonalInches = 27.1,
        .rotationDegrees = 0,
        .supportsEDR = false,
        .maxPotentialEDR = 1.0,
        .maxCurrentEDR = 1.0,
        .edidData = std::nullopt,
        .currentMode = std::nullopt,
        .ddcSupported = false,
        .nativeBrightnessSupported = false,
    };
}

// How an unexpected error names itself in a failure line.
std::string describe(const std::exception_ptr& error)
{
    // Rethrowing sorts the error by type. A TopologyError gives its case name, and
    // configurationFailed adds its code, with 0 when it has none: "configurationFailed(0)". Any
    // other std::exception gives its what() text, and anything else gives "unknown error". A
    // TopologyError case that no label matches falls out of the switch and also reads "unknown
    // error".
    try {
        std::rethrow_exception(error);
    } catch (const TopologyError& e) {
        switch (e.errorCase()) {
        case TopologyError::Case::configurationFailed:
            return "configurationFailed(" + std::to_string(e.code().value_or(0)) + ")";
        case TopologyError::Case::cannotDisableLastPhysicalDisplay:
            return "cannotDisableLastPhysicalDisplay";
        case TopologyError::Case::displayNotFound:
            return "displayNotFound";
        case TopologyError::Case::rotationUnsupported:
            return "rotationUnsupported";
        case TopologyError::Case::rotationOutOfReach:
            return "rotationOutOfReach";
        }
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

// Not virtual and online, plus either enabled or active; one of the last two is enough.
bool isWorkingPhysical(const DisplayInfo& display)
{
    return display.connectionKind != DisplayConnectionKind::virtual_ && display.isOnline
           && (display.isEnabled || display.isActive);
}

} // namespace

// Only the cannotDisableLastPhysicalDisplay case passes. Any other TopologyError or other
// exception fails with describe's text, and a call that returns normally also fails, because
// nothing refused it.
bool probeGuard(std::ostream& out, TopologyService& service, uint32_t displayID, const std::string& subject)
{
    try {
        service.setEnabled(false, displayID);
    } catch (const TopologyError& e) {
        if (e.errorCase() == TopologyError::Case::cannotDisableLastPhysicalDisplay) {
            out << "[PASS] " << subject << " threw cannotDisableLastPhysicalDisplay\n";
            return true;
        }
        // Inside a handler, std::current_exception yields the exception being handled, which
        // describe rethrows to name it.
        out << "[FAIL] " << subject << " threw unexpected error: " << describe(std::current_exception()) << '\n';
        return false;
    } catch (...) {
        out << "[FAIL] " << subject << " threw unexpected error: " << describe(std::current_exception()) << '\n';
        return false;
    }
    out << "[FAIL] " << subject << " must throw cannotDisableLastPhysicalDisplay\n";
    return false;
}

int runSelfCheck(const QStringList&, std::ostream& out, std::ostream&)
{
    // physical1 is the main external display. physical2 and physical2Disabled are the same
    // built-in display (id 102), working or not. virtual1 has the virtual connection kind.
    const DisplayInfo physical1 =
        fixture(101, "Physical 1", 25001, "XMI", DisplayConnectionKind::external, true, true);
    const DisplayInfo physical2 =
        fixture(102, "Physical 2", 25001, "XMI", DisplayConnectionKind::builtIn, true, false);
    const DisplayInfo physical2Disabled =
        fixture(102, "Physical 2 Disabled", 25001, "XMI", DisplayConnectionKind::builtIn, false, false);
    const DisplayInfo virtual1 =
        fixture(201, "Virtual 1", 0x564C, "VLV", DisplayConnectionKind::virtual_, true, false);

    bool allPassed = true;
    auto check = [&](bool outcome, const char* description) {
        out << (outcome ? "[PASS] " : "[FAIL] ") << description << '\n';
        if (!outcome)
            allPassed = false;
    };

    // Between them these cases show the expected rule: a virtual display is never counted as the
    // physical display that remains, and neither is a disabled physical one. Only a second working
    // physical display lets 101 go.
    check(!TopologyService::canDisableDisplay(101, {physical1}),
          "canDisableDisplay rejects disabling the sole physical display");
    check(!TopologyService::canDisableDisplay(101, {physical1, virtual1}),
          "canDisableDisplay rejects disabling the sole physical display even when a virtual display is present");
    check(TopologyService::canDisableDisplay(201, {physical1, virtual1}),
          "canDisableDisplay allows disabling a virtual display when 1 physical display remains active");
    check(TopologyService::canDisableDisplay(101, {physical1, physical2}),
          "canDisableDisplay allows disabling one physical display when 2 physical displays are active");
    check(!TopologyService::canDisableDisplay(101, {physical1, physical2Disabled}),
          "canDisableDisplay rejects disabling the only remaining enabled physical display");

    // The second argument returns only physical1, so this service sees a single physical display
    // and must refuse to disable 101.
    TopologyService mock(velmora::PrivateAPIBridge::shared(), [physical1] { return std::vector{physical1}; });
    if (!probeGuard(out, mock, 101, "mock TopologyService.setEnabled(false)"))
        allPassed = false;

    velmora::DisplayManager& manager = velmora::DisplayManager::shared();
    manager.refreshDisplays();
    const std::vector<DisplayInfo> displays = manager.displays();
    std::vector<uint32_t> working;
    for (const DisplayInfo& display : displays) {
        if (isWorkingPhysical(display))
            working.push_back(display.id);
    }

    TopologyService& topology = TopologyService::shared();
    // The real service is probed only with exactly one working physical display, the one case
    // where a refusal is expected. Otherwise an [INFO] line is printed and allPassed is left
    // unchanged.
    if (working.size() == 1) {
        const std::string subject =
            "TopologyService.shared.setEnabled(false, for: " + std::to_string(working.front()) + ")";
        if (!probeGuard(out, topology, working.front(), subject))
            allPassed = false;
    } else {
        out << "[INFO] Skipping TopologyService.shared.setEnabled guard probe because activePhysicalCount="
            << std::to_string(working.size()) << '\n';
    }

    // The rotation listing is informational only and never affects allPassed.
    for (const DisplayInfo& display : displays) {
        out << "Display " << std::to_string(display.id) << " (" << VelmoraCLI::printable(display.name).toStdString()
            << "): isRotationSupported=" << (topology.isRotationSupported(display.id) ? "true" : "false")
            << ", currentRotation=" << std::to_string(display.rotationDegrees) << "°\n";
    }

    // An empty display list fails even when every check passed.
    if (!displays.empty() && allPassed) {
        out << "PASS\n";
        return 0;
    }
    out << "FAIL\n";
    return 1;
}

} // namespace TopologyCommands
