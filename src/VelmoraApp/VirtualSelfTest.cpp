/*
 * Runs the virtual-display check as a chain of steps on the UI scheduler. start counts the
 * displays and creates one, afterCreate counts again, destroyDisplay removes the display, and
 * afterDestroy counts a last time and gives the verdict. phase_ is the state these steps share
 * with interrupt: each step is scheduled through after, which drops it once the phase is ended,
 * and interrupt picks its cleanup by phase. Every line goes through write_, and the process ends
 * through finish_, each time after phase_ is set to ended.
 */
#include "VirtualSelfTest.h"

#include "Core/DisplayCoordinator.h"
#include "Core/PersistenceStore.h"
#include "Theme/UiDelays.h"
#include "Virtual/SelfTestStop.h"
#include "Virtual/VirtualDisplayService.h"

#include <QPointer>

#include <QRandomGenerator>

#include <cstdio>

namespace velmora::app {

namespace {
const QString kPrefix = QStringLiteral("[selftest-virtual] ");
const QString kInterruptedBeforeDisplay = QStringLiteral("Interrupted: no self-test display was made.");
} // namespace

VirtualSelfTest::LineWriter VirtualSelfTest::standardOutput()
{
    // Each line is flushed at once, so it is out before finish_ may end the process.
    return [](const QString& line) {
        const QByteArray bytes = line.toUtf8() + '\n';
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fflush(stdout);
    };
}

VirtualSelfTest::VirtualSelfTest(DisplayCoordinator& coordinator, LineWriter write, Finisher finish, QObject* parent)
    : QObject(parent), coordinator_(coordinator), write_(std::move(write)), finish_(std::move(finish))
{
}

VirtualDisplayConfig VirtualSelfTest::makeConfig()
{
    VirtualDisplayConfig config;
    config.id = QUuid::createUuid();
    config.name = QStringLiteral("Velmora SelfTest");
    config.width = 1920;
    config.height = 1080;
    config.refreshRate = 60.0;
    config.hiDPI = true;
    config.aspectPreset = VirtualDisplayPreset::ratio16x9;
    config.vendorID = kVirtualDisplayVendorID;
    config.productID = kVirtualDisplayProductID;
    // bounded(999000u) gives 0 to 998999, so the serial lies between 1000 and 999999.
    config.serialNum = 1000 + QRandomGenerator::global()->bounded(999000u);
    config.autoCreateOnLaunch = false;
    config.isConnected = true;
    return config;
}

void VirtualSelfTest::after(std::chrono::milliseconds delay, void (VirtualSelfTest::*step)())
{
    // The step is skipped when the test object is gone or the test has ended, so an interrupt
    // cancels every step still scheduled.
    uiScheduler().schedule(delay, [weak = QPointer<VirtualSelfTest>(this), step] {
        if (weak && weak->phase_ != Phase::ended)
            (weak->*step)();
    });
}

int VirtualSelfTest::countAfterRefresh()
{
    // Refreshed before each count, so every reading is taken afresh from the coordinator.
    coordinator_.refreshAll();
    return int(coordinator_.displays().size());
}

void VirtualSelfTest::start()
{
    // Runs once only: an interrupt before start leaves the phase ended, so this returns at once.
    if (phase_ != Phase::notStarted)
        return;
    phase_ = Phase::running;
    before_ = countAfterRefresh();
    write_(kPrefix + QStringLiteral("online_before=%1").arg(before_));

    service_ = coordinator_.virtualDisplayService();
    // With no service nothing was made, so the run ends with status 1 and there is no display to
    // remove.
    if (!service_) {
        write_(kPrefix + QStringLiteral("diagnostic: coordinator.virtualDisplayService is nil (not wired yet)."));
        phase_ = Phase::ended;
        finish_(1);
        return;
    }
    config_ = makeConfig();
    // nullopt when creation failed; the run goes on anyway, so its removal step still runs.
    createdID_ = service_->createVirtualDisplay(config_);
    after(delays::selfTestAfterCreate, &VirtualSelfTest::afterCreate);
}

void VirtualSelfTest::afterCreate()
{
    during_ = countAfterRefresh();
    write_(kPrefix + QStringLiteral("created_id=%1 online_during=%2")
                         .arg(createdID_ ? QString::number(*createdID_) : QStringLiteral("nil"))
                         .arg(during_));
    after(delays::selfTestBeforeDestroy, &VirtualSelfTest::destroyDisplay);
}

void VirtualSelfTest::destroyDisplay()
{
    // Also when the creation returned nothing: a half-made display must not outlive the test.
    entryRemoved_ = service_->destroyVirtualDisplay(config_.id);
    // From here on, interrupt does not remove the display a second time.
    phase_ = Phase::destroyed;
    after(delays::selfTestAfterDestroy, &VirtualSelfTest::afterDestroy);
}

void VirtualSelfTest::reportEntryKept()
{
    // entryRemoved_ starts true, so this prints only after a removal attempt has returned false.
    if (!entryRemoved_)
        write_(kPrefix + selftest::entryKeptLine(config_.id, coordinator_.persistence().configFilePath()));
}

void VirtualSelfTest::afterDestroy()
{
    const int after = countAfterRefresh();
    write_(kPrefix + QStringLiteral("destroyed_id=%1 online_after=%2")
                         .arg(config_.id.toString(QUuid::WithoutBraces).toUpper())
                         .arg(after));
    reportEntryKept();
    // Example: counts of 2, 3, 2 with an ID and the entry removed give "PASS (2 -> 3 -> 2)" and
    // status 0; a creation that added no display, giving 2, 2, 2, fails.
    const bool pass = createdID_.has_value() && during_ == before_ + 1 && after == before_ && entryRemoved_;
    write_(kPrefix + QStringLiteral("%1 (%2 -> %3 -> %4)")
                         .arg(pass ? QStringLiteral("PASS") : QStringLiteral("FAIL"))
                         .arg(before_)
                         .arg(during_)
                         .arg(after));
    phase_ = Phase::ended;
    finish_(pass ? 0 : 1);
}

void VirtualSelfTest::interrupt(int signal)
{
    switch (phase_) {
    case Phase::ended:
        return;
    case Phase::notStarted:
        write_(kPrefix + kInterruptedBeforeDisplay);
        break;
    case Phase::running:
        // Also when the creation returned nothing, as the test's own removal step does.
        entryRemoved_ = service_->destroyVirtualDisplay(config_.id);
        reportEntryKept();
        write_(kPrefix + (createdID_ ? selftest::interruptedLine() : kInterruptedBeforeDisplay));
        break;
    case Phase::destroyed:
        reportEntryKept();
        write_(kPrefix + selftest::interruptedLine());
        break;
    }
    phase_ = Phase::ended;
    // With 128 + signal, SIGINT (2) ends the process with status 130.
    finish_(selftest::statusAfterStopSignal(signal));
}

} // namespace velmora::app
