#pragma once
// The simulated display world behind the platform layer: one process-wide,
// replaceable, thread-safe object that every stood-in call acts on.
//
// A world holds displays (identity, state, modes, screen data, native brightness),
// the IOKit-like registry with its AV-service proxies and DDC monitors, the private
// frameworks and what they export, open configuration transactions and a call log.
// Every entry point takes the world's lock; the lock is never held while calling out
// (reconfiguration callbacks, screen observers, DDC monitors).
//
// Tests build worlds with the fixture API below (createEmpty/createDefault,
// addDisplay, updateDisplay, setFaults, the registry builders) and install them with
// install(); tests/support/SimWorldFixture.h wraps that for gtest.
#include "Platform/CoreFoundation.h"
#include "Platform/CoreGraphics.h"
#include "Platform/IOKit.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <array>
#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sim {

class DdcMonitor;

// ---------------------------------------------------------------- fixture data

// One entry of a display's private mode table. Its index in the table is the mode
// number of the private calls and, for a public mode, its IODisplayModeID unless
// `ioDisplayModeID` gives another (as real drivers do).
struct ModeRecord {
    uint32_t width = 0;        // points
    uint32_t height = 0;       // points
    float scale = 1.0f;        // backing pixels per point
    double refreshRate = 60.0; // public refresh; the private record carries it rounded to whole hertz
    uint32_t bitDepth = 8;
    uint32_t flags = 0;
    bool isPublic = true;      // listed by CGDisplayCopyAllDisplayModes; false = hidden (table only)
    std::optional<int32_t> ioDisplayModeID; // a public mode's IODisplayModeID; none = its table index
    // Test hooks: an odd whole-hertz value in the record, and a description call that fails for this index.
    std::optional<uint16_t> recordRefreshOverride;
    bool descriptionFails = false;

    size_t pixelWidth() const;
    size_t pixelHeight() const;
};

// Shorthand builders for mode tables.
ModeRecord publicMode(uint32_t width, uint32_t height, float scale, double refresh, uint32_t depth = 8);
ModeRecord hiddenMode(uint32_t width, uint32_t height, float scale, double refresh, uint32_t depth = 8);

// DisplayServices' view of a display.
struct NativeBrightness {
    bool supported = false;               // Get/Set work; CanChange answers true
    std::optional<bool> canChangeAnswer;  // overrides CanChange's answer
    float level = 0.5f;                   // may be set to NaN or out of range by tests
    int32_t getStatus = 0;                // non-zero: Get fails with it
    int32_t setStatus = 0;                // non-zero: Set fails with it
};

enum class ScreenNumberKind { Number, Missing, NotANumber };

// The NSScreen of a drawing display.
struct ScreenSpec {
    bool present = true;
    std::optional<QString> localizedName; // none: the display's name; "" is a legal (empty) name
    double edrPotential = 1.0;            // maximumPotentialExtendedDynamicRangeColorComponentValue
    double edrCurrent = 1.0;              // maximumExtendedDynamicRangeColorComponentValue
    double menuBarHeight = 24.0;          // visibleFrame = frame minus this at the top
    ScreenNumberKind screenNumber = ScreenNumberKind::Number;
};

enum class FramebufferKind { None, AppleCLCD2, IOMobileFramebufferShim, IODisplayConnect };

// How the display hangs in the registry (built by addDisplay).
struct ConnectionSpec {
    FramebufferKind framebuffer = FramebufferKind::None;
    QString port;                 // the port node's name ("disp0", "dispext0", ...); generated when empty
    bool avServiceProxy = false;  // a "DCPAVServiceProxy" ("Location" "External") after the framebuffer
    bool converter = false;       // the proxy's parent has "EPICProviderClass" = "AppleDCPMCDP29XX"
    bool edidOnFramebuffer = true; // the framebuffer carries "EDID"
};

// Per-display faults the library must survive.
enum class PublicListFault { None, Null, NotAnArray, Empty };
struct DisplayFaults {
    PublicListFault publicList = PublicListFault::None;
    bool noCurrentPublicMode = false;               // CGDisplayCopyDisplayMode answers null
    int32_t modeCountStatus = 0;                    // CGSGetNumberOfDisplayModes fails with it
    std::optional<int32_t> modeCountOverride;       // count reported instead of the table size
    int32_t currentModeStatus = 0;                  // CGSGetCurrentDisplayMode fails with it
    std::optional<int32_t> currentModeNumberOverride; // number left by CGSGetCurrentDisplayMode (e.g. -1)
    bool allDescriptionsFail = false;
    // CoreDisplay_DisplayCreateInfoDictionary: a whole replacement answer (null, a
    // non-dictionary, a dictionary with a non-string key...), keys removed, keys added
    // or replaced.
    std::optional<platform::cf::Value> coreDisplayOverride;
    QStringList coreDisplayRemovedKeys;
    std::vector<std::pair<QString, platform::cf::Value>> coreDisplayExtraKeys;
};

// What a world file may give a display (and so all a state file may bring back):
// origins within kMaxOriginMagnitude points of (0, 0) on either axis and a rotation
// from kMinRotationDegrees to kMaxRotationDegrees.
constexpr double kMaxOriginMagnitude = 1e6;
constexpr double kMinRotationDegrees = -360;
constexpr double kMaxRotationDegrees = 360;

struct DisplaySpec {
    uint32_t id = 0;
    QString name;                  // product name: EDID, CoreDisplay, registry and the screen's default name
    bool builtIn = false;
    bool isVirtual = false;        // CoreDisplay "DisplayIsVirtual"; no registry nodes
    uint32_t vendor = 0;
    uint32_t model = 0;
    uint32_t serial = 0;
    // None when added: addDisplay fills in one derived from vendor, model, serial and
    // ID. For a display without a UUID (CGDisplayCreateUUIDFromDisplayID answers null),
    // reset it afterwards with updateDisplay.
    std::optional<QUuid> uuid;
    QString manufacturerName;      // registry "ManufacturerID"; default: the PNP code of `vendor`

    bool online = true;
    bool enabled = true;
    uint32_t mirrorOf = 0;         // the display this one mirrors; 0 = none
    int32_t x = 0;                 // origin in the global space (points, y down)
    int32_t y = 0;
    double widthMM = 0;
    double heightMM = 0;

    double rotation = 0;           // degrees; tests may set NaN or infinity
    bool canRotate = false;        // MPDisplay canChangeOrientation
    double rotationDelaySeconds = 0; // platform time before a new angle shows; < 0 = never

    std::vector<ModeRecord> modes; // the private table; public modes are the isPublic entries
    int32_t currentMode = 0;       // index into `modes`

    NativeBrightness brightness;
    ScreenSpec screen;

    int manufactureYear = 2022;
    int manufactureWeek = 20;
    int edidSize = 128;            // 128 or 256 when generated
    QByteArray edid;               // empty: generated by addDisplay

    ConnectionSpec connection;
    std::shared_ptr<DdcMonitor> ddc; // attached to the AV-service proxy node

    DisplayFaults faults;
};

// EDID generation (valid header, checksums, bytes 8-11 = vendor big-endian /
// product little-endian, a name descriptor, a CTA extension block for 256 bytes).
struct EdidParams {
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint32_t serial = 0;
    int week = 20;
    int year = 2022;
    int widthCm = 0;
    int heightCm = 0;
    QString name;
    uint32_t nativeWidth = 1920;  // pixels of the preferred timing
    uint32_t nativeHeight = 1080;
    double nativeRefresh = 60.0;
    double maxRefresh = 0;        // the range limits' top vertical rate; 0: nativeRefresh
    int size = 128;               // 128 or 256
};
QByteArray makeEdid(const EdidParams& params);
// The three-letter PNP code of a vendor number (bits 14-10, 9-5, 4-0 + 0x40).
QString pnpCode(uint16_t vendor);
uint16_t vendorFromPnp(const QString& code);
// The framebuffer's "EDID UUID" text: EDID bytes 8..23 as 8-4-4-4-12 upper-case hex.
QString edidUuidText(const QByteArray& edid);

// ---------------------------------------------------------------- world-wide faults

struct ListFault {
    platform::cg::CGError countError = 0;       // first call (null buffer) fails with it
    platform::cg::CGError listError = 0;        // second call fails with it
    std::optional<uint32_t> countOverride;      // count reported by the first call (0, or more than exist)
    std::optional<uint32_t> deliveredOverride;  // the second call reports (and fills) at most this many
};

enum class ConfigureKind { Any, Mode, Origin, Mirror, PrivateMode, PrivateEnabled };

struct TransactionFaults {
    platform::cg::CGError beginError = 0;
    bool beginWithoutConfiguration = false;     // begin answers 0 and no configuration
    int configureErrorOnCall = 0;               // 1-based: the N-th configure call (of `configureErrorKind`) fails
    ConfigureKind configureErrorKind = ConfigureKind::Any;
    platform::cg::CGError configureErrorCode = platform::cg::kCGErrorIllegalArgument;
    platform::cg::CGError completeError = 0;    // the configuration stays open, so a cancel is valid
    bool completeAppliesNothing = false;        // completion answers 0 and changes nothing
};

struct Faults {
    ListFault onlineList;
    ListFault activeList;
    TransactionFaults transactions;
    platform::cg::CGError registerCallbackError = 0;
    bool registryIteratorFails = false;
    bool noScreens = false;
    bool noMainScreen = false;
    // Platform time between a change and the delivery of its reconfiguration round
    // (with virtual time the round waits until the test advances the clock).
    double callbackDeliveryDelaySeconds = 0;
};

enum class Framework { CoreGraphics = 0, SkyLight, DisplayServices, CoreDisplay, MonitorPanel };
constexpr int kFrameworkCount = 5;
// The full path of a framework, as opened by the private-symbol bridge.
const char* frameworkPath(Framework framework);
// Which framework and exported name a dlsym result stands for (tests of the lookup
// order); none for an address that is no stand-in.
std::optional<std::pair<Framework, QString>> exportedSymbolAt(const void* address);

// ---------------------------------------------------------------- logs

// One call the world recorded (configuration transactions and every other call that
// changes the world). `args` hold the numeric arguments in the call's order;
// `note` carries extra detail (the symbol a private call was reached by, "after
// failed completion", ...).
struct CallRecord {
    QString name;
    std::vector<double> args;
    QString note;
    QString toString() const;
};

// One delivery of the reconfiguration callback.
struct DeliveredCallback {
    uint32_t display = 0;
    uint32_t flags = 0;
    uint64_t round = 0;
};

using RegistryNodeId = int; // index into the world's registry; 0 = the root

// ---------------------------------------------------------------- the world

class World : public std::enable_shared_from_this<World> {
public:
    World();
    virtual ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // The process-wide world (created on first use: the default world, or the file
    // named by VELMORA_SIM_WORLD when the process initialised it).
    static std::shared_ptr<World> current();
    // Replaces the process-wide world (tests). The previous one is released.
    static void install(std::shared_ptr<World> world);

    // An empty world: no displays, a registry skeleton, all five frameworks opening
    // (CoreGraphics exporting the CGS names, SkyLight the SLS names, DisplayServices
    // and CoreDisplay their functions) and the MPDisplay class with its four methods.
    static std::shared_ptr<World> createEmpty();
    // The default world: a laptop's built-in XDR panel (display 1), an external 4K
    // monitor (display 2, DDC at 0x37) and a monitor behind a converter (display 3, DDC at 0xB7).
    static std::shared_ptr<World> createDefault();

    // Per-world state of a simulated subsystem that lives in its own source file
    // (gamma tables, ColorSync records, ...). Created on first use, destroyed with
    // the world, so replacing the world resets it. T must be default-constructible
    // and guard its own data.
    template <typename T>
    T& extension()
    {
        std::lock_guard lock(extensionsMutex_);
        auto it = extensions_.find(std::type_index(typeid(T)));
        if (it == extensions_.end())
            it = extensions_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::make_shared<T>())).first;
        return *static_cast<T*>(it->second.get());
    }

    // ------------------------------------------------------------ fixture API
    // Adds a display at the end of the display order, generating its EDID (when
    // empty) and its registry nodes (framebuffer, AV-service proxy with the DDC
    // monitor). No reconfiguration round (use plugDisplay for a hot-plug).
    void addDisplay(DisplaySpec spec);
    // Hot-plug: addDisplay, then a round with the add flag. A display the state file
    // keeps a record of comes back with it (mode, on/off state, mirroring, place, turn,
    // level); it keeps its place when that overlaps nothing, else goes beside the others.
    void plugDisplay(DisplaySpec spec);
    // Hot-plug of a display the system places itself (a virtual screen), switched on at
    // its first mode. One the state file keeps a record of (made again under the same
    // identity) comes back as plugDisplay brings a display back, where that keeps the desk
    // within reach (else it goes beside the others, as follows). Any other goes beside the active displays, where it overlaps none of
    // them and the desk stays within reach (right of them first, then below, left,
    // above). False, and nothing added, when no such place exists.
    bool plugDisplayBesideOthers(DisplaySpec spec);
    // Unplug: removes the display and its registry nodes, then a round with the remove flag.
    void unplugDisplay(uint32_t id);
    bool hasDisplay(uint32_t id) const;
    std::vector<uint32_t> displayIDs() const;
    // A copy of the display's current data.
    std::optional<DisplaySpec> display(uint32_t id) const;
    // Edits a display under the lock (any field: state, faults, modes, screen, ...).
    // The registry and EDID keep what addDisplay built. Returns false for an unknown ID.
    bool updateDisplay(uint32_t id, const std::function<void(DisplaySpec&)>& edit);
    std::shared_ptr<DdcMonitor> ddcMonitor(uint32_t displayID) const;

    Faults faults() const;
    // Edits the world-wide faults under the lock; resets the configure-call counter.
    void setFaults(const std::function<void(Faults&)>& edit);

    // Frameworks and the MPDisplay class.
    void setFrameworkOpens(Framework framework, bool opens);
    void setSymbolExported(Framework framework, const QString& name, bool exported);
    bool isSymbolExported(Framework framework, const QString& name) const;
    void setMPDisplayClassPresent(bool present);
    // "alloc", "initWithCGSDisplayID:", "canChangeOrientation", "setOrientation:".
    void setMPDisplaySelectorPresent(const QString& selector, bool present);

    // Mouse location in AppKit coordinates (default: the centre of the main screen).
    // A location placed here wins over a program's real pointer (see NSEvent_mouseLocation).
    void setMouseLocation(platform::cg::CGPoint point);

    // ------------------------------------------------------------ registry
    RegistryNodeId registryRoot() const { return 0; }
    // Appends a node under `parent` (or inserts it before the child at `position`).
    RegistryNodeId addRegistryNode(RegistryNodeId parent, const QString& name,
                                   std::vector<std::pair<QString, platform::cf::Value>> properties = {},
                                   const QString& location = {}, int position = -1);
    // Removes a node and its subtree (handles to them stop resolving).
    void removeRegistryNode(RegistryNodeId node);
    // Sets (or, with a null value, removes) a property, keeping the order of the others.
    void setRegistryProperty(RegistryNodeId node, const QString& key, const platform::cf::Value& value);
    platform::cf::Value registryProperty(RegistryNodeId node, const QString& key) const;
    // Registry faults per node.
    void setRegistryNameUnreadable(RegistryNodeId node, bool unreadable);
    void setRegistryPathUnreadable(RegistryNodeId node, bool unreadable);
    void setRegistryParentUnreadable(RegistryNodeId node, bool unreadable);
    // Makes the node an AV service (IOAVServiceCreateWithService succeeds for it) with
    // an optional monitor on its bus.
    void setAvService(RegistryNodeId node, bool isAvService, std::shared_ptr<DdcMonitor> monitor = nullptr);
    void setAvServiceCreationFails(RegistryNodeId node, bool fails);
    std::vector<RegistryNodeId> findRegistryNodes(const QString& name) const;
    QString registryName(RegistryNodeId node) const;
    QString registryPath(RegistryNodeId node) const; // "IOService:/..."
    RegistryNodeId registryParent(RegistryNodeId node) const; // -1 for the root
    int registryNodeCount() const;
    // The nodes addDisplay built for a display (-1 when none).
    RegistryNodeId framebufferNode(uint32_t displayID) const;
    RegistryNodeId avServiceNode(uint32_t displayID) const;
    // Registry handles (entries and iterators) not yet released.
    int liveRegistryHandles() const;

    // For the AV-service stand-ins: what a registry entry handle refers to.
    std::optional<RegistryNodeId> registryNodeForEntry(platform::iokit::io_registry_entry_t entry) const;
    // True when IOAVServiceCreateWithService should succeed for the entry.
    bool isAvServiceEntry(platform::iokit::io_registry_entry_t entry) const;
    // The DDC monitor on the bus of the AV-service proxy the entry refers to, or null.
    std::shared_ptr<DdcMonitor> ddcMonitorForEntry(platform::iokit::io_registry_entry_t entry) const;

    // ------------------------------------------------------------ logs and rounds
    std::vector<CallRecord> callLog() const;
    QStringList callNames() const;
    int callCount(const QString& name) const;
    void clearCallLog();
    // Appends a record (other sim modules log their calls here too).
    void logCall(const QString& name, std::vector<double> args = {}, const QString& note = {});

    // Queues a reconfiguration round: the begin phase for every listed display, then
    // one call per display with its flags. Delivered from the world's delivery thread.
    void triggerReconfigurationRound(const std::vector<std::pair<uint32_t, uint32_t>>& displaysAndFlags);
    // Waits (real time) until every queued round has been delivered; false on timeout
    // or when called from the delivery thread itself.
    static bool waitForReconfigurationDelivery(double timeoutSeconds = 10.0);
    // Rounds queued and delivered in this process (all worlds).
    static uint64_t reconfigurationRoundsQueued();
    static uint64_t reconfigurationRoundsDelivered();
    // Every callback delivery so far (all worlds), oldest first; clearable.
    static std::vector<DeliveredCallback> deliveredCallbacks();
    static void clearDeliveredCallbacks();
    // Reconfiguration callbacks currently registered (all worlds).
    static int registeredReconfigurationCallbacks();

    // ------------------------------------------------------------ persistence
    // Loads the state file (a regular file that cannot be decoded is renamed aside and
    // the world keeps its initial state) and from then on writes every permanent change
    // to it. Something else at the path (a folder, a pipe, a device) or a file that
    // cannot be read is left alone: persistence stays off and the answer is one line
    // naming the path and the problem. Values the world file would refuse (a rotation
    // out of range or of a display that cannot rotate, displays laid over each other)
    // are ignored. Tests' worlds don't persist unless they call this.
    std::optional<QString> enablePersistence(const QString& stateFilePath);
    bool persistenceEnabled() const;
    QString stateFilePath() const;
    // Why changes of this world are not (yet) in its state file: empty once every
    // change so far is written. A write that fails keeps its changes pending, and the
    // next write tries them again.
    QString unsavedChangesReason() const;
    // How the world's changes reach the state file. By default each change waits for
    // the file's lock (up to its bound) on the thread that makes it. A world that saves
    // without waiting (the desktop application, whose main thread must go on answering)
    // tries the lock once; while another process holds it, a background saver of the
    // world waits for it and writes every pending change then. Such a world refuses a
    // permanent configuration it finds it cannot write at all (a full disk, a folder that
    // refuses the file): the completion fails and the displays stay as they were. When a
    // change it reported done cannot be written later, once the lock is free, it goes
    // back to what the file keeps and tells `onChangesNotKept` why (on the saver's
    // thread).
    void setSavesWithoutWaiting(bool withoutWaiting);
    // Why the last configuration the calling thread began was refused at its completion
    // because the state file could not take it (the write's own words, "cannot write
    // state file …: No space left on device"); empty when its last completion was not
    // refused for the file (it succeeded, or the system refused the change itself).
    static QString whyLastCompletionWasRefusedByFile();
    void setOnChangesNotKept(std::function<void(const QString& reason)> callback);
    // Told when the world takes over another process's change of a monitor's values
    // from the state file (a sync, or a save of this world's that gave way to it): the
    // display and, by VCP code, the date of the change of each value that differs from
    // what the monitor held. Runs outside the world's locks, on the thread that took
    // the file over (the main thread, or the background saver's); the monitor already
    // answers with the new values, so a listener reads them as it would any other.
    void setOnMonitorValuesTakenOver(
        std::function<void(uint32_t displayID, const std::map<uint8_t, int64_t>& changedAt)> callback);
    // Waits up to `bound` for the background saver to write what is pending (nothing to
    // wait for in a world that waits for the lock itself). True when nothing is left
    // unwritten for a busy lock.
    bool finishPendingSaves(std::chrono::milliseconds bound);
    // Named sections of the state file for other simulated subsystems. The value
    // read is what the file held when persistence was enabled, updated by later
    // writes and take-overs of this world. setStateSection replaces a whole section in
    // the file; setStateValue changes one value within one (`path`: the section's name,
    // then the keys below it; an undefined value removes it) and merges only that value,
    // so another process's change to another value of the section is kept. Both write
    // under the file's lock before they return.
    QJsonValue stateSection(const QString& name) const;
    void setStateSection(const QString& name, const QJsonValue& value);
    void setStateValue(const QStringList& path, const QJsonValue& value);
    // Re-reads the state file if another process changed it since this world last
    // read or wrote it; applies the changes, fires a round and stores the desk that
    // settles, all under the file's lock. Returns whether it did. It never waits for the
    // lock: while another process holds it (or a write of this world waits for one),
    // nothing is read and `lockBusy`, when given, says so, for the caller to try again.
    bool syncFromStateFile(bool* lockBusy = nullptr);
    // Virtual screens are displays of the whole system while the process that made them
    // lives: a world that persists shares its own through the state file, and lists
    // those of other processes (which only their owner changes or ends) until their
    // owner is gone. The highest display ID a screen of any process has had as far as
    // the file tells now, and any display the file keeps a record of or this world had
    // (one unplugged comes back under its ID), so a new screen's ID is fresh for every
    // process and clashes with no display plugged in again.
    uint32_t highestSharedScreenID();
    bool listsScreensOfOtherProcesses() const;
    // Writes what other processes list of this world's screens now (after new settings
    // of a screen that is already on the desk).
    void shareOwnScreens();
    // Whether a process whose screen this world lists has ended (the next sync forgets
    // its screens). Never waits.
    bool ownerOfListedScreenGone() const;
    // Tests: this world's hold on its screens' liveness goes as the kernel drops it when
    // the process ends, however it ends (the world stands for that process, gone).
    void releaseScreenLivenessAsAtExit();

    // ------------------------------------------------------------ platform entry points
    // Called by the stand-in functions in src/Platform/*.cpp; each takes the lock.
    platform::cg::CGError cgGetDisplayList(bool active, uint32_t maxDisplays, uint32_t* displays, uint32_t* count);
    uint32_t cgVendorNumber(uint32_t d) const;
    uint32_t cgModelNumber(uint32_t d) const;
    uint32_t cgSerialNumber(uint32_t d) const;
    std::optional<QUuid> cgUuid(uint32_t d) const;
    bool cgIsBuiltin(uint32_t d) const;
    bool cgIsOnline(uint32_t d) const;
    bool cgIsActive(uint32_t d) const;
    bool cgIsInMirrorSet(uint32_t d) const;
    bool cgIsMain(uint32_t d) const;
    uint32_t cgMirrorsDisplay(uint32_t d) const;
    uint32_t cgMainDisplayID() const;
    platform::cg::CGRect cgBounds(uint32_t d) const;
    platform::cg::CGSize cgScreenSize(uint32_t d) const;
    double cgRotation(uint32_t d);
    platform::cf::Value cgCopyAllDisplayModes(uint32_t d) const;
    platform::cg::CGDisplayModeRef cgCopyDisplayMode(uint32_t d) const;

    platform::cg::CGError cgBeginConfiguration(platform::cg::CGDisplayConfigRef* config);
    platform::cg::CGError cgConfigureMode(platform::cg::CGDisplayConfigRef config, uint32_t d,
                                          const platform::cg::CGDisplayModeRef& mode);
    platform::cg::CGError cgConfigureOrigin(platform::cg::CGDisplayConfigRef config, uint32_t d, int32_t x, int32_t y);
    platform::cg::CGError cgConfigureMirror(platform::cg::CGDisplayConfigRef config, uint32_t d, uint32_t master);
    platform::cg::CGError cgsConfigureMode(platform::cg::CGDisplayConfigRef config, uint32_t d, int32_t modeNum,
                                           const QString& via);
    platform::cg::CGError cgsConfigureEnabled(platform::cg::CGDisplayConfigRef config, uint32_t d, bool enabled,
                                              const QString& via);
    platform::cg::CGError cgComplete(platform::cg::CGDisplayConfigRef config, uint32_t option);
    platform::cg::CGError cgCancel(platform::cg::CGDisplayConfigRef config);
    platform::cg::CGError cgRegisterCallback(platform::cg::CGDisplayReconfigurationCallBack callback, void* userInfo);
    platform::cg::CGError cgRemoveCallback(platform::cg::CGDisplayReconfigurationCallBack callback, void* userInfo);

    platform::cg::CGError cgsGetCurrentDisplayMode(uint32_t d, int32_t* modeNum) const;
    platform::cg::CGError cgsGetNumberOfDisplayModes(uint32_t d, int32_t* count) const;
    platform::cg::CGError cgsGetDisplayModeDescription(uint32_t d, int32_t index, uint8_t* record, int32_t length) const;
    void cgsServiceForDisplayNumber(uint32_t d, uint32_t* service) const;

    int32_t dsGetBrightness(uint32_t d, float* level) const;
    int32_t dsSetBrightness(uint32_t d, float level);
    bool dsCanChangeBrightness(uint32_t d) const;
    bool dsIsBuiltIn(uint32_t d) const;
    platform::cf::Value coreDisplayInfoDictionary(uint32_t d) const;

    bool frameworkOpens(Framework framework) const;
    bool mpDisplayClassPresent() const;
    bool mpDisplaySelectorPresent(const char* selector) const;
    bool mpCanChangeOrientation(uint32_t d);
    void mpSetOrientation(uint32_t d, int64_t degrees);

    platform::iokit::io_registry_entry_t ioRootEntry();
    platform::iokit::kern_return_t ioCreateIterator(platform::iokit::io_registry_entry_t entry, const char* plane,
                                                    uint32_t options, platform::iokit::io_iterator_t* iterator);
    platform::iokit::io_object_t ioIteratorNext(platform::iokit::io_iterator_t iterator);
    platform::iokit::kern_return_t ioGetName(platform::iokit::io_registry_entry_t entry, char* name) const;
    platform::iokit::kern_return_t ioGetPath(platform::iokit::io_registry_entry_t entry, const char* plane,
                                             char* path) const;
    platform::cf::Value ioCreateProperty(platform::iokit::io_registry_entry_t entry, const QString& key) const;
    platform::iokit::kern_return_t ioGetParent(platform::iokit::io_registry_entry_t entry, const char* plane,
                                               platform::iokit::io_registry_entry_t* parent);
    platform::iokit::kern_return_t ioRelease(platform::iokit::io_object_t object);

    struct Screen {
        uint32_t display = 0;
        platform::cf::Value deviceDescription;
        QString localizedName;
        double edrPotential = 1.0;
        double edrCurrent = 1.0;
        platform::cg::CGRect frame;
        platform::cg::CGRect visibleFrame;
    };
    std::vector<Screen> screens() const;
    std::optional<Screen> mainScreen() const;
    platform::cg::CGPoint mouseLocation() const;
    // Whether setMouseLocation placed the pointer (rather than the default).
    bool mouseLocationPlaced() const;

    struct Impl;

private:
    void addDisplayLocked(DisplaySpec spec); // the caller holds the world's lock
    void plugged(uint32_t id);               // the round of a hot-plug

    std::mutex extensionsMutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> extensions_;
    std::unique_ptr<Impl> d_;
};

// Sets up the process's world the way the programs do: the world file named by
// VELMORA_SIM_WORLD (else the default world), with state persisted in
// VELMORA_SIM_STATE (else $XDG_STATE_HOME or ~/.local/state, + "/velmora/sim-state.json").
// Returns a one-line error naming the file and the problem when the world file is
// missing, unreadable or malformed; nothing is installed or written then.
std::optional<QString> initializeProcessWorld();
// Brings the simulated system to rest before the process ends: no new reconfiguration
// round is taken and no callback starts, callbacks already running are waited for (a
// few seconds at most, serving the main thread's queue meanwhile when called on it),
// and the main-thread executor stops waking the Qt event loop, which is about to go.
// Both programs call it as main() returns, while their application object still
// exists; initializeProcessWorld() registers it to run at exit() for any other end.
// Idempotent.
void prepareProcessExit();
// The state file path the programs use.
QString defaultStateFilePath();
// Makes the current world pick up changes another process writes to its state file
// (a mode set by the command-line tool shows in the running desktop application,
// with a reconfiguration round). Needs a Qt application object and its event loop;
// initializeProcessWorld() starts it when one exists. A change found while another
// process holds the file's lock is taken over once the lock is free: the main thread
// tries again on a timer, never waiting for the lock. Called again for a world with
// another state file, it follows that file instead.
void watchStateFile();
// Builds a world from the JSON text of a world file (format: docs/simulated-world.md).
// On failure returns null and sets `error` to the problem (without the file name).
std::shared_ptr<World> worldFromJson(const QByteArray& json, QString* error);
// Builds a world from a file; the error names the file.
std::shared_ptr<World> worldFromFile(const QString& path, QString* error);

// Display specs of the default world, for tests that want one of them in a custom world.
DisplaySpec defaultBuiltInDisplay();   // id 1
DisplaySpec defaultExternal4K();       // id 2, DDC at 0x37
DisplaySpec defaultConverterDisplay(); // id 3, behind the converter, DDC at 0xB7

} // namespace sim
