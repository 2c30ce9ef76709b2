// The general page: launch at login (the simulated login item and its XDG autostart
// entry), the hidden-modes default, the configuration file's path, the automation URL
// examples (each one run through the real URL handler on the default world) and the
// service diagnostics.
#include "AppTestMain.h"
#include "FeaturePageFakes.h"
#include "MenuBarTestRig.h"

#include "AppBootstrap.h"
#include "Core/DisplayCoordinator.h"
#include "Core/PersistenceStore.h"
#include "Platform/Sim/LoginItemSim.h"
#include "Services/URLSchemeHandler.h"
#include "Settings/GeneralSettingsView.h"
#include "Topology/TopologyService.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>

using namespace velmora;
using namespace velmora::app;
using namespace velmora::apptest;

namespace {

// Four rounds of event processing let queued signals and repaints run before a test reads widget
// state.
void settle()
{
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
}

// Collects rows named urlExample_0, urlExample_1 and so on, stopping at the first missing index. A
// row after a gap in the numbering is never returned.
QList<QWidget*> exampleRows(QWidget& page)
{
    QList<QWidget*> rows;
    for (int i = 0;; ++i) {
        QWidget* row = page.findChild<QWidget*>(QStringLiteral("urlExample_%1").arg(i));
        if (!row)
            return rows;
        rows << row;
    }
}

} // namespace

// init gives each test a fresh rig and platform recorder. cleanup drops them and clears any
// login-item failure a test injected, so the failure does not carry into the next test.
class GeneralPageTests : public QObject {
    Q_OBJECT

    std::unique_ptr<CoordinatorRig> rig;
    // configFilePathCopyAndReveal reads this recorder's opened list to see which folder or file
    // the page asked to show.
    std::unique_ptr<PagePlatformRecorder> platform;

    // Shown at 960×1300 and settled before it is returned; the unique_ptr destroys the page when
    // the test ends.
    std::unique_ptr<GeneralSettingsView> makePage(DisplayCoordinator& coordinator)
    {
        auto page = std::make_unique<GeneralSettingsView>(coordinator);
        page->resize(960, 1300);
        page->show();
        settle();
        return page;
    }

private slots:
    void init()
    {
        platform = std::make_unique<PagePlatformRecorder>();
        rig = std::make_unique<CoordinatorRig>();
        // One built-in display with id 1, enough for the page to build.
        rig->setDisplays({makeDisplay(1, DisplayConnectionKind::builtIn, QStringLiteral("Built-in"), true)});
    }
    void cleanup()
    {
        rig.reset();
        platform.reset();
        sim::loginitem::setRegisterError(std::nullopt);
        sim::loginitem::setUnregisterError(std::nullopt);
    }

    // The first click must both store the choice and create the autostart file. The second click
    // must store false, delete the file and change the status text.
    void launchAtLoginWritesAndRemovesTheAutostartEntry()
    {
        auto page = makePage(*rig->coordinator);
        QCheckBox* toggle = page->findChild<QCheckBox*>("launchAtLoginToggle");
        QLabel* status = page->findChild<QLabel*>("loginStatus");
        QVERIFY(!toggle->isChecked());
        QVERIFY(!status->isVisible());
        const QString entry = sim::loginitem::autostartFilePath();
        QVERIFY(entry.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")));

        QTest::mouseClick(toggle, Qt::LeftButton);
        settle();
        QVERIFY(rig->store->config().launchAtLogin);
        QVERIFY(QFileInfo::exists(entry));
        QCOMPARE(status->text(), QStringLiteral("已向 macOS 注册登录启动项。"));
        QVERIFY(status->isVisible());

        QTest::mouseClick(toggle, Qt::LeftButton);
        settle();
        QVERIFY(!rig->store->config().launchAtLogin);
        QVERIFY(!QFileInfo::exists(entry));
        QCOMPARE(status->text(), QStringLiteral("已取消注册登录启动项。"));
    }

    void refusedRegistrationKeepsTheStoredChoice()
    {
        // With registration set to fail, the stored choice and the checked box still follow the
        // click. The status message carries the error text, and no entry file is written.
        sim::loginitem::setRegisterError(QStringLiteral("Operation not permitted"));
        auto page = makePage(*rig->coordinator);
        QCheckBox* toggle = page->findChild<QCheckBox*>("launchAtLoginToggle");
        QTest::mouseClick(toggle, Qt::LeftButton);
        settle();
        QVERIFY(rig->store->config().launchAtLogin);
        QVERIFY(toggle->isChecked());
        QCOMPARE(page->loginStatusMessage(),
                 QStringLiteral("登录启动项状态已保存（打包为签名的 .app Bundle 后系统注册将完全生效: Operation not "
                                "permitted）。"));
        QVERIFY(!QFileInfo::exists(sim::loginitem::autostartFilePath()));
    }

    // The switch shows whether the entry starts the app at login: the person may remove,
    // switch off or point the entry elsewhere meanwhile, so the page looks again each time
    // it is shown and each time its window comes to the front. The stored choice is left
    // as it was.
    void launchAtLoginFollowsTheEntryWhenThePageIsShownAgain()
    {
        auto page = makePage(*rig->coordinator);
        QCheckBox* toggle = page->findChild<QCheckBox*>("launchAtLoginToggle");
        QTest::mouseClick(toggle, Qt::LeftButton);
        settle();
        const QString entry = sim::loginitem::autostartFilePath();
        QVERIFY(QFileInfo::exists(entry));
        // Hiding and showing again makes the page re-read the entry; the file is still there, so
        // the box stays checked.
        page->hide();
        page->show();
        settle();
        QVERIFY(toggle->isChecked());

        page->hide();
        // The entry is removed while the page is hidden, so only the check made on the next show
        // can notice it.
        QVERIFY(QFile::remove(entry));
        page->show();
        settle();
        QVERIFY(!toggle->isChecked());
        // Only the displayed state follows the file; the stored choice stays true.
        QVERIFY(rig->store->config().launchAtLogin);

        QTest::mouseClick(toggle, Qt::LeftButton);
        settle();
        QVERIFY(toggle->isChecked());
        QVERIFY(QFileInfo::exists(entry));
        // Another window must be active first, so that activating the page later is a real change
        // that triggers the check.
        QWidget other;
        other.resize(200, 100);
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        {
            QFile file(entry);
            QVERIFY(file.open(QIODevice::Append));
            // Appending Hidden=true keeps the file in place but marks the entry as hidden.
            file.write("Hidden=true\n");
        }
        settle();
        QVERIFY(toggle->isChecked()); // not looked at again while in the background
        // Bringing the page's window to the front triggers the check that picks up the Hidden
        // line.
        page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(page.get()));
        settle();
        QVERIFY(!toggle->isChecked());
        QVERIFY(rig->store->config().launchAtLogin);

        // Pointed at another program: what starts at login is no longer this app.
        QTest::mouseClick(toggle, Qt::LeftButton);
        settle();
        QVERIFY(toggle->isChecked());
        page->hide();
        {
            QFile file(entry);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QByteArray text = file.readAll();
            file.close();
            // Only keys that follow a newline are rewritten. Exec and TryExec now run xclock, and
            // their old values are kept under X- keys that no longer name the command.
            text.replace(QByteArray("\nExec="), QByteArray("\nExec=xclock\nX-Was="))
                .replace(QByteArray("\nTryExec="), QByteArray("\nTryExec=xclock\nX-Was-Try="));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(text);
        }
        page->show();
        settle();
        QVERIFY(!toggle->isChecked());
        QVERIFY(rig->store->config().launchAtLogin);
        // Removes the entry so it does not remain in the XDG folder after the test.
        QFile::remove(entry);
    }

    void hiddenModesDefaultIsStored()
    {
        auto page = makePage(*rig->coordinator);
        QCheckBox* toggle = page->findChild<QCheckBox*>("hiddenModesToggle");
        // The box starts checked. No settle follows the click, so the file on disk must already be
        // written by the time the click returns.
        QVERIFY(toggle->isChecked());
        QTest::mouseClick(toggle, Qt::LeftButton);
        QVERIFY(!rig->store->config().showHiddenResolutions);
        QFile file(rig->store->configFilePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Matches the exact JSON text of the key, a colon with one space, and the value.
        QVERIFY(file.readAll().contains("\"showHiddenResolutions\": false"));
    }

    void configFilePathCopyAndReveal()
    {
        auto page = makePage(*rig->coordinator);
        const QString path = rig->store->configFilePath();
        // The label shows the store's path unchanged, and copying puts that same text on the
        // clipboard and into the coordinator's status message.
        QCOMPARE(page->findChild<QLabel*>("configPath")->text(), path);
        QTest::mouseClick(page->findChild<QPushButton*>("copyPathButton"), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), path);
        QCOMPARE(rig->coordinator->statusMessage(), std::optional<QString>(QStringLiteral("已复制配置文件路径")));

        // Before the file exists the folder is made and opened; afterwards the file is shown.
        QFile::remove(path);
        // Removing the whole folder exercises the branch that has to recreate it before anything
        // can be shown.
        QDir(QFileInfo(path).absolutePath()).removeRecursively();
        QTest::mouseClick(page->findChild<QPushButton*>("revealButton"), Qt::LeftButton);
        QVERIFY(QFileInfo(QFileInfo(path).absolutePath()).isDir());
        QCOMPARE(platform->opened.last(), QStringLiteral("folder ") + QFileInfo(path).absolutePath());
        // An update that changes nothing still writes the configuration file, so the next reveal
        // finds the file and selects it.
        rig->coordinator->updateAppConfig([](AppConfig&) {});
        QTest::mouseClick(page->findChild<QPushButton*>("revealButton"), Qt::LeftButton);
        QCOMPARE(platform->opened.last(), QStringLiteral("reveal ") + path);
    }

    void examplesCopyAndTestNeedTheHandler()
    {
        auto page = makePage(*rig->coordinator);
        const QList<QWidget*> rows = exampleRows(*page);
        // Without a URL handler, all five example rows keep their test buttons disabled, while
        // copying still works.
        QCOMPARE(rows.size(), 5);
        for (QWidget* row : rows)
            QVERIFY(!row->findChild<QPushButton*>("testURLButton")->isEnabled());
        QTest::mouseClick(rows[0]->findChild<QPushButton*>("copyURLButton"), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("velmora://set-brightness?display=main&value=0.8"));
        QCOMPARE(rig->coordinator->statusMessage(),
                 std::optional<QString>(QStringLiteral("已复制 URL: velmora://set-brightness?display=main&value=0.8")));
        // The grid's last cell (the URL handler) is orange while the slot is empty.
        QWidget* lastDot = page->findChild<QWidget*>("slotCell_10")->findChild<QWidget*>("slotDot");
        QCOMPARE(lastDot->property("filled").toBool(), false);

        // After settle, setting the handler alone enables the test buttons and fills the handler's
        // dot, with no need to rebuild the page.
        rig->coordinator->setUrlSchemeHandler(&rig->urlHandler);
        settle();
        QVERIFY(rows[2]->findChild<QPushButton*>("testURLButton")->isEnabled());
        QCOMPARE(lastDot->property("filled").toBool(), true);
    }

    void everyExampleRunsOnTheDefaultWorld()
    {
        // The application's own wiring on the default simulated world; slots whose
        // service is not part of the library yet get small stand-ins.
        DisplayCoordinator& coordinator = DisplayCoordinator::shared();
        // Uses the shared coordinator with the application's own configuration. Only slots still
        // empty after bootstrap are filled below, so any services bootstrap installed stay in
        // place.
        AppBootstrap::configure(coordinator);
        coordinator.refreshAll();
        // The main display of the default world is its XDR panel.
        struct PanelXDR final : XDRControlling {
            std::map<uint32_t, bool> on;
            bool isSupported(const DisplayInfo& d) override { return d.connectionKind == DisplayConnectionKind::builtIn; }
            bool isEnabled(uint32_t id) override { return on[id]; }
            void setEnabled(bool enabled, double, const DisplayInfo& d) override { on[d.id] = enabled; }
            void updateIntensity(double, uint32_t) override {}
            void teardownAll() override { on.clear(); }
        } xdr;
        FakeStreaming streaming;
        FakeVirtualDisplays virtualDisplays(coordinator.persistence());
        if (!coordinator.xdrService())
            coordinator.setXdrService(&xdr);
        if (!coordinator.streamingService())
            coordinator.setStreamingService(&streaming);
        if (!coordinator.virtualDisplayService())
            coordinator.setVirtualDisplayService(&virtualDisplays);
        URLSchemeHandler handler(&coordinator);
        coordinator.setUrlSchemeHandler(&handler);
        auto page = makePage(coordinator);

        const auto test = [&](QWidget* row) {
            // Clearing the status first means an earlier message cannot be mistaken for this
            // click's result.
            coordinator.setStatusMessage(std::nullopt);
            QTest::mouseClick(row->findChild<QPushButton*>("testURLButton"), Qt::LeftButton);
            // Read at once: a command's own asynchronous report may follow later.
            const QString status = coordinator.statusMessage().value_or(QString());
            settle();
            return status;
        };
        const QList<QWidget*> rows = exampleRows(*page);
        for (QWidget* row : rows) {
            const QString url = row->findChild<QLabel*>("exampleURL")->text();
            QString status = test(row);
            if (url.contains(QLatin1String("set-mode"))) {
                // The laptop panel offers no 2560×1440; with the 4K monitor as the main
                // display the same example switches it.
                QCOMPARE(status, QStringLiteral("URL 执行返回失败"));
                uint32_t external = 0;
                // The !external test picks the first external display that offers a 2560×1440
                // HiDPI mode. The loop ends with external still 0 if no external display has one.
                for (const DisplayInfo& d : coordinator.displays())
                    if (d.connectionKind == DisplayConnectionKind::external && !external)
                        for (const DisplayModeInfo& m : coordinator.modes(d, true))
                            if (m.width == 2560 && m.height == 1440 && m.isHiDPI)
                                external = d.id;
                QVERIFY(external != 0);
                uint32_t panel = 0;
                for (const DisplayInfo& d : coordinator.displays())
                    if (d.isMain)
                        panel = d.id;
                // Making the external display main lets the same URL, which addresses the main
                // display, succeed. The old main display is restored afterwards so later rows run
                // on the original arrangement.
                TopologyService::shared().setMainDisplay(external);
                coordinator.refreshAll();
                status = test(row);
                TopologyService::shared().setMainDisplay(panel);
                coordinator.refreshAll();
            }
            // Every row, including set-mode after its retry, must report success with its own URL.
            QCOMPARE(status, QStringLiteral("已执行 URL: ") + url);
        }
        // End what the commands started (a capture, a virtual display, a brightness
        // write) before the process goes, so no worker is still running at exit.
        coordinator.streamingService()->stopAllStreams();
        coordinator.virtualDisplayService()->destroyAllVirtualDisplays();
        if (XDRControlling* x = coordinator.xdrService())
            x->teardownAll();
        // Gives the stopped workers time to finish before the slots are cleared.
        QTest::qWait(300);
        // The shared coordinator outlives this test, while xdr, streaming, virtualDisplays and
        // handler are locals destroyed when it returns. Clearing the slots keeps the coordinator
        // from holding pointers to them.
        coordinator.setXdrService(nullptr);
        coordinator.setStreamingService(nullptr);
        coordinator.setVirtualDisplayService(nullptr);
        coordinator.setUrlSchemeHandler(nullptr);
    }

    void diagnosticsShowEverySlot()
    {
        // Only these two slots are filled, so every other cell, the URL handler included, must
        // show empty.
        rig->coordinator->setBrightnessService(&rig->brightness);
        rig->coordinator->setTopologyService(&rig->topology);
        auto page = makePage(*rig->coordinator);
        QStringList filled;
        // Cell i is matched to serviceSlotDiagnostics()[i]. The comparison is order-sensitive, so
        // it also requires the brightness slot to come before the topology slot.
        for (int i = 0; i < 11; ++i)
            if (page->findChild<QWidget*>(QStringLiteral("slotCell_%1").arg(i))
                    ->findChild<QWidget*>("slotDot")
                    ->property("filled")
                    .toBool())
                filled << serviceSlotDiagnostics()[size_t(i)].label;
        QCOMPARE(filled, QStringList({QStringLiteral("亮度与音量 (brightnessService)"),
                                      QStringLiteral("拓扑排列 (topologyService)")}));
    }
};

VELMORA_APP_TEST_MAIN(GeneralPageTests)
#include "GeneralPageTests.moc"
