// The display card's quick resolutions: the chip list, the refresh-rate menu, the
// searchable all-modes list, applying a mode and marking favourites.
#include "AppTestMain.h"
#include "MenuBarTestRig.h"

#include "MenuBar/DisplayCardView.h"
#include "MenuBar/QuickModes.h"

#include <QLineEdit>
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
