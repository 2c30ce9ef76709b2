/*
 * Builds the real display stack over a simulated world installed for the test's lifetime, with
 * optional services created on first use and attached to the coordinator on every use. Tests can
 * read settings through the coordinator or straight from the store's config.json. Teardown waits
 * for pending reconfiguration, drops the coordinator before the services it was given and leaves
 * an empty world installed.
 */
#include "PageTestEnv.h"

#include "Core/PrivateAPIBridge.h"
#include "Hardware/BrightnessService.h"
#include "Hardware/ColorService.h"
#include "Hardware/DDCService.h"
#include "Services/ModeProtectionService.h"
#include "Settings/SettingsRootView.h"
#include "Settings/SettingsTab.h"
#include "Settings/SettingsWindow.h"
#include "Topology/TopologyService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace pagetest {

// Empty folder: the temporary folder; absolute: as given; relative: below the temporary folder,
// e.g. "a/b" becomes its a/b. dir_ is declared before storePath_, so its path is ready here.
PageTestEnv::PageTestEnv(std::shared_ptr<sim::World> world, const QString& storeFolder)
    : world_(std::move(world)), storePath_(storeFolder.isEmpty()                ? dir_.path()
                 : QDir::isAbsolutePath(storeFolder) ? storeFolder
                                                     : dir_.filePath(storeFolder))
{
    QDir().mkpath(storePath_);
    // The world is installed before the real services are built and refreshed.
    sim::World::install(world_);
    modes_ = std::make_unique<velmora::ModeService>();
    manager_ = std::make_unique<velmora::DisplayManager>(*modes_);
    manager_->refreshDisplays();
    store_ = std::make_unique<velmora::PersistenceStore>(storePath_);
    coordinator_ = std::make_unique<velmora::DisplayCoordinator>(*manager_, *modes_, *store_);
    velmora::app::setAlertPresenter(&alerts_);
}

PageTestEnv::~PageTestEnv()
{
    velmora::app::setAlertPresenter(nullptr);
    sim::World::waitForReconfigurationDelivery(5.0);
    QCoreApplication::processEvents();
    // The coordinator goes before brightness_ and ddc_, which it was handed; the world is swapped
    // for an empty one last.
    coordinator_.reset();
    brightness_.reset();
    ddc_.reset();
    sim::World::install(sim::World::createEmpty());
}

QJsonObject PageTestEnv::configFile() const
{
    QFile file(storePath_ + QStringLiteral("/config.json"));
    // A missing file gives an empty object, and so does content that does not parse as a JSON
    // object.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

std::vector<int32_t> PageTestEnv::fileFavorites(uint32_t displayID) const
{
    std::vector<int32_t> numbers;
    // Missing entries at any level give empty values, so a display or setting that is absent
    // yields an empty list.
    const QJsonObject settings =
        configFile()[QStringLiteral("perDisplay")].toObject()[display(displayID).persistentKey].toObject();
    for (const QJsonValue& n : settings[QStringLiteral("favoriteModeNumbers")].toArray())
        numbers.push_back(n.toInt());
    return numbers;
}

velmora::PerDisplaySettings PageTestEnv::storedSettings(uint32_t displayID)
{
    return coordinator_->settings(display(displayID));
}

velmora::DisplayInfo PageTestEnv::display(uint32_t displayID) const
{
    for (const auto& d : coordinator_->displays())
        if (d.id == displayID)
            return d;
    return {};
}

velmora::TopologyService& PageTestEnv::useTopology()
{
    // Created once, but attached to the coordinator on every call, so calling again only repeats
    // the same wiring.
    if (!topology_)
        topology_ = std::make_unique<velmora::TopologyService>(velmora::PrivateAPIBridge::shared());
    coordinator_->setTopologyService(topology_.get());
    return *topology_;
}

velmora::ModeProtectionService& PageTestEnv::useModeProtection()
{
    if (!protection_)
        protection_ = std::make_unique<velmora::ModeProtectionService>(*store_, *modes_);
    coordinator_->setModeProtectionService(protection_.get());
    return *protection_;
}

velmora::DDCService& PageTestEnv::useDDC()
{
    if (!ddc_)
        ddc_ = std::make_unique<velmora::DDCService>(velmora::PrivateAPIBridge::shared());
    coordinator_->setDdcService(ddc_.get());
    return *ddc_;
}

velmora::ColorService& PageTestEnv::useColor()
{
    if (!color_)
        color_ = std::make_unique<velmora::ColorService>();
    coordinator_->setColorService(color_.get());
    return *color_;
}

velmora::BrightnessService& PageTestEnv::useBrightness()
{
    // The brightness service is built over the DDC and colour services, so those exist and are
    // attached first.
    useDDC();
    useColor();
    if (!brightness_)
        brightness_ = std::make_unique<velmora::BrightnessService>(*ddc_, *color_, *manager_, *store_,
                                                                   velmora::PrivateAPIBridge::shared());
    coordinator_->setBrightnessService(brightness_.get());
    return *brightness_;
}

void PageTestEnv::settle()
{
    sim::World::waitForReconfigurationDelivery(5.0);
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

std::unique_ptr<velmora::app::SettingsWindow> PageTestEnv::openSettingsOnPage(QSize size, int tab)
{
    // Every service the pages use is attached and all displays refreshed before the window is
    // built, with display 2 selected.
    useTopology();
    useDDC();
    useColor();
    useBrightness();
    coordinator().refreshAll();
    coordinator().setSelectedDisplayID(2);
    auto window = std::make_unique<velmora::app::SettingsWindow>(coordinator(), QStringLiteral("settings"));
    window->resize(size);
    window->show();
    // On failure the window is destroyed as the unique_ptr goes out of scope and null is returned.
    if (!QTest::qWaitForWindowActive(window.get()))
        return nullptr;
    window->rootView().setSelection(velmora::app::SettingsTab(tab));
    settle();
    QCoreApplication::processEvents();
    return window;
}

} // namespace pagetest
