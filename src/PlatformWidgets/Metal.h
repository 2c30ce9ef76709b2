#pragma once
// Stand-ins for the GPU path of the EDR overlay: the Metal device, command queue,
// command buffers, render encoders and drawables, the CAMetalLayer they present to, the
// Core Image multiply filter, and the layer-hosting view that shows the layer. A frame
// is a single clear pass; what it commits is the layer's one colour, which the view
// composites over the desktop beneath with the layer's filter (a multiply in extended
// linear sRGB). The simulated GPU (Sim/MetalSim.h) decides which objects can be made.
#include "Platform/CoreGraphics.h"

#include <QImage>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace platform::coreimage {

class CIFilter {
public:
    explicit CIFilter(QString name) : name_(std::move(name)) {}
    const QString& name() const { return name_; }

private:
    QString name_;
};
// CIFilter(name:): none when no such filter can be made.
std::shared_ptr<CIFilter> CIFilter_filterWithName(const QString& name);

} // namespace platform::coreimage

namespace platform::quartz {
class CAMetalLayer;
class CAMetalDrawable;
} // namespace platform::quartz

namespace platform::metal {

enum class MTLPixelFormat { bgra8Unorm = 80, rgba16Float = 115 };
enum class MTLLoadAction { dontCare = 0, load = 1, clear = 2 };
enum class MTLStoreAction { dontCare = 0, store = 1 };

struct MTLClearColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 0;
};
inline MTLClearColor MTLClearColorMake(double r, double g, double b, double a) { return {r, g, b, a}; }

class MTLTexture {
public:
    // What the texture holds after the last committed pass (one colour: every pass clears).
    std::optional<MTLClearColor> contents;
};

struct MTLRenderPassColorAttachmentDescriptor {
    std::shared_ptr<MTLTexture> texture;
    MTLLoadAction loadAction = MTLLoadAction::dontCare;
    MTLStoreAction storeAction = MTLStoreAction::store;
    MTLClearColor clearColor{0, 0, 0, 1};
};

struct MTLRenderPassDescriptor {
    std::array<MTLRenderPassColorAttachmentDescriptor, 1> colorAttachments;
};

class MTLRenderCommandEncoder {
public:
    void endEncoding() { ended_ = true; }
    bool ended() const { return ended_; }

private:
    bool ended_ = false;
};

class MTLCommandBuffer {
public:
    std::shared_ptr<MTLRenderCommandEncoder> makeRenderCommandEncoder(const MTLRenderPassDescriptor& descriptor);
    void present(const std::shared_ptr<quartz::CAMetalDrawable>& drawable);
    void commit();

private:
    std::vector<MTLRenderPassDescriptor> passes_;
    std::vector<std::shared_ptr<quartz::CAMetalDrawable>> presented_;
    bool committed_ = false;
};

class MTLCommandQueue {
public:
    std::shared_ptr<MTLCommandBuffer> makeCommandBuffer();
};

class MTLDevice {
public:
    std::shared_ptr<MTLCommandQueue> makeCommandQueue();
};

// MTLCreateSystemDefaultDevice(): none on a system without a GPU.
std::shared_ptr<MTLDevice> MTLCreateSystemDefaultDevice();

} // namespace platform::metal

namespace platform::quartz {

inline const QString kCGColorSpaceExtendedLinearSRGB = QStringLiteral("kCGColorSpaceExtendedLinearSRGB");
inline const QString kCAGravityResize = QStringLiteral("resize");

class CAMetalDrawable {
public:
    CAMetalDrawable(std::weak_ptr<CAMetalLayer> layer, std::shared_ptr<metal::MTLTexture> texture)
        : layer_(std::move(layer)), texture_(std::move(texture))
    {
    }
    const std::shared_ptr<metal::MTLTexture>& texture() const { return texture_; }
    std::shared_ptr<CAMetalLayer> layer() const { return layer_.lock(); }

private:
    std::weak_ptr<CAMetalLayer> layer_;
    std::shared_ptr<metal::MTLTexture> texture_;
};

class CAMetalLayer : public std::enable_shared_from_this<CAMetalLayer> {
public:
    using CompositingFilter = std::variant<std::monostate, std::shared_ptr<coreimage::CIFilter>, QString>;

    static std::shared_ptr<CAMetalLayer> make();
    uint64_t identifier() const { return id_; }

    std::shared_ptr<metal::MTLDevice> device;
    metal::MTLPixelFormat pixelFormat = metal::MTLPixelFormat::bgra8Unorm;
    bool wantsExtendedDynamicRangeContent = false;
    QString colorspace;
    bool opaque = true;
    bool framebufferOnly = true;
    QString contentsGravity;
    cg::CGSize drawableSize;
    cg::CGRect frame;
    uint64_t autoresizingMask = 0;
    CompositingFilter compositingFilter;

    // nextDrawable(): none when the layer has no device or the GPU gives none.
    std::shared_ptr<CAMetalDrawable> nextDrawable();

    // What the layer shows: the colour of the last presented drawable.
    std::optional<metal::MTLClearColor> contents() const { return contents_; }
    // Called (on the presenting thread) when a drawable was presented.
    void setContentsObserver(std::function<void()> observer) { observer_ = std::move(observer); }
    void presentContents(const metal::MTLClearColor& colour);

private:
    CAMetalLayer();
    uint64_t id_;
    std::optional<metal::MTLClearColor> contents_;
    std::function<void()> observer_;
};

} // namespace platform::quartz

namespace platform::appkit {

// A layer-hosting NSView: shows its CAMetalLayer composited over the desktop beneath
// it. Linux's window system cannot blend a window into what lies under it, so the view
// takes a picture of the desktop under its window when the first frame arrives while the
// window is not on screen, and paints that picture multiplied by the layer's colour.
// When the window is moved or resized on screen, the picture is taken again for its new
// place (the part it covered comes from the old picture). A picture never takes the
// screen where an overlay is on screen, since the screen shows that overlay's
// brightening there; it takes that overlay's picture instead.
class NSView : public QWidget {
public:
    explicit NSView(cg::CGRect frame, QWidget* parent = nullptr);
    ~NSView() override;

    void setLayer(std::shared_ptr<quartz::CAMetalLayer> layer);
    const std::shared_ptr<quartz::CAMetalLayer>& layer() const { return layer_; }
    void setWantsLayer(bool wants) { wantsLayer_ = wants; }
    bool wantsLayer() const { return wantsLayer_; }
    void setLayerUsesCoreImageFilters(bool uses) { layerUsesCoreImageFilters_ = uses; }
    bool layerUsesCoreImageFilters() const { return layerUsesCoreImageFilters_; }
    void setAutoresizingMask(uint64_t mask) { autoresizingMask_ = mask; }
    uint64_t autoresizingMask() const { return autoresizingMask_; }

    // The picture of the desktop beneath and what the view paints over it (for checks).
    const QImage& backdrop() const { return backdrop_; }
    const QImage& composited() const { return composited_; }

    // The multiply the view performs: each pixel of `beneath` (sRGB) multiplied by the
    // grey level in extended linear sRGB, then encoded back to sRGB (clipped at white).
    static QImage multiplyInLinearLight(const QImage& beneath, double level);

    // The window is about to take `area` (Qt's global coordinates) on screen.
    void windowWillMove(const QRect& area);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void layerPresented();
    void recomposite();
    // The screen's pixels in `area` with the program's windows left out (black where
    // no screen is), and the pictures of the overlays on screen where they are.
    QImage desktopPicture(const QRect& area) const;

    std::shared_ptr<quartz::CAMetalLayer> layer_;
    bool wantsLayer_ = false;
    bool layerUsesCoreImageFilters_ = false;
    uint64_t autoresizingMask_ = 0;
    QImage backdrop_;
    QRect backdropArea_;
    QImage composited_;
    std::shared_ptr<bool> alive_;
};

} // namespace platform::appkit
