// The display card's quick resolutions: the chip list, the refresh-rate menu, the
// searchable all-modes list, applying a mode and marking favourites.
#include "AppTestMain.h"
#include "KeyboardInput.h"
#include "MenuBarTestRig.h"
#include "PageTestEnv.h"

#include "MenuBar/DisplayCardView.h"
#include "MenuBar/MenuBarContentView.h"
#include "MenuBar/QuickModes.h"
#include "Shell/MenuBarExtraHost.h"

#include <QApplication>
#include <QLineEdit>
#include <QScrollArea>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

using namespace velmora;
using namespace velmora::app;
using namespace velmora::apptest;

namespace {

QStringList describe(const std::vector<DisplayModeInfo>& modes)
{
    QStringList out;
    for (const auto& m : modes)
        out << QStringLiteral("%1x%2@%3%4").arg(m.width).arg(m.height).arg(m.refreshRate).arg(m.isHiDPI ? "h" : "");
    return out;
}

// A typical monitor: HiDPI sizes at 60 and 120 Hz, native low-DPI sizes, one hidden.
std::vector<DisplayModeInfo> monitorModes()
{
    return {
        makeMode(10, 2560, 1440, 60, false),         makeMode(11, 1920, 1080, 120, false),
        makeMode(12, 1920, 1080, 60, false, true),   makeMode(13, 1920, 1080, 59.94, false),
        makeMode(14, 1680, 945, 60, true),           makeMode(15, 1600, 900, 60, true),
        makeMode(16, 1600, 900, 120, true),          makeMode(17, 1440, 810, 60, true),
        makeMode(18, 1280, 720, 60, true, false, true), makeMode(19, 1024, 576, 60, true),
        makeMode(20, 1280, 720, 60, false),
    };
}

} // namespace

class DisplayCardModesTests : public QObject {
    Q_OBJECT

    std::unique_ptr<CoordinatorRig> rig;
    std::unique_ptr<RecordingAlerts> alerts;
    DisplayInfo display;

private slots:
    void init()
    {
        alerts = std::make_unique<RecordingAlerts>();
        rig = std::make_unique<CoordinatorRig>();
        display = makeDisplay(3, DisplayConnectionKind::external, QStringLiteral("Monitor"));
        display.currentMode = makeMode(12, 1920, 1080, 60, false, true);
        rig->modeService.modes[3] = monitorModes();
        rig->setDisplays({display});
    }
    void cleanup()
    {
        rig.reset();
        alerts.reset();
    }

    void chipListOrdersFavouritesCurrentAndFill_data()
    {
        QTest::addColumn<QList<int>>("favorites");
        QTest::addColumn<QStringList>("chips");
        // No favourites: the current mode, then HiDPI sizes widest first, one per size
        // (the 120 Hz one of two), then non-HiDPI when fewer than five other sizes exist.
        QTest::newRow("no favourites") << QList<int>{}
                                       << QStringList{"1920x1080@60", "1680x945@60h", "1600x900@120h", "1440x810@60h",
                                                      "1280x720@60h", "1024x576@60h"};
        // A favourite of the current size at another rate hides the current mode's chip.
        QTest::newRow("favourite of the current size") << QList<int>{11}
                                                       << QStringList{"1920x1080@120", "1680x945@60h", "1600x900@120h",
                                                                      "1440x810@60h", "1280x720@60h", "1024x576@60h"};
        QTest::newRow("favourites first, in list order") << QList<int>{20, 10}
                                                         << QStringList{"2560x1440@60", "1280x720@60", "1920x1080@60",
                                                                        "1680x945@60h", "1600x900@120h", "1440x810@60h"};
    }
    void chipListOrdersFavouritesCurrentAndFill()
    {
        QFETCH(QList<int>, favorites);
        QFETCH(QStringList, chips);
        const std::vector<int32_t> favs(favorites.begin(), favorites.end());
        QCOMPARE(describe(quickModes(monitorModes(), favs, display.currentMode)), chips);
    }

    void manyFavouritesLeaveNoFill()
    {
        std::vector<DisplayModeInfo> modes;
        std::vector<int32_t> favs;
        for (int i = 0; i < 8; ++i) {
            modes.push_back(makeMode(100 + i, 1000 + 100 * i, 600 + i, 60, true));
            favs.push_back(100 + i);
        }
        modes.push_back(makeMode(200, 3000, 2000, 60, true));
        const auto chips = quickModes(modes, favs, makeMode(1, 640, 480, 60, false, true));
        QCOMPARE(chips.size(), size_t(9)); // eight favourites and the current mode, no fill
        QCOMPARE(chips.back().width, 640);
        QVERIFY(quickModes({}, {}, std::nullopt).empty());
    }

    void refreshMenuListsRatesOfTheCurrentSize()
    {
        // 60 and 59.94 round alike: no menu.
        QVERIFY(currentResolutionRefreshModes(
                    {makeMode(1, 1920, 1080, 60, false, true), makeMode(2, 1920, 1080, 59.94, false)},
                    makeMode(1, 1920, 1080, 60, false, true))
                    .size() < 2);
        QVERIFY(currentResolutionRefreshModes(monitorModes(), std::nullopt).empty());

        DisplayCardView card(display, *rig->coordinator, {display});
        QCOMPARE(describe(card.currentResolutionRefreshModes()), (QStringList{"1920x1080@120", "1920x1080@60"}));
        auto* button = card.findChild<QToolButton*>(QStringLiteral("refreshMenuButton"));
        QVERIFY(!button->isHidden());
        QCOMPARE(button->text(), QStringLiteral("60 Hz"));
        const auto actions = button->menu()->actions();
        QCOMPARE(actions.size(), 2);
        QCOMPARE(actions[0]->text(), QStringLiteral("120 Hz"));
        QVERIFY(actions[0]->icon().isNull());
        QVERIFY(!actions[1]->icon().isNull()); // the current rate carries the checkmark
        actions[0]->trigger();
        QCOMPARE(rig->modeService.applied.size(), size_t(1));
        QCOMPARE(rig->modeService.applied[0].first, monitorModes()[1].id);
    }

    void refreshMenuKeepsTheCurrentModesDensity()
    {
        // The same point size exists as HiDPI (60, 120 Hz) and as low-DPI (50, 75 Hz).
        std::vector<DisplayModeInfo> modes = monitorModes();
        modes.push_back(makeMode(30, 1600, 900, 75, false));
        modes.push_back(makeMode(31, 1600, 900, 50, false));
        rig->modeService.modes[3] = modes;
        const struct {
            DisplayModeInfo current;
            QStringList menu;
        } cases[] = {
            {makeMode(15, 1600, 900, 60, true, true), {"120 Hz", "60 Hz"}},
            {makeMode(30, 1600, 900, 75, false, true), {"75 Hz", "50 Hz"}},
        };
        for (const auto& c : cases) {
            display.currentMode = c.current;
            rig->setDisplays({display});
            DisplayCardView card(display, *rig->coordinator, {display});
            QStringList shown;
            for (QAction* action : card.findChild<QToolButton*>(QStringLiteral("refreshMenuButton"))->menu()->actions())
                shown << action->text();
            QCOMPARE(shown, c.menu);
        }
    }

    void refreshMenuHiddenForASingleRate()
    {
        display.currentMode = makeMode(17, 1440, 810, 60, true, true);
        rig->setDisplays({display});
        DisplayCardView card(display, *rig->coordinator, {display});
        QVERIFY(card.findChild<QToolButton*>(QStringLiteral("refreshMenuButton"))->isHidden());
    }

    void searchFiltersTheAllModesList()
    {
        QCOMPARE(describe(filteredAllModes(monitorModes(), QStringLiteral("  2560 \n"))), QStringList{"2560x1440@60"});
        QCOMPARE(filteredAllModes(monitorModes(), QStringLiteral("1920x")).size(), size_t(3));
        QCOMPARE(filteredAllModes(monitorModes(), QStringLiteral("59.94 HZ")).size(), size_t(1));
        QCOMPARE(filteredAllModes(monitorModes(), QString()).size(), monitorModes().size());

        DisplayCardView card(display, *rig->coordinator, {display});
        card.show();
        auto* toggle = card.findChild<QPushButton*>(QStringLiteral("allModesButton"));
        QCOMPARE(toggle->text(), QStringLiteral("全部模式 (11)"));
        QTest::mouseClick(toggle, Qt::LeftButton);
        QTRY_COMPARE(toggle->text(), QStringLiteral("收起"));
        QVERIFY(!card.findChild<QWidget*>(QStringLiteral("allModesPanel"))->isHidden());
        QTRY_COMPARE(card.findChildren<QWidget*>(QStringLiteral("modeRow")).size(), 11);

        auto* field = card.findChild<QLineEdit*>(QStringLiteral("modeSearchField"));
        QCOMPARE(field->placeholderText(), QStringLiteral("筛选分辨率 / Hz..."));
        QTest::keyClicks(field, QStringLiteral("1600"));
        QTRY_COMPARE(card.findChildren<QWidget*>(QStringLiteral("modeRow")).size(), 2);
        QCOMPARE(card.modeSearchText(), QStringLiteral("1600"));

        // A row applies its mode; the hidden flag is only in the private list.
        rig->coordinator->updateAppConfig([](AppConfig& c) { c.showHiddenResolutions = false; });
        QCOMPARE(card.modeList().size(), size_t(10));
        QTest::mouseClick(toggle, Qt::LeftButton);
        QTRY_COMPARE(toggle->text(), QStringLiteral("全部模式 (10)"));
        // The panel closes in its short animation and ends hidden.
        QTRY_VERIFY(card.findChild<QWidget*>(QStringLiteral("allModesPanel"))->isHidden());
    }

    void allModesPanelShowsAtMostSixtyRows()
    {
        std::vector<DisplayModeInfo> many;
        for (int i = 0; i < 75; ++i)
            many.push_back(makeMode(i, 4000 - i * 10, 2000, 60, false));
        rig->modeService.modes[3] = many;
        DisplayCardView card(display, *rig->coordinator, {display});
        card.setShowAllModes(true);
        QTRY_COMPARE(card.findChildren<QWidget*>(QStringLiteral("modeRow")).size(), 60);
        QCOMPARE(card.findChild<QPushButton*>(QStringLiteral("allModesButton"))->text(), QStringLiteral("收起"));
    }

    void chipsApplyAndMarkFavourites()
    {
        DisplayCardView card(display, *rig->coordinator, {display});
        card.show();
        auto chips = card.findChildren<QWidget*>(QStringLiteral("modeChip"));
        QCOMPARE(chips.size(), 6);
        // Apply the second chip (1680x945 HiDPI).
        auto* apply = chips[1]->findChild<QAbstractButton*>(QStringLiteral("chipApply"));
        QTest::mouseClick(apply, Qt::LeftButton);
        QCOMPARE(rig->modeService.applied.back().first, monitorModes()[4].id);
        QVERIFY(alerts->shown.empty());

        // Mark it as favourite: stored, and the chips are rebuilt on a later turn.
        auto* star = chips[1]->findChild<QToolButton*>(QStringLiteral("chipFavorite"));
        QCOMPARE(star->toolTip(), QStringLiteral("收藏此分辨率"));
        QTest::mouseClick(star, Qt::LeftButton);
        QCOMPARE(rig->store->settings(display.persistentKey).favoriteModeNumbers, std::vector<int32_t>{14});
        QTRY_VERIFY(card.findChildren<QToolButton*>(QStringLiteral("chipFavorite")).first()->toolTip() ==
                    QStringLiteral("取消收藏模式"));
        // Favourites come first.
        QCOMPARE(card.findChildren<QWidget*>(QStringLiteral("modeChip")).first()->property("modeId").toString(),
                 monitorModes()[4].id);
    }

    // The popup's all-modes panel by keys alone, over the simulated world: Space on the
    // all-modes button opens it, Tab goes through the search field into the list, one
    // stop, on the running mode's row; Down moves to the next row (in view) and Return
    // applies its mode; Right and Space star it, and the focus stays on that star when the
    // list is made again; the next Tab leaves the list.
    void allModesPanelWorksByKeyboardAlone()
    {
        pagetest::PageTestEnv env;
        MenuBarExtraHost host([&](QWidget* parent) { return new MenuBarContentView(env.coordinator(), parent); },
                              QIcon());
        host.install(); // no tray here: the same content in a window
        auto* view = qobject_cast<MenuBarContentView*>(host.content());
        QVERIFY(QTest::qWaitForWindowActive(view->window()));
        DisplayCardView* card = view->card(2);
        QVERIFY(card);
        auto* toggle = card->findChild<QPushButton*>(QStringLiteral("allModesButton"));
        if (!QApplication::focusWidget())
            QTest::keyClick(view->window(), Qt::Key_Tab);
        for (int i = 0; i < 120 && QApplication::focusWidget() != toggle; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), toggle);
        QTest::keyClick(toggle, Qt::Key_Space);
        QTRY_VERIFY(!card->findChildren<QWidget*>(QStringLiteral("modeRow")).isEmpty());
        auto* panel = card->findChild<QWidget*>(QStringLiteral("allModesPanel"));
        QTRY_COMPARE(panel->maximumHeight(), QWIDGETSIZE_MAX); // the short opening animation

        const auto rows = [&] {
            QList<QWidget*> shown;
            for (QWidget* row : card->findChildren<QWidget*>(QStringLiteral("modeRow")))
                if (!row->isHidden())
                    shown << row;
            std::sort(shown.begin(), shown.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
            return shown;
        };
        const auto focusedRow = [&]() -> QWidget* {
            QWidget* focus = QApplication::focusWidget();
            return focus && focus->parentWidget() && focus->parentWidget()->objectName() == QStringLiteral("modeRow")
                       ? focus->parentWidget()
                       : nullptr;
        };
        // On past the chips to the panel's search field, and one Tab more into the list.
        auto* search = card->findChild<QLineEdit*>(QStringLiteral("modeSearchField"));
        for (int i = 0; i < 20 && QApplication::focusWidget() != search; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), search);
        QTest::keyClick(search, Qt::Key_Tab);
        QWidget* entered = focusedRow();
        QVERIFY2(entered, qPrintable(QStringLiteral("Tab after the search field went to ") +
                                     describe(QApplication::focusWidget())));
        const QString running = env.display(2).currentMode->id;
        QCOMPARE(entered->property("modeId").toString(), running);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("rowApply"));

        // Down, row by row (each scrolled into view), to a mode of another size; Return: the
        // world runs it. (An id is the mode number, then the size and rate.)
        const auto sizeOf = [](const QString& id) { return id.section(QLatin1Char('-'), 1); };
        const QList<QWidget*> list = rows();
        int at = int(list.indexOf(entered));
        QVERIFY(at >= 0);
        auto* scroll = card->findChild<QScrollArea*>(QStringLiteral("allModesScroll"));
        do {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
            ++at;
            QVERIFY(at < list.size());
            QCOMPARE(focusedRow(), list[at]);
            const QRect inViewport(list[at]->mapTo(scroll->viewport(), QPoint(0, 0)), list[at]->size());
            QVERIFY(scroll->viewport()->rect().contains(inViewport));
        } while (sizeOf(list[at]->property("modeId").toString()) == sizeOf(running));
        const QString chosen = list[at]->property("modeId").toString();
        QPointer<QWidget> before = list[at];
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        env.settle();
        QCOMPARE(env.display(2).currentMode->id, chosen);
        QVERIFY(env.alerts().alerts.empty());
        QTRY_VERIFY(before.isNull()); // the list made again, the new mode marked
        QVERIFY(focusedRow());
        QCOMPARE(focusedRow()->property("modeId").toString(), chosen);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("rowApply"));

        // Right to the row's star, Space: stored in the file, and the focus stays on the star
        // of the same mode's row when the rows are made again.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("rowFavorite"));
        QPointer<QWidget> star = QApplication::focusWidget();
        QTest::keyClick(star, Qt::Key_Space);
        const int32_t number = env.display(2).currentMode->modeNumber;
        QCOMPARE(env.fileFavorites(2), std::vector<int32_t>({number}));
        QTRY_VERIFY(star.isNull());
        QVERIFY(focusedRow());
        QCOMPARE(focusedRow()->property("modeId").toString(), chosen);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("rowFavorite"));
        // For a person to look at: the panel with the focused star.
        QVERIFY(card->grab().save(qEnvironmentVariable("VELMORA_TEST_BINARY_DIR", QStringLiteral(".")) +
                                  QStringLiteral("/popup-all-modes-keys.png")));

        // Up, Home, End move along the list; the list is one Tab stop.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
        QCOMPARE(focusedRow(), rows().last());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Home);
        QCOMPARE(focusedRow(), rows().first());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(!focusedRow());
    }

    void refusedSwitchShowsTheAlert()
    {
        rig->modeService.accept = false;
        DisplayCardView card(display, *rig->coordinator, {display});
        card.applyMode(makeMode(12, 1920, 1080, 60, false, true));
        QCOMPARE(alerts->shown.size(), size_t(1));
        QCOMPARE(alerts->shown[0].first, QStringLiteral("分辨率切换失败"));
        QCOMPARE(alerts->shown[0].second, QStringLiteral("无法应用 1920 × 1080 @ 60 Hz。"));
        QVERIFY(card.showingAlert());
        alerts->closers[0]();
        QVERIFY(!card.showingAlert());
        QCOMPARE(card.alertTitle(), QStringLiteral("分辨率切换失败"));
    }

    void emptyModeListShowsTheHint()
    {
        rig->modeService.modes[3] = {};
        display.currentMode.reset();
        rig->setDisplays({display});
        DisplayCardView card(display, *rig->coordinator, {display});
        QVERIFY(!card.findChild<QWidget*>(QStringLiteral("noModesLabel"))->isHidden());
        QVERIFY(card.findChild<QWidget*>(QStringLiteral("chipGrid"))->isHidden());
        QCOMPARE(card.findChild<QPushButton*>(QStringLiteral("allModesButton"))->text(), QStringLiteral("全部模式 (0)"));
    }
};

VELMORA_APP_TEST_MAIN(DisplayCardModesTests)
#include "DisplayCardModesTests.moc"
