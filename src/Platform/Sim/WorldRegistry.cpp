// The IOKit-like registry of the simulated world: a node tree with ordered
// properties, IOService paths, a depth-first walk and counted handles.
#include "Platform/Sim/DdcMonitor.h"
#include "Platform/Sim/WorldImpl.h"

#include <cmath>
#include <cstring>

namespace sim {

using namespace platform;
using iokit::kern_return_t;

namespace {
constexpr kern_return_t kKernInvalidArgument = 4;
constexpr kern_return_t kIOReturnNoDevice = static_cast<kern_return_t>(0xe00002c0);
// A handle keeps the slot index plus one in its low 20 bits and the slot's generation, cut to 12
// bits by kGenerationMask, above them. The two parts fill all 32 bits. Because the index part
// starts at one, a valid handle is never 0.
constexpr uint32_t kSlotBits = 20;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kGenerationMask = 0xFFF;

bool isServicePlane(const char* plane)
{
    // A null plane is refused here rather than passed to strcmp. Callers answer any plane other
    // than the IOService plane with an invalid-argument result.
    return plane && std::strcmp(plane, iokit::kIOServicePlane) == 0;
}
} // namespace

// ---------------------------------------------------------------- Impl

int World::Impl::addNode(int parent, const QString& name, std::vector<std::pair<QString, cf::Value>> props,
                         const QString& location, int position)
{
    RegNode n;
    n.name = name;
    n.nameUtf8 = name.toUtf8();
    n.location = location;
    n.parent = parent;
    n.props = std::move(props);
    // The new node's id is its index in nodes. removeSubtree only marks nodes as removed and never
    // erases them from the vector, so the ids handed out here remain valid indices.
    const int id = int(nodes.size());
    nodes.push_back(std::move(n));
    // A negative parent gives a node that sits in no children list. A position below zero or past
    // the end appends the node; otherwise it is inserted before that child. For example, position
    // 1 in children [5,7] gives [5,id,7].
    if (parent >= 0 && size_t(parent) < nodes.size()) {
        auto& children = nodes[size_t(parent)].children;
        if (position < 0 || size_t(position) >= children.size())
            children.push_back(id);
        else
            children.insert(children.begin() + position, id);
    }
    // Both caches must be dropped here. pathCache is sized to the old nodes.size(), so without
    // this the new id would index past its end, and the root walk would miss the new node.
    invalidateRegistry();
    return id;
}

void World::Impl::invalidateRegistry()
{
    walkCache.reset();
    pathCacheValid = false;
}

// Returns the live descendants of node in depth-first preorder, excluding node itself. A removed
// node's subtree is skipped because its children are never pushed. Only the walk from the root is
// cached. Holders of the returned shared_ptr, such as iterators, keep their snapshot after
// walkCache is reset.
std::shared_ptr<const std::vector<int>> World::Impl::walkBelow(int node) const
{
    if (node == 0 && walkCache)
        return walkCache;
    auto out = std::make_shared<std::vector<int>>();
    out->reserve(node == 0 ? nodes.size() : 16);
    std::vector<int> stack;
    const auto& top = nodes[size_t(node)].children;
    // Children are pushed in reverse so that the first child is popped first. For children [a,b],
    // where a has a child c, the output is a, c, b.
    for (auto it = top.rbegin(); it != top.rend(); ++it)
        stack.push_back(*it);
    while (!stack.empty()) {
        const int n = stack.back();
        stack.pop_back();
        if (nodes[size_t(n)].removed)
            continue;
        out->push_back(n);
        const auto& ch = nodes[size_t(n)].children;
        for (auto it = ch.rbegin(); it != ch.rend(); ++it)
            stack.push_back(*it);
    }
    if (node == 0)
        walkCache = out;
    return out;
}

// Builds the IOService-plane path from the parent's path and memoises every result in pathCache.
// An empty entry means the path is not computed yet. This test works because every computed path
// is non-empty.
const QByteArray& World::Impl::pathOf(int node) const
{
    if (!pathCacheValid) {
        // After invalidateRegistry, the cache is rebuilt lazily on the first lookup, with one
        // entry for each node that exists at that moment.
        pathCache.assign(nodes.size(), QByteArray());
        pathCacheValid = true;
    }
    QByteArray& p = pathCache[size_t(node)];
    if (!p.isEmpty())
        return p;
    const RegNode& n = nodes[size_t(node)];
    if (n.parent < 0) {
        p = QByteArrayLiteral("IOService:/");
        return p;
    }
    QByteArray component = n.nameUtf8;
    if (!n.location.isEmpty())
        component += '@' + n.location.toUtf8();
    // The recursive call only fills existing entries of pathCache and never resizes it, so the
    // reference p stays valid across the recursion.
    const QByteArray& parentPath = pathOf(n.parent);
    // The root path already ends with '/', so a child of the root becomes IOService:/AppleARMPE.
    // Deeper nodes get a separator, as in IOService:/AppleARMPE/arm-io@10F00000.
    p = parentPath.endsWith('/') ? parentPath + component : parentPath + '/' + component;
    return p;
}

// The most recently freed slot is reused first. When no slot is free, handles grows. Growth stops
// with a return of 0 once the index would reach kSlotMask, which keeps index plus one inside the
// 20 low bits.
uint32_t World::Impl::newHandle(int node, bool iterator, std::shared_ptr<const std::vector<int>> walk)
{
    uint32_t index;
    if (!freeSlots.empty()) {
        index = freeSlots.back();
        freeSlots.pop_back();
    } else {
        index = uint32_t(handles.size());
        if (index >= kSlotMask)
            return 0; // out of handles: the caller sees a failure
        handles.emplace_back();
    }
    HandleSlot& s = handles[index];
    s.live = true;
    s.iterator = iterator;
    s.node = node;
    s.walk = std::move(walk);
    s.position = 0;
    // liveHandles counts handles that have not been released yet. liveRegistryHandles reports this
    // count.
    ++liveHandles;
    // For example, generation 3 in slot index 4 gives (3 << 20) | 5 = 0x300005.
    return ((s.generation & kGenerationMask) << kSlotBits) | (index + 1);
}

HandleSlot* World::Impl::slotFor(uint32_t handle)
{
    // A stale handle, whose slot was released and possibly reused since, fails the generation
    // comparison even though its index still decodes.
    const uint32_t index = (handle & kSlotMask);
    if (index == 0 || index > handles.size())
        return nullptr;
    HandleSlot& s = handles[index - 1];
    if (!s.live || (s.generation & kGenerationMask) != (handle >> kSlotBits))
        return nullptr;
    return &s;
}

const HandleSlot* World::Impl::slotFor(uint32_t handle) const
{
    // Delegates to the non-const overload so the decoding rules live in one place. That overload
    // only looks up a slot and changes nothing.
    return const_cast<Impl*>(this)->slotFor(handle);
}

int World::Impl::nodeForHandle(uint32_t handle) const
{
    const HandleSlot* s = slotFor(handle);
    // Iterator handles, and handles to nodes removed after the handle was made, are not registry
    // entries. Every entry call on them therefore sees -1.
    if (!s || s->iterator || s->node < 0 || nodes[size_t(s->node)].removed)
        return -1;
    return s->node;
}

void World::Impl::removeSubtree(int node)
{
    // Node 0 is the root and cannot be removed. Ids that are out of range or already removed are
    // ignored, so calling this twice is harmless.
    if (node <= 0 || size_t(node) >= nodes.size() || nodes[size_t(node)].removed)
        return;
    const int parent = nodes[size_t(node)].parent;
    if (parent >= 0) {
        auto& ch = nodes[size_t(parent)].children;
        // Only the parent's children list forgets the node. The node keeps its own parent index,
        // and its descendants keep their children lists so the loop below can reach them.
        ch.erase(std::remove(ch.begin(), ch.end(), node), ch.end());
    }
    std::vector<int> stack{node};
    while (!stack.empty()) {
        const int n = stack.back();
        stack.pop_back();
        nodes[size_t(n)].removed = true;
        // Dropping monitor releases this node's share of its DdcMonitor. Handles still open on
        // these nodes stay allocated until ioRelease, but nodeForHandle now refuses them.
        nodes[size_t(n)].monitor.reset();
        for (int c : nodes[size_t(n)].children)
            stack.push_back(c);
    }
    invalidateRegistry();
}

namespace {
// Returns the first live child whose name matches exactly, or -1 if there is none. Each call is a
// linear scan of the parent's children.
int findChild(const std::vector<RegNode>& nodes, int parent, const QString& name)
{
    for (int c : nodes[size_t(parent)].children)
        if (!nodes[size_t(c)].removed && nodes[size_t(c)].name == name)
            return c;
    return -1;
}

const char* framebufferName(FramebufferKind kind)
{
    switch (kind) {
    case FramebufferKind::AppleCLCD2:
        return "AppleCLCD2";
    case FramebufferKind::IOMobileFramebufferShim:
        return "IOMobileFramebufferShim";
    case FramebufferKind::IODisplayConnect:
        return "IODisplayConnect";
    case FramebufferKind::None:
        break;
    }
    // For None this returns an empty string. buildRegistryFor returns before naming anything when
    // the kind is None.
    return "";
}
} // namespace

// Builds the registry nodes for one display. It creates the shared parent nodes on first use, then
// adds a port node and a framebuffer node below the port. When avServiceProxy is set, it also adds
// a dcpav-service-epic node with a DCPAVServiceProxy child that carries the display's ddc monitor.
// The new ids are stored in d.portNode, d.framebufferNode and d.proxyNode.
void World::Impl::buildRegistryFor(SimDisplay& d)
{
    const DisplaySpec& s = d.spec;
    const ConnectionSpec& c = s.connection;
    if (c.framebuffer == FramebufferKind::None)
        return;
    // Only displays that get a framebuffer take a port number. One counter numbers the ports of
    // both styles.
    const int portIndex = portCounter++;

    // Where the port hangs: the ARM I/O block for display coprocessor framebuffers,
    // a PCI graphics device for the older IODisplayConnect style.
    int parent;
    QString port = c.port;
    QString location;
    if (c.framebuffer == FramebufferKind::IODisplayConnect) {
        // findChild reuses PCI0 and IGPU when an earlier display already created them, so all
        // IODisplayConnect ports hang below one IGPU node.
        int pci = findChild(nodes, 0, QStringLiteral("PCI0"));
        if (pci < 0)
            pci = addNode(0, QStringLiteral("PCI0"), {}, QStringLiteral("0"));
        int gpu = findChild(nodes, pci, QStringLiteral("IGPU"));
        if (gpu < 0)
            gpu = addNode(pci, QStringLiteral("IGPU"), {}, QStringLiteral("2"));
        parent = gpu;
        if (port.isEmpty())
            port = QStringLiteral("AppleIntelFramebuffer");
        location = QString::number(portIndex);
    } else {
        int pe = findChild(nodes, 0, QStringLiteral("AppleARMPE"));
        if (pe < 0)
            pe = addNode(0, QStringLiteral("AppleARMPE"), {}, {});
        int armio = findChild(nodes, pe, QStringLiteral("arm-io"));
        if (armio < 0)
            armio = addNode(pe, QStringLiteral("arm-io"), {}, QStringLiteral("10F00000"));
        int io = findChild(nodes, armio, QStringLiteral("AppleARMIO"));
        if (io < 0)
            io = addNode(armio, QStringLiteral("AppleARMIO"), {}, {});
        parent = io;
        if (port.isEmpty()) {
            if (c.framebuffer == FramebufferKind::AppleCLCD2 && s.builtIn)
                port = QStringLiteral("disp0");
            else
                port = QStringLiteral("dispext%1").arg(portIndex);
        }
        // Each port is offset by 0x400000. For example, portIndex 0 gives 38000000 and portIndex 2
        // gives 0x38000000 + 0x800000, written as 38800000.
        location = QString::number(0x38000000u + uint32_t(portIndex) * 0x400000u, 16).toUpper();
    }
    d.portNode = addNode(parent, port, {{QStringLiteral("name"), cf::Value::string(port)}}, location);

    // The framebuffer and what it knows about the panel.
    cf::Value::Dictionary product;
    auto put = [&product](const char* key, cf::Value v) { product.emplace_back(cf::Value::string(QLatin1String(key)), std::move(v)); };
    put("ManufacturerID", cf::Value::string(s.manufacturerName));
    put("ProductName", cf::Value::string(s.name));
    put("LegacyManufacturerID", cf::Value::integer(s.vendor));
    put("ProductID", cf::Value::integer(s.model));
    put("SerialNumber", cf::Value::integer(s.serial));
    put("YearOfManufacture", cf::Value::integer(s.manufactureYear));
    put("WeekOfManufacture", cf::Value::integer(s.manufactureWeek));
    // The maximum image sizes are given in whole centimetres, rounded to the nearest. For example,
    // widthMM 597 gives 597 / 10 = 59.7, which rounds to 60.
    const cf::Value attributes = cf::makeDictionary({
        {QStringLiteral("ProductAttributes"), cf::Value::dictionary(std::move(product))},
        {QStringLiteral("MaxHorizontalImageSize"), cf::Value::integer(std::llround(s.widthMM / 10.0))},
        {QStringLiteral("MaxVerticalImageSize"), cf::Value::integer(std::llround(s.heightMM / 10.0))},
    });
    std::vector<std::pair<QString, cf::Value>> fb;
    fb.emplace_back(QStringLiteral("IONameMatched"), cf::Value::string(port + QStringLiteral(",t8112")));
    // An EDID shorter than 24 bytes gets no EDID UUID property, so edidUuidText only ever receives
    // at least 24 bytes.
    if (s.edid.size() >= 24)
        fb.emplace_back(QStringLiteral("EDID UUID"), cf::Value::string(edidUuidText(s.edid)));
    fb.emplace_back(QStringLiteral("DisplayAttributes"), attributes);
    // The raw EDID is published on the framebuffer only when the connection asks for it and the
    // spec actually has one.
    if (c.edidOnFramebuffer && !s.edid.isEmpty())
        fb.emplace_back(QStringLiteral("EDID"), cf::Value::data(s.edid));
    fb.emplace_back(QStringLiteral("IOClass"), cf::Value::string(QLatin1String(framebufferName(c.framebuffer))));
    d.framebufferNode = addNode(d.portNode, QLatin1String(framebufferName(c.framebuffer)), std::move(fb), {});

    if (c.avServiceProxy) {
        // The provider class named on the epic node depends only on whether the connection goes
        // through a converter.
        const QString provider = c.converter ? QStringLiteral("AppleDCPMCDP29XX") : QStringLiteral("AppleDCPDPTXRemotePort");
        const int epic = addNode(d.portNode, QStringLiteral("dcpav-service-epic"),
                                 {{QStringLiteral("EPICProviderClass"), cf::Value::string(provider)},
                                  {QStringLiteral("EPICName"), cf::Value::string(QStringLiteral("dcpav-service-epic"))}},
                                 QString::number(portIndex));
        d.proxyNode = addNode(epic, QStringLiteral("DCPAVServiceProxy"),
                              {{QStringLiteral("Location"), cf::Value::string(QStringLiteral("External"))},
                               {QStringLiteral("IOClass"), cf::Value::string(QStringLiteral("DCPAVServiceProxy"))}},
                              {});
        // The reference is taken only after both addNode calls. Each push_back in addNode may
        // reallocate nodes and would invalidate an earlier reference.
        RegNode& proxy = nodes[size_t(d.proxyNode)];
        proxy.avService = true;
        // The proxy is marked as an AV service and given the spec's ddc monitor.
        // ddcMonitorForEntry returns that monitor for handles to this node.
        proxy.monitor = s.ddc;
    }
}

// ---------------------------------------------------------------- public registry API

namespace {
bool validNode(const std::vector<RegNode>& nodes, RegistryNodeId n)
{
    return n >= 0 && size_t(n) < nodes.size() && !nodes[size_t(n)].removed;
}
} // namespace

RegistryNodeId World::addRegistryNode(RegistryNodeId parent, const QString& name,
                                      std::vector<std::pair<QString, cf::Value>> properties, const QString& location,
                                      int position)
{
    std::lock_guard lock(d_->mutex);
    // The parent must be a live node. Otherwise nothing is added and the caller gets -1.
    if (!validNode(d_->nodes, parent))
        return -1;
    return d_->addNode(parent, name, std::move(properties), location, position);
}

void World::removeRegistryNode(RegistryNodeId node)
{
    std::lock_guard lock(d_->mutex);
    d_->removeSubtree(node);
}

void World::setRegistryProperty(RegistryNodeId node, const QString& key, const cf::Value& value)
{
    std::lock_guard lock(d_->mutex);
    if (!validNode(d_->nodes, node))
        return;
    auto& props = d_->nodes[size_t(node)].props;
    auto it = std::find_if(props.begin(), props.end(), [&](const auto& kv) { return kv.first == key; });
    // A null value deletes the key. An existing key is overwritten in place, so it keeps its
    // position in the ordered property list. A new key goes to the end.
    if (value.isNull()) {
        if (it != props.end())
            props.erase(it);
    } else if (it != props.end()) {
        it->second = value;
    } else {
        props.emplace_back(key, value);
    }
}

cf::Value World::registryProperty(RegistryNodeId node, const QString& key) const
{
    std::lock_guard lock(d_->mutex);
    if (!validNode(d_->nodes, node))
        return {};
    // Keys are unique when set through setRegistryProperty, but the lookup returns the first match
    // in case the initial property list repeats a key.
    for (const auto& [k, v] : d_->nodes[size_t(node)].props)
        if (k == key)
            return v;
    return {};
}

// While this flag is set, ioGetName fails with KERN_FAILURE for any handle to the node.
// registryName still returns the name.
void World::setRegistryNameUnreadable(RegistryNodeId node, bool unreadable)
{
    std::lock_guard lock(d_->mutex);
    if (validNode(d_->nodes, node))
        d_->nodes[size_t(node)].nameUnreadable = unreadable;
}

// While this flag is set, ioGetPath fails with KERN_FAILURE for the node.
void World::setRegistryPathUnreadable(RegistryNodeId node, bool unreadable)
{
    std::lock_guard lock(d_->mutex);
    if (validNode(d_->nodes, node))
        d_->nodes[size_t(node)].pathUnreadable = unreadable;
}

// While this flag is set, ioGetParent answers as if the node had no parent.
void World::setRegistryParentUnreadable(RegistryNodeId node, bool unreadable)
{
    std::lock_guard lock(d_->mutex);
    if (validNode(d_->nodes, node))
        d_->nodes[size_t(node)].parentUnreadable = unreadable;
}

void World::setAvService(RegistryNodeId node, bool isAvService, std::shared_ptr<DdcMonitor> monitor)
{
    std::lock_guard lock(d_->mutex);
    if (!validNode(d_->nodes, node))
        return;
    d_->nodes[size_t(node)].avService = isAvService;
    d_->nodes[size_t(node)].monitor = std::move(monitor);
}

// With this flag set, isAvServiceEntry reports false, while ddcMonitorForEntry still returns the
// node's monitor.
void World::setAvServiceCreationFails(RegistryNodeId node, bool fails)
{
    std::lock_guard lock(d_->mutex);
    if (validNode(d_->nodes, node))
        d_->nodes[size_t(node)].avServiceFails = fails;
}

std::vector<RegistryNodeId> World::findRegistryNodes(const QString& name) const
{
    std::lock_guard lock(d_->mutex);
    std::vector<RegistryNodeId> out;
    // The root is checked separately because walkBelow leaves out its starting node. The results
    // come root first, then in depth-first order.
    if (d_->nodes[0].name == name)
        out.push_back(0);
    for (int n : *d_->walkBelow(0))
        if (d_->nodes[size_t(n)].name == name)
            out.push_back(n);
    return out;
}

QString World::registryName(RegistryNodeId node) const
{
    std::lock_guard lock(d_->mutex);
    return validNode(d_->nodes, node) ? d_->nodes[size_t(node)].name : QString();
}

QString World::registryPath(RegistryNodeId node) const
{
    std::lock_guard lock(d_->mutex);
    return validNode(d_->nodes, node) ? QString::fromUtf8(d_->pathOf(node)) : QString();
}

RegistryNodeId World::registryParent(RegistryNodeId node) const
{
    std::lock_guard lock(d_->mutex);
    return validNode(d_->nodes, node) ? d_->nodes[size_t(node)].parent : -1;
}

int World::registryNodeCount() const
{
    std::lock_guard lock(d_->mutex);
    // Adding one counts the root, which walkBelow excludes.
    return int(d_->walkBelow(0)->size()) + 1;
}

RegistryNodeId World::framebufferNode(uint32_t displayID) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->find(displayID);
    return d ? d->framebufferNode : -1;
}

RegistryNodeId World::avServiceNode(uint32_t displayID) const
{
    std::lock_guard lock(d_->mutex);
    const SimDisplay* d = d_->find(displayID);
    return d ? d->proxyNode : -1;
}

int World::liveRegistryHandles() const
{
    std::lock_guard lock(d_->mutex);
    return d_->liveHandles;
}

// Returns nullopt for iterators, for released or stale handles, and for handles whose node has
// since been removed.
std::optional<RegistryNodeId> World::registryNodeForEntry(iokit::io_registry_entry_t entry) const
{
    std::lock_guard lock(d_->mutex);
    const int n = d_->nodeForHandle(entry);
    if (n < 0)
        return std::nullopt;
    return n;
}

bool World::isAvServiceEntry(iokit::io_registry_entry_t entry) const
{
    std::lock_guard lock(d_->mutex);
    const int n = d_->nodeForHandle(entry);
    return n >= 0 && d_->nodes[size_t(n)].avService && !d_->nodes[size_t(n)].avServiceFails;
}

std::shared_ptr<DdcMonitor> World::ddcMonitorForEntry(iokit::io_registry_entry_t entry) const
{
    std::lock_guard lock(d_->mutex);
    const int n = d_->nodeForHandle(entry);
    if (n < 0 || !d_->nodes[size_t(n)].avService)
        return nullptr;
    return d_->nodes[size_t(n)].monitor;
}

// ---------------------------------------------------------------- IOKit entry points

iokit::io_registry_entry_t World::ioRootEntry()
{
    std::lock_guard lock(d_->mutex);
    // Each call allocates a new handle that the caller must release with ioRelease. The result is
    // 0 when handles are exhausted.
    return d_->newHandle(0, false);
}

kern_return_t World::ioCreateIterator(iokit::io_registry_entry_t entry, const char* plane, uint32_t options,
                                      iokit::io_iterator_t* iterator)
{
    std::lock_guard lock(d_->mutex);
    if (!iterator)
        return kKernInvalidArgument;
    *iterator = 0;
    // The injected fault is checked before the entry and plane are validated, so it wins even for
    // an invalid handle.
    if (d_->faults.registryIteratorFails)
        return iokit::KERN_FAILURE;
    const int node = d_->nodeForHandle(entry);
    if (node < 0 || !isServicePlane(plane))
        return kKernInvalidArgument;
    std::shared_ptr<const std::vector<int>> walk;
    // A recursive iterator shares the walk snapshot, which for the root is the cached one. A plain
    // iterator copies the node's live children as they are at this moment. In both cases, nodes
    // added later never appear in the iteration.
    if (options & iokit::kIORegistryIterateRecursively) {
        walk = d_->walkBelow(node);
    } else {
        auto children = std::make_shared<std::vector<int>>();
        for (int c : d_->nodes[size_t(node)].children)
            if (!d_->nodes[size_t(c)].removed)
                children->push_back(c);
        walk = std::move(children);
    }
    *iterator = d_->newHandle(node, true, std::move(walk));
    // When newHandle runs out of slots it returns 0, which is reported as KERN_FAILURE with
    // *iterator left at 0.
    return *iterator ? iokit::KERN_SUCCESS : iokit::KERN_FAILURE;
}

iokit::io_object_t World::ioIteratorNext(iokit::io_iterator_t iterator)
{
    std::lock_guard lock(d_->mutex);
    HandleSlot* s = d_->slotFor(iterator);
    if (!s || !s->iterator || !s->walk)
        return 0;
    // position moves past nodes removed since the snapshot was taken. Once the walk is used up,
    // every further call returns 0.
    while (s->position < s->walk->size()) {
        const int node = (*s->walk)[s->position++];
        if (d_->nodes[size_t(node)].removed)
            continue;
        return d_->newHandle(node, false); // may reallocate `handles`; `s` is not used after this
    }
    return 0;
}

kern_return_t World::ioGetName(iokit::io_registry_entry_t entry, char* name) const
{
    std::lock_guard lock(d_->mutex);
    const int node = d_->nodeForHandle(entry);
    if (node < 0 || !name)
        return kKernInvalidArgument;
    const RegNode& n = d_->nodes[size_t(node)];
    if (n.nameUnreadable)
        return iokit::KERN_FAILURE;
    // At most 127 bytes are copied, plus the terminator, so the caller's buffer must hold 128
    // bytes. A longer name is cut at 127 bytes.
    const size_t len = std::min<size_t>(size_t(n.nameUtf8.size()), 127);
    std::memcpy(name, n.nameUtf8.constData(), len);
    name[len] = '\0';
    return iokit::KERN_SUCCESS;
}

kern_return_t World::ioGetPath(iokit::io_registry_entry_t entry, const char* plane, char* path) const
{
    std::lock_guard lock(d_->mutex);
    const int node = d_->nodeForHandle(entry);
    if (node < 0 || !path || !isServicePlane(plane))
        return kKernInvalidArgument;
    if (d_->nodes[size_t(node)].pathUnreadable)
        return iokit::KERN_FAILURE;
    const QByteArray& p = d_->pathOf(node);
    // The path plus its terminator must fit in 512 bytes. A path of 512 bytes or more fails with
    // kIOReturnBadArgument, and the buffer is left unwritten.
    if (size_t(p.size()) + 1 > 512)
        return iokit::kIOReturnBadArgument;
    std::memcpy(path, p.constData(), size_t(p.size()));
    path[p.size()] = '\0';
    return iokit::KERN_SUCCESS;
}

cf::Value World::ioCreateProperty(iokit::io_registry_entry_t entry, const QString& key) const
{
    std::lock_guard lock(d_->mutex);
    const int node = d_->nodeForHandle(entry);
    // Iterators, released handles and removed nodes all yield a null value, the same as a missing
    // key.
    if (node < 0)
        return {};
    for (const auto& [k, v] : d_->nodes[size_t(node)].props)
        if (k == key)
            return v;
    return {};
}

kern_return_t World::ioGetParent(iokit::io_registry_entry_t entry, const char* plane,
                                 iokit::io_registry_entry_t* parent)
{
    std::lock_guard lock(d_->mutex);
    const int node = d_->nodeForHandle(entry);
    if (node < 0 || !parent || !isServicePlane(plane))
        return kKernInvalidArgument;
    const RegNode& n = d_->nodes[size_t(node)];
    // Both the root and a node marked parentUnreadable give kIOReturnNoDevice, and *parent is left
    // as it was.
    if (n.parentUnreadable || n.parent < 0)
        return kIOReturnNoDevice;
    *parent = d_->newHandle(n.parent, false);
    return *parent ? iokit::KERN_SUCCESS : iokit::KERN_FAILURE;
}

kern_return_t World::ioRelease(iokit::io_object_t object)
{
    std::lock_guard lock(d_->mutex);
    // Entry and iterator handles are released the same way. Releasing the same handle a second
    // time fails because the generation has moved on.
    HandleSlot* s = d_->slotFor(object);
    if (!s)
        return kKernInvalidArgument;
    s->live = false;
    s->walk.reset();
    // The generation wraps from 0xFFF back to 1 and never becomes 0. After 4095 releases of one
    // slot, a handle value can repeat.
    s->generation = (s->generation + 1) & kGenerationMask;
    if (s->generation == 0)
        s->generation = 1;
    // The slot index is recovered from the slot's position in handles. newHandle will hand this
    // slot out before it grows the vector.
    d_->freeSlots.push_back(uint32_t(s - d_->handles.data()));
    --d_->liveHandles;
    return iokit::KERN_SUCCESS;
}

} // namespace sim
