// The simulated IOKit registry: walk order, paths, properties, handles and faults.
#include "Platform/IOKit.h"
#include "Platform/Sim/DdcMonitor.h"
#include "Platform/Sim/World.h"

#include "SimWorldFixture.h"

#include <gtest/gtest.h>


using namespace platform;
using namespace platform::iokit;

namespace {

// One registry entry as the walk met it; name and path stay empty when the registry refuses to
// give them, and the handle is still usable only when the walk kept it.
struct Entry {
    QString name;
    QString path;
    io_registry_entry_t handle;
};

// Walks the whole IOService plane the way the library does, releasing every handle.
std::vector<Entry> walk(bool keepHandles = false)
{
    // The root handle counts as live like any other, so it must be released on every return path
    // for liveRegistryHandles to get back to zero.
    std::vector<Entry> out;
    io_registry_entry_t root = IORegistryGetRootEntry(kIOMainPortDefault);
    io_iterator_t it = 0;
    // When the iterator cannot be made, the root is released and an empty list is returned;
    // RegistryFaults expects both the empty list and zero live handles.
    if (IORegistryEntryCreateIterator(root, kIOServicePlane, kIORegistryIterateRecursively, &it) != KERN_SUCCESS) {
        IOObjectRelease(root);
        return out;
    }
    // A zero from IOIteratorNext ends the walk, so zero is never a valid entry handle here.
    while (io_object_t e = IOIteratorNext(it)) {
        io_name_t name;
        io_string_t path;
        Entry entry;
        if (IORegistryEntryGetName(e, name) == KERN_SUCCESS)
            entry.name = QString::fromUtf8(name);
        if (IORegistryEntryGetPath(e, kIOServicePlane, path) == KERN_SUCCESS)
            entry.path = QString::fromUtf8(path);
        // The handle is stored even when it is released just below; callers only use it when
        // keepHandles was set.
        entry.handle = e;
        out.push_back(entry);
        if (!keepHandles)
            IOObjectRelease(e);
    }
    // The iterator and root are released only after every entry, so a keepHandles walk leaves
    // exactly one live handle per entry.
    IOObjectRelease(it);
    IOObjectRelease(root);
    return out;
}

// Linear search from `from`; passing the last match plus one finds the next entry of the same
// name, and -1 means no match.
int indexOf(const std::vector<Entry>& entries, const QString& name, int from = 0)
{
    for (int i = from; i < int(entries.size()); ++i)
        if (entries[size_t(i)].name == name)
            return i;
    return -1;
}

} // namespace

class SimRegistry : public SimWorldTest {};

TEST_F(SimRegistry, EachExternalFramebufferIsFollowedByItsProxyAndTheConverterIsMarked)
{
    // walk() releases each handle it takes, so the world must report none alive afterwards.
    const auto entries = walk();
    EXPECT_EQ(world().liveRegistryHandles(), 0);
    const int builtIn = indexOf(entries, QStringLiteral("AppleCLCD2"));
    const int fb1 = indexOf(entries, QStringLiteral("IOMobileFramebufferShim"));
    const int proxy1 = indexOf(entries, QStringLiteral("DCPAVServiceProxy"));
    // Searching from fb1 + 1 finds the second framebuffer of the same name, so the order check
    // covers both external displays.
    const int fb2 = indexOf(entries, QStringLiteral("IOMobileFramebufferShim"), fb1 + 1);
    const int proxy2 = indexOf(entries, QStringLiteral("DCPAVServiceProxy"), proxy1 + 1);
    ASSERT_GE(builtIn, 0);
    EXPECT_LT(builtIn, fb1);
    EXPECT_LT(fb1, proxy1);
    EXPECT_LT(proxy1, fb2);
    EXPECT_LT(fb2, proxy2);
    EXPECT_EQ(indexOf(entries, QStringLiteral("DCPAVServiceProxy"), proxy2 + 1), -1); // the panel has none
    EXPECT_TRUE(entries[size_t(fb1)].path.startsWith(QStringLiteral("IOService:/AppleARMPE/")));
    // The framebuffer's "IONameMatched" names the port its proxy's path runs through.
    const int fbNode = world().framebufferNode(2);
    const QString matched = *world().registryProperty(fbNode, QStringLiteral("IONameMatched")).asString();
    // Only the text before the first comma of the framebuffer's IONameMatched value has to appear
    // in the first proxy's path.
    EXPECT_TRUE(entries[size_t(proxy1)].path.contains(matched.section(QLatin1Char(','), 0, 0)));

    // Displays 2 and 3 both have proxies; only 3 sits behind the converter class, and its DDC chip
    // address differs from 2's (0xB7 against 0x37).
    for (uint32_t id : {2u, 3u}) {
        const int proxy = world().avServiceNode(id);
        ASSERT_GT(proxy, 0);
        EXPECT_EQ(world().registryProperty(proxy, QStringLiteral("Location")).asString(), QStringLiteral("External"));
        const int parent = world().registryParent(proxy);
        const bool converter = world().registryProperty(parent, QStringLiteral("EPICProviderClass")).asString() ==
                               QStringLiteral("AppleDCPMCDP29XX");
        EXPECT_EQ(converter, id == 3);
        EXPECT_EQ(world().ddcMonitor(id)->chipAddress(), id == 3 ? 0xB7 : 0x37);
    }

    const int fb = world().framebufferNode(3);
    const cf::Value attrs = world().registryProperty(fb, QStringLiteral("DisplayAttributes"));
    const cf::Value product = attrs[QStringLiteral("ProductAttributes")];
    EXPECT_EQ(product[QStringLiteral("ProductName")].asString(), QStringLiteral("Aurion 24F"));
    EXPECT_EQ(product[QStringLiteral("LegacyManufacturerID")].asUInt32Bits(), world().display(3)->vendor);
    EXPECT_EQ(product[QStringLiteral("ProductID")].asUInt32Bits(), world().display(3)->model);
    EXPECT_EQ(product[QStringLiteral("ManufacturerID")].asString(), QStringLiteral("WQZ"));
}

TEST_F(SimRegistry, HandlesResolveEntriesParentsAndMonitorsAndAreCountedUntilReleased)
{
    auto entries = walk(true);
    // With handles kept, the live count equals the number of entries the walk returned.
    EXPECT_EQ(world().liveRegistryHandles(), int(entries.size()));
    const int proxy = indexOf(entries, QStringLiteral("DCPAVServiceProxy"));
    const io_registry_entry_t handle = entries[size_t(proxy)].handle;
    EXPECT_TRUE(world().isAvServiceEntry(handle));
    EXPECT_EQ(world().ddcMonitorForEntry(handle), world().ddcMonitor(2));
    // The first entry in walk order is not a proxy, so it must not resolve to an AV service.
    EXPECT_FALSE(world().isAvServiceEntry(entries[0].handle));

    io_registry_entry_t parent = 0;
    // The parent comes back as a new handle of its own, released separately from the walked ones.
    ASSERT_EQ(IORegistryEntryGetParentEntry(handle, kIOServicePlane, &parent), KERN_SUCCESS);
    EXPECT_EQ(IORegistryEntryCreateCFProperty(parent, QStringLiteral("EPICProviderClass"), nullptr, 0).asString(),
              QStringLiteral("AppleDCPDPTXRemotePort"));
    EXPECT_EQ(IOObjectRelease(parent), KERN_SUCCESS);
    for (const auto& e : entries)
        EXPECT_EQ(IOObjectRelease(e.handle), KERN_SUCCESS);
    EXPECT_EQ(world().liveRegistryHandles(), 0);
    // A released handle is dead even though its slot gets reused.
    EXPECT_NE(IOObjectRelease(handle), KERN_SUCCESS);
    // Taking the root can hand out the slot just freed; the stale handle must still not resolve to
    // the proxy.
    io_registry_entry_t root = IORegistryGetRootEntry(kIOMainPortDefault);
    EXPECT_FALSE(world().isAvServiceEntry(handle));
    IOObjectRelease(root);

    // With creation failing for display 3's proxy, that proxy is still walked but its handle is no
    // longer an AV service entry.
    world().setAvServiceCreationFails(world().avServiceNode(3), true);
    entries = walk(true);
    // Searching from the earlier proxy index plus one finds the second proxy, the one whose
    // creation now fails.
    const int proxy2 = indexOf(entries, QStringLiteral("DCPAVServiceProxy"), proxy + 1);
    EXPECT_FALSE(world().isAvServiceEntry(entries[size_t(proxy2)].handle));
    for (const auto& e : entries)
        IOObjectRelease(e.handle);
}

TEST_F(SimRegistry, RegistryFaults)
{
    world().setFaults([](sim::Faults& f) { f.registryIteratorFails = true; });
    EXPECT_TRUE(walk().empty());
    EXPECT_EQ(world().liveRegistryHandles(), 0);
    world().setFaults([](sim::Faults& f) { f.registryIteratorFails = false; });

    const int fb = world().framebufferNode(2);
    // An unreadable name leaves that framebuffer's entry with an empty name, so only one
    // framebuffer name is counted below.
    world().setRegistryNameUnreadable(fb, true);
    world().setRegistryPathUnreadable(world().avServiceNode(2), true);
    auto entries = walk();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const Entry& e) { return e.name == QLatin1String("IOMobileFramebufferShim"); }),
              1);
    const int proxy = indexOf(entries, QStringLiteral("DCPAVServiceProxy"));
    EXPECT_TRUE(entries[size_t(proxy)].path.isEmpty());

    // A path that does not fit the 512-byte buffer.
    int node = world().registryRoot();
    // Each new node is a child of the one before, so the sixteenth is the deepest and its path is
    // the longest.
    for (int i = 0; i < 16; ++i)
        node = world().addRegistryNode(node, QStringLiteral("a-rather-long-node-name-%1").arg(i), {},
                                       QStringLiteral("DEADBEEF"));
    entries = walk();
    // The deepest node is walked last; its path does not fit, yet its name is still read.
    EXPECT_TRUE(entries.back().path.isEmpty());
    EXPECT_EQ(entries.back().name, QStringLiteral("a-rather-long-node-name-15"));

    // Builders place nodes anywhere, e.g. a proxy before any framebuffer.
    const int early = world().addRegistryNode(world().registryRoot(), QStringLiteral("DCPAVServiceProxy"),
                                              {{QStringLiteral("Location"), cf::Value::string(QStringLiteral("External"))}},
                                              {}, 0);
    // The early proxy is given a DDC monitor so that the world treats it as a full AV service.
    world().setAvService(early, true, std::make_shared<sim::DdcMonitor>(0x37));
    entries = walk();
    EXPECT_EQ(entries.front().name, QStringLiteral("DCPAVServiceProxy"));
    // Removing the node restores the usual walk order.
    world().removeRegistryNode(early);
    EXPECT_NE(walk().front().name, QStringLiteral("DCPAVServiceProxy"));
}

namespace {
// One full walk as the display manager makes it (names and one property per entry);
// the number of entries it met.
int walkEveryEntry()
{
    // Unlike walk(), errors are ignored and nothing is kept; each entry's name and one property
    // are read only to match the display manager's work per entry.
    int visited = 0;
    io_registry_entry_t root = IORegistryGetRootEntry(kIOMainPortDefault);
    io_iterator_t it = 0;
    IORegistryEntryCreateIterator(root, kIOServicePlane, kIORegistryIterateRecursively, &it);
    while (io_object_t e = IOIteratorNext(it)) {
        io_name_t name;
        IORegistryEntryGetName(e, name);
        (void)IORegistryEntryCreateCFProperty(e, QStringLiteral("EDID"), nullptr, 0);
        IOObjectRelease(e);
        ++visited;
    }
    IOObjectRelease(it);
    IOObjectRelease(root);
    return visited;
}

// Adds nodes until the registry holds `total`; a negative shortfall adds none.
void fillRegistry(sim::World& world, int total)
{
    int parent = world.registryRoot();
    const int filler = total - world.registryNodeCount();
    for (int i = 0; i < filler; ++i) {
        const int n = world.addRegistryNode(parent, QStringLiteral("IOFillerDevice"),
                                            {{QStringLiteral("IOClass"), cf::Value::string(QStringLiteral("Filler"))},
                                             {QStringLiteral("index"), cf::Value::integer(i)}},
                                            QString::number(i, 16));
        // Every seventh node becomes the parent of the ones after it, nesting them; for example,
        // nodes 8–14 go under node 7 and 15–21 under node 14.
        if (i % 7 == 0)
            parent = n;
        // At every fiftieth node, new nodes go under the root again; for i = 0, both branches fire
        // and the root wins, so nesting is at most seven levels deep (nodes 7, 14 … 49).
        if (i % 50 == 0)
            parent = world.registryRoot();
    }
}
} // namespace

TEST_F(SimRegistry, AFullWalkOfALargeRegistryMeetsEveryEntryOnceAndReleasesItsHandles)
{
    // The display manager walks the whole registry on every refresh; how long that takes
    // with 8 displays and 3,000 entries is measured in bench/ (CoreBench).
    useEmptyWorld();
    for (uint32_t id = 1; id <= 8; ++id)
        world().addDisplay(id == 1 ? simtest::builtInDisplay(1) : simtest::ddcDisplay(id, int32_t(id) * 2000));
    // The displays' own nodes are part of the 3,000; the filler only makes up the rest.
    fillRegistry(world(), 3000);
    EXPECT_EQ(world().registryNodeCount(), 3000);
    // The recursive iterator never returns the root itself, hence one fewer than the node count.
    EXPECT_EQ(walkEveryEntry(), world().registryNodeCount() - 1); // all but the root
    EXPECT_EQ(world().liveRegistryHandles(), 0);
}

TEST_F(SimRegistry, OlderConnectionStylesAndVirtualDisplays)
{
    useEmptyWorld();
    sim::DisplaySpec intel = simtest::externalDisplay(4);
    // An IODisplayConnect framebuffer is placed under the PCI graphics path checked below, rather
    // than under the ARM path.
    intel.connection.framebuffer = sim::FramebufferKind::IODisplayConnect;
    intel.edidSize = 256;
    world().addDisplay(intel);
    sim::DisplaySpec dummy = simtest::externalDisplay(5, 1920);
    dummy.isVirtual = true;
    dummy.vendor = 0x564C;
    // With no framebuffer, display 5 gets no framebuffer node and no EDID, so it adds no
    // framebuffer-like entry to the walk.
    dummy.connection.framebuffer = sim::FramebufferKind::None;
    world().addDisplay(dummy);

    const int fb = world().framebufferNode(4);
    ASSERT_GT(fb, 0);
    EXPECT_EQ(world().registryName(fb), QStringLiteral("IODisplayConnect"));
    EXPECT_TRUE(world().registryPath(fb).startsWith(QStringLiteral("IOService:/PCI0@0/IGPU@2/")));
    EXPECT_EQ(world().registryProperty(fb, QStringLiteral("EDID")).asData()->size(), 256);
    EXPECT_EQ(world().framebufferNode(5), -1);
    EXPECT_TRUE(world().display(5)->edid.isEmpty());
    const auto entries = walk();
    // The single matching entry is display 4's IODisplayConnect, since the empty world has no
    // built-in panel.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const Entry& e) {
                                return e.name.contains(QLatin1String("IOMobileFramebufferShim")) ||
                                       e.name.contains(QLatin1String("AppleCLCD2")) ||
                                       e.name.contains(QLatin1String("IODisplayConnect"));
                            }),
              1); // the virtual display has no framebuffer
}
