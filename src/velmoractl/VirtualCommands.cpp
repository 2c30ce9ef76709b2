/*
 * Holds two commands. selftest-virtual creates a 1920x1080 60 Hz HiDPI virtual display through
 * VirtualDisplayService, counts online displays before, during and after it, then destroys it.
 * Between steps it checks for a stop signal caught by StopSignals, so the screen and its saved
 * entry are removed before the tool exits. override-preview refreshes the display list, picks a
 * display and prints the override plist that OverrideService generates, without installing it.
 * Service calls go through onMain, and waits go through pumpMainRunLoop so main-thread work keeps
 * running.
 */
#include "VirtualCommands.h"

#include "VelmoraCLI.h"

#include "Core/DisplayManager.h"
#include "Core/PersistenceStore.h"
#include "Core/ModeService.h"
#include "Models/DisplayModels.h"
#include "Overrides/OverrideService.h"
#include "Platform/Clock.h"
#include "Platform/CoreGraphics.h"
#include "Platform/Dispatch.h"
#include "Virtual/SelfTestStop.h"
#include "Virtual/VirtualDisplayService.h"

#include <QRandomGenerator>
#include <QStringDecoder>
#include <QUuid>

#include <array>
#include <atomic>
#include <csignal>
#include <string>
#include <vector>

namespace VirtualCommands {

namespace {

using velmora::DisplayInfo;
using velmora::DisplayManager;
using velmora::DisplayModeInfo;
using velmora::ModeService;
using velmora::OverrideError;
using velmora::OverrideService;
using velmora::VirtualDisplayConfig;
using velmora::VirtualDisplayService;

// Flushes every line, so progress is visible while the test waits between steps.
void line(std::ostream& stream, const QString& text)
{
    stream << text.toUtf8().toStdString() << '\n';
    stream.flush();
}

// The first call, with zero capacity, only asks for the count, and the second fills the buffer.
// Failure or a zero count yields an empty list, which reads as 0 displays. The result shrinks to
// the delivered number if it is smaller and never grows.
std::vector<uint32_t> onlineDisplayIDs()
{
    uint32_t count = 0;
    if (platform::cg::CGGetOnlineDisplayList(0, nullptr, &count) != platform::cg::kCGErrorSuccess || count == 0)
        return {};
    std::vector<uint32_t> ids(count, 0);
    uint32_t delivered = 0;
    if (platform::cg::CGGetOnlineDisplayList(count, ids.data(), &delivered) != platform::cg::kCGErrorSuccess)
        return {};
    ids.resize(std::min<size_t>(ids.size(), delivered));
    return ids;
}

// The signal that asked the self-test to stop (0: none).
std::atomic<int> g_stopSignal{0};

// The handler only records the signal number, and a later signal overwrites an earlier one. All
// cleanup happens on the test's own path the next time it reads received().
extern "C" void noteStopSignal(int signal)
{
    g_stopSignal.store(signal);
}

// Catches the stop signals for its lifetime, so the test can clean up first.
class StopSignals {
public:
    // The flag is reset first, so a signal left from an earlier run does not stop this one. Each
    // previous action is saved at its signal's index for the destructor to restore, which happens
    // on every return from runSelfTest.
    StopSignals()
    {
        g_stopSignal.store(0);
        struct sigaction action {};
        action.sa_handler = noteStopSignal;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < velmora::selftest::kStopSignals.size(); ++i)
            sigaction(velmora::selftest::kStopSignals[i], &action, &previous_[i]);
    }
    ~StopSignals()
    {
        for (size_t i = 0; i < velmora::selftest::kStopSignals.size(); ++i)
            sigaction(velmora::selftest::kStopSignals[i], &previous_[i], nullptr);
    }
    static int received() { return g_stopSignal.load(); }

private:
    std::array<struct sigaction, velmora::selftest::kStopSignals.size()> previous_{};
};

// Lets platform time pass while the main thread keeps serving its queue (the virtual
// display's notices, the delayed display-list refresh); returns early on a stop signal.
void pumpMainRunLoop(double seconds)
{
    // On the main thread the wait ends early once a stop signal arrives. On any other thread the
    // plain sleep runs its full length, and the signal is only seen at the next check.
    if (platform::dispatch::isMainThread())
        platform::dispatch::pumpMainUntil([] { return StopSignals::received() != 0; }, seconds);
    else
        platform::clock::sleepSeconds(seconds);
}

// Runs work synchronously on the main thread and returns its result. A non-void result is held in
// an optional, so R needs no default constructor. runOnMainSync must have run the lambda by the
// time it returns, or the dereference reads an empty optional.
template <typename F>
auto onMain(F work) -> decltype(work())
{
    using R = decltype(work());
    if constexpr (std::is_void_v<R>) {
        platform::dispatch::runOnMainSync(work);
    } else {
        std::optional<R> result;
        platform::dispatch::runOnMainSync([&] { result.emplace(work()); });
        return std::move(*result);
    }
}

// Counts all modes, hidden ones included, and the HiDPI modes among them. The result reads, for
// example, "modes=12, hidpi=6, current=1920x1080@<refreshLabel> HiDPI", or "current=nil" when no
// current mode is found.
QString modeSummary(uint32_t displayID)
{
    ModeService& modes = ModeService::shared();
    const std::vector<DisplayModeInfo> all = modes.allModes(displayID, true);
    qsizetype hiDPI = 0;
    for (const DisplayModeInfo& m : all)
        hiDPI += m.isHiDPI ? 1 : 0;
    const std::optional<DisplayModeInfo> current = modes.currentMode(displayID);
    QString text = QStringLiteral("modes=%1, hidpi=%2, current=").arg(all.size()).arg(hiDPI);
    if (current)
        text += QStringLiteral("%1x%2@%3 %4")
                    .arg(current->width)
                    .arg(current->height)
                    .arg(current->refreshLabel(), current->isHiDPI ? QStringLiteral("HiDPI") : QStringLiteral("LoDPI"));
    else
        text += QStringLiteral("nil");
    return text;
}

} // namespace

int runSelfTest(const QStringList&, std::ostream& out, std::ostream& err)
{
    // Declared first, so the handlers are in place for the whole test and restored on every return
    // path.
    StopSignals stopSignals;
    const size_t before = onlineDisplayIDs().size();
    line(out, QStringLiteral("CGGetOnlineDisplayList BEFORE: %1").arg(before));

    VirtualDisplayConfig config;
    config.id = QUuid::createUuid();
    config.name = QStringLiteral("Velmora SelfTest");
    config.width = 1920;
    config.height = 1080;
    config.refreshRate = 60;
    config.hiDPI = true;
    config.aspectPreset = velmora::VirtualDisplayPreset::ratio16x9;
    config.vendorID = velmora::kVirtualDisplayVendorID;
    config.productID = velmora::kVirtualDisplayProductID;
    // bounded excludes the upper end, so the serial falls in 1000 to 999999.
    config.serialNum = QRandomGenerator::system()->bounded(1000u, 1000000u);
    config.autoCreateOnLaunch = true;
    config.isConnected = true;

    const std::optional<uint32_t> displayID =
        onMain([&] { return VirtualDisplayService::shared().createVirtualDisplay(config); });
    // Creation failed, so there is no screen to destroy and no stop check is needed.
    if (!displayID) {
        line(err, QStringLiteral("FAIL: VirtualDisplayService failed to create 1920x1080@60 HiDPI virtual display."));
        return 1;
    }
    // Whether the saved entry left the configuration file with the screen: the test
    // promises the file the list it held before, and an entry left behind (on a full
    // disk, say) would make the app create the screen again at every launch.
    bool entryRemoved = true;
    // Records whether the saved entry went away; when it did not, the FAIL line naming the
    // configuration file goes to err right here.
    auto destroy = [&] {
        entryRemoved = onMain([&] { return VirtualDisplayService::shared().destroyVirtualDisplay(config.id); });
        if (!entryRemoved)
            line(err, velmora::selftest::entryKeptLine(config.id, velmora::PersistenceStore::shared().configFilePath()));
    };
    // A stop request: the screen and its saved entry go before the tool does.
    auto stopped = [&]() -> std::optional<int> {
        // Checked only at fixed points. On a signal, the screen is destroyed, the interrupted line
        // is printed and the status comes from statusAfterStopSignal.
        const int signal = StopSignals::received();
        if (!signal)
            return std::nullopt;
        destroy();
        line(err, velmora::selftest::interruptedLine());
        return velmora::selftest::statusAfterStopSignal(signal);
    };

    line(out, QStringLiteral("Created Virtual Display ID: %1 (UUID: %2)")
                  .arg(*displayID)
                  .arg(config.id.toString(QUuid::WithoutBraces).toUpper()));
    if (auto status = stopped())
        return *status;
    // The wait lets the display list take in the new screen before it is counted.
    pumpMainRunLoop(1.5);
    if (auto status = stopped())
        return *status;
    const size_t after = onlineDisplayIDs().size();
    line(out, QStringLiteral("CGGetOnlineDisplayList AFTER: %1").arg(after));
    line(out, QStringLiteral("Virtual Display Modes: ") + onMain([&] { return modeSummary(*displayID); }));
    pumpMainRunLoop(1.5);
    if (auto status = stopped())
        return *status;
    destroy();
    pumpMainRunLoop(1.0);
    // The screen is already destroyed at this point, so a signal here only reports the
    // interruption.
    if (const int signal = StopSignals::received()) {
        line(err, velmora::selftest::interruptedLine());
        return velmora::selftest::statusAfterStopSignal(signal);
    }
    const size_t afterDestroy = onlineDisplayIDs().size();
    line(out, QStringLiteral("CGGetOnlineDisplayList AFTER DESTROY: %1").arg(afterDestroy));

    // The counts must go before, before+1, before: for example, 2 -> 3 -> 2 passes.
    const bool countsMatch = after == before + 1 && afterDestroy == before;
    if (countsMatch && entryRemoved) {
        line(out, QStringLiteral("PASS: virtual display online count %1 -> %2 -> %3").arg(before).arg(after).arg(before));
        return 0;
    }
    if (countsMatch)
        return 1; // the entry's FAIL line came with the removal
    // For example, a screen that never appeared prints "expected 2 -> 3 -> 2, got 2 -> 2 -> 2".
    line(err, QStringLiteral("FAIL: expected %1 -> %2 -> %3, got %4 -> %5 -> %6")
                  .arg(before)
                  .arg(before + 1)
                  .arg(before)
                  .arg(before)
                  .arg(after)
                  .arg(afterDestroy));
    return 1;
}

int runOverridePreview(const QStringList& args, std::ostream& out, std::ostream& err)
{
    DisplayManager& manager = DisplayManager::shared();
    manager.refreshDisplays();
    const std::vector<DisplayInfo> displays = manager.displays();
    if (displays.empty()) {
        line(err, QStringLiteral("No online displays found."));
        return 1;
    }
    // chosen points into displays, which outlives every use below. An ID that does not parse or
    // matches no display falls back silently to the first display, as does an empty first
    // argument.
    const DisplayInfo* chosen = &displays.front();
    if (!args.isEmpty() && !args.first().isEmpty()) {
        if (const std::optional<uint32_t> id = VelmoraCLI::parseUInt32(args.first())) {
            for (const DisplayInfo& d : displays)
                if (d.id == *id) {
                    chosen = &d;
                    break;
                }
        }
    }
    OverrideService& overrides = OverrideService::shared();
    QByteArray data;
    try {
        data = overrides.generateOverridePlistData(*chosen, overrides.recommendedScales(*chosen), std::nullopt);
    } catch (const OverrideError& e) {
        line(err, QStringLiteral("Error generating override plist: ") + e.errorDescription());
        return 1;
    }
    // The whole buffer is decoded in one stateless pass. Invalid UTF-8 prints nothing to out and
    // returns 1. Otherwise the plist text goes out exactly as generated, with no newline added.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(data);
    if (decoder.hasError()) {
        line(err, QStringLiteral("Failed to decode generated plist as UTF-8."));
        return 1;
    }
    out << text.toUtf8().toStdString();
    out.flush();
    return 0;
}

} // namespace VirtualCommands
