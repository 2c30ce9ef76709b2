// The keys and HUD page: recording shortcuts through the application-wide key filter,
// enabling, clearing and resetting them (and what is registered), the media-key and
// HUD settings, the HUD test and the accessibility card.
#include "AppTestMain.h"
#include "FeaturePageFakes.h"
#include "MenuBarTestRig.h"

#include "Settings/KeysOSDSettingsView.h"
#include "Shell/AppShell.h"
#include "Theme/Formatters.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>

using namespace velmora;
using namespace velmora::app;
using namespace velmora::apptest;

namespace {

// Four rounds of event processing, so that events posted while earlier events were handled
// (deferred layout, redraws, queued slots) are also delivered before a test checks the page.
void settle()
{
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
}

// Rows are found by the object name "hotkeyRow_" followed by the action's raw value. The result is
// null when no such row exists.
QWidget* row(QWidget& page, HotkeyAction action)
{
    return page.findChild<QWidget*>(QStringLiteral("hotkeyRow_") + rawValue(action));
}

// The row pointer is dereferenced unchecked, so an action without a row crashes the test instead
// of failing a comparison. The named child is searched only inside that row, so same-named
// controls in other rows never match.
template <typename T>
T* inRow(QWidget& page, HotkeyAction action, const char* name)
{
    return row(page, action)->findChild<T*>(QString::fromLatin1(name));
}

// Expected values in the comparisons read as (action, key code, modifier flags, enabled), in the
// same order as the store's fields.
HotkeyBinding binding(HotkeyAction action, uint32_t key, uint32_t modifiers, bool enabled)
{
    HotkeyBinding b;
    b.action = action;
    b.keyCode = key;
    b.modifiers = modifiers;
    b.enabled = enabled;
    return b;
}

} // namespace

// Each test gets a fresh rig and platform recorder from init, and they are released in cleanup.
// The fake hotkey service is a plain member that only some tests attach to the coordinator, so the
// other tests run with the service slot empty.
class KeysOSDPageTests : public QObject {
    Q_OBJECT

    std::unique_ptr<CoordinatorRig> rig;
    std::unique_ptr<PagePlatformRecorder> platform;
    FakeHotkeyOSD hotkeys;

    // The page is shown before use because isVisible checks depend on it: under a hidden parent
    // every child reports not visible. The tall size gives the rows room to be laid out.
    std::unique_ptr<KeysOSDSettingsView> makePage()
    {
        auto page = std::make_unique<KeysOSDSettingsView>(*rig->coordinator);
        page->resize(900, 1400);
        page->show();
        settle();
        return page;
    }
    // Returns a copy of the store's bindings in stored order, so each call reflects the store
    // after the latest click.
    std::vector<HotkeyBinding> stored() const { return rig->store->config().hotkeyBindings; }

private slots:
    // A single built-in display with ID 1 is selected. The HUD test later expects its request to
    // target display 1.
    void init()
    {
        platform = std::make_unique<PagePlatformRecorder>();
        rig = std::make_unique<CoordinatorRig>();
        rig->setDisplays({makeDisplay(1, DisplayConnectionKind::builtIn, QStringLiteral("Built-in"), true)});
        rig->coordinator->setSelectedDisplayID(1);
        // The fake outlives single tests, so it is reassigned from a default one to drop whatever
        // the previous test recorded in it.
        hotkeys = FakeHotkeyOSD();
    }
    // The rig is released before the recorder, the reverse of their creation order in init.
    void cleanup()
    {
        rig.reset();
        platform.reset();
    }

    // Columns are the Qt key, the Qt modifiers, the auto-repeat flag, the expected kind, and, for
    // record rows only, the expected virtual key code and modifier flags. Zeros in cancel and
    // ignore rows are never checked.
    void keyPressesClassify_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("autoRepeat");
        QTest::addColumn<int>("kind");
        QTest::addColumn<uint>("code");
        QTest::addColumn<uint>("flags");
        const int record = int(RecordedKeyKind::record), ignore = int(RecordedKeyKind::ignore);
        QTest::newRow("option-command B") << int(Qt::Key_B) << int(Qt::AltModifier | Qt::MetaModifier) << false
                                          << record << 11u << 0x180000u;
        QTest::newRow("control-option-command F1")
            << int(Qt::Key_F1) << int(Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier) << false << record
            << 122u << 0x1C0000u;
        // Key code 0 is a real key and must still be recorded, so a zero code cannot mean "nothing
        // recorded".
        QTest::newRow("A is key code 0") << int(Qt::Key_A) << int(Qt::ShiftModifier) << false << record << 0u
                                         << 0x20000u;
        // The keypad modifier contributes no flags: the expected flags are 0 even though Qt
        // reports KeypadModifier.
        QTest::newRow("keypad flag dropped") << int(Qt::Key_5) << int(Qt::KeypadModifier) << false << record << 23u
                                             << 0u;
        // Escape cancels even with a modifier held, so recording always has a way out.
        QTest::newRow("escape cancels") << int(Qt::Key_Escape) << int(Qt::MetaModifier) << false
                                        << int(RecordedKeyKind::cancel) << 0u << 0u;
        // Modifier keys and caps lock pressed alone are ignored, so recording keeps waiting for a
        // real key.
        QTest::newRow("shift alone") << int(Qt::Key_Shift) << int(Qt::ShiftModifier) << false << ignore << 0u << 0u;
        QTest::newRow("meta alone") << int(Qt::Key_Meta) << int(Qt::MetaModifier) << false << ignore << 0u << 0u;
        QTest::newRow("caps lock alone") << int(Qt::Key_CapsLock) << 0 << false << ignore << 0u << 0u;
        // Auto-repeat is ignored even for a key that records otherwise, so a held key cannot
        // record twice.
        QTest::newRow("auto-repeat") << int(Qt::Key_B) << 0 << true << ignore << 0u << 0u;
        // A Qt key with no virtual key mapping is ignored rather than recorded as code 0.
        QTest::newRow("no virtual key") << int(Qt::Key_MediaPlay) << 0 << false << ignore << 0u << 0u;
    }
    void keyPressesClassify()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, autoRepeat);
        QFETCH(int, kind);
        QFETCH(uint, code);
        QFETCH(uint, flags);
        // Only record results have their code and flags compared, because the other kinds carry
        // none.
        const RecordedKey r = classifyKeyPress(key, Qt::KeyboardModifiers(modifiers), autoRepeat);
        QCOMPARE(int(r.kind), kind);
        if (r.kind == RecordedKeyKind::record) {
            QCOMPARE(r.keyCode, uint32_t(code));
            QCOMPARE(r.modifiers, uint32_t(flags));
        }
    }

    // Clicks on the rows keep the page where it is (a control that hides or is disabled
    // after its click would hand the keyboard focus on, and the scroll area would scroll
    // to the next control), so the next click lands on the row the person aimed at.
    void clicksOnTheRowsLeaveThePageWhereItIs()
    {
        rig->coordinator->setHotkeyOSDService(&hotkeys);
        rig->coordinator->updateAppConfig([](AppConfig& c) {
            // Three enabled bindings give those rows visible clear buttons and clickable toggles.
            for (HotkeyAction a : {HotkeyAction::volumeUp, HotkeyAction::volumeDown, HotkeyAction::muteToggle})
                c.hotkeyBindings.push_back(binding(a, 11, 0x100000, true));
        });
        auto page = std::make_unique<KeysOSDSettingsView>(*rig->coordinator);
        // At 500 pixels the page must scroll, which the test needs.
        page->resize(900, 500);
        page->show();
        page->activateWindow(); // clicks give focus as in the settings window
        // Without an active window, clicks would not move keyboard focus the way they do in the
        // settings window. That focus move is the behaviour under test.
        QVERIFY2(QTest::qWaitForWindowActive(page.get(), 60000), "the page's window never became active");
        settle();
        // The result is in page coordinates, which depend on the current scroll position.
        const auto centre = [&](HotkeyAction a, const char* name) {
            QWidget* w = inRow<QWidget>(*page, a, name);
            return w->mapTo(page.get(), w->rect().center());
        };
        // Scrolled so that the volume-down row is the last one wholly in view.
        QScrollBar* bar = page->findChild<QScrollArea*>("pageScroll")->verticalScrollBar();
        // Puts the volume-down clear button's centre 40 pixels above the page's bottom edge. For
        // example, with that centre at y 700 and a height of 500, the bar is set to 700 − 460 =
        // 240.
        bar->setValue(centre(HotkeyAction::volumeDown, "clearButton").y() - (page->height() - 40));
        settle();
        const int scrolled = bar->value();
        // The bar must sit strictly inside its range, so a jump in either direction would show.
        QVERIFY(scrolled > 0 && scrolled < bar->maximum());
        // Where the controls are on the screen before any click.
        const QPoint toggleUp = centre(HotkeyAction::volumeUp, "enabledToggle");
        const QPoint clearUp = centre(HotkeyAction::volumeUp, "clearButton");
        const QPoint recordDown = centre(HotkeyAction::volumeDown, "recordButton");
        const QPoint clearDown = centre(HotkeyAction::volumeDown, "clearButton");
        // Clicks whatever widget lies under the point at that moment, so any scroll would send the
        // click to a different control. Returns the bar's value once events have settled.
        const auto clickAt = [&](QPoint where) {
            QWidget* target = page->childAt(where);
            QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(page.get(), where));
            settle();
            return bar->value();
        };
        const auto storedActions = [&] {
            std::vector<HotkeyAction> actions;
            for (const HotkeyBinding& b : stored())
                actions.push_back(b.action);
            return actions;
        };
        // The first click starts recording volume-down, and the second click on the same button
        // stops it.
        QCOMPARE(clickAt(recordDown), scrolled);
        QCOMPARE(page->recordingAction(), std::optional<HotkeyAction>(HotkeyAction::volumeDown));
        QCOMPARE(clickAt(recordDown), scrolled);
        QVERIFY(!page->recordingAction());
        // Clearing volume-down removes it from the list and keeps the remaining order.
        QCOMPARE(clickAt(clearDown), scrolled);
        QCOMPARE(storedActions(), (std::vector<HotkeyAction>{HotkeyAction::volumeUp, HotkeyAction::muteToggle}));
        QCOMPARE(clickAt(toggleUp), scrolled);
        // volume-up is now first, because volume-down was removed and order is kept.
        QVERIFY(!stored().front().enabled);
        QCOMPARE(clickAt(clearUp), scrolled);
        QCOMPARE(storedActions(), std::vector<HotkeyAction>{HotkeyAction::muteToggle});
    }

    // A fresh rig starts with no bindings, so brightness-up is unset.
    void unsetRowShowsUnsetAndCanRecord()
    {
        auto page = makePage();
        const HotkeyAction a = HotkeyAction::brightnessUp;
        QVERIFY(inRow<QLabel>(*page, a, "unsetLabel")->isVisible());
        QVERIFY(!inRow<TechBadge>(*page, a, "shortcutBadge")->isVisible());
        QVERIFY(!inRow<QCheckBox>(*page, a, "enabledToggle")->isEnabled());
        QVERIFY(!inRow<QPushButton>(*page, a, "clearButton")->isVisible());
        QVERIFY(inRow<QPushButton>(*page, a, "recordButton")->isEnabled());
    }

    void recordingStoresTheShortcutThroughTheApplicationFilter()
    {
        rig->coordinator->setHotkeyOSDService(&hotkeys);
        auto page = makePage();
        const HotkeyAction a = HotkeyAction::brightnessUp;
        // Starting recording installs the application-wide key filter.
        QTest::mouseClick(inRow<QPushButton>(*page, a, "recordButton"), Qt::LeftButton);
        settle();
        QVERIFY(page->isKeyFilterInstalled());
        // While recording, the record button shows the prompt text in place of its label.
        QCOMPARE(inRow<QPushButton>(*page, a, "recordButton")->text(), QStringLiteral("请按下按键..."));

        // The press goes to another widget of the application; the filter takes it first.
        QLineEdit elsewhere;
        // A separate top-level line edit stands in for another window of the application.
        elsewhere.show();
        QTest::keyClick(&elsewhere, Qt::Key_Shift, Qt::ShiftModifier); // a modifier alone: still recording
        // Built by hand with its auto-repeat argument true, since the press must be flagged as a
        // repeat.
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_C, Qt::NoModifier, QStringLiteral("c"), true);
        QApplication::sendEvent(&elsewhere, &repeat); // an auto-repeat: still recording
        QVERIFY(page->recordingAction().has_value());
        QTest::keyClick(&elsewhere, Qt::Key_B, Qt::AltModifier | Qt::MetaModifier);
        settle();
        // The field's empty text proves the filter consumed the press.
        QVERIFY(elsewhere.text().isEmpty()); // the window never saw the key
        QVERIFY(!page->recordingAction());
        QVERIFY(!page->isKeyFilterInstalled());
        // Code 11 and flags 0x180000 match the "option-command B" row of the classify table. The
        // same single binding is what was last registered.
        QCOMPARE(stored(), std::vector<HotkeyBinding>{binding(a, 11, 0x180000, true)});
        QCOMPARE(hotkeys.registered.back(), std::vector<HotkeyBinding>{binding(a, 11, 0x180000, true)});
        QCOMPARE(inRow<TechBadge>(*page, a, "shortcutBadge")->text(), formatKeyShortcut(11, 0x180000));
        // Enabled bindings show a prominent badge. The toggle test checks that a disabled one does
        // not.
        QVERIFY(inRow<TechBadge>(*page, a, "shortcutBadge")->isProminent());

        // Keys reach windows again once recording ended.
        QTest::keyClick(&elsewhere, Qt::Key_X);
        QCOMPARE(elsewhere.text(), QStringLiteral("x"));
    }

    void theAKeyCanBeBoundAndCleared()
    {
        rig->coordinator->setHotkeyOSDService(&hotkeys);
        auto page = makePage();
        const HotkeyAction a = HotkeyAction::muteToggle;
        // Recording is started directly, and the key is sent to the page itself.
        page->startRecording(a);
        QTest::keyClick(page.get(), Qt::Key_A, Qt::ControlModifier);
        settle();
        // Control-A is expected to store code 0 with flags 0x40000.
        QCOMPARE(stored(), std::vector<HotkeyBinding>{binding(a, 0, 0x40000, true)});
        QVERIFY(inRow<TechBadge>(*page, a, "shortcutBadge")->isVisible());
        QVERIFY(!inRow<QLabel>(*page, a, "unsetLabel")->isVisible());
        QPushButton* clear = inRow<QPushButton>(*page, a, "clearButton");
        QVERIFY(clear->isVisible());

        QTest::mouseClick(clear, Qt::LeftButton);
        settle();
        // Removing the entry, rather than keeping it with code 0, matters because code 0 is the A
        // key itself.
        QVERIFY(stored().empty()); // removed, not zeroed
        // With no bindings left, the last service call is unregisterAll.
        QCOMPARE(hotkeys.calls.last(), QStringLiteral("unregisterAll"));
        QVERIFY(inRow<QLabel>(*page, a, "unsetLabel")->isVisible());
    }

    void escapeCancelsAndAnotherRowTakesOver()
    {
        auto page = makePage();
        page->startRecording(HotkeyAction::volumeUp);
        // Clicking another row's record button moves recording to that row without storing
        // anything.
        QTest::mouseClick(inRow<QPushButton>(*page, HotkeyAction::volumeDown, "recordButton"), Qt::LeftButton);
        QCOMPARE(page->recordingAction(), std::optional<HotkeyAction>(HotkeyAction::volumeDown));
        QTest::keyClick(page.get(), Qt::Key_Escape);
        settle();
        QVERIFY(!page->recordingAction());
        // Nothing was stored for either row.
        QVERIFY(stored().empty());
        // Pressing the recording row's button ends recording too.
        page->startRecording(HotkeyAction::volumeUp);
        QTest::mouseClick(inRow<QPushButton>(*page, HotkeyAction::volumeUp, "recordButton"), Qt::LeftButton);
        // Checked without settling, so the stop takes effect within the click.
        QVERIFY(!page->recordingAction());
        QVERIFY(!page->isKeyFilterInstalled());
    }

    void toggleOffKeepsTheBindingAndReRegisters()
    {
        rig->coordinator->updateAppConfig([](AppConfig& c) {
            c.hotkeyBindings = {binding(HotkeyAction::contrastUp, 1, 0x100000, true),
                                binding(HotkeyAction::contrastDown, 2, 0x100000, true)};
        });
        rig->coordinator->setHotkeyOSDService(&hotkeys);
        auto page = makePage();
        QTest::mouseClick(inRow<QCheckBox>(*page, HotkeyAction::contrastUp, "enabledToggle"), Qt::LeftButton);
        settle();
        // The binding stays in place and only its enabled flag flips.
        QCOMPARE(stored()[0], binding(HotkeyAction::contrastUp, 1, 0x100000, false));
        // The registered list drops the disabled binding and keeps the other.
        QCOMPARE(hotkeys.registered.back(),
                 std::vector<HotkeyBinding>{binding(HotkeyAction::contrastDown, 2, 0x100000, true)});
        TechBadge* badge = inRow<TechBadge>(*page, HotkeyAction::contrastUp, "shortcutBadge");
        QVERIFY(!badge->isProminent());
        QTest::mouseClick(inRow<QCheckBox>(*page, HotkeyAction::contrastDown, "enabledToggle"), Qt::LeftButton);
        // Disabling the last enabled binding leaves nothing to register.
        QCOMPARE(hotkeys.calls.last(), QStringLiteral("unregisterAll"));
    }

    void handEditedDuplicatesShowTheFirst()
    {
        rig->coordinator->updateAppConfig([](AppConfig& c) {
            c.hotkeyBindings = {binding(HotkeyAction::toggleXDR, 11, 0, true),
                                binding(HotkeyAction::toggleXDR, 12, 0x100000, true)};
        });
        auto page = makePage();
        // With duplicates for one action, the row shows the first in stored order.
        QCOMPARE(inRow<TechBadge>(*page, HotkeyAction::toggleXDR, "shortcutBadge")->text(), formatKeyShortcut(11, 0));
        QTest::mouseClick(inRow<QPushButton>(*page, HotkeyAction::toggleXDR, "clearButton"), Qt::LeftButton);
        settle();
        // The first goes; the later duplicate stays and now shows.
        QCOMPARE(stored(), std::vector<HotkeyBinding>{binding(HotkeyAction::toggleXDR, 12, 0x100000, true)});
        QCOMPARE(inRow<TechBadge>(*page, HotkeyAction::toggleXDR, "shortcutBadge")->text(),
                 formatKeyShortcut(12, 0x100000));
    }

    void resetAllEndsRecordingAndUnregisters()
    {
        rig->coordinator->updateAppConfig(
            [](AppConfig& c) { c.hotkeyBindings = {binding(HotkeyAction::brightnessDown, 3, 0, true)}; });
        rig->coordinator->setHotkeyOSDService(&hotkeys);
        auto page = makePage();
        // Recording is started on a row that has no binding, so reset must stop it independently
        // of any stored entry.
        page->startRecording(HotkeyAction::toggleStreamPiP);
        QTest::mouseClick(page->findChild<QPushButton*>("resetHotkeysButton"), Qt::LeftButton);
        settle();
        QVERIFY(!page->recordingAction());
        QVERIFY(!page->isKeyFilterInstalled());
        QVERIFY(stored().empty());
        QCOMPARE(hotkeys.calls.last(), QStringLiteral("unregisterAll"));
    }

    void mediaKeysRoutingAndHUDSettingsAreStored()
    {
        rig->coordinator->setHotkeyOSDService(&hotkeys);
        auto page = makePage();
        QCheckBox* media = page->findChild<QCheckBox*>("mediaKeysToggle");
        // Media keys start enabled.
        QVERIFY(media->isChecked());
        QTest::mouseClick(media, Qt::LeftButton);
        // Checked before settling, so the store and the tap follow the click at once.
        QVERIFY(!rig->store->config().mediaKeysEnabled);
        QCOMPARE(hotkeys.calls.last(), QStringLiteral("stopTap"));
        QTest::mouseClick(media, Qt::LeftButton); // not trusted: stored, tap refused, badge idle
        settle();
        QVERIFY(rig->store->config().mediaKeysEnabled);
        QCOMPARE(hotkeys.calls.last(), QStringLiteral("startTap"));
        // The fake reports no trust by default, so the tap stays idle even though the setting is
        // stored as on.
        QCOMPARE(page->findChild<TechBadge*>("tapBadge")->text(), QStringLiteral("未启动监听"));

        QTest::mouseClick(page->findChild<QCheckBox*>("routingToggle"), Qt::LeftButton);
        QVERIFY(!rig->store->config().routeMediaKeysToCursorDisplay);
        QTest::mouseClick(page->findChild<QCheckBox*>("showOSDToggle"), Qt::LeftButton);
        settle();
        QVERIFY(!rig->store->config().showOSD);
        GlassSliderRow* duration = page->findChild<GlassSliderRow*>("osdDurationSlider");
        // With the HUD off, the duration slider is disabled but still shows the stored 1.4 s.
        QVERIFY(!duration->isEnabled());
        QCOMPARE(duration->valueText(), QStringLiteral("1.4 秒"));

        // The HUD test runs whatever the setting, on the selected display.
        QTest::mouseClick(page->findChild<QPushButton*>("testOSDButton"), Qt::LeftButton);
        QCOMPARE(hotkeys.shown.size(), size_t(1));
        QCOMPARE(hotkeys.shown[0].symbol, QStringLiteral("sun.max.fill"));
        QCOMPARE(hotkeys.shown[0].title, QStringLiteral("Velmora 亮度测试"));
        // The test HUD uses a fixed value of 0.78 with the stored duration and the selected
        // display.
        QCOMPARE(hotkeys.shown[0].value, std::optional<double>(0.78));
        QCOMPARE(hotkeys.shown[0].displayID, std::optional<uint32_t>(1));
        QCOMPARE(hotkeys.shown[0].duration, 1.4);
    }

    void hudDurationSliderStoresTheDuration()
    {
        rig->coordinator->setHotkeyOSDService(&hotkeys);
        auto page = makePage();
        GlassSliderRow* duration = page->findChild<GlassSliderRow*>("osdDurationSlider");
        duration->slider()->setValue(20); // 0.5 s + 20 steps of 0.1 s
        // The store updates within setValue, but the row's text is only checked after settling.
        QCOMPARE(rig->store->config().osdDurationSeconds, 2.5);
        settle();
        QCOMPARE(duration->valueText(), QStringLiteral("2.5 秒"));
        QTest::mouseClick(page->findChild<QPushButton*>("testOSDButton"), Qt::LeftButton);
        QCOMPARE(hotkeys.shown.back().duration, 2.5);
        duration->slider()->setValue(duration->slider()->maximum());
        // By the step rule above, 4.0 is 0.5 s plus 35 steps.
        QCOMPARE(rig->store->config().osdDurationSeconds, 4.0);
        // At every position the store holds exactly the number the row shows.
        for (int position = duration->slider()->minimum(); position <= duration->slider()->maximum(); ++position) {
            duration->slider()->setValue(position);
            const double stored = rig->store->config().osdDurationSeconds;
            // Keeps the number before the space and drops the unit.
            const QString shown = duration->valueText().section(QLatin1Char(' '), 0, 0);
            // Exact equality on doubles, so a value built up by adding steps that lands on
            // something like 0.30000000000000004 fails. The message prints 17 significant digits
            // to make such drift visible.
            QVERIFY2(stored == shown.toDouble(), qPrintable(QStringLiteral("shows %1, stored %2").arg(shown).arg(stored, 0, 'g', 17)));
        }
    }

    void emptySlotStillStoresAndReportsTheHUDTest()
    {
        auto page = makePage();
        QTest::mouseClick(page->findChild<QPushButton*>("testOSDButton"), Qt::LeftButton);
        // Without a service, the HUD test reports through the coordinator's status message instead
        // of showing anything.
        QCOMPARE(rig->coordinator->statusMessage(),
                 std::optional<QString>(QStringLiteral("hotkeyOSDService 尚未接入，无法弹出系统 OSD 浮窗。")));
        page->startRecording(HotkeyAction::volumeUp);
        // Recording still stores without a service. Shift-Up gives code 126 with the same flags as
        // the Shift-A row.
        QTest::keyClick(page.get(), Qt::Key_Up, Qt::ShiftModifier);
        QCOMPARE(stored(), std::vector<HotkeyBinding>{binding(HotkeyAction::volumeUp, 126, 0x20000, true)});
    }

    void accessibilityCardFollowsTrust()
    {
        auto page = makePage();
        QPushButton* authorise = page->findChild<QPushButton*>("authoriseButton");
        QCOMPARE(authorise->text(), QStringLiteral("检查并授权"));
        // Untrusted and with no service, the click opens the accessibility settings pane through
        // the platform recorder.
        QTest::mouseClick(authorise, Qt::LeftButton);
        QCOMPARE(platform->opened, QStringList{QStringLiteral("url ") + accessibilitySettingsURL().toString()});

        // With the service the shown trust follows it at every redraw.
        rig->coordinator->setHotkeyOSDService(&hotkeys);
        hotkeys.trusted = true;
        // Trust is changed after the service is attached. Settling lets the page redraw and read
        // it.
        settle();
        QCOMPARE(authorise->text(), QStringLiteral("已授权"));
        QCOMPARE(page->findChild<SectionHeaderSlot*>("accessibilityHeader")->icon(),
                 QStringLiteral("checkmark.shield.fill"));
        QTest::mouseClick(authorise, Qt::LeftButton);
        QCOMPARE(platform->opened.size(), 1); // trusted: no settings pane
        // Once trusted, the click asks the service to check with a prompt instead of opening
        // another pane.
        QCOMPARE(hotkeys.calls.last(), QStringLiteral("check prompt=1"));
    }

    void theAccessibilityPaneIsAskedOfTheShell()
    {
        // Everything answered by the recorder except the link, which takes the app's own way.
        platform.reset();
        FeaturePagePlatformOverride untrusted;
        untrusted.platform().isProcessTrusted = [] { return false; };
        untrusted.platform().isProcessTrustedWithPrompt = [](bool) { return false; };
        // The shell is shared across tests, so its earlier requests are cleared first.
        AppShell::shared().resetRequests();
        auto page = makePage();
        QTest::mouseClick(page->findChild<QPushButton*>("authoriseButton"), Qt::LeftButton);
        QCOMPARE(AppShell::shared().requests().openedSystemSettings, std::vector<QUrl>{accessibilitySettingsURL()});
    }

    void goingAwayEndsRecording()
    {
        auto page = makePage();
        page->startRecording(HotkeyAction::brightnessUp);
        // Hiding the page ends recording and removes the filter immediately.
        page->hide();
        QVERIFY(!page->isKeyFilterInstalled());
        page->startRecording(HotkeyAction::brightnessUp);
        page.reset(); // destroyed while recording: the filter leaves with it
        QLineEdit field;
        // A key reaching a new field shows that destroying the page mid-recording took the filter
        // away with it.
        field.show();
        QTest::keyClick(&field, Qt::Key_Q);
        QCOMPARE(field.text(), QStringLiteral("q"));
    }
};

// The moc include is needed because the Q_OBJECT class is declared in this .cpp file.
VELMORA_APP_TEST_MAIN(KeysOSDPageTests)
#include "KeysOSDPageTests.moc"
