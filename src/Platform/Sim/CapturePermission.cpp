// The simulated screen-recording permission. Kept apart from the capture itself, so
// programs that only read the world file (the command-line tool) need no GUI library.
#include "Platform/ScreenCaptureKit.h"
#include "Platform/Sim/CaptureSim.h"
#include "Platform/Sim/World.h"

#include <QJsonObject>

#include <functional>
#include <mutex>

namespace sim::capture {

namespace {

const QString kStateSection = QStringLiteral("screenRecording");

// Per-world permission state reached through World::extension; its mutex guards every field.
struct PermissionState {
    std::mutex mutex;
    ScreenRecordingPermission initial;
    std::optional<bool> granted; // none: not yet read (initial or the state file)
    int requests = 0;
    std::function<void()> onWithdrawn;
};

// The grant as it stands. Caller holds the state's mutex.
bool currentGrant(World& world, PermissionState& st)
{
    // With persistence on, a saved boolean in the state file overwrites the cached grant on every
    // read. Only when neither a saved value nor a cached one exists does the initial grant fill it
    // in.
    if (world.persistenceEnabled()) {
        const QJsonValue saved = world.stateSection(kStateSection).toObject().value(QStringLiteral("granted"));
        if (saved.isBool())
            st.granted = saved.toBool();
    }
    if (!st.granted)
        st.granted = st.initial.granted;
    return *st.granted;
}

// With persistence on, the grant is also written under screenRecording.granted, so currentGrant
// reads it back on the next call.
void storeGrant(World& world, PermissionState& st, bool granted)
{
    st.granted = granted;
    if (world.persistenceEnabled()) {
        world.setStateValue({kStateSection, QStringLiteral("granted")}, granted);
    }
}

} // namespace

void setInitialPermission(World& world, ScreenRecordingPermission permission)
{
    auto& st = world.extension<PermissionState>();
    std::lock_guard g(st.mutex);
    st.initial = permission;
    // Clearing the cache makes the next read take the new initial grant, or the saved one.
    st.granted.reset();
}

void setPermissionGranted(bool granted)
{
    auto world = World::current();
    auto& st = world->extension<PermissionState>();
    std::function<void()> withdrawn;
    {
        std::lock_guard g(st.mutex);
        const bool before = currentGrant(*world, st);
        storeGrant(*world, st, granted);
        // Only a change from granted to not granted fires the handler; granting, or withdrawing a
        // grant that was already missing, does not.
        if (before && !granted)
            withdrawn = st.onWithdrawn;
    }
    // The handler is called after the lock is released. The handler installed by the capture
    // watchers reads the permission again, and that locks this non-recursive mutex.
    if (withdrawn)
        withdrawn();
}

void setPermissionWithdrawnHandler(World& world, std::function<void()> handler)
{
    auto& st = world.extension<PermissionState>();
    std::lock_guard g(st.mutex);
    st.onWithdrawn = std::move(handler);
}

void setGrantOnRequest(bool grant)
{
    auto world = World::current();
    auto& st = world->extension<PermissionState>();
    std::lock_guard g(st.mutex);
    st.initial.grantOnRequest = grant;
}

bool permissionGranted(World& world)
{
    auto& st = world.extension<PermissionState>();
    std::lock_guard g(st.mutex);
    return currentGrant(world, st);
}

bool permissionGranted()
{
    return permissionGranted(*World::current());
}

int permissionRequestCount()
{
    auto world = World::current();
    auto& st = world->extension<PermissionState>();
    std::lock_guard g(st.mutex);
    return st.requests;
}

} // namespace sim::capture

namespace platform::cg {

bool CGPreflightScreenCaptureAccess()
{
    return sim::capture::permissionGranted();
}

// Only a missing grant counts as a request. With grantOnRequest set, the grant is stored and the
// answer becomes true; otherwise it stays false. The call is logged either way.
bool CGRequestScreenCaptureAccess()
{
    auto world = sim::World::current();
    auto& st = world->extension<sim::capture::PermissionState>();
    bool granted;
    {
        std::lock_guard g(st.mutex);
        granted = sim::capture::currentGrant(*world, st);
        if (!granted) {
            ++st.requests;
            if (st.initial.grantOnRequest)
                sim::capture::storeGrant(*world, st, true);
            granted = sim::capture::currentGrant(*world, st);
        }
    }
    world->logCall(QStringLiteral("CGRequestScreenCaptureAccess"));
    return granted;
}

} // namespace platform::cg
