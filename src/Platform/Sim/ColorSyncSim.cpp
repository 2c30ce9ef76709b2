// The simulated ColorSync: installed profiles, device records and custom assignments.
#include "Platform/Sim/ColorSyncSim.h"

#include "Platform/ColorSync.h"
#include "Platform/CoreGraphics.h"
#include "Platform/Foundation.h"
#include "Platform/Sim/World.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <lcms2.h>

#include <algorithm>
#include <map>
#include <string>
#include <mutex>

namespace sim::colorsync {

namespace cf = platform::cf;
namespace cs = platform::colorsync;

namespace {

// Profiles under this folder are listed before those of the user folder, and the default factory
// profile's path is also built from it.
const QString kSystemProfileFolder = QStringLiteral("/usr/share/color/icc");

// The user folder is the XDG data folder that xdgBaseDirectory gives for these arguments, with
// "/icc" appended.
QString userProfileFolder()
{
    return platform::foundation::xdgBaseDirectory("XDG_DATA_HOME", QStringLiteral(".local/share")) +
           QStringLiteral("/icc");
}

// One file as the profile cache remembers it.
struct CachedProfile {
    // -1 can never equal a real file size, so a file seen for the first time is always read.
    qint64 size = -1;
    QDateTime modified;
    // Empty when lcms could not open the file; the profile is then listed as invalid and cannot be
    // created from its URL.
    std::optional<ProfileHeader> header;
};

// Per-world ColorSync state; every field is read and written only under `mutex`.
struct ColorSyncState {
    std::mutex mutex;
    // An empty list set by a test is kept as such, which means no folders at all, unlike no list,
    // which means the defaults.
    std::optional<QStringList> folders; // none: the default folders
    std::vector<cf::Value> extraInfos;
    bool optionsIterationYieldsNothing = false;
    bool iterationYieldsNothing = false;
    int iterationsWithOptions = 0;
    int iterationsWithoutOptions = 0;
    // Returned as the iteration seed. It is raised when a cached file is reread, when the folders
    // change and when the extra infos change, so a caller comparing seeds can tell that the list
    // may differ.
    uint32_t generation = 1;
    std::map<QString, CachedProfile> cache;
    std::map<QUuid, cf::Value> factoryProfiles;
    std::map<QUuid, cf::Value> records;
    std::map<QUuid, std::vector<std::pair<QString, QString>>> custom;
    std::optional<bool> customAnswer;
    // Absolute paths whose description is hidden from both the profile list and created profiles,
    // although the file itself has one.
    QSet<QString> unreadableDescriptions;
};

// Each public call builds its own Access, so it works on whichever world is current and holds that
// world by shared pointer while the Access lives.
struct Access {
    std::shared_ptr<World> world = World::current();
    ColorSyncState& state = world->extension<ColorSyncState>();
};

// Custom assignments outlive the process, as ColorSync keeps them: when the world
// persists its state they live in the state file's "colorsync" section,
// {"customProfiles": {"<device UUID>": [["<profile ID>", "<path>"], ...]}}.
const QString kStateSection = QStringLiteral("colorsync");

using Assignments = std::map<QUuid, std::vector<std::pair<QString, QString>>>;

// The assignments as they stand now. Caller holds the state's mutex.
const Assignments& customAssignments(Access& a)
{
    // Without persistence the in-memory map is the only copy and is returned as it stands.
    if (!a.world->persistenceEnabled())
        return a.state.custom;
    // With persistence the state file is the source of truth: it is reread on every call and
    // replaces the in-memory map, so assignments written by another process show up. Keys that are
    // not UUIDs are skipped, and an entry that is not exactly two strings is dropped while its
    // device stays with the rest.
    Assignments loaded;
    const QJsonObject devices = a.world->stateSection(kStateSection).toObject().value(QStringLiteral("customProfiles")).toObject();
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        const QUuid device = QUuid::fromString(it.key());
        if (device.isNull())
            continue;
        auto& entries = loaded[device];
        for (const QJsonValue& pair : it.value().toArray()) {
            const QJsonArray p = pair.toArray();
            if (p.size() == 2 && p[0].isString() && p[1].isString())
                entries.emplace_back(p[0].toString(), p[1].toString());
        }
    }
    // The returned reference stays valid only while the caller keeps holding the mutex and makes
    // no further call to this function.
    a.state.custom = std::move(loaded);
    return a.state.custom;
}

// Writes one display's assignments through to the state file: only that display's, so
// another process's assignments to other displays stay. Caller holds the state's mutex.
void saveCustomAssignments(Access& a, const QUuid& device)
{
    if (!a.world->persistenceEnabled())
        return;
    QJsonValue list(QJsonValue::Undefined); // none left: the entry goes
    if (auto it = a.state.custom.find(device); it != a.state.custom.end() && !it->second.empty()) {
        QJsonArray entries;
        for (const auto& [id, path] : it->second)
            entries.append(QJsonArray{id, path});
        list = entries;
    }
    // Only this device's key is written, as an upper-case UUID without braces.
    a.world->setStateValue(
        {kStateSection, QStringLiteral("customProfiles"), device.toString(QUuid::WithoutBraces).toUpper()}, list);
}

// Spells a four-byte signature most significant byte first; for example 0x61626364 gives "abcd".
QString signatureText(uint32_t sig)
{
    const char text[4] = {char((sig >> 24) & 0xFF), char((sig >> 16) & 0xFF), char((sig >> 8) & 0xFF),
                          char(sig & 0xFF)};
    return QString::fromLatin1(text, 4);
}

// The profile's header and description as the cache holds them, reading the file only
// when it is new or changed since it was last read. Caller holds the state's mutex.
const std::optional<ProfileHeader>& cachedHeader(ColorSyncState& st, const QFileInfo& file)
{
    const QString path = file.absoluteFilePath();
    CachedProfile& entry = st.cache[path];
    const qint64 size = file.size();
    const QDateTime modified = file.lastModified();
    // A change in size or modification time marks the file as changed. Each reread raises the
    // generation, so the first listing of three new files takes the generation from 1 to 4.
    if (entry.size != size || entry.modified != modified) {
        entry.size = size;
        entry.modified = modified;
        entry.header = readProfile(path);
        ++st.generation;
    }
    return entry.header;
}

QStringList foldersOf(const ColorSyncState& st)
{
    if (st.folders)
        return *st.folders;
    return {kSystemProfileFolder, userProfileFolder()};
}

// The information dictionaries of every installed profile, in folder order and then
// by file name. Caller holds the state's mutex.
std::vector<cf::Value> installedProfileInfos(ColorSyncState& st)
{
    std::vector<cf::Value> infos;
    QSet<QString> seen;
    // Files are limited to readable *.icc and *.icm files, sorted by name without regard to case.
    // `seen` skips an absolute path that a repeated or overlapping folder lists a second time.
    for (const QString& folder : foldersOf(st)) {
        const QFileInfoList files =
            QDir(folder).entryInfoList({QStringLiteral("*.icc"), QStringLiteral("*.icm")},
                                       QDir::Files | QDir::Readable, QDir::Name | QDir::IgnoreCase);
        for (const QFileInfo& file : files) {
            const QString path = file.absoluteFilePath();
            if (seen.contains(path))
                continue;
            seen.insert(path);
            const std::optional<ProfileHeader>& header = cachedHeader(st, file);
            cf::Value::Dictionary d;
            d.emplace_back(cf::Value::string(cs::kColorSyncProfileURL), cf::Value::url(path));
            // Unreadable files are still listed, with IsValid false and without class, colour
            // space or description.
            d.emplace_back(cf::Value::string(cs::kColorSyncProfileIsValid), cf::Value::boolean(header.has_value()));
            if (header) {
                d.emplace_back(cf::Value::string(cs::kColorSyncProfileClass), cf::Value::string(header->profileClass));
                d.emplace_back(cf::Value::string(cs::kColorSyncProfileColorSpace),
                               cf::Value::string(header->colorSpace));
                if (header->description && !st.unreadableDescriptions.contains(path))
                    d.emplace_back(cf::Value::string(cs::kColorSyncProfileDescription),
                                   cf::Value::string(*header->description));
            }
            infos.push_back(cf::Value::dictionary(std::move(d)));
        }
    }
    // Test-supplied infos come after every file and are not checked for duplicates.
    infos.insert(infos.end(), st.extraInfos.begin(), st.extraInfos.end());
    return infos;
}

// The UUID of an online display, when `device` is one.
bool isOnlineDisplay(const QUuid& device)
{
    // Asks once for the count, then fills a list of that size.
    uint32_t count = 0;
    if (platform::cg::CGGetOnlineDisplayList(0, nullptr, &count) != platform::cg::kCGErrorSuccess || count == 0)
        return false;
    std::vector<platform::cg::CGDirectDisplayID> ids(count);
    if (platform::cg::CGGetOnlineDisplayList(count, ids.data(), &count) != platform::cg::kCGErrorSuccess)
        return false;
    // Keeps the smaller of the second count and the list's size, so a list that shrank between the
    // two calls is cut to what was filled, and one that grew is never read past its end.
    ids.resize(std::min<size_t>(count, ids.size()));
    for (auto id : ids) {
        if (platform::cg::CGDisplayCreateUUIDFromDisplayID(id).asUuid() == device)
            return true;
    }
    return false;
}

cf::Value defaultFactoryProfiles()
{
    // The default ID "1" points at the entry "1", whose profile URL is sRGB.icc in the system
    // folder.
    return cf::makeDictionary({
        {cs::kColorSyncDeviceDefaultProfileID, cf::Value::string(QStringLiteral("1"))},
        {QStringLiteral("1"),
         cf::makeDictionary({{cs::kColorSyncDeviceProfileURL, cf::Value::url(defaultFactoryProfilePath())}})},
    });
}

void iterate(cs::ColorSyncProfileIterateCallback callback, uint32_t* seed, void* userInfo, cf::Value* error,
             bool withOptions)
{
    // The error is cleared on every call; nothing here ever sets it.
    if (error)
        *error = cf::Value();
    std::vector<cf::Value> infos;
    {
        Access a;
        std::lock_guard lock(a.state.mutex);
        // The counters and the seed are updated even when there is no callback, and even when the
        // iteration is set to yield nothing.
        ++(withOptions ? a.state.iterationsWithOptions : a.state.iterationsWithoutOptions);
        // Yielding nothing also drops the extra infos, because they are added inside
        // installedProfileInfos.
        const bool yieldsNothing =
            a.state.iterationYieldsNothing || (withOptions && a.state.optionsIterationYieldsNothing);
        if (!yieldsNothing)
            infos = installedProfileInfos(a.state);
        if (seed)
            *seed = a.state.generation;
    }
    if (!callback)
        return;
    // The callback runs without the lock held: it may call back into ColorSync.
    for (const cf::Value& info : infos) {
        // A callback returning false stops the iteration early.
        if (!callback(info, userInfo))
            break;
    }
}

} // namespace

void setProfileFolders(const QStringList& folders)
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    a.state.folders = folders;
    // Raises the generation even when the new list equals the old one.
    ++a.state.generation;
}

QStringList profileFolders()
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    return foldersOf(a.state);
}

QString defaultFactoryProfilePath() { return kSystemProfileFolder + QStringLiteral("/sRGB.icc"); }

void setExtraProfileInfos(std::vector<cf::Value> infos)
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    a.state.extraInfos = std::move(infos);
    ++a.state.generation;
}

void setOptionsIterationYieldsNothing(bool yieldsNothing)
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    a.state.optionsIterationYieldsNothing = yieldsNothing;
}

void setIterationYieldsNothing(bool yieldsNothing)
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    a.state.iterationYieldsNothing = yieldsNothing;
}

int iterationsWithOptions()
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    return a.state.iterationsWithOptions;
}

int iterationsWithoutOptions()
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    return a.state.iterationsWithoutOptions;
}

void setFactoryProfiles(const QUuid& device, const cf::Value& factoryProfiles)
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    a.state.factoryProfiles[device] = factoryProfiles;
}

void setDeviceRecord(const QUuid& device, const cf::Value& record)
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    a.state.records[device] = record;
}

void clearDeviceRecord(const QUuid& device)
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    a.state.records.erase(device);
}

std::vector<std::pair<QString, QString>> customProfiles(const QUuid& device)
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    const Assignments& custom = customAssignments(a);
    auto it = custom.find(device);
    return it == custom.end() ? std::vector<std::pair<QString, QString>>{} : it->second;
}

void setCustomProfilesAnswer(std::optional<bool> answer)
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    a.state.customAnswer = answer;
}

void setDescriptionUnreadable(const QString& path, bool unreadable)
{
    Access a;
    std::lock_guard lock(a.state.mutex);
    // Stored as an absolute path so that it matches the absoluteFilePath keys used when listing
    // and creating profiles.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (unreadable)
        a.state.unreadableDescriptions.insert(absolute);
    else
        a.state.unreadableDescriptions.remove(absolute);
}

std::optional<ProfileHeader> readProfile(const QString& path)
{
    // lcms takes a local 8-bit file name, so the path is encoded the way Qt encodes names for the
    // file system.
    const QByteArray local = QFile::encodeName(path);
    cmsHPROFILE h = cmsOpenProfileFromFile(local.constData(), "r");
    if (!h)
        return std::nullopt;
    ProfileHeader header;
    header.profileClass = signatureText(uint32_t(cmsGetDeviceClass(h)));
    header.colorSpace = signatureText(uint32_t(cmsGetColorSpace(h)));
    // A first call with a null buffer returns the size in bytes that the description needs.
    const cmsUInt32Number bytes = cmsGetProfileInfo(h, cmsInfoDescription, "en", "US", nullptr, 0);
    if (bytes > 0) {
        // The buffer is zero-filled and one character longer than the byte count allows, so the
        // text is always terminated. For example, 20 bytes with a 4-byte wchar_t gives 6
        // characters.
        std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 1, L'\0');
        cmsGetProfileInfo(h, cmsInfoDescription, "en", "US", text.data(), cmsUInt32Number(text.size() * sizeof(wchar_t)));
        QString description = QString::fromWCharArray(text.data());
        // An empty description counts as none.
        if (!description.isEmpty())
            header.description = description;
    }
    cmsCloseProfile(h);
    return header;
}

bool writeProfile(const QString& path, const QString& profileClass, const QString& colorSpace,
                  const std::optional<QString>& description)
{
    // Turns exactly four Latin-1 bytes into a big-endian signature, the reverse of signatureText;
    // any other length makes the whole write fail.
    auto signature = [](const QString& text) -> std::optional<uint32_t> {
        const QByteArray b = text.toLatin1();
        if (b.size() != 4)
            return std::nullopt;
        return (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) | (uint32_t(uint8_t(b[2])) << 8)
            | uint32_t(uint8_t(b[3]));
    };
    const std::optional<uint32_t> cls = signature(profileClass);
    const std::optional<uint32_t> space = signature(colorSpace);
    if (!cls || !space)
        return false;
    // Starts from lcms's built-in sRGB profile and replaces only its class, colour space and
    // description.
    cmsHPROFILE h = cmsCreate_sRGBProfile();
    if (!h)
        return false;
    cmsSetDeviceClass(h, cmsProfileClassSignature(*cls));
    cmsSetColorSpace(h, cmsColorSpaceSignature(*space));
    bool ok = true;
    if (description) {
        cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
        const std::wstring text = description->toStdWString();
        ok = mlu && cmsMLUsetWide(mlu, "en", "US", text.c_str()) && cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
        if (mlu)
            cmsMLUfree(mlu);
    } else {
        // Without a description, writing a null tag removes the description tag, so the saved file
        // has none.
        ok = cmsWriteTag(h, cmsSigProfileDescriptionTag, nullptr);
    }
    // Creates the parent folder first; it is created even when an earlier step has failed.
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray local = QFile::encodeName(path);
    // Saving is skipped when setting the description failed, so false means nothing new was
    // written.
    ok = ok && cmsSaveProfileToFile(h, local.constData());
    cmsCloseProfile(h);
    return ok;
}

} // namespace sim::colorsync

namespace platform::colorsync {

using sim::colorsync::Access;

cf::Value ColorSyncDeviceCopyDeviceInfo(const QString& deviceClass, const cf::Value& deviceID)
{
    // Only display devices are served; any other class or a device ID that is not a UUID gets an
    // empty value.
    if (deviceClass != kColorSyncDisplayDeviceClass)
        return {};
    const std::optional<QUuid> device = deviceID.asUuid();
    if (!device)
        return {};
    std::optional<cf::Value> factory;
    std::vector<std::pair<QString, QString>> custom;
    {
        Access a;
        std::lock_guard lock(a.state.mutex);
        // A test-set record is returned as it was given, ignoring factory and custom profiles.
        if (auto it = a.state.records.find(*device); it != a.state.records.end())
            return it->second;
        if (auto it = a.state.factoryProfiles.find(*device); it != a.state.factoryProfiles.end())
            factory = it->second;
        const sim::colorsync::Assignments& assignments = sim::colorsync::customAssignments(a);
        if (auto it = assignments.find(*device); it != assignments.end())
            custom = it->second;
    }
    // A device with no factory profiles set is known only while it is an online display, and it
    // then gets the default factory profiles.
    if (!factory) {
        // Asked outside the ColorSync lock: the display list has its own.
        if (!sim::colorsync::isOnlineDisplay(*device))
            return {};
        factory = sim::colorsync::defaultFactoryProfiles();
    }
    cf::Value::Dictionary record;
    record.emplace_back(cf::Value::string(QStringLiteral("DeviceClass")), cf::Value::string(deviceClass));
    record.emplace_back(cf::Value::string(QStringLiteral("DeviceID")), deviceID);
    // A null factory value set by a test leaves the FactoryProfiles key out while the device still
    // gets a record.
    if (!factory->isNull())
        record.emplace_back(cf::Value::string(kColorSyncFactoryProfiles), *factory);
    if (!custom.empty()) {
        cf::Value::Dictionary c;
        // Custom profiles appear in their stored order, each ID mapped to its URL.
        for (const auto& [id, path] : custom)
            c.emplace_back(cf::Value::string(id), cf::Value::url(path));
        record.emplace_back(cf::Value::string(kColorSyncCustomProfiles), cf::Value::dictionary(std::move(c)));
    }
    return cf::Value::dictionary(std::move(record));
}

bool ColorSyncDeviceSetCustomProfiles(const QString& deviceClass, const cf::Value& deviceID,
                                      const cf::Value& profileInfo)
{
    if (deviceClass != kColorSyncDisplayDeviceClass)
        return false;
    const std::optional<QUuid> device = deviceID.asUuid();
    const auto entries = profileInfo.asStringKeyedDictionary();
    if (!device || !entries)
        return false;
    // Each value is a profile URL, or null to drop that ID's assignment.
    for (const auto& entry : *entries) {
        // Every entry is checked before anything changes, so one bad value rejects the whole call.
        if (!entry.second.isNull() && !entry.second.asUrlPath())
            return false;
    }
    bool known = false;
    {
        Access a;
        std::lock_guard lock(a.state.mutex);
        // A test answer of false refuses every device, and true accepts every device. Without an
        // answer, a device must have a record, factory profiles, or be an online display.
        if (a.state.customAnswer == false)
            return false;
        known = a.state.customAnswer == true || a.state.records.count(*device) || a.state.factoryProfiles.count(*device);
    }
    if (!known && !sim::colorsync::isOnlineDisplay(*device))
        return false;
    // The lock is taken again because the display check above runs without it.
    Access a;
    std::lock_guard lock(a.state.mutex);
    // Reloads from the state file first, so the change applies on top of the latest saved
    // assignments, including those of another process.
    sim::colorsync::customAssignments(a);
    auto& assigned = a.state.custom[*device];
    // For each entry, an existing ID keeps its place and gets the new path, a new ID is added at
    // the end, and null removes the ID. For example, {"1": A, "2": null} applied to [("2", B)]
    // leaves [("1", A)].
    for (const auto& [id, value] : *entries) {
        auto it = std::find_if(assigned.begin(), assigned.end(), [&](const auto& e) { return e.first == id; });
        if (value.isNull()) {
            if (it != assigned.end())
                assigned.erase(it);
        } else if (it != assigned.end()) {
            it->second = *value.asUrlPath();
        } else {
            assigned.emplace_back(id, *value.asUrlPath());
        }
    }
    sim::colorsync::saveCustomAssignments(a, *device);
    return true;
}

void ColorSyncIterateInstalledProfiles(ColorSyncProfileIterateCallback callback, uint32_t* seed, void* userInfo,
                                       cf::Value* error)
{
    sim::colorsync::iterate(callback, seed, userInfo, error, false);
}

void ColorSyncIterateInstalledProfilesWithOptions(ColorSyncProfileIterateCallback callback, uint32_t* seed,
                                                  void* userInfo, const cf::Value& options, cf::Value* error)
{
    (void)options; // the wait-for-cache option changes nothing here: the cache answers synchronously
    sim::colorsync::iterate(callback, seed, userInfo, error, true);
}

ColorSyncProfileRef ColorSyncProfileCreateWithURL(const cf::Value& url, cf::Value* error)
{
    if (error)
        *error = cf::Value();
    const std::optional<QString> path = url.asUrlPath();
    if (!path)
        return nullptr;
    const QFileInfo file(*path);
    // Only an existing regular file can become a profile; the header then comes from the same
    // cache as the listing.
    if (!file.isFile())
        return nullptr;
    Access a;
    std::lock_guard lock(a.state.mutex);
    const std::optional<sim::colorsync::ProfileHeader>& header = sim::colorsync::cachedHeader(a.state, file);
    if (!header)
        return nullptr;
    // A hidden description gives an empty string with hasDescription false, so
    // CopyDescriptionString returns a null value for it.
    const bool readable = header->description && !a.state.unreadableDescriptions.contains(file.absoluteFilePath());
    return std::make_shared<const ColorSyncProfile>(*path, readable ? *header->description : QString(), readable);
}

cf::Value ColorSyncProfileCopyDescriptionString(const ColorSyncProfileRef& profile)
{
    if (!profile || !profile->hasDescription())
        return {};
    return cf::Value::string(profile->description());
}

} // namespace platform::colorsync
