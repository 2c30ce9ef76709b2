#pragma once
// Stand-in for dlopen/dlsym over the simulated system frameworks, and for the
// Objective-C run time's by-name class and method lookup (the MonitorPanel class).
#include <QString>

#include <cstdint>
#include <memory>

namespace platform::dl {

constexpr int RTLD_LAZY = 0x1;
// An opened framework; nullptr when the path could not be opened.
using Handle = const void*;
Handle dlopen(const char* path, int mode);
// The address of an exported function, or nullptr.
void* dlsym(Handle handle, const char* name);

} // namespace platform::dl

namespace platform::objc {

struct ClassObject;
using Class = const ClassObject*;
// An instance; released when the last reference goes.
class Object {
public:
    virtual ~Object() = default;
};
using Id = std::shared_ptr<Object>;
using IMP = void*;

// The class registered under the name in some loaded image, or nullptr.
Class NSClassFromString(const QString& name);
// Method implementations by selector name; nullptr when the class does not answer it.
IMP class_getClassMethod(Class cls, const char* selector);
IMP class_getInstanceMethod(Class cls, const char* selector);

// Implementation shapes of the MonitorPanel display class's methods.
using AllocIMP = Id (*)(Class cls);                                 // "alloc"
using InitWithCGSDisplayIDIMP = Id (*)(const Id& self, uint32_t display); // "initWithCGSDisplayID:" (nullptr = failed)
using CanChangeOrientationIMP = bool (*)(const Id& self);           // "canChangeOrientation"
using SetOrientationIMP = void (*)(const Id& self, int64_t degrees); // "setOrientation:"

} // namespace platform::objc
