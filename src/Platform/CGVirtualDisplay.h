#pragma once
// Stand-in for CoreGraphics' private virtual-display classes: a descriptor that
// describes the screen, a display object that keeps the screen alive while a
// reference to it is held, and the settings with the modes the screen offers.
// Objects are shared by reference (std::shared_ptr); dropping the last reference to
// a CGVirtualDisplay removes its screen from the system.
#include "Platform/CoreGraphics.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace platform::cg {

class CGVirtualDisplay;

// A dispatch queue as the descriptor keeps it: something that runs a block later.
using DispatchQueue = std::function<void(std::function<void()>)>;
// The main dispatch queue (blocks run on the main thread).
DispatchQueue mainDispatchQueue();

// Called by the system when it ends a screen on its own, on the descriptor's queue.
// Arguments: an object the system passes along, and the display that ended.
using CGVirtualDisplayTerminationHandler = std::function<void(void* object, CGVirtualDisplay* display)>;

class CGVirtualDisplayMode {
public:
    // initWithWidth:height:refreshRate:
    CGVirtualDisplayMode(uint32_t width, uint32_t height, double refreshRate)
        : width_(width), height_(height), refreshRate_(refreshRate)
    {
    }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    double refreshRate() const { return refreshRate_; }

private:
    uint32_t width_;
    uint32_t height_;
    double refreshRate_;
};

class CGVirtualDisplaySettings {
public:
    void setHiDPI(uint32_t hiDPI) { hiDPI_ = hiDPI; }
    void setModes(std::vector<std::shared_ptr<CGVirtualDisplayMode>> modes) { modes_ = std::move(modes); }
    uint32_t hiDPI() const { return hiDPI_; }
    const std::vector<std::shared_ptr<CGVirtualDisplayMode>>& modes() const { return modes_; }

private:
    uint32_t hiDPI_ = 0;
    std::vector<std::shared_ptr<CGVirtualDisplayMode>> modes_;
};

class CGVirtualDisplayDescriptor {
public:
    void setDispatchQueue(DispatchQueue queue) { queue_ = std::move(queue); }
    void setName(const QString& name) { name_ = name; }
    void setMaxPixelsWide(uint32_t value) { maxPixelsWide_ = value; }
    void setMaxPixelsHigh(uint32_t value) { maxPixelsHigh_ = value; }
    void setSizeInMillimeters(CGSize size) { sizeInMillimeters_ = size; }
    void setVendorID(uint32_t value) { vendorID_ = value; }
    void setProductID(uint32_t value) { productID_ = value; }
    void setSerialNum(uint32_t value) { serialNum_ = value; }
    void setTerminationHandler(CGVirtualDisplayTerminationHandler handler) { terminationHandler_ = std::move(handler); }

    const DispatchQueue& dispatchQueue() const { return queue_; }
    const QString& name() const { return name_; }
    uint32_t maxPixelsWide() const { return maxPixelsWide_; }
    uint32_t maxPixelsHigh() const { return maxPixelsHigh_; }
    CGSize sizeInMillimeters() const { return sizeInMillimeters_; }
    uint32_t vendorID() const { return vendorID_; }
    uint32_t productID() const { return productID_; }
    uint32_t serialNum() const { return serialNum_; }
    const CGVirtualDisplayTerminationHandler& terminationHandler() const { return terminationHandler_; }

private:
    DispatchQueue queue_;
    QString name_;
    uint32_t maxPixelsWide_ = 0;
    uint32_t maxPixelsHigh_ = 0;
    CGSize sizeInMillimeters_;
    uint32_t vendorID_ = 0;
    uint32_t productID_ = 0;
    uint32_t serialNum_ = 0;
    CGVirtualDisplayTerminationHandler terminationHandler_;
};

class CGVirtualDisplay {
public:
    // initWithDescriptor: null when the system refuses the screen.
    static std::shared_ptr<CGVirtualDisplay> initWithDescriptor(const CGVirtualDisplayDescriptor& descriptor);
    ~CGVirtualDisplay();
    CGVirtualDisplay(const CGVirtualDisplay&) = delete;
    CGVirtualDisplay& operator=(const CGVirtualDisplay&) = delete;

    // 0 means no display.
    uint32_t displayID() const;
    // Gives the screen its modes; answers whether the system took them.
    bool applySettings(const CGVirtualDisplaySettings& settings);

    struct Impl;

private:
    explicit CGVirtualDisplay(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d_;
};

} // namespace platform::cg
