// The brightness, colour and DDC page as a person uses it: sliders, switches, the XDR
// card, the colour calibration and profiles, and the raw DDC/CI panel.
#include "AppTestMain.h"
#include "PageTestEnv.h"

#include "Hardware/XDRService.h"
#include "Platform/Sim/DdcMonitor.h"
#include "Settings/BrightnessColorLogic.h"
#include "Settings/BrightnessColorView.h"
#include "Settings/LevelWriteChain.h"
#include "Settings/SettingsWindow.h"
#include "Settings/SettingsTab.h"
#include "Settings/SettingsRootView.h"
#include "Theme/GlassComponents.h"
#include "Virtual/VirtualDisplayService.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QLayout>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include <algorithm>
#include <set>

using namespace velmora;
using namespace velmora::app;
using pagetest::PageTestEnv;

namespace {

// Looks up a named descendant of the page. When none is found it logs the name before returning
// null, so the test log shows which lookup came back empty.
template <typename T>
T* child(QWidget* page, const QString& name)
{
    T* w = page->findChild<T*>(name);
    if (!w)
        qWarning("no child %s", qPrintable(name));
    return w;
}

// Moves a slider row as a drag does: the user's value arrives through the slider.
void drag(GlassSliderRow* row, double fraction)
{
    // Maps a fraction in [0, 1] onto the slider's own integer range and rounds to the nearest
    // step. For example, with a range of 0 to 1000 a fraction of 0.3 gives position 300.
    // setSliderPosition goes through the slider's user-move path, so the page sees the same signal
    // a real drag would give it.
    QSlider* s = row->slider();
    s->setSliderPosition(s->minimum() + int(std::lround(fraction * (s->maximum() - s->minimum()))));
}

// Color service double. It records each gamma apply and reset as a text line in calls, keeps the
// settings of the last apply, and serves whatever profiles and current profile the test has put in
// place.
class FakeColor : public ColorControlling {
public:
    std::vector<QString> calls;
    std::vector<ColorSyncProfileInfo> profiles;
    std::optional<ColorSyncProfileInfo> current;
    // When this is false, setColorProfile reports failure and leaves current unchanged, so a test
    // can drive the page's failure path.
    bool accept = true;
    PerDisplaySettings lastApplied;
    // Records the display id and keeps a copy of the settings, so a test can check both that an
    // apply happened and which values were pushed.
    void applyGammaAdjustments(uint32_t id, const PerDisplaySettings& s) override
    {
        calls.push_back(QStringLiteral("apply %1").arg(id));
        lastApplied = s;
    }
    void resetGamma(uint32_t id) override { calls.push_back(QStringLiteral("reset %1").arg(id)); }
    std::vector<ColorSyncProfileInfo> availableColorProfiles(uint32_t) override { return profiles; }
    std::optional<ColorSyncProfileInfo> currentColorProfile(uint32_t) override { return current; }
    // Accepts the profile as current only while accept is true, and returns the same flag as the
    // outcome.
    bool setColorProfile(const ColorSyncProfileInfo& p, uint32_t) override
    {
        if (accept)
            current = p;
        return accept;
    }
};

// A DDC service whose reads finish when the test says so.
class ManualDDC : public DDCControlling {
public:
    // Every read the page issues stays pending here until the test adds a result and finishes its
    // promise. The shared_ptr keeps each promise alive after readVCP returns; a QPromise destroyed
    // unfinished would cancel its future.
    std::vector<std::shared_ptr<QPromise<std::optional<VCPValue>>>> reads;
    bool supportsDDC(uint32_t) override { return true; }
    QFuture<std::optional<VCPValue>> readVCP(uint32_t, uint8_t) override
    {
        // start() puts the future in the running state, so the page treats the read as in flight
        // rather than done.
        auto p = std::make_shared<QPromise<std::optional<VCPValue>>>();
        p->start();
        reads.push_back(p);
        return p->future();
    }
    // Writes complete at once and always report false; the tests that use this class only exercise
    // reads.
    QFuture<bool> writeVCP(uint32_t, uint8_t, uint16_t) override
    {
        QPromise<bool> p;
        p.start();
        p.addResult(false);
        p.finish();
        return p.future();
    }
    void refreshServiceCache(const std::vector<uint32_t>&) override {}
};

} // namespace

class BrightnessColorPageTests : public QObject {
    Q_OBJECT

private slots:
    // An empty world has no displays, so only the empty-state card may be visible. The selector
    // and the brightness card must stay hidden.
    void emptyListShowsOnlyTheNotice()
    {
        PageTestEnv env(sim::World::createEmpty());
        BrightnessColorView page(env.coordinator());
        page.show();
        QVERIFY(child<QWidget>(&page, "emptyDisplaysCard")->isVisible());
        QVERIFY(!child<QWidget>(&page, "displaySelector")->isVisible());
        QVERIFY(!child<QWidget>(&page, "brightnessCard")->isVisible());
    }

    // With no hardware services attached, every control still writes into the stored settings of
    // display 2, and the read-back button is disabled.
    void withoutServicesControlsOnlyStore()
    {
        PageTestEnv env;
        env.coordinator().setSelectedDisplayID(2);
        BrightnessColorView page(env.coordinator());
        page.show();
        QVERIFY(!child<QPushButton>(&page, "readBackButton")->isEnabled());
        drag(child<GlassSliderRow>(&page, "contrastSlider"), 0.3);
        QCOMPARE(env.storedSettings(2).contrast, 0.3);
        auto* mute = child<QPushButton>(&page, "muteButton");
        // Clicking mute twice toggles the stored flag each time. The button label is checked with
        // QTRY because it changes only after the event loop has run.
        QTest::mouseClick(mute, Qt::LeftButton);
        QVERIFY(env.storedSettings(2).isMuted);
        QTRY_COMPARE(mute->text(), QStringLiteral("取消静音"));
        QTest::mouseClick(mute, Qt::LeftButton);
        QVERIFY(!env.storedSettings(2).isMuted);

        auto* picker = child<QComboBox>(&page, "dimmingModePicker");
        // setCurrentIndex alone does not emit activated, which Qt sends only for user picks.
        // Emitting it by hand makes the page handle the change as a user choice. Index 3 is
        // expected to select softwareGamma.
        picker->setCurrentIndex(3);
        emit picker->activated(3);
        QCOMPARE(env.storedSettings(2).brightnessMode, BrightnessControlMode::softwareGamma);
        QTRY_COMPARE(child<GlassSectionHeader>(&page, "brightnessHeader")->subtitle(), QStringLiteral("当前生效模式: 软件伽马调光"));
        // The global switch writes to the app-wide config, while the per-display switch writes to
        // display 2's stored settings. Both flags are checked right after the click, so each write
        // is synchronous.
        child<QCheckBox>(&page, "globalSyncSwitch")->click();
        QVERIFY(env.coordinator().appConfig().syncBrightnessAcrossDisplays);
        child<QCheckBox>(&page, "displaySyncSwitch")->click();
        QVERIFY(!env.storedSettings(2).syncBrightnessGroup);
        // Without a color service the page shows a hint, and the profile list shows a text saying
        // that profiles cannot be enumerated.
        QVERIFY(child<QLabel>(&page, "colorServiceHint")->isVisible());
        QCOMPARE(child<QLabel>(&page, "noProfilesLabel")->text(),
                 QStringLiteral("colorService 尚未接入，无法枚举系统 ColorSync 配置文件。"));
    }

    // A fast drag: each value is stored at once, one write is on its way at a time, and
    // the hardware ends at the last value whatever order the writes would finish in.
    void levelWritesLandInOrder()
    {
        // ManualBrightness holds each write until the test calls finish(i), so the test decides
        // when hardware writes complete.
        PageTestEnv env;
        env.coordinator().setSelectedDisplayID(2);
        pagetest::ManualBrightness service;
        env.coordinator().setBrightnessService(&service);
        BrightnessColorView page(env.coordinator());
        page.show();
        auto* slider = child<GlassSliderRow>(&page, "brightnessSlider");
        // Four quick drags. The first starts a write, and the page stores each value at once. Only
        // one write is in flight, so 0.4 and 0.6 are replaced by 0.8 while 0.2 is still pending.
        for (double v : {0.2, 0.4, 0.6, 0.8})
            drag(slider, v);
        QCOMPARE(env.storedSettings(2).brightness, 0.8);
        QCOMPARE(service.writes.size(), std::size_t(1));
        // Finishing write 0 lets the chain send the newest pending value, 0.8, and skip the values
        // in between.
        service.finish(0);
        QTRY_COMPARE(service.writes.size(), std::size_t(2));
        QCOMPARE(service.writes[1].value, 0.8);
        // A drag to 0.5 while write 1 is in flight is queued, and then sent once write 1 finishes.
        // The hardware therefore sees 0.2, 0.8, 0.5, ending at the last value.
        drag(slider, 0.5);
        service.finish(1);
        QTRY_COMPARE(service.writes.size(), std::size_t(3));
        service.finish(2);
        // LevelWriteChain::shared() is process-wide, so each test waits for it to become idle
        // before moving on. Otherwise a pending write could leak into the next step.
        QTRY_VERIFY(LevelWriteChain::shared().isIdle());
        QCOMPARE(service.applied, std::vector<double>({0.2, 0.8, 0.5}));
        QCOMPARE(env.storedSettings(2).brightness, 0.5);
        // Contrast has its own chain.
        drag(child<GlassSliderRow>(&page, "contrastSlider"), 0.1);
        // The contrast drag starts its own write at once, even though brightness writes went
        // before it; the newest write is tagged with control "c".
        QCOMPARE(service.writes.back().control, QStringLiteral("c"));
        service.finish(service.writes.size() - 1);
        QTRY_VERIFY(LevelWriteChain::shared().isIdle());

        // Read-back stores the three levels together and reports it.
        QTest::mouseClick(child<QPushButton>(&page, "readBackButton"), Qt::LeftButton);
        // Read-back completes asynchronously and reports through the coordinator's status message.
        // The volume and contrast values that follow come from what the manual service returns.
        QTRY_COMPARE(env.coordinator().statusMessage(), std::optional<QString>(QStringLiteral("已从硬件同步亮度/对比度/音量")));
        QCOMPARE(env.storedSettings(2).volume, 0.5);
        QCOMPARE(env.storedSettings(2).contrast, 0.4);
        env.coordinator().setBrightnessService(nullptr);
    }

    void xdrSwitchFollowsWhatHappened()
    {
        // Display 1 is the built-in panel, so the XDR switch is enabled even before any XDR
        // service is attached.
        PageTestEnv env;
        env.coordinator().setSelectedDisplayID(1);
        BrightnessColorView page(env.coordinator());
        page.show();
        // Without a service the switch stores the flag; the built-in panel supports EDR.
        auto* toggle = child<QCheckBox>(&page, "xdrSwitch");
        QVERIFY(toggle->isEnabled());
        // With no service the switch only stores the flag. The second click clears it again, so
        // the next step starts from off.
        toggle->click();
        QVERIFY(env.storedSettings(1).xdrExtraBrightness);
        toggle->click();

        pagetest::FakeXDR xdr; // no screen for any display: no overlay can be made
        env.coordinator().setXdrService(&xdr);
        // refreshNow rebuilds the page from the service that was just attached, so the header at
        // once shows the peak factor the fake reports.
        page.refreshNow();
        QCOMPARE(child<GlassSectionHeader>(&page, "xdrHeader")->subtitle(), QStringLiteral("当前显示器支持 EDR 峰值亮度拓展 (最高 16.0x)"));
        // The fake has no screen for display 1, so enabling fails. The stored flag stays false,
        // the status message reports the failure, and the switch is unchecked again.
        toggle->click();
        QVERIFY(!env.storedSettings(1).xdrExtraBrightness);
        QVERIFY(env.coordinator().statusMessage().has_value());
        QVERIFY(env.coordinator().statusMessage()->startsWith(QStringLiteral("XDR 增强未能开启")));
        QTRY_VERIFY(!toggle->isChecked());

        // Once display 1 has a screen, the overlay can be made: the flag is stored and the switch
        // stays checked.
        xdr.screens.insert(1);
        toggle->click();
        QVERIFY(env.storedSettings(1).xdrExtraBrightness);
        QTRY_VERIFY(toggle->isChecked());
        // A drag to the slider's lowest position is stored as 0.1, not zero. The same value is
        // sent to the service for display 1.
        drag(child<GlassSliderRow>(&page, "xdrIntensitySlider"), 0.0);
        QCOMPARE(env.storedSettings(1).xdrIntensity, 0.1);
        QCOMPARE(xdr.calls.back(), QStringLiteral("intensity 0.1 1"));

        // Selecting display 2 changes the header to the not-supported text and disables the
        // switch. The service is detached at the end because the fake dies with this test.
        env.coordinator().setSelectedDisplayID(2);
        QTRY_COMPARE(child<GlassSectionHeader>(&page, "xdrHeader")->subtitle(), QStringLiteral("当前显示器不支持 EDR / XDR 扩展"));
        QVERIFY(!toggle->isEnabled());
        env.coordinator().setXdrService(nullptr);
    }

    // The real service: an overlay on the built-in panel's screen; without screens none
    // can be made, and the switch and the stored flag say so.
    void xdrWithTheRealService()
    {
        PageTestEnv env;
        env.coordinator().setSelectedDisplayID(1);
        // The real XDRService is used, so isEnabled reflects an overlay actually made on the
        // built-in panel's screen.
        XDRService xdr;
        env.coordinator().setXdrService(&xdr);
        BrightnessColorView page(env.coordinator());
        page.show();
        auto* toggle = child<QCheckBox>(&page, "xdrSwitch");
        QVERIFY(toggle->isEnabled());
        toggle->click();
        QVERIFY(xdr.isEnabled(1));
        QVERIFY(env.storedSettings(1).xdrExtraBrightness);
        QTRY_VERIFY(toggle->isChecked());
        toggle->click();
        QVERIFY(!xdr.isEnabled(1));

        // With the world's noScreens fault set, a new enable attempt fails. The service stays
        // disabled, the stored flag stays false, and the failure is reported as in the fake case.
        env.world().setFaults([](sim::Faults& f) { f.noScreens = true; });
        toggle->click();
        QVERIFY(!xdr.isEnabled(1));
        QVERIFY(!env.storedSettings(1).xdrExtraBrightness);
        QVERIFY(env.coordinator().statusMessage()->startsWith(QStringLiteral("XDR 增强未能开启")));
        QTRY_VERIFY(!toggle->isChecked());
        env.coordinator().setXdrService(nullptr);
    }

    void colourSlidersStoreThenApplyAndResetReports()
    {
        PageTestEnv env;
        env.coordinator().setSelectedDisplayID(2);
        FakeColor color;
        env.coordinator().setColorService(&color);
        BrightnessColorView page(env.coordinator());
        page.show();
        auto* gamma = child<GlassSliderRow>(&page, "gammaSlider");
        // Sets the gamma slider so that 1.8 lies within an assumed gamma range of 0.5 to 2.5: (1.8
        // − 0.5) / 2.0 = 0.65 of the slider's span. The asserts compare with gamma->value()
        // instead of 1.8 because the integer step may round.
        gamma->slider()->setSliderPosition(gamma->slider()->minimum()
                                           + int(std::lround((1.8 - 0.5) / 2.0 * (gamma->slider()->maximum() - gamma->slider()->minimum()))));
        // One slider move both stores the value and pushes it to the color service, so both read
        // the same gamma.
        QCOMPARE(env.storedSettings(2).gamma, gamma->value());
        QCOMPARE(color.lastApplied.gamma, gamma->value());
        QTRY_COMPARE(gamma->valueText(), formatTwoDecimals(gamma->value()));
        auto* kelvin = child<GlassSliderRow>(&page, "temperatureSlider");
        // The fraction (5600 − 2700) / (9500 − 2700) = 2900 / 6800 ≈ 0.426 lands on exactly 5600
        // K, which the stored value and the label text confirm.
        drag(kelvin, (5600.0 - 2700) / (9500 - 2700));
        QCOMPARE(env.storedSettings(2).colorTemperatureKelvin, 5600.0);
        QTRY_COMPARE(kelvin->valueText(), QStringLiteral("5600 K"));

        // Reset restores gamma 1.0 and 6500 K in the store, calls resetGamma on display 2, and
        // names the display in the status message.
        QTest::mouseClick(child<QPushButton>(&page, "resetColorButton"), Qt::LeftButton);
        const PerDisplaySettings s = env.storedSettings(2);
        QCOMPARE(s.gamma, 1.0);
        QCOMPARE(s.colorTemperatureKelvin, 6500.0);
        QCOMPARE(color.calls.back(), QStringLiteral("reset 2"));
        QCOMPARE(env.coordinator().statusMessage(), std::optional<QString>(QStringLiteral("已重置「Lumetra U27Q」软件色彩与 Gamma")));
        env.coordinator().setColorService(nullptr);
    }

    void profilesListMarkAndApply()
    {
        PageTestEnv env;
        env.coordinator().setSelectedDisplayID(2);
        FakeColor color;
        env.coordinator().setColorService(&color);
        BrightnessColorView page(env.coordinator());
        // A tall window so that the whole profile list is laid out at once.
        page.resize(1000, 1600);
        page.show();
        QCOMPARE(child<QLabel>(&page, "noProfilesLabel")->text(), QStringLiteral("未找到可用 ColorSync 配置文件。"));
        // Two profiles share a name but differ in path. Marking the second as current shows that
        // the current mark follows the profile entry, not the name alone.
        color.profiles = {ColorSyncProfileInfo(QStringLiteral("Studio"), QStringLiteral("/a/studio.icc")),
                          ColorSyncProfileInfo(QStringLiteral("Studio"), QStringLiteral("/b/studio.icc"))};
        color.current = color.profiles[1];
        page.refreshNow();
        // Only tiles visible within the page are counted, so hidden tiles left from an earlier
        // layout do not inflate the count.
        auto tiles = [&] {
            QList<QPushButton*> out;
            for (auto* t : page.findChildren<QPushButton*>(QStringLiteral("profileTile")))
                if (t->isVisibleTo(&page))
                    out << t;
            return out;
        };
        QTRY_COMPARE(tiles().size(), 2);
        QCOMPARE(tiles()[0]->property("isCurrent").toBool(), false);
        QCOMPARE(tiles()[1]->property("isCurrent").toBool(), true);
        QCOMPARE(child<GlassSectionHeader>(&page, "colorSyncHeader")->subtitle(), QStringLiteral("当前使用: Studio"));
        // A successful apply sets the status message and moves the current mark onto the clicked
        // tile.
        QTest::mouseClick(tiles()[0], Qt::LeftButton);
        QCOMPARE(env.coordinator().statusMessage(), std::optional<QString>(QStringLiteral("已应用 ColorSync: Studio")));
        QTRY_COMPARE(tiles()[0]->property("isCurrent").toBool(), true);
        // When the service refuses, the status message reports failure. The stored profile name
        // stays the one from the earlier success.
        color.accept = false;
        QTest::mouseClick(tiles()[1], Qt::LeftButton);
        QCOMPARE(env.coordinator().statusMessage(), std::optional<QString>(QStringLiteral("应用 ColorSync 失败")));
        QCOMPARE(env.storedSettings(2).selectedColorProfileName, std::optional<QString>(QStringLiteral("Studio")));
        env.coordinator().setColorService(nullptr);
    }

    void vcpTextRules()
    {
        // Hex codes accept surrounding spaces, a 0x or 0X prefix and either letter case. "-0"
        // parses as 0.
        QCOMPARE(parseVCPCodeHex(QStringLiteral(" 0X1a ")), std::optional<uint8_t>(0x1A));
        QCOMPARE(parseVCPCodeHex(QStringLiteral("d6")), std::optional<uint8_t>(0xD6));
        QCOMPARE(parseVCPCodeHex(QStringLiteral("-0")), std::optional<uint8_t>(0));
        // Rejected inputs: a bare prefix, values above 0xFF, an empty string, a negative value, a
        // doubled prefix and non-hex characters.
        for (const char* bad : {"0x", "0x100", "", "-1", "0x0x10", "g1"})
            QCOMPARE(parseVCPCodeHex(QString::fromLatin1(bad)), std::nullopt);
        // Write values allow surrounding spaces and tabs and the range 0 to 65535. Values over
        // that range, a minus sign, a trailing newline, an empty string and inner spaces are all
        // rejected.
        QCOMPARE(parseVCPWriteValue(QStringLiteral(" \t42 ")), std::optional<uint16_t>(42));
        QCOMPARE(parseVCPWriteValue(QStringLiteral("65535")), std::optional<uint16_t>(65535));
        for (const char* bad : {"70000", "-1", "42\n", "", "4 2"})
            QCOMPARE(parseVCPWriteValue(QString::fromLatin1(bad)), std::nullopt);
        // The percentage is current / max: 50 of 100 gives 50%. A max of 0 gives 0% rather than a
        // division by zero, and 120 of 100 is capped at 100%.
        QCOMPARE(vcpReadResultText(0x10, VCPValue{50, 100}), QStringLiteral("0x10 -> current=50, max=100 (50%)"));
        QCOMPARE(vcpReadResultText(0x10, VCPValue{0, 0}), QStringLiteral("0x10 -> current=0, max=0 (0%)"));
        QCOMPARE(vcpReadResultText(0x10, VCPValue{120, 100}), QStringLiteral("0x10 -> current=120, max=100 (100%)"));
        QCOMPARE(vcpQuickButtonText(VCPCode::audioMute), QStringLiteral("0x8D 静音"));
        QCOMPARE(inputPresetPickerText(InputSourcePreset::usbC), QStringLiteral("USB-C / Thunderbolt (0x1B)"));
    }

    void ddcPanelReadsAndWritesTheMonitor()
    {
        PageTestEnv env;
        // useDDC attaches a DDC service backed by the simulated monitors, so reads and writes
        // reach the DdcMonitor of display 2.
        env.useDDC();
        env.coordinator().setSelectedDisplayID(2);
        BrightnessColorView page(env.coordinator());
        page.show();
        QCOMPARE(child<QLabel>(&page, "vcpResultLine")->text(), QStringLiteral("读取结果: 尚未读取"));
        QVERIFY(!child<QLabel>(&page, "vcpStatusLine")->isVisible());
        // A quick button fills both the code picker and the hex field and starts a read at once.
        // The long timeout allows for the simulated bus's pace.
        QTest::mouseClick(child<QPushButton>(&page, "quickVCP_0x62"), Qt::LeftButton);
        QCOMPARE(child<QComboBox>(&page, "vcpCodePicker")->currentText(), QStringLiteral("0x62 · 音量 (Volume)"));
        QCOMPARE(child<QLineEdit>(&page, "vcpHexField")->text(), QStringLiteral("0x62"));
        QTRY_COMPARE_WITH_TIMEOUT(page.ddcStatusText(), QStringLiteral("读取成功"), 10000);
        // The expected value is taken from the simulated monitor itself. The read result must
        // start with it, and the value field is filled with it for a later write.
        const uint16_t volume = env.world().ddcMonitor(2)->currentValues().at(0x62);
        QVERIFY(page.lastReadResult().startsWith(QStringLiteral("0x62 -> current=%1, max=").arg(volume)));
        QCOMPARE(child<QLineEdit>(&page, "vcpValueField")->text(), QString::number(volume));

        auto* hex = child<QLineEdit>(&page, "vcpHexField");
        hex->clear();
        // keyClicks types the text as a user would, so the fields' own edit handling runs. The
        // spaces around 42 must be accepted by the write parser.
        QTest::keyClicks(hex, QStringLiteral("0x10"));
        auto* value = child<QLineEdit>(&page, "vcpValueField");
        value->clear();
        QTest::keyClicks(value, QStringLiteral(" 42 "));
        QTest::mouseClick(child<QPushButton>(&page, "writeVCPButton"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(page.ddcStatusText(), QStringLiteral("已写入 0x10 = 42"), 10000);
        QCOMPARE(env.world().ddcMonitor(2)->currentValues().at(0x10), uint16_t(42));

        // 70000 is out of range for a 16-bit write, so the write is refused at once with a format
        // error and nothing is sent.
        value->clear();
        QTest::keyClicks(value, QStringLiteral("70000"));
        QTest::mouseClick(child<QPushButton>(&page, "writeVCPButton"), Qt::LeftButton);
        QCOMPARE(page.ddcStatusText(), QStringLiteral("VCP 地址或数值格式无效"));
        hex->clear();
        QTest::keyClicks(hex, QStringLiteral("zz"));
        QTest::mouseClick(child<QPushButton>(&page, "readVCPButton"), Qt::LeftButton);
        QCOMPARE(page.ddcStatusText(), QStringLiteral("无效 VCP Hex"));

        // HDMI 2 carries code 0x12, so switching input writes decimal 18 to 0x60. The status text
        // reports the value in decimal.
        auto* input = child<QComboBox>(&page, "inputSourcePicker");
        const int hdmi2 = input->findText(QStringLiteral("HDMI 2 (0x12)"));
        input->setCurrentIndex(hdmi2);
        emit input->activated(hdmi2);
        QTest::mouseClick(child<QPushButton>(&page, "switchInputButton"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(page.ddcStatusText(), QStringLiteral("已写入 0x60 = 18"), 10000);
        // The second action of the power menu writes 4 to 0xD6.
        child<QToolButton>(&page, "powerMenuButton")->menu()->actions()[1]->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(page.ddcStatusText(), QStringLiteral("已写入 0xD6 = 4"), 10000);
    }

    void ddcPanelWithoutServiceReportsIt()
    {
        PageTestEnv env;
        BrightnessColorView page(env.coordinator());
        page.show();
        // With no DDC service, read and write are disabled. A quick button still fills the hex
        // field, and the status line says the service is missing.
        QVERIFY(!child<QPushButton>(&page, "readVCPButton")->isEnabled());
        QVERIFY(!child<QPushButton>(&page, "writeVCPButton")->isEnabled());
        QTest::mouseClick(child<QPushButton>(&page, "quickVCP_0x12"), Qt::LeftButton);
        QCOMPARE(child<QLineEdit>(&page, "vcpHexField")->text(), QStringLiteral("0x12"));
        QCOMPARE(child<QLabel>(&page, "vcpStatusLine")->text(), QStringLiteral("· ddcService 尚未接入"));
    }

    // A read that finishes after the page went touches nothing.
    void lateDdcResultsNeverReachAGonePage()
    {
        PageTestEnv env;
        ManualDDC ddc;
        env.coordinator().setDdcService(&ddc);
        // The page is created on the heap so that it can be deleted while its read is still
        // pending in ManualDDC.
        auto* page = new BrightnessColorView(env.coordinator());
        page->show();
        QTest::mouseClick(child<QPushButton>(page, "readVCPButton"), Qt::LeftButton);
        QCOMPARE(ddc.reads.size(), std::size_t(1));
        QPointer<BrightnessColorView> guard(page);
        delete page;
        // The result arrives after the page is deleted. processEvents delivers any queued
        // continuation; the test passes if that runs without touching the deleted page.
        ddc.reads[0]->addResult(VCPValue{10, 100});
        ddc.reads[0]->finish();
        QCoreApplication::processEvents();
        QVERIFY(guard.isNull());
        env.coordinator().setDdcService(nullptr);
    }

    void ddcReadFailureIsReportedAsAFailure()
    {
        PageTestEnv env;
        // The page finds monitor 2 through the service first. The monitor then stops
        // acknowledging, so the quick read fails on the bus.
        env.useDDC();
        env.coordinator().setSelectedDisplayID(2);
        BrightnessColorView page(env.coordinator());
        page.show();
        // The monitor stops answering after the page found it.
        env.world().ddcMonitor(2)->setAcknowledging(false);
        QTest::mouseClick(child<QPushButton>(&page, "quickVCP_0x10"), Qt::LeftButton);
        // The wait is for any status text, with a 20-second limit for retries and timeouts. The
        // exact failure texts are then checked in the status line, the result line and the page's
        // accessors.
        QTRY_VERIFY_WITH_TIMEOUT(!page.ddcStatusText().isEmpty(), 20000);
        QCOMPARE(page.ddcStatusText(), QStringLiteral("读取失败"));
        QCOMPARE(page.lastReadResult(), QStringLiteral("0x10 -> 读取失败 / 超时"));
        QCOMPARE(child<QLabel>(&page, "vcpStatusLine")->text(), QStringLiteral("· 读取失败"));
        QCOMPARE(child<QLabel>(&page, "vcpResultLine")->text(), QStringLiteral("读取结果: 0x10 -> 读取失败 / 超时"));
    }

    void colorSyncTilesFillTheWidthAtEverySize()
    {
        PageTestEnv env;
        FakeColor color;
        // Seven profiles with very long paths, so that long text must not widen the tiles past the
        // grid.
        for (int i = 0; i < 7; ++i)
            color.profiles.emplace_back(QStringLiteral("Profile %1").arg(i),
                                        QStringLiteral("/Library/ColorSync/Profiles/Displays/A very long folder name/"
                                                       "Calibrated profile number %1 of the studio.icc").arg(i));
        env.coordinator().setColorService(&color);
        BrightnessColorView page(env.coordinator());
        // The detail pane of the settings window at its default size, on the first draw.
        page.resize(795, 640);
        page.show();
        QCoreApplication::processEvents();
        auto* grid = child<QWidget>(&page, "profileGrid");
        // Columns in use, checked against what the grid's width holds at 220 or more each.
        const auto columns = [&] {
            // Counts distinct tile x positions as columns in use. It returns -1 if any visible
            // tile is under 220 px wide or runs past the grid's right edge.
            QCoreApplication::processEvents();
            std::set<int> xs;
            for (auto* tile : grid->findChildren<QPushButton*>(QStringLiteral("profileTile"))) {
                if (!tile->isVisibleTo(&page))
                    continue;
                xs.insert(tile->x());
                if (tile->width() < 220 || tile->geometry().right() > grid->width())
                    return -1;
            }
            // A column takes 220 px plus an 8 px gap, so (width + 8) / 228 gives how many fit. For
            // example, a 760 px grid gives 768 / 228 = 3. The clamp keeps the result between 1 and
            // the seven tiles.
            const int fit = std::clamp((grid->width() + 8) / 228, 1, 7);
            // A column count that differs from the fit is returned as -(count) - 100, so a failure
            // message tells a layout mismatch apart from the -1 size failure.
            return int(xs.size()) == fit ? fit : -int(xs.size()) - 100;
        };
        const int first = columns();
        QVERIFY2(first >= 2, qPrintable(QString::number(first)));
        // For a person to look at.
        QVERIFY(child<QWidget>(&page, "colorSyncCard")->grab().save(
            qEnvironmentVariable("VELMORA_TEST_BINARY_DIR", QStringLiteral(".")) + QStringLiteral("/page-colorsync-tiles.png")));
        // A wider page must give more columns, and going back to 795 px must give the first count
        // again. Relayout has to work in both directions.
        page.resize(1500, 640);
        const int wide = columns();
        QVERIFY2(wide > first, qPrintable(QString::number(wide)));
        page.resize(795, 640);
        QCOMPARE(columns(), first);
        env.coordinator().setColorService(nullptr);
    }

    void dividersAreFaintHairlines()
    {
        PageTestEnv env;
        BrightnessColorView page(env.coordinator());
        page.resize(900, 700);
        page.show();
        QCoreApplication::processEvents();
        // One vertical and one horizontal divider. Each must be exactly 1 px thick.
        auto* vertical = child<QFrame>(&page, "modeSyncDivider");
        auto* horizontal = child<QFrame>(&page, "modeSyncRule");
        QVERIFY(vertical && horizontal);
        QCOMPARE(vertical->width(), 1);
        QCOMPARE(horizontal->height(), 1);
        // Drawn on the page, the two lines have the same colour.
        const QImage shot = page.grab().toImage();
        // Samples the middle of each line in a grab of the whole page, so the comparison covers
        // the colour as drawn, including anything painted beneath.
        const QPoint v = vertical->mapTo(&page, QPoint(0, vertical->height() / 2));
        const QPoint h = horizontal->mapTo(&page, QPoint(horizontal->width() / 2, 0));
        QCOMPARE(QColor(shot.pixel(v)).name(), QColor(shot.pixel(h)).name());
    }

    // A virtual screen destroyed while it is the selected display: the page falls back to
    // the main display and stays where it was. Its chip had the keyboard focus (a click
    // gives it); Qt would hand that to the next control of the page (the ColorSync tiles
    // come after the chips), and the page's scroll area would scroll that one into view.
    void pageStaysWhereItWasWhenItsDisplayGoes_data()
    {
        // Two rows: the virtual screen exists before the page is built, or it appears while the
        // page is shown. The page must handle both orders.
        QTest::addColumn<bool>("madeBeforeThePage");
        QTest::newRow("screen made before the page") << true;
        QTest::newRow("screen made while the page is shown") << false;
    }
    void pageStaysWhereItWasWhenItsDisplayGoes()
    {
        QFETCH(bool, madeBeforeThePage);
        PageTestEnv env;
        FakeColor color;
        // Twelve profiles make the page tall enough to scroll, which the scrollbar-maximum check
        // below relies on.
        for (int i = 0; i < 12; ++i)
            color.profiles.emplace_back(QStringLiteral("Profile %1").arg(i), QStringLiteral("/icc/%1.icc").arg(i));
        env.coordinator().setColorService(&color);
        VirtualDisplayService service(env.store(), env.coordinator().displayManager());
        VirtualDisplayConfig config;
        config.id = QUuid::createUuid();
        config.name = QStringLiteral("Side");
        config.width = 1920;
        config.height = 1080;
        config.refreshRate = 60;
        std::optional<uint32_t> screen;
        // Creating the screen is followed by settle and refreshAll, so the coordinator's display
        // list includes it before the page looks for its chip.
        const auto makeScreen = [&] {
            screen = service.createVirtualDisplay(config);
            QVERIFY(screen);
            env.settle();
            env.coordinator().refreshAll();
        };
        if (madeBeforeThePage)
            makeScreen();
        BrightnessColorView page(env.coordinator());
        page.resize(1000, 500);
        page.show();
        // The window must be active for the chip click to take keyboard focus, which is the case
        // this test covers.
        page.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        if (!madeBeforeThePage)
            makeScreen();
        auto* strip = child<DisplaySelectorStrip>(&page, "displaySelector");
        const auto chipOf = [&](uint32_t id) -> DisplaySelectorChip* {
            for (DisplaySelectorChip* c : strip->chips())
                if (c->displayID() == id)
                    return c;
            return nullptr;
        };
        QTRY_VERIFY(chipOf(*screen));
        QTest::mouseClick(chipOf(*screen), Qt::LeftButton);
        QTRY_COMPARE(page.selectedDisplay()->id, *screen);
        auto* scroll = child<QScrollArea>(&page, "pageScroll");
        QScrollBar* bar = scroll->verticalScrollBar();
        QVERIFY(bar->maximum() > 200);
        // Scrolling to 30 keeps the selector strip in view. That value must survive the display
        // being removed.
        bar->setValue(30); // the strip is still in view
        QCoreApplication::processEvents();

        // Destroying the selected virtual display makes the page fall back to the first display in
        // the coordinator's list.
        service.destroyVirtualDisplay(config.id);
        env.settle();
        QTRY_VERIFY(!chipOf(*screen));
        QTRY_COMPARE(page.selectedDisplay()->id, env.coordinator().displays().front().id);
        QCoreApplication::processEvents();
        // The scroll position must be unchanged, and the strip's bottom edge must still lie below
        // the top of the viewport.
        QCOMPARE(bar->value(), 30);
        QVERIFY(strip->mapTo(scroll->viewport(), QPoint(0, strip->height())).y() > 0);
        env.coordinator().setColorService(nullptr);
    }

    // A click on a ColorSync tile applies it and leaves the page where it was, the focus
    // on the tile: the tiles are not made again for a new mark.
    void clickingAProfileTileKeepsThePagePlace()
    {
        PageTestEnv env;
        FakeColor color;
        for (int i = 0; i < 12; ++i)
            color.profiles.emplace_back(QStringLiteral("Profile %1").arg(i), QStringLiteral("/icc/%1.icc").arg(i));
        // The last profile is marked current, so a click on the first tile moves the mark from one
        // end of the list to the other.
        color.current = color.profiles[11];
        env.coordinator().setColorService(&color);
        BrightnessColorView page(env.coordinator());
        page.resize(1000, 500);
        page.show();
        page.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        QCoreApplication::processEvents();
        auto* scroll = child<QScrollArea>(&page, "pageScroll");
        // A QPointer to the first tile becomes null if the tiles are built again, so the later
        // QVERIFY(tile) shows the same widget survived the click.
        QPointer<QPushButton> tile = page.findChildren<QPushButton*>(QStringLiteral("profileTile")).value(0);
        QVERIFY(tile);
        // Scrolls the tile into view and records the position. The position must be above zero, so
        // the test checks a place that could be lost.
        scroll->ensureWidgetVisible(tile);
        const int place = scroll->verticalScrollBar()->value();
        QVERIFY(place > 0);
        QTest::mouseClick(tile, Qt::LeftButton);
        QTRY_COMPARE(color.current->path(), QStringLiteral("/icc/0.icc"));
        // Waits until the first tile carries the current mark, then checks that the scroll
        // position and the keyboard focus stayed on the clicked tile.
        QTRY_VERIFY(!page.findChildren<QPushButton*>(QStringLiteral("profileTile")).isEmpty()
                    && page.findChildren<QPushButton*>(QStringLiteral("profileTile")).value(0)->property("isCurrent").toBool());
        QCoreApplication::processEvents();
        QCOMPARE(scroll->verticalScrollBar()->value(), place);
        QVERIFY(tile);
        QCOMPARE(QApplication::focusWidget(), tile.data());
        env.coordinator().setColorService(nullptr);
    }

    void rendersThePage()
    {
        PageTestEnv env;
        env.useDDC();
        BrightnessColorView page(env.coordinator());
        page.resize(1000, 1500);
        page.show();
        QCoreApplication::processEvents();
        // Saves a screenshot of the full page, with DDC attached, for visual inspection.
        QVERIFY(pagetest::savePageShot(page, QStringLiteral("page-brightness.png")));
    }

    // With eight displays attached, the page ends at its last card whichever display is
    // shown, also after others were shown before it and after the page was left and
    // built again: scrolled to the end, no empty page lies below the DDC panel.
    void thePageEndsAtItsLastCard()
    {
        std::shared_ptr<sim::World> world = sim::World::createDefault();
        // Adds displays 4 to 8, five in all. The count check of eight means the default world
        // brings three. Odd ids use the converter spec, even ids the 4K spec, and each gets its
        // own DDC monitor, serial and x position.
        for (uint32_t id = 4; id <= 8; ++id) {
            sim::DisplaySpec spec = id % 2 ? sim::defaultConverterDisplay() : sim::defaultExternal4K();
            spec.id = id;
            spec.name = QStringLiteral("Monitor %1").arg(id);
            spec.serial = 7000 + id;
            spec.uuid = std::nullopt;
            spec.x = 4000 * int32_t(id);
            spec.ddc = std::make_shared<sim::DdcMonitor>(id % 2 ? 0xB7 : 0x37);
            world->addDisplay(std::move(spec));
        }
        PageTestEnv env(world);
        // Opens the settings window at a fixed size, directly on the brightness and colour tab.
        const std::unique_ptr<SettingsWindow> window =
            env.openSettingsOnPage(QSize(1020, 680), int(SettingsTab::brightnessColor));
        QVERIFY(window);
        QCOMPARE(env.coordinator().displays().size(), size_t(8));
        const auto emptyBelow = [&]() {
            // The current page is looked up anew on each call, because leaving the tab and coming
            // back builds the page again.
            QWidget* page = window->rootView().currentPage();
            auto* scroll = page->findChild<QScrollArea*>(QStringLiteral("pageScroll"));
            QWidget* content = scroll->widget();
            int end = 0;
            // Finds the lowest bottom edge among visible top-level cards and adds the layout's
            // bottom margin. The gap is the content height beyond the larger of that end and the
            // viewport. For example, content 1200 px high with an end at 900 px and a 600 px
            // viewport leaves a 300 px gap.
            for (QWidget* card : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                if (card->isVisible())
                    end = std::max(end, card->geometry().bottom() + 1);
            end += content->layout()->contentsMargins().bottom();
            return std::max(0, content->height() - std::max(end, scroll->viewport()->height()));
        };
        QStringList gaps;
        // Selects each display in turn and settles before measuring. Every non-zero gap is
        // collected, so a failure lists all of them rather than only the first.
        const auto look = [&](const QString& when) {
            for (const DisplayInfo& display : env.coordinator().displays()) {
                env.coordinator().setSelectedDisplayID(display.id);
                env.settle();
                if (const int gap = emptyBelow())
                    gaps << QStringLiteral("%1, display %2: %3 px").arg(when).arg(display.id).arg(gap);
            }
        };
        look(QStringLiteral("first"));
        // Switching to the general tab and back rebuilds the page, and the same check then runs on
        // the new build.
        window->rootView().setSelection(SettingsTab::general);
        env.settle();
        window->rootView().setSelection(SettingsTab::brightnessColor);
        env.settle();
        look(QStringLiteral("built again"));
        QVERIFY2(gaps.isEmpty(), qPrintable(gaps.join(QLatin1Char('\n'))));
    }
};

VELMORA_APP_TEST_MAIN(BrightnessColorPageTests)
#include "BrightnessColorPageTests.moc"
