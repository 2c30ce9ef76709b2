#pragma once
// Stand-in for the IOKit registry walk and the IOAVService I2C calls used for DDC/CI.
// Registry objects are handles with explicit IOObjectRelease, as on the system; the
// world counts live handles so tests can check that every path releases them.
#include "Platform/CoreFoundation.h"

#include <cstdint>
#include <memory>

namespace platform::iokit {

using kern_return_t = int32_t;
using IOReturn = int32_t;
using io_object_t = uint32_t;
using io_registry_entry_t = io_object_t;
using io_iterator_t = io_object_t;
using IOOptionBits = uint32_t;
using io_name_t = char[128];
using io_string_t = char[512];

constexpr kern_return_t KERN_SUCCESS = 0;
constexpr kern_return_t KERN_FAILURE = 5;
constexpr IOReturn kIOReturnSuccess = 0;
constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xe00002bc);
constexpr IOReturn kIOReturnNotResponding = static_cast<IOReturn>(0xe00002ed);
constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xe00002c2);
constexpr uint32_t kIOMainPortDefault = 0;
constexpr IOOptionBits kIORegistryIterateRecursively = 0x00000001;
constexpr IOOptionBits kIORegistryIterateParents = 0x00000002;
inline constexpr const char* kIOServicePlane = "IOService";

io_registry_entry_t IORegistryGetRootEntry(uint32_t mainPort);
kern_return_t IORegistryEntryCreateIterator(io_registry_entry_t entry, const char* plane, IOOptionBits options,
                                            io_iterator_t* iterator);
// The next entry (owned), or 0 at the end.
io_object_t IOIteratorNext(io_iterator_t iterator);
kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name);
// Fails when the path does not fit the 512-byte buffer.
kern_return_t IORegistryEntryGetPath(io_registry_entry_t entry, const char* plane, io_string_t path);
// An owned copy of the property, or null.
cf::Value IORegistryEntryCreateCFProperty(io_registry_entry_t entry, const QString& key, const void* allocator,
                                          IOOptionBits options);
kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane,
                                            io_registry_entry_t* parent);
kern_return_t IOObjectRelease(io_object_t object);

// --- IOAVService: the I2C path to an external monitor -----------------------------
class AVService; // world-side object; reference counted through the shared pointer
using IOAVServiceRef = std::shared_ptr<AVService>;

// An AV service for a registry entry that has one (a "DCPAVServiceProxy"), or null.
IOAVServiceRef IOAVServiceCreateWithService(const void* allocator, io_registry_entry_t service);
IOReturn IOAVServiceWriteI2C(const IOAVServiceRef& service, uint32_t chipAddress, uint32_t dataAddress,
                             const uint8_t* inputBuffer, uint32_t inputBufferSize);
IOReturn IOAVServiceReadI2C(const IOAVServiceRef& service, uint32_t chipAddress, uint32_t offset,
                            uint8_t* outputBuffer, uint32_t outputBufferSize);

} // namespace platform::iokit
