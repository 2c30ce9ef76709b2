// Configuration transactions, reconfiguration rounds and rotation in the
// simulated world.
#include "Platform/AppKit.h"
#include "Platform/CoreGraphics.h"
#include "Platform/DynamicLoader.h"
#include "Platform/PrivateDisplay.h"
#include "Platform/Sim/World.h"

#include "SimWorldFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

using namespace platform;

namespace {

// Opens the simulated framework's image and looks a symbol up by name, casting it to the caller's
// function type. Fn must match the entry point's real signature, because the cast checks nothing.
template <typename Fn>
Fn resolve(sim::Framework fw, const char* name)
{
    return reinterpret_cast<Fn>(dl::dlsym(dl::dlopen(sim::frameworkPath(fw), dl::RTLD_LAZY), name));
}

// Searches only the list that CGDisplayCopyAllDisplayModes returns with no options, and returns
// the first entry whose IODisplayModeID equals id, or nullptr if none does. For example,
// publicModeWithID(3, 0x105) returns the mode at table index 5 of display 3. A mode found for one
// display is refused when it is configured on another.
cg::CGDisplayModeRef publicModeWithID(uint32_t display, int32_t id)
{
    const cf::Value modes = cg::CGDisplayCopyAllDisplayModes(display, {});
    for (const auto& v : *modes.asArray())
        if (auto m = v.asObjectOf<cg::CGDisplayMode>(); m && m->ioDisplayModeID() == id)
            return m;
    return nullptr;
}

// Collects each (display, flags) pair a reconfiguration callback receives. Delivery runs on a
// thread other than the test's, so every access goes through the mutex.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    // Holds the thread of the latest delivery. Each callback overwrites it, so after a round it
    // names the thread that made the last call.
    std::thread::id thread;
    // Matches the reconfiguration callback signature. user must be the Recorder that was
    // registered with it.
    static void callback(uint32_t display, uint32_t flags, void* user)
    {
        auto* self = static_cast<Recorder*>(user);
        std::lock_guard lock(self->mutex);
        self->calls.emplace_back(display, flags);
        self->thread = std::this_thread::get_id();
    }
};

// Ties one registration to a scope: it registers in the constructor and removes the same
// (callback, &rec) pair in the destructor. The mutex inside rec makes the object non-copyable, so
// the registered address stays valid.
class ScopedRecorder {
public:
    // Uses EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a
    // constructor.
    ScopedRecorder() { EXPECT_EQ(cg::CGDisplayRegisterReconfigurationCallback(&Recorder::callback, &rec), 0); }
    ~ScopedRecorder() { cg::CGDisplayRemoveReconfigurationCallback(&Recorder::callback, &rec); }
    // Returns a copy taken under the lock, so assertions never read the vector while the delivery
    // thread appends to it.
    std::vector<std::pair<uint32_t, uint32_t>> calls()
    {
        std::lock_guard lock(rec.mutex);
        return rec.calls;
    }
    Recorder rec;
};

} // namespace

// world(), clock() and waitForReconfiguration() come from SimWorldTest.
class SimTransactions : public SimWorldTest {};

TEST_F(SimTransactions, NothingChangesBeforeCompletionAndCompletionAnnouncesARound)
{
    ScopedRecorder recorder;
    cg::CGDisplayConfigRef cfg = 0;
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_NE(cfg, 0u);
    ASSERT_EQ(cg::CGConfigureDisplayWithDisplayMode(cfg, 2, publicModeWithID(2, 6), {}), 0);
    ASSERT_EQ(cg::CGConfigureDisplayOrigin(cfg, 3, 5352, 100), 0);
    // Queued changes are invisible until completion: display 2 still reports mode 0, and display 3
    // keeps its origin at 3432.
    EXPECT_EQ(cg::CGDisplayModeGetIODisplayModeID(cg::CGDisplayCopyDisplayMode(2)), 0);
    EXPECT_EQ(cg::CGDisplayBounds(3).origin, (cg::CGPoint{3432, 0}));

    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, cg::kCGConfigurePermanently), 0);
    EXPECT_EQ(cg::CGDisplayModeGetIODisplayModeID(cg::CGDisplayCopyDisplayMode(2)), 6);
    EXPECT_EQ(cg::CGDisplayBounds(2).size, (cg::CGSize{3840, 2160}));
    // 5352 is 1512 + 3840, which is flush against the right edge of display 2 after it widens to
    // 3840.
    EXPECT_EQ(cg::CGDisplayBounds(3).origin, (cg::CGPoint{5352, 100}));

    // Delivery is asynchronous, so the recorder is read only after the round has been delivered.
    waitForReconfiguration();
    const auto calls = recorder.calls();
    // One round covers both displays: a begin phase for each, in configure order, and then one
    // call each carrying its change flag.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], (std::pair<uint32_t, uint32_t>{2, cg::kCGDisplayBeginConfigurationFlag}));
    EXPECT_EQ(calls[1], (std::pair<uint32_t, uint32_t>{3, cg::kCGDisplayBeginConfigurationFlag}));
    EXPECT_EQ(calls[2].first, 2u);
    EXPECT_TRUE(calls[2].second & cg::kCGDisplaySetModeFlag);
    EXPECT_FALSE(calls[2].second & cg::kCGDisplayBeginConfigurationFlag);
    EXPECT_EQ(calls[3], (std::pair<uint32_t, uint32_t>{3, cg::kCGDisplayMovedFlag}));
    EXPECT_NE(recorder.rec.thread, std::this_thread::get_id());
    // Only the registration and transaction calls are in the log. The mode and bounds queries made
    // in between do not appear in it.
    EXPECT_EQ(world().callNames(),
              (QStringList{"CGDisplayRegisterReconfigurationCallback", "CGBeginDisplayConfiguration",
                           "CGConfigureDisplayWithDisplayMode", "CGConfigureDisplayOrigin",
                           "CGCompleteDisplayConfiguration"}));
}

TEST_F(SimTransactions, TheBeginPhaseComesBeforeTheChangeIsApplied)
{
    // What each callback saw of display 2's mode, by phase.
    struct Seen {
        std::mutex mutex;
        // Written from the delivery thread and read by the test thread, hence the mutex.
        std::vector<std::pair<bool, int32_t>> calls; // (begin phase, IODisplayModeID)
    } seen;
    // A lambda with no captures converts to the plain function pointer type that the registration
    // call takes.
    const cg::CGDisplayReconfigurationCallBack cb = [](uint32_t display, uint32_t flags, void* user) {
        if (display != 2)
            return;
        auto* s = static_cast<Seen*>(user);
        // Reads the live mode from inside the callback, so each entry shows what that phase could
        // observe.
        const int32_t id = cg::CGDisplayModeGetIODisplayModeID(cg::CGDisplayCopyDisplayMode(2));
        std::lock_guard lock(s->mutex);
        s->calls.emplace_back((flags & cg::kCGDisplayBeginConfigurationFlag) != 0, id);
    };
    ASSERT_EQ(cg::CGDisplayRegisterReconfigurationCallback(cb, &seen), 0);
    cg::CGDisplayConfigRef cfg = 0;
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(cg::CGConfigureDisplayWithDisplayMode(cfg, 2, publicModeWithID(2, 6), {}), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, cg::kCGConfigurePermanently), 0);
    {
        // The begin phase has been delivered by the time the completion returns.
        std::lock_guard lock(seen.mutex);
        ASSERT_FALSE(seen.calls.empty());
        EXPECT_EQ(seen.calls.front(), (std::pair<bool, int32_t>{true, 0}));
    }
    waitForReconfiguration();
    EXPECT_EQ(cg::CGDisplayRemoveReconfigurationCallback(cb, &seen), 0);
    // The begin phase still sees mode 0 and the later phase sees 6. This shows the change is
    // applied between the two phases.
    EXPECT_EQ(seen.calls, (std::vector<std::pair<bool, int32_t>>{{true, 0}, {false, 6}}));
}

TEST_F(SimTransactions, MirroringOntoASwitchedOffDisplayIsRefused)
{
    // The private call to switch a display on or off is resolved from the simulated CoreGraphics
    // image.
    auto enable = resolve<priv::CGSConfigureDisplayEnabledFn>(sim::Framework::CoreGraphics, "CGSConfigureDisplayEnabled");
    cg::CGDisplayConfigRef cfg = 0;
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(enable(cfg, 3, false), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, 2), 0);
    // A switched-off display stays online but is not active.
    ASSERT_TRUE(cg::CGDisplayIsOnline(3));
    ASSERT_FALSE(cg::CGDisplayIsActive(3));

    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    // When the target is already off, the configure call itself refuses the mirror.
    EXPECT_EQ(cg::CGConfigureDisplayMirrorOfDisplay(cfg, 2, 3), cg::kCGErrorIllegalArgument);
    EXPECT_EQ(cg::CGCancelDisplayConfiguration(cfg), 0);

    // Switched off within the same transaction: the completion refuses the whole of it.
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(enable(cfg, 3, true), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, 2), 0);
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(enable(cfg, 3, false), 0);
    // The configure call accepts this because display 3 is still active at that moment. The
    // conflict is caught only at completion.
    ASSERT_EQ(cg::CGConfigureDisplayMirrorOfDisplay(cfg, 2, 3), 0);
    EXPECT_EQ(cg::CGCompleteDisplayConfiguration(cfg, 2), cg::kCGErrorIllegalArgument);
    // A refused completion leaves the configuration open, so it still has to be cancelled.
    EXPECT_EQ(cg::CGCancelDisplayConfiguration(cfg), 0);
    EXPECT_TRUE(cg::CGDisplayIsActive(3));
    // A mirror target of 0 means display 2 mirrors nothing, so no part of the refused transaction
    // was applied.
    EXPECT_EQ(cg::CGDisplayMirrorsDisplay(2), 0u);
}

TEST_F(SimTransactions, TheConverterMonitorsPublicModeIDsAreNotItsTableIndices)
{
    const cf::Value modes = cg::CGDisplayCopyAllDisplayModes(3, {});
    ASSERT_TRUE(modes.isArray());
    const sim::DisplaySpec spec = *world().display(3);
    int publicCount = 0;
    for (const auto& v : *modes.asArray()) {
        const auto m = v.asObjectOf<cg::CGDisplayMode>();
        ASSERT_TRUE(m);
        ++publicCount;
        // Public IDs are offset from the spec's table index by 0x100. at() fails the test with an
        // exception if an ID maps past the end of the table.
        const int32_t index = m->ioDisplayModeID() - 0x100;
        ASSERT_GE(index, 0);
        const sim::ModeRecord& record = spec.modes.at(size_t(index));
        EXPECT_TRUE(record.isPublic);
        EXPECT_EQ(m->width(), record.width);
    }
    // Display 3 exposes exactly 11 public modes in this world.
    EXPECT_EQ(publicCount, 11);
    // A public mode switched to by its object lands on its own table entry.
    cg::CGDisplayConfigRef cfg = 0;
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(cg::CGConfigureDisplayWithDisplayMode(cfg, 3, publicModeWithID(3, 0x105), {}), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, 2), 0);
    // Switching to ID 0x105 stores table index 5 as the current mode, and the reported ID is 0x105
    // again.
    EXPECT_EQ(world().display(3)->currentMode, 5);
    EXPECT_EQ(cg::CGDisplayModeGetIODisplayModeID(cg::CGDisplayCopyDisplayMode(3)), 0x105);
}

TEST_F(SimTransactions, CancelledAndRefusedTransactionsChangeNothing)
{
    ScopedRecorder recorder;
    // The display is copied by value so that its x can be compared after the transactions.
    const auto before = *world().display(2);
    cg::CGDisplayConfigRef cfg = 0;
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(cg::CGConfigureDisplayOrigin(cfg, 2, -1920, 0), 0);
    EXPECT_EQ(cg::CGCancelDisplayConfiguration(cfg), 0);
    // Cancelling discards the reference, so completing it afterwards fails.
    EXPECT_NE(cg::CGCompleteDisplayConfiguration(cfg, 2), 0); // gone

    // Invalid arguments are refused at the configure call.
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    // 99 is not a known display.
    EXPECT_EQ(cg::CGConfigureDisplayOrigin(cfg, 99, 0, 0), cg::kCGErrorIllegalArgument);
    // A display cannot mirror itself.
    EXPECT_EQ(cg::CGConfigureDisplayMirrorOfDisplay(cfg, 2, 2), cg::kCGErrorIllegalArgument);
    // The mode object belongs to display 2, so display 3 rejects it.
    EXPECT_EQ(cg::CGConfigureDisplayWithDisplayMode(cfg, 3, publicModeWithID(2, 6), {}), cg::kCGErrorIllegalArgument);
    // 777 is not an open configuration.
    EXPECT_EQ(cg::CGConfigureDisplayOrigin(777, 2, 0, 0), cg::kCGErrorIllegalArgument);
    EXPECT_EQ(cg::CGCancelDisplayConfiguration(cfg), 0);

    EXPECT_EQ(world().display(2)->x, before.x);
    waitForReconfiguration();
    // Cancelled and refused transactions announce no round, not even a begin phase.
    EXPECT_TRUE(recorder.calls().empty());
}

TEST_F(SimTransactions, InjectedTransactionFaults)
{
    world().setFaults([](sim::Faults& f) { f.transactions.beginError = 1004; });
    // cfg is preset to nonzero so that the later check for 0 proves the begin call wrote it.
    cg::CGDisplayConfigRef cfg = 99;
    EXPECT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 1004);

    // The comma operator resets the transaction faults first, so beginError does not carry over,
    // and then sets the new flag.
    world().setFaults([](sim::Faults& f) { f.transactions = {}, f.transactions.beginWithoutConfiguration = true; });
    EXPECT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    EXPECT_EQ(cfg, 0u);

    // The second origin call of the transaction fails; the first stays queued until cancelled.
    world().setFaults([](sim::Faults& f) {
        f.transactions = {};
        // The count covers only calls of configureErrorKind. The mirror call before the origin
        // calls is not counted.
        f.transactions.configureErrorOnCall = 2;
        f.transactions.configureErrorKind = sim::ConfigureKind::Origin;
        f.transactions.configureErrorCode = 1007;
    });
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    EXPECT_EQ(cg::CGConfigureDisplayMirrorOfDisplay(cfg, 3, 0), 0); // other kinds don't count
    EXPECT_EQ(cg::CGConfigureDisplayOrigin(cfg, 2, 2000, 0), 0);
    EXPECT_EQ(cg::CGConfigureDisplayOrigin(cfg, 3, 5000, 0), 1007);
    EXPECT_EQ(cg::CGCancelDisplayConfiguration(cfg), 0);
    // 1512 is display 2's starting x, so the accepted first origin call was discarded with the
    // cancel.
    EXPECT_EQ(world().display(2)->x, 1512);

    // A failed completion leaves the configuration open: the cancel after it is accepted and logged.
    world().setFaults([](sim::Faults& f) {
        f.transactions = {};
        f.transactions.completeError = 1010;
    });
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(cg::CGConfigureDisplayOrigin(cfg, 2, 2000, 0), 0);
    EXPECT_EQ(cg::CGCompleteDisplayConfiguration(cfg, 2), 1010);
    EXPECT_EQ(world().display(2)->x, 1512);
    EXPECT_EQ(cg::CGCancelDisplayConfiguration(cfg), 0);
    // The cancel is logged with a note that marks it as following a failed completion.
    EXPECT_EQ(world().callLog().back().note, QStringLiteral("after failed completion"));

    world().setFaults([](sim::Faults& f) {
        f.transactions = {};
        // The completion reports success but applies nothing.
        f.transactions.completeAppliesNothing = true;
    });
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(cg::CGConfigureDisplayOrigin(cfg, 2, 2000, 0), 0);
    EXPECT_EQ(cg::CGCompleteDisplayConfiguration(cfg, 2), 0);
    EXPECT_EQ(world().display(2)->x, 1512);
}

TEST_F(SimTransactions, MovingADisplayToTheOriginMakesItMainAndShiftingKeepsTheArrangement)
{
    cg::CGDisplayConfigRef cfg = 0;
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(cg::CGConfigureDisplayOrigin(cfg, 2, 0, 0), 0);
    // The new arrangement keeps the old neighbours: display 1 ends at x 0, and display 3 starts
    // where display 2 (1920 wide) ends.
    ASSERT_EQ(cg::CGConfigureDisplayOrigin(cfg, 1, -1512, 0), 0);
    ASSERT_EQ(cg::CGConfigureDisplayOrigin(cfg, 3, 1920, 0), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, 2), 0);
    // The display placed at (0, 0) becomes main.
    EXPECT_EQ(cg::CGMainDisplayID(), 2u);
    EXPECT_TRUE(cg::CGDisplayIsMain(2));
    EXPECT_FALSE(cg::CGDisplayIsMain(1));

    // Moving the main display away from the origin (below the others, over none of
    // them) shifts everything back around it, and what it no longer touches is joined to
    // it the shortest way.
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(cg::CGConfigureDisplayOrigin(cfg, 2, 100, 1200), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, 2), 0);
    EXPECT_EQ(cg::CGMainDisplayID(), 2u);
    // Display 2 stays main, so every display is shifted until it is back at the origin.
    EXPECT_EQ(cg::CGDisplayBounds(2).origin, (cg::CGPoint{0, 0}));
    // x -1512 puts display 1's right edge on display 2's left edge again, as it was before the
    // move.
    EXPECT_EQ(cg::CGDisplayBounds(1).origin, (cg::CGPoint{-1512, -491}));
}

TEST_F(SimTransactions, MirroringAndDisablingFollowTheSystemsRules)
{
    cg::CGDisplayConfigRef cfg = 0;
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    // Display 3 mirrors display 2.
    ASSERT_EQ(cg::CGConfigureDisplayMirrorOfDisplay(cfg, 3, 2), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, 2), 0);
    EXPECT_EQ(cg::CGDisplayMirrorsDisplay(3), 2u);
    EXPECT_TRUE(cg::CGDisplayIsInMirrorSet(3));
    EXPECT_TRUE(cg::CGDisplayIsInMirrorSet(2));
    EXPECT_FALSE(cg::CGDisplayIsActive(3)); // a mirror draws its source's content
    EXPECT_TRUE(cg::CGDisplayIsOnline(3));
    // A mirror takes its source's bounds.
    EXPECT_EQ(cg::CGDisplayBounds(3), cg::CGDisplayBounds(2));

    // Mirroring a mirror joins its source's set.
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(cg::CGConfigureDisplayMirrorOfDisplay(cfg, 1, 3), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, 2), 0);
    // Mirroring display 3, itself a mirror, resolves to the set's source, display 2.
    EXPECT_EQ(cg::CGDisplayMirrorsDisplay(1), 2u);
    EXPECT_EQ(cg::CGMainDisplayID(), 2u);

    // Switching every display off is refused; the configuration stays open.
    auto enable = resolve<priv::CGSConfigureDisplayEnabledFn>(sim::Framework::CoreGraphics, "CGSConfigureDisplayEnabled");
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    for (uint32_t id : {1u, 2u, 3u})
        ASSERT_EQ(enable(cfg, id, false), 0);
    // With no active display left, the completion fails.
    EXPECT_NE(cg::CGCompleteDisplayConfiguration(cfg, 2), 0);
    EXPECT_EQ(cg::CGCancelDisplayConfiguration(cfg), 0);

    // Switching the source off ends its mirror set; the display stays online.
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    // A source of 0 ends display 1's mirroring. The origin call then places display 1 at (0, 0),
    // which makes it main.
    ASSERT_EQ(cg::CGConfigureDisplayMirrorOfDisplay(cfg, 1, 0), 0);
    ASSERT_EQ(cg::CGConfigureDisplayOrigin(cfg, 1, 0, 0), 0);
    ASSERT_EQ(enable(cfg, 2, false), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, 2), 0);
    EXPECT_TRUE(cg::CGDisplayIsOnline(2));
    EXPECT_FALSE(cg::CGDisplayIsActive(2));
    EXPECT_FALSE(cg::CGDisplayIsInMirrorSet(2));
    EXPECT_FALSE(cg::CGDisplayIsInMirrorSet(3));
    EXPECT_TRUE(cg::CGDisplayIsActive(3));
    EXPECT_EQ(cg::CGMainDisplayID(), 1u);
    // The unmirrored display was placed where it overlaps nothing.
    const cg::CGRect b1 = cg::CGDisplayBounds(1), b3 = cg::CGDisplayBounds(3);
    // Only horizontal overlap is checked: display 3 lies wholly to one side of display 1.
    EXPECT_TRUE(b3.minX() >= b1.maxX() || b3.maxX() <= b1.minX());

    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    // Switching display 2 back on in its own transaction succeeds.
    ASSERT_EQ(enable(cfg, 2, true), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, 2), 0);
    EXPECT_TRUE(cg::CGDisplayIsActive(2));
}

TEST_F(SimTransactions, RotationTakesEffectAfterItsDelayInPlatformTime)
{
    ScopedRecorder recorder;
    // Each method is looked up once and called as a plain function, with the class or the instance
    // passed as the receiver.
    auto cls = objc::NSClassFromString(QStringLiteral("MPDisplay"));
    auto alloc = reinterpret_cast<objc::AllocIMP>(objc::class_getClassMethod(cls, "alloc"));
    auto init = reinterpret_cast<objc::InitWithCGSDisplayIDIMP>(objc::class_getInstanceMethod(cls, "initWithCGSDisplayID:"));
    auto can = reinterpret_cast<objc::CanChangeOrientationIMP>(objc::class_getInstanceMethod(cls, "canChangeOrientation"));
    auto set = reinterpret_cast<objc::SetOrientationIMP>(objc::class_getInstanceMethod(cls, "setOrientation:"));
    ASSERT_TRUE(alloc && init && can && set);

    // Initialising with an unknown display gives no object.
    EXPECT_FALSE(init(alloc(cls), 99));
    objc::Id panel = init(alloc(cls), 1);
    ASSERT_TRUE(panel);
    // Display 1 reports that it cannot change orientation.
    EXPECT_FALSE(can(panel));

    // The delay is measured on the fixture's clock, which only moves when advanced.
    world().updateDisplay(2, [](sim::DisplaySpec& s) { s.rotationDelaySeconds = 0.3; });
    objc::Id monitor = init(alloc(cls), 2);
    EXPECT_TRUE(can(monitor));
    set(monitor, 90);
    EXPECT_EQ(cg::CGDisplayRotation(2), 0.0);
    // After 0.29 s of the 0.3 s delay the rotation is still 0. After 0.31 s in total it applies.
    clock().advanceSeconds(0.29);
    EXPECT_EQ(cg::CGDisplayRotation(2), 0.0);
    clock().advanceSeconds(0.02);
    EXPECT_EQ(cg::CGDisplayRotation(2), 90.0);
    // Turning by 90 degrees swaps width and height.
    EXPECT_EQ(cg::CGDisplayBounds(2).size, (cg::CGSize{1080, 1920}));
    // Display 3 touched the right edge the turn moved, and came along with it: one round
    // for both, begin phase and completion.
    EXPECT_EQ(cg::CGDisplayBounds(3).origin, (cg::CGPoint{2592, 0}));
    waitForReconfiguration();
    EXPECT_EQ(recorder.calls().size(), 4u);

    // With a negative delay the rotation never takes effect, even after 60 s.
    world().updateDisplay(3, [](sim::DisplaySpec& s) { s.rotationDelaySeconds = -1; });
    objc::Id other = init(alloc(cls), 3);
    set(other, 180);
    clock().advanceSeconds(60);
    EXPECT_EQ(cg::CGDisplayRotation(3), 0.0);

    // A NaN rotation in the spec is passed through unchanged.
    world().updateDisplay(3, [](sim::DisplaySpec& s) { s.rotation = std::nan(""); });
    EXPECT_TRUE(std::isnan(cg::CGDisplayRotation(3)));
}

TEST_F(SimTransactions, HotPlugAndExtraRoundsReachEveryRegisteredCallback)
{
    ScopedRecorder first;
    ScopedRecorder second;
    world().plugDisplay(simtest::externalDisplay(7, 5352));
    waitForReconfiguration();
    EXPECT_EQ(first.calls(), (std::vector<std::pair<uint32_t, uint32_t>>{{7, cg::kCGDisplayBeginConfigurationFlag},
                                                                        {7, cg::kCGDisplayAddFlag}}));
    EXPECT_EQ(second.calls().size(), 2u);
    EXPECT_TRUE(cg::CGDisplayIsOnline(7));

    world().unplugDisplay(7);
    world().triggerReconfigurationRound({{1, cg::kCGDisplayDesktopShapeChangedFlag}});
    waitForReconfiguration();
    EXPECT_FALSE(cg::CGDisplayIsOnline(7));
    // Two more rounds of two calls each reach the recorder: the unplug of display 7 and the
    // triggered round for display 1.
    EXPECT_EQ(first.calls().size(), 6u);

    world().setFaults([](sim::Faults& f) { f.registerCallbackError = 1003; });
    Recorder third;
    // The injected error is returned as is. third is never registered, so it needs no removal.
    EXPECT_EQ(cg::CGDisplayRegisterReconfigurationCallback(&Recorder::callback, &third), 1003);
}

TEST_F(SimTransactions, RemovingACallbackWaitsForItsRunningDeliveryToFinish)
{
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    // Holds pointers because the callback receives only one void* of user data.
    struct Ctx {
        std::atomic<bool>* inside;
        std::atomic<bool>* release;
        std::atomic<bool>* finished;
    } ctx{&inside, &release, &finished};
    auto cb = [](uint32_t, uint32_t flags, void* user) {
        auto* c = static_cast<Ctx*>(user);
        // Only the phase after the begin phase is held, and that phase runs on the delivery
        // thread.
        if (flags & cg::kCGDisplayBeginConfigurationFlag)
            return;
        c->inside->store(true);
        while (!c->release->load())
            std::this_thread::yield();
        c->finished->store(true);
    };
    ASSERT_EQ(cg::CGDisplayRegisterReconfigurationCallback(cb, &ctx), 0);
    world().triggerReconfigurationRound({{1, 0}});
    // The test waits until the callback is inside its loop, so the removal below overlaps a
    // running delivery.
    while (!inside.load())
        std::this_thread::yield();
    std::thread releaser([&] {
        // The release comes 20 ms later from another thread, while the test thread is blocked in
        // the removal.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release.store(true);
    });
    EXPECT_EQ(cg::CGDisplayRemoveReconfigurationCallback(cb, &ctx), 0);
    // The removal returned only after the callback had finished.
    EXPECT_TRUE(finished.load());
    releaser.join();
    // The pair is already removed, so a second removal fails.
    EXPECT_NE(cg::CGDisplayRemoveReconfigurationCallback(cb, &ctx), 0);
}

TEST_F(SimTransactions, AGrowingDisplayPushesItsRightHandNeighbourAlong)
{
    cg::CGDisplayConfigRef cfg = 0;
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    ASSERT_EQ(cg::CGConfigureDisplayWithDisplayMode(cfg, 2, publicModeWithID(2, 6), {}), 0); // 1920 -> 3840 wide
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, 2), 0);
    // Display 3 is pushed right by the 1920-point growth, to 1512 + 3840, while display 1 on the
    // left stays put.
    EXPECT_EQ(cg::CGDisplayBounds(3).origin, (cg::CGPoint{1512 + 3840, 0}));
    EXPECT_EQ(cg::CGDisplayBounds(1).origin, (cg::CGPoint{0, 0}));

    // A hidden mode goes through the private call; the current public mode then describes it.
    auto configure = resolve<priv::CGSConfigureDisplayModeFn>(sim::Framework::CoreGraphics, "CGSConfigureDisplayMode");
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&cfg), 0);
    // Mode 17 is not in the public list, so it can only be set through the private call.
    ASSERT_EQ(configure(cfg, 2, 17), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(cfg, 2), 0);
    const auto mode = cg::CGDisplayCopyDisplayMode(2);
    EXPECT_EQ(cg::CGDisplayModeGetIODisplayModeID(mode), 17);
    EXPECT_EQ(cg::CGDisplayModeGetPixelWidth(mode), 3840u);
    EXPECT_EQ(cg::CGDisplayModeGetRefreshRate(mode), 144.0);
    // Display 3 moves back to 1512 + 1920. The hidden mode is 1920 points wide although its pixel
    // width is 3840.
    EXPECT_EQ(cg::CGDisplayBounds(3).origin, (cg::CGPoint{1512 + 1920, 0}));
}

TEST_F(SimTransactions, AnInjectedDeliveryDelayHoldsTheRoundUntilPlatformTimePasses)
{
    ScopedRecorder recorder;
    // The delay is counted in platform time, so the round waits until the clock is advanced.
    world().setFaults([](sim::Faults& f) { f.callbackDeliveryDelaySeconds = 1.0; });
    world().triggerReconfigurationRound({{2, cg::kCGDisplayMovedFlag}});
    // The short wait gives up while the round is held, and nothing has been delivered yet.
    EXPECT_FALSE(sim::World::waitForReconfigurationDelivery(0.05));
    EXPECT_TRUE(recorder.calls().empty());
    clock().advanceSeconds(1.0);
    waitForReconfiguration();
    // The two calls are the begin phase and the moved flag for display 2.
    EXPECT_EQ(recorder.calls().size(), 2u);
}

TEST_F(SimTransactions, ACallbackMayCallBackIntoTheWorldFromTheDeliveryThread)
{
    struct Ctx {
        // Written only on the delivery thread and read by the test after waitForReconfiguration
        // returns.
        int rounds = 0;
        bool waitRefused = false;
        cg::CGError removed = -1;
        std::vector<uint32_t> onlineCounts;
    } ctx;
    // cb is static so the captureless lambda can name itself when it removes itself later.
    static const cg::CGDisplayReconfigurationCallBack cb = [](uint32_t, uint32_t flags, void* user) {
        auto* c = static_cast<Ctx*>(user);
        if (flags & cg::kCGDisplayBeginConfigurationFlag)
            return;
        uint32_t n = 0;
        // A zero maximum with a null array asks only for the count.
        cg::CGGetOnlineDisplayList(0, nullptr, &n);
        c->onlineCounts.push_back(n);
        cg::CGDisplayBounds(3);
        appkit::NSScreen_screens();
        // The first round starts a transaction of its own. The second round removes the callback
        // from inside its own delivery.
        if (c->rounds++ == 0) {
            // A transaction of its own queues the next round behind this one.
            cg::CGDisplayConfigRef cfg = 0;
            cg::CGBeginDisplayConfiguration(&cfg);
            cg::CGConfigureDisplayOrigin(cfg, 3, 3432, 100);
            cg::CGCompleteDisplayConfiguration(cfg, cg::kCGConfigurePermanently);
            // Waiting for delivery from the delivery thread would wait on itself, so the wait is
            // refused.
            c->waitRefused = !sim::World::waitForReconfigurationDelivery(1.0);
        } else {
            c->removed = cg::CGDisplayRemoveReconfigurationCallback(cb, user);
        }
    };
    ASSERT_EQ(cg::CGDisplayRegisterReconfigurationCallback(cb, &ctx), 0);
    world().triggerReconfigurationRound({{2, cg::kCGDisplayMovedFlag}});
    waitForReconfiguration();
    EXPECT_EQ(ctx.rounds, 2);
    EXPECT_TRUE(ctx.waitRefused);
    EXPECT_EQ(ctx.removed, 0);
    // Each of the two rounds saw all three displays online.
    EXPECT_EQ(ctx.onlineCounts, (std::vector<uint32_t>{3, 3}));
    EXPECT_EQ(cg::CGDisplayBounds(3).origin, (cg::CGPoint{3432, 100}));
    // The removal made from within the callback left no registrations behind.
    EXPECT_EQ(sim::World::registeredReconfigurationCallbacks(), 0);
}
