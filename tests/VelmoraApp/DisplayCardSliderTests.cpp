// The display card's sliders, mute and hardware load: what is stored at once, what
// reaches the brightness service after the rest, in which order, and what survives the
// card.
#include "AppTestMain.h"
#include "MenuBarTestRig.h"

#include "MenuBar/DisplayCardView.h"
#include "Theme/GlassComponents.h"

#include <QPushButton>
#include <QSlider>

using namespace velmora;
using namespace velmora::app;
using namespace velmora::apptest;
using std::chrono::milliseconds;

namespace {

// The user drags a slider row to `value`.
void drag(DisplayCardView& card, const char* row, double value)
{
    // The row is looked up by object name and must exist. The fraction is scaled by the slider's
    // own maximum and rounded to an integer step; with a maximum of 100, 0.333 becomes 33.
    auto* slider = card.findChild<GlassSliderRow*>(QString::fromLatin1(row))->slider();
    slider->setValue(int(std::lround(value * slider->maximum())));
}

// The values of the calls whose op matches are returned as text, in the order they were recorded.
// QString::number gives the shortest form, so 0.5 compares equal to "0.5" and 0.9 to "0.9".
std::vector<QString> callsNamed(const FakeBrightness& fake, const QString& op)
{
    std::vector<QString> out;
    for (const auto& call : fake.calls)
        if (call.op == op)
            out.push_back(QString::number(call.value));
    return out;
}

} // namespace

// Each test gets a new rig and a new ManualScheduler, and time moves only through clock->advance.
// The tests show these write delays after the last change: brightness is written at 35 ms, and
// contrast and volume at 45 ms.
class DisplayCardSliderTests : public QObject {
    Q_OBJECT

    std::unique_ptr<CoordinatorRig> rig;
    std::unique_ptr<ManualScheduler> clock;
    DisplayInfo display;

private slots:
    void init()
    {
        // The clock is made before the rig. cleanup resets them in the reverse order, so the clock
        // is still there while the rig is torn down.
        clock = std::make_unique<ManualScheduler>();
        rig = std::make_unique<CoordinatorRig>();
        display = makeDisplay(5, DisplayConnectionKind::external, QStringLiteral("Studio"), true);
        rig->setDisplays({display});
    }
    void cleanup()
    {
        rig.reset();
        clock.reset();
    }

    // Fifty drags come 10 ms apart. The store takes each value at once, and each new drag restarts
    // the wait, so the hardware sees a single write.
    void dragStoresEveryValueAndWritesOnceAfterRest()
    {
        rig->coordinator->setBrightnessService(&rig->brightness);
        DisplayCardView card(display, *rig->coordinator, {display});
        for (int i = 1; i <= 50; ++i) { // every 10 ms for half a second
            drag(card, "brightnessRow", i / 100.0);
            QCOMPARE(rig->store->settings(display.persistentKey).brightness, i / 100.0);
            clock->advance(milliseconds(10));
        }
        QVERIFY(callsNamed(rig->brightness, "setBrightness").empty());
        // The last drag was followed by 10 ms, and these 24 ms bring the total to 34 ms. That is
        // one short of the brightness delay.
        clock->advance(milliseconds(24)); // 34 ms after the last change
        QVERIFY(callsNamed(rig->brightness, "setBrightness").empty());
        clock->advance(milliseconds(1));
        QCOMPARE(callsNamed(rig->brightness, "setBrightness"), std::vector<QString>{"0.5"});
        // The test ends only after the queued hardware work has drained.
        QVERIFY(waitForHardwareQueue());
    }

    // Brightness rests of 50 ms are longer than its 35 ms delay, so both values are written.
    // Contrast waits 45 ms, so the change 40 ms after the first restarts the wait: at 44 ms
    // nothing has been written, and at 45 ms only 0.9 has.
    void separateRestsWriteEachValueInOrder()
    {
        rig->coordinator->setBrightnessService(&rig->brightness);
        DisplayCardView card(display, *rig->coordinator, {display});
        drag(card, "brightnessRow", 0.2);
        clock->advance(milliseconds(50));
        drag(card, "brightnessRow", 0.3);
        clock->advance(milliseconds(50));
        QCOMPARE(callsNamed(rig->brightness, "setBrightness"), (std::vector<QString>{"0.2", "0.3"}));

        // contrast: a second change 40 ms after the first replaces it
        drag(card, "contrastRow", 0.1);
        clock->advance(milliseconds(40));
        drag(card, "contrastRow", 0.9);
        clock->advance(milliseconds(44));
        QVERIFY(callsNamed(rig->brightness, "setContrast").empty());
        clock->advance(milliseconds(1));
        QCOMPARE(callsNamed(rig->brightness, "setContrast"), std::vector<QString>{"0.9"});

        drag(card, "volumeRow", 0.4);
        clock->advance(milliseconds(45));
        QCOMPARE(callsNamed(rig->brightness, "setVolume"), std::vector<QString>{"0.4"});
        QVERIFY(!card.isMuted()); // the volume never touches mute
    }

    // The panel's brightness at 60 %: a click at the 30 % point of the track sets 30 %
    // (stored at once, written after the rest), and a drag from there goes on from it.
    void aClickOnTheTrackSetsTheValueUnderIt()
    {
        rig->coordinator->setBrightnessService(&rig->brightness);
        DisplayCardView card(display, *rig->coordinator, {display});
        card.resize(400, card.sizeHint().height());
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        // Showing the card starts the hardware reads. They finish here, and together with the 0.6
        // write they are cleared from calls, so only the click's own write is checked later.
        QVERIFY(waitForHardwareQueue());
        drag(card, "brightnessRow", 0.6);
        clock->advance(milliseconds(35));
        QVERIFY(waitForHardwareQueue());
        rig->brightness.calls.clear();

        QSlider* slider = card.findChild<GlassSliderRow*>(QStringLiteral("brightnessRow"))->slider();
        // The knob is 14 px wide: its middle runs from 7 px in to 7 px before the end.
        const auto pointAt = [slider](double fraction) {
            // For a width of 214 px, a fraction of 0.3 gives 7 + round(0.3 × 200) = 67 px, at half
            // the slider's height.
            return QPoint(7 + int(std::lround(fraction * (slider->width() - 14))), slider->height() / 2);
        };
        QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, pointAt(0.3));
        QVERIFY2(std::abs(rig->store->settings(display.persistentKey).brightness - 0.3) <= 0.01,
                 qPrintable(QString::number(rig->store->settings(display.persistentKey).brightness)));
        QTest::mouseMove(slider, pointAt(0.45));
        QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, pointAt(0.45));
        // The drag from 0.3 to 0.45 continues from the pressed value. The stored result must match
        // what the card shows, and it is the exact value written after 35 ms.
        const double stored = rig->store->settings(display.persistentKey).brightness;
        QVERIFY2(std::abs(stored - 0.45) <= 0.01, qPrintable(QString::number(stored)));
        QCOMPARE(card.brightness(), stored);
        clock->advance(milliseconds(35));
        QCOMPARE(callsNamed(rig->brightness, "setBrightness"), std::vector<QString>{QString::number(stored)});
        QVERIFY(waitForHardwareQueue());
    }

    // Sync is switched on after the drag but before the delay ends. The write still carries sync,
    // so the flag is taken when the write goes out, not when the slider moves.
    void syncFlagIsReadWhenTheDelayEnds()
    {
        rig->coordinator->setBrightnessService(&rig->brightness);
        DisplayCardView card(display, *rig->coordinator, {display});
        drag(card, "brightnessRow", 0.6);
        rig->coordinator->updateAppConfig([](AppConfig& c) { c.syncBrightnessAcrossDisplays = true; });
        clock->advance(milliseconds(35));
        QCOMPARE(rig->brightness.calls.back().op, QStringLiteral("setBrightness"));
        QVERIFY(rig->brightness.calls.back().sync);
    }

    void delayedWritesOutliveTheCardAndKeepTheirOrder()
    {
        rig->coordinator->setBrightnessService(&rig->brightness);
        // In manual mode the fake keeps each call open until releaseNext or releaseAll. This lets
        // the test hold the queue at a chosen point.
        rig->brightness.manual = true;
        auto* card = new DisplayCardView(display, *rig->coordinator, {display});
        drag(*card, "brightnessRow", 0.3);
        clock->advance(milliseconds(35)); // brightness write starts and stays open
        drag(*card, "contrastRow", 0.7);
        drag(*card, "volumeRow", 0.2);
        delete card; // the card goes while its writes wait
        // The contrast and volume delays have run out, but their writes queue behind the open
        // brightness write. Each releaseNext lets exactly one more start, so the order stays
        // brightness, contrast, volume.
        clock->advance(milliseconds(45));
        QCOMPARE(rig->brightness.ops(), std::vector<QString>{"setBrightness 0.3"});
        rig->brightness.releaseNext();
        QTRY_COMPARE(rig->brightness.ops().size(), size_t(2));
        rig->brightness.releaseNext();
        QTRY_COMPARE(rig->brightness.ops().size(), size_t(3));
        rig->brightness.releaseNext();
        QCOMPARE(rig->brightness.ops(),
                 (std::vector<QString>{"setBrightness 0.3", "setContrast 0.7", "setVolume 0.2"}));
        QVERIFY(waitForHardwareQueue());
        // The volume written after the card was deleted still lands in the store.
        QCOMPARE(rig->store->settings(display.persistentKey).volume, 0.2);
    }

    void twoQuickMuteTogglesAreBothApplied()
    {
        rig->coordinator->setBrightnessService(&rig->brightness);
        rig->brightness.manual = true;
        DisplayCardView card(display, *rig->coordinator, {display});
        auto* mute = card.findChild<QPushButton*>(QStringLiteral("muteButton"));
        QTest::mouseClick(mute, Qt::LeftButton);
        QTest::mouseClick(mute, Qt::LeftButton);
        // The second click neither merges with the first nor cancels it. It waits for the open
        // toggle and runs once that toggle is released.
        QCOMPARE(callsNamed(rig->brightness, "toggleMute").size(), size_t(1)); // the second waits
        rig->brightness.releaseNext();
        QTRY_COMPARE(callsNamed(rig->brightness, "toggleMute").size(), size_t(2));
        // After one toggle the card shows muted. The second toggle returns it and the store to
        // unmuted.
        QVERIFY(card.isMuted());
        rig->brightness.releaseNext();
        QVERIFY(waitForHardwareQueue());
        QVERIFY(!card.isMuted());
        QVERIFY(!rig->store->settings(display.persistentKey).isMuted);
        QCOMPARE(card.volume(), 0.5); // mute never moves the volume
    }

    // No brightness service is set. The mute still flips, changes the speaker symbol and tooltip,
    // and is stored.
    void muteWithoutServiceFlipsAndStores()
    {
        DisplayCardView card(display, *rig->coordinator, {display});
        auto* mute = card.findChild<QPushButton*>(QStringLiteral("muteButton"));
        auto* volumeRow = card.findChild<GlassSliderRow*>(QStringLiteral("volumeRow"));
        QCOMPARE(volumeRow->iconView()->symbol(), QStringLiteral("speaker.wave.2.fill"));
        QTest::mouseClick(mute, Qt::LeftButton);
        QVERIFY(card.isMuted());
        QCOMPARE(volumeRow->iconView()->symbol(), QStringLiteral("speaker.slash.fill"));
        QCOMPARE(mute->toolTip(), QStringLiteral("取消静音"));
        QVERIFY(rig->store->settings(display.persistentKey).isMuted);
        // Without a service, nothing goes to hardware; the badge shows the stored mode.
        QCOMPARE(card.findChild<GlassSliderRow*>(QStringLiteral("brightnessRow"))->badgeText(),
                 QStringLiteral("自动选择"));
        drag(card, "brightnessRow", 0.25);
        // Even 100 ms later the fake has recorded no call; only the store holds 0.25.
        clock->advance(milliseconds(100));
        QVERIFY(rig->brightness.calls.empty());
        QCOMPARE(rig->store->settings(display.persistentKey).brightness, 0.25);
    }

    void loadShowsStoredThenHardwareValues()
    {
        // Without a service, the card shows the stored values 0.75, 0.75 and 0.5.
        DisplayCardView bare(display, *rig->coordinator, {display});
        bare.show();
        QCOMPARE(bare.brightness(), 0.75);
        QCOMPARE(bare.contrast(), 0.75);
        QCOMPARE(bare.volume(), 0.5);

        rig->coordinator->setBrightnessService(&rig->brightness);
        DisplayCardView card(display, *rig->coordinator, {display});
        card.show();
        QVERIFY(waitForHardwareQueue());
        // With a service, the readings taken on show replace the stored values: 0.4, 0.6 and 0.3.
        // The value text is a percentage, so 0.4 reads "40%", and the badge switches to the
        // hardware label.
        QTRY_COMPARE(card.brightness(), 0.4);
        QCOMPARE(card.contrast(), 0.6);
        QCOMPARE(card.volume(), 0.3);
        QCOMPARE(card.findChild<GlassSliderRow*>(QStringLiteral("brightnessRow"))->valueText(), QStringLiteral("40%"));
        QCOMPARE(card.findChild<GlassSliderRow*>(QStringLiteral("brightnessRow"))->badgeText(),
                 QStringLiteral("硬件 DDC/CI"));
    }

    void loadNeverOverwritesANewerSliderValue()
    {
        rig->coordinator->setBrightnessService(&rig->brightness);
        rig->brightness.manual = true;
        DisplayCardView card(display, *rig->coordinator, {display});
        card.show(); // the reads start and stay open
        // Showing the card opens three reads.
        QCOMPARE(rig->brightness.pendingCount(), size_t(3));
        drag(card, "brightnessRow", 0.9); // the user moves on while the reads run
        clock->advance(milliseconds(35)); // its write waits behind the reads
        QCOMPARE(callsNamed(rig->brightness, "setBrightness").size(), size_t(0));
        // Contrast takes the read's 0.6. Brightness keeps the user's 0.9 in both the card and the
        // store, because the slider changed after the read began.
        rig->brightness.releaseAll(); // the service stores its older reading (0.4)
        QTRY_COMPARE(card.contrast(), 0.6);
        QCOMPARE(card.brightness(), 0.9);
        QCOMPARE(rig->store->settings(display.persistentKey).brightness, 0.9);
        QTRY_COMPARE(callsNamed(rig->brightness, "setBrightness"), std::vector<QString>{"0.9"});
        rig->brightness.releaseAll();
        QVERIFY(waitForHardwareQueue());
        QCOMPARE(rig->store->settings(display.persistentKey).brightness, 0.9);
    }

    // The write of 0.2 is released after the user has dragged to 0.3. The store briefly holds 0.2,
    // but the card keeps 0.3 while its own writes are pending.
    void ownEarlierWriteNeverMovesTheSliderBack()
    {
        rig->coordinator->setBrightnessService(&rig->brightness);
        rig->brightness.manual = true;
        DisplayCardView card(display, *rig->coordinator, {display});
        auto* brightnessRow = card.findChild<GlassSliderRow*>(QStringLiteral("brightnessRow"));
        drag(card, "brightnessRow", 0.2);
        clock->advance(milliseconds(35)); // the write of 0.2 starts and stays open
        drag(card, "brightnessRow", 0.3); // the user moves on; that write waits
        rig->brightness.releaseNext();    // the service stores 0.2 over the user's 0.3
        QCOMPARE(rig->store->settings(display.persistentKey).brightness, 0.2);
        // A later change from elsewhere shows that the card has taken in the store since.
        rig->store->updateDisplaySettings(display.persistentKey, [](PerDisplaySettings& s) { s.contrast = 0.9; });
        // The contrast change shows that the card has read the store since 0.2 arrived there, and
        // it still shows 0.3.
        QTRY_COMPARE(card.contrast(), 0.9);
        QCOMPARE(card.brightness(), 0.3);
        QCOMPARE(brightnessRow->valueText(), QStringLiteral("30%"));

        // The second rest sends the 0.3 write. Once it has been released and the queue has
        // drained, the card follows outside changes again, so 0.8 shows as "80%".
        clock->advance(milliseconds(35));
        QTRY_COMPARE(rig->brightness.ops().back(), QStringLiteral("setBrightness 0.3"));
        rig->brightness.releaseAll();
        QVERIFY(waitForHardwareQueue());
        QCOMPARE(card.brightness(), 0.3);
        // Once its writes are done the card follows the store again.
        rig->store->updateDisplaySettings(display.persistentKey, [](PerDisplaySettings& s) { s.brightness = 0.8; });
        QTRY_COMPARE(brightnessRow->valueText(), QStringLiteral("80%"));
    }

    // The card is deleted while three reads and a mute toggle are still open. Releasing them must
    // not reach the deleted card, yet the toggle still runs and is stored.
    void resultsForAGoneCardAreDropped()
    {
        rig->coordinator->setBrightnessService(&rig->brightness);
        rig->brightness.manual = true;
        auto* card = new DisplayCardView(display, *rig->coordinator, {display});
        card->show();
        QCOMPARE(rig->brightness.pendingCount(), size_t(3));
        QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("muteButton")), Qt::LeftButton);
        delete card;
        // The first releaseAll lets the reads finish. The toggle queued behind them then starts,
        // and the second releaseAll completes it.
        rig->brightness.releaseAll(); // reads, then the mute toggle behind them
        QTRY_COMPARE(callsNamed(rig->brightness, "toggleMute").size(), size_t(1));
        rig->brightness.releaseAll();
        QVERIFY(waitForHardwareQueue());
        QVERIFY(rig->store->settings(display.persistentKey).isMuted); // the toggle still counted
    }
};

VELMORA_APP_TEST_MAIN(DisplayCardSliderTests)
#include "DisplayCardSliderTests.moc"
