// The display card's header badges and action pills: every guard, every alert, what is
// stored and what is called.
#include "AppTestMain.h"
#include "MenuBarTestRig.h"

#include "MenuBar/DisplayCardView.h"
#include "Theme/GlassComponents.h"

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

using namespace velmora;
using namespace velmora::app;
using namespace velmora::apptest;

namespace {

const QString kNotReady = QStringLiteral("服务未就绪");
const QString kNoTopology = QStringLiteral("显示拓扑服务 (topologyService) 尚未接入。");

// Looks up a header badge by object name, so every check depends on the card giving its badges
// these exact names.
TechBadge* badge(QWidget& card, const char* name)
{
    return card.findChild<TechBadge*>(QString::fromLatin1(name));
}

// Same lookup for the action pills, which are plain push buttons found by object name.
QPushButton* pill(QWidget& card, const char* name)
{
    return card.findChild<QPushButton*>(QString::fromLatin1(name));
}

} // namespace

// Each test builds cards against a fresh coordinator rig and checks the badges and pills shown,
// the alerts recorded, the settings stored and the calls recorded by the fake topology, XDR and
// streaming services.
class DisplayCardActionsTests : public QObject {
    Q_OBJECT

    std::unique_ptr<CoordinatorRig> rig;
    // Records every alert as a title and body pair, in order, so a test can check the last one or
    // count them.
    std::unique_ptr<RecordingAlerts> alerts;
    // Three displays with ids 1, 2 and 3, rebuilt in init, so a test may change its own copies
    // without affecting the next test.
    DisplayInfo builtIn, external, virtualDisplay;

    // Returns an empty pair when nothing was shown, so a comparison fails cleanly instead of
    // calling back() on an empty vector.
    std::pair<QString, QString> lastAlert() const
    {
        return alerts->shown.empty() ? std::pair<QString, QString>{} : alerts->shown.back();
    }

private slots:
    // Runs before each test, so recorded alerts, topology calls and refresh counts always start
    // from zero.
    void init()
    {
        alerts = std::make_unique<RecordingAlerts>();
        rig = std::make_unique<CoordinatorRig>();
        // The built-in display alone supports EDR and native brightness, the external one alone
        // DDC, and the virtual one neither; the badge and XDR checks rely on this split.
        builtIn = makeDisplay(1, DisplayConnectionKind::builtIn, QStringLiteral("Built-in"), true);
        builtIn.supportsEDR = true;
        builtIn.nativeBrightnessSupported = true;
        external = makeDisplay(2, DisplayConnectionKind::external, QStringLiteral("Monitor & Co"));
        external.ddcSupported = true;
        virtualDisplay = makeDisplay(3, DisplayConnectionKind::virtual_, QStringLiteral("Virtual"));
        rig->setDisplays({builtIn, external, virtualDisplay});
    }
    // Drops both objects after each test so no service, store or alert state carries over.
    void cleanup()
    {
        rig.reset();
        alerts.reset();
    }

    void headerShowsIdentityAndCapabilities()
    {
        // The list passed last is the set of displays the card compares against; here it holds the
        // built-in and external displays.
        DisplayCardView card(builtIn, *rig->coordinator, {builtIn, external});
        QCOMPARE(badge(card, "kindBadge")->text(), QStringLiteral("内建"));
        QVERIFY(!badge(card, "mainBadge")->isHidden());
        QVERIFY(badge(card, "mirrorBadge")->isHidden());
        QVERIFY(!badge(card, "nativeBadge")->isHidden());
        QVERIFY(badge(card, "ddcBadge")->isHidden());
        QCOMPARE(badge(card, "xdrBadge")->text(), QStringLiteral("XDR"));
        QVERIFY(!badge(card, "xdrBadge")->isProminent());
        QCOMPARE(badge(card, "refreshBadge")->text(), QStringLiteral("60 Hz"));
        QCOMPARE(badge(card, "dpiBadge")->text(), QStringLiteral("LoDPI"));
        QCOMPARE(card.findChild<QLabel*>(QStringLiteral("idLabel"))->text(), QStringLiteral("ID 1"));
        QCOMPARE(card.findChild<QLabel*>(QStringLiteral("modeLine"))->text(), QStringLiteral("1920 × 1080"));

        // Without a mode: the bounds, no refresh or DPI badge; disabled and mirrored.
        DisplayInfo odd = external;
        odd.currentMode.reset();
        // The width 2560.9 is expected to show as 2560, and the NaN height is expected to show as
        // "--" on the mode line.
        odd.bounds = CGRect{{0, 0}, {2560.9, std::nan("")}};
        odd.isEnabled = false;
        odd.isInMirrorSet = true;
        DisplayCardView second(odd, *rig->coordinator, {odd});
        QCOMPARE(second.findChild<QLabel*>(QStringLiteral("modeLine"))->text(), QStringLiteral("2560 × --"));
        QVERIFY(badge(second, "refreshBadge")->isHidden());
        QVERIFY(badge(second, "dpiBadge")->isHidden());
        QVERIFY(!badge(second, "disconnectedBadge")->isHidden());
        QVERIFY(!badge(second, "mirrorBadge")->isHidden());
        // The DDC badge follows ddcSupported alone, so it stays visible even though the display is
        // disabled.
        QVERIFY(!badge(second, "ddcBadge")->isHidden());
    }

    // Runs each of four topology actions three times: with no service, with a failing service and
    // with a working one.
    void mainDisplayMirrorAndStopMirroringReportMissingAndFailingService()
    {
        DisplayCardView card(external, *rig->coordinator, {builtIn, external});
        QCOMPARE(pill(card, "mainDisplayPill")->text(), QStringLiteral("设为主屏"));
        QVERIFY(pill(card, "mainDisplayPill")->isEnabled());

        struct Step {
            std::function<void()> act;
            QString failureTitle;
        };
        // Each step pairs an action with the alert title expected when the service fails; the body
        // of a failure alert is the same for all four steps.
        const std::vector<Step> steps{
            {[&] { card.setAsMainDisplay(); }, QStringLiteral("设为主屏失败")},
            {[&] { card.mirrorTo(builtIn); }, QStringLiteral("设置镜像失败")},
            {[&] { card.stopMirroring(); }, QStringLiteral("取消镜像失败")},
            {[&] { card.toggleDisplayConnection(); }, QStringLiteral("更改显示器连接状态失败")},
        };
        for (const Step& step : steps) {
            rig->coordinator->setTopologyService(nullptr);
            step.act();
            // With no topology service, every action shows the same not-ready alert, so a missing
            // service is reported before anything else happens.
            QCOMPARE(lastAlert(), (std::pair{kNotReady, kNoTopology}));

            rig->coordinator->setTopologyService(&rig->topology);
            rig->topology.failWith = TopologyError::configurationFailed(1001);
            const int refreshes = rig->manager.refreshCount;
            step.act();
            // The error code 1001 given to the failing service is expected to appear in the alert
            // body.
            QCOMPARE(lastAlert(), (std::pair{step.failureTitle, QStringLiteral("显示器配置失败 (CGError: 1001)。")}));
            QCOMPARE(rig->manager.refreshCount, refreshes); // nothing refreshed after a failure

            rig->topology.failWith.reset();
            const size_t alertsBefore = alerts->shown.size();
            step.act();
            QCOMPARE(alerts->shown.size(), alertsBefore);
            // A successful action shows no alert and refreshes the display manager exactly once.
            QCOMPARE(rig->manager.refreshCount, refreshes + 1);
        }
        // Calls add up over all the steps: the first recorded call is the main-display request for
        // display 2, and the last is the connection toggle, which disables the enabled external
        // display.
        QCOMPARE(rig->topology.calls.back(), QStringLiteral("enable false 2"));
        QVERIFY(rig->topology.calls.front().startsWith(QStringLiteral("main 2")));
        QVERIFY(std::count(rig->topology.calls.begin(), rig->topology.calls.end(), QStringLiteral("mirror 2->1")) > 0);
    }

    // The card refuses to disable the only online physical display, whatever the state of the
    // service, but lets a virtual display or a disabled one be toggled.
    void lastPhysicalDisplayIsGuarded()
    {
        rig->coordinator->setTopologyService(&rig->topology);
        // A built-in display and a virtual one: disabling the built-in one is refused.
        DisplayCardView card(builtIn, *rig->coordinator, {builtIn, virtualDisplay});
        // Clicking the pill goes through the same guarded path as calling toggleDisplayConnection.
        QTest::mouseClick(pill(card, "enablePill"), Qt::LeftButton);
        QCOMPARE(lastAlert(), (std::pair{QStringLiteral("安全保护"),
                                         QStringLiteral("安全保护：不能禁用或断开最后一个在线物理显示器。")}));
        QVERIFY(rig->topology.calls.empty());
        // ... also with the guard checked before the missing service
        rig->coordinator->setTopologyService(nullptr);
        // With the service removed, the safety alert still appears instead of the not-ready one,
        // which shows the guard runs first.
        card.toggleDisplayConnection();
        QCOMPARE(lastAlert().first, QStringLiteral("安全保护"));
        rig->coordinator->setTopologyService(&rig->topology);

        // A virtual display does not count as physical, so disabling it reaches the service as a
        // single call.
        DisplayCardView virtualCard(virtualDisplay, *rig->coordinator, {builtIn, virtualDisplay});
        virtualCard.toggleDisplayConnection();
        QCOMPARE(rig->topology.calls, std::vector<QString>{"enable false 3"});

        // A disabled display's pill switches to the re-enable text and tooltip, and enabling is
        // never blocked by the guard.
        DisplayInfo disabled = external;
        disabled.isEnabled = false;
        DisplayCardView disabledCard(disabled, *rig->coordinator, {disabled});
        auto* enable = pill(disabledCard, "enablePill");
        QCOMPARE(enable->text(), QStringLiteral("重新启用"));
        QCOMPARE(enable->toolTip(), QStringLiteral("重新启用此显示器"));
        QTest::mouseClick(enable, Qt::LeftButton);
        QCOMPARE(rig->topology.calls.back(), QStringLiteral("enable true 2"));
    }

    // The mirror menu lists only the other displays that are online: the card's own display and
    // the offline virtual one are left out.
    void mirrorMenuOffersOnlineOtherDisplays()
    {
        rig->coordinator->setTopologyService(&rig->topology);
        DisplayInfo offline = virtualDisplay;
        offline.isOnline = false;
        DisplayCardView card(external, *rig->coordinator, {builtIn, external, offline});
        auto* menuButton = card.findChild<QToolButton*>(QStringLiteral("mirrorMenuPill"));
        QVERIFY(menuButton->isEnabled());
        const auto actions = menuButton->menu()->actions();
        QCOMPARE(actions.size(), 1);
        QCOMPARE(actions[0]->text(), QStringLiteral("镜像到「Built-in」"));
        actions[0]->trigger();
        QCOMPARE(rig->topology.calls, std::vector<QString>{"mirror 2->1"});

        DisplayCardView builtInCard(builtIn, *rig->coordinator, {builtIn, external});
        QCOMPARE(builtInCard.findChild<QToolButton*>(QStringLiteral("mirrorMenuPill"))->menu()->actions()[0]->text(),
                 QStringLiteral("镜像到「Monitor && Co」")); // "&" is not a shortcut marker

        // With no other display to mirror to, the menu pill is disabled.
        DisplayCardView alone(external, *rig->coordinator, {external});
        QVERIFY(!alone.findChild<QToolButton*>(QStringLiteral("mirrorMenuPill"))->isEnabled());

        // A display already in a mirror set hides the menu pill and shows the stop pill instead,
        // which sends an unmirror call for its id.
        DisplayInfo mirrored = external;
        mirrored.isInMirrorSet = true;
        DisplayCardView mirroredCard(mirrored, *rig->coordinator, {builtIn, mirrored});
        QVERIFY(mirroredCard.findChild<QToolButton*>(QStringLiteral("mirrorMenuPill"))->isHidden());
        QVERIFY(!pill(mirroredCard, "stopMirrorPill")->isHidden());
        QTest::mouseClick(pill(mirroredCard, "stopMirrorPill"), Qt::LeftButton);
        QCOMPARE(rig->topology.calls.back(), QStringLiteral("unmirror 2"));
    }

    // With no XDR service, a click still stores the preference and sets a status message instead
    // of showing an alert.
    void xdrStoresThePreferenceFirst()
    {
        DisplayCardView card(builtIn, *rig->coordinator, {builtIn, external});
        auto* xdr = pill(card, "xdrPill");
        QCOMPARE(xdr->text(), QStringLiteral("XDR 增强亮度"));
        QTest::mouseClick(xdr, Qt::LeftButton);
        QVERIFY(rig->store->settings(builtIn.persistentKey).xdrExtraBrightness);
        QCOMPARE(rig->coordinator->statusMessage().value_or(QString()),
                 QStringLiteral("XDR 增强服务尚未接入，已保存偏好状态。"));
        // QTRY is used because the pill's text changes only some time after the click.
        QTRY_COMPARE(xdr->text(), QStringLiteral("XDR 已开启"));
        QCOMPARE(badge(card, "xdrBadge")->text(), QStringLiteral("XDR 开启"));
        QVERIFY(badge(card, "xdrBadge")->isProminent());
        QVERIFY(alerts->shown.empty());

        // With the service: its state decides, the stored intensity goes with the call.
        rig->coordinator->setStatusMessage(std::nullopt);
        rig->coordinator->setXdrService(&rig->xdr);
        rig->coordinator->updateSettings(builtIn, [](PerDisplaySettings& s) { s.xdrIntensity = 0.4; });
        card.toggleXDR(); // the service says off, so it turns on
        QCOMPARE(rig->xdr.setCalls, (std::vector<std::pair<bool, double>>{{true, 0.4}}));
        card.toggleXDR();
        QCOMPARE(rig->xdr.setCalls.back().first, false);
        // Turning XDR off clears the stored preference, and the status message cleared above stays
        // empty.
        QVERIFY(!rig->store->settings(builtIn.persistentKey).xdrExtraBrightness);
        QVERIFY(!rig->coordinator->statusMessage());

        // A display without EDR support shows neither the XDR pill nor the XDR badge.
        DisplayCardView noEDR(external, *rig->coordinator, {builtIn, external});
        QVERIFY(pill(noEDR, "xdrPill")->isHidden());
        QVERIFY(badge(noEDR, "xdrBadge")->isHidden());
    }

    // Streaming reports a missing service, starts with one full option set and stops by display
    // id, and a failed start produces an alert.
    void streamingStartsStopsAndReportsFailures()
    {
        DisplayCardView card(external, *rig->coordinator, {builtIn, external});
        card.toggleStreaming();
        QCOMPARE(lastAlert(), (std::pair{kNotReady, QStringLiteral("画中画串流服务 (streamingService) 尚未接入。")}));

        rig->coordinator->setStreamingService(&rig->streaming);
        auto* pip = pill(card, "pipPill");
        QTest::mouseClick(pip, Qt::LeftButton);
        QCOMPARE(rig->streaming.started.size(), size_t(1));
        const StreamOptions& options = rig->streaming.started[0];
        // Compares the whole option set the card builds for the external display, so a change to
        // any one field fails here.
        QCOMPARE(options, StreamOptions(2, false, false, 0, CGRect{{0, 0}, {1, 1}}, true, 1.0, 60));
        QVERIFY(card.isStreaming());
        // The pill text is checked only after refreshView, which the test calls itself.
        card.refreshView();
        QCOMPARE(pip->text(), QStringLiteral("停止串流"));
        QTest::mouseClick(pip, Qt::LeftButton);
        QCOMPARE(rig->streaming.stopped, std::vector<uint32_t>{2});
        QVERIFY(!card.isStreaming());

        const size_t before = alerts->shown.size();
        // The failure reaches the alert asynchronously, hence the QTRY; the failure text becomes
        // the alert body unchanged.
        rig->streaming.failStartWith = "画面串流启动失败：boom";
        card.toggleStreaming();
        QTRY_COMPARE(alerts->shown.size(), before + 1);
        QCOMPARE(lastAlert(), (std::pair{QStringLiteral("启动画中画串流失败"), QStringLiteral("画面串流启动失败：boom")}));
    }

    // A start still pending when its card is deleted must not show an alert once it fails.
    void streamResultForAGoneCardIsDropped()
    {
        rig->coordinator->setStreamingService(&rig->streaming);
        // holdStarts keeps the start future unfinished until the test finishes it through held.
        rig->streaming.holdStarts = true;
        auto* card = new DisplayCardView(external, *rig->coordinator, {external});
        card->toggleStreaming();
        delete card;
        // Finishes the held start with a failure only after the card is gone.
        rig->streaming.held->setException(std::make_exception_ptr(StreamFailure("late")));
        rig->streaming.held->finish();
        // Gives any queued delivery a chance to run before checking that no alert was shown.
        QTest::qWait(20);
        QVERIFY(alerts->shown.empty());
    }
};

VELMORA_APP_TEST_MAIN(DisplayCardActionsTests)
#include "DisplayCardActionsTests.moc"
