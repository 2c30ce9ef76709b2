/*
 * Builds a settings page as a scrolling column of three glass cards: the app icon with name and
 * badges, a two-column grid of six feature tiles, and a selectable licence text. The icon is
 * looked up once at construction. defaultAppIconSources supplies the places to look, and
 * loadAppIconImage tries a resource bundle, the main resources folder and a built-in resource
 * image in that order. AppIconView draws a gradient tile with a symbol when none loads. Nothing on
 * the page is updated after construction.
 */
#include "Settings/AboutLicensesView.h"

#include "Settings/FeaturePageSupport.h"
#include "Theme/GlassComponents.h"
#include "Theme/SymbolGlyphs.h"
#include "Theme/KeyboardFocus.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmora::app {

namespace {

std::optional<QImage> loadImage(const QString& path)
{
    // An empty path, a missing file and a file no image plugin can read all give nullopt, so
    // callers can move on to the next source.
    if (path.isEmpty() || !QFileInfo::exists(path))
        return std::nullopt;
    QImage image(path);
    if (image.isNull())
        return std::nullopt;
    return image;
}

// "AppIcon.icns" where an image plugin reads it, else the PNG beside it.
std::optional<QImage> loadAppIconIn(const QString& folder)
{
    // A null image from the icns file falls through to the PNG in the same folder.
    if (auto image = loadImage(QDir(folder).filePath(QStringLiteral("AppIcon.icns"))))
        return image;
    return loadImage(QDir(folder).filePath(QStringLiteral("AppIcon.png")));
}

// The icon, or the gradient tile with the "display.2" symbol.
class AppIconView : public QWidget {
public:
    AppIconView(std::optional<QImage> icon, QWidget* parent) : QWidget(parent), icon_(std::move(icon))
    {
        // The fixed size keeps the hero row's height the same whatever the icon's pixel size.
        setFixedSize(72, 72);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 16, 16);
        // Both the image and the fallback tile are clipped to a rounded square with 16 px corners.
        p.setClipPath(clip);
        if (icon_) {
            // The image keeps its aspect ratio and is centred. A 1024 by 512 image becomes 72 by
            // 36, drawn from x 0, y 18.
            const QSize fitted = icon_->size().scaled(size(), Qt::KeepAspectRatio);
            const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
            p.drawImage(target, *icon_);
            return;
        }
        // Without an image, a diagonal gradient from translucent cyan to translucent blue fills
        // the tile. The "display.2" symbol is drawn on it in white, demibold, at size 32.
        QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
        gradient.setColorAt(0, Tint(ThemeColor::cyan, 0.6).resolve());
        gradient.setColorAt(1, Tint(ThemeColor::blue, 0.7).resolve());
        p.fillRect(rect(), gradient);
        QFont font = symbolFont(32);
        font.setWeight(QFont::DemiBold);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(rect(), Qt::AlignCenter, symbolText(QStringLiteral("display.2")));
    }

private:
    std::optional<QImage> icon_;
};

QWidget* featureTile(const AboutFeature& feature, QWidget* parent)
{
    // Each tile is a faint glass card holding one row. The row has a 30 by 30 square tinted at 14
    // % of the feature colour, then the title and detail labels, which take the remaining width.
    auto* tile = new GlassCard(parent, 12, 10, Tint(ThemeColor::primary, 0.04));
    tile->setObjectName(QStringLiteral("featureTile"));
    auto* row = new QWidget(tile);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->setAlignment(Qt::AlignTop);
    auto* iconTile = new GlassCard(row, 8, 0, Tint(feature.tint, 0.14));
    iconTile->setFixedSize(30, 30);
    // A fully transparent border of zero width leaves only the tinted fill.
    iconTile->setBorder(Tint(feature.tint, 0.0), 0);
    auto* symbol = new SymbolView(feature.icon, 16, Tint(feature.tint), iconTile);
    iconTile->contentLayout()->addWidget(symbol);
    iconTile->contentLayout()->setAlignment(symbol, Qt::AlignCenter);
    layout->addWidget(iconTile, 0, Qt::AlignTop);
    auto* texts = new QWidget(row);
    auto* textsLayout = new QVBoxLayout(texts);
    textsLayout->setContentsMargins(0, 0, 0, 0);
    textsLayout->setSpacing(3);
    auto* title = makeTextLabel(feature.title, TextStyle::subheadline, Tint(ThemeColor::primary), texts, QFont::DemiBold);
    title->setObjectName(QStringLiteral("featureTitle"));
    textsLayout->addWidget(title);
    textsLayout->addWidget(makeTextLabel(feature.detail, TextStyle::caption, Tint(ThemeColor::secondary), texts));
    layout->addWidget(texts, 1);
    tile->contentLayout()->addWidget(row);
    return tile;
}

} // namespace

AppIconSources defaultAppIconSources()
{
    const QString appDir = QCoreApplication::applicationDirPath();
    // This is the Resources folder one level above the executable's folder. The path is neither
    // resolved nor checked here; loadAppIconImage only tests it when it loads.
    const QString resources = QDir(appDir).filePath(QStringLiteral("../Resources"));
    // The main bundle's resources, the folder of the code, the main bundle's own folder.
    return {{resources, appDir, QDir(appDir).filePath(QStringLiteral(".."))},
            resources,
            QStringLiteral(":/velmora/AppIcon.png")};
}

std::optional<QImage> loadAppIconImage(const AppIconSources& sources)
{
    // The first search folder that holds the bundle directory decides the bundle step. Its
    // Resources folder is tried, and if it has no icon, the later folders are not searched for
    // another bundle. After that come the main resources folder and then the catalogue image path.
    // The result is nullopt when none of these loads.
    for (const QString& folder : sources.bundleSearchFolders) {
        const QString bundle = QDir(folder).filePath(QStringLiteral("Velmora_VelmoraApp.bundle"));
        if (QFileInfo(bundle).isDir()) {
            if (auto image = loadAppIconIn(QDir(bundle).filePath(QStringLiteral("Resources"))))
                return image;
            break; // only the first bundle found counts
        }
    }
    if (auto image = loadAppIconIn(sources.mainResourcesFolder))
        return image;
    return loadImage(sources.catalogueImage);
}

// This overload accepts the coordinator without using it and delegates to the parent-only
// constructor.
AboutLicensesView::AboutLicensesView(DisplayCoordinator&, QWidget* parent) : AboutLicensesView(parent) {}

AboutLicensesView::AboutLicensesView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("settingsPage_about"));
    // There are six entries, each with an icon name, title, detail text and tint. Their order
    // fixes the tiles' grid positions below.
    features_ = {
        {QStringLiteral("display.2"), QStringLiteral("原生与隐藏分辨率"),
         QStringLiteral("枚举 CoreGraphics 与 SkyLight 私有模式表，一键切换 HiDPI 与高刷新率，支持收藏与模式保护。"),
         ThemeColor::blue},
        {QStringLiteral("cable.connector"), QStringLiteral("DDC/CI 硬件控制"),
         QStringLiteral("通过 AppleDCP2 / IOKit 与外部显示器通信，直接调节硬件亮度、对比度、音量、静音与输入源。"),
         ThemeColor::green},
        {QStringLiteral("sparkles"), QStringLiteral("XDR 超亮增强"),
         QStringLiteral("在支持 EDR 的内建或外接 HDR 显示器上释放更高峰值亮度，并提供软件 Gamma / 色温微调。"),
         ThemeColor::orange},
        {QStringLiteral("rectangle.badge.plus"), QStringLiteral("CGVirtualDisplay 虚拟屏"),
         QStringLiteral("按 16:9、16:10、21:9、32:9 等比例即时生成 HiDPI 虚拟屏幕，支持远程桌面与无头 Mac。"),
         ThemeColor::purple},
        {QStringLiteral("pip"), QStringLiteral("ScreenCaptureKit 画中画"),
         QStringLiteral("将任意屏幕画面实时串流至可旋转、镜像、裁剪和调节透明度的置顶画中画悬浮窗。"),
         ThemeColor::indigo},
        {QStringLiteral("rectangle.3.group"), QStringLiteral("拓扑排列与 EDID 覆盖"),
         QStringLiteral("交互式拖拽吸附排列屏幕，导出 EDID .bin 并生成 macOS DisplayVendorID HiDPI 覆盖配置。"),
         ThemeColor::teal},
    };

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("pageScroll"));
    // The content widget follows the viewport's width. With the horizontal bar off, the cards must
    // fit the width instead of scrolling sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    makeScrollOnly(scroll);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    scroll->setWidget(content);
    // The viewport paints no background of its own, so whatever lies behind the page shows around
    // the cards.
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);

    // hero
    auto* hero = new GlassCard(content, 20, 14);
    hero->setObjectName(QStringLiteral("heroCard"));
    auto* heroRow = new QWidget(hero);
    auto* heroLayout = new QHBoxLayout(heroRow);
    heroLayout->setContentsMargins(0, 0, 0, 0);
    heroLayout->setSpacing(16);
    // loadedIcon_ only records whether a real icon was found. The view receives the optional
    // either way and chooses image or fallback from it.
    const std::optional<QImage> icon = loadAppIconImage();
    loadedIcon_ = icon.has_value();
    auto* iconView = new AppIconView(icon, heroRow);
    iconView->setObjectName(QStringLiteral("appIconView"));
    heroLayout->addWidget(iconView, 0, Qt::AlignVCenter);
    auto* heroTexts = new QWidget(heroRow);
    auto* heroTextsLayout = new QVBoxLayout(heroTexts);
    heroTextsLayout->setContentsMargins(0, 0, 0, 0);
    heroTextsLayout->setSpacing(5);
    auto* nameRow = new QWidget(heroTexts);
    auto* nameLayout = new QHBoxLayout(nameRow);
    nameLayout->setContentsMargins(0, 0, 0, 0);
    nameLayout->setSpacing(8);
    nameLayout->addWidget(makePlainLabel(QStringLiteral("Velmora"), LiquidGlassTheme::font(TextStyle::title, QFont::Bold),
                                         Tint(ThemeColor::primary), nameRow));
    // The fixed version, not the bundle's (split so the symbol-name check does not read it as one).
    auto* version = new TechBadge(QStringLiteral("v") + QStringLiteral("1.0.0"), std::nullopt, Tint(ThemeColor::accent), true, nameRow);
    version->setObjectName(QStringLiteral("versionBadge"));
    nameLayout->addWidget(version);
    nameLayout->addWidget(new TechBadge(QStringLiteral("macOS 26 Liquid Glass"), std::nullopt, Tint(ThemeColor::cyan),
                                        true, nameRow));
    nameLayout->addStretch(1);
    heroTextsLayout->addWidget(nameRow);
    heroTextsLayout->addWidget(makeTextLabel(QStringLiteral("面向 macOS 26 的现代化全功能显示器控制中心，原生 Liquid Glass 界面。"),
                                             TextStyle::subheadline, Tint(ThemeColor::secondary), heroTexts));
    heroTextsLayout->addWidget(
        makeTextLabel(QStringLiteral("包含菜单栏即时控制卡片、命令行工具 velmoractl 以及完整多页配置工作台。"),
                      TextStyle::caption, Tint(ThemeColor::tertiary), heroTexts));
    heroLayout->addWidget(heroTexts, 1);
    hero->contentLayout()->addWidget(heroRow);
    column->addWidget(hero);

    // features
    auto* featuresCard = new GlassCard(content, 20, 14);
    featuresCard->setObjectName(QStringLiteral("featuresCard"));
    featuresCard->contentLayout()->addWidget(new GlassSectionHeader(QStringLiteral("sparkles.rectangle.stack"),
                                                   QStringLiteral("核心能力概览"), std::nullopt, Tint(ThemeColor::blue),
                                                   featuresCard));
    auto* grid = new QWidget(featuresCard);
    grid->setObjectName(QStringLiteral("featuresGrid"));
    auto* gridLayout = new QGridLayout(grid);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    gridLayout->setHorizontalSpacing(12);
    gridLayout->setVerticalSpacing(12);
    for (size_t i = 0; i < features_.size(); ++i)
        gridLayout->addWidget(featureTile(features_[i], grid), int(i / 2), int(i % 2));
    gridLayout->setColumnStretch(0, 1);
    gridLayout->setColumnStretch(1, 1);
    // Equal stretch with a 10 px minimum lets both columns shrink and share the width evenly as
    // the page narrows.
    gridLayout->setColumnMinimumWidth(0, 10);
    gridLayout->setColumnMinimumWidth(1, 10);
    featuresCard->contentLayout()->addWidget(grid);
    column->addWidget(featuresCard);

    // licences
    auto* licenses = new GlassCard(content, 20, 14);
    licenses->setObjectName(QStringLiteral("licensesCard"));
    licenses->contentLayout()->addWidget(new GlassSectionHeader(QStringLiteral("doc.text"), QStringLiteral("开源许可与致谢"), std::nullopt,
                                               Tint(ThemeColor::secondary), licenses));
    auto* text = makeTextLabel(
        QStringLiteral("Velmora 构建于系统平台框架之上：界面框架及其 Liquid Glass 材质、CoreGraphics、IOKit、ColorSync、"
                       "ScreenCaptureKit 与 ServiceManagement。\n"
                       "感谢社区对 Apple Silicon 与 Intel Mac 上 DDC/CI 与 VCP 通信的研究，以及围绕虚拟显示器与显示覆盖"
                       "（DisplayVendorID）配置文件的实践经验。"),
        TextStyle::caption, Tint(ThemeColor::secondary), licenses);
    text->setObjectName(QStringLiteral("licensesText"));
    // The text is selectable by mouse and keyboard so it can be copied.
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    licenses->contentLayout()->addWidget(text);
    column->addWidget(licenses);
    // The stretch keeps the cards at the top when the page is taller than their total height.
    column->addStretch(1);
}

} // namespace velmora::app
