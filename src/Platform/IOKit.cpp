// The IOKit registry walk, answered by the simulated world's registry. (The
// IOAVService I2C calls live with the simulated DDC/CI bus.)
#include "Platform/IOKit.h"

#include "Platform/Sim/World.h"

namespace platform::iokit {

namespace {
// Each wrapper below fetches the current world on every call instead of keeping it, so registry
// calls always reach whichever world is current at that moment.
std::shared_ptr<sim::World> world()
{
    return sim::World::current();
}
} // namespace

// The main-port argument is ignored; the root handle comes from the world.
io_registry_entry_t IORegistryGetRootEntry(uint32_t /*mainPort*/)
{
    return world()->ioRootEntry();
}

kern_return_t IORegistryEntryCreateIterator(io_registry_entry_t entry, const char* plane, IOOptionBits options,
                                            io_iterator_t* iterator)
{
    return world()->ioCreateIterator(entry, plane, options, iterator);
}

io_object_t IOIteratorNext(io_iterator_t iterator)
{
    return world()->ioIteratorNext(iterator);
}

kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name)
{
    return world()->ioGetName(entry, name);
}

kern_return_t IORegistryEntryGetPath(io_registry_entry_t entry, const char* plane, io_string_t path)
{
    return world()->ioGetPath(entry, plane, path);
}

// Allocator and options are dropped; only the entry and key reach the world, which produces the
// property value.
cf::Value IORegistryEntryCreateCFProperty(io_registry_entry_t entry, const QString& key, const void* /*allocator*/,
                                          IOOptionBits /*options*/)
{
    return world()->ioCreateProperty(entry, key);
}

kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane,
                                            io_registry_entry_t* parent)
{
    return world()->ioGetParent(entry, plane, parent);
}

// Release goes through the world, so its handle bookkeeping sees every release made through this
// API.
kern_return_t IOObjectRelease(io_object_t object)
{
    return world()->ioRelease(object);
}

} // namespace platform::iokit
