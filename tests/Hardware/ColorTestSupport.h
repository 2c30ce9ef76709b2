#pragma once
// Shared pieces of the colour and brightness tests: a fresh simulated world per test
// and small display builders.
#include "SimWorldFixture.h"
#include "Models/DisplayModels.h"
#include "Models/ServiceProtocols.h"
#include "Platform/Sim/World.h"
#include "ColourServiceFakes.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QUuid>
#include <QFuture>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

namespace colortest {

using servicefakes::FakeDDC;
using servicefakes::FakeDisplays;

class WorldTest : public EmptyWorldTest {
protected:
    // An online display with a UUID (and nothing else the colour code needs).
    uint32_t addDisplay(uint32_t id, bool builtIn = false)
    {
        sim::DisplaySpec spec;
        spec.id = id;
        spec.name = QStringLiteral("Panel %1").arg(id);
        spec.builtIn = builtIn;
        spec.vendor = 0x10AC;
        spec.model = 0x4000 + id;
        spec.serial = 100 + id;
        spec.uuid = QUuid::createUuid();
        spec.x = int32_t(id) * 2000;
        spec.modes = {sim::publicMode(1920, 1080, 1.0f, 60)};
        world->addDisplay(spec);
        return id;
    }
    QUuid uuidOf(uint32_t id) const { return world->display(id)->uuid.value_or(QUuid()); }
};

inline velmora::DisplayInfo displayInfo(uint32_t id, velmora::DisplayConnectionKind kind, bool ddc,
                                        bool nativeBrightness = false)
{
    velmora::DisplayInfo d;
    d.id = id;
    d.persistentKey = QStringLiteral("key-%1").arg(id);
    d.name = QStringLiteral("Display %1").arg(id);
    d.connectionKind = kind;
    d.isOnline = d.isActive = d.isEnabled = true;
    d.ddcSupported = ddc;
    d.nativeBrightnessSupported = nativeBrightness;
    return d;
}

} // namespace colortest
