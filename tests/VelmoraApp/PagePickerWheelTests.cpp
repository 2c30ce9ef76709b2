// A mouse wheel turned over the settings pages' drop-down pickers, in the real settings
// window at its minimum size, the way a person scrolls a page: a picker applies what
// it picks at once (a dimming mode, an input source, a mirror), so the wheel must
// scroll the page past it and pick nothing, store nothing and send nothing to a monitor.
// And the keyboard alone on every page: Tab walks the page top to bottom and stops at
// every slider, whose arrow keys store what a drag would, and at every action of the
// short lists made of real buttons, each drawn focused and pressed by Space.
#include "AppFakes.h"
#include "AppTestMain.h"
#include "KeyboardInput.h"
#include "PageTestEnv.h"
#include "WheelInput.h"

#include "Platform/Sim/DdcMonitor.h"
#include "Settings/SettingsRootView.h"
#include "Settings/SettingsTab.h"
#include "Settings/SettingsWindow.h"
#include "Theme/GlassComponents.h"

#include <QComboBox>
#include <QListWidget>
#include <QSlider>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>

#include <map>
#include <memory>

using namespace velmora;
using namespace velmora::app;
using pagetest::PageTestEnv;

namespace {

QScrollArea* scrollAreaAround(QWidget* widget)
{
    for (QWidget* p = widget->parentWidget(); p; p = p->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(p))
            return area;
    return nullptr;
}

// One row per page, with what `perPage` names for it (an empty value for the others).
template <typename T>
void rowPerPage(const std::map<SettingsTab, T>& perPage)
{
    for (SettingsTab t : kAllSettingsTabs) {
        const auto it = perPage.find(t);
        QTest::newRow(qPrintable(rawValue(t))) << int(t) << (it == perPage.end() ? T() : it->second);
    }
}

} // namespace

class PagePickerWheelTests : public QObject {
    Q_OBJECT

private slots:
    // Every drop-down of every page is listed: a page with a new one fails here until
    // the new picker is added to the table (and so checked).
    void wheelOverAPickerChangesNothing_data()
    {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QStringList>("pickers");
        const std::map<SettingsTab, QStringList> pickers = {
            {SettingsTab::displays, {QStringLiteral("refreshRatePicker")}},
            {SettingsTab::virtualScreens, {QStringLiteral("presetPicker")}},
            {SettingsTab::brightnessColor,
             {QStringLiteral("dimmingModePicker"), QStringLiteral("inputSourcePicker"), QStringLiteral("vcpCodePicker")}},
            {SettingsTab::arrangement, {QStringLiteral("mirrorPicker")}},
        };
        rowPerPage(pickers);
    }

    void wheelOverAPickerChangesNothing()
    {
        QFETCH(int, tab);
        QFETCH(QStringList, pickers);
        PageTestEnv env;
        const std::unique_ptr<SettingsWindow> opened = env.openSettingsOnPage(QSize(960, 640), tab);
        QVERIFY(opened);
        SettingsWindow& window = *opened;
        QWidget* page = window.rootView().currentPage();

        QStringList found;
        for (QComboBox* box : page->findChildren<QComboBox*>())
            found << box->objectName();
        found.sort();
        pickers.sort();
        QCOMPARE(found, pickers);

        const QJsonObject config = env.configFile();
        const std::vector<DisplayInfo> displays = env.coordinator().displays();
        std::map<uint32_t, std::map<uint8_t, uint16_t>> monitors;
        for (uint32_t id : env.world().displayIDs())
            if (auto monitor = env.world().ddcMonitor(id))
                monitors[id] = monitor->currentValues();

        for (const QString& name : pickers) {
            auto* picker = page->findChild<QComboBox*>(name);
            QVERIFY2(picker->isVisible() && picker->isEnabled(), qPrintable(name));
            QScrollArea* scroll = scrollAreaAround(picker);
            QVERIFY(scroll);
            scroll->ensureWidgetVisible(picker);
            QCoreApplication::processEvents();
            QScrollBar* bar = scroll->verticalScrollBar();
            const int scrolled = bar->value();
            const int index = picker->currentIndex();
            // The direction in which a plain combo box would pick another entry.
            const int notches = index + 1 < picker->count() ? -1 : 1;
            velmora::apptest::turnWheel(picker, picker->rect().center(), notches);
            env.settle();
            QCoreApplication::processEvents();
            QVERIFY2(picker->currentIndex() == index, qPrintable(name + QStringLiteral(" picked by the wheel")));
            if (notches < 0 ? scrolled < bar->maximum() : scrolled > bar->minimum())
                QVERIFY2(bar->value() != scrolled, qPrintable(name + QStringLiteral(": the page did not scroll")));
        }

        QCOMPARE(env.configFile(), config);
        QVERIFY(env.coordinator().displays() == displays);
        for (const auto& [id, values] : monitors)
            QVERIFY2(env.world().ddcMonitor(id)->currentValues() == values, qPrintable(QString::number(id)));
        window.close();
    }

    void keyboardAloneWalksThePageAndMovesItsSliders_data()
    {
        QTest::addColumn<int>("tab");
        // A slider row the page has for display 2, and whether Right on it is checked in
        // the store ("" for pages without sliders).
        QTest::addColumn<QString>("slider");
        const std::map<SettingsTab, QString> sliders = {
            {SettingsTab::brightnessColor, QStringLiteral("brightnessSlider")},
            {SettingsTab::keysOSD, QStringLiteral("osdDurationSlider")},
            {SettingsTab::streaming, QStringLiteral("opacitySlider")},
        };
        rowPerPage(sliders);
    }

    void keyboardAloneWalksThePageAndMovesItsSliders()
    {
        QFETCH(int, tab);
        QFETCH(QString, slider);
        PageTestEnv env;
        const std::unique_ptr<SettingsWindow> opened = env.openSettingsOnPage(QSize(1020, 680), tab);
        QVERIFY(opened);
        SettingsWindow& window = *opened;
        QWidget* page = window.rootView().currentPage();

        // From the sidebar, once round the window.
        auto* sidebar = window.findChild<QListWidget*>();
        QVERIFY(sidebar);
        sidebar->setFocus(Qt::OtherFocusReason);
        const std::vector<QWidget*> stops = apptest::tabRound();
        const QStringList back = apptest::stepsBack(stops, page);
        QVERIFY2(back.size() <= 1, qPrintable(back.join(QLatin1Char('\n'))));
        int sliders = 0;
        for (GlassSliderRow* row : page->findChildren<GlassSliderRow*>()) {
            if (!row->isVisible() || !row->isEnabled())
                continue;
            ++sliders;
            QVERIFY2(std::find(stops.begin(), stops.end(), row->slider()) != stops.end(),
                     qPrintable(row->objectName() + QStringLiteral(" is no Tab stop")));
        }
        // The chips and the tiles, made after the page, come in their places too.
        for (QAbstractButton* made : page->findChildren<QAbstractButton*>()) {
            if (made->isVisible() && made->isEnabled() && (made->focusPolicy() & Qt::TabFocus))
                QVERIFY2(std::find(stops.begin(), stops.end(), made) != stops.end(),
                         qPrintable(made->objectName() + QStringLiteral(" is no Tab stop")));
        }
        if (slider.isEmpty())
            return;
        QVERIFY(sliders > 0);

        auto* row = page->findChild<GlassSliderRow*>(slider);
        QVERIFY(row);
        sidebar->setFocus(Qt::OtherFocusReason);
        for (size_t i = 0; i <= stops.size() && QApplication::focusWidget() != row->slider(); ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), row->slider());
        const double before = row->value();
        const double config = env.coordinator().appConfig().osdDurationSeconds;
        const double level = env.storedSettings(2).brightness;
        const bool up = row->slider()->value() < row->slider()->maximum();
        QTest::keyClick(row->slider(), up ? Qt::Key_Right : Qt::Key_Left);
        env.settle();
        QVERIFY(up ? row->value() > before : row->value() < before);
        // For a person to look at: the page with the focused slider.
        window.grab().save(qEnvironmentVariable("VELMORA_TEST_BINARY_DIR", QStringLiteral(".")) +
                           QStringLiteral("/keyboard-focus-%1.png").arg(QString::fromLatin1(QTest::currentDataTag())));
        if (tab == int(SettingsTab::brightnessColor))
            QCOMPARE(env.storedSettings(2).brightness, level + (up ? 0.01 : -0.01));
        if (tab == int(SettingsTab::keysOSD))
            QCOMPARE(env.coordinator().appConfig().osdDurationSeconds, config + (up ? 0.1 : -0.1));
        window.close();
    }

    // The lists whose rows carry real buttons (the two mode lists have keys of their own,
    // tested with their views): Tab reaches every action of every row, row by row and left
    // to right, each looks focused when it is, and Space presses it.
    void keyboardAloneWalksEveryActionList_data()
    {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("rowPrefix");
        QTest::addColumn<QStringList>("actions");
        QTest::newRow("virtual screens") << int(SettingsTab::virtualScreens) << QStringLiteral("virtualRow")
                                         << QStringList{QStringLiteral("connectButton"), QStringLiteral("removeButton")};
        QTest::newRow("running streams") << int(SettingsTab::streaming) << QStringLiteral("streamRow_")
                                         << QStringList{QStringLiteral("streamRowStop")};
        QTest::newRow("hotkeys") << int(SettingsTab::keysOSD) << QStringLiteral("hotkeyRow_")
                                 << QStringList{QStringLiteral("enabledToggle"), QStringLiteral("recordButton"),
                                                QStringLiteral("clearButton")};
        QTest::newRow("scale entries") << int(SettingsTab::overridesEDID) << QStringLiteral("scaleRow_")
                                       << QStringList{QStringLiteral("scaleHiDPI"), QStringLiteral("removeScale")};
    }

    void keyboardAloneWalksEveryActionList()
    {
        QFETCH(int, tab);
        QFETCH(QString, rowPrefix);
        QFETCH(QStringList, actions);
        PageTestEnv env;
        pagetest::FakeVirtualDisplays virtualDisplays;
        for (int i = 0; i < 2; ++i) {
            VirtualDisplayConfig c;
            c.name = QStringLiteral("V%1").arg(i);
            c.isConnected = i == 0;
            virtualDisplays.saved.push_back(c);
        }
        velmora::shelltest::FakeStreaming streaming;
        streaming.streams[1] = StreamOptions(1);
        streaming.streams[2] = StreamOptions(2);
        env.coordinator().setVirtualDisplayService(&virtualDisplays);
        env.coordinator().setStreamingService(&streaming);
        env.coordinator().updateAppConfig([](AppConfig& c) {
            c.hotkeyBindings = {HotkeyBinding{allCases<HotkeyAction>().front(), 11, 0x180000, true}};
        });
        const std::unique_ptr<SettingsWindow> opened = env.openSettingsOnPage(QSize(1020, 680), tab);
        QVERIFY(opened);
        SettingsWindow& window = *opened;
        QWidget* page = window.rootView().currentPage();

        auto* sidebar = window.findChild<QListWidget*>();
        sidebar->setFocus(Qt::OtherFocusReason);
        const std::vector<QWidget*> stops = apptest::tabRound();
        QList<QWidget*> rows;
        for (QWidget* row : page->findChildren<QWidget*>())
            if (row->objectName().startsWith(rowPrefix) && row->isVisible())
                rows << row;
        std::sort(rows.begin(), rows.end(),
                  [&](QWidget* a, QWidget* b) { return a->mapTo(page, QPoint()).y() < b->mapTo(page, QPoint()).y(); });
        QVERIFY(rows.size() >= 2);
        std::vector<QAbstractButton*> walk;
        long last = -1;
        for (QWidget* row : rows)
            for (const QString& name : actions) {
                auto* action = row->findChild<QAbstractButton*>(name);
                if (!action || !action->isVisible() || !action->isEnabled())
                    continue;
                const long at = long(std::find(stops.begin(), stops.end(), action) - stops.begin());
                QVERIFY2(at < long(stops.size()), qPrintable(row->objectName() + QLatin1Char('/') + name +
                                                              QStringLiteral(" is no Tab stop")));
                QVERIFY2(at > last, qPrintable(row->objectName() + QLatin1Char('/') + name +
                                               QStringLiteral(" comes before the action left of it or above")));
                last = at;
                walk.push_back(action);
            }
        QVERIFY(!walk.empty());

        // Each action of the first row, reached by Tab, is drawn otherwise than unfocused.
        for (QAbstractButton* action : walk) {
            if (!rows.first()->isAncestorOf(action))
                break;
            sidebar->setFocus(Qt::OtherFocusReason);
            for (size_t i = 0; i <= stops.size() && QApplication::focusWidget() != action; ++i)
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), action);
            const QImage focused = action->grab().toImage();
            QTest::keyClick(action, Qt::Key_Tab);
            QVERIFY2(action->grab().toImage() != focused,
                     qPrintable(action->objectName() + QStringLiteral(" looks the same focused and not")));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
            QCOMPARE(QApplication::focusWidget(), action);
        }
        QAbstractButton* pressed = walk.front();
        QSignalSpy clicks(pressed, &QAbstractButton::clicked);
        QTest::keyClick(pressed, Qt::Key_Space);
        QCOMPARE(clicks.size(), 1);
        window.close();
    }
};

VELMORA_APP_TEST_MAIN(PagePickerWheelTests)
#include "PagePickerWheelTests.moc"
