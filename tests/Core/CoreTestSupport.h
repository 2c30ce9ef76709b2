#pragma once
// A fresh simulated world per test and small builders for the displays the
// display-core tests put in it.
#include "SimWorldFixture.h"
#include "Platform/Sim/World.h"

#include <gtest/gtest.h>

#include <QString>
#include <QUuid>

#include <memory>
#include <ostream>

// Readable QString values in assertion messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace coretest {

class WorldTest : public EmptyWorldTest {};

// An external monitor on an Apple-silicon framebuffer with a small table: three
// public modes and two hidden ones, the first public mode current.
inline sim::DisplaySpec externalMonitor(uint32_t id, int32_t x = 0)
{
    sim::DisplaySpec spec;
    spec.id = id;
    spec.name = QStringLiteral("Studio Monitor %1").arg(id);
    spec.vendor = 0x10AC;
    spec.model = 0xA100 + id;
    spec.serial = 5000 + id;
    spec.uuid = QUuid::createUuid();
    spec.x = x;
    spec.widthMM = 600;
    spec.heightMM = 340;
    spec.modes = {
        sim::publicMode(1920, 1080, 1.0f, 60),  // 0
        sim::publicMode(1280, 720, 1.0f, 60),   // 1
        sim::hiddenMode(1920, 1080, 2.0f, 60),  // 2
        sim::publicMode(2560, 1440, 1.0f, 60),  // 3
        sim::hiddenMode(1920, 1080, 1.0f, 120), // 4
    };
    spec.currentMode = 0;
    spec.connection.framebuffer = sim::FramebufferKind::AppleCLCD2;
    return spec;
}

inline sim::DisplaySpec builtInPanel(uint32_t id)
{
    sim::DisplaySpec spec;
    spec.id = id;
    spec.name = QStringLiteral("Built-in Retina Display");
    spec.builtIn = true;
    spec.vendor = 0x0610;
    spec.model = 0xA050;
    spec.serial = 0;
    spec.uuid = QUuid::createUuid();
    spec.widthMM = 345;
    spec.heightMM = 223;
    spec.modes = {
        sim::publicMode(1512, 982, 2.0f, 120),
        sim::publicMode(1512, 982, 2.0f, 60),
        sim::hiddenMode(1800, 1169, 2.0f, 120),
    };
    spec.currentMode = 0;
    spec.brightness.supported = true;
    spec.screen.edrPotential = 16.0;
    spec.screen.edrCurrent = 2.0;
    spec.connection.framebuffer = sim::FramebufferKind::IOMobileFramebufferShim;
    return spec;
}

} // namespace coretest
