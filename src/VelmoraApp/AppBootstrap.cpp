#include "AppBootstrap.h"

#include "Core/DisplayCoordinator.h"
#include "Hardware/BrightnessService.h"
#include "Hardware/ColorService.h"
#include "Hardware/DDCService.h"
#include "Hardware/XDRService.h"
#include "Input/HotkeyOSDService.h"
#include "Overrides/OverrideService.h"
#include "Streaming/StreamingService.h"
#include "Virtual/VirtualDisplayService.h"
#include "Services/ModeProtectionService.h"
#include "Services/URLSchemeHandler.h"
#include "Topology/TopologyService.h"
#include "Platform/Sim/World.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>

namespace velmora::app {

namespace {
bool configured = false;
} // namespace

bool AppBootstrap::finishQueuedWork(std::chrono::milliseconds bound)
{
    if (!hasConfigured())
        return true;
    // The executors first: their work queues DDC writes of its own.
    const auto start = std::chrono::steady_clock::now();
    const bool executors = BrightnessService::shared().waitForQueuedWork(bound);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const bool channels = DDCService::shared().waitForQueuedWork(std::max(bound - spent, std::chrono::milliseconds(0)));
    return executors && channels;
}

bool AppBootstrap::hasConfigured()
{
    return configured;
}

void AppBootstrap::resetForTesting()
{
    configured = false;
}

void AppBootstrap::configure(DisplayCoordinator& coordinator)
{
    if (configured)
        return;
    configured = true;

    // Before the launch's first refresh, so that refresh already asks about DDC/CI.
    DDCService::shared().installDisplayManagerProbe();

    coordinator.setDdcService(&DDCService::shared());
    coordinator.setBrightnessService(&BrightnessService::shared());
    coordinator.setColorService(&ColorService::shared());
    coordinator.setXdrService(&XDRService::shared());
    coordinator.setVirtualDisplayService(&VirtualDisplayService::shared());
    coordinator.setTopologyService(&TopologyService::shared());
    coordinator.setStreamingService(&StreamingService::shared());
    coordinator.setOverrideService(&OverrideService::shared());
    coordinator.setHotkeyOSDService(&HotkeyOSDService::shared());
    coordinator.setModeProtectionService(&ModeProtectionService::shared());
    coordinator.setUrlSchemeHandler(&URLSchemeHandler::shared());
    // The concrete service, not the slot: the callback belongs to the hotkey service itself.
    HotkeyOSDService::shared().onHotkeyAction = makeHotkeyActionCallback(coordinator);
}

void AppBootstrap::saveSystemChangesInBackground(DisplayCoordinator& coordinator)
{
    const std::shared_ptr<sim::World> world = sim::World::current();
    if (!world)
        return;
    world->setSavesWithoutWaiting(true);
    QPointer<DisplayCoordinator> target(&coordinator);
    QCoreApplication* app = QCoreApplication::instance();
    // Heard on the saver's thread; the coordinator lives on the main one.
    world->setOnChangesNotKept([target, app](const QString&) {
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [target] {
                if (!target)
                    return;
                target->refreshAll();
                target->setStatusMessage(systemChangesNotKeptMessage());
            },
            Qt::QueuedConnection);
    });
    // Another program's later value on a monitor, taken over from the file: the levels
    // the app keeps (and the cards, pages and banner that follow them) are read back from
    // the monitor, as readings of that change. Heard on the main or the saver's thread;
    // the reads run on the display's queue, never on the window's thread.
    world->setOnMonitorValuesTakenOver([target, app](uint32_t displayID, const std::map<uint8_t, int64_t>& changedAt) {
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [target, displayID, changedAt] {
                if (!target || !target->brightnessService())
                    return;
                for (const DisplayInfo& display : target->displays())
                    if (display.id == displayID)
                        target->brightnessService()->readBackMonitorChange(display, changedAt);
            },
            Qt::QueuedConnection);
    });
}

bool AppBootstrap::finishSystemSaves(std::chrono::milliseconds bound)
{
    const std::shared_ptr<sim::World> world = sim::World::current();
    return !world || world->finishPendingSaves(bound);
}

QString AppBootstrap::systemChangesNotKeptMessage()
{
    return QStringLiteral("系统未能保存刚才的显示器设置，已恢复为系统保存的设置。");
}

QString AppBootstrap::systemSettingsNotWrittenCause()
{
    const QString reason = sim::World::whyLastCompletionWasRefusedByFile();
    return reason.isEmpty() ? QString() : QStringLiteral("系统的显示器设置文件无法写入（%1）").arg(reason);
}

void AppBootstrap::startServicesAfterBootstrap(DisplayCoordinator& coordinator, bool isSelfTest)
{
    coordinator.refreshAll();
    if (isSelfTest)
        return;

    if (VirtualDisplayManaging* virtualDisplays = coordinator.virtualDisplayService())
        virtualDisplays->recreateSavedDisplays();

    // Gamma and colour tables of every display, the virtual screens just made included,
    // and of every display that arrives later.
    coordinator.restoreStoredDimming();

    HotkeyOSDManaging* hotkeys = coordinator.hotkeyOSDService();
    if (!hotkeys)
        return;
    std::vector<HotkeyBinding> enabled;
    for (const HotkeyBinding& binding : coordinator.appConfig().hotkeyBindings) {
        if (binding.enabled)
            enabled.push_back(binding);
    }
    if (!enabled.empty())
        hotkeys->registerHotkeys(enabled);
    // No accessibility prompt at launch.
    if (coordinator.appConfig().mediaKeysEnabled && hotkeys->isAccessibilityTrusted())
        hotkeys->startMediaKeyTap();
}

AppBootstrap::HotkeyActionCallback AppBootstrap::makeHotkeyActionCallback(DisplayCoordinator& coordinator)
{
    QPointer<DisplayCoordinator> weak(&coordinator);
    return [weak](HotkeyAction action, std::optional<uint32_t> displayID) {
        DisplayCoordinator* coordinator = weak.data();
        if (!coordinator || action != HotkeyAction::toggleStreamPiP)
            return;

        std::optional<uint32_t> target = displayID;
        if (!target)
            target = coordinator->selectedDisplayID();
        if (!target) {
            const std::vector<DisplayInfo>& displays = coordinator->displays();
            const auto main = std::find_if(displays.begin(), displays.end(), [](const DisplayInfo& d) { return d.isMain; });
            if (main != displays.end())
                target = main->id;
            else if (!displays.empty())
                target = displays.front().id;
        }
        if (!target)
            return;

        StreamingManaging* streaming = coordinator->streamingService();
        if (!streaming)
            return;
        if (streaming->activeStreams().count(*target)) {
            streaming->stopPiPStream(*target);
            return;
        }
        // Started later on the main thread; a failed start is dropped without a word.
        const uint32_t id = *target;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [streaming, id] { (void)streaming->startPiPStream(StreamOptions(id)); },
            Qt::QueuedConnection);
    };
}

} // namespace velmora::app
