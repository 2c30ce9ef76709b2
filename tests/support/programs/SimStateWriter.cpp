// Makes one change that the simulated system keeps in the sections of its state file,
// as another program would, and reports whether it was saved.
//
//   sim_state_writer screen-recording on|off
//   sim_state_writer accessibility on|off
//   sim_state_writer profile <displayID> <profile path>
//   sim_state_writer main <displayID>      (made main as the arrangement page does)
//   sim_state_writer layout <displayID>=<x>,<y> …   (origins applied together, as the
//                                          arrangement page applies its drafts)
//
// Uses the programs' environment (VELMORA_SIM_STATE and friends) and, like velmoractl,
// waits at VELMORA_TEST_CHANGE_BARRIER once the state file is read. Ends 0 once the
// change is in the state file, 1 when it is not, 2 on bad arguments.
#include "Platform/ColorSync.h"
#include "Platform/CoreFoundation.h"
#include "Platform/CoreGraphics.h"
#include "Platform/Foundation.h"
#include "Platform/Sim/CaptureSim.h"
#include "Platform/Sim/InputSim.h"
#include "Platform/Sim/World.h"
#include "Topology/TopologyService.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>

#include <cstdio>
#include <map>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (const std::optional<QString> error = sim::initializeProcessWorld()) {
        std::fprintf(stderr, "%s\n", qPrintable(*error));
        return 1;
    }
    const QStringList args = app.arguments().mid(1);
    platform::foundation::waitAtTestBarrier("VELMORA_TEST_CHANGE_BARRIER");
    const QString what = args.value(0);
    const bool on = args.value(1) == QLatin1String("on");
    if (what == QLatin1String("screen-recording") && args.size() == 2) {
        sim::capture::setPermissionGranted(on);
    } else if (what == QLatin1String("accessibility") && args.size() == 2) {
        sim::input::setAccessibilityTrusted(on);
    } else if (what == QLatin1String("profile") && args.size() == 3) {
        namespace cf = platform::cf;
        namespace cs = platform::colorsync;
        const cf::Value uuid = platform::cg::CGDisplayCreateUUIDFromDisplayID(args[1].toUInt());
        const cf::Value profiles = cf::makeDictionary({{cs::kColorSyncDeviceDefaultProfileID, cf::Value::url(args[2])}});
        if (!cs::ColorSyncDeviceSetCustomProfiles(cs::kColorSyncDisplayDeviceClass, uuid, profiles)) {
            std::fprintf(stderr, "the profile was refused\n");
            return 1;
        }
    } else if (what == QLatin1String("main") && args.size() == 2) {
        try {
            velmora::TopologyService::shared().setMainDisplay(args[1].toUInt());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "not made main: %s\n", e.what());
            return 1;
        }
    } else if (what == QLatin1String("layout") && args.size() >= 2) {
        std::map<uint32_t, platform::cg::CGPoint> layout;
        for (const QString& place : args.mid(1)) {
            static const QRegularExpression form(QStringLiteral(R"(^(\d+)=(-?\d+),(-?\d+)$)"));
            const QRegularExpressionMatch m = form.match(place);
            if (!m.hasMatch()) {
                std::fprintf(stderr, "not a place: %s\n", qPrintable(place));
                return 2;
            }
            layout[m.captured(1).toUInt()] = {m.captured(2).toDouble(), m.captured(3).toDouble()};
        }
        try {
            velmora::TopologyService::shared().applyLayout(layout);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "not applied: %s\n", e.what());
            return 1;
        }
    } else {
        std::fprintf(stderr, "unknown change\n");
        return 2;
    }
    const QString unsaved = sim::World::current()->unsavedChangesReason();
    if (!unsaved.isEmpty()) {
        std::fprintf(stderr, "not saved: %s\n", qPrintable(unsaved));
        return 1;
    }
    sim::prepareProcessExit();
    return 0;
}
