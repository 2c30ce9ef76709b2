// A display card that is shown follows the levels the program changes elsewhere: hotkeys,
// media keys, URLs, the brightness page and a level synced from another display. The
// real library runs over the simulated world; the card never asks the hardware again
// for such a change. The window that stands in for a missing tray reads the levels again
// from its refresh button.
#include "AppTestMain.h"
#include "ManualScheduler.h"
#include "PageTestEnv.h"

#include "Core/DisplayManager.h"
#include "Hardware/BrightnessService.h"
#include "Hardware/DDCService.h"
#include "Input/HotkeyOSDService.h"
#include "MenuBar/CardHardwareQueue.h"
#include "MenuBar/DisplayCardView.h"
#include "MenuBar/MenuBarContentView.h"
#include "Platform/AppKit.h"
#include "Platform/Sim/DdcMonitor.h"
#include "Platform/Sim/InputSim.h"
#include "Services/URLSchemeHandler.h"
#include "Settings/BrightnessColorView.h"
#include "Settings/LevelWriteChain.h"
#include "Shell/MenuBarExtraHost.h"
#include "Theme/GlassComponents.h"

#include <QPushButton>
#include <QSlider>

#include <atomic>
#include <cmath>

using namespace velmora;
using namespace velmora::app;
using pagetest::PageTestEnv;

namespace {

constexpr int kSoundUp = 0, kMuteKey = 7;

// The real brightness service, counting the reads anyone asks of it.
class CountingBrightness : public BrightnessControlling {
public:
    explicit CountingBrightness(BrightnessService& real) : real_(real) {}
    // The count is compared at the end of a test with the baseline taken after the first load.
    std::atomic<int> reads{0};

    BrightnessControlMode effectiveBrightnessMode(const DisplayInfo& d, BrightnessControlMode preferred) override
    {
        return real_.effectiveBrightnessMode(d, preferred);
    }
    QFuture<double> getBrightness(const DisplayInfo& d) override
    {
        ++reads;
        return real_.getBrightness(d);
    }
    QFuture<void> setBrightness(double v, const DisplayInfo& d, bool sync) override
    {
        return real_.setBrightness(v, d, sync);
    }
    QFuture<void> stepBrightness(double delta, const DisplayInfo& d, bool sync) override
    {
        return real_.stepBrightness(delta, d, sync);
    }
    QFuture<double> getContrast(const DisplayInfo& d) override
    {
        ++reads;
        return real_.getContrast(d);
    }
    QFuture<void> setContrast(double v, const DisplayInfo& d) override { return real_.setContrast(v, d); }
    QFuture<double> getVolume(const DisplayInfo& d) override
    {
        ++reads;
        return real_.getVolume(d);
    }
    QFuture<void> setVolume(double v, const DisplayInfo& d) override { return real_.setVolume(v, d); }
    QFuture<bool> toggleMute(const DisplayInfo& d) override { return real_.toggleMute(d); }

private:
    BrightnessService& real_;
};

// The pointer in the middle of a display's screen (hotkeys and media keys act there).
void pointAt(sim::World& world, uint32_t displayID)
{
    for (const auto& s : platform::appkit::NSScreen_screens())
        if (s.deviceDescription[QStringLiteral("NSScreenNumber")].asUInt32Bits() == displayID)
            world.setMouseLocation({s.frame.origin.x + s.frame.size.width / 2, s.frame.origin.y + s.frame.size.height / 2});
}

// Builds an enabled binding with Command and Option as modifiers, which must match the modifiers
// pressed in the hotkeys path.
HotkeyBinding binding(HotkeyAction action, uint32_t keyCode)
{
    HotkeyBinding b;
    b.action = action;
    b.keyCode = keyCode;
    b.modifiers = kHotkeyModifierCommand | kHotkeyModifierOption;
    b.enabled = true;
    return b;
}

GlassSliderRow* row(DisplayCardView* card, const char* name)
{
    return card->findChild<GlassSliderRow*>(QString::fromLatin1(name));
}

// Rounds to a whole percent the way the rows are expected to show it: for example, 0.85 + 1/16 =
// 0.9125 becomes lround(91.25) = 91, giving "91%".
QString percent(double value)
{
    return QString::number(std::lround(value * 100)) + QLatin1Char('%');
}

// Waits (a minute at most) until the value reaches `expected`; says which wait ran out.
template <typename Read>
bool waitForLevel(Read read, double expected, const char* what)
{
    // Compares within 1e-9 so that computed values such as 0.85 + 1/16 still match.
    const bool reached = QTest::qWaitFor([&] { return std::abs(read() - expected) < 1e-9; }, 60000);
    // On a timeout, logs the last value read so the failing QVERIFY shows how far the level got.
    if (!reached)
        qWarning("the wait for %s ran out at %f (expected %f)", what, read(), expected);
    return reached;
}

// Waits until both the card hardware queue and the level write chain have nothing pending, so
// later reads see finished writes.
bool waitIdle(const char* what)
{
    const bool idle = QTest::qWaitFor(
        [] { return CardHardwareQueue::shared().isIdle() && LevelWriteChain::shared().isIdle(); }, 60000);
    if (!idle)
        qWarning("the wait for %s ran out", what);
    return idle;
}

// The environment's display manager asks its DDC service which monitors answer, as the
// application's does, for as long as the guard lives.
class DdcProbe {
public:
    explicit DdcProbe(PageTestEnv& env)
        : manager_(dynamic_cast<DisplayManager&>(env.coordinator().displayManager())), coordinator_(env.coordinator())
    {
        DDCService& ddc = env.useDDC();
        // The probe lambda holds the DDC service by reference, so the destructor removes it before
        // that service can go away.
        manager_.setDdcSupportProbe([&ddc](uint32_t displayID) { return ddc.supportsDDC(displayID); });
        // Refreshes everything so the displays are rebuilt with the DDC answers from the probe.
        coordinator_.refreshAll();
    }
    ~DdcProbe() { manager_.setDdcSupportProbe(nullptr); }

private:
    DisplayManager& manager_;
    DisplayCoordinator& coordinator_;
};

// The levels a card shows for one display, with what the store holds.
struct Expected {
    uint32_t displayID = 0;
    std::optional<double> brightness = std::nullopt, contrast = std::nullopt, volume = std::nullopt;
    std::optional<bool> muted = std::nullopt;
};

} // namespace

class DisplayCardFollowTests : public QObject {
    Q_OBJECT

private slots:
    // Each row drives one path for changing levels outside the card under test.
    void shownCardFollowsLevelsChangedElsewhere_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("hotkeys") << QStringLiteral("hotkeys");
        QTest::newRow("media keys") << QStringLiteral("media keys");
        QTest::newRow("URL") << QStringLiteral("URL");
        QTest::newRow("brightness page slider") << QStringLiteral("page");
        QTest::newRow("sync from another display's card") << QStringLiteral("sync");
    }

    void shownCardFollowsLevelsChangedElsewhere()
    {
        QFETCH(QString, path);
        // Delayed writes run only when the clock is advanced, which the sync path does itself.
        velmora::apptest::ManualScheduler clock; // the cards' delayed writes
        PageTestEnv env;
        CountingBrightness brightness(env.useBrightness());
        DdcProbe probe(env);
        // The counting wrapper replaces the real service for the coordinator and is also given to
        // the hotkey service, so a read from either is counted.
        env.coordinator().setBrightnessService(&brightness);
        pagetest::FakeXDR xdr;
        HotkeyOSDService hotkeys(env.coordinator().displayManager(), brightness, &xdr, env.store());
        env.coordinator().setHotkeyOSDService(&hotkeys);
        URLSchemeHandler urls(&env.coordinator());
        env.coordinator().setUrlSchemeHandler(&urls);

        MenuBarContentView popup(env.coordinator());
        popup.show();
        QVERIFY(waitIdle("the cards' first load"));
        // Cards are looked up by display id: 3 for the DDC brightness and contrast checks, and 2
        // for volume and mute.
        DisplayCardView* aurion = popup.card(3);
        DisplayCardView* lumetra = popup.card(2);
        QVERIFY(aurion && lumetra);
        // 80 of 100 on DDC, in the combined range
        QVERIFY(waitForLevel([&] { return aurion->brightness(); }, 0.85, "the loaded brightness"));
        QCOMPARE(aurion->contrast(), 0.5);
        QCOMPARE(lumetra->volume(), 0.3);
        QVERIFY(!lumetra->isMuted());
        // Baseline for the final check that the change caused no further hardware reads.
        const int readsAfterLoad = brightness.reads;

        std::unique_ptr<BrightnessColorView> page;
        Expected expected;
        if (path == QLatin1String("hotkeys")) {
            pointAt(env.world(), 3);
            hotkeys.registerHotkeys({binding(HotkeyAction::brightnessUp, 11), binding(HotkeyAction::contrastDown, 8)});
            const uint32_t mods = HotkeyOSDService::carbonModifiers(kHotkeyModifierCommand | kHotkeyModifierOption);
            QCOMPARE(sim::input::pressHotKey(11, mods), platform::carbon::noErr);
            QCOMPARE(sim::input::pressHotKey(8, mods), platform::carbon::noErr);
            // The expected values assume one step of a sixteenth per key: brightness goes from
            // 0.85 to 0.9125 and contrast from 0.5 to 0.4375.
            expected = {3, 0.85 + 1.0 / 16, 0.5 - 1.0 / 16, std::nullopt, std::nullopt};
        } else if (path == QLatin1String("media keys")) {
            sim::input::setAccessibilityTrusted(true);
            QVERIFY(hotkeys.startMediaKeyTap());
            pointAt(env.world(), 2);
            // Each key is posted as a press followed by a release.
            for (int key : {kSoundUp, kMuteKey}) {
                sim::input::postMediaKey(key, true);
                sim::input::postMediaKey(key, false);
            }
            // Volume goes from 0.3 to 0.3625 and the display becomes muted.
            expected = {2, std::nullopt, std::nullopt, 0.3 + 1.0 / 16, true};
        } else if (path == QLatin1String("URL")) {
            popup.openURL(QUrl(QStringLiteral("velmora://set-brightness?display=3&value=0.4")));
            QCOMPARE(env.coordinator().statusMessage(), QStringLiteral("已设置 Aurion 24F 亮度为 40%"));
            expected = {3, 0.4, std::nullopt, std::nullopt, std::nullopt};
        } else if (path == QLatin1String("page")) {
            env.coordinator().setSelectedDisplayID(3);
            page = std::make_unique<BrightnessColorView>(env.coordinator());
            page->show();
            for (const char* name : {"brightnessSlider", "contrastSlider"}) {
                QSlider* slider = page->findChild<GlassSliderRow*>(QString::fromLatin1(name))->slider();
                // Puts both page sliders at 30 percent of their range, which the page is expected
                // to store as 0.3.
                slider->setSliderPosition(slider->minimum() + (slider->maximum() - slider->minimum()) * 3 / 10);
            }
            expected = {3, 0.3, 0.3, std::nullopt, std::nullopt};
        } else {
            QCOMPARE(path, QStringLiteral("sync"));
            // With syncing on, moving display 2's brightness to 60 percent should carry 0.6 over
            // to display 3 once the delayed brightness write fires.
            env.coordinator().updateAppConfig([](AppConfig& c) { c.syncBrightnessAcrossDisplays = true; });
            QSlider* slider = row(lumetra, "brightnessRow")->slider();
            slider->setValue(slider->maximum() * 6 / 10);
            clock.advance(delays::brightnessWrite);
            expected = {3, 0.6, std::nullopt, std::nullopt, std::nullopt};
        }

        // The card checked is the one for the display the change went to, which need not be either
        // card looked up above.
        DisplayCardView* card = popup.card(expected.displayID);
        if (expected.brightness) {
            QVERIFY(waitForLevel([&] { return card->brightness(); }, *expected.brightness, "the card's brightness"));
            QCOMPARE(row(card, "brightnessRow")->valueText(), percent(*expected.brightness));
        }
        if (expected.contrast) {
            QVERIFY(waitForLevel([&] { return card->contrast(); }, *expected.contrast, "the card's contrast"));
            QCOMPARE(row(card, "contrastRow")->valueText(), percent(*expected.contrast));
        }
        if (expected.volume) {
            QVERIFY(waitForLevel([&] { return card->volume(); }, *expected.volume, "the card's volume"));
            QCOMPARE(row(card, "volumeRow")->valueText(), percent(*expected.volume));
        }
        if (expected.muted) {
            QVERIFY(waitForLevel([&] { return double(card->isMuted()); }, double(*expected.muted), "the card's mute"));
            QCOMPARE(row(card, "volumeRow")->iconView()->symbol(), QStringLiteral("speaker.slash.fill"));
        }
        // Waits for the writes to finish before comparing against the store, so a pending write
        // cannot make the stored values stale.
        QVERIFY(waitIdle("the writes of the change"));
        // What the card shows is what is stored, and the card asked the hardware nothing.
        const PerDisplaySettings stored = env.storedSettings(expected.displayID);
        QCOMPARE(card->brightness(), stored.brightness);
        QCOMPARE(card->contrast(), stored.contrast);
        QCOMPARE(card->volume(), stored.volume);
        QCOMPARE(card->isMuted(), stored.isMuted);
        // An unchanged count shows the card took the new levels from the change itself and did not
        // read them from the hardware.
        QCOMPARE(int(brightness.reads), readsAfterLoad);

        // Local services are destroyed before env and its coordinator, so the coordinator's
        // pointers to them are cleared first.
        env.coordinator().setHotkeyOSDService(nullptr);
        env.coordinator().setUrlSchemeHandler(nullptr);
        env.coordinator().setBrightnessService(nullptr);
    }

    // When no tray is used, the host shows a window, and its refresh button makes the cards read
    // the levels from the hardware again.
    void noTrayWindowRefreshReadsTheLevelsAgain()
    {
        PageTestEnv env;
        env.useBrightness();
        DdcProbe probe(env);
        MenuBarExtraHost host([&env](QWidget* parent) { return new MenuBarContentView(env.coordinator(), parent); },
                              QIcon());
        host.install();
        QVERIFY(!host.usesTray()); // the window that stands in for the popup, never closed
        auto* view = qobject_cast<MenuBarContentView*>(host.content());
        QVERIFY(waitIdle("the cards' first load"));
        DisplayCardView* lumetra = view->card(2);
        QVERIFY(waitForLevel([&] { return lumetra->contrast(); }, 0.75, "the loaded contrast"));
        QCOMPARE(lumetra->volume(), 0.3);

        // The monitor's own buttons change it: nothing in the program hears of it.
        std::shared_ptr<sim::DdcMonitor> monitor = env.world().ddcMonitor(2);
        // The values 40 and 55 out of 100 are expected to show as 0.4 contrast and 0.55 volume
        // after the refresh.
        monitor->setFeature(0x12, {0, 100, 40});
        monitor->setFeature(0x62, {0, 100, 55});

        QTest::mouseClick(view->findChild<QPushButton*>(QStringLiteral("refreshButton")), Qt::LeftButton);
        QVERIFY(waitIdle("the refreshed load"));
        QVERIFY(waitForLevel([&] { return lumetra->contrast(); }, 0.4, "the refreshed contrast"));
        QCOMPARE(lumetra->volume(), 0.55);
        QCOMPARE(row(lumetra, "contrastRow")->valueText(), QStringLiteral("40%"));
        QCOMPARE(row(lumetra, "volumeRow")->valueText(), QStringLiteral("55%"));
        // The refresh leaves the window open.
        QVERIFY(host.window()->isVisible());
        // Clears the coordinator's pointer to the brightness service before env is destroyed.
        env.coordinator().setBrightnessService(nullptr);
    }
};

VELMORA_APP_TEST_MAIN(DisplayCardFollowTests)
#include "DisplayCardFollowTests.moc"
