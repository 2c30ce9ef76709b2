// The status banner reports a change as done only while the system still holds it: a
// brightness or a mode that gave way to another process's later change, taken over from
// the system's state file by the running app, and a virtual screen deleted from the quick
// card take the banner that announced them down. Real simulated system with its state
// file, the real services, and the real velmoractl as the other process.
#include "AppTestMain.h"

#include "AppBootstrap.h"
#include "MenuBar/MenuBarContentView.h"
#include "MenuBar/MenuBarWidgets.h"

#include "Core/DisplayManager.h"
#include "Core/ModeService.h"
#include "Core/PersistenceStore.h"
#include "Core/PrivateAPIBridge.h"
#include "Hardware/BrightnessService.h"
#include "Hardware/ColorService.h"
#include "Hardware/DDCService.h"
#include "Platform/Sim/DdcMonitor.h"
#include "Platform/Sim/World.h"
#include "Services/URLSchemeHandler.h"
#include "Virtual/VirtualDisplayService.h"

#include <QAbstractButton>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

using namespace velmora;
using velmora::app::MenuBarContentView;

namespace {

// The app's side: the default system keeping its state in a file another process shares,
// following that file as the running app does, with the services the URL handler and the
// quick card use, and the menu-bar content showing the banner.
struct RunningApp {
    RunningApp()
    {
        statePath = dir.filePath(QStringLiteral("sim-state.json"));
        world = sim::World::createDefault();
        problem = world->enablePersistence(statePath);
        sim::World::install(world);
        manager = std::make_unique<DisplayManager>(modes);
        store = std::make_unique<PersistenceStore>(dir.filePath(QStringLiteral("app")));
        store->setBackgroundSaving(true);
        coordinator = std::make_unique<DisplayCoordinator>(*manager, modes, *store);
        ddc = std::make_unique<DDCService>(PrivateAPIBridge::shared());
        brightness = std::make_unique<BrightnessService>(*ddc, color, *manager, *store, PrivateAPIBridge::shared());
        virtualDisplays = std::make_unique<VirtualDisplayService>(*store, *manager);
        handler = std::make_unique<URLSchemeHandler>(coordinator.get());
        coordinator->setDdcService(ddc.get());
        coordinator->setBrightnessService(brightness.get());
        coordinator->setColorService(&color);
        coordinator->setVirtualDisplayService(virtualDisplays.get());
        coordinator->setUrlSchemeHandler(handler.get());
        app::AppBootstrap::saveSystemChangesInBackground(*coordinator);
        sim::watchStateFile();
        coordinator->refreshAll();
        view = std::make_unique<MenuBarContentView>(*coordinator);
    }
    ~RunningApp()
    {
        view.reset();
        virtualDisplays->destroyAllVirtualDisplays();
        world->finishPendingSaves(std::chrono::seconds(30));
        world->setSavesWithoutWaiting(false);
        sim::World::waitForReconfigurationDelivery(5.0);
        QCoreApplication::processEvents();
    }

    QString banner() const
    {
        const auto* text = view->findChild<app::ElidedLabel*>(QStringLiteral("statusText"));
        return view->findChild<QWidget*>(QStringLiteral("statusBanner"))->isVisibleTo(view.get()) && text
                   ? text->text()
                   : QString();
    }
    DisplayInfo display(uint32_t id) const
    {
        for (const DisplayInfo& d : coordinator->displays())
            if (d.id == id)
                return d;
        return {};
    }
    // velmoractl, as another process over the same state file; its exit status.
    int tool(const QStringList& arguments)
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELMORA_SIM_STATE"), statePath);
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("tool")));
        process.setProcessEnvironment(env);
        process.start(qEnvironmentVariable("VELMORA_TEST_BINARY_DIR") + QStringLiteral("/velmoractl"), arguments);
        if (!process.waitForFinished(60000))
            return -1;
        toolOutput = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QTemporaryDir dir;
    QString statePath;
    QString toolOutput;
    std::optional<QString> problem;
    std::shared_ptr<sim::World> world;
    ModeService modes;
    std::unique_ptr<DisplayManager> manager;
    std::unique_ptr<PersistenceStore> store;
    std::unique_ptr<DisplayCoordinator> coordinator;
    ColorService color;
    std::unique_ptr<DDCService> ddc;
    std::unique_ptr<BrightnessService> brightness;
    std::unique_ptr<VirtualDisplayService> virtualDisplays;
    std::unique_ptr<URLSchemeHandler> handler;
    std::unique_ptr<MenuBarContentView> view;
};

} // namespace

class StatusBannerFollowsSystemTest : public QObject {
    Q_OBJECT

private slots:
    // The app sets 30 %; the tool sets 80 on the monitor afterwards. Once the app has
    // taken the tool's value over, it reads the monitor back by itself (the popup stays
    // closed, so no card reads it): the stored level is the tool's and the banner no
    // longer says 30 %.
    void aBrightnessGivenUpToAnotherProcessTakesItsBannerDown()
    {
        RunningApp app;
        QVERIFY(!app.problem);
        app.view->show();
        const auto monitorValue = [&] { return int(app.world->ddcMonitor(2)->feature(0x10)->current); };
        const auto storedPercent = [&] {
            return std::lround(app.coordinator->settings(app.display(2)).brightness * 100);
        };
        const int atStart = monitorValue();
        QVERIFY(app.handler->handleURL(QUrl(QStringLiteral("velmora://set-brightness?display=2&value=0.3"))));
        const QString name = app.display(2).name;
        QTRY_COMPARE(app.banner(), QStringLiteral("已设置 %1 亮度为 30%").arg(name));
        // The app's write has reached the monitor and the state file before the tool's.
        QTRY_VERIFY(monitorValue() != atStart);
        QTRY_VERIFY(app.world->finishPendingSaves(std::chrono::seconds(1)));
        QTRY_COMPARE(storedPercent(), 30L);
        QCOMPARE(app.banner(), QStringLiteral("已设置 %1 亮度为 30%").arg(name));
        app.view->hide();

        QCOMPARE(app.tool({QStringLiteral("ddc"), QStringLiteral("2"), QStringLiteral("set"),
                           QStringLiteral("brightness"), QStringLiteral("80")}),
                 0);
        QTRY_COMPARE(monitorValue(), 80);
        // 80 of 100 on a monitor driven in the combined way: the upper three quarters.
        QTRY_COMPARE(storedPercent(), 85L);
        QTRY_COMPARE(app.banner(), QString());
        QVERIFY(!app.coordinator->statusMessage());
    }

    // The app switches display 2 to another size; the tool switches it back afterwards.
    // The running app takes that over by itself: the card shows the tool's mode and the
    // banner no longer says the app's size.
    void aModeThatGaveWayTakesItsBannerDown()
    {
        RunningApp app;
        QVERIFY(!app.problem);
        app.view->show();
        const DisplayInfo before = app.display(2);
        QVERIFY(before.currentMode);
        std::optional<DisplayModeInfo> other;
        for (const DisplayModeInfo& m : app.coordinator->modes(before, false))
            if (!other && (m.width != before.currentMode->width || m.height != before.currentMode->height))
                other = m;
        QVERIFY(other);
        QVERIFY(app.handler->handleURL(QUrl(QStringLiteral("velmora://set-mode?display=2&width=%1&height=%2")
                                                .arg(other->width)
                                                .arg(other->height))));
        const QString announced =
            QStringLiteral("已切换 %1 至 %2×%3").arg(before.name).arg(other->width).arg(other->height);
        QTRY_COMPARE(app.banner(), announced);
        QTRY_VERIFY(app.world->finishPendingSaves(std::chrono::seconds(1)));

        QCOMPARE(app.tool({QStringLiteral("set-mode"), QStringLiteral("2"),
                           QString::number(before.currentMode->modeNumber)}),
                 0);
        QTRY_COMPARE(app.display(2).currentMode ? app.display(2).currentMode->modeNumber : -1,
                     before.currentMode->modeNumber);
        QTRY_COMPARE(app.banner(), QString());
        QVERIFY(!app.coordinator->statusMessage());
    }

    // A screen made from the quick card and deleted from its row: the banner that
    // announced it goes with it. A banner about something else stays through a delete.
    void aVirtualScreenDeletedFromTheQuickCardTakesItsBannerDown()
    {
        RunningApp app;
        QVERIFY(!app.problem);
        app.view->show();
        const auto rows = [&] { return app.view->findChildren<QWidget*>(QStringLiteral("virtualConfigRow")); };
        const auto press = [&](const QString& objectName) {
            auto* button = app.view->findChild<QAbstractButton*>(objectName);
            QVERIFY(button);
            QTest::mouseClick(button, Qt::LeftButton);
        };

        press(QStringLiteral("preset:16:9 1080p"));
        QTRY_COMPARE(rows().size(), 1);
        QTRY_VERIFY(app.banner().startsWith(QStringLiteral("已创建虚拟屏幕「Virtual 16:9 1080p」(ID: ")));
        press(QStringLiteral("deleteButton"));
        QTRY_COMPARE(rows().size(), 0);
        QTRY_COMPARE(app.banner(), QString());
        QVERIFY(!app.coordinator->statusMessage());

        // Two screens; the banner announces the second, and deleting the first keeps it.
        press(QStringLiteral("preset:16:9 1080p"));
        QTRY_COMPARE(rows().size(), 1);
        press(QStringLiteral("preset:16:9 4K"));
        QTRY_COMPARE(rows().size(), 2);
        QTRY_VERIFY(app.banner().startsWith(QStringLiteral("已创建虚拟屏幕「Virtual 16:9 4K」")));
        QTest::mouseClick(rows().first()->findChild<QPushButton*>(QStringLiteral("deleteButton")), Qt::LeftButton);
        QTRY_COMPARE(rows().size(), 1);
        QVERIFY(app.banner().startsWith(QStringLiteral("已创建虚拟屏幕「Virtual 16:9 4K」")));
    }
};

VELMORA_APP_TEST_MAIN(StatusBannerFollowsSystemTest)
#include "StatusBannerFollowsSystemTest.moc"
