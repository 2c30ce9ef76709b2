// The settings window frame as a person uses it: sidebar, pages, footer, banner, the
// refresh button and the activation policy around showing and closing it.
#include "AppFakes.h"
#include "AppTestMain.h"
#include "ManualScheduler.h"

#include "Settings/SettingsRootView.h"
#include "Settings/SettingsTab.h"
#include "Settings/SettingsWindow.h"
#include "Shell/AppShell.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>

using namespace velmora;
using namespace velmora::shelltest;
using namespace velmora::app;

namespace {
// Looks up a descendant by object name and logs the missing name before returning null, so a
// failing test's log shows which widget it could not find.
template <typename T>
T* child(QWidget* root, const char* name)
{
    T* w = root->findChild<T*>(QString::fromLatin1(name));
    if (!w)
        qWarning("missing widget %s", name);
    return w;
}

// Events are handled first, then posted DeferredDelete events are sent outright, so widgets
// scheduled with deleteLater are gone and any QPointer to them reads null when the test checks it.
void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
} // namespace

class SettingsRootViewTest : public QObject {
    Q_OBJECT

private slots:
    // AppShell::shared() is one object for the whole run, so its recorded requests and its policy
    // are reset before each test; counts such as activations == 1 then depend only on that test.
    void init()
    {
        AppShell::shared().resetRequests();
        AppShell::shared().resetPolicyForTesting();
    }

    // Tabs are matched by index against kAllSettingsTabs, so the two lists must keep the sidebar's
    // order; each raw value must round-trip through settingsTabFromRawValue, while a string that
    // is not a raw value, and an empty string, give nullopt.
    void tabsHaveTheirOrderTitlesAndIcons()
    {
        const QStringList titles = {"显示器与分辨率", "虚拟屏幕", "亮度、DDC 与色彩", "按键与 OSD", "画面串流 / 画中画",
                                    "显示器排列",     "覆盖配置与 EDID", "通用设置", "关于与开源许可"};
        const QStringList icons = {"display.2", "rectangle.badge.plus", "slider.horizontal.3", "keyboard", "pip",
                                   "rectangle.3.group", "doc.text.magnifyingglass", "gearshape", "info.circle"};
        for (size_t i = 0; i < kAllSettingsTabs.size(); ++i) {
            QCOMPARE(title(kAllSettingsTabs[i]), titles[int(i)]);
            QCOMPARE(icon(kAllSettingsTabs[i]), icons[int(i)]);
            QCOMPARE(settingsTabFromRawValue(rawValue(kAllSettingsTabs[i])), std::optional(kAllSettingsTabs[i]));
        }
        QCOMPARE(settingsTabFromRawValue(QStringLiteral("Displays")), std::nullopt);
        QCOMPARE(settingsTabFromRawValue(QString()), std::nullopt);
    }

    void sidebarBuildsEachPageAfreshWithItsTitle()
    {
        TestCoordinator t;
        SettingsWindow window(*t.coordinator, QStringLiteral("settings"));
        window.show();
        SettingsRootView& root = window.rootView();
        // The frame must be at least 960 by 640 pixels.
        QVERIFY(root.minimumWidth() >= 960 && root.minimumHeight() >= 640);
        auto* list = child<QListWidget>(&root, "sidebarList");
        QCOMPARE(list->count(), 9);
        QCOMPARE(root.selection(), SettingsTab::displays);
        QCOMPARE(list->currentRow(), 0);
        QCOMPARE(child<QLabel>(&root, "navigationTitle")->text(), QStringLiteral("显示器与分辨率"));

        // Held until the last click, back on row 0, to show that a return builds a new page
        // instead of reusing this one.
        QPointer<QWidget> first = root.currentPage();
        QVERIFY(first);
        for (int row = 1; row < list->count(); ++row) {
            QPointer<QWidget> before = root.currentPage();
            // The click lands at the centre of the row's visual rectangle in the viewport, as a
            // person's click would.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
            settle();
            // The pointer reads null only if the old page was destroyed; settle has already
            // delivered its deferred deletion.
            QVERIFY2(!before, "the previous page was not discarded");
            QCOMPARE(root.selection(), kAllSettingsTabs[size_t(row)]);
            const QString expected = title(kAllSettingsTabs[size_t(row)]);
            QCOMPARE(child<QLabel>(&root, "navigationTitle")->text(), expected);
            // A page not built yet shows its title and nothing else.
            if (root.currentPage()->findChild<QLabel*>(QStringLiteral("placeholderTitle"))) {
                // A placeholder page must hold exactly one label, and its text is the tab's title.
                const QList<QLabel*> labels = root.currentPage()->findChildren<QLabel*>();
                QCOMPARE(labels.size(), 1);
                QCOMPARE(labels[0]->text(), expected);
            } else {
                // A built page is named "settingsPage_" followed by the tab's raw value.
                QCOMPARE(root.currentPage()->objectName(),
                         QStringLiteral("settingsPage_") + rawValue(kAllSettingsTabs[size_t(row)]));
            }
        }
        // Back to the first tab: a new page, not the old one.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
        settle();
        QVERIFY(!first);
        QVERIFY(root.currentPage());
    }

    // The footer follows the coordinator: with no displays the count reads 0 and the dot is
    // orange, and after three displays and refreshAll it reads 3 and the dot is green. The virtual
    // count shows only while the service reports active screens.
    void footerCountsDisplaysAndActiveVirtualScreens()
    {
        TestCoordinator t;
        SettingsRootView root(*t.coordinator);
        root.show();
        settle();
        auto* count = child<QLabel>(&root, "footerDisplayCount");
        auto* virtualCount = child<QLabel>(&root, "footerVirtualCount");
        auto* dot = child<QWidget>(&root, "footerDot");
        QCOMPARE(count->text(), QStringLiteral("在线显示器: 0 台"));
        QCOMPARE(dot->property("state").toString(), QStringLiteral("orange"));
        QVERIFY(!virtualCount->isVisible());

        t.displays.list = {makeDisplay(1, true), makeDisplay(2), makeDisplay(3)};
        t.coordinator->refreshAll();
        settle();
        QCOMPARE(count->text(), QStringLiteral("在线显示器: 3 台"));
        QCOMPARE(dot->property("state").toString(), QStringLiteral("green"));

        FakeVirtualDisplays service(t.displays);
        t.coordinator->setVirtualDisplayService(&service);
        settle();
        // With a service attached but no active screens, the virtual count stays hidden.
        QVERIFY(!virtualCount->isVisible()); // filled slot, nothing live
        service.setActive({{QUuid::createUuid(), 101}, {QUuid::createUuid(), 102}});
        settle();
        QVERIFY(virtualCount->isVisible());
        QCOMPARE(virtualCount->text(), QStringLiteral("活动虚拟屏: 2 台"));
        service.setActive({});
        settle();
        QVERIFY(!virtualCount->isVisible());
        // The service was declared after t and is destroyed first, so it is detached here, before
        // it goes out of scope.
        t.coordinator->setVirtualDisplayService(nullptr);
    }

    void bannerShowsTheMessageAndItsCloseClearsIt()
    {
        TestCoordinator t;
        SettingsRootView root(*t.coordinator);
        root.show();
        settle();
        auto* banner = child<QWidget>(&root, "statusBanner");
        QVERIFY(!banner->isVisible());
        // An empty message is still a message set, yet it must not show the banner.
        t.coordinator->setStatusMessage(QString());
        settle();
        QVERIFY(!banner->isVisible()); // the empty message shows no banner
        t.coordinator->setStatusMessage(QStringLiteral("<b>已保存</b> & done"));
        settle();
        QVERIFY(banner->isVisible());
        auto* text = child<QLabel>(&root, "statusBannerText");
        QCOMPARE(text->text(), QStringLiteral("<b>已保存</b> & done"));
        // The label shows markup in a status message as typed instead of rendering it.
        QCOMPARE(text->textFormat(), Qt::PlainText);
        QTest::mouseClick(child<QToolButton>(&root, "statusBannerClose"), Qt::LeftButton);
        // Checked before settle: the close button clears the message at once, and the banner hides
        // only once events run.
        QCOMPARE(t.coordinator->statusMessage(), std::nullopt);
        settle();
        QVERIFY(!banner->isVisible());
    }

    // The second display is added after the view is built, so "2" in the status message shows the
    // count comes from the re-enumeration the click triggers, not from the state at construction.
    void refreshButtonReenumeratesAndReportsTheCount()
    {
        TestCoordinator t;
        t.displays.list = {makeDisplay(1, true)};
        SettingsRootView root(*t.coordinator);
        root.show();
        const int before = t.displays.refreshes;
        t.displays.list.push_back(makeDisplay(2));
        QTest::mouseClick(child<QPushButton>(&root, "refreshButton"), Qt::LeftButton);
        // Exactly one refresh per click.
        QCOMPARE(t.displays.refreshes, before + 1);
        QCOMPARE(t.coordinator->statusMessage(), std::optional<QString>(QStringLiteral("已刷新 2 台在线显示器")));
        QCOMPARE(child<QPushButton>(&root, "refreshButton")->text(), QStringLiteral("刷新显示器"));
        QCOMPARE(child<QPushButton>(&root, "refreshButton")->toolTip(), QStringLiteral("重新枚举系统显示器与 DDC/CI 服务"));
    }

    void showingMakesTheAppRegularAndRefreshes()
    {
        TestCoordinator t;
        AppShell::shared().setActivationPolicy(ActivationPolicy::accessory);
        // Reset after the policy change, so the single activation counted below is the one the
        // window's show makes.
        AppShell::shared().resetRequests();
        SettingsWindow window(*t.coordinator, QStringLiteral("settings"));
        const int before = t.displays.refreshes;
        window.show();
        QCOMPARE(AppShell::shared().activationPolicy(), ActivationPolicy::regular);
        QCOMPARE(AppShell::shared().requests().activations, 1);
        QCOMPARE(t.displays.refreshes, before + 1);
    }

    void closingWithAnotherWindowVisibleGoesAccessoryLater()
    {
        // Delayed tasks are held by the scheduler until runAll, which lets the test see the policy
        // between the close and the delayed check.
        ManualScheduler scheduler;
        TestCoordinator t;
        QWidget pip; // a picture-in-picture window: visible, not titled with "Velmora"
        pip.setWindowTitle(QStringLiteral("画中画"));
        pip.show();
        QWidget statusBar; // the menu-bar extra's window never keeps the app regular
        statusBar.setWindowTitle(QStringLiteral("Velmora"));
        AppShell::setWindowClassName(&statusBar, QString::fromLatin1(AppShell::kStatusBarWindowClass));
        statusBar.show();
        auto* window = new SettingsWindow(*t.coordinator, QStringLiteral("settings"));
        window->show();
        window->close();
        // Right after the close the policy is still regular; the switch waits for the single 150
        // ms task queued below.
        QCOMPARE(AppShell::shared().activationPolicy(), ActivationPolicy::regular);
        QCOMPARE(int(scheduler.pending().size()), 1);
        QCOMPARE(scheduler.pending()[0].delayMs, 150);
        scheduler.runAll();
        QCOMPARE(AppShell::shared().activationPolicy(), ActivationPolicy::accessory);
    }

    // The second window is shown before the first close's delayed check runs, so that check must
    // find a settings window visible and keep the policy regular. The new window opens on the
    // displays tab.
    void reopeningWithinTheCheckKeepsRegular()
    {
        ManualScheduler scheduler;
        TestCoordinator t;
        auto* first = new SettingsWindow(*t.coordinator, QStringLiteral("settings"));
        first->show();
        first->close();
        auto* second = new SettingsWindow(*t.coordinator, QStringLiteral("settings"));
        second->show();
        QCOMPARE(second->rootView().selection(), SettingsTab::displays);
        scheduler.runAll();
        QCOMPARE(AppShell::shared().activationPolicy(), ActivationPolicy::regular);
        second->close();
        // Only after the second close does the delayed check find nothing to keep the app regular.
        scheduler.runAll();
        QCOMPARE(AppShell::shared().activationPolicy(), ActivationPolicy::accessory);
        // Delivers any deferred deletion the closes posted before the next test starts.
        settle();
    }
};

VELMORA_APP_TEST_MAIN(SettingsRootViewTest)
#include "SettingsRootViewTest.moc"
