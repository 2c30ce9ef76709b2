// The menu-bar window: header, banner, the card list kept by display ID, URLs, and the
// virtual quick card with its presets and saved rows.
#include "AppTestMain.h"
#include "FullDisk.h"
#include "MenuBarTestRig.h"
#include "PageTestEnv.h"
#include "KeyboardInput.h"
#include "WheelInput.h"

#include "MenuBar/DisplayCardView.h"
#include "MenuBar/MenuBarContentView.h"
#include "MenuBar/VirtualQuickCardView.h"
#include "Shell/MenuBarExtraHost.h"
#include "Theme/GlassComponents.h"
#include "Theme/SymbolGlyphs.h"
#include "Virtual/VirtualDisplayService.h"

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>

using namespace velmora;
using namespace velmora::app;
using namespace velmora::apptest;

namespace {

// Finds a preset button by object name, which is the prefix "preset:" followed by the preset's
// title, so "16:9 4K" looks up "preset:16:9 4K". findChild returns null when no such button
// exists, and callers click the result directly.
QAbstractButton* presetButton(QWidget& view, const QString& title)
{
    return view.findChild<QAbstractButton*>(QStringLiteral("preset:") + title);
}

// Keeps only the "virtualConfigRow" widgets that are not explicitly hidden, in findChildren order,
// so the counts and the first row the tests read cover only rows that are on show. A row hidden
// with hide() is skipped even if it is still alive.
QList<QWidget*> configRows(QWidget& view)
{
    QList<QWidget*> rows;
    for (QWidget* row : view.findChildren<QWidget*>(QStringLiteral("virtualConfigRow")))
        if (!row->isHidden())
            rows << row;
    return rows;
}

} // namespace

class MenuBarContentTests : public QObject {
    Q_OBJECT

    std::unique_ptr<CoordinatorRig> rig;
    // Created before the rig in init and destroyed after it in cleanup. The picture-in-picture
    // test reads the last recorded alert's text from it through shown.back().second.
    std::unique_ptr<RecordingAlerts> alerts;

private slots:
    // QtTest runs this before every test slot, so each test gets a new rig and alert recorder and
    // no display list, status message or store carries over.
    void init()
    {
        alerts = std::make_unique<RecordingAlerts>();
        rig = std::make_unique<CoordinatorRig>();
    }
    // Tears down in reverse order of creation: the rig goes first, then the alert recorder.
    void cleanup()
    {
        rig.reset();
        alerts.reset();
    }

    // With no displays, the view must still show the empty state, a zero count badge, the virtual
    // quick card and the fixed 400 px width. A refresh then reports zero displays, and the banner
    // appears once events are processed, hence QTRY_VERIFY.
    void emptyListShowsTheEmptyStateAndTheQuickCard()
    {
        MenuBarContentView view(*rig->coordinator);
        view.show();
        QVERIFY(view.isEmptyStateShown());
        QCOMPARE(view.countBadgeText(), QStringLiteral("0 台"));
        QVERIFY(view.virtualQuickCard()->isVisible());
        QCOMPARE(view.width(), 400);

        QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("refreshButton")), Qt::LeftButton);
        QCOMPARE(rig->coordinator->statusMessage().value_or(QString()), QStringLiteral("已刷新 0 台显示器状态"));
        QTRY_VERIFY(view.isStatusBannerShown());
    }

    void refreshCountsTheDisplaysFoundByTheRefresh()
    {
        rig->setDisplays({makeDisplay(1, DisplayConnectionKind::builtIn, QStringLiteral("A"), true)});
        MenuBarContentView view(*rig->coordinator);
        view.show();
        QCOMPARE(view.countBadgeText(), QStringLiteral("1 台"));
        // Plugged in while the popup still shows the old list.
        rig->manager.list.push_back(makeDisplay(2, DisplayConnectionKind::external, QStringLiteral("B")));
        QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("refreshButton")), Qt::LeftButton);
        // The message counts the two displays found by the refresh, not the one the view was built
        // with. The badge and card 2 then follow asynchronously.
        QCOMPARE(rig->coordinator->statusMessage().value_or(QString()), QStringLiteral("已刷新 2 台显示器状态"));
        QTRY_COMPARE(view.countBadgeText(), QStringLiteral("2 台"));
        QVERIFY(view.card(2));
    }

    void bannerFollowsTheStatusMessage()
    {
        MenuBarContentView view(*rig->coordinator);
        view.show();
        // An empty string counts as no banner. The one-millisecond wait lets queued updates run
        // before the banner is checked.
        rig->coordinator->setStatusMessage(QString());
        QTest::qWait(1);
        QVERIFY(!view.isStatusBannerShown());
        // The three sentences are long enough to need more than two lines at the popup's width, so
        // truncation must happen.
        rig->coordinator->setStatusMessage(QStringLiteral("第一行很长的状态文字，用来检查横幅最多只显示两行，其余部分被截断。"
                                                          "第二段继续写更多的文字以便超过两行的宽度限制。"
                                                          "第三段仍然继续，确保确实需要截断才能放下。"));
        QTRY_VERIFY(view.isStatusBannerShown());
        // Waits until the status label has been laid out wider than 100 px, so the line split
        // below is measured at its real width.
        QTRY_VERIFY(view.findChild<QWidget*>(QStringLiteral("statusText"))->width() > 100);
        // The banner keeps at most two lines, and the last one ends in U+2026, the horizontal
        // ellipsis character.
        QCOMPARE(view.statusBannerLines().size(), 2);
        QVERIFY(view.statusBannerLines().last().endsWith(QChar(0x2026)));
        QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("statusCloseButton")), Qt::LeftButton);
        // The close button clears the coordinator's message to an empty optional, not to an empty
        // string, and the banner then hides.
        QVERIFY(!rig->coordinator->statusMessage());
        QTRY_VERIFY(!view.isStatusBannerShown());
    }

    void cardsAreKeptByDisplayID()
    {
        const DisplayInfo a = makeDisplay(1, DisplayConnectionKind::builtIn, QStringLiteral("A"), true);
        const DisplayInfo b = makeDisplay(2, DisplayConnectionKind::external, QStringLiteral("B"));
        rig->setDisplays({a, b});
        MenuBarContentView view(*rig->coordinator);
        view.show();
        QCOMPARE(view.cards().size(), size_t(2));
        QCOMPARE(view.countBadgeText(), QStringLiteral("2 台"));
        QVERIFY(!view.isEmptyStateShown());
        DisplayCardView* cardB = view.card(2);
        // showAllModes belongs to the card widget alone, so it serves as a marker of whether the
        // same widget survives.
        cardB->setShowAllModes(true); // card-local state

        DisplayInfo renamed = b;
        renamed.name = QStringLiteral("B2");
        // Swapping the order and renaming B must reuse B's widget. The cards follow the new order,
        // so "B2" comes first.
        rig->setDisplays({renamed, a});
        QTRY_COMPARE(view.cards().front()->display().name, QStringLiteral("B2"));
        QCOMPARE(view.card(2), cardB); // same widget, same state
        QVERIFY(cardB->showAllModes());

        // A QPointer turns null when its widget is deleted, so the removal can be detected without
        // touching freed memory.
        QPointer<DisplayCardView> gone = cardB;
        rig->setDisplays({a});
        QTRY_VERIFY(gone.isNull());
        rig->setDisplays({a, b});
        QTRY_VERIFY(view.card(2));
        // Display 2 comes back with a new widget, and its showAllModes is at its default again.
        QVERIFY(!view.card(2)->showAllModes()); // a new card starts over
    }

    void aCardRemovedByItsOwnButtonGoesSafely()
    {
        const DisplayInfo a = makeDisplay(1, DisplayConnectionKind::builtIn, QStringLiteral("A"), true);
        const DisplayInfo v = makeDisplay(3, DisplayConnectionKind::virtual_, QStringLiteral("V"));
        rig->setDisplays({a, v});
        // Without a topology service the enable pill would have nothing to call.
        rig->coordinator->setTopologyService(&rig->topology);
        // Disabling the virtual display takes it out of the list at the next enumeration.
        rig->manager.onRefresh = [](std::vector<DisplayInfo>& list) {
            list.erase(std::remove_if(list.begin(), list.end(), [](const DisplayInfo& d) { return d.id == 3; }),
                       list.end());
        };
        MenuBarContentView view(*rig->coordinator);
        view.show();
        QPointer<DisplayCardView> card = view.card(3);
        // The click happens on a card whose own button leads to that card's removal. The test
        // requires the topology call, the card's deletion and one remaining card, with no crash in
        // between.
        QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("enablePill")), Qt::LeftButton);
        QCOMPARE(rig->topology.calls, std::vector<QString>{"enable false 3"});
        QTRY_VERIFY(card.isNull());
        QCOMPARE(view.cards().size(), size_t(1));
    }

    void tenDisplaysScrollInsideFiveHundredPixels()
    {
        std::vector<DisplayInfo> many;
        for (uint32_t id = 1; id <= 10; ++id)
            many.push_back(makeDisplay(id, DisplayConnectionKind::external, QStringLiteral("D%1").arg(id), id == 1));
        rig->setDisplays(many);
        MenuBarContentView view(*rig->coordinator);
        view.show();
        // Ten cards are taller than the list may be, so the scroll area is capped at 500 px and
        // the whole view stays under 700 px.
        QTRY_COMPARE(view.cardScrollArea()->height(), 500);
        QVERIFY(view.height() < 700);
    }

    void wheelOverASliderScrollsTheListAndLeavesTheDisplayAlone()
    {
        ManualScheduler clock;
        std::vector<DisplayInfo> many;
        for (uint32_t id = 1; id <= 4; ++id)
            many.push_back(makeDisplay(id, DisplayConnectionKind::external, QStringLiteral("D%1").arg(id), id == 1));
        rig->setDisplays(many);
        rig->coordinator->setBrightnessService(&rig->brightness);
        MenuBarContentView view(*rig->coordinator);
        view.show();
        QTRY_COMPARE(view.cardScrollArea()->height(), 500);
        // Waits for the hardware reads made at load; the card then shows 0.4.
        QVERIFY(waitForHardwareQueue());
        QTRY_COMPARE(view.card(1)->brightness(), 0.4);
        // The baseline of hardware calls after loading, so any write caused by the wheel would
        // show as extra calls.
        const size_t callsAfterLoad = rig->brightness.calls.size();
        QScrollBar* bar = view.cardScrollArea()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);

        for (const char* name : {"brightnessRow", "contrastRow", "volumeRow"}) {
            QSlider* slider = view.card(1)->findChild<GlassSliderRow*>(QString::fromLatin1(name))->slider();
            // The list is put back at the top before each slider, so every wheel turn must move it
            // from 0.
            bar->setValue(0);
            const int position = slider->value();
            // A delta of -1 must scroll the list down (bar value rises) and leave the slider's
            // value as it was.
            turnWheel(slider, slider->rect().center(), -1); // towards the user: the list moves up
            QVERIFY2(bar->value() > 0, name);
            QCOMPARE(slider->value(), position);
        }
        // Advancing past any pending delay and draining the queue proves that no brightness write
        // was scheduled: the call count, the card value and the stored 0.4 are all unchanged.
        clock.advance(std::chrono::milliseconds(100));
        QVERIFY(waitForHardwareQueue());
        QCOMPARE(rig->brightness.calls.size(), callsAfterLoad); // nothing written
        QCOMPARE(view.card(1)->brightness(), 0.4);
        QCOMPARE(rig->store->settings(many[0].persistentKey).brightness, 0.4);
    }

    void everyPillIsInSightAndTheWheelOverThemScrollsTheList()
    {
        DisplayInfo builtIn = makeDisplay(1, DisplayConnectionKind::builtIn, QStringLiteral("Built-in Retina"), true);
        // EDR support makes the fifth pill, xdrPill, appear, so the row holds all five pills.
        builtIn.supportsEDR = true; // every pill the row can hold
        std::vector<DisplayInfo> displays{builtIn};
        for (uint32_t id = 2; id <= 4; ++id)
            displays.push_back(makeDisplay(id, DisplayConnectionKind::external, QStringLiteral("D%1").arg(id)));
        rig->setDisplays(displays);
        MenuBarContentView view(*rig->coordinator);
        view.show();
        QTRY_COMPARE(view.cardScrollArea()->height(), 500);
        DisplayCardView* card = view.card(1);
        // The card's rectangle shrunk by 14 px on each side. For example, a 372 px wide card
        // leaves x from 14 to 357 for pills.
        const QRect inside = card->rect().marginsRemoved(QMargins(14, 14, 14, 14));
        for (const char* name : {"mainDisplayPill", "mirrorMenuPill", "enablePill", "xdrPill", "pipPill"}) {
            auto* pill = card->findChild<QAbstractButton*>(QString::fromLatin1(name));
            QVERIFY2(pill->isVisible(), name);
            const QRect inCard(pill->mapTo(card, QPoint(0, 0)), pill->size());
            QVERIFY2(inside.contains(inCard), name); // wholly on the card, nothing cut off
            // A pill narrower than its size hint would have its label clipped, even while it sits
            // inside the card.
            QVERIFY2(pill->width() >= pill->sizeHint().width(), name);
        }
        auto* pip = card->findChild<QPushButton*>(QStringLiteral("pipPill"));
        // Scrolls the list so the click lands on a visible part of the pill.
        view.cardScrollArea()->ensureWidgetVisible(pip);
        QTest::mouseClick(pip, Qt::LeftButton);
        // With no streaming service wired in, the pill shows an alert naming the missing service
        // instead of starting anything.
        QCOMPARE(alerts->shown.back().second, QStringLiteral("画中画串流服务 (streamingService) 尚未接入。"));

        // The row's card grows with the wrapped line: the next card starts below it.
        QVERIFY(view.card(2)->y() >= card->y() + card->height());

        QScrollBar* list = view.cardScrollArea()->verticalScrollBar();
        // Starting from the top and then bringing the pill into view gives a known position, and
        // the wheel over the pill must push it further down the list.
        list->setValue(0);
        view.cardScrollArea()->ensureWidgetVisible(pip);
        const int before = list->value();
        turnWheel(pip, pip->rect().center(), -1);
        QVERIFY(list->value() > before);
    }

    // Long names (a CJK run, a Latin run without spaces) on every card, in a saved
    // virtual screen and in the banner: everything stays inside the popup's width and no
    // plain label is narrower than its text (names elide or wrap).
    void longNamesStayInsideThePopup_data()
    {
        QTest::addColumn<QString>("name");
        // Two shapes of long name: a CJK run, where line breaks may fall between characters, and a
        // Latin run with no spaces to break at.
        QTest::newRow("cjk") << QStringLiteral(
            "董事会议室壁挂显示屏北侧主墙超宽屏幕高分辨率专业级色彩管理显示器型号二零二六年款旗舰版本");
        QTest::newRow("unbroken") << QStringLiteral(
            "BoardroomNorthWallUltraWideProfessionalColorManagedReferenceDisplayModel2026FlagshipEdition");
    }

    void longNamesStayInsideThePopup()
    {
        QFETCH(QString, name);
        DisplayInfo builtIn = makeDisplay(1, DisplayConnectionKind::builtIn, name, true);
        builtIn.supportsEDR = true;
        builtIn.isInMirrorSet = true;
        rig->setDisplays({builtIn, makeDisplay(2, DisplayConnectionKind::external, name)});
        for (uint32_t id : {1u, 2u})
            rig->modeService.modes[id] = {makeMode(1, 1920, 1080, 60, false, true), makeMode(2, 2560, 1440, 60, true)};
        // Refreshes after the modes are set and before the view is built, so the cards start from
        // this state.
        rig->coordinator->refreshAll();
        rig->coordinator->setVirtualDisplayService(&rig->virtualDisplays);
        VirtualDisplayConfig saved;
        saved.id = QUuid::createUuid();
        saved.name = name;
        // A 7680×4320 saved configuration makes the row's resolution text as long as the preset
        // range allows.
        saved.width = 7680;
        saved.height = 4320;
        rig->virtualDisplays.saved.push_back(saved);
        rig->coordinator->setStatusMessage(QStringLiteral("已创建虚拟屏幕「") + name + QStringLiteral("」"));
        MenuBarContentView view(*rig->coordinator);
        view.show();
        QTRY_VERIFY(view.card(2) != nullptr);
        // Lets the layout settle after card 2 appears, before any geometry is measured.
        QCoreApplication::processEvents();
        QCOMPARE(view.width(), MenuBarContentView::kWidth);
        QWidget* viewport = view.cardScrollArea()->viewport();
        QStringList bad;
        for (QWidget* w : view.findChildren<QWidget*>()) {
            // Hidden widgets and separate windows are skipped, since they take no room in the
            // popup.
            if (!w->isVisibleTo(&view) || w->isWindow())
                continue;
            const QRect r(w->mapTo(&view, QPoint()), w->size());
            const bool inList = viewport->isAncestorOf(w);
            // Widgets in the scroll list must fit inside the viewport, other widgets inside the
            // view. For example, a viewport at x=8 that is 384 px wide allows 8..391, while
            // elsewhere the range is 0..kWidth-1.
            const int left = inList ? viewport->mapTo(&view, QPoint()).x() : 0;
            const int right = inList ? left + viewport->width() - 1 : view.width() - 1;
            if (r.left() < left || r.right() > right)
                bad << QStringLiteral("%1 '%2' at %3..%4").arg(QString::fromLatin1(w->metaObject()->className()),
                                                               w->objectName()).arg(r.left()).arg(r.right());
            auto* label = qobject_cast<QLabel*>(w);
            // A label narrower than its minimum size hint cuts its text; labels that elide or wrap
            // report a small enough hint to pass.
            if (label && !label->text().isEmpty() && w->width() < label->minimumSizeHint().width())
                bad << QStringLiteral("label '%1' is %2 wide, needs %3").arg(label->text().left(30)).arg(w->width())
                           .arg(label->minimumSizeHint().width());
        }
        // Every fault is gathered first and printed in one failure message, one per line.
        QVERIFY2(bad.isEmpty(), qPrintable(bad.join(QLatin1Char('\n'))));
        rig->coordinator->setVirtualDisplayService(nullptr);
    }

    void everyOpeningReadsTheLevelsAgain()
    {
        ManualScheduler clock;
        const DisplayInfo studio = makeDisplay(5, DisplayConnectionKind::external, QStringLiteral("Studio"), true);
        rig->setDisplays({studio});
        rig->coordinator->setBrightnessService(&rig->brightness);
        MenuBarExtraHost host([this](QWidget* parent) { return new MenuBarContentView(*rig->coordinator, parent); },
                              QIcon());
        // With no tray available, the host shows the same content in a window, and
        // hidePopup/showPopup act on that window.
        host.install(); // no tray here: the same content in a window
        auto* view = qobject_cast<MenuBarContentView*>(host.content());
        QVERIFY(waitForHardwareQueue());
        DisplayCardView* card = view->card(5);
        QTRY_COMPARE(card->brightness(), 0.4);
        auto* brightnessRow = card->findChild<GlassSliderRow*>(QStringLiteral("brightnessRow"));
        auto* volumeRow = card->findChild<GlassSliderRow*>(QStringLiteral("volumeRow"));

        // While the popup is closed something else (a URL, a hotkey) sets the levels.
        host.hidePopup();
        // Both the hardware and the store now hold new levels that the open card has not seen.
        rig->brightness.hardwareBrightness = 0.2;
        rig->brightness.hardwareVolume = 0.9;
        rig->store->updateDisplaySettings(studio.persistentKey, [](PerDisplaySettings& s) {
            s.brightness = 0.2;
            s.volume = 0.9;
        });
        // In manual mode, reads wait until releaseAll, so the test can act between the popup
        // opening and the hardware answering.
        rig->brightness.manual = true;
        host.showPopup();
        // On opening, the card shows the stored 0.2 as "20%" at once, then queues three hardware
        // reads.
        QCOMPARE(brightnessRow->valueText(), QStringLiteral("20%")); // the stored levels at once
        QCOMPARE(card->volume(), 0.9);
        QCOMPARE(rig->brightness.pendingCount(), size_t(3)); // then the hardware's

        // The user moves the volume while the reads run: the reading never replaces it.
        volumeRow->slider()->setValue(volumeRow->slider()->maximum() / 2);
        rig->brightness.hardwareBrightness = 0.25;
        // The brightness read (0.25) is applied, but the volume read must not overwrite the 0.5
        // the user just chose.
        rig->brightness.releaseAll();
        QTRY_COMPARE(card->brightness(), 0.25);
        QCOMPARE(card->volume(), 0.5);
        QCOMPARE(volumeRow->valueText(), QStringLiteral("50%"));
        // 45 ms lets the delayed volume write go out, and its value is the user's 0.5.
        clock.advance(std::chrono::milliseconds(45));
        QTRY_COMPARE(rig->brightness.ops().back(), QStringLiteral("setVolume 0.5"));
        // A second release completes the queued write, after which the store holds 0.5.
        rig->brightness.releaseAll();
        QVERIFY(waitForHardwareQueue());
        QCOMPARE(rig->store->settings(studio.persistentKey).volume, 0.5);
    }

    // Keyboard only, in the window that stands in for the popup: Tab goes down the window
    // in reading order and reaches every card's sliders; Right on a slider raises the
    // stored level at once and the monitor's after the rest, as a drag does.
    void keyboardAloneWalksThePopupAndMovesItsSliders()
    {
        ManualScheduler clock;
        std::vector<DisplayInfo> displays;
        for (uint32_t id = 1; id <= 2; ++id)
            displays.push_back(makeDisplay(id, DisplayConnectionKind::external, QStringLiteral("D%1").arg(id), id == 1));
        rig->setDisplays(displays);
        rig->coordinator->setBrightnessService(&rig->brightness);
        MenuBarExtraHost host([this](QWidget* parent) { return new MenuBarContentView(*rig->coordinator, parent); },
                              QIcon());
        host.install(); // no tray here: the same content in a window
        auto* view = qobject_cast<MenuBarContentView*>(host.content());
        QWidget* window = view->window();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QVERIFY(waitForHardwareQueue());
        QTRY_COMPARE(view->card(2)->brightness(), 0.4);

        // Focus may start nowhere in the fresh window; one Tab puts it on the first stop.
        if (!QApplication::focusWidget())
            QTest::keyClick(window, Qt::Key_Tab);
        QVERIFY(QApplication::focusWidget());
        std::vector<QWidget*> stops{QApplication::focusWidget()};
        for (QWidget* stop : tabRound())
            stops.push_back(stop);
        // stepsBack checks the collected stops against the view; anything other than exactly one
        // entry fails the test and prints what it returned.
        const QStringList back = stepsBack(stops, view);
        QVERIFY2(back.size() == 1, qPrintable(back.join(QLatin1Char('\n'))));
        for (uint32_t id : {1u, 2u})
            for (const char* name : {"brightnessRow", "contrastRow", "volumeRow"}) {
                QSlider* slider = view->card(id)->findChild<GlassSliderRow*>(QString::fromLatin1(name))->slider();
                // All six sliders (three per card, two cards) must be among the Tab stops.
                QVERIFY2(std::find(stops.begin(), stops.end(), slider) != stops.end(),
                         qPrintable(QStringLiteral("card %1 %2 is no Tab stop").arg(id).arg(QLatin1String(name))));
            }

        // On to the second card's brightness slider, by Tab alone.
        QSlider* brightness = view->card(2)->findChild<GlassSliderRow*>(QStringLiteral("brightnessRow"))->slider();
        // Bounded by the number of stops, so the loop ends even if the slider is never reached.
        for (int i = 0; i < int(stops.size()) && QApplication::focusWidget() != brightness; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), brightness);
        const size_t callsBefore = rig->brightness.calls.size();
        // Right steps by 0.01: 0.40 becomes 0.41 in the store and on the card at once. PageUp then
        // adds 0.10, giving 0.51.
        QTest::keyClick(brightness, Qt::Key_Right);
        QCOMPARE(rig->store->settings(displays[1].persistentKey).brightness, 0.41);
        QCOMPARE(view->card(2)->brightness(), 0.41);
        QTest::keyClick(brightness, Qt::Key_PageUp);
        QCOMPARE(rig->store->settings(displays[1].persistentKey).brightness, 0.51);
        clock.advance(std::chrono::milliseconds(35));
        QTRY_COMPARE(rig->brightness.ops().back(), QStringLiteral("setBrightness 0.51"));
        // After 35 ms exactly one write goes out, carrying the latest 0.51, so the intermediate
        // 0.41 never reaches the hardware.
        QCOMPARE(rig->brightness.calls.size(), callsBefore + 1);
        QTest::keyClick(brightness, Qt::Key_End);
        // End jumps to the top, 1.0. Display 1 keeps 0.4, so keys act only on the focused card.
        QCOMPARE(rig->store->settings(displays[1].persistentKey).brightness, 1.0);
        QCOMPARE(rig->store->settings(displays[0].persistentKey).brightness, 0.4); // the other card's untouched
        clock.advance(std::chrono::milliseconds(35));
        QTRY_COMPARE(rig->brightness.ops().back(), QStringLiteral("setBrightness 1"));
        QVERIFY(waitForHardwareQueue());
    }

    void urlsGoToTheHandlerOrAreDropped()
    {
        MenuBarContentView view(*rig->coordinator);
        // With no URL handler set, the URL is dropped without a status message.
        view.openURL(QUrl(QStringLiteral("velmora://toggle-xdr")));
        QVERIFY(!rig->coordinator->statusMessage());
        rig->coordinator->setUrlSchemeHandler(&rig->urlHandler);
        view.openURL(QUrl(QStringLiteral("velmora://toggle-xdr")));
        QCOMPARE(rig->urlHandler.urls.size(), size_t(1));
    }

    void settingsAndQuitAskTheHost()
    {
        MenuBarContentView view(*rig->coordinator);
        // The view only emits signals for settings and quit; acting on them is left to whatever
        // connects to them.
        QSignalSpy settings(&view, &MenuBarContentView::openSettingsRequested);
        QSignalSpy quit(&view, &MenuBarContentView::quitRequested);
        QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("settingsButton")), Qt::LeftButton);
        QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("quitButton")), Qt::LeftButton);
        QCOMPARE(settings.count(), 1);
        QCOMPARE(quit.count(), 1);
        QCOMPARE(view.findChild<QPushButton*>(QStringLiteral("settingsButton"))->text(), QStringLiteral("设置"));
    }

    // --- virtual quick card ---------------------------------------------------------------

    void presetCreatesAConnectedHiDPIDisplay()
    {
        rig->coordinator->setVirtualDisplayService(&rig->virtualDisplays);
        MenuBarContentView view(*rig->coordinator);
        view.show();
        auto* quick = view.virtualQuickCard();
        // With a service but no saved configurations, the badge counts zero and the container of
        // rows stays hidden.
        QCOMPARE(quick->badge()->text(), QStringLiteral("0 个配置"));
        QVERIFY(configRows(view).isEmpty());
        QVERIFY(view.findChild<QWidget*>(QStringLiteral("virtualRows"))->isHidden());

        QStringList titles;
        for (const auto& preset : quickVirtualPresets())
            titles << preset.title;
        // The presets are listed in this fixed order, and titles double as button object names.
        QCOMPARE(titles, (QStringList{"16:9 1080p", "16:9 1440p", "16:9 4K", "16:10 1600p", "21:9 带鱼屏",
                                      "32:9 超宽屏"}));
        QCOMPARE(presetButton(view, QStringLiteral("16:9 4K"))->toolTip(),
                 QStringLiteral("快速创建 3840×2160 HiDPI 虚拟屏幕"));

        QTest::mouseClick(presetButton(view, QStringLiteral("16:9 4K")), Qt::LeftButton);
        // Two clicks on the same preset create two configurations with different IDs; nothing
        // merges them.
        QTest::mouseClick(presetButton(view, QStringLiteral("16:9 4K")), Qt::LeftButton);
        QCOMPARE(rig->virtualDisplays.saved.size(), size_t(2));
        const VirtualDisplayConfig& c = rig->virtualDisplays.saved[0];
        QCOMPARE(c.name, QStringLiteral("Virtual 16:9 4K"));
        QCOMPARE(c.width, 3840);
        QCOMPARE(c.height, 2160);
        QCOMPARE(c.refreshRate, 60.0);
        QVERIFY(c.hiDPI && c.isConnected && !c.autoCreateOnLaunch);
        QCOMPARE(c.aspectPreset, VirtualDisplayPreset::ratio16x9);
        // The test fixes these two IDs for quick-created configurations; the serial number only
        // has to fall between 1000 and 999999.
        QCOMPARE(c.vendorID, 0x564Cu);
        QCOMPARE(c.productID, 0x1001u);
        QVERIFY(c.serialNum >= 1000 && c.serialNum <= 999999);
        QVERIFY(c.id != rig->virtualDisplays.saved[1].id);
        // The display list is refreshed at least once per creation, so two clicks give two or more
        // refreshes.
        QVERIFY(rig->manager.refreshes >= 2);
        QCOMPARE(rig->coordinator->statusMessage().value_or(QString()),
                 QStringLiteral("已创建虚拟屏幕「Virtual 16:9 4K」(ID: 901)"));

        QTRY_COMPARE(configRows(view).size(), 2);
        QCOMPARE(quick->badge()->text(), QStringLiteral("2 个配置"));
        QWidget* row = configRows(view).first();
        QCOMPARE(row->findChild<SymbolView*>(QStringLiteral("stateIcon"))->symbol(),
                 QStringLiteral("rectangle.inset.filled"));
        QCOMPARE(row->findChild<QLabel*>(QStringLiteral("detail"))->text(), QStringLiteral("3840×2160 · 60 Hz · HiDPI"));
        QCOMPARE(row->findChild<QPushButton*>(QStringLiteral("connectButton"))->text(), QStringLiteral("断开"));

        // Disconnect, then delete, each from the row's own button.
        QTest::mouseClick(row->findChild<QPushButton*>(QStringLiteral("connectButton")), Qt::LeftButton);
        QVERIFY(!rig->virtualDisplays.saved[0].isConnected);
        // Returns an empty string while no row exists, so QTRY_COMPARE keeps retrying instead of
        // dereferencing a null row.
        const auto firstConnectText = [&] {
            const auto rows = configRows(view);
            return rows.isEmpty() ? QString()
                                  : rows.first()->findChild<QPushButton*>(QStringLiteral("connectButton"))->text();
        };
        QTRY_COMPARE(firstConnectText(), QStringLiteral("连接"));
        QTest::mouseClick(configRows(view).first()->findChild<QPushButton*>(QStringLiteral("deleteButton")),
                          Qt::LeftButton);
        // Deleting removes one saved configuration, and its row goes once the view catches up.
        QCOMPARE(rig->virtualDisplays.saved.size(), size_t(1));
        QTRY_COMPARE(configRows(view).size(), 1);
    }

    // Deleting when the configuration file cannot be written (a full disk): the row stays,
    // as the file keeps the entry, and the banner says why.
    void deleteTheFileDidNotTakeIsReported()
    {
        rig->coordinator->setVirtualDisplayService(&rig->virtualDisplays);
        MenuBarContentView view(*rig->coordinator);
        view.show();
        QTest::mouseClick(presetButton(view, QStringLiteral("16:9 1080p")), Qt::LeftButton);
        QTRY_COMPARE(configRows(view).size(), 1);
        // A copy of the configurations taken before the delete, to show afterwards that the file's
        // content did not change.
        const std::vector<VirtualDisplayConfig> saved = rig->store->config().virtualDisplays;
        QCOMPARE(saved.size(), size_t(1));
        {
            // The limit lasts only for this scope, so the delete click runs against a full disk
            // and later reads do not.
            testsupport::FullDisk disk{testsupport::FullDisk::FileSizeLimit{}};
            disk.fill();
            QTest::mouseClick(configRows(view).first()->findChild<QPushButton*>(QStringLiteral("deleteButton")),
                              Qt::LeftButton);
        }
        QCOMPARE(rig->coordinator->statusMessage().value_or(QString()),
                 QStringLiteral("虚拟屏幕「Virtual 16:9 1080p」已关闭，但配置文件无法写入，该配置仍保留在列表中。"));
        QTRY_VERIFY(view.findChild<QWidget*>(QStringLiteral("statusText"))->isVisible());
        // The display is closed, but the configuration stays in the store, so its row remains with
        // the dashed, disconnected symbol.
        QCOMPARE(rig->store->config().virtualDisplays, saved);
        const auto stateIcons = [&] {
            QStringList symbols;
            for (QWidget* row : configRows(view))
                symbols << row->findChild<SymbolView*>(QStringLiteral("stateIcon"))->symbol();
            return symbols;
        };
        QTRY_COMPARE(stateIcons(), QStringList{QStringLiteral("rectangle.dashed")});
    }

    // With the real service, by keyboard: a creation, a disconnect and a connect that the
    // configuration file cannot take are each reported in the banner, and the rows, the
    // live screens and the file stay as they were.
    void changesTheFileDidNotTakeAreReported()
    {
        pagetest::PageTestEnv env;
        // The real service runs on the environment's store and display manager, so failures come
        // from the actual file writes.
        VirtualDisplayService service(env.store(), env.coordinator().displayManager());
        env.coordinator().setVirtualDisplayService(&service);
        MenuBarContentView view(env.coordinator());
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const std::size_t before = env.coordinator().displays().size();
        const auto press = [&](QAbstractButton* button, bool full) {
            // The full disk exists only when requested and lasts until the lambda returns,
            // covering the key press and the settling.
            std::optional<testsupport::FullDisk> disk;
            if (full) {
                disk.emplace(testsupport::FullDisk::FileSizeLimit{});
                disk->fill();
            }
            button->setFocus(Qt::TabFocusReason);
            // Space on a focused button activates it, so each step is done by keyboard alone.
            QTest::keyClick(button, Qt::Key_Space);
            env.settle();
        };
        const auto connectButton = [&] {
            const QList<QWidget*> rows = configRows(view);
            return rows.isEmpty() ? nullptr : rows.first()->findChild<QPushButton*>(QStringLiteral("connectButton"));
        };
        const auto status = [&] { return env.coordinator().statusMessage().value_or(QString()); };
        const auto savedFlags = [&] {
            QList<bool> flags;
            // Reads a new store from the config file's directory, so the flags reflect what
            // reached the disk rather than what is held in memory.
            for (const VirtualDisplayConfig& c : PersistenceStore(QFileInfo(env.store().configFilePath()).path())
                                                     .config()
                                                     .virtualDisplays)
                flags << c.isConnected;
            return flags;
        };

        press(presetButton(view, QStringLiteral("16:9 1080p")), true);
        // A creation that cannot be saved leaves no configuration, no extra display and no row.
        QCOMPARE(status(), QStringLiteral("虚拟屏幕「Virtual 16:9 1080p」未创建：配置文件无法写入，该配置无法保存。"));
        QCOMPARE(savedFlags(), QList<bool>{});
        QTRY_COMPARE(env.coordinator().displays().size(), before);
        QCOMPARE(configRows(view).size(), 0);

        press(presetButton(view, QStringLiteral("16:9 1080p")), false);
        QTRY_VERIFY(connectButton());
        QTRY_COMPARE(env.coordinator().displays().size(), before + 1);
        // A disconnect that cannot be saved keeps the screen connected: the button still offers to
        // disconnect, the file says connected and one display stays active.
        press(connectButton(), true);
        QCOMPARE(status(), QStringLiteral("虚拟屏幕「Virtual 16:9 1080p」未断开：配置文件无法写入，该屏幕保持连接。"));
        QCOMPARE(connectButton()->text(), QStringLiteral("断开"));
        QCOMPARE(savedFlags(), QList<bool>{true});
        QCOMPARE(service.activeDisplayIDs().size(), std::size_t(1));
        QCOMPARE(env.coordinator().displays().size(), before + 1);

        press(connectButton(), false);
        QTRY_COMPARE(connectButton()->text(), QStringLiteral("连接"));
        // A connect that cannot be saved keeps the screen disconnected, the file says
        // disconnected, no display is active and the count returns to its start.
        press(connectButton(), true);
        QCOMPARE(status(), QStringLiteral("虚拟屏幕「Virtual 16:9 1080p」未连接：配置文件无法写入，该屏幕保持断开。"));
        QCOMPARE(connectButton()->text(), QStringLiteral("连接"));
        QCOMPARE(savedFlags(), QList<bool>{false});
        QVERIFY(service.activeDisplayIDs().empty());
        QTRY_COMPARE(env.coordinator().displays().size(), before);
        QTRY_VERIFY(view.findChild<QWidget*>(QStringLiteral("statusText"))->isVisible());
        // service is destroyed before env at the end of this function, so the coordinator is
        // detached first and holds no pointer to it.
        env.coordinator().setVirtualDisplayService(nullptr);
    }

    void presetWithoutServiceOrWithFailureReportsIt()
    {
        MenuBarContentView view(*rig->coordinator);
        QTest::mouseClick(presetButton(view, QStringLiteral("21:9 带鱼屏")), Qt::LeftButton);
        QCOMPARE(rig->coordinator->statusMessage().value_or(QString()),
                 QStringLiteral("虚拟显示服务 (virtualDisplayService) 尚未接入，无法创建 3440×1440。"));
        QCOMPARE(rig->manager.refreshes, 0);
        QCOMPARE(view.virtualQuickCard()->badge()->text(), QStringLiteral("等待接入"));

        rig->coordinator->setVirtualDisplayService(&rig->virtualDisplays);
        rig->virtualDisplays.failCreate = true;
        QTest::mouseClick(presetButton(view, QStringLiteral("32:9 超宽屏")), Qt::LeftButton);
        QCOMPARE(rig->coordinator->statusMessage().value_or(QString()),
                 QStringLiteral("创建虚拟屏幕失败，请检查系统权限或参数。"));
        // A failed creation still refreshes the display list exactly once and reports a generic
        // failure.
        QCOMPARE(rig->manager.refreshes, 1);
    }

    void savedRowsWithoutServiceAreListedInactive()
    {
        VirtualDisplayConfig odd = makeQuickVirtualConfig(QStringLiteral("x"), VirtualDisplayPreset::custom, 1920, 1080);
        // 59.94 Hz is shown as "59 Hz": the fraction is dropped, not rounded up to 60. hiDPI false
        // leaves the HiDPI suffix out.
        odd.refreshRate = 59.94;
        odd.hiDPI = false;
        rig->store->update([&](AppConfig& c) { c.virtualDisplays = {odd}; });
        rig->coordinator->refreshAll();
        MenuBarContentView view(*rig->coordinator);
        view.show();
        QTRY_COMPARE(configRows(view).size(), 1);
        QWidget* row = configRows(view).first();
        QCOMPARE(row->findChild<QLabel*>(QStringLiteral("detail"))->text(), QStringLiteral("1920×1080 · 59 Hz"));
        // Without a service the row is listed as inactive: dashed symbol, both buttons disabled,
        // while the connect button still carries the disconnect label.
        QCOMPARE(row->findChild<SymbolView*>(QStringLiteral("stateIcon"))->symbol(), QStringLiteral("rectangle.dashed"));
        QVERIFY(!row->findChild<QPushButton*>(QStringLiteral("connectButton"))->isEnabled());
        QVERIFY(!row->findChild<QPushButton*>(QStringLiteral("deleteButton"))->isEnabled());
        QCOMPARE(row->findChild<QPushButton*>(QStringLiteral("connectButton"))->text(), QStringLiteral("断开"));

        // Rates that cannot be shown as a whole number never print garbage.
        for (double rate : {std::nan(""), 1e300, -std::numeric_limits<double>::infinity()}) {
            odd.refreshRate = rate;
            // NaN, 1e300 (beyond any integer range) and negative infinity all print "--" in place
            // of the rate.
            QCOMPARE(virtualConfigDetail(odd), QStringLiteral("1920×1080 · -- Hz"));
        }
    }
};

VELMORA_APP_TEST_MAIN(MenuBarContentTests)
#include "MenuBarContentTests.moc"
