// The simulated keyboard input: Carbon hotkeys, event taps, accessibility trust and
// the scripted events of a world file. The stood-in calls of Carbon.h, CGEventTap.h,
// Accessibility.h and AppKit's NSEvent(cgEvent:) are answered here.
#include "Platform/Sim/InputSim.h"

#include "Platform/Accessibility.h"
#include "Platform/AppKit.h"
#include "Platform/Dispatch.h"
#include "Platform/Sim/World.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace sim::input {

namespace cg = platform::cg;
namespace dispatch = platform::dispatch;
using carbon::OSStatus;

namespace {

// Name of the state-file section where trust is kept; readTrust and writeTrust both use its
// "trusted" key.
const QString kStateSection = QStringLiteral("accessibility");

// One installed Carbon handler. id is the handle given back as its EventHandlerRef. types is a
// copy of the caller's list, which deliver scans for a keyboard hotkey-pressed entry.
struct Handler {
    uint64_t id = 0;
    carbon::EventHandlerUPP fn = nullptr;
    void* userData = nullptr;
    std::vector<carbon::EventTypeSpec> types;
};

// One registration of this process. id is the handle given back as its EventHotKeyRef.
// registration is what registeredHotKeys reports and what pressHotKey matches on its exact key
// code and modifiers.
struct HotKey {
    uint64_t id = 0;
    HotKeyRegistration registration;
};

// One event tap. source stays 0 until CFMachPortCreateRunLoopSource hands out a handle;
// setSourceAttached finds the tap by that handle.
struct Tap {
    uint64_t id = 0;
    TapInfo info;
    cg::CGEventTapCallBack callback = nullptr;
    void* userInfo = nullptr;
    uint64_t source = 0;
};

// A hotkey-pressed event as the handlers see it.
struct SimEvent {
    carbon::EventHotKeyID hotKeyID;
    carbon::UInt32 kind = carbon::kEventHotKeyPressed;
};

// Per-world input state, reached through World::extension. Every field is read and written under
// mutex. The delivery paths copy the handler or tap list out and release the lock before calling
// back, so a callback may install, remove or invalidate without locking the non-recursive mutex
// twice.
struct InputState {
    std::mutex mutex;
    std::vector<Handler> handlers;
    std::vector<HotKey> hotKeys;
    // (key code, Carbon modifiers) pairs another program holds; RegisterEventHotKey answers
    // eventHotKeyExistsErr for an exact match.
    std::set<std::pair<uint32_t, uint32_t>> foreign;
    CarbonFaults carbonFaults;
    // Counts successful installs only; RemoveEventHandler never lowers it, unlike handlers.size().
    int handlerInstalls = 0;
    std::vector<Tap> taps;
    TapFaults tapFaults;
    int tapsCreated = 0;
    // In-memory trust; readTrust prefers a boolean saved in the state section over it.
    bool trusted = false;
    bool promptGrants = true;
    int prompts = 0;
    std::vector<ScriptedEvent> script;
    // Set once, on the first handler install or tap creation after a non-empty script is present;
    // after that the script is never scheduled again for this state.
    bool scriptStarted = false;
};

// One counter is shared by handlers, hotkeys, taps and run-loop sources across all worlds, so no
// two objects get the same handle. Handles start at 1, so none equals the 0 an unset Tap::source
// holds.
std::atomic<uint64_t> g_nextHandle{1};
uint64_t newHandle() { return g_nextHandle++; }

// Carries an integer through an opaque pointer type and back with fromRef. For handlers, hotkeys,
// taps and sources the value is only a handle and is never dereferenced. deliver uses the same
// pair to pass a real SimEvent address as an EventRef.
template <typename P>
P toRef(uint64_t id)
{
    return reinterpret_cast<P>(static_cast<uintptr_t>(id));
}
template <typename P>
uint64_t fromRef(P ref)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ref));
}

InputState& state(World& world) { return world.extension<InputState>(); }
// Acts on whichever world is current at call time.
InputState& state() { return state(*World::current()); }

// Runs the work on the main thread and waits for it.
void onMain(const std::function<void()>& work)
{
    dispatch::runOnMainSync(work);
}

// Declared ahead because startScriptLocked schedules it, and its body calls the public entry
// points defined further down.
void deliverScripted(const ScriptedEvent& e);

// The first consumer of input starts the world file's script.
void startScriptLocked(InputState& s)
{
    // An empty script does not mark the script as started, so a script applied later still starts
    // on the next install or tap creation.
    if (s.scriptStarted || s.script.empty())
        return;
    s.scriptStarted = true;
    // Each lambda holds its own copy of the event, because the posted work outlives this loop and
    // s.script may be replaced meanwhile.
    for (const ScriptedEvent& e : s.script)
        // Input stands in for a person's, so it comes in a person's time.
        dispatch::postToMainAfter(e.at, [e] { deliverScripted(e); }, platform::clock::Timeline::ui);
}

// Handlers are walked newest first. Any handler whose type list lacks keyboard/hotkey-pressed is
// skipped. The first answer other than eventNotHandledErr stops the walk and becomes the result;
// if no handler answers, eventNotHandledErr is returned. A null event reaches handlers as a null
// EventRef.
OSStatus deliver(const SimEvent* event, bool onCallingThread)
{
    OSStatus answer = carbon::eventNotHandledErr;
    auto run = [&] {
        // The chain is snapshotted under the lock and the lock is released before any handler
        // runs.
        std::vector<Handler> chain;
        {
            InputState& s = state();
            std::lock_guard lock(s.mutex);
            chain = s.handlers;
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const bool wants = std::any_of(it->types.begin(), it->types.end(), [](const carbon::EventTypeSpec& t) {
                return t.eventClass == carbon::kEventClassKeyboard && t.eventKind == carbon::kEventHotKeyPressed;
            });
            if (!wants)
                continue;
            // Later handlers in the chain must still be installed when their turn comes.
            {
                InputState& s = state();
                std::lock_guard lock(s.mutex);
                // Checks the live list, so a handler that an earlier handler removed during this
                // same walk is skipped rather than called with its old userData.
                if (std::none_of(s.handlers.begin(), s.handlers.end(), [&](const Handler& h) { return h.id == it->id; }))
                    continue;
            }
            // The SimEvent's own address travels as the EventRef, and GetEventParameter casts it
            // back. This only works while the caller's stack object is alive; runOnMainSync waits,
            // so it is.
            answer = it->fn(nullptr, event ? toRef<carbon::EventRef>(fromRef(event)) : nullptr, it->userData);
            if (answer != carbon::eventNotHandledErr)
                return;
        }
    };
    // With onCallingThread set, handlers run on whatever thread called, even one that is not the
    // main thread.
    if (onCallingThread)
        run();
    else
        onMain(run);
    return answer;
}

// There are two modes. With only empty, a tap is called only if it is valid, enabled, has its
// source on the main run loop, and its mask includes the type. With only given, just those tap ids
// are called, whatever their state; disableTaps uses this to notify taps it has just disabled. The
// result is NoTap if no tap was called, Passed once one was, and Removed when one answers null.
TapOutcome deliverToTaps(cg::CGEventType type, cg::CGEvent* event, bool onCallingThread,
                         const std::vector<uint64_t>& only = {})
{
    TapOutcome outcome = TapOutcome::NoTap;
    auto run = [&] {
        std::vector<Tap> taps;
        {
            InputState& s = state();
            std::lock_guard lock(s.mutex);
            taps = s.taps;
        }
        for (auto it = taps.rbegin(); it != taps.rend(); ++it) {
            const bool notification = !only.empty();
            if (notification) {
                if (std::find(only.begin(), only.end(), it->id) == only.end())
                    continue;
            } else if (!it->info.valid || !it->info.enabled || !it->info.sourceOnMainRunLoop ||
                       type >= 64 || !(it->info.mask & (uint64_t(1) << type))) {
                continue;
            }
            if (outcome == TapOutcome::NoTap)
                outcome = TapOutcome::Passed;
            // The proxy is null. The same event pointer goes to every tap, so a tap's changes are
            // seen by the taps after it. Only a null answer is acted on.
            const cg::CGEventRef answer = it->callback(nullptr, type, event, it->userInfo);
            if (!answer) {
                outcome = TapOutcome::Removed;
                return;
            }
        }
    };
    if (onCallingThread)
        run();
    else
        onMain(run);
    return outcome;
}

// Runs on the main thread when its delay is up. It goes through the same public calls tests use,
// so a scripted hotkey reaches handlers only if the combination is registered at that moment. A
// media key's release always has the repeat flag off.
void deliverScripted(const ScriptedEvent& e)
{
    switch (e.kind) {
    case ScriptedEvent::Kind::HotKey:
        pressHotKey(e.keyCode, e.modifiers);
        break;
    case ScriptedEvent::Kind::MediaKey:
        if (e.press)
            postMediaKey(e.keyType, true, e.modifiers, e.repeat);
        if (e.release)
            postMediaKey(e.keyType, false, e.modifiers, false);
        break;
    case ScriptedEvent::Kind::TapDisabled:
        disableTaps(e.byTimeout);
        break;
    }
}

bool readTrust(World& world, InputState& s)
{
    const QJsonValue saved = world.stateSection(kStateSection).toObject().value(QStringLiteral("trusted"));
    return saved.isBool() ? saved.toBool() : s.trusted;
}

// Takes s.mutex itself, so it must not be called while that lock is held. It updates memory first
// and then the state section.
void writeTrust(World& world, bool trusted)
{
    {
        InputState& s = state(world);
        std::lock_guard lock(s.mutex);
        s.trusted = trusted;
    }
    world.setStateValue({kStateSection, QStringLiteral("trusted")}, trusted);
}

} // namespace

// ---------------------------------------------------------------- test and file API

std::vector<HotKeyRegistration> registeredHotKeys()
{
    // Registration order, since RegisterEventHotKey appends and UnregisterEventHotKey erases in
    // place.
    InputState& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<HotKeyRegistration> out;
    for (const HotKey& h : s.hotKeys)
        out.push_back(h.registration);
    return out;
}

int installedHandlerCount()
{
    InputState& s = state();
    std::lock_guard lock(s.mutex);
    return int(s.handlers.size());
}

int handlerInstalls()
{
    InputState& s = state();
    std::lock_guard lock(s.mutex);
    return s.handlerInstalls;
}

// Matches the exact pair, in the same Carbon masks RegisterEventHotKey receives. A repeated
// insert, or an erase of a pair that is absent, changes nothing.
void setForeignHotKey(uint32_t keyCode, uint32_t carbonModifiers, bool taken)
{
    InputState& s = state();
    std::lock_guard lock(s.mutex);
    if (taken)
        s.foreign.insert({keyCode, carbonModifiers});
    else
        s.foreign.erase({keyCode, carbonModifiers});
}

void setCarbonFaults(const CarbonFaults& faults)
{
    InputState& s = state();
    std::lock_guard lock(s.mutex);
    s.carbonFaults = faults;
}

// The lookup is done under the lock, which is released before delivery. A combination not
// registered here answers eventNotHandledErr without any handler being called; a registered one is
// delivered on the main thread.
OSStatus pressHotKey(uint32_t keyCode, uint32_t carbonModifiers)
{
    std::optional<carbon::EventHotKeyID> id;
    {
        InputState& s = state();
        std::lock_guard lock(s.mutex);
        for (const HotKey& h : s.hotKeys)
            if (h.registration.keyCode == keyCode && h.registration.modifiers == carbonModifiers)
                id = h.registration.hotKeyID;
    }
    if (!id)
        return carbon::eventNotHandledErr;
    SimEvent event{*id};
    return deliver(&event, false);
}

// noEvent hands handlers a null EventRef, which GetEventParameter answers with paramErr.
OSStatus deliverHotKeyEvent(const RawHotKeyEvent& raw)
{
    SimEvent event{raw.hotKeyID};
    return deliver(raw.noEvent ? nullptr : &event, raw.onCallingThread);
}

void setTapFaults(const TapFaults& faults)
{
    InputState& s = state();
    std::lock_guard lock(s.mutex);
    s.tapFaults = faults;
}

std::vector<TapInfo> liveTaps()
{
    InputState& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<TapInfo> out;
    for (const Tap& t : s.taps)
        if (t.info.valid)
            out.push_back(t.info);
    return out;
}

int tapsCreated()
{
    InputState& s = state();
    std::lock_guard lock(s.mutex);
    return s.tapsCreated;
}

// keyType is cut to 16 bits. Worked examples: key type 0, pressed, no repeat gives (0x0A<<8) =
// 0x0A00. Key type 7, released, repeat gives 0x70000 | 0x0B00 | 1 = 0x70B01.
int64_t mediaKeyData1(int keyType, bool pressed, bool repeat)
{
    return (int64_t(keyType & 0xFFFF) << 16) | (int64_t(pressed ? 0x0A : 0x0B) << 8) | (repeat ? 1 : 0);
}

TapOutcome postSystemEvent(const SystemEvent& event)
{
    // Taps get a mutable copy, so their changes never reach the caller's const event.
    cg::CGEvent copy = event.event;
    return deliverToTaps(copy.type, &copy, event.onCallingThread);
}

TapOutcome postMediaKey(int keyType, bool pressed, uint64_t modifierFlags, bool repeat)
{
    // A default SystemEvent carries a system-defined event of subtype 8 and is delivered on the
    // main thread.
    SystemEvent e;
    e.event.data1 = mediaKeyData1(keyType, pressed, repeat);
    e.event.flags = modifierFlags;
    return postSystemEvent(e);
}

// Taps are disabled and their ids collected under the lock; the notification is sent after the
// lock is released. Taps already disabled or invalid get no notification, and with none affected
// nothing is sent. The notification reaches the listed taps through only, bypassing the mask and
// run-loop checks, and its outcome is dropped.
void disableTaps(bool byTimeout)
{
    std::vector<uint64_t> disabled;
    {
        InputState& s = state();
        std::lock_guard lock(s.mutex);
        for (Tap& t : s.taps)
            if (t.info.valid && t.info.enabled) {
                t.info.enabled = false;
                disabled.push_back(t.id);
            }
    }
    if (disabled.empty())
        return;
    cg::CGEvent notification;
    notification.type = byTimeout ? cg::kCGEventTapDisabledByTimeout : cg::kCGEventTapDisabledByUserInput;
    deliverToTaps(notification.type, &notification, false, disabled);
}

void setAccessibilityTrusted(bool trusted)
{
    writeTrust(*World::current(), trusted);
}

// Goes through readTrust, so a value saved in the state section outweighs the in-memory flag.
bool accessibilityTrusted()
{
    World& world = *World::current();
    InputState& s = state(world);
    std::lock_guard lock(s.mutex);
    return readTrust(world, s);
}

// Matters only when AXIsProcessTrustedWithOptions is asked to prompt.
void setPromptGrantsTrust(bool grants)
{
    InputState& s = state();
    std::lock_guard lock(s.mutex);
    s.promptGrants = grants;
}

int promptCount()
{
    InputState& s = state();
    std::lock_guard lock(s.mutex);
    return s.prompts;
}

namespace {

// Thrown by fail and caught only in applyWorldFileSection, which turns it into the returned
// (place, problem) pair.
struct SectionError {
    QString where;
    QString what;
};

[[noreturn]] void fail(const QString& where, const QString& what) { throw SectionError{where, what}; }

// Keys starting with "_" are always allowed. An unknown key is reported at its full path, such as
// "events[2].foo", or as the bare key at the top level.
void rejectUnknown(const QJsonObject& o, const QString& where, const std::set<QString>& known)
{
    for (auto it = o.begin(); it != o.end(); ++it)
        if (!known.count(it.key()) && !it.key().startsWith(QLatin1Char('_')))
            fail(where.isEmpty() ? it.key() : where + QLatin1Char('.') + it.key(), QStringLiteral("unknown key"));
}

// An absent key gives the fallback. A present key that is not a boolean, including null, fails.
bool readBool(const QJsonObject& o, const QString& key, const QString& where, bool fallback)
{
    if (!o.contains(key))
        return fallback;
    if (!o.value(key).isBool())
        fail(where, QStringLiteral("expected true or false"));
    return o.value(key).toBool();
}

// carbonMasks selects Carbon masks for hotkeys; otherwise the flag bits used for media-key events
// are set. An absent or empty array gives 0, and repeated names simply OR the same bit again. A
// non-string element reads as an empty name and fails at its index.
uint32_t readModifiers(const QJsonObject& o, const QString& where, bool carbonMasks)
{
    if (!o.contains(QStringLiteral("modifiers")))
        return 0;
    const QJsonValue v = o.value(QStringLiteral("modifiers"));
    if (!v.isArray())
        fail(where, QStringLiteral("expected an array of modifier names"));
    uint32_t out = 0;
    const QJsonArray names = v.toArray();
    for (int i = 0; i < names.size(); ++i) {
        const QString name = names[i].toString();
        const QString at = where + QStringLiteral("[%1]").arg(i);
        if (name == QLatin1String("shift"))
            out |= carbonMasks ? carbon::shiftKey : 0x20000;
        else if (name == QLatin1String("control"))
            out |= carbonMasks ? carbon::controlKey : 0x40000;
        else if (name == QLatin1String("option"))
            out |= carbonMasks ? carbon::optionKey : 0x80000;
        else if (name == QLatin1String("command"))
            out |= carbonMasks ? carbon::cmdKey : 0x100000;
        else
            fail(at, QStringLiteral("expected \"shift\", \"control\", \"option\" or \"command\""));
    }
    return out;
}

// A missing key reads as undefined, fails isDouble, and is rejected. Only whole numbers from 0 to
// 65535 pass, so 12.5, -1 and 70000 all fail.
uint32_t readKeyCode(const QJsonObject& o, const QString& where)
{
    const QJsonValue v = o.value(QStringLiteral("keyCode"));
    const double d = v.toDouble(-1);
    if (!v.isDouble() || d != std::floor(d) || d < 0 || d > 0xFFFF)
        fail(where, QStringLiteral("expected a key code from 0 to 65535"));
    return uint32_t(d);
}

} // namespace

// Everything is parsed into locals first and committed under the lock only at the end, so any
// failure leaves the world's input state as it was. Trust, the prompt answer, the taken
// combinations and the script are replaced wholesale. Handlers, hotkeys, taps and scriptStarted
// are untouched.
std::optional<std::pair<QString, QString>> applyWorldFileSection(World& world, const QJsonValue& section)
{
    try {
        if (!section.isObject())
            fail(QString(), QStringLiteral("expected an object"));
        const QJsonObject o = section.toObject();
        rejectUnknown(o, QString(), {QStringLiteral("accessibilityTrusted"), QStringLiteral("promptGrantsTrust"),
                                     QStringLiteral("takenHotkeys"), QStringLiteral("events")});
        InputState& s = state(world);
        // Absent keys give trust false and prompt-grants true, so applying a section without them
        // resets any earlier values.
        const bool trusted = readBool(o, QStringLiteral("accessibilityTrusted"), QStringLiteral("accessibilityTrusted"), false);
        const bool grants = readBool(o, QStringLiteral("promptGrantsTrust"), QStringLiteral("promptGrantsTrust"), true);
        std::set<std::pair<uint32_t, uint32_t>> taken;
        if (o.contains(QStringLiteral("takenHotkeys"))) {
            if (!o.value(QStringLiteral("takenHotkeys")).isArray())
                fail(QStringLiteral("takenHotkeys"), QStringLiteral("expected an array"));
            const QJsonArray list = o.value(QStringLiteral("takenHotkeys")).toArray();
            for (int i = 0; i < list.size(); ++i) {
                const QString where = QStringLiteral("takenHotkeys[%1]").arg(i);
                if (!list[i].isObject())
                    fail(where, QStringLiteral("expected an object"));
                const QJsonObject k = list[i].toObject();
                rejectUnknown(k, where, {QStringLiteral("keyCode"), QStringLiteral("modifiers")});
                taken.insert({readKeyCode(k, where + QStringLiteral(".keyCode")),
                              readModifiers(k, where + QStringLiteral(".modifiers"), true)});
            }
        }
        std::vector<ScriptedEvent> script;
        if (o.contains(QStringLiteral("events"))) {
            if (!o.value(QStringLiteral("events")).isArray())
                fail(QStringLiteral("events"), QStringLiteral("expected an array"));
            const QJsonArray list = o.value(QStringLiteral("events")).toArray();
            // Maps the file's names to the key types passed to mediaKeyData1.
            static const std::map<QString, int> keyTypes = {{QStringLiteral("soundUp"), 0},
                                                            {QStringLiteral("soundDown"), 1},
                                                            {QStringLiteral("brightnessUp"), 2},
                                                            {QStringLiteral("brightnessDown"), 3},
                                                            {QStringLiteral("mute"), 7}};
            for (int i = 0; i < list.size(); ++i) {
                const QString where = QStringLiteral("events[%1]").arg(i);
                if (!list[i].isObject())
                    fail(where, QStringLiteral("expected an object"));
                const QJsonObject e = list[i].toObject();
                ScriptedEvent ev;
                const QJsonValue at = e.value(QStringLiteral("at"));
                // at must be a finite number of seconds within a day; fractions are accepted.
                if (!at.isDouble() || !std::isfinite(at.toDouble()) || at.toDouble() < 0 || at.toDouble() > 86400)
                    fail(where + QStringLiteral(".at"), QStringLiteral("expected seconds from 0 to 86400"));
                ev.at = at.toDouble();
                // Exactly one kind key is required. An entry with both hotkey and mediaKey, or
                // with neither, fails at events[i].
                const int kinds = int(e.contains(QStringLiteral("hotkey"))) + int(e.contains(QStringLiteral("mediaKey"))) +
                                  int(e.contains(QStringLiteral("tapDisabled")));
                if (kinds != 1)
                    fail(where, QStringLiteral("expected exactly one of \"hotkey\", \"mediaKey\", \"tapDisabled\""));
                if (e.contains(QStringLiteral("hotkey"))) {
                    // Each kind has its own allowed keys; for example, "state" next to "hotkey" is
                    // reported as unknown.
                    rejectUnknown(e, where, {QStringLiteral("at"), QStringLiteral("hotkey")});
                    const QJsonValue k = e.value(QStringLiteral("hotkey"));
                    if (!k.isObject())
                        fail(where + QStringLiteral(".hotkey"), QStringLiteral("expected an object"));
                    rejectUnknown(k.toObject(), where + QStringLiteral(".hotkey"),
                                  {QStringLiteral("keyCode"), QStringLiteral("modifiers")});
                    ev.kind = ScriptedEvent::Kind::HotKey;
                    ev.keyCode = readKeyCode(k.toObject(), where + QStringLiteral(".hotkey.keyCode"));
                    ev.modifiers = readModifiers(k.toObject(), where + QStringLiteral(".hotkey.modifiers"), true);
                } else if (e.contains(QStringLiteral("mediaKey"))) {
                    rejectUnknown(e, where, {QStringLiteral("at"), QStringLiteral("mediaKey"), QStringLiteral("state"),
                                             QStringLiteral("modifiers"), QStringLiteral("repeat")});
                    // A non-string mediaKey reads as an empty name, is not found, and fails.
                    const auto type = keyTypes.find(e.value(QStringLiteral("mediaKey")).toString());
                    if (type == keyTypes.end())
                        fail(where + QStringLiteral(".mediaKey"),
                             QStringLiteral("expected \"brightnessUp\", \"brightnessDown\", \"soundUp\", \"soundDown\" or \"mute\""));
                    ev.kind = ScriptedEvent::Kind::MediaKey;
                    ev.keyType = type->second;
                    // An absent state means pressAndRelease, leaving both press and release true.
                    const QString st = e.value(QStringLiteral("state")).toString(QStringLiteral("pressAndRelease"));
                    if (st == QLatin1String("pressed"))
                        ev.release = false;
                    else if (st == QLatin1String("released"))
                        ev.press = false;
                    else if (st != QLatin1String("pressAndRelease"))
                        fail(where + QStringLiteral(".state"),
                             QStringLiteral("expected \"pressed\", \"released\" or \"pressAndRelease\""));
                    ev.modifiers = readModifiers(e, where + QStringLiteral(".modifiers"), false);
                    ev.repeat = readBool(e, QStringLiteral("repeat"), where + QStringLiteral(".repeat"), false);
                } else {
                    rejectUnknown(e, where, {QStringLiteral("at"), QStringLiteral("tapDisabled")});
                    // byTimeout is true only for "timeout"; "userInput" makes it false.
                    const QString why = e.value(QStringLiteral("tapDisabled")).toString();
                    if (why != QLatin1String("timeout") && why != QLatin1String("userInput"))
                        fail(where + QStringLiteral(".tapDisabled"), QStringLiteral("expected \"timeout\" or \"userInput\""));
                    ev.kind = ScriptedEvent::Kind::TapDisabled;
                    ev.byTimeout = why == QLatin1String("timeout");
                }
                script.push_back(ev);
            }
        }
        std::lock_guard lock(s.mutex);
        s.trusted = trusted;
        s.promptGrants = grants;
        s.foreign = std::move(taken);
        s.script = std::move(script);
        return std::nullopt;
    } catch (const SectionError& e) {
        return std::make_pair(e.where, e.what);
    }
}

} // namespace sim::input

// ---------------------------------------------------------------- the stood-in calls

namespace platform::carbon {

using sim::input::InputState;

// A fixed non-null token compared by identity and never dereferenced.
EventTargetRef GetEventDispatcherTarget()
{
    static OpaqueEventTargetRef* const target = reinterpret_cast<OpaqueEventTargetRef*>(uintptr_t(0xD15A7C4));
    return target;
}

// Parameter checks come before the injected fault. numTypes 0 with a null list is accepted, but
// such a handler wants nothing and deliver never calls it. A fault answer records nothing and does
// not count as an install. Success may start the world file's script.
OSStatus InstallEventHandler(EventTargetRef target, EventHandlerUPP handler, UInt32 numTypes,
                             const EventTypeSpec* list, void* userData, EventHandlerRef* outRef)
{
    if (target != GetEventDispatcherTarget() || !handler || (numTypes && !list))
        return paramErr;
    auto& s = sim::World::current()->extension<sim::input::InputState>();
    std::lock_guard lock(s.mutex);
    if (s.carbonFaults.installHandler != noErr)
        return s.carbonFaults.installHandler;
    sim::input::Handler h;
    h.id = sim::input::newHandle();
    h.fn = handler;
    h.userData = userData;
    // The types are copied, so the caller's list need not outlive this call.
    h.types.assign(list, list + numTypes);
    s.handlers.push_back(h);
    ++s.handlerInstalls;
    if (outRef)
        *outRef = sim::input::toRef<EventHandlerRef>(h.id);
    sim::input::startScriptLocked(s);
    return noErr;
}

// An unknown or already-removed ref answers paramErr; handlerInstalls is left alone.
OSStatus RemoveEventHandler(EventHandlerRef handlerRef)
{
    auto& s = sim::World::current()->extension<sim::input::InputState>();
    std::lock_guard lock(s.mutex);
    const uint64_t id = sim::input::fromRef(handlerRef);
    auto it = std::find_if(s.handlers.begin(), s.handlers.end(), [id](const auto& h) { return h.id == id; });
    if (it == s.handlers.end())
        return paramErr;
    s.handlers.erase(it);
    return noErr;
}

// Checks run in this order: parameters, then key code, modifiers and options, then the injected
// fault, then combinations other programs hold, then this process's own. Duplicates are exact
// (code, modifiers) pairs, so the same key with other modifiers registers.
OSStatus RegisterEventHotKey(UInt32 hotKeyCode, UInt32 hotKeyModifiers, EventHotKeyID hotKeyID,
                             EventTargetRef target, UInt32 options, EventHotKeyRef* outRef)
{
    if (target != GetEventDispatcherTarget() || !outRef)
        return paramErr;
    // Only the four modifier masks (and their device-side twins) exist; key codes are 16-bit.
    constexpr UInt32 known = cmdKey | shiftKey | optionKey | controlKey | 0x4000 | 0x2000 | 0x8000;
    if (hotKeyCode > 0xFFFF || (hotKeyModifiers & ~known) || options > 1)
        return eventHotKeyInvalidErr;
    auto& s = sim::World::current()->extension<sim::input::InputState>();
    std::lock_guard lock(s.mutex);
    if (s.carbonFaults.registerHotKey != noErr)
        return s.carbonFaults.registerHotKey;
    if (s.foreign.count({hotKeyCode, hotKeyModifiers}))
        return eventHotKeyExistsErr;
    for (const auto& h : s.hotKeys)
        if (h.registration.keyCode == hotKeyCode && h.registration.modifiers == hotKeyModifiers)
            return eventHotKeyExistsErr;
    sim::input::HotKey h;
    h.id = sim::input::newHandle();
    h.registration = {hotKeyCode, hotKeyModifiers, hotKeyID};
    s.hotKeys.push_back(h);
    *outRef = sim::input::toRef<EventHotKeyRef>(h.id);
    return noErr;
}

// An unknown or already-unregistered ref answers eventHotKeyInvalidErr. After success, pressHotKey
// on that combination answers eventNotHandledErr.
OSStatus UnregisterEventHotKey(EventHotKeyRef hotKeyRef)
{
    auto& s = sim::World::current()->extension<sim::input::InputState>();
    std::lock_guard lock(s.mutex);
    const uint64_t id = sim::input::fromRef(hotKeyRef);
    auto it = std::find_if(s.hotKeys.begin(), s.hotKeys.end(), [id](const auto& h) { return h.id == id; });
    if (it == s.hotKeys.end())
        return eventHotKeyInvalidErr;
    s.hotKeys.erase(it);
    return noErr;
}

// A null event answers paramErr even under the injected fault. Only the direct-object hotkey ID is
// provided. The EventRef is read as the SimEvent that deliver passed, so this is valid only during
// delivery.
OSStatus GetEventParameter(EventRef event, OSType name, OSType desiredType, OSType* outActualType,
                           size_t bufferSize, size_t* outActualSize, void* outData)
{
    if (!event)
        return paramErr;
    {
        auto& s = sim::World::current()->extension<sim::input::InputState>();
        std::lock_guard lock(s.mutex);
        if (s.carbonFaults.getEventParameterFails)
            return eventParameterNotFoundErr;
    }
    if (name != kEventParamDirectObject || desiredType != typeEventHotKeyID)
        return eventParameterNotFoundErr;
    if (bufferSize < sizeof(EventHotKeyID) || !outData)
        return paramErr;
    const auto* e = reinterpret_cast<const sim::input::SimEvent*>(event);
    std::memcpy(outData, &e->hotKeyID, sizeof(EventHotKeyID));
    if (outActualType)
        *outActualType = typeEventHotKeyID;
    if (outActualSize)
        *outActualSize = sizeof(EventHotKeyID);
    return noErr;
}

} // namespace platform::carbon

namespace platform::cg {

namespace {
sim::input::InputState& inputState() { return sim::World::current()->extension<sim::input::InputState>(); }

// The pointer points into s.taps and is usable only while the lock is held and the vector is
// unchanged.
sim::input::Tap* findTap(sim::input::InputState& s, uint64_t id)
{
    for (auto& t : s.taps)
        if (t.id == id)
            return &t;
    return nullptr;
}
} // namespace

// A null callback, the injected fault, or missing trust answers null without counting a tap. A new
// tap starts valid and enabled but off the main run loop, so it receives nothing until its source
// is created and added. readTrust runs under the lock it requires.
CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place, CGEventTapOptions options,
                               CGEventMask eventsOfInterest, CGEventTapCallBack callback, void* userInfo)
{
    auto& s = inputState();
    std::lock_guard lock(s.mutex);
    // An active session tap needs the user's permission.
    if (!callback || s.tapFaults.createFails || !sim::input::readTrust(*sim::World::current(), s))
        return nullptr;
    sim::input::Tap t;
    t.id = sim::input::newHandle();
    // The fields fill location, placement, options, mask, valid, enabled and sourceOnMainRunLoop,
    // in that order.
    t.info = {tap, place, options, eventsOfInterest, true, true, false};
    t.callback = callback;
    t.userInfo = userInfo;
    s.taps.push_back(t);
    ++s.tapsCreated;
    sim::input::startScriptLocked(s);
    return sim::input::toRef<CFMachPortRef>(t.id);
}

// An unknown or invalid tap is ignored. Re-enabling after disableTaps makes a tap receive events
// again.
void CGEventTapEnable(CFMachPortRef tap, bool enable)
{
    auto& s = inputState();
    std::lock_guard lock(s.mutex);
    if (auto* t = findTap(s, sim::input::fromRef(tap)); t && t->info.valid)
        t->info.enabled = enable;
}

bool CGEventTapIsEnabled(CFMachPortRef tap)
{
    auto& s = inputState();
    std::lock_guard lock(s.mutex);
    auto* t = findTap(s, sim::input::fromRef(tap));
    return t && t->info.valid && t->info.enabled;
}

// Each call gives the tap a fresh handle, so a source handed out earlier no longer matches in
// setSourceAttached. The allocator and order arguments are ignored.
CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef port, long)
{
    auto& s = inputState();
    std::lock_guard lock(s.mutex);
    auto* t = findTap(s, sim::input::fromRef(port));
    if (!t || !t->info.valid || s.tapFaults.sourceFails)
        return nullptr;
    t->source = sim::input::newHandle();
    return sim::input::toRef<CFRunLoopSourceRef>(t->source);
}

bool CFMachPortIsValid(CFMachPortRef port)
{
    auto& s = inputState();
    std::lock_guard lock(s.mutex);
    auto* t = findTap(s, sim::input::fromRef(port));
    return t && t->info.valid;
}

// The tap is erased, so CFMachPortIsValid, liveTaps and delivery stop seeing it; tapsCreated keeps
// counting it.
void CFMachPortInvalidate(CFMachPortRef port)
{
    auto& s = inputState();
    std::lock_guard lock(s.mutex);
    const uint64_t id = sim::input::fromRef(port);
    // An invalid port never calls back again; forget it.
    s.taps.erase(std::remove_if(s.taps.begin(), s.taps.end(), [id](const auto& t) { return t.id == id; }), s.taps.end());
}

// A fixed token; setSourceAttached ignores any other loop.
CFRunLoopRef CFRunLoopGetMain()
{
    return reinterpret_cast<CFRunLoopRef>(uintptr_t(0x3A1F));
}

namespace {
// Updates every tap holding that source handle. An unknown source, a null source or another loop
// does nothing, and the mode is ignored.
void setSourceAttached(CFRunLoopRef loop, CFRunLoopSourceRef source, bool attached)
{
    if (loop != CFRunLoopGetMain() || !source)
        return;
    auto& s = inputState();
    std::lock_guard lock(s.mutex);
    for (auto& t : s.taps)
        if (t.source == sim::input::fromRef(source))
            t.info.sourceOnMainRunLoop = attached;
}
} // namespace

void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, const char*)
{
    setSourceAttached(loop, source, true);
}

void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, const char*)
{
    setSourceAttached(loop, source, false);
}

} // namespace platform::cg

namespace platform::appkit {

std::optional<NSEvent> NSEvent_eventWithCGEvent(cg::CGEventRef event)
{
    // Events marked not convertible answer no NSEvent.
    if (!event || !event->convertible)
        return std::nullopt;
    return NSEvent{event->type, event->subtype, event->data1, event->flags};
}

} // namespace platform::appkit

namespace platform::ax {

bool AXIsProcessTrusted()
{
    return sim::input::accessibilityTrusted();
}

// Already trusted answers true, and no prompt is counted. A prompt is counted only when the prompt
// option is true; a missing or non-boolean option counts as false. The grant is written after the
// lock is released because writeTrust takes it.
bool AXIsProcessTrustedWithOptions(const cf::Value& options)
{
    auto world = sim::World::current();
    auto& s = world->extension<sim::input::InputState>();
    bool grant = false;
    {
        std::lock_guard lock(s.mutex);
        if (sim::input::readTrust(*world, s))
            return true;
        if (options[kAXTrustedCheckOptionPrompt].asBoolean().value_or(false)) {
            ++s.prompts;
            grant = s.promptGrants;
        }
    }
    // The request is answered later, in the system's own dialog: this call still
    // answers false, and the grant shows in the next check.
    if (grant)
        sim::input::writeTrust(*world, true);
    return false;
}

} // namespace platform::ax
