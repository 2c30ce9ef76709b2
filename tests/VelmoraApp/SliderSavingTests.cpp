// The display card's and the brightness page's sliders when the configuration cannot be
// saved at once: another process holds its lock (a real flock process), or the disk is
// full.
#include "AppTestMain.h"
#include "FullDisk.h"
#include "MenuBarTestRig.h"
#include "PageTestEnv.h"

#include "MenuBar/DisplayCardView.h"
#include "Settings/BrightnessColorView.h"
#include "Platform/Foundation.h"
#include "Theme/GlassComponents.h"

#include <QFile>
#include <QProcess>
#include <QSlider>
#include <QTimer>

using namespace velmora;
using namespace velmora::app;
using namespace velmora::apptest;
using std::chrono::milliseconds;

namespace {

void drag(DisplayCardView& card, double value)
{
    auto* slider = card.findChild<GlassSliderRow*>(QStringLiteral("brightnessRow"))->slider();
    slider->setValue(int(std::lround(value * slider->maximum())));
}

bool lockIsFree(const QString& lockPath)
{
    return platform::foundation::ExclusiveFileLock(lockPath, milliseconds(0)).held();
}

// The display's brightness as the file keeps it; -1 when the file holds none.
double storedBrightness(const QString& configFile, const QString& key)
{
    QFile file(configFile);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const std::optional<AppConfig> config = decodeAppConfig(file.readAll());
    if (!config || !config->perDisplay.count(key))
        return -1;
    return config->perDisplay.at(key).brightness;
}

} // namespace

class SliderSavingTests : public QObject {
    Q_OBJECT

    std::unique_ptr<ManualScheduler> clock;
    DisplayInfo display = makeDisplay(5, DisplayConnectionKind::external, QStringLiteral("Studio"), true);

    // Lets the card's delayed writes run and waits for them.
    void settle()
    {
        clock->advance(milliseconds(50));
        QVERIFY(waitForHardwareQueue());
    }

private slots:
    void init() { clock = std::make_unique<ManualScheduler>(); }
    void cleanup() { clock.reset(); }

    // Eight moves while another process holds the lock, with a lock wait that would
    // outlast the test: the window keeps answering, shows every value, and the file gets
    // the last one once the lock is free.
    void aDragDuringAnotherProcesssHoldIsShownAndSavedOnceTheLockIsFree()
    {
        CoordinatorRig rig;
        rig.setDisplays({display});
        rig.store->setBackgroundSaving(true);
        rig.store->setLockTimeout(std::chrono::seconds(600));
        rig.coordinator->setBrightnessService(&rig.brightness);
        DisplayCardView card(display, *rig.coordinator, {display});
        const QString configFile = rig.store->configFilePath();
        const QString lockPath = configFile + QStringLiteral(".lock");
        drag(card, 0.7);
        settle();
        QCOMPARE(storedBrightness(configFile, display.persistentKey), 0.7);

        QProcess holder;
        holder.start(QStringLiteral("flock"), {lockPath, QStringLiteral("cat")});
        QVERIFY(holder.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(!lockIsFree(lockPath), 30000);

        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
        timer.start(5);
        for (int i = 1; i <= 8; ++i) {
            drag(card, i / 10.0);
            QCOMPARE(card.brightness(), i / 10.0);
            QCOMPARE(rig.store->settings(display.persistentKey).brightness, i / 10.0);
            clock->advance(milliseconds(10));
        }
        settle();
        QTRY_VERIFY(ticks >= 3);
        // All of it while the other process held the lock.
        QCOMPARE(holder.state(), QProcess::Running);
        QVERIFY(!lockIsFree(lockPath));
        QCOMPARE(card.brightness(), 0.8);
        QCOMPARE(rig.coordinator->appConfig().perDisplay.at(display.persistentKey).brightness, 0.8);
        QCOMPARE(storedBrightness(configFile, display.persistentKey), 0.7);

        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(30000));
        QTRY_COMPARE_WITH_TIMEOUT(storedBrightness(configFile, display.persistentKey), 0.8, 30000);
        // The file is renamed in before the store marks its changes saved.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.store->hasPendingChanges(), 30000);
        QCOMPARE(card.brightness(), 0.8);
        QVERIFY(!rig.coordinator->statusMessage().has_value());
    }

    // A move the full disk refuses: the banner says what was not saved, and the slider
    // goes back to what the file keeps.
    void aMoveTheDiskRefusesIsReportedAndTheSliderShowsTheStoredValue()
    {
        testsupport::FullDisk disk;
        QVERIFY(disk.valid());
        CoordinatorRig rig(disk.path() + QStringLiteral("/Velmora"));
        rig.setDisplays({display});
        rig.store->setBackgroundSaving(true);
        rig.coordinator->setBrightnessService(&rig.brightness);
        DisplayCardView card(display, *rig.coordinator, {display});
        drag(card, 0.6);
        settle();
        const QString configFile = rig.store->configFilePath();
        QCOMPARE(storedBrightness(configFile, display.persistentKey), 0.6);

        disk.fill();
        drag(card, 0.2);
        settle();
        QTRY_COMPARE(card.brightness(), 0.6);
        const std::optional<QString> status = rig.coordinator->statusMessage();
        QVERIFY(status.has_value());
        QVERIFY2(status->startsWith(QStringLiteral("设置无法保存：「Studio」的亮度（配置文件无法写入：")),
                 qPrintable(*status));
        QCOMPARE(rig.store->settings(display.persistentKey).brightness, 0.6);
        QCOMPARE(rig.coordinator->appConfig().perDisplay.at(display.persistentKey).brightness, 0.6);
        QCOMPARE(storedBrightness(configFile, display.persistentKey), 0.6);
    }

    // The same on the brightness page, without services: the page's slider too goes back.
    void aPageMoveTheDiskRefusesIsReportedAndTheSliderShowsTheStoredValue()
    {
        testsupport::FullDisk disk;
        QVERIFY(disk.valid());
        pagetest::PageTestEnv env(sim::World::createDefault(), disk.path() + QStringLiteral("/Velmora"));
        env.store().setBackgroundSaving(true);
        env.coordinator().setSelectedDisplayID(2);
        BrightnessColorView page(env.coordinator());
        page.show();
        QSlider* slider = page.findChild<GlassSliderRow*>(QStringLiteral("contrastSlider"))->slider();
        const auto move = [slider](double fraction) {
            slider->setSliderPosition(slider->minimum() +
                                      int(std::lround(fraction * (slider->maximum() - slider->minimum()))));
        };
        move(0.3);
        QCOMPARE(env.storedSettings(2).contrast, 0.3);
        const int stored = slider->value();

        disk.fill();
        move(0.9);
        QTRY_COMPARE(slider->value(), stored);
        QCOMPARE(env.storedSettings(2).contrast, 0.3);
        const std::optional<QString> status = env.coordinator().statusMessage();
        QVERIFY(status.has_value());
        QVERIFY2(status->startsWith(QStringLiteral("设置无法保存：「") + env.display(2).name +
                                    QStringLiteral("」的对比度（配置文件无法写入：")),
                 qPrintable(*status));
    }
};

VELMORA_APP_TEST_MAIN(SliderSavingTests)
#include "SliderSavingTests.moc"
