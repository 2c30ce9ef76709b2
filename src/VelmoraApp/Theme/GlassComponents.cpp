#include "Theme/GlassComponents.h"

#include "Models/DisplayText.h"
#include "Theme/ElidingLabel.h"
#include "Theme/Formatters.h"
#include "Theme/KeyboardFocus.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProxyStyle>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace velmora::app {

namespace {

void setTextColor(QLabel* label, const QColor& color)
{
    LiquidGlassTheme::setTextColor(label, color);
}

// A click on the track puts the knob under the pointer (Qt's default for the left
// button is a page step, which reads as a control that does nothing) and the drag goes
// on from there. One instance serves every glass slider; the style sheet on top of it
// still draws the slider.
class GlassSliderStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_Slider_AbsoluteSetButtons)
            return Qt::LeftButton;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }

    static QStyle* shared()
    {
        static QPointer<GlassSliderStyle> style;
        if (!style) {
            style = new GlassSliderStyle(QApplication::style()->name());
            style->setParent(qApp);
        }
        return style;
    }
};

// The wheel belongs to the list or page the slider sits in: a slider that took it would
// change a display while the user only meant to scroll past it. The ignored event goes
// on to the parents, so the surrounding scroll area scrolls. The keyboard does move it,
// and its knob wears the focus ring while it has the focus.
class GlassSlider : public QSlider {
public:
    explicit GlassSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent)
    {
        setStyle(GlassSliderStyle::shared());
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void wheelEvent(QWheelEvent* event) override { event->ignore(); }

    void paintEvent(QPaintEvent* event) override
    {
        QSlider::paintEvent(event);
        if (!showsKeyboardFocus(this))
            return;
        QStyleOptionSlider option;
        initStyleOption(&option);
        const QRectF knob = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
        const qreal side = std::min(knob.width(), knob.height());
        const QRectF circle(knob.center() - QPointF(side / 2, side / 2), QSizeF(side, side));
        QPainter painter(this);
        LiquidGlassTheme::paintFocusRing(painter, circle, side / 2);
    }
};

// A column that keeps its content at the top of a taller card. Unlike a layout aligned
// with AlignTop (which sizes itself by its plain size hint), it gives wrapping labels
// the height they need at the card's actual width.
class TopColumnLayout : public QVBoxLayout {
public:
    using QVBoxLayout::QVBoxLayout;
    void setGeometry(const QRect& rect) override
    {
        int height = hasHeightForWidth() ? heightForWidth(rect.width()) : sizeHint().height();
        height = std::min(rect.height(), std::max(height, minimumSize().height()));
        QVBoxLayout::setGeometry(QRect(rect.topLeft(), QSize(rect.width(), height)));
    }
};

} // namespace

void PagePicker::wheelEvent(QWheelEvent* event)
{
    event->ignore();
}

QLabel* makePlainLabel(const QString& text, const QFont& font, const Tint& color, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    setTextColor(label, color.resolve());
    return label;
}

QString connectionKindSymbol(DisplayConnectionKind kind)
{
    switch (kind) {
    case DisplayConnectionKind::builtIn: return QStringLiteral("laptopcomputer");
    case DisplayConnectionKind::external: return QStringLiteral("display");
    case DisplayConnectionKind::virtual_: return QStringLiteral("rectangle.dashed");
    }
    return QStringLiteral("display");
}

ThemeColor connectionKindColor(DisplayConnectionKind kind)
{
    switch (kind) {
    case DisplayConnectionKind::builtIn: return ThemeColor::cyan;
    case DisplayConnectionKind::external: return ThemeColor::blue;
    case DisplayConnectionKind::virtual_: return ThemeColor::purple;
    }
    return ThemeColor::blue;
}

QString connectionKindShortLabel(DisplayConnectionKind kind)
{
    switch (kind) {
    case DisplayConnectionKind::builtIn: return QStringLiteral("内建");
    case DisplayConnectionKind::external: return QStringLiteral("外接");
    case DisplayConnectionKind::virtual_: return QStringLiteral("虚拟");
    }
    return {};
}

// --- GlassCard -------------------------------------------------------------------------

GlassCard::GlassCard(QWidget* parent, qreal cornerRadius, qreal padding, std::optional<Tint> tint)
    : QWidget(parent), layout_(new TopColumnLayout(this)), cornerRadius_(cornerRadius), padding_(padding),
      tint_(std::move(tint))
{
    LiquidGlassTheme::ensureResources();
    const int pad = int(std::lround(padding));
    layout_->setContentsMargins(pad, pad, pad, pad);
    layout_->setSpacing(10);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setAttribute(Qt::WA_TranslucentBackground);
}

void GlassCard::addWidget(QWidget* widget)
{
    layout_->addWidget(widget, 0, Qt::AlignLeft);
}

void GlassCard::setTint(const std::optional<Tint>& tint)
{
    tint_ = tint;
    update();
}

void GlassCard::setBorder(const Tint& color, qreal width)
{
    border_ = color;
    borderWidth_ = width;
    update();
}

void GlassCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    LiquidGlassTheme::paintGlass(painter, QRectF(rect()), cornerRadius_, tint_, border_, borderWidth_);
}

// --- GlassSectionHeader ----------------------------------------------------------------

GlassSectionHeader::GlassSectionHeader(const QString& icon, const QString& title,
                                       const std::optional<QString>& subtitle, const Tint& tint, QWidget* parent)
    : QWidget(parent)
{
    LiquidGlassTheme::ensureResources();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    icon_ = new SymbolView(icon, 13, tint, this);
    icon_->setFixedSize(28, 28);
    icon_->setBackground(tint.opacity(0.14), 8);
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(1);
    column->setContentsMargins(0, 0, 0, 0);
    // Titles may carry a display name: they elide in the middle, keeping what the header
    // is about ("…」串流配置") and a trailing count in sight; subtitles wrap.
    auto* titleLabel = makeElidingLabel(title, LiquidGlassTheme::font(TextStyle::headline), Tint(ThemeColor::primary), this);
    titleLabel->setElideMode(Qt::ElideMiddle);
    title_ = titleLabel;
    subtitle_ = makeWrappingLabel({}, LiquidGlassTheme::font(TextStyle::caption), Tint(ThemeColor::secondary), this);
    column->addWidget(title_);
    column->addWidget(subtitle_);
    row->addLayout(column, 1);
    setSubtitle(subtitle);
}

void GlassSectionHeader::setTitle(const QString& title)
{
    title_->setText(title);
}

void GlassSectionHeader::setSubtitle(const std::optional<QString>& subtitle)
{
    const bool shown = subtitle && !subtitle->isEmpty();
    subtitle_->setText(shown ? *subtitle : QString());
    subtitle_->setVisible(shown);
}

QString GlassSectionHeader::title() const
{
    return title_->text();
}

QString GlassSectionHeader::subtitle() const
{
    return subtitle_->text();
}

bool GlassSectionHeader::isSubtitleShown() const
{
    return !subtitle_->isHidden();
}

// --- TechBadge -------------------------------------------------------------------------

namespace {
constexpr qreal kBadgeIconSize = 9;
constexpr qreal kBadgeTextSize = 10;
constexpr qreal kBadgePadH = 6;
constexpr qreal kBadgePadV = 2.5;
constexpr qreal kBadgeSpacing = 3;
} // namespace

TechBadge::TechBadge(const QString& text, const std::optional<QString>& icon, const Tint& tint, bool prominent,
                     QWidget* parent)
    : QWidget(parent), text_(text), icon_(icon), tint_(tint), prominent_(prominent)
{
    LiquidGlassTheme::ensureResources();
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
}

void TechBadge::set(const QString& text, const std::optional<QString>& icon, const Tint& tint, bool prominent)
{
    if (text == text_ && icon == icon_ && tint == tint_ && prominent == prominent_)
        return;
    const bool sizeChanges = text != text_ || icon.has_value() != icon_.has_value();
    text_ = text;
    icon_ = icon;
    tint_ = tint;
    prominent_ = prominent;
    if (sizeChanges)
        updateGeometry();
    update();
}

void TechBadge::setText(const QString& text)
{
    set(text, icon_, tint_, prominent_);
}

void TechBadge::setIcon(const std::optional<QString>& icon)
{
    set(text_, icon, tint_, prominent_);
}

void TechBadge::setTint(const Tint& tint)
{
    set(text_, icon_, tint, prominent_);
}

void TechBadge::setProminent(bool prominent)
{
    set(text_, icon_, tint_, prominent);
}

QSize TechBadge::sizeHint() const
{
    const QFontMetricsF metrics(LiquidGlassTheme::fontOfSize(kBadgeTextSize, QFont::DemiBold));
    qreal width = metrics.horizontalAdvance(text_) + 2 * kBadgePadH;
    if (icon_)
        width += kBadgeIconSize + 1 + kBadgeSpacing;
    const qreal height = std::max<qreal>(metrics.height(), kBadgeIconSize) + 2 * kBadgePadV;
    return {int(std::ceil(width)), int(std::ceil(height))};
}

void TechBadge::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QColor tintColor = tint_.resolve();
    const QColor primary = LiquidGlassTheme::color(ThemeColor::primary);
    const qreal dim = isEnabled() ? 1.0 : LiquidGlassTheme::kDisabledOpacity;
    auto alpha = [dim](QColor c, qreal a) {
        c.setAlphaF(std::clamp(c.alphaF() * a * dim, 0.0, 1.0));
        return c;
    };
    const QColor content = prominent_ ? alpha(tintColor, 1.0) : alpha(primary, 0.85);
    const QColor fill = prominent_ ? alpha(tintColor, 0.18) : alpha(primary, 0.08);
    const QColor stroke = prominent_ ? alpha(tintColor, 0.32) : alpha(primary, 0.10);

    const QRectF bounds(rect());
    const qreal radius = bounds.height() / 2;
    QPainterPath capsule;
    capsule.addRoundedRect(bounds, radius, radius);
    painter.fillPath(capsule, fill);
    painter.setPen(QPen(stroke, 0.5));
    painter.drawRoundedRect(bounds.adjusted(0.25, 0.25, -0.25, -0.25), radius - 0.25, radius - 0.25);

    qreal x = kBadgePadH;
    if (icon_) {
        painter.setFont(symbolFont(kBadgeIconSize));
        painter.setPen(content);
        painter.drawText(QRectF(x, 0, kBadgeIconSize + 1, bounds.height()), Qt::AlignCenter, symbolText(*icon_));
        x += kBadgeIconSize + 1 + kBadgeSpacing;
    }
    painter.setFont(LiquidGlassTheme::fontOfSize(kBadgeTextSize, QFont::DemiBold));
    painter.setPen(content);
    painter.drawText(QRectF(x, 0, bounds.width() - x, bounds.height()), Qt::AlignVCenter | Qt::AlignLeft, text_);
}

// --- GlassSliderRow --------------------------------------------------------------------

GlassSliderRow::GlassSliderRow(const QString& icon, const QString& title, double minimum, double maximum,
                               std::optional<double> step, Formatter valueFormatter,
                               const std::optional<QString>& badgeText, const Tint& iconTint, QWidget* parent)
    : QWidget(parent), minimum_(minimum), maximum_(std::max(minimum, maximum)), step_(step),
      formatter_(std::move(valueFormatter)), value_(minimum)
{
    LiquidGlassTheme::ensureResources();
    const double span = maximum_ - minimum_;
    if (step_ && *step_ > 0 && std::isfinite(*step_) && span > 0)
        ticks_ = std::clamp(int(std::lround(span / *step_)), 1, 100000);
    else {
        step_.reset();
        ticks_ = 1000; // continuous
    }

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    header->setContentsMargins(0, 0, 0, 0);
    icon_ = new SymbolView(icon, 12, iconTint, this);
    icon_->setFixedWidth(16);
    header->addWidget(icon_, 0, Qt::AlignVCenter);
    title_ = makePlainLabel(title, LiquidGlassTheme::font(TextStyle::caption, QFont::Medium), Tint(ThemeColor::primary),
                            this);
    header->addWidget(title_, 0, Qt::AlignVCenter);
    badge_ = new TechBadge({}, std::nullopt, Tint(ThemeColor::blue), false, this);
    header->addWidget(badge_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    valueLabel_ = makePlainLabel({}, LiquidGlassTheme::monospacedDigits(LiquidGlassTheme::font(TextStyle::caption)),
                                 Tint(ThemeColor::secondary), this);
    valueLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    header->addWidget(valueLabel_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    slider_ = new GlassSlider(this);
    slider_->setRange(0, ticks_);
    // The keys move a step a person sees whatever the row's resolution: 1 % of the range
    // per arrow, 10 % per page key (never less than one of the row's own steps).
    slider_->setSingleStep(std::max(1, int(std::lround(ticks_ / 100.0))));
    slider_->setPageStep(std::max(1, int(std::lround(ticks_ / 10.0))));
    slider_->setFixedHeight(16);
    const GlassPalette p = LiquidGlassTheme::palette();
    const auto primaryAt = [&p](qreal opacity) {
        QColor c = p.primary;
        c.setAlphaF(opacity);
        return LiquidGlassTheme::css(c);
    };
    // Disabled: no accent fill, a fainter groove and a grey knob, so a slider that does
    // nothing never looks like one that does.
    slider_->setStyleSheet(
        QStringLiteral("QSlider::groove:horizontal{height:4px;border-radius:2px;background:%1;}"
                       "QSlider::sub-page:horizontal{height:4px;border-radius:2px;background:%2;}"
                       "QSlider::handle:horizontal{width:14px;height:14px;margin:-5px 0;border-radius:7px;"
                       "background:white;border:0.5px solid rgba(0,0,0,0.25);}"
                       "QSlider::groove:horizontal:disabled{background:%3;}"
                       "QSlider::sub-page:horizontal:disabled{background:%4;}"
                       "QSlider::handle:horizontal:disabled{background:%5;border:0.5px solid %3;}")
            .arg(primaryAt(0.15), LiquidGlassTheme::css(p.accent), primaryAt(0.06),
                 primaryAt(p.dark ? 0.22 : 0.16), primaryAt(p.dark ? 0.4 : 0.14)));
    column->addWidget(slider_);

    connect(slider_, &QSlider::valueChanged, this, [this](int position) {
        value_ = sliderToValue(position);
        updateText();
        emit valueChanged(value_);
    });
    connect(slider_, &QSlider::sliderPressed, this, [this] { emit editingChanged(true); });
    connect(slider_, &QSlider::sliderReleased, this, [this] { emit editingChanged(false); });

    setBadgeText(badgeText);
    setValue(minimum_);
}

namespace {

// The decimal places a number written in decimal needs (0.5 -> 1, 0.05 -> 2, 3 -> 0), at most 9.
int decimalPlaces(double value)
{
    double scaled = std::abs(value);
    for (int places = 0; places < 9; ++places, scaled *= 10)
        if (std::abs(scaled - std::round(scaled)) <= 1e-9 * std::max(1.0, scaled))
            return places;
    return 9;
}

} // namespace

double GlassSliderRow::sliderToValue(int position) const
{
    if (step_) {
        // On the step's decimal grid: 0.5 + 19 × 0.1 is 2.4000000000000004 in binary, but
        // the row shows (and the store should hold) 2.4.
        const double scale = std::pow(10.0, std::max(decimalPlaces(*step_), decimalPlaces(minimum_)));
        return std::min(maximum_, std::round((minimum_ + position * *step_) * scale) / scale);
    }
    return minimum_ + (maximum_ - minimum_) * double(position) / ticks_;
}

int GlassSliderRow::valueToSlider(double value) const
{
    if (!std::isfinite(value) || maximum_ <= minimum_)
        return 0;
    const double clamped = std::clamp(value, minimum_, maximum_);
    return std::clamp(int(std::lround((clamped - minimum_) / (maximum_ - minimum_) * ticks_)), 0, ticks_);
}

void GlassSliderRow::setValue(double value)
{
    value_ = value;
    {
        const QSignalBlocker blocker(slider_);
        slider_->setValue(valueToSlider(value));
    }
    updateText();
}

QString GlassSliderRow::defaultFormat(double value)
{
    return formatPercent(value);
}

void GlassSliderRow::updateText()
{
    valueLabel_->setText(formatter_ ? formatter_(value_) : defaultFormat(value_));
}

QString GlassSliderRow::valueText() const
{
    return valueLabel_->text();
}

void GlassSliderRow::setIcon(const QString& icon)
{
    icon_->setSymbol(icon);
}

void GlassSliderRow::setIconTint(const Tint& tint)
{
    icon_->setTint(tint);
}

void GlassSliderRow::setBadgeText(const std::optional<QString>& badgeText)
{
    const bool shown = badgeText && !badgeText->isEmpty();
    badge_->setText(shown ? *badgeText : QString());
    badge_->setVisible(shown);
}

QString GlassSliderRow::badgeText() const
{
    return badge_->text();
}

bool GlassSliderRow::isBadgeShown() const
{
    return !badge_->isHidden();
}

// --- ServiceStatusNotice ---------------------------------------------------------------

ServiceStatusNotice::ServiceStatusNotice(const QString& icon, const QString& title, const QString& detail,
                                         const Tint& tint, QWidget* parent)
    : QWidget(parent), tint_(tint)
{
    LiquidGlassTheme::ensureResources();
    setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(8);
    auto* symbol = new SymbolView(icon, 12, tint, this);
    symbol->setVerticalOffset(1);
    row->addWidget(symbol, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    title_ = makeWrappingLabel(title, LiquidGlassTheme::font(TextStyle::caption, QFont::DemiBold),
                               Tint(ThemeColor::primary), this);
    detail_ = makeWrappingLabel(detail, LiquidGlassTheme::font(TextStyle::caption2), Tint(ThemeColor::secondary), this);
    column->addWidget(title_);
    column->addWidget(detail_);
    row->addLayout(column, 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

QString ServiceStatusNotice::title() const
{
    return title_->text();
}

QString ServiceStatusNotice::detail() const
{
    return detail_->text();
}

void ServiceStatusNotice::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    LiquidGlassTheme::paintGlass(painter, QRectF(rect()), 12, tint_.opacity(0.15));
}

// --- DisplaySelectorStrip --------------------------------------------------------------

namespace {

// Widths of a chip's name: what it may take, and what it keeps when the strip is short.
constexpr int kChipNameCap = 240;
constexpr int kChipNameFloor = 130;

// The strip's row scrolls sideways, and most mice have only a vertical wheel: a vertical
// turn over the strip moves the row. Once the row is at that end (or fits whole) the
// turn goes on to the page, so the strip never traps the page's scrolling.
class SidewaysScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

protected:
    void wheelEvent(QWheelEvent* event) override
    {
        const QPoint angle = event->angleDelta();
        if (std::abs(angle.y()) <= std::abs(angle.x())) {
            QScrollArea::wheelEvent(event);
            return;
        }
        QScrollBar* bar = horizontalScrollBar();
        const int before = bar->value();
        QCoreApplication::sendEvent(bar, event);
        event->setAccepted(bar->value() != before);
    }
};

} // namespace

DisplaySelectorChip::DisplaySelectorChip(QWidget* parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(8);
    icon_ = new SymbolView({}, 13, Tint(ThemeColor::blue), this);
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(1);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(4);
    // A chip takes the width its name needs, up to a cap; when the strip is short of room
    // the long names give way first, down to a width that still tells them apart. The
    // cut goes in the middle: names of one model differ at their end ("… Bay 02").
    name_ = makeElidingLabel({}, LiquidGlassTheme::font(TextStyle::caption, QFont::DemiBold), Tint(ThemeColor::primary),
                            this, kChipNameFloor);
    name_->setElideMode(Qt::ElideMiddle);
    name_->setMaximumWidth(kChipNameCap);
    star_ = new SymbolView(QStringLiteral("star.fill"), 9, Tint(ThemeColor::yellow), this);
    nameRow->addWidget(name_, 0, Qt::AlignVCenter);
    nameRow->addWidget(star_, 0, Qt::AlignVCenter);
    nameRow->addStretch(1);
    // The kind and resolution line is short and says what tells twins apart: never cut.
    detail_ = makeElidingLabel({}, LiquidGlassTheme::font(TextStyle::caption2), Tint(ThemeColor::secondary), this,
                               QWIDGETSIZE_MAX);
    column->addLayout(nameRow);
    column->addWidget(detail_);
    row->addLayout(column);
    for (QWidget* child : {static_cast<QWidget*>(icon_), static_cast<QWidget*>(name_), static_cast<QWidget*>(star_),
                           static_cast<QWidget*>(detail_)})
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void DisplaySelectorChip::setDisplay(const DisplayInfo& display)
{
    displayID_ = display.id;
    kind_ = display.connectionKind;
    icon_->setSymbol(connectionKindSymbol(kind_));
    name_->setText(oneLineText(display.name));
    setToolTip(plainToolTip(display.name));
    star_->setVisible(display.isMain);
    detail_->setText(connectionKindShortLabel(kind_) + QStringLiteral(" · ") + resolutionSummary(display));
    // The strip reads the chip's size at once (for the row's height and each chip's
    // minimum width). Until its layout is redone, the nested rows answer the sizes of the
    // old texts, and a longer mode line would stay cut at the old width.
    layout()->activate();
    restyle();
}

void DisplaySelectorChip::setSelectedChip(bool selected)
{
    selected_ = selected;
    restyle();
}

void DisplaySelectorChip::restyle()
{
    icon_->setTint(selected_ ? Tint(ThemeColor::accent) : Tint(connectionKindColor(kind_)));
    update();
}

QString DisplaySelectorChip::nameText() const
{
    return name_->text();
}

QString DisplaySelectorChip::shownNameText() const
{
    return name_->shownText();
}

QString DisplaySelectorChip::detailText() const
{
    return detail_->text();
}

QString DisplaySelectorChip::iconName() const
{
    return icon_->symbol();
}

bool DisplaySelectorChip::showsMainStar() const
{
    return !star_->isHidden();
}

void DisplaySelectorChip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const qreal dim = isEnabled() ? 1.0 : LiquidGlassTheme::kDisabledOpacity;
    if (selected_)
        LiquidGlassTheme::paintGlass(painter, QRectF(rect()), 12, Tint(ThemeColor::accent, 0.28 * dim),
                                     Tint(ThemeColor::accent, 0.65 * dim), 1.0);
    else
        LiquidGlassTheme::paintGlass(painter, QRectF(rect()), 12, underMouse() ? std::optional<Tint>(Tint(
                                                                                     ThemeColor::primary, 0.05))
                                                                               : std::nullopt,
                                     Tint(QColor(Qt::transparent)), 0);
    if (showsKeyboardFocus(this))
        LiquidGlassTheme::paintFocusRing(painter, QRectF(rect()), 12);
}

DisplaySelectorStrip::DisplaySelectorStrip(QWidget* parent) : QWidget(parent)
{
    LiquidGlassTheme::ensureResources();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new SidewaysScrollArea(this);
    // A notch moves the row by about half a chip rather than by a text line.
    scroll_->horizontalScrollBar()->setSingleStep(40);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    makeScrollOnly(scroll_);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->viewport()->setAutoFillBackground(false);
    row_ = new QWidget(scroll_);
    row_->setAutoFillBackground(false);
    rowLayout_ = new QHBoxLayout(row_);
    rowLayout_->setContentsMargins(0, 2, 0, 2);
    rowLayout_->setSpacing(8);
    rowLayout_->addStretch(1);
    scroll_->setWidget(row_);
    outer->addWidget(scroll_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void DisplaySelectorStrip::setDisplays(const std::vector<DisplayInfo>& displays)
{
    std::map<uint32_t, DisplaySelectorChip*> kept;
    const std::vector<uint32_t> previousOrder = order_;
    order_.clear();
    for (const DisplayInfo& display : displays) {
        if (kept.count(display.id))
            continue; // one chip per ID
        DisplaySelectorChip* chip = nullptr;
        if (auto it = chips_.find(display.id); it != chips_.end()) {
            chip = it->second;
            chips_.erase(it);
        } else {
            chip = new DisplaySelectorChip(row_);
            connect(chip, &QAbstractButton::clicked, this, [this, chip] {
                const uint32_t id = chip->displayID();
                setSelectedDisplayID(id);
                emit displaySelected(id);
            });
        }
        chip->setDisplay(display);
        chip->setSelectedChip(selected_ && *selected_ == display.id);
        kept[display.id] = chip;
        order_.push_back(display.id);
    }
    // A chip that leaves with the keyboard focus hands it to the first chip that stays
    // (the display a page falls back to): Qt would pass it on to the next control in the
    // focus chain, which on a page may sit far below, and the page's scroll area would
    // scroll that control into view.
    QWidget* focus = window()->focusWidget();
    if (focus && !kept.empty()) {
        for (auto& [id, chip] : chips_) {
            if (chip == focus || chip->isAncestorOf(focus)) {
                kept.at(order_.front())->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
    // Chips of displays that left: out of the layout now, destroyed later.
    for (auto& [id, chip] : chips_) {
        rowLayout_->removeWidget(chip);
        chip->hide();
        chip->deleteLater();
    }
    chips_ = std::move(kept);
    // Re-insert in list order, before the trailing stretch.
    for (size_t i = 0; i < order_.size(); ++i) {
        DisplaySelectorChip* chip = chips_[order_[i]];
        rowLayout_->removeWidget(chip);
        rowLayout_->insertWidget(int(i), chip, 0, Qt::AlignVCenter);
        chip->show();
    }
    int height = 0;
    for (auto& [id, chip] : chips_)
        height = std::max(height, chip->sizeHint().height());
    scroll_->setFixedHeight(height + 4);
    fitChipsToRoom();
    if (order_ != previousOrder)
        revealSelectedChip();
}

void DisplaySelectorStrip::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    fitChipsToRoom();
}

void DisplaySelectorStrip::fitChipsToRoom()
{
    // While every chip fits at its floor, the long names give way so that the row needs
    // no scrolling. Once it must scroll anyway, squeezing buys nothing: each chip keeps
    // the width its name needs (up to the cap) and the row scrolls.
    int floors = 0;
    for (auto& [id, chip] : chips_) {
        chip->setMinimumWidth(0);
        floors += chip->minimumSizeHint().width() + rowLayout_->spacing();
    }
    const bool squeeze = floors <= width();
    for (auto& [id, chip] : chips_)
        chip->setMinimumWidth(squeeze ? 0 : chip->sizeHint().width());
}

void DisplaySelectorStrip::setSelectedDisplayID(std::optional<uint32_t> displayID)
{
    // Pages pass the selection on every refresh; only a new one moves the row, so a
    // refresh never pulls the row away from where the user scrolled it.
    const bool changed = displayID != selected_;
    selected_ = displayID;
    for (auto& [id, chip] : chips_)
        chip->setSelectedChip(selected_ && *selected_ == id);
    if (changed)
        revealSelectedChip();
}

void DisplaySelectorStrip::revealSelectedChip()
{
    // A selection made elsewhere (another page, the menu bar) may belong to a chip
    // scrolled out of sight. The row is laid out on a later turn, so look then.
    QTimer::singleShot(0, this, [this] {
        if (!selected_)
            return;
        if (auto it = chips_.find(*selected_); it != chips_.end() && !it->second->isHidden())
            scroll_->ensureWidgetVisible(it->second, 8, 0);
    });
}

std::vector<DisplaySelectorChip*> DisplaySelectorStrip::chips() const
{
    std::vector<DisplaySelectorChip*> result;
    for (uint32_t id : order_)
        result.push_back(chips_.at(id));
    return result;
}

} // namespace velmora::app
