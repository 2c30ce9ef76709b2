// The displays page as a person uses it: the selector strip, the summary card's actions
// and guards, and the mode browser (filters, search, apply, favourites).
#include "AppTestMain.h"
#include "KeyboardInput.h"
#include "PageTestEnv.h"

#include "Settings/DisplaySummaryLogic.h"
#include "Settings/DisplaysSettingsView.h"
#include "Settings/ModeBrowserLogic.h"
#include "Settings/ModeBrowserModel.h"
#include "Theme/GlassComponents.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QToolTip>
#include <QScrollBar>
#include <QHeaderView>
#include <QHelpEvent>

#include <cmath>

using namespace velmora;
using namespace velmora::app;
using pagetest::FakeTopology;
using pagetest::PageTestEnv;

namespace {

// Builds a mode from its number, logical size, pixel size, rate and HiDPI flag. Current and hidden
// default to false, so the filter table below spells out only what sets a mode apart, such as mode
// 4 being hidden.
DisplayModeInfo mode(int32_t n, int64_t w, int64_t h, int64_t pw, int64_t ph, double hz, bool hidpi, bool current = false,
                     bool hidden = false)
{
    // Everything other than the arguments passed in is fixed here. The HiDPI flag also picks the
    // value (2 or 1) that follows it, so a test cannot give a HiDPI mode a mismatched value there.
    return DisplayModeInfo(n, w, h, pw, ph, hz, 8, hidpi, hidpi ? 2 : 1, false, current, hidden, 0);
}

// A bare online display at the origin, 1920×1080. Its name "D<id>" and key "key-<id>" differ per
// id, so three of them never collide in settings. `enabled` sets both isEnabled and isActive, so a
// display built with false counts as neither.
DisplayInfo fakeDisplay(uint32_t id, DisplayConnectionKind kind, bool enabled = true)
{
    DisplayInfo d;
    d.id = id;
    d.name = QStringLiteral("D%1").arg(id);
    d.persistentKey = QStringLiteral("key-%1").arg(id);
    d.connectionKind = kind;
    d.isOnline = true;
    d.isEnabled = enabled;
    d.isActive = enabled;
    d.bounds = CGRect{{0, 0}, {1920, 1080}};
    return d;
}

// Looks up a named child of any widget type. On a miss it warns with the name and returns null, so
// the crash at the use that follows comes after a line saying what was not found.
template <typename T>
T* child(QWidget* page, const char* name)
{
    T* w = page->findChild<T*>(QString::fromLatin1(name));
    if (!w)
        qWarning("no child %s", name);
    return w;
}

// Clicks the centre of the star or the apply area of a row's actions cell. Both areas come from
// ModeRowDelegate and are measured in the cell's visual rect, so the click goes to the viewport.
// The row must be in view, which is why callers size the page tall.
void clickActions(DisplaysSettingsView& page, int row, bool star)
{
    auto* table = child<QTableView>(&page, "modeTable");
    const QRect cell = table->visualRect(page.modeModel()->index(row, ModeBrowserModel::ActionsColumn));
    const QRect target = star ? ModeRowDelegate::starRect(cell) : ModeRowDelegate::applyRect(cell);
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, target.center());
}

// Returns the first row of the model as it is now filtered, or -1 if no row matches. Any filter
// change moves or hides the row found.
int rowOf(DisplaysSettingsView& page, const std::function<bool(const DisplayModeInfo&)>& pred)
{
    for (int r = 0; r < page.modeModel()->rowCount(); ++r)
        if (pred(page.modeModel()->modeAt(r)))
            return r;
    return -1;
}

} // namespace

// Each slot builds its own PageTestEnv, and a slot that installs a stack FakeTopology clears the
// slot again before it returns.
class DisplaysPageTests : public QObject {
    Q_OBJECT

private slots:
    // With no displays, only the notice card is visible. The selector, the summary and the mode
    // browser are all checked hidden.
    void emptyListShowsOnlyTheNotice()
    {
        PageTestEnv env(sim::World::createEmpty());
        DisplaysSettingsView page(env.coordinator());
        page.show();
        QVERIFY(child<QWidget>(&page, "emptyDisplaysCard")->isVisible());
        QVERIFY(!child<QWidget>(&page, "displaySelector")->isVisible());
        QVERIFY(!child<QWidget>(&page, "summaryCard")->isVisible());
        QVERIFY(!child<QWidget>(&page, "modeBrowserCard")->isVisible());
    }

    // Covers a selection that names no display, the badges of the main display, then a click on
    // the strip that moves the selection and the summary.
    void summaryShowsTheSelectedDisplayAndTheStripSelects()
    {
        PageTestEnv env;
        DisplaysSettingsView page(env.coordinator());
        page.resize(1000, 800);
        page.show();
        // No selection yet names display 2: the main display shows; the page does not write the selection.
        env.coordinator().setSelectedDisplayID(999);
        page.refreshNow();
        QCOMPARE(child<QLabel>(&page, "displayNameLabel")->text(), QStringLiteral("Built-in XDR Display"));
        QCOMPARE(env.coordinator().selectedDisplayID(), std::optional<uint32_t>(999));
        // Only badges visible to the page are counted, so badges the summary holds but hides for
        // this display do not show up. The order is the order findChildren returns them in.
        QStringList badges;
        for (auto* b : page.findChildren<TechBadge*>(QStringLiteral("summaryBadge")))
            if (b->isVisibleTo(&page))
                badges << b->text();
        QCOMPARE(badges, QStringList({QStringLiteral("内建显示器"), QStringLiteral("主显示器"), QStringLiteral("Native"),
                                      QStringLiteral("EDR 16.0x")}));

        auto* strip = child<DisplaySelectorStrip>(&page, "displaySelector");
        // The second chip selects display 2. The selection changes at once, but the name label is
        // awaited with QTRY because the summary catches up later.
        QTest::mouseClick(strip->chips()[1], Qt::LeftButton);
        QCOMPARE(env.coordinator().selectedDisplayID(), std::optional<uint32_t>(2));
        QTRY_COMPARE(child<QLabel>(&page, "displayNameLabel")->text(), QStringLiteral("Lumetra U27Q"));
        QCOMPARE(child<QLabel>(&page, "identityLine")->text(),
                 QStringLiteral("ID: 2 · 厂商: JXQ (0x2B11) · 型号: 0x41A3 · 物理尺寸: 597×336 mm (27.0\")"));
        // Only the start of the key line is pinned; the line goes on after the current mode.
        QVERIFY(child<QLabel>(&page, "keyLine")->text().startsWith(
            QStringLiteral("PersistentKey: 11025-16803-7623451 · 坐标: (1512, 0) · 当前模式: 1920×1080 @ 60 Hz")));
        QCOMPARE(child<QPushButton>(&page, "setMainButton")->text(), QStringLiteral("设为主屏"));
    }

    // Worked numbers. Vendor 0x4C is padded to 0x004C and product 0x7 to 0x0007. A size of
    // 600.4×340.9 mm shows as 600×340, so the digits after the point are dropped, not rounded. The
    // diagonal 27.17 shows as 27.2. Zero still prints as 0×0 and 0.0, while NaN, 1e300, infinity
    // and -1e40 all print "--".
    void summaryTextsBoundOddValues()
    {
        DisplayInfo d = fakeDisplay(5, DisplayConnectionKind::external);
        d.manufacturerCode = QStringLiteral("XYZ");
        d.vendorID = 0x4C;
        d.productID = 0x7;
        d.physicalSizeMM = CGSize{600.4, 340.9};
        d.diagonalInches = 27.17;
        QCOMPARE(displayIdentityLine(d), QStringLiteral("ID: 5 · 厂商: XYZ (0x004C) · 型号: 0x0007 · 物理尺寸: 600×340 mm (27.2\")"));
        d.physicalSizeMM = CGSize{0, 0};
        d.diagonalInches = 0;
        QVERIFY(displayIdentityLine(d).endsWith(QStringLiteral("物理尺寸: 0×0 mm (0.0\")")));
        d.physicalSizeMM = CGSize{std::nan(""), 1e300};
        d.diagonalInches = std::numeric_limits<double>::infinity();
        QVERIFY(displayIdentityLine(d).endsWith(QStringLiteral("物理尺寸: --×-- mm (--\")")));
        d.bounds.origin = CGPoint{std::nan(""), -1e40};
        QVERIFY(displayKeyLine(d).contains(QStringLiteral("坐标: (--, --)")));
        QCOMPARE(edrBadgeText(2.5), QStringLiteral("EDR 2.5x"));
        QCOMPARE(edrBadgeText(std::nan("")), QStringLiteral("EDR --x"));
    }

    // Without a topology service, the rotation button is disabled and each button click raises a
    // "not ready" alert. With a failing service, each call is still made, in order, and each
    // failure gets its own alert.
    void topologyButtonsReportMissingServiceAndFailures()
    {
        PageTestEnv env;
        DisplaysSettingsView page(env.coordinator());
        page.show();
        env.coordinator().setSelectedDisplayID(2);
        page.refreshNow();
        auto* rotation = child<QToolButton>(&page, "rotationMenuButton");
        QVERIFY(!rotation->isEnabled());
        QCOMPARE(rotation->toolTip(), QStringLiteral("当前硬件或驱动不支持程序化旋转"));
        QTest::mouseClick(child<QPushButton>(&page, "setMainButton"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(&page, "toggleEnabledButton"), Qt::LeftButton);
        // One alert per click, both the same "service not ready" pair.
        QCOMPARE(env.alerts().alerts.size(), std::size_t(2));
        for (const auto& a : env.alerts().alerts) {
            QCOMPARE(a.title, QStringLiteral("服务未就绪"));
            QCOMPARE(a.message, QStringLiteral("显示拓扑服务 (topologyService) 尚未接入。"));
        }

        // FakeTopology records each call as a string and fails each one with the error set here.
        FakeTopology topology;
        topology.failWith = TopologyError::configurationFailed(1001);
        env.coordinator().setTopologyService(&topology);
        page.refreshNow();
        QVERIFY(rotation->isEnabled());
        QCOMPARE(rotation->toolTip(), QStringLiteral("设置屏幕旋转角度"));
        // The menu's second entry; the recorded "rotate 90 2" shows it asks for 90 degrees on
        // display 2.
        rotation->menu()->actions()[1]->trigger();
        QTest::mouseClick(child<QPushButton>(&page, "setMainButton"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(&page, "toggleEnabledButton"), Qt::LeftButton);
        // The three calls arrive in click order. Their alerts follow the two earlier ones, at
        // indexes 2 to 4, each with the title of its action.
        QCOMPARE(topology.calls, std::vector<QString>({"rotate 90 2", "main 2", "enabled 0 2"}));
        QCOMPARE(env.alerts().alerts[2].title, QStringLiteral("旋转失败"));
        QCOMPARE(env.alerts().alerts[2].message, QStringLiteral("显示器配置失败 (CGError: 1001)。"));
        QCOMPARE(env.alerts().alerts[3].title, QStringLiteral("设为主屏失败"));
        QCOMPARE(env.alerts().alerts[4].title, QStringLiteral("连接切换失败"));
        // The coordinator holds the address of the stack FakeTopology, which is destroyed before
        // env, so the slot is emptied first.
        env.coordinator().setTopologyService(nullptr);
    }

    // The guard holds only for an enabled physical display that is the last one of its kind. A
    // virtual display and a disabled one are both let through.
    void disconnectGuardProtectsTheLastPhysicalDisplay()
    {
        PageTestEnv env(sim::World::createEmpty());
        DisplayInfo physical = fakeDisplay(1, DisplayConnectionKind::external);
        DisplayInfo virt = fakeDisplay(2, DisplayConnectionKind::virtual_);
        DisplayInfo disabled = fakeDisplay(3, DisplayConnectionKind::external, false);
        const std::vector<DisplayInfo> list{physical, virt, disabled};
        // Display 1 is guarded here because display 3, though external, is disabled and so does
        // not count.
        QVERIFY(isLastPhysicalDisplayGuarded(physical, list));
        QVERIFY(!isLastPhysicalDisplayGuarded(virt, list));
        QVERIFY(!isLastPhysicalDisplayGuarded(disabled, list));

        env.coordinator().setDisplays(list);
        DisplaysSettingsView page(env.coordinator());
        page.show();
        // With no service installed, this call still gets the guard alert rather than "not ready".
        // That is why both recorded alerts are guard alerts and the second is checked.
        page.toggleEnabled(physical); // empty topology slot: the guard still comes first
        FakeTopology topology;
        env.coordinator().setTopologyService(&topology);
        page.toggleEnabled(physical);
        QCOMPARE(env.alerts().alerts.size(), std::size_t(2));
        QCOMPARE(env.alerts().alerts[1].title, QStringLiteral("安全保护"));
        QCOMPARE(env.alerts().alerts[1].message, QStringLiteral("安全保护：不能禁用或断开最后一个在线物理显示器。"));
        QVERIFY(topology.calls.empty());
        // Display 3 is enabled ("enabled 1 3") and virtual display 2 is disabled ("enabled 0 2").
        // The guard blocks neither call.
        page.toggleEnabled(disabled); // enabling never meets the guard
        page.toggleEnabled(virt);
        QCOMPARE(topology.calls, std::vector<QString>({"enabled 1 3", "enabled 0 2"}));
        // Same cleanup as above: the stack topology must not outlive its slot in the coordinator.
        env.coordinator().setTopologyService(nullptr);
    }

    // With the real topology service, making display 3 main puts it at x = 0. The page then shows
    // "已是主屏" on a disabled button. The button is awaited with QTRY because the page refreshes on
    // its own.
    void setMainWithTheRealServiceMovesTheMainDisplay()
    {
        PageTestEnv env;
        env.useTopology();
        DisplaysSettingsView page(env.coordinator());
        page.show();
        env.coordinator().setSelectedDisplayID(3);
        page.refreshNow();
        QTest::mouseClick(child<QPushButton>(&page, "setMainButton"), Qt::LeftButton);
        QVERIFY(env.alerts().alerts.empty());
        // The world's change is read back only after settling.
        env.settle();
        QVERIFY(env.display(3).isMain);
        QCOMPARE(env.display(3).bounds.origin.x, 0.0);
        QTRY_COMPARE(child<QPushButton>(&page, "setMainButton")->text(), QStringLiteral("已是主屏"));
        QVERIFY(!child<QPushButton>(&page, "setMainButton")->isEnabled());
    }

    // Turning Lumetra upright makes it 840 points taller and carries the column of
    // panels below it down with it, past the height the pointer's reach allows: the
    // system does not take the turn, and the alert names the reach rather than saying
    // the display cannot turn.
    void aTurnTheDeskHasNoRoomForNamesTheReach()
    {
        PageTestEnv env;
        // Display 3 is moved to the left of the origin.
        env.world().updateDisplay(3, [](sim::DisplaySpec& s) { s.x = -1920; });
        const struct {
            uint32_t id;
            uint32_t width, height;
            int32_t y;
        } column[] = {{4, 15360, 8640, 1080}, {5, 15360, 8640, 9720}, {6, 15360, 8640, 18360}, {7, 5120, 5400, 27000}};
        for (const auto& c : column) {
            // Each panel starts from the converter display spec and gets its own id, name and
            // serial (5000 + id). Its uuid and DDC are cleared, and it has one public mode of its
            // own size, at 1.0 and 60 Hz, as the current mode.
            sim::DisplaySpec s = sim::defaultConverterDisplay();
            s.id = c.id;
            s.name = QStringLiteral("Wall %1").arg(c.id);
            s.serial = 5000 + c.id;
            s.uuid = {};
            s.ddc = {};
            s.modes = {sim::publicMode(c.width, c.height, 1.0f, 60.0)};
            s.currentMode = 0;
            s.x = 1512;
            s.y = c.y;
            env.world().addDisplay(std::move(s));
        }
        env.useTopology();
        // The coordinator must see the added panels before the page is built from its list.
        env.coordinator().refreshAll();
        DisplaysSettingsView page(env.coordinator());
        page.show();
        env.coordinator().setSelectedDisplayID(2);
        page.refreshNow();
        auto* rotation = child<QToolButton>(&page, "rotationMenuButton");
        QVERIFY(rotation->isEnabled());
        // The same 90-degree entry as in the topology test.
        rotation->menu()->actions()[1]->trigger();
        env.settle();
        QCOMPARE(env.alerts().alerts.size(), std::size_t(1));
        QCOMPARE(env.alerts().alerts[0].title, QStringLiteral("旋转失败"));
        QCOMPARE(env.alerts().alerts[0].message,
                 QStringLiteral("旋转后显示器排列将超出指针可及的范围（整个排列的宽度和高度都不能超过 32768 点），未旋转。"));
        QCOMPARE(env.display(2).rotationDegrees, int64_t(0));
        // Display 7 keeps its origin: a refused turn leaves the arrangement as it was.
        QCOMPARE(env.display(7).bounds.origin, (CGPoint{1512, 27000}));

        // Without the column the same turn is taken.
        for (uint32_t id : {7u, 6u, 5u, 4u})
            env.world().unplugDisplay(id);
        env.settle();
        rotation->menu()->actions()[1]->trigger();
        env.settle();
        QCOMPARE(env.alerts().alerts.size(), std::size_t(1));
        QCOMPARE(env.display(2).rotationDegrees, int64_t(90));
    }

    // Switching on stores the flag and the current mode, both in settings and in the file under
    // the display's persistent key, then calls the service. Switching off clears both.
    void protectionSwitchStoresThenCallsAndNeedsACurrentMode()
    {
        PageTestEnv env;
        env.useModeProtection();
        DisplaysSettingsView page(env.coordinator());
        page.show();
        env.coordinator().setSelectedDisplayID(2);
        page.refreshNow();
        auto* toggle = child<QCheckBox>(&page, "modeProtectionSwitch");
        QVERIFY(toggle->isEnabled());
        toggle->click();
        PerDisplaySettings s = env.storedSettings(2);
        QVERIFY(s.isModeProtectionEnabled);
        QVERIFY(s.protectedMode.has_value());
        // The protected mode is taken from the running mode; the width shows it matches.
        QCOMPARE(s.protectedMode->width, env.display(2).currentMode->width);
        const QJsonObject stored = env.configFile()[QStringLiteral("perDisplay")].toObject()[env.display(2).persistentKey].toObject();
        QCOMPARE(stored[QStringLiteral("isModeProtectionEnabled")].toBool(), true);
        // The check mark follows the page's refresh, so it is awaited.
        QTRY_VERIFY(toggle->isChecked());
        toggle->click();
        s = env.storedSettings(2);
        QVERIFY(!s.isModeProtectionEnabled);
        QVERIFY(!s.protectedMode.has_value());

        // A display without a current mode: switching on is refused (the switch is
        // disabled and the action stores nothing), so no stale protected mode comes back.
        env.coordinator().setModeProtectionService(nullptr);
        // A copy of display 2 with no running mode. A stored 800×600 protected mode is seeded
        // first, so a stale value coming back would be seen. After setDisplays it is the only
        // display.
        DisplayInfo modeless = env.display(2);
        modeless.currentMode.reset();
        env.coordinator().updateSettings(modeless, [](PerDisplaySettings& st) {
            st.protectedMode = ProtectedModeSpec(800, 600, 60, false, 9);
        });
        env.coordinator().setDisplays({modeless});
        page.refreshNow();
        QVERIFY(!toggle->isEnabled());
        // Called directly because the switch is disabled. This shows the action itself refuses and
        // not only the control.
        page.setModeProtection(modeless, true);
        QVERIFY(!env.storedSettings(2).isModeProtectionEnabled);
        // Switching off stays possible (also with an empty slot) and clears the stored mode.
        env.coordinator().updateSettings(modeless, [](PerDisplaySettings& st) { st.isModeProtectionEnabled = true; });
        page.refreshNow();
        QVERIFY(toggle->isEnabled());
        toggle->click();
        QVERIFY(!env.storedSettings(2).protectedMode.has_value());
    }

    // Each row gives a search text, a HiDPI-only flag, a rate (0 for none) and the mode numbers
    // expected to stay visible.
    void modeFilterRules_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<bool>("hidpiOnly");
        QTest::addColumn<int>("hz");
        QTest::addColumn<QList<int>>("visible");
        // Modes: 1 2560×1440@60, 2 1280×720 HiDPI (2560×1440 px)@59.94, 3 1920×1080@59.4,
        // 4 1920×1080@59.5 hidden, 5 800×600@0.
        QTest::newRow("blank search") << "   " << false << 0 << QList<int>{1, 2, 3, 4, 5};
        // "2560x1440" matches mode 1 by its logical size and mode 2 by its pixel size. With spaces
        // and "×" it matches only the label of mode 1, since mode 2's label reads 1280 × 720.
        QTest::newRow("logical or pixel xy") << "2560x1440" << false << 0 << QList<int>{1, 2};
        QTest::newRow("label only") << "2560 × 1440" << false << 0 << QList<int>{1};
        // "hz" leaves out only mode 5, whose rate is 0.
        QTest::newRow("hz") << "hz" << false << 0 << QList<int>{1, 2, 3, 4};
        QTest::newRow("hidpi badge") << "hidpi" << false << 0 << QList<int>{2};
        QTest::newRow("lodpi badge") << "LoDPI" << false << 0 << QList<int>{1, 3, 4, 5};
        // A "4" is found in 1440 (modes 1 and 2), in 59.4 (mode 3) and in the mode number 4.
        QTest::newRow("digit anywhere") << "4" << false << 0 << QList<int>{1, 2, 3, 4};
        // Rates round to the nearest whole number: 59.94 and 59.5 pass as 60, and 59.4 does not.
        // Hidden mode 4 is not removed by any rule here.
        QTest::newRow("60 Hz filter") << "" << false << 60 << QList<int>{1, 2, 4};
        QTest::newRow("hidpi only") << "" << true << 0 << QList<int>{2};
    }
    void modeFilterRules()
    {
        QFETCH(QString, search);
        QFETCH(bool, hidpiOnly);
        QFETCH(int, hz);
        QFETCH(QList<int>, visible);
        const std::vector<DisplayModeInfo> modes{mode(1, 2560, 1440, 2560, 1440, 60, false),
                                                 mode(2, 1280, 720, 2560, 1440, 59.94, true),
                                                 mode(3, 1920, 1080, 1920, 1080, 59.4, false),
                                                 mode(4, 1920, 1080, 1920, 1080, 59.5, false, false, true),
                                                 mode(5, 800, 600, 800, 600, 0, false)};
        ModeFilter f;
        f.searchText = search;
        f.hiDPIOnly = hidpiOnly;
        // A rate of 0 means no rate filter, so selectedRefreshHz stays unset.
        if (hz)
            f.selectedRefreshHz = hz;
        QList<int> got;
        for (const auto& m : modes)
            if (isModeVisible(m, f, {}))
                got << m.modeNumber;
        QCOMPARE(got, visible);
        // The options are the rounded rates without repeats, highest first, with the 0 rate left
        // out: 60 and 59.
        QCOMPARE(refreshRateOptions(modes), std::vector<int>({60, 59}));
        f = {};
        // With favouritesOnly set, a mode shows only if its number is in the set passed as the
        // third argument.
        f.favoritesOnly = true;
        QVERIFY(!isModeVisible(modes[0], f, {}));
        QVERIFY(isModeVisible(modes[0], f, {1}));
    }

    void browserFiltersAppliesAndStarsAsAPersonDoes()
    {
        PageTestEnv env;
        DisplaysSettingsView page(env.coordinator());
        page.resize(1100, 1400);
        page.show();
        env.coordinator().setSelectedDisplayID(2);
        page.refreshNow();
        ModeBrowserModel* model = page.modeModel();
        const int all = model->rowCount();
        QVERIFY(all > 3);
        auto* header = child<GlassSectionHeader>(&page, "modeBrowserHeader");
        // Before any filter, shown and all are the same count.
        QCOMPARE(header->subtitle(), modeBrowserSubtitle(all, all, model->hiddenCount()));

        // The hidden-modes toggle asks the coordinator for public modes only.
        QTest::mouseClick(child<QPushButton>(&page, "hiddenModesButton"), Qt::LeftButton);
        QCOMPARE(model->hiddenCount(), 0);
        QVERIFY(rowOf(page, [](const DisplayModeInfo& m) { return m.isHiddenPrivateMode; }) < 0);
        QTest::mouseClick(child<QPushButton>(&page, "hiddenModesButton"), Qt::LeftButton);
        QCOMPARE(model->rowCount(), all);

        // Typing narrows the list.
        auto* search = child<QLineEdit>(&page, "modeSearchField");
        // The row count is read with no wait after typing, so filtering happens as each key is
        // typed. Each remaining row has 1280 in its label, its pixel width or its mode number.
        QTest::keyClicks(search, QStringLiteral("1280"));
        QVERIFY(model->rowCount() > 0);
        for (int r = 0; r < model->rowCount(); ++r)
            QVERIFY(model->modeAt(r).resolutionLabel().contains(QStringLiteral("1280"))
                    || QString::number(model->modeAt(r).pixelWidth).contains(QStringLiteral("1280"))
                    || QString::number(model->modeAt(r).modeNumber).contains(QStringLiteral("1280")));
        search->clear();

        // Star a mode: stored as a favourite; "仅收藏" then lists just it.
        const int target = rowOf(page, [](const DisplayModeInfo& m) { return !m.isCurrent && !m.isHiddenPrivateMode; });
        QVERIFY(target >= 0);
        const DisplayModeInfo chosen = model->modeAt(target);
        clickActions(page, target, true);
        QCOMPARE(env.storedSettings(2).favoriteModeNumbers, std::vector<int32_t>({chosen.modeNumber}));
        QTest::mouseClick(child<QPushButton>(&page, "favoritesOnlyButton"), Qt::LeftButton);
        // The favourites-only list rebuilds later, so it is awaited down to the one starred row.
        QTRY_COMPARE(model->rowCount(), 1);
        QVERIFY(model->isFavorite(0));

        // Apply it: the world runs the mode and the browser marks it current.
        clickActions(page, 0, false);
        QVERIFY(env.alerts().alerts.empty());
        env.settle();
        // After the mode runs, the model reloads; the same single row must come back marked
        // current.
        QTRY_VERIFY(model->rowCount() == 1 && model->modeAt(0).isCurrent);
        QCOMPARE(env.display(2).currentMode->modeNumber, chosen.modeNumber);
        // Favourites-only is turned off again, so the HiDPI filter is checked over the whole list.
        QTest::mouseClick(child<QPushButton>(&page, "favoritesOnlyButton"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(&page, "hiDPIOnlyButton"), Qt::LeftButton);
        for (int r = 0; r < model->rowCount(); ++r)
            QVERIFY(model->modeAt(r).isHiDPI);
    }

    // By keys alone: Tab from the refresh-rate picker enters the mode table on the current
    // mode's row, outlined; the arrows move the row and keep it in view; Return applies the
    // row's mode as its 应用 does, Left and Space star it; through the model's resets the
    // row stays on its mode.
    void modeTableWorksByKeyboardAlone()
    {
        PageTestEnv env;
        env.coordinator().setSelectedDisplayID(2);
        DisplaysSettingsView page(env.coordinator());
        // The page must be the active window for key clicks to move focus.
        page.resize(795, 640); // the detail pane of the default window
        page.show();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        page.refreshNow();
        auto* picker = child<QComboBox>(&page, "refreshRatePicker");
        auto* table = child<ModeTableView>(&page, "modeTable");
        ModeBrowserModel* model = page.modeModel();
        QTest::keyClick(&page, Qt::Key_Tab);
        // Tab is pressed at most 40 times, so a focus chain that never reaches the picker fails on
        // the next check instead of looping.
        for (int i = 0; i < 40 && QApplication::focusWidget() != picker; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), picker);
        QTest::keyClick(picker, Qt::Key_Tab);
        QVERIFY2(QApplication::focusWidget() == table,
                 qPrintable(QStringLiteral("Tab after the picker went to ") + apptest::describe(QApplication::focusWidget())));
        const int currentRow = rowOf(page, [](const DisplayModeInfo& m) { return m.isCurrent; });
        QCOMPARE(table->focusedRow(), currentRow);

        // The focused row is drawn outlined: it looks different once the focus has left.
        const auto rowPicture = [&] {
            // The picture spans the focused row from the first column through the actions column.
            const QRect row = table->visualRect(model->index(table->focusedRow(), 0))
                                  .united(table->visualRect(model->index(table->focusedRow(), ModeBrowserModel::ActionsColumn)));
            return table->viewport()->grab(row).toImage();
        };
        const QImage focused = rowPicture();
        QTest::keyClick(table, Qt::Key_Tab);
        QVERIFY(QApplication::focusWidget() != table);
        // Leaving the table changes how the row is drawn, and coming back restores the same
        // picture, so the outline belongs to the focus.
        QVERIFY(rowPicture() != focused);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), table);
        QCOMPARE(table->focusedRow(), currentRow);
        QCOMPARE(rowPicture(), focused);

        // Rows move, and the row moved to is in view.
        const auto inView = [&] {
            return table->viewport()->rect().contains(table->visualRect(model->index(table->focusedRow(), 0)));
        };
        const int last = model->rowCount() - 1;
        // More than 12 rows are needed so that End, PageDown and PageUp each have room to scroll.
        QVERIFY(last > 12);
        QTest::keyClick(table, Qt::Key_End);
        QCOMPARE(table->focusedRow(), last);
        QVERIFY(inView());
        QTest::keyClick(table, Qt::Key_Home);
        QCOMPARE(table->focusedRow(), 0);
        QVERIFY(inView());
        QTest::keyClick(table, Qt::Key_PageDown);
        const int page1 = table->focusedRow();
        QVERIFY(page1 > 1);
        QVERIFY(inView());
        QTest::keyClick(table, Qt::Key_Up);
        QCOMPARE(table->focusedRow(), page1 - 1);
        // From one row above the PageDown row, PageUp goes back to row 0.
        QTest::keyClick(table, Qt::Key_PageUp);
        QCOMPARE(table->focusedRow(), 0);

        // Down to a mode that is not running, Return: the world runs it.
        const int64_t runningWidth = model->modeAt(currentRow).width;
        // A row whose width differs from the running mode and is not hidden. Row 0 is the start,
        // and Down is pressed once per row to reach it.
        const int target = rowOf(page, [&](const DisplayModeInfo& m) { return m.width != runningWidth && !m.isHiddenPrivateMode; });
        QVERIFY(target > 0);
        const DisplayModeInfo chosen = model->modeAt(target);
        for (int i = 0; i < target; ++i)
            QTest::keyClick(table, Qt::Key_Down);
        QCOMPARE(table->focusedRow(), target);
        QTest::keyClick(table, Qt::Key_Return);
        QVERIFY(env.alerts().alerts.empty());
        env.settle();
        QCOMPARE(env.display(2).currentMode->modeNumber, chosen.modeNumber);
        // Applying resets the model. The focused row must land on the applied mode again, now
        // current, with focus still in the table.
        QTRY_VERIFY(model->modeAt(table->focusedRow()).isCurrent);
        QCOMPARE(model->modeAt(table->focusedRow()).modeNumber, chosen.modeNumber);
        QCOMPARE(QApplication::focusWidget(), table);

        // Left puts the focus on the row's star; Space stars the mode and Space again
        // takes the star back, the file following each time.
        QTest::keyClick(table, Qt::Key_Left);
        QCOMPARE(table->focusedAction(), ModeTableView::Action::favorite);
        QTest::keyClick(table, Qt::Key_Space);
        QCOMPARE(env.fileFavorites(2), std::vector<int32_t>({chosen.modeNumber}));
        QTRY_VERIFY(model->isFavorite(table->focusedRow()));
        QCOMPARE(model->modeAt(table->focusedRow()).modeNumber, chosen.modeNumber);
        // Saves a picture of the page with the starred row focused.
        QVERIFY(pagetest::savePageShot(page, QStringLiteral("page-displays-mode-keys.png")));
        QTest::keyClick(table, Qt::Key_Space);
        QCOMPARE(env.fileFavorites(2), std::vector<int32_t>());
        // Right and Space press 应用 again: the running mode is applied once more.
        QTest::keyClick(table, Qt::Key_Right);
        QTest::keyClick(table, Qt::Key_Space);
        QVERIFY(env.alerts().alerts.empty());
        QCOMPARE(env.display(2).currentMode->modeNumber, chosen.modeNumber);
    }

    // A click on a row puts the focus in the table on that row, on the action clicked.
    void clickOnARowFocusesIt()
    {
        // A click on a cell moves focus into the table on that row. A click on a star also sets
        // the focused action and stars the mode in the file.
        PageTestEnv env;
        env.coordinator().setSelectedDisplayID(2);
        DisplaysSettingsView page(env.coordinator());
        page.resize(1100, 1400);
        page.show();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        page.refreshNow();
        auto* table = child<ModeTableView>(&page, "modeTable");
        // Row 2, resolution column: a plain cell with no action in it.
        const QRect cell = table->visualRect(page.modeModel()->index(2, ModeBrowserModel::ResolutionColumn));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        QCOMPARE(QApplication::focusWidget(), table);
        QCOMPARE(table->focusedRow(), 2);
        clickActions(page, 3, true);
        QCOMPARE(table->focusedRow(), 3);
        QCOMPARE(table->focusedAction(), ModeTableView::Action::favorite);
        QCOMPARE(env.fileFavorites(2), std::vector<int32_t>({page.modeModel()->modeAt(3).modeNumber}));
    }

    // Display 2 is unplugged after its modes are listed, and the row is applied with no refresh,
    // so the model still holds the old rows and the world refuses the switch. The alert names the
    // mode's number and label.
    void refusedModeSwitchShowsTheAlert()
    {
        PageTestEnv env;
        DisplaysSettingsView page(env.coordinator());
        page.resize(1100, 1400);
        page.show();
        env.coordinator().setSelectedDisplayID(2);
        page.refreshNow();
        const int target = rowOf(page, [](const DisplayModeInfo& m) { return !m.isCurrent; });
        const DisplayModeInfo chosen = page.modeModel()->modeAt(target);
        env.world().unplugDisplay(2);
        page.applyModeAtRow(target);
        QCOMPARE(env.alerts().alerts.size(), std::size_t(1));
        QCOMPARE(env.alerts().alerts[0].title, QStringLiteral("模式切换失败"));
        QCOMPARE(env.alerts().alerts[0].message, QStringLiteral("系统拒绝了模式 #%1 (%2)。").arg(chosen.modeNumber).arg(chosen.resolutionLabel()));
    }

    // The chosen rate stays when the picker is rebuilt for another display, also when
    // that display does not offer it (its list is then empty).
    void refreshRateFilterSurvivesAnotherDisplay()
    {
        // Display 1 offers 120 Hz, so at least one row stays after filtering.
        PageTestEnv env;
        DisplaysSettingsView page(env.coordinator());
        page.resize(1100, 1400);
        page.show();
        env.coordinator().setSelectedDisplayID(1);
        page.refreshNow();
        auto* picker = child<QComboBox>(&page, "refreshRatePicker");
        QCOMPARE(picker->itemText(0), QStringLiteral("全部 Hz"));
        const int index = picker->findText(QStringLiteral("120 Hz"));
        QVERIFY(index > 0);
        picker->setCurrentIndex(index);
        // setCurrentIndex alone does not emit activated, and the page's filter follows the user's
        // choice, so the signal is sent by hand.
        emit picker->activated(index);
        QCOMPARE(page.filter().selectedRefreshHz, std::optional<int>(120));
        QVERIFY(page.modeModel()->rowCount() > 0);

        // Display 3 offers no 120 Hz mode. The filter and the picker keep 120, the list is empty,
        // and the "no modes" label shows.
        env.coordinator().setSelectedDisplayID(3);
        page.refreshNow();
        QCOMPARE(page.filter().selectedRefreshHz, std::optional<int>(120));
        QCOMPARE(picker->currentText(), QStringLiteral("120 Hz"));
        QCOMPARE(page.modeModel()->rowCount(), 0);
        QVERIFY(child<QLabel>(&page, "noModesLabel")->isVisible());
    }

    // The config is read when the page is first shown, not when it is built. After a click, a hide
    // and a show keep the person's choice, and the stored config is left false.
    void hiddenModesDefaultComesFromTheConfigurationOnce()
    {
        PageTestEnv env;
        env.coordinator().updateAppConfig([](AppConfig& c) { c.showHiddenResolutions = false; });
        DisplaysSettingsView page(env.coordinator());
        QVERIFY(page.includeHiddenModes());
        page.show();
        QVERIFY(!page.includeHiddenModes());
        QTest::mouseClick(child<QPushButton>(&page, "hiddenModesButton"), Qt::LeftButton);
        page.hide();
        page.show();
        QVERIFY(page.includeHiddenModes());
        QCOMPARE(env.coordinator().appConfig().showHiddenResolutions, false);
    }

    void typedSearchIsTrimmedAndTheSubtitleCountsWhatIsShown()
    {
        PageTestEnv env;
        env.coordinator().setSelectedDisplayID(2);
        DisplaysSettingsView page(env.coordinator());
        page.resize(1000, 900);
        page.show();
        page.refreshNow();
        ModeBrowserModel* model = page.modeModel();
        // Passing true includes hidden modes, so this is the full count the subtitle uses.
        const std::vector<DisplayModeInfo> all = env.coordinator().modes(env.display(2), true);
        const auto hidden = std::count_if(all.begin(), all.end(), [](const DisplayModeInfo& m) { return m.isHiddenPrivateMode; });
        QVERIFY(hidden > 0);

        auto* search = child<QLineEdit>(&page, "modeSearchField");
        QTest::keyClicks(search, QStringLiteral("1920"));
        QStringList trimmedRows;
        for (int r = 0; r < model->rowCount(); ++r)
            trimmedRows << QString::number(model->modeAt(r).modeNumber);
        // The plain search must narrow the list but not empty it.
        QVERIFY(!trimmedRows.isEmpty() && trimmedRows.size() < int(all.size()));
        search->clear();
        // Typed with spaces around it, the search lists the same rows as the plain "1920", though
        // the field still shows the spaces.
        QTest::keyClicks(search, QStringLiteral("  1920  "));
        QCOMPARE(search->text(), QStringLiteral("  1920  ")); // the field keeps what was typed
        QStringList typedRows;
        for (int r = 0; r < model->rowCount(); ++r)
            typedRows << QString::number(model->modeAt(r).modeNumber);
        QCOMPARE(typedRows, trimmedRows);
        // Shown / all / hidden of all, whatever the search hides.
        QCOMPARE(child<GlassSectionHeader>(&page, "modeBrowserHeader")->subtitle(),
                 QStringLiteral("共 %1 / %2 个模式 · 其中隐藏私有模式 %3 个").arg(trimmedRows.size()).arg(all.size()).arg(hidden));
    }

    void actionsColumnHeadAndTooltipStayWithTheirControls()
    {
        PageTestEnv env;
        env.coordinator().setSelectedDisplayID(2);
        DisplaysSettingsView page(env.coordinator());
        page.resize(795, 640); // the detail pane of the default window: the list scrolls
        page.show();
        page.refreshNow();
        QCoreApplication::processEvents();
        auto* table = child<QTableView>(&page, "modeTable");
        // The test needs the table to scroll, so that the scroll bar sits next to the header.
        QVERIFY(table->verticalScrollBar()->isVisible());

        // "操作" ends inside the rows' padding, clear of the scroll bar: the last columns
        // of the head next to the bar are empty.
        QHeaderView* head = table->horizontalHeader();
        // The pixel one row below the header's top-right corner serves as background. Each pixel
        // in the header's last 8 columns must match it.
        const QImage shot = page.grab().toImage();
        const QPoint topLeft = head->mapTo(&page, QPoint(0, 0));
        const int right = topLeft.x() + head->width() - 1;
        const QRgb background = shot.pixel(right, topLeft.y() + 1);
        for (int x = right - 7; x <= right; ++x)
            for (int y = topLeft.y(); y < topLeft.y() + head->height(); ++y)
                QVERIFY2(shot.pixel(x, y) == background, qPrintable(QStringLiteral("text at %1,%2").arg(x).arg(y)));

        // The favourite tooltip shows over the star only.
        const QRect cell = table->visualRect(page.modeModel()->index(0, ModeBrowserModel::ActionsColumn));
        // Sends a tooltip request at a point in the viewport and returns the shown tip, or an
        // empty string if none shows.
        const auto tipAt = [&](QPoint pos) {
            QHelpEvent help(QEvent::ToolTip, pos, table->viewport()->mapToGlobal(pos));
            QCoreApplication::sendEvent(table->viewport(), &help);
            return QToolTip::isVisible() ? QToolTip::text() : QString();
        };
        // The tip depends on whether row 0 is already a favourite.
        const QString starTip = page.modeModel()->isFavorite(0) ? QStringLiteral("取消收藏")
                                                                 : QStringLiteral("添加到菜单栏常用分辨率");
        // (A tip already shown fades out on its own timer, so the apply button is asked first.)
        QCOMPARE(tipAt(ModeRowDelegate::applyRect(cell).center()), QString());
        QCOMPARE(tipAt(ModeRowDelegate::starRect(cell).center()), starTip);
        QToolTip::hideText();
    }

    // Saves a picture of the page as it first shows with the default world.
    void rendersThePage()
    {
        PageTestEnv env;
        DisplaysSettingsView page(env.coordinator());
        page.resize(1000, 900);
        page.show();
        QCoreApplication::processEvents();
        QVERIFY(pagetest::savePageShot(page, QStringLiteral("page-displays.png")));
    }
};

VELMORA_APP_TEST_MAIN(DisplaysPageTests)
#include "DisplaysPageTests.moc"
