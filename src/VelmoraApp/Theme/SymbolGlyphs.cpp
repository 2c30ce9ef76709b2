#include "Theme/SymbolGlyphs.h"

#include <QAbstractButton>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace velmora::app {

const std::map<QString, SymbolGlyph>& symbolTable()
{
    // Symbol name -> Material Icons glyph. Where the font has no close match (the
    // lettered circles of the colour gains) the nearest shape stands in and the caller's
    // tint tells them apart.
    static const std::map<QString, SymbolGlyph> table{
        {QStringLiteral("arrow.clockwise"), {"refresh", 0xE5D5}},
        {QStringLiteral("arrow.counterclockwise"), {"replay", 0xE042}},
        {QStringLiteral("arrow.down.circle"), {"arrow_circle_down", 0xF181}},
        {QStringLiteral("arrow.left.and.right"), {"swap_horiz", 0xE8D4}},
        {QStringLiteral("arrow.left.to.line"), {"first_page", 0xE5DC}},
        {QStringLiteral("arrow.triangle.2.circlepath"), {"sync", 0xE627}},
        {QStringLiteral("arrow.up.and.down"), {"swap_vert", 0xE8D5}},
        {QStringLiteral("arrow.up.left.and.arrow.down.right"), {"open_in_full", 0xF1CE}},
        {QStringLiteral("arrow.up.to.line"), {"vertical_align_top", 0xE25A}},
        {QStringLiteral("aspectratio"), {"aspect_ratio", 0xE85B}},
        {QStringLiteral("b.circle.fill"), {"circle", 0xEF4A}},
        {QStringLiteral("bolt.fill"), {"flash_on", 0xE3E7}},
        {QStringLiteral("bolt.slash"), {"flash_off", 0xE3E6}},
        {QStringLiteral("cable.connector"), {"cable", 0xEFE6}},
        {QStringLiteral("camera.filters"), {"photo_filter", 0xE43B}},
        {QStringLiteral("checkmark"), {"check", 0xE5CA}},
        {QStringLiteral("checkmark.circle.fill"), {"check_circle", 0xE86C}},
        {QStringLiteral("checkmark.shield.fill"), {"verified_user", 0xE8E8}},
        {QStringLiteral("chevron.down"), {"expand_more", 0xE5CF}},
        {QStringLiteral("chevron.up"), {"expand_less", 0xE5CE}},
        {QStringLiteral("circle"), {"radio_button_unchecked", 0xE836}},
        {QStringLiteral("circle.dashed"), {"blur_circular", 0xE3A2}},
        {QStringLiteral("circle.dotted.circle"), {"filter_tilt_shift", 0xE3E2}},
        {QStringLiteral("circle.lefthalf.filled"), {"contrast", 0xEB37}},
        {QStringLiteral("circle.righthalf.filled"), {"tonality", 0xE427}},
        {QStringLiteral("command"), {"keyboard_command_key", 0xEAE7}},
        {QStringLiteral("cpu"), {"memory", 0xE322}},
        {QStringLiteral("display"), {"monitor", 0xEF5B}},
        {QStringLiteral("display.2"), {"desktop_windows", 0xE30C}},
        {QStringLiteral("display.trianglebadge.exclamationmark"), {"desktop_access_disabled", 0xE99D}},
        {QStringLiteral("doc.on.doc"), {"content_copy", 0xE14D}},
        {QStringLiteral("doc.plaintext"), {"article", 0xEF42}},
        {QStringLiteral("doc.text"), {"description", 0xE873}},
        {QStringLiteral("doc.text.magnifyingglass"), {"find_in_page", 0xE880}},
        {QStringLiteral("exclamationmark.shield.fill"), {"gpp_maybe", 0xF014}},
        {QStringLiteral("exclamationmark.triangle.fill"), {"warning", 0xE002}},
        {QStringLiteral("eyedropper.halffull"), {"colorize", 0xE3B8}},
        {QStringLiteral("folder"), {"folder", 0xE2C7}},
        {QStringLiteral("folder.badge.gearshape"), {"snippet_folder", 0xF1C7}},
        {QStringLiteral("g.circle.fill"), {"circle", 0xEF4A}},
        {QStringLiteral("gearshape"), {"settings", 0xE8B8}},
        {QStringLiteral("gearshape.2.fill"), {"settings_suggest", 0xF05E}},
        {QStringLiteral("info.circle"), {"info_outline", 0xE88F}},
        {QStringLiteral("info.circle.fill"), {"info", 0xE88E}},
        {QStringLiteral("keyboard"), {"keyboard", 0xE312}},
        {QStringLiteral("laptopcomputer"), {"laptop_mac", 0xE320}},
        {QStringLiteral("link"), {"link", 0xE157}},
        {QStringLiteral("list.bullet.rectangle"), {"view_list", 0xE8EF}},
        {QStringLiteral("list.dash.header.rectangle"), {"list_alt", 0xE0EE}},
        {QStringLiteral("lock.fill"), {"lock", 0xE897}},
        {QStringLiteral("lock.open.display"), {"lock_open", 0xE898}},
        {QStringLiteral("paintpalette.fill"), {"palette", 0xE40A}},
        {QStringLiteral("pause.circle"), {"pause_circle_outline", 0xE036}},
        {QStringLiteral("pianokeys"), {"piano", 0xE521}},
        {QStringLiteral("pin"), {"push_pin", 0xF10D}},
        {QStringLiteral("pin.fill"), {"push_pin", 0xF10D}},
        {QStringLiteral("pip"), {"picture_in_picture", 0xE8AA}},
        {QStringLiteral("pip.enter"), {"picture_in_picture_alt", 0xE911}},
        {QStringLiteral("pip.exit"), {"cancel_presentation", 0xE0E9}},
        {QStringLiteral("pip.fill"), {"picture_in_picture", 0xE8AA}},
        {QStringLiteral("play.circle.fill"), {"play_circle", 0xE1C4}},
        {QStringLiteral("plus"), {"add", 0xE145}},
        {QStringLiteral("plus.circle.fill"), {"add_circle", 0xE147}},
        {QStringLiteral("plus.rectangle.on.rectangle"), {"library_add", 0xE02E}},
        {QStringLiteral("power"), {"power_settings_new", 0xE8AC}},
        {QStringLiteral("r.circle.fill"), {"circle", 0xEF4A}},
        {QStringLiteral("rectangle.3.group"), {"dashboard", 0xE871}},
        {QStringLiteral("rectangle.badge.plus"), {"add_to_queue", 0xE05C}},
        {QStringLiteral("rectangle.dashed"), {"crop_free", 0xE3C2}},
        {QStringLiteral("rectangle.inset.filled"), {"featured_video", 0xE06E}},
        {QStringLiteral("rectangle.on.rectangle"), {"filter_none", 0xE3E0}},
        {QStringLiteral("rectangle.on.rectangle.angled"), {"flip_to_front", 0xE883}},
        {QStringLiteral("rectangle.on.rectangle.slash"), {"layers_clear", 0xE53C}},
        {QStringLiteral("rectangle.stack.fill"), {"layers", 0xE53B}},
        {QStringLiteral("rotate.right"), {"rotate_right", 0xE41A}},
        {QStringLiteral("slider.horizontal.3"), {"tune", 0xE429}},
        {QStringLiteral("sparkles"), {"auto_awesome", 0xE65F}},
        {QStringLiteral("sparkles.rectangle.stack"), {"auto_awesome_motion", 0xE661}},
        {QStringLiteral("sparkles.tv"), {"live_tv", 0xE639}},
        {QStringLiteral("speaker.slash.fill"), {"volume_off", 0xE04F}},
        {QStringLiteral("speaker.wave.2.fill"), {"volume_up", 0xE050}},
        {QStringLiteral("square.and.arrow.down"), {"download", 0xF090}},
        {QStringLiteral("square.and.arrow.up"), {"ios_share", 0xE6B8}},
        {QStringLiteral("star"), {"star_border", 0xE83A}},
        {QStringLiteral("star.circle"), {"stars", 0xE8D0}},
        {QStringLiteral("star.fill"), {"star", 0xE838}},
        {QStringLiteral("stethoscope"), {"medical_services", 0xF109}},
        {QStringLiteral("stop.circle.fill"), {"stop_circle", 0xEF71}},
        {QStringLiteral("sun.max"), {"light_mode", 0xE518}},
        {QStringLiteral("sun.max.fill"), {"wb_sunny", 0xE430}},
        {QStringLiteral("sun.max.trianglebadge.exclamationmark"), {"flare", 0xE3E4}},
        {QStringLiteral("sun.min"), {"brightness_low", 0xE1AD}},
        {QStringLiteral("thermometer.medium"), {"thermostat", 0xF076}},
        {QStringLiteral("timer"), {"timer", 0xE425}},
        {QStringLiteral("trash"), {"delete", 0xE872}},
        {QStringLiteral("waveform"), {"graphic_eq", 0xE1B8}},
        {QStringLiteral("waveform.path"), {"timeline", 0xE922}},
        {QStringLiteral("xmark"), {"close", 0xE5CD}},
        {QStringLiteral("xmark.circle"), {"highlight_off", 0xE888}},
    };
    return table;
}

std::optional<char32_t> symbolCodepoint(const QString& name)
{
    const auto& table = symbolTable();
    const auto it = table.find(name);
    if (it == table.end())
        return std::nullopt;
    return it->second.codepoint;
}

char32_t placeholderGlyph()
{
    return 0xF1C0; // help_center: a question mark in a box
}

char32_t symbolGlyph(const QString& name)
{
    return symbolCodepoint(name).value_or(placeholderGlyph());
}

QString symbolText(const QString& name)
{
    const char32_t glyph = symbolGlyph(name);
    return QString::fromUcs4(&glyph, 1);
}

QString symbolFontFamily()
{
    LiquidGlassTheme::ensureResources();
    static const QString family = [] {
        const QStringList families = QFontDatabase::applicationFontFamilies(
            QFontDatabase::addApplicationFont(QStringLiteral(":/velmora/theme/fonts/MaterialIcons-Regular.ttf")));
        return families.isEmpty() ? QStringLiteral("Material Icons") : families.first();
    }();
    return family;
}

QFont symbolFont(qreal pixelSize)
{
    QFont font(symbolFontFamily());
    font.setPixelSize(std::max(1, int(std::lround(pixelSize))));
    font.setStyleStrategy(QFont::NoFontMerging); // a missing glyph must not come from another font
    return font;
}

QPixmap symbolPixmap(const QString& name, qreal pixelSize, const QColor& color, qreal devicePixelRatio)
{
    const int side = std::max(1, int(std::ceil(pixelSize)));
    QPixmap pixmap(QSize(side, side) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setFont(symbolFont(pixelSize));
    painter.setPen(color);
    painter.drawText(QRectF(0, 0, side, side), Qt::AlignCenter, symbolText(name));
    return pixmap;
}

QIcon symbolIcon(const QString& name, const Tint& tint, qreal pixelSize)
{
    QIcon icon;
    QColor disabled = tint.resolve();
    disabled.setAlphaF(disabled.alphaF() * 0.4);
    for (const qreal dpr : {1.0, 2.0}) {
        icon.addPixmap(symbolPixmap(name, pixelSize, tint.resolve(), dpr), QIcon::Normal);
        icon.addPixmap(symbolPixmap(name, pixelSize, disabled, dpr), QIcon::Disabled);
    }
    return icon;
}

void setButtonSymbol(QAbstractButton* button, const QString& name, const Tint& tint, qreal pixelSize)
{
    if (!button)
        return;
    button->setIcon(symbolIcon(name, tint, pixelSize));
    const int side = int(std::ceil(pixelSize));
    button->setIconSize(QSize(side, side));
    button->setProperty("velmoraSymbol", name);
}

SymbolView::SymbolView(const QString& name, qreal pixelSize, const Tint& tint, QWidget* parent)
    : QWidget(parent), name_(name), pixelSize_(pixelSize), tint_(tint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolView::setSymbol(const QString& name)
{
    if (name == name_)
        return;
    name_ = name;
    update();
}

void SymbolView::setTint(const Tint& tint)
{
    if (tint == tint_)
        return;
    tint_ = tint;
    update();
}

void SymbolView::setPixelSize(qreal pixelSize)
{
    pixelSize_ = pixelSize;
    updateGeometry();
    update();
}

void SymbolView::setBackground(const std::optional<Tint>& background, qreal cornerRadius)
{
    if (background == background_ && cornerRadius == cornerRadius_)
        return;
    background_ = background;
    cornerRadius_ = cornerRadius;
    update();
}

void SymbolView::setVerticalOffset(qreal dy)
{
    verticalOffset_ = dy;
    update();
}

QSize SymbolView::sizeHint() const
{
    const int side = int(std::ceil(pixelSize_ + 2));
    return {side, side + int(std::ceil(verticalOffset_))};
}

void SymbolView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (background_) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
        painter.fillPath(path, background_->resolve());
    }
    painter.setFont(symbolFont(pixelSize_));
    painter.setPen(tint_.resolve());
    painter.drawText(QRectF(rect()).translated(0, verticalOffset_), Qt::AlignCenter, symbolText(name_));
}

} // namespace velmora::app
