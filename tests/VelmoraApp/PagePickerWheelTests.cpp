// A mouse wheel turned over the settings pages' drop-down pickers, in the real settings
// window at its minimum size, the way a person scrolls a page: a picker applies what
// it picks at once (a dimming mode, an input source, a mirror), so the wheel must
// scroll the page past it and pick nothing, store nothing and send nothing to a monitor.
#include "AppTestMain.h"
#include "PageTestEnv.h"
#include "WheelInput.h"

#include "Platform/Sim/DdcMonitor.h"
#include "Settings/SettingsRootView.h"
#include "Settings/SettingsTab.h"
#include "Settings/SettingsWindow.h"

#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>

#include <map>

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
        for (SettingsTab t : kAllSettingsTabs) {
            const auto it = pickers.find(t);
            QTest::newRow(qPrintable(rawValue(t))) << int(t) << (it == pickers.end() ? QStringList() : it->second);
        }
    }

    void wheelOverAPickerChangesNothing()
    {
        QFETCH(int, tab);
        QFETCH(QStringList, pickers);
        PageTestEnv env;
        env.useTopology();
        env.useDDC();
        env.useColor();
        env.useBrightness();
        env.coordinator().refreshAll();
        env.coordinator().setSelectedDisplayID(2); // an external monitor with DDC/CI
        SettingsWindow window(env.coordinator(), QStringLiteral("settings"));
        window.resize(960, 640);
        window.show();
        window.rootView().setSelection(SettingsTab(tab));
        env.settle();
        QCoreApplication::processEvents();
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
};

VELMORA_APP_TEST_MAIN(PagePickerWheelTests)
#include "PagePickerWheelTests.moc"
