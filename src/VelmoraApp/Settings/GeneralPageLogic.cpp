/*
 * Holds the two fixed tables the general page is built from: titled automation URLs that the page
 * lists with copy and test buttons, and labelled predicates that each check whether one
 * coordinator accessor returns non-null. Both are function-local statics, built on first call and
 * returned by reference. The page builds its rows and status dots by walking these tables, and its
 * refresh pairs them again by index, so the order of the entries is shared between construction
 * and refresh.
 */
#include "Settings/GeneralPageLogic.h"

#include "Core/DisplayCoordinator.h"

namespace velmora::app {

// Each entry's position becomes its row's object name on the page, urlExample_0 onward, so
// reordering renames the rows.
const std::vector<URLExample>& urlExamples()
{
    // The handler knows no refresh command, so there is no example for it.
    static const std::vector<URLExample> examples = {
        {QStringLiteral("设置主屏亮度为 80%"), QStringLiteral("velmora://set-brightness?display=main&value=0.8")},
        {QStringLiteral("切换主屏分辨率 2560×1440 HiDPI"),
         QStringLiteral("velmora://set-mode?display=main&width=2560&height=1440&hidpi=true")},
        {QStringLiteral("开关 XDR 超亮增强"), QStringLiteral("velmora://toggle-xdr?display=main&enabled=true")},
        {QStringLiteral("创建 1080p HiDPI 虚拟屏幕"),
         QStringLiteral("velmora://create-virtual?width=1920&height=1080&hidpi=true")},
        {QStringLiteral("切换主屏画中画串流"), QStringLiteral("velmora://toggle-stream?display=main")},
    };
    return examples;
}

// A predicate takes the coordinator as an argument rather than capturing one, so the single static
// table serves any coordinator; an entry's index pairs it with the status dot built at the same
// index.
const std::vector<ServiceSlotDiagnostic>& serviceSlotDiagnostics()
{
    using C = const DisplayCoordinator&;
    static const std::vector<ServiceSlotDiagnostic> table = {
        {QStringLiteral("DDC/CI 控制 (ddcService)"), [](C c) { return c.ddcService() != nullptr; }},
        {QStringLiteral("亮度与音量 (brightnessService)"), [](C c) { return c.brightnessService() != nullptr; }},
        {QStringLiteral("色彩与 Gamma (colorService)"), [](C c) { return c.colorService() != nullptr; }},
        {QStringLiteral("XDR 增强 (xdrService)"), [](C c) { return c.xdrService() != nullptr; }},
        {QStringLiteral("虚拟屏幕 (virtualDisplayService)"), [](C c) { return c.virtualDisplayService() != nullptr; }},
        {QStringLiteral("拓扑排列 (topologyService)"), [](C c) { return c.topologyService() != nullptr; }},
        {QStringLiteral("画中画串流 (streamingService)"), [](C c) { return c.streamingService() != nullptr; }},
        {QStringLiteral("EDID 覆盖 (overrideService)"), [](C c) { return c.overrideService() != nullptr; }},
        {QStringLiteral("快捷键与 OSD (hotkeyOSDService)"), [](C c) { return c.hotkeyOSDService() != nullptr; }},
        {QStringLiteral("模式保护 (modeProtectionService)"), [](C c) { return c.modeProtectionService() != nullptr; }},
        {QStringLiteral("URL Scheme (urlSchemeHandler)"), [](C c) { return c.urlSchemeHandler() != nullptr; }},
    };
    return table;
}

} // namespace velmora::app
