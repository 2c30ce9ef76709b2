// Where the keyboard focus is, as a person who uses no mouse sees it: every Tab stop of
// every settings page and of the popup shows itself (each Tab changes the picture of the
// window), no container that only scrolls takes the focus, and the focused control is
// scrolled into view. Tab and Shift+Tab are each other's way back from every stop of
// every window, also after the arrows in a list. A ring drawn after a click would read as
// "selected": the ring follows the keyboard only, also where Qt hands the focus on after
// a click and when an alert gives it back. An action that makes its card again leaves the
// focus on the control pressed, or on its neighbour when that control is gone.
#include "AppTestMain.h"
#include "KeyboardInput.h"
#include "MenuBarTestRig.h"
#include "PageTestEnv.h"

#include "MenuBar/DisplayCardView.h"
#include "MenuBar/MenuBarContentView.h"
#include "MenuBar/VirtualQuickCardView.h"
#include "Settings/ModeBrowserModel.h"
#include "Settings/SettingsRootView.h"
#include "Settings/SettingsTab.h"
#include "Settings/SettingsWindow.h"
#include "Shell/MenuBarExtraHost.h"
#include "Theme/GlassComponents.h"
#include "Theme/KeyboardFocus.h"
#include "Virtual/VirtualDisplayService.h"

#include <QAbstractScrollArea>
#include <QImage>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QUuid>

#include <algorithm>
#include <functional>
#include <memory>

using namespace velmora;
using namespace velmora::app;
using namespace velmora::apptest;
using pagetest::PageTestEnv;

namespace {

// Tabs through `window` until `found` says the focus is where it is wanted.
bool tabUntil(QWidget* window, const std::function<bool(QWidget*)>& found)
{
    for (int i = 0; i < 200; ++i) {
        QWidget* focus = QApplication::focusWidget();
        if (focus && found(focus))
            return true;
        QTest::keyClick(focus ? focus : window, Qt::Key_Tab);
    }
    return false;
}

QString folderForPictures()
{
    return qEnvironmentVariable("VELMORA_TEST_BINARY_DIR", QStringLiteral("."));
}

// A scroll area or a scroll area's viewport: a container that only scrolls.
bool isBareScroller(QWidget* widget)
{
    if (qobject_cast<QScrollArea*>(widget))
        return true;
    auto* area = qobject_cast<QAbstractScrollArea*>(widget->parentWidget());
    return area && area->viewport() == widget;
}

// Presses Tab from the present focus once round the window (until the focus is back
// where it started) and lists the stops at which the picture of the window did not
// change, and those that are bare scroll areas.
struct RoundReport {
    QStringList blind;
    QStringList scrollers;
    int stops = 0;
    bool closed = false; // the focus came back to where it started

    QString problems() const
    {
        QString text;
        if (!scrollers.isEmpty())
            text += QStringLiteral("scroll areas with the focus: ") + scrollers.join(QStringLiteral(", ")) + QLatin1Char('\n');
        if (!blind.isEmpty())
            text += QStringLiteral("stops that draw nothing: ") + blind.join(QStringLiteral(", ")) + QLatin1Char('\n');
        if (!closed)
            text += QStringLiteral("the round did not come back to its start");
        return text;
    }
};

RoundReport tabRoundComparingPictures(QWidget* window, const QString& tag, int limit = 300)
{
    RoundReport report;
    QWidget* start = QApplication::focusWidget();
    QImage before = window->grab().toImage();
    for (int i = 0; i < limit && start; ++i) {
        QWidget* from = QApplication::focusWidget();
        QTest::keyClick(from, Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        if (!now || now == from)
            break;
        ++report.stops;
        const QImage after = window->grab().toImage();
        if (after == before) {
            report.blind << describe(now);
            after.save(folderForPictures() + QStringLiteral("/tab-stop-blind-%1-%2.png").arg(tag).arg(report.stops));
        }
        if (isBareScroller(now))
            report.scrollers << describe(now);
        before = after;
        if (now == start) {
            report.closed = true;
            break;
        }
    }
    return report;
}

// A monitor's modes: the current one, HiDPI sizes and others, so its card has chips.
std::vector<DisplayModeInfo> monitorModes()
{
    return {makeMode(10, 2560, 1440, 60, false), makeMode(12, 1920, 1080, 60, false, true),
            makeMode(14, 1680, 945, 60, true),   makeMode(15, 1600, 900, 60, true),
            makeMode(17, 1440, 810, 60, true),   makeMode(19, 1024, 576, 60, true)};
}

VirtualDisplayConfig savedScreen(const QString& name, bool connected)
{
    VirtualDisplayConfig config;
    config.id = QUuid::createUuid();
    config.name = name;
    config.width = 1920;
    config.height = 1080;
    config.refreshRate = 60;
    config.hiDPI = true;
    config.isConnected = connected;
    return config;
}

// The popup in the window that stands in for it where there is no tray: two monitors
// with chips, every service slot filled, two saved virtual screens (one live). A
// virtual screen that goes live joins the display list at the next refresh.
struct Popup {
    CoordinatorRig rig;
    std::unique_ptr<MenuBarExtraHost> host;
    MenuBarContentView* view = nullptr;
    QWidget* window = nullptr;

    bool open()
    {
        std::vector<DisplayInfo> displays;
        for (uint32_t id = 1; id <= 2; ++id) {
            DisplayInfo d = makeDisplay(id, DisplayConnectionKind::external, QStringLiteral("D%1").arg(id), id == 1);
            d.currentMode = makeMode(12, 1920, 1080, 60, false, true);
            rig.modeService.modes[id] = monitorModes();
            displays.push_back(d);
        }
        rig.setDisplays(displays);
        rig.manager.onRefresh = [this, displays](std::vector<DisplayInfo>& list) {
            list = displays;
            for (const auto& [id, displayID] : rig.virtualDisplays.live)
                list.push_back(makeDisplay(displayID, DisplayConnectionKind::virtual_, QStringLiteral("V")));
        };
        rig.virtualDisplays.saved = {savedScreen(QStringLiteral("Wall"), false), savedScreen(QStringLiteral("Desk"), true)};
        rig.virtualDisplays.live[rig.virtualDisplays.saved[1].id] = rig.virtualDisplays.nextID++;
        rig.coordinator->setBrightnessService(&rig.brightness);
        rig.coordinator->setTopologyService(&rig.topology);
        rig.coordinator->setVirtualDisplayService(&rig.virtualDisplays);
        rig.coordinator->refreshAll();
        host = std::make_unique<MenuBarExtraHost>(
            [this](QWidget* parent) { return new MenuBarContentView(*rig.coordinator, parent); }, QIcon());
        host->install(); // no tray here: the same content in a window
        view = qobject_cast<MenuBarContentView*>(host->content());
        window = view->window();
        if (!QTest::qWaitForWindowActive(window) || !waitForHardwareQueue())
            return false;
        settle();
        return true;
    }

    static void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    bool tabTo(const std::function<bool(QWidget*)>& found) { return tabUntil(window, found); }
};

// The item (a chip, a row) around `widget` that names itself by `property`.
QVariant keyAround(QWidget* widget, const char* property)
{
    for (QWidget* w = widget; w; w = w->parentWidget())
        if (w->property(property).isValid())
            return w->property(property);
    return {};
}


// --- Tab there and back ------------------------------------------------------------------

// The lists that move their focus with arrow keys, and what a person presses in each: the
// displays page's mode table and the popup's all-modes lists (rows of buttons) move by
// row and by action; the settings sidebar goes to the next page and back.
QWidget* rowKeyListAround(QWidget* widget)
{
    for (QWidget* w = widget; w && !w->isWindow(); w = w->parentWidget())
        if (qobject_cast<ModeTableView*>(w) || w->objectName() == QLatin1String("allModesScroll") ||
            w->objectName() == QLatin1String("sidebarList") || w->objectName() == QLatin1String("arrangementCanvas"))
            return w;
    return nullptr;
}

std::vector<std::vector<Qt::Key>> keysInList(QWidget* list)
{
    if (auto* sidebar = qobject_cast<QListWidget*>(list)) {
        if (sidebar->currentRow() + 1 < sidebar->count())
            return {{Qt::Key_Down, Qt::Key_Up}};
        return {{Qt::Key_Up, Qt::Key_Down}};
    }
    // The arrangement canvas selects a display by arrows (the inspector follows).
    if (list->objectName() == QLatin1String("arrangementCanvas"))
        return {{Qt::Key_Right}, {Qt::Key_End}, {Qt::Key_Left}, {Qt::Key_Home}, {Qt::Key_Down}};
    // Then a star set and taken back by Space (the popup's rows are made again each time;
    // its star is right of 应用, the table's left of it).
    const Qt::Key toStar = qobject_cast<ModeTableView*>(list) ? Qt::Key_Left : Qt::Key_Right;
    return {{Qt::Key_Down}, {Qt::Key_Right}, {Qt::Key_End}, {Qt::Key_Left}, {Qt::Key_PageUp},
            {toStar, Qt::Key_Space}, {Qt::Key_Space}};
}

QString keyName(Qt::Key key)
{
    return QKeySequence(key).toString();
}

// A stop by what it is rather than where it is (a list by the list: its stop moves with
// the keys), to compare two rounds of the same window.
QString stopName(QWidget* stop)
{
    if (QWidget* list = rowKeyListAround(stop))
        stop = list;
    QStringList parts;
    for (QWidget* w = stop; w && !w->isWindow(); w = w->parentWidget()) {
        QString part = w->objectName();
        for (const char* key : {"modeId", "configId"})
            if (w->property(key).isValid())
                part += QLatin1Char('[') + w->property(key).toString() + QLatin1Char(']');
        if (!part.isEmpty())
            parts.prepend(part);
    }
    return parts.isEmpty() ? describe(stop) : parts.join(QLatin1Char('/'));
}

// Goes once round a window by keyboard from its present focus and notes every way the
// Tab chain lets a person down: from each stop, Tab then Shift+Tab and Shift+Tab then Tab
// come back to it; in a list with row keys, after each key the focus stays in the list and
// Tab and Shift+Tab go to the stops after and before the list (and back into it, where
// the key left the focus). Every failure is listed; the walk goes on from where it was.
class ChainWalk {
public:
    explicit ChainWalk(QString where) : where_(std::move(where)) {}

    QStringList failures;
    QStringList stops; // by stopName, in Tab order from the start

    void walk(int limit = 400)
    {
        QWidget* start = QApplication::focusWidget();
        if (!start) {
            fail(QStringLiteral("no focus to start from"));
            return;
        }
        QSet<QWidget*> seen;
        QSet<QWidget*> listsDone;
        QWidget* at = start;
        for (int i = 0; i < limit; ++i) {
            seen.insert(at);
            stops << stopName(at);
            expectBack(at, Qt::Key_Tab, Qt::Key_Backtab);
            expectBack(at, Qt::Key_Backtab, Qt::Key_Tab);
            QWidget* list = rowKeyListAround(at);
            if (list && !listsDone.contains(list)) {
                listsDone.insert(list);
                at = tryKeysInList(at, list);
            }
            press(Qt::Key_Tab);
            QWidget* next = QApplication::focusWidget();
            if (!next) {
                fail(QStringLiteral("Tab from %1 left no focus").arg(describe(at)));
                return;
            }
            if (next == start || (rowKeyListAround(start) && rowKeyListAround(next) == rowKeyListAround(start)))
                return;
            if (seen.contains(next)) {
                fail(QStringLiteral("Tab from %1 went back to %2, before the round's start %3")
                         .arg(describe(at), describe(next), describe(start)));
                return;
            }
            at = next;
        }
        fail(QStringLiteral("the round did not come back to its start in %1 stops").arg(limit));
    }

private:
    QString where_;

    void fail(const QString& text) { failures << where_ + QStringLiteral(": ") + text; }

    static void press(Qt::Key key)
    {
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : QApplication::activeWindow(), key,
                        key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
        // As between a person's key presses: whatever the key queued runs.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    static QString name(QWidget* widget) { return widget ? describe(widget) : QStringLiteral("nothing"); }

    // `first` then `second` from `at` brings the focus back to `at`.
    bool expectBack(QWidget* at, Qt::Key first, Qt::Key second)
    {
        press(first);
        QWidget* there = QApplication::focusWidget();
        press(second);
        QWidget* back = QApplication::focusWidget();
        if (back == at)
            return true;
        fail(QStringLiteral("%1 then %2 from %3 went to %4, then %5")
                 .arg(keyName(first), keyName(second), describe(at), name(there), name(back)));
        at->setFocus(Qt::TabFocusReason);
        return false;
    }

    // A stop to come back to: the same control, or, when the key made its page again
    // (the sidebar's arrows do), the control of the same name.
    struct Expected {
        QPointer<QWidget> widget;
        QString name;
        QString text;
        explicit Expected(QWidget* w) : widget(w), name(w ? stopName(w) : QString()), text(ChainWalk::name(w)) {}
        bool matches(QWidget* w) const { return widget ? w == widget : (w && stopName(w) == name); }
    };

    // `key` from the focus lands on `wanted`.
    bool expectStep(Qt::Key key, const Expected& wanted, const QString& after)
    {
        QWidget* from = QApplication::focusWidget();
        press(key);
        QWidget* now = QApplication::focusWidget();
        if (wanted.matches(now))
            return true;
        fail(QStringLiteral("after %1, %2 from %3 went to %4, not to %5")
                 .arg(after, keyName(key), name(from), name(now), wanted.text));
        return false;
    }

    QWidget* tryKeysInList(QWidget* entry, QWidget* list)
    {
        press(Qt::Key_Tab);
        const Expected after(QApplication::focusWidget());
        press(Qt::Key_Backtab);
        press(Qt::Key_Backtab);
        const Expected before(QApplication::focusWidget());
        press(Qt::Key_Tab);
        if (QApplication::focusWidget() != entry)
            return QApplication::focusWidget() ? QApplication::focusWidget() : entry; // noted above
        QWidget* at = entry;
        bool tabFirst = true; // the first press after a key: Tab, then Shift+Tab, in turn
        for (const std::vector<Qt::Key>& keys : keysInList(list)) {
            QStringList names;
            for (Qt::Key key : keys) {
                press(key);
                names << keyName(key);
            }
            const QString what = names.join(QLatin1Char(',')) + QStringLiteral(" in ") + stopName(list);
            QWidget* moved = QApplication::focusWidget();
            if (!moved || rowKeyListAround(moved) != list) {
                fail(QStringLiteral("%1 took the focus from %2 to %3").arg(what, describe(at), name(moved)));
                at->setFocus(Qt::TabFocusReason);
                continue;
            }
            at = moved;
            const Expected back(moved);
            const auto there = [&](Qt::Key key) {
                return expectStep(key, key == Qt::Key_Tab ? after : before, what) &&
                       expectStep(key == Qt::Key_Tab ? Qt::Key_Backtab : Qt::Key_Tab, back, what);
            };
            const bool fine = tabFirst ? there(Qt::Key_Tab) && there(Qt::Key_Backtab)
                                       : there(Qt::Key_Backtab) && there(Qt::Key_Tab);
            tabFirst = !tabFirst;
            if (!fine)
                moved->setFocus(Qt::TabFocusReason);
        }
        return at;
    }
};
// One report of every failure of a walk (QtTest would cut a long message short).
bool noFailures(const QStringList& failures)
{
    for (const QString& failure : failures)
        qWarning().noquote() << failure;
    return failures.isEmpty();
}

// After mouse-only use the window shows no ring wherever the focus went; the next Tab
// draws one. Empty when so, else what went wrong.
QString noRingUntilTab(QWidget* window)
{
    QWidget* focus = QApplication::focusWidget();
    if (focus && showsKeyboardFocus(focus))
        return describe(focus) + QStringLiteral(" is ringed after mouse-only use");
    QTest::keyClick(focus ? focus : window, Qt::Key_Tab);
    QWidget* tabbed = QApplication::focusWidget();
    if (!tabbed || !showsKeyboardFocus(tabbed))
        return QStringLiteral("Tab drew no ring on ") + (tabbed ? describe(tabbed) : QStringLiteral("nothing"));
    return {};
}

// The alert shown now (the real one: a window-modal message box).
QMessageBox* openAlert()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            return box;
    return nullptr;
}

// The popup over the simulated world with the real virtual display service: a screen it
// makes or connects joins the display list (a new card above the quick card) as the
// system reports it, so the quick card is made again more than once per action.
struct RealVirtualPopup {
    PageTestEnv env;
    std::unique_ptr<VirtualDisplayService> service;
    std::unique_ptr<MenuBarExtraHost> host;
    MenuBarContentView* view = nullptr;
    QWidget* window = nullptr;

    bool open()
    {
        service = std::make_unique<VirtualDisplayService>(env.store(), env.coordinator().displayManager());
        env.coordinator().setVirtualDisplayService(service.get());
        env.coordinator().refreshAll();
        // The tray's popup, as a plain relaunch opens it: a popup is never the active
        // window, which is where a control made again lost the focus.
        MenuBarExtraHost::setSystemTrayAvailable(true);
        host = std::make_unique<MenuBarExtraHost>(
            [this](QWidget* parent) { return new MenuBarContentView(env.coordinator(), parent); }, QIcon());
        host->install();
        MenuBarExtraHost::setSystemTrayAvailable(std::nullopt);
        view = qobject_cast<MenuBarContentView*>(host->content());
        window = view->window();
        if (!(window->windowFlags() & Qt::Popup))
            return false;
        host->openForKeyboard();
        if (!QTest::qWaitForWindowExposed(window))
            return false;
        settle();
        return true;
    }

    // A key as the window system delivers it: to the window, which hands it to its
    // focused control (a popup's focus child, even when the application has no focus).
    void press(Qt::Key key) { QTest::keyClick(window->windowHandle(), key); }

    ~RealVirtualPopup()
    {
        host.reset();
        env.coordinator().setVirtualDisplayService(nullptr);
        if (service)
            service->destroyAllVirtualDisplays();
    }

    void settle()
    {
        for (int i = 0; i < 3; ++i) {
            env.settle();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    bool tabTo(const std::function<bool(QWidget*)>& found)
    {
        for (int i = 0; i < 200; ++i) {
            QWidget* focus = QApplication::focusWidget();
            if (focus && found(focus))
                return true;
            press(Qt::Key_Tab);
        }
        return false;
    }

    // Whether the whole of `widget` shows inside the list's viewport.
    bool inView(QWidget* widget) const
    {
        QScrollArea* list = view->cardScrollArea();
        if (!list->isAncestorOf(widget) || !widget->isVisible())
            return false;
        const QRect at(widget->mapTo(list->viewport(), QPoint(0, 0)), widget->size());
        return list->viewport()->rect().contains(at);
    }

    // What is wrong with the focus after an action on the control named `name` (of the
    // row `configId`, when given): empty when that control has it, ringed and in view.
    QString focusProblem(const QString& name, const QString& configId = QString()) const
    {
        QWidget* focus = QApplication::focusWidget();
        if (!focus)
            return QStringLiteral("no focus");
        if (focus->objectName() != name)
            return QStringLiteral("focus on ") + describe(focus);
        if (!configId.isEmpty() && keyAround(focus, "configId").toString() != configId)
            return QStringLiteral("focus on another row's ") + name;
        if (!showsKeyboardFocus(focus))
            return name + QStringLiteral(" has the focus but no ring");
        if (!inView(focus))
            return name + QStringLiteral(" is out of view");
        return {};
    }
};

} // namespace

class KeyboardFocusTests : public QObject {
    Q_OBJECT

private slots:
    void everyTabStopOfAPageShowsItself_data()
    {
        QTest::addColumn<int>("tab");
        for (SettingsTab t : kAllSettingsTabs)
            QTest::newRow(qPrintable(rawValue(t))) << int(t);
    }

    // From the sidebar once round the window, through the page.
    void everyTabStopOfAPageShowsItself()
    {
        QFETCH(int, tab);
        PageTestEnv env;
        const std::unique_ptr<SettingsWindow> window = env.openSettingsOnPage(QSize(1020, 680), tab);
        QVERIFY(window);
        auto* sidebar = window->findChild<QListWidget*>(QStringLiteral("sidebarList"));
        sidebar->setFocus(Qt::OtherFocusReason);
        const RoundReport report =
            tabRoundComparingPictures(window.get(), QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(report.stops >= 2); // at least the refresh button and back
        QVERIFY2(report.problems().isEmpty(), qPrintable(report.problems()));
        // For a person to look at: back on the sidebar, its focused row ringed.
        window->grab().save(folderForPictures() +
                            QStringLiteral("/tab-round-%1.png").arg(QString::fromLatin1(QTest::currentDataTag())));
        window->close();
    }

    void everyTabStopOfThePopupShowsItself()
    {
        RecordingAlerts alerts;
        Popup popup;
        QVERIFY(popup.open());
        QTest::keyClick(popup.window, Qt::Key_Tab);
        QVERIFY(QApplication::focusWidget());
        const RoundReport report = tabRoundComparingPictures(popup.window, QStringLiteral("popup"));
        QVERIFY(report.stops > 20);
        QVERIFY2(report.problems().isEmpty(), qPrintable(report.problems()));
    }

    // Every stop of the popup, with each card's all-modes panel opened by keyboard and a
    // live and a saved virtual screen in the quick card: Tab and Shift+Tab are each
    // other's way back, also after the arrows in each all-modes list; closed and opened
    // again, the popup's round is the same.
    void everyStopOfThePopupTabsThereAndBack()
    {
        RecordingAlerts alerts;
        Popup popup;
        QVERIFY(popup.open());
        int panels = 0;
        for (DisplayCardView* card : popup.view->cards()) {
            auto* button = card->findChild<QWidget*>(QStringLiteral("allModesButton"));
            if (!button || button->isHidden())
                continue;
            QVERIFY(popup.tabTo([button](QWidget* w) { return w == button; }));
            QTest::keyClick(button, Qt::Key_Space);
            auto* panel = card->findChild<QWidget*>(QStringLiteral("allModesPanel"));
            QTRY_VERIFY(panel->isVisible() && panel->maximumHeight() == QWIDGETSIZE_MAX);
            popup.settle();
            ++panels;
        }
        QVERIFY(panels >= 2);

        ChainWalk first(QStringLiteral("popup"));
        first.walk();
        QPointer<QWidget> start = QApplication::focusWidget();
        QVERIFY(start);
        // Closed as by a click elsewhere, then opened again.
        popup.host->hidePopup();
        QWidget elsewhere;
        elsewhere.show();
        QTRY_VERIFY(elsewhere.isActiveWindow());
        popup.host->showPopup();
        QTRY_VERIFY(popup.window->isActiveWindow());
        popup.settle();
        if (QApplication::focusWidget() != start)
            start->setFocus(Qt::TabFocusReason);
        ChainWalk again(QStringLiteral("popup opened again"));
        again.walk();

        QStringList failures = first.failures + again.failures;
        if (again.stops != first.stops)
            failures << QStringLiteral("the round changed when the popup opened again:\n  %1\n  %2")
                            .arg(first.stops.join(QStringLiteral(", ")), again.stops.join(QStringLiteral(", ")));
        const auto lists = std::count_if(first.stops.begin(), first.stops.end(), [](const QString& s) {
            return s.endsWith(QStringLiteral("/allModesScroll"));
        });
        if (first.stops.size() < 20 || lists < 2)
            failures << QStringLiteral("the round missed stops: ") + first.stops.join(QStringLiteral(", "));
        QVERIFY2(noFailures(failures), "Tab and Shift+Tab lose their way (listed above)");
    }

    void everyStopOfAPageTabsThereAndBack_data() { everyTabStopOfAPageShowsItself_data(); }

    // From the sidebar once round each settings page, the displays page's mode table and
    // the sidebar's own arrows included.
    void everyStopOfAPageTabsThereAndBack()
    {
        QFETCH(int, tab);
        PageTestEnv env;
        const std::unique_ptr<SettingsWindow> window = env.openSettingsOnPage(QSize(1020, 680), tab);
        QVERIFY(window);
        window->findChild<QListWidget*>(QStringLiteral("sidebarList"))->setFocus(Qt::TabFocusReason);
        ChainWalk walk(QString::fromLatin1(QTest::currentDataTag()));
        walk.walk();
        QVERIFY(walk.stops.size() >= 2);
        if (tab == int(SettingsTab::displays))
            QVERIFY(std::any_of(walk.stops.begin(), walk.stops.end(),
                                [](const QString& s) { return s.endsWith(QStringLiteral("modeTable")); }));
        QVERIFY2(noFailures(walk.failures), "Tab and Shift+Tab lose their way (listed above)");
        window->close();
    }

    void tabShowsEveryStopOfAPageWhole_data() { everyTabStopOfAPageShowsItself_data(); }

    // From the sidebar once round each page by Tab: every stop the page scrolls shows whole
    // (one longer than the view from its top), text boxes, whose text cursor alone Qt
    // scrolls to, included.
    void tabShowsEveryStopOfAPageWhole()
    {
        QFETCH(int, tab);
        PageTestEnv env;
        const std::unique_ptr<SettingsWindow> window = env.openSettingsOnPage(QSize(1020, 680), tab);
        QVERIFY(window);
        QWidget* start = window->findChild<QListWidget*>(QStringLiteral("sidebarList"));
        start->setFocus(Qt::TabFocusReason);
        QStringList cut;
        for (int i = 0; i < 300; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCoreApplication::processEvents(); // the second scroll, once the layouts settled
            QWidget* focus = QApplication::focusWidget();
            QVERIFY(focus);
            if (focus == start)
                break;
            for (QWidget* w = focus->parentWidget(); w && !w->isWindow(); w = w->parentWidget()) {
                auto* area = qobject_cast<QScrollArea*>(w);
                if (!area || !area->widget() || !area->widget()->isAncestorOf(focus))
                    continue;
                const QRect view = area->viewport()->rect();
                const QRect at(focus->mapTo(area->viewport(), QPoint(0, 0)), focus->size());
                const bool longer = at.height() > view.height();
                if (longer ? !(at.top() >= 0 && at.bottom() > view.bottom()) : !view.contains(at))
                    cut << QStringLiteral("%1 at %2,%3 %4x%5 in a view of %6x%7")
                               .arg(describe(focus))
                               .arg(at.x())
                               .arg(at.y())
                               .arg(at.width())
                               .arg(at.height())
                               .arg(view.width())
                               .arg(view.height());
            }
        }
        QVERIFY2(QApplication::focusWidget() == start, "the round did not come back to the sidebar");
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1Char('\n'))));
        window->close();
    }

    // Focus moved down the popup's list brings the control into view, and back up again.
    void tabScrollsTheFocusedControlIntoView()
    {
        RecordingAlerts alerts;
        Popup popup;
        QVERIFY(popup.open());
        QScrollArea* list = popup.view->cardScrollArea();
        QVERIFY(list->verticalScrollBar()->maximum() > 0); // the list is longer than its area
        const auto inView = [list](QWidget* w) {
            const QRect at(w->mapTo(list->viewport(), QPoint(0, 0)), w->size());
            return list->viewport()->rect().contains(at);
        };
        QStringList outOfView;
        QTest::keyClick(popup.window, Qt::Key_Tab);
        for (int i = 0; i < 120; ++i) {
            QWidget* focus = QApplication::focusWidget();
            QVERIFY(focus);
            if (list->isAncestorOf(focus) && !inView(focus))
                outOfView << describe(focus);
            QTest::keyClick(focus, i < 60 ? Qt::Key_Tab : Qt::Key_Backtab);
        }
        QVERIFY2(outOfView.isEmpty(), qPrintable(outOfView.join(QLatin1Char('\n'))));
    }

    // A click on a tile or a chip focuses it without a ring (it would read as "selected");
    // Tab to the same control draws the ring.
    void theRingFollowsTheKeyboardNotAClick_data()
    {
        QTest::addColumn<QString>("control");
        QTest::newRow("preset tile") << QStringLiteral("preset:16:9 4K");
        QTest::newRow("mode chip") << QStringLiteral("chipApply");
        QTest::newRow("slider") << QStringLiteral("brightnessRow");
    }

    void theRingFollowsTheKeyboardNotAClick()
    {
        QFETCH(QString, control);
        RecordingAlerts alerts;
        Popup popup;
        QVERIFY(popup.open());
        QWidget* target = popup.view->card(2)->findChild<QWidget*>(control);
        if (!target)
            target = popup.view->findChild<QWidget*>(control);
        QVERIFY(target);
        if (auto* row = qobject_cast<GlassSliderRow*>(target))
            target = row->slider();
        popup.view->cardScrollArea()->ensureWidgetVisible(target);
        popup.settle();

        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(target->width() / 2, target->height() / 2));
        popup.settle();
        QCOMPARE(QApplication::focusWidget(), target);
        const QImage clicked = target->grab().toImage();
        target->clearFocus();
        const QImage unfocused = target->grab().toImage();
        QVERIFY2(clicked == unfocused, "a click drew the focus ring");

        QVERIFY(popup.tabTo([target](QWidget* w) { return w == target; }));
        const QImage tabbed = target->grab().toImage();
        QVERIFY2(tabbed != unfocused, "Tab drew no focus ring");
        target->grab().save(folderForPictures() + QStringLiteral("/focus-ring-%1.png").arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))));
    }

    // 设为主屏 clicked on the arrangement page: the button turns into 当前主屏 and is
    // disabled, and Qt hands its focus on down the window. That was no keyboard's doing.
    void noRingWhereTheFocusGoesFromAClickedButtonDisabled()
    {
        PageTestEnv env;
        const std::unique_ptr<SettingsWindow> window =
            env.openSettingsOnPage(QSize(1020, 680), int(SettingsTab::arrangement));
        QVERIFY(window);
        auto* main = window->findChild<QPushButton*>(QStringLiteral("inspectorMainButton"));
        QVERIFY(main && main->isEnabled() && main->isVisible());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); // keys before: the click decides
        QTest::mouseClick(main, Qt::LeftButton);
        env.settle();
        QTRY_VERIFY(!main->isEnabled());
        QVERIFY(env.display(2).isMain);
        const QString problem = noRingUntilTab(window.get());
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // A saved virtual screen removed by its button: the row goes, and with it the focus.
    void noRingWhereTheFocusGoesFromAClickedRowRemoved()
    {
        PageTestEnv env;
        pagetest::FakeVirtualDisplays service;
        service.saved = {savedScreen(QStringLiteral("Wall"), false), savedScreen(QStringLiteral("Desk"), false)};
        env.coordinator().setVirtualDisplayService(&service);
        const std::unique_ptr<SettingsWindow> window =
            env.openSettingsOnPage(QSize(1020, 680), int(SettingsTab::virtualScreens));
        QVERIFY(window);
        auto* page = window->findChild<QWidget*>(QStringLiteral("VirtualScreensView"));
        auto* remove = page->findChild<QPushButton*>(QStringLiteral("removeButton"));
        QVERIFY(remove);
        page->findChild<QScrollArea*>()->ensureWidgetVisible(remove);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); // keys before: the click decides
        QTest::mouseClick(remove, Qt::LeftButton);
        env.settle();
        QCOMPARE(service.saved.size(), size_t(1));
        const QString problem = noRingUntilTab(window.get());
        window->close();
        env.coordinator().setVirtualDisplayService(nullptr);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // The popup's 设为主屏 pill fails and says so in an alert. Opened and closed by mouse,
    // the pill gets the focus back without a ring; opened by Space and closed by Return, the
    // ring comes back with it.
    void theRingAfterAnAlertIsAsBeforeIt_data()
    {
        QTest::addColumn<bool>("byKeyboard");
        QTest::newRow("mouse") << false;
        QTest::newRow("keyboard") << true;
    }

    void theRingAfterAnAlertIsAsBeforeIt()
    {
        QFETCH(bool, byKeyboard);
        Popup popup; // the real alert, no recorder
        QVERIFY(popup.open());
        popup.rig.topology.failWith = TopologyError::configurationFailed(1001);
        QPushButton* pill = popup.view->card(2)->findChild<QPushButton*>(QStringLiteral("mainDisplayPill"));
        QVERIFY(pill && pill->isEnabled());
        if (byKeyboard) {
            QVERIFY(popup.tabTo([pill](QWidget* w) { return w == pill; }));
            QTest::keyClick(pill, Qt::Key_Space);
        } else {
            QTest::keyClick(popup.window, Qt::Key_Tab); // keys before: the click decides
            popup.view->cardScrollArea()->ensureWidgetVisible(pill);
            QTest::mouseClick(pill, Qt::LeftButton);
        }
        QTRY_VERIFY(openAlert());
        QMessageBox* box = openAlert();
        QTRY_VERIFY(box->isActiveWindow());
        if (byKeyboard)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        else
            QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
        QTRY_VERIFY(!openAlert());
        // The window system gives the keys back to the popup (the offscreen one is told to).
        popup.window->activateWindow();
        QTRY_VERIFY(popup.window->isActiveWindow());
        popup.settle();
        QCOMPARE(QApplication::focusWidget(), pill);
        if (byKeyboard) {
            QVERIFY(showsKeyboardFocus(pill));
        } else {
            const QString problem = noRingUntilTab(popup.window);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        }
    }

    // Space on a chip's star: the chips are made again (the favourite moves to the front)
    // and the focus stays on that mode's star, ring and all; Space again takes it back.
    void focusStaysOnTheStarPressed()
    {
        RecordingAlerts alerts;
        Popup popup;
        QVERIFY(popup.open());
        DisplayCardView* card = popup.view->card(2);
        // The star of the third chip (not the current mode, not a favourite yet).
        const QList<QWidget*> chips = card->findChildren<QWidget*>(QStringLiteral("modeChip"));
        QVERIFY(chips.size() >= 3);
        QVERIFY(popup.tabTo([card](QWidget* w) {
            return w->objectName() == QLatin1String("chipFavorite") && card->isAncestorOf(w) &&
                   keyAround(w, "modeId") == card->findChildren<QWidget*>(QStringLiteral("modeChip")).at(2)->property("modeId");
        }));
        const QVariant mode = keyAround(QApplication::focusWidget(), "modeId");
        const std::vector<DisplayModeInfo> modes = monitorModes();
        const auto info = std::find_if(modes.begin(), modes.end(),
                                       [&](const DisplayModeInfo& m) { return m.id == mode.toString(); });
        QVERIFY(info != modes.end());
        for (bool starred : {true, false}) {
            QPointer<QWidget> pressed = QApplication::focusWidget();
            QTest::keyClick(pressed, Qt::Key_Space);
            popup.settle();
            const auto favorites = popup.rig.store->settings(card->display().persistentKey).favoriteModeNumbers;
            QCOMPARE(std::count(favorites.begin(), favorites.end(), info->modeNumber), starred ? 1 : 0);
            QVERIFY(!pressed); // the chips were made again
            QWidget* focus = QApplication::focusWidget();
            QVERIFY(focus);
            QCOMPARE(focus->objectName(), QStringLiteral("chipFavorite"));
            QCOMPARE(keyAround(focus, "modeId"), mode);
            QVERIFY(showsKeyboardFocus(focus));
            // For a person to look at: the card with the star that keeps the focus.
            card->grab().save(folderForPictures() +
                              QStringLiteral("/focus-kept-star-%1.png").arg(starred ? "on" : "off"));
        }
    }

    // By keyboard alone with the real service, in the tray's popup: Space twice on a preset
    // tile makes two screens (their cards push the quick card down), Tab to the first
    // row's 断开, Space, Space (连接), Space, then delete both rows: after every rebuild
    // the pressed control (or its neighbour) keeps the focus, ringed and in view, and the
    // next key acts on it.
    void theVirtualQuickCardKeepsTheFocusThroughTheRealService()
    {
        RecordingAlerts alerts;
        RealVirtualPopup popup;
        QVERIFY(popup.open());
        const auto picture = [&](const QString& step) {
            popup.window->grab().save(folderForPictures() + QStringLiteral("/virtual-quick-focus-%1.png").arg(step));
        };
        const QString tileName = QStringLiteral("preset:16:9 1080p");
        QVERIFY(popup.tabTo([&](QWidget* w) { return w->objectName() == tileName; }));
        const size_t displays = popup.env.coordinator().displays().size();

        QString problem;
        for (size_t made = 1; made <= 2; ++made) {
            popup.press(Qt::Key_Space);
            popup.settle();
            QCOMPARE(popup.service->configs().size(), made);
            QCOMPARE(popup.env.coordinator().displays().size(), displays + made);
            picture(QStringLiteral("1-created-%1").arg(made));
            problem = popup.focusProblem(tileName);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        }

        const QString id = popup.service->configs().front().id.toString(QUuid::WithoutBraces).toUpper();
        QVERIFY(popup.tabTo([&](QWidget* w) {
            return w->objectName() == QLatin1String("connectButton") && keyAround(w, "configId") == id;
        }));
        for (const bool connected : {false, true, false}) {
            popup.press(Qt::Key_Space);
            popup.settle();
            QCOMPARE(popup.service->configs().front().isConnected, connected);
            QCOMPARE(popup.env.coordinator().displays().size(), connected ? displays + 2 : displays + 1);
            picture(connected ? QStringLiteral("3-connected") : QStringLiteral("2-disconnected"));
            problem = popup.focusProblem(QStringLiteral("connectButton"), id);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            QCOMPARE(qobject_cast<QAbstractButton*>(QApplication::focusWidget())->text(),
                     connected ? QStringLiteral("断开") : QStringLiteral("连接"));
        }

        // Tab goes on from the row's button, not from the popup's top. Deleting a row
        // hands the focus to the row now in its place; deleting the last one, to the
        // control before the list, where Space makes a screen again.
        popup.press(Qt::Key_Tab);
        problem = popup.focusProblem(QStringLiteral("deleteButton"), id);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const QString second = popup.service->configs().back().id.toString(QUuid::WithoutBraces).toUpper();
        popup.press(Qt::Key_Space);
        popup.settle();
        QCOMPARE(popup.service->configs().size(), size_t(1));
        picture(QStringLiteral("4-deleted"));
        problem = popup.focusProblem(QStringLiteral("deleteButton"), second);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        popup.press(Qt::Key_Space);
        popup.settle();
        QVERIFY(popup.service->configs().empty());
        const QString lastTile = QStringLiteral("preset:") + quickVirtualPresets().back().title;
        problem = popup.focusProblem(lastTile);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        popup.press(Qt::Key_Space);
        popup.settle();
        QCOMPARE(popup.service->configs().size(), size_t(1));
        QCOMPARE(popup.service->configs().front().width, quickVirtualPresets().back().width);
    }

    // Two screens made from the last tile put their rows at the bottom of the popup's list.
    // Tab from the tile down to the last row's 断开: every stop shows whole with its ring,
    // at once and once the popup has settled. Then the same keys while the rows and the
    // cards above them change (Space on the first row's 断开 with two Tabs right behind
    // it, in the same turn): the focus ends on the last row's button, wholly in view.
    void tabToTheLastRowShowsItWhole()
    {
        RecordingAlerts alerts;
        RealVirtualPopup popup;
        QVERIFY(popup.open());
        const QString tileName = QStringLiteral("preset:") + quickVirtualPresets().back().title;
        QVERIFY(popup.tabTo([&](QWidget* w) { return w->objectName() == tileName; }));
        for (int made = 0; made < 2; ++made) {
            popup.press(Qt::Key_Space);
            popup.settle();
        }
        QCOMPARE(popup.service->configs().size(), size_t(2));
        const auto idOf = [&](size_t i) {
            return popup.service->configs().at(i).id.toString(QUuid::WithoutBraces).toUpper();
        };
        const QString first = idOf(0);
        const QString last = idOf(1);

        const QStringList stops = {QStringLiteral("connectButton"), QStringLiteral("deleteButton"),
                                   QStringLiteral("connectButton")};
        const QStringList rows = {first, first, last};
        for (qsizetype i = 0; i < stops.size(); ++i) {
            popup.press(Qt::Key_Tab);
            QString problem = popup.focusProblem(stops[i], rows[i]);
            QVERIFY2(problem.isEmpty(), qPrintable(QStringLiteral("at once: ") + problem));
            popup.settle();
            problem = popup.focusProblem(stops[i], rows[i]);
            QVERIFY2(problem.isEmpty(), qPrintable(QStringLiteral("settled: ") + problem));
        }
        QCOMPARE(qobject_cast<QAbstractButton*>(QApplication::focusWidget())->text(), QStringLiteral("断开"));
        popup.window->grab().save(folderForPictures() + QStringLiteral("/virtual-quick-focus-last-row.png"));

        popup.press(Qt::Key_Backtab);
        popup.press(Qt::Key_Backtab);
        QCOMPARE(popup.focusProblem(QStringLiteral("connectButton"), first), QString());
        popup.press(Qt::Key_Space);
        popup.press(Qt::Key_Tab);
        popup.press(Qt::Key_Tab);
        popup.settle();
        QVERIFY(!popup.service->configs().front().isConnected);
        const QString problem = popup.focusProblem(QStringLiteral("connectButton"), last);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // 连接 on a saved virtual screen makes its row again (and brings a new display card):
    // the focus stays on the row's button, now 断开. Deleting a row hands the focus to
    // the same button of the row that takes its place.
    void focusStaysOnTheVirtualScreenRowPressed()
    {
        RecordingAlerts alerts;
        Popup popup;
        QVERIFY(popup.open());
        const QString wall = popup.rig.virtualDisplays.saved[0].id.toString(QUuid::WithoutBraces).toUpper();
        const QString desk = popup.rig.virtualDisplays.saved[1].id.toString(QUuid::WithoutBraces).toUpper();
        QVERIFY(popup.tabTo([&](QWidget* w) {
            return w->objectName() == QLatin1String("connectButton") && keyAround(w, "configId") == wall;
        }));
        const size_t cards = popup.rig.coordinator->displays().size();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        popup.settle();
        QCOMPARE(popup.rig.coordinator->displays().size(), cards + 1);
        QTRY_VERIFY(popup.view->card(popup.rig.virtualDisplays.live.at(popup.rig.virtualDisplays.saved[0].id)));
        popup.settle();
        auto* focus = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        QVERIFY(focus);
        QCOMPARE(focus->objectName(), QStringLiteral("connectButton"));
        QCOMPARE(keyAround(focus, "configId").toString(), wall);
        QCOMPARE(focus->text(), QStringLiteral("断开"));

        QTest::keyClick(focus, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("deleteButton"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        popup.settle();
        QCOMPARE(popup.rig.virtualDisplays.saved.size(), size_t(1));
        QWidget* next = QApplication::focusWidget();
        QVERIFY(next);
        QCOMPARE(next->objectName(), QStringLiteral("deleteButton"));
        QCOMPARE(keyAround(next, "configId").toString(), desk);
    }
};

VELMORA_APP_TEST_MAIN(KeyboardFocusTests)
#include "KeyboardFocusTests.moc"
