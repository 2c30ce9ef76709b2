// The world the programs see when no world file is named: a laptop's built-in
// XDR panel (main display, native brightness, EDR headroom), an external 4K
// monitor on a DisplayPort connection (DDC/CI at 0x37) and a 24-inch monitor
// behind an HDMI converter (DDC/CI at 0xB7), side by side.
#include "Platform/Sim/DdcMonitor.h"
#include "Platform/Sim/World.h"

namespace sim {

namespace {

QUuid fixedUuid(const char* text)
{
    return QUuid(QLatin1String(text));
}

void setGains(DdcMonitor& m)
{
    m.setFeature(0x16, {0, 100, 50}); // red gain
    m.setFeature(0x18, {0, 100, 50}); // green gain
    m.setFeature(0x1A, {0, 100, 50}); // blue gain
}

} // namespace

DisplaySpec defaultBuiltInDisplay()
{
    DisplaySpec s;
    s.id = 1;
    s.name = QStringLiteral("Built-in XDR Display");
    s.builtIn = true;
    s.vendor = vendorFromPnp(QStringLiteral("QVX"));
    s.model = 0xA045;
    s.serial = 0;
    s.uuid = fixedUuid("{3A1F5C2E-7B44-4E0A-9C1D-5E8F2A6B1C01}");
    s.widthMM = 302;
    s.heightMM = 196;
    s.manufactureYear = 2023;
    s.manufactureWeek = 44;
    s.edidSize = 256;
    s.modes = {
        publicMode(1512, 982, 2, 120), // 0: the default "looks like" size, ProMotion
        publicMode(1512, 982, 2, 60),
        publicMode(1512, 982, 2, 59.94),
        publicMode(1512, 982, 2, 50),
        publicMode(1512, 982, 2, 48),
        publicMode(1800, 1169, 2, 120), // 5
        publicMode(1800, 1169, 2, 60),
        publicMode(1352, 878, 2, 120),
        publicMode(1352, 878, 2, 60),
        publicMode(1147, 745, 2, 120),
        publicMode(1147, 745, 2, 60), // 10
        hiddenMode(3024, 1964, 1, 120), // native pixels at 1x
        hiddenMode(3024, 1964, 1, 60),
        hiddenMode(1512, 982, 1, 120), // low-resolution variant
        hiddenMode(2056, 1329, 2, 120), // more space than the public list offers
        hiddenMode(1280, 832, 2, 120), // 15
        hiddenMode(1024, 665, 2, 60),
    };
    for (auto& m : s.modes)
        m.flags = m.isPublic ? 0x02000003u : 0x00000001u;
    s.currentMode = 0;
    s.brightness.supported = true;
    s.brightness.level = 0.7f;
    s.screen.edrPotential = 16.0;
    s.screen.edrCurrent = 1.6;
    s.screen.menuBarHeight = 38;
    s.connection.framebuffer = FramebufferKind::AppleCLCD2;
    s.connection.port = QStringLiteral("disp0");
    return s;
}

DisplaySpec defaultExternal4K()
{
    DisplaySpec s;
    s.id = 2;
    s.name = QStringLiteral("Lumetra U27Q");
    s.vendor = vendorFromPnp(QStringLiteral("JXQ"));
    s.model = 0x41A3;
    s.serial = 7623451;
    s.uuid = fixedUuid("{8E2D4B17-03C9-4F6A-B5E2-91D7C4A0F302}");
    s.x = 1512;
    s.y = 0;
    s.widthMM = 597;
    s.heightMM = 336;
    s.manufactureYear = 2023;
    s.manufactureWeek = 18;
    s.edidSize = 256;
    s.canRotate = true;
    s.rotationDelaySeconds = 0.05;
    s.modes = {
        publicMode(1920, 1080, 2, 60), // 0: "looks like 1080p", the default
        publicMode(1920, 1080, 2, 59.94),
        publicMode(2560, 1440, 2, 60),
        publicMode(3008, 1692, 2, 60),
        publicMode(1504, 846, 2, 60),
        publicMode(1280, 720, 2, 60), // 5
        publicMode(3840, 2160, 1, 60),
        publicMode(3840, 2160, 1, 59.94),
        publicMode(3840, 2160, 1, 50),
        publicMode(3840, 2160, 1, 30),
        publicMode(2560, 1440, 1, 60), // 10
        publicMode(1920, 1080, 1, 60),
        publicMode(1920, 1080, 1, 59.94),
        publicMode(1920, 1080, 1, 50),
        publicMode(1280, 720, 1, 60),
        hiddenMode(3840, 2160, 1, 144, 10), // 15: high refresh, only in the table
        hiddenMode(3840, 2160, 1, 120, 10),
        hiddenMode(1920, 1080, 2, 144, 10),
        hiddenMode(2560, 1440, 2, 120),
        hiddenMode(3200, 1800, 2, 60), // HiDPI beyond the public list
        hiddenMode(1600, 900, 2, 60), // 20
    };
    for (auto& m : s.modes)
        m.flags = m.isPublic ? 0x02000003u : 0x00000001u;
    s.currentMode = 0;
    s.connection.framebuffer = FramebufferKind::IOMobileFramebufferShim;
    s.connection.port = QStringLiteral("dispext0");
    s.connection.avServiceProxy = true;

    auto m = std::make_shared<DdcMonitor>(0x37);
    m->setFeature(0x10, {0, 100, 60});     // brightness
    m->setFeature(0x12, {0, 100, 75});     // contrast
    m->setFeature(0x14, {0, 0x0B, 0x05});  // colour preset: 6500 K
    setGains(*m);
    m->setFeature(0x60, {0, 0x12, 0x0F});  // input: DisplayPort 1
    m->setFeature(0x62, {0, 100, 30});     // speaker volume
    m->setFeature(0x8D, {0, 2, 2});        // audio mute: 2 = unmuted
    m->setFeature(0xC9, {0, 0xFFFF, 0x0107}); // firmware level
    m->setFeature(0xD6, {0, 5, 1});        // power mode: on
    m->setFeature(0xDF, {0, 0xFFFF, 0x0202}); // VCP version 2.2
    s.ddc = m;
    return s;
}

DisplaySpec defaultConverterDisplay()
{
    DisplaySpec s;
    s.id = 3;
    s.name = QStringLiteral("Aurion 24F");
    s.vendor = vendorFromPnp(QStringLiteral("WQZ"));
    s.model = 0x2417;
    s.serial = 0; // the monitor reports none: its key falls back to the UUID
    s.uuid = fixedUuid("{C55A09E1-6D2B-4B83-A7F4-2E9B3D71A803}");
    s.x = 3432;
    s.y = 0;
    s.widthMM = 518;
    s.heightMM = 324;
    s.manufactureYear = 2019;
    s.manufactureWeek = 42;
    s.edidSize = 128;
    s.canRotate = true;
    s.rotationDelaySeconds = 0.05;
    s.modes = {
        publicMode(1920, 1200, 1, 60), // 0: native, the default
        publicMode(1920, 1200, 1, 59.95),
        publicMode(1920, 1080, 1, 60),
        publicMode(1680, 1050, 1, 60),
        publicMode(1600, 900, 1, 60),
        publicMode(1440, 900, 1, 60), // 5
        publicMode(1280, 800, 1, 60),
        publicMode(1024, 768, 1, 60),
        publicMode(800, 600, 1, 60),
        publicMode(960, 600, 2, 60),
        publicMode(840, 525, 2, 60), // 10
        hiddenMode(1920, 1200, 1, 75), // overclocked refresh, only in the table
        hiddenMode(1280, 800, 2, 60),
        hiddenMode(1440, 900, 2, 60),
    };
    for (auto& m : s.modes)
        m.flags = m.isPublic ? 0x02000003u : 0x00000001u;
    // This driver numbers its public modes apart from the private table, as real
    // drivers do: IODisplayModeID 0x100 + the table index.
    for (size_t i = 0; i < s.modes.size(); ++i)
        if (s.modes[i].isPublic)
            s.modes[i].ioDisplayModeID = int32_t(0x100 + i);
    s.currentMode = 0;
    s.connection.framebuffer = FramebufferKind::IOMobileFramebufferShim;
    s.connection.port = QStringLiteral("dispext1");
    s.connection.avServiceProxy = true;
    s.connection.converter = true;

    auto m = std::make_shared<DdcMonitor>(0xB7);
    m->setFeature(0x10, {0, 100, 80});
    m->setFeature(0x12, {0, 100, 50});
    m->setFeature(0x14, {0, 0x0B, 0x05});
    setGains(*m);
    m->setFeature(0x60, {0, 0x12, 0x11}); // input: HDMI 1
    m->setFeature(0xD6, {0, 5, 1});
    m->setFeature(0xDF, {0, 0xFFFF, 0x0201});
    s.ddc = m;
    return s;
}

std::shared_ptr<World> World::createDefault()
{
    auto world = createEmpty();
    world->addDisplay(defaultBuiltInDisplay());
    world->addDisplay(defaultExternal4K());
    world->addDisplay(defaultConverterDisplay());
    return world;
}

} // namespace sim
