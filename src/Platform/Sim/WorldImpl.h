#pragma once
// Internal state of sim::World, shared by the world's source files. Not for use
// outside src/Platform/Sim.
#include "Platform/ChangeStamps.h"
#include "Platform/Sim/DdcMonitor.h"
#include "Platform/Sim/DeskGeometry.h"
#include "Platform/Sim/SharedScreens.h"
#include "Platform/Sim/World.h"

#include <QJsonObject>

#include <array>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace sim {

struct RegNode {
    QString name;
    QByteArray nameUtf8;
    QString location; // unit address shown in paths ("name@location")
    int parent = -1;
    std::vector<int> children;
    std::vector<std::pair<QString, platform::cf::Value>> props;
    bool removed = false;
    bool nameUnreadable = false;
    bool pathUnreadable = false;
    bool parentUnreadable = false;
    bool avService = false;
    bool avServiceFails = false;
    std::shared_ptr<DdcMonitor> monitor;
};

// The configuration the state file keeps for a display while a change made for the
// current login only is in effect.
struct SavedConfig {
    int32_t mode = 0;
    int32_t x = 0;
    int32_t y = 0;
    bool enabled = true;
    uint32_t mirrorOf = 0;
    std::optional<desk::Rect> arranged; // none: it had no place of its own in the arrangement
};

struct SimDisplay {
    DisplaySpec spec;
    // Placed by the system at run time (a new virtual screen): it lives as long as this
    // process, which alone changes it; other processes list it from the state file.
    bool processOnly = false;
    // A virtual screen another process made and holds (the owner's token): listed and
    // laid out like any display, changed and ended by its owner only.
    QString sharedBy;
    std::optional<SavedConfig> permanentConfig;
    int portNode = -1;
    int framebufferNode = -1;
    int proxyNode = -1;
    bool rotationPending = false;
    double pendingAngle = 0;
    uint64_t rotationDueNanos = 0; // UINT64_MAX: never
    mutable platform::cf::Value publicListCache;
    mutable bool publicListValid = false;
};

struct ConfigOp {
    ConfigureKind kind = ConfigureKind::Any;
    uint32_t display = 0;
    int32_t modeIndex = 0;
    int32_t x = 0;
    int32_t y = 0;
    uint32_t master = 0;
    bool enabled = false;
};

struct Transaction {
    std::vector<ConfigOp> ops;
    bool completionFailed = false;
};

struct HandleSlot {
    uint32_t generation = 1;
    bool live = false;
    bool iterator = false;
    int node = -1;
    std::shared_ptr<const std::vector<int>> walk;
    size_t position = 0;
};

using RoundCalls = std::vector<std::pair<uint32_t, uint32_t>>;

// The parts of a display's saved state a change touched. Only those are merged into
// the file, so a display this process moved keeps the mode another process gave it.
enum StateField : unsigned {
    kStateMode = 1u << 0,
    kStateOrigin = 1u << 1, // the display's place in the arrangement (a change of place)
    kStateEnabled = 1u << 2,
    kStateMirror = 1u << 3,
    kStateRotation = 1u << 4,
    kStateBrightness = 1u << 5,
    kStateAllFields = (1u << 6) - 1,
};
constexpr int kStateFieldCount = 6;

// A value within the state file's sections, by the keys that lead to it: a section's
// name, then the keys of the objects below it down to a value that is no object (a
// flag, a status, one display's list of profiles). Such a value is what one change
// touches, so it is the grain at which sections are merged.
using StatePath = QStringList;

struct DirtyMark {
    uint64_t change = 0; // the latest change marked
    unsigned fields = 0; // StateField bits (display marks)
    // When each field was last changed (platform::changestamps), by the bit's position;
    // a section value's mark keeps its time in every slot.
    std::array<int64_t, kStateFieldCount> madeAt{};
    int64_t madeAtOf(unsigned field) const { return madeAt[size_t(std::countr_zero(field))]; }
};

// The state file as a process last saw it. Every write replaces the file by a rename,
// so another process's write is another inode, whatever its size and however close in
// time it came. The file seen is kept open: an inode number is handed out again only
// once its file is gone, so while held it names this file and no later one.
struct StateFileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{}; // status change: set by every write, and by setting the times back
    std::shared_ptr<const int> held; // the open file, closed with the last copy

    // The same file, unchanged since (the held descriptor plays no part).
    bool operator==(const StateFileStamp& other) const;
};

struct World::Impl {
    mutable std::mutex mutex;
    World* self = nullptr;

    std::vector<SimDisplay> displays;

    // registry
    std::vector<RegNode> nodes;
    mutable std::shared_ptr<const std::vector<int>> walkCache; // depth-first order below the root
    mutable std::vector<QByteArray> pathCache;                  // "IOService:/..." per node, empty = not built
    mutable bool pathCacheValid = false;
    std::vector<HandleSlot> handles;
    std::vector<uint32_t> freeSlots;
    int liveHandles = 0;
    int portCounter = 0;

    Faults faults;
    int configureCalls = 0;

    std::array<bool, kFrameworkCount> opens{true, true, true, true, true};
    std::array<std::set<QString>, kFrameworkCount> exports;
    bool mpClass = true;
    std::set<QString> mpSelectors;

    std::optional<platform::cg::CGPoint> mouse;

    std::map<uint64_t, Transaction> transactions;
    uint64_t nextConfig = 1;

    std::vector<CallRecord> log;

    // persistence
    bool persist = false;
    QString statePath;
    QJsonObject stateSections;           // named sections as last read/written
    // The file's display records as last read or written, by display key: what a display
    // plugged in again (or a virtual screen made again) comes back with.
    QJsonObject storedDisplays;
    // Of a display that left with changes not yet written, its record as it left (key →
    // record; of one that never was here, only its place), of which the changed fields
    // are written, and taken back when it returns.
    QJsonObject departedChanges;
    // What to write, each with the number of its latest change: a mark is dropped
    // only once a write holding that change has committed. A monitor keeps its own
    // marks, code by code (DdcMonitor::unsavedValues).
    std::map<QString, DirtyMark> dirtyDisplays;    // display keys, with the fields changed
    std::map<StatePath, DirtyMark> dirtySections;  // the values changed within the sections
    uint64_t changeNumber = 0;
    QString unsavedReason;               // why the last write failed; empty after one commits
    StateFileStamp stateStamp;           // the file as last seen
    std::mutex persistMutex;             // serialises writes of this world
    // Saves without waiting (the desktop application): a write that finds the file's
    // lock held is left to the background saver, which waits for it off the caller's
    // thread. Shared with the saver's thread, which may outlive a pass of the world.
    struct Saver;
    std::shared_ptr<Saver> saver;
    std::function<void(const QString&)> onChangesNotKept;
    std::function<void(uint32_t, const std::map<uint8_t, int64_t>&)> onMonitorValuesTakenOver;
    // This world's hold on the liveness of the screens it shares (SharedScreens.h), taken
    // with its first screen.
    std::unique_ptr<shared::Ownership> screenOwnership;
    // The file's `virtualScreens` is to be written again: this world's screens changed,
    // or a read found records whose owner is gone (dropped by the next write).
    uint64_t sharedScreensChange = 0; // 0: nothing to write
    // The highest display ID any process's screen had, as far as this world has read, or
    // a display that left this world had (it comes back under that ID).
    uint32_t highestSharedID = 0;

    // ---- helpers (callers hold `mutex`) ----
    SimDisplay* find(uint32_t id);
    const SimDisplay* find(uint32_t id) const;
    const SimDisplay* findOnline(uint32_t id) const;
    bool settle(uint32_t id);           // applies a rotation whose delay has passed; true when it did
    bool settleAll();
    bool isActive(const SimDisplay& d) const;
    bool isInMirrorSet(const SimDisplay& d) const;
    uint32_t mainDisplayID() const;
    platform::cg::CGRect bounds(const SimDisplay& d) const;
    platform::cg::CGSize pointSize(const SimDisplay& d) const;
    std::vector<World::Screen> screensLocked() const;
    void logCall(const QString& name, std::vector<double> args, const QString& note = {});
    platform::cg::CGError configureFault(ConfigureKind kind);

    // registry (callers hold `mutex`)
    int addNode(int parent, const QString& name, std::vector<std::pair<QString, platform::cf::Value>> props,
                const QString& location, int position = -1);
    void invalidateRegistry();
    std::shared_ptr<const std::vector<int>> walkBelow(int node) const;
    const QByteArray& pathOf(int node) const;
    uint32_t newHandle(int node, bool iterator, std::shared_ptr<const std::vector<int>> walk = nullptr);
    HandleSlot* slotFor(uint32_t handle);
    const HandleSlot* slotFor(uint32_t handle) const;
    int nodeForHandle(uint32_t handle) const;
    void buildRegistryFor(SimDisplay& d);
    void removeSubtree(int node);

    // persistence (callers hold `mutex`)
    static QString displayKey(const DisplaySpec& spec);
    void markDirty(const SimDisplay& d, unsigned fields = kStateAllFields);
    template <typename Key>
    void noteChange(std::map<Key, DirtyMark>& marks, const Key& key, unsigned fields = kStateAllFields)
    {
        DirtyMark& mark = marks[key];
        mark.change = ++changeNumber;
        mark.fields |= fields;
        const int64_t now = platform::changestamps::next();
        for (int i = 0; i < kStateFieldCount; ++i)
            if (fields & (1u << i))
                mark.madeAt[size_t(i)] = now;
    }
    QJsonObject displayState(const SimDisplay& d) const;
    // `keep`: the fields with changes of this process not yet written, left as they are.
    // Returns the display's place in the arrangement the state gives (its `arranged`
    // member, else its origin with the size it has then), none when the state gives none
    // or `keep` keeps this process's own.
    std::optional<desk::Rect> applyDisplayState(SimDisplay& d, const QJsonObject& state,
                                                const std::map<QString, uint32_t>& idsByKey, unsigned keep = 0);
    // The origins the desk of these displays (one spec for each of `displays`, with its
    // place in the arrangement) is derived to.
    std::vector<std::pair<int64_t, int64_t>> derivedOrigins(const std::vector<DisplaySpec>& specs,
                                                            const std::vector<desk::Rect>& arranged) const;
    // The desk a displays section of a state file gives this world's displays: their
    // arrangement, modes, turns, switching and mirroring as the section has them (this
    // world's own where it has nothing). Every process derives the same desk from the same
    // file.
    struct RecordedDesk {
        std::vector<DisplaySpec> specs;
        std::vector<desk::Rect> arranged;
        std::vector<std::pair<int64_t, int64_t>> origins;
    };
    RecordedDesk recordedDesk(const QJsonObject& displaysSection);
    // Each display's place as the person arranged it (desk::Item::arranged), by display
    // key. Only a change of place writes it: a configuration with explicit origins, a new
    // virtual screen, a state file's arrangement. Entries stay when their display goes, so
    // one that comes back takes its place again. A display of the world without one is
    // placed beside the recorded displays of the world (desk::placeUnrecorded) each time
    // the desk is laid out, so it moves with whatever moved them, and nothing is kept of
    // it that could fall behind.
    std::map<QString, desk::Rect> arrangement;
    // Where the world puts each of its displays (its main display at the origin), with
    // their size there, by display key: what the rule places a display without a place
    // from. Virtual screens are no displays of the world.
    struct WorldPlace {
        uint32_t id = 0;
        desk::Rect rect;
    };
    std::map<QString, WorldPlace> worldPlaces;
    // The build before placed a display it has no record of at its world place moved by
    // the file's `arrangementFrame`, a vector it moved with every shift of the whole desk.
    // This build never reads it; its shifts not yet written are added to it, so that build
    // keeps placing such displays where it did.
    struct FrameShift {
        int64_t dx = 0;
        int64_t dy = 0;
        int64_t madeAt = 0;
        uint64_t change = 0;
    };
    std::vector<FrameShift> frameShifts;
    // The origins the state file last read holds are not the desk it derives (another
    // writer's, or displays the file says nothing of moved): the next write stores them.
    bool originsStale = false;
    // Gives every display that is no display of the world (a virtual screen) and has no
    // entry the place and size it has now.
    void ensureArranged();
    // The arrangement `recorded` gives the displays of the world without an entry there
    // (the rule of desk::placeUnrecorded), by key. `order`: their keys in the order they
    // were placed.
    std::map<QString, desk::Rect> unrecordedPlaces(const std::map<QString, desk::Rect>& recorded,
                                                   std::vector<QString>* order = nullptr) const;
    // Every display's place in the arrangement: its entry, else the rule's place for it.
    std::map<QString, desk::Rect> arrangementNow() const;
    desk::Rect arrangedOf(const SimDisplay& d) const;
    desk::Rect arrangedOf(const SimDisplay& d, const std::map<QString, desk::Rect>& now) const;
    // Takes `laid` (key, place) as the arrangement: the places of displays with an entry
    // (or in `placed`: given one by the change, or no display of the world) are stored;
    // one without keeps none while the rule gives it the place laid. Returns the keys whose
    // entry was made or changed: their changes of place.
    std::set<QString> storeArrangement(const std::vector<std::pair<QString, desk::Rect>>& laid,
                                       const std::set<QString>& placed = {});
    // The size in points of `spec` in mode `mode` turned to `rotation` (zero for no such mode).
    static std::pair<int64_t, int64_t> sizeFor(const DisplaySpec& spec, int32_t mode, double rotation);
    // A display arriving under a key the state file keeps a record of takes that record
    // (mode, on/off state, mirroring, place, turn, level), as the system remembers a
    // display it has seen before; never so that nothing would be drawing. False, and
    // nothing changed, when the file has no record of it.
    bool restoreStoredState(SimDisplay& d);
    // A display leaving keeps its changes not yet written, so it comes back with them
    // (and its pending marks write them then).
    void keepDepartingState(const SimDisplay& d);
    // The places in the arrangement of displays not here now (unplugged, a screen whose
    // process is gone), moved by (dx, dy) with the rest of the arrangement: they come
    // back where they were beside the others. Marked to be stored. Returns what each
    // was, to undo it.
    struct DepartedPlace {
        QString key;
        desk::Rect arranged;
        std::optional<DirtyMark> mark;
        QJsonValue changes;
        uint64_t markedChange = 0;
    };
    struct DepartedPlaces {
        std::vector<DepartedPlace> places;
        uint64_t frameShift = 0; // the change of its FrameShift
    };
    DepartedPlaces shiftDepartedPlaces(int64_t dx, int64_t dy);
    void undoDepartedPlaces(const DepartedPlaces& undo);
    // Lays the desk out again from the arrangement (after an unplug, or an arrival: one
    // with a place takes it, one without the place the rule gives it, as at a start).
    void normalizeLayout(uint32_t previousMain);
    // Lays the desk out again once another process's state was applied to the displays
    // (`before`: the specs as they were, entry for entry): from the arrangement alone; no
    // one's derived origins are a change of place. This process's own screens,
    // which the state does not know, keep their arrangement; those the desk then has no
    // room for within reach are taken off it, and their IDs returned. What the placing
    // changed in the arrangement is marked to be stored.
    std::vector<uint32_t> settleTakenOverState(const std::vector<DisplaySpec>& before);
    // Takes a display and its registry nodes out of the world; false when there is none.
    bool removeDisplay(uint32_t id);
    // Other processes' screens (SharedScreens.h): brings the world's copies in line with
    // the live records of a state file's `virtualScreens` (new ones added, gone ones
    // removed, modes and on/off as their owner last wrote). Returns the round's calls.
    RoundCalls takeSharedScreens(const QJsonObject& root);
    // The fields a record of another process's screen never gives this world (all but
    // its place, which the person arranges from any process).
    static unsigned ownerOnlyFields(const SimDisplay& d);
    // This world's screens are to be shared again with the next write.
    void noteOwnScreensChanged() { if (persist) sharedScreensChange = ++changeNumber; }
};

// Process-wide: reconfiguration callbacks and their delivery thread, and the
// screen-parameters observers.
namespace hub {
// beginAnnounced: the begin phase already went out (announceBeginPhase), so the round
// delivers only the per-display calls.
void queueRound(const RoundCalls& calls, double delaySeconds = 0, bool beginAnnounced = false);
// Delivers the begin phase for these displays on the calling thread, before the change
// they announce is applied; returns after every callback has run.
void announceBeginPhase(const std::vector<uint32_t>& displays);
platform::cg::CGError registerCallback(platform::cg::CGDisplayReconfigurationCallBack callback, void* userInfo);
platform::cg::CGError removeCallback(platform::cg::CGDisplayReconfigurationCallBack callback, void* userInfo);
// For the end of the process: takes no more rounds, starts no more callbacks, and waits
// up to `bound` (wall time) for callbacks already running. False when some still run.
bool close(std::chrono::milliseconds bound);
void notifyScreenParametersChanged();
uint64_t addScreenObserver(std::function<void()> observer);
void removeScreenObserver(uint64_t token);
} // namespace hub

// Persistence helpers (WorldPersistence.cpp), called without the world lock.
enum class SaveOutcome {
    saved,    // written, or nothing was to be written
    deferred, // the lock was busy: the background saver writes it once it is free
    failed,   // cannot be written (the folder, the disk, the lock file refuse it), or the
              // lock stayed held for the whole wait of a world that waits for it
};
// Writes this world's pending changes: waiting for the file's lock up to its bound, or,
// for a world that saves without waiting, trying it once and else handing the changes
// to the background saver.
SaveOutcome flushState(World::Impl& impl);
// The same for a change that has no refusal of its own to give (a turn, a level, a DDC
// value, a section value): in a world that saves without waiting, one the file refuses
// outright goes to the background saver, which tries once more and, refused again,
// returns the world to what the file keeps and says so, as for a deferred save.
void saveChange(World::Impl& impl);
// Saves what one set request of a monitor changed, unless it is a repeat of the
// previous one that brings nothing new to save.
void saveSetRequest(World::Impl& impl, DdcMonitor& monitor, const DdcMonitor::SetRequest& request);

} // namespace sim
