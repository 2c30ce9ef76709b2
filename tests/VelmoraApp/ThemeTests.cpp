// The glass kit: formatters, the components' visible rules, the symbol table.
#include "AppTestMain.h"

#include "MenuBar/MenuBarWidgets.h"
#include "Theme/ElidingLabel.h"
#include "Theme/Formatters.h"
#include "Theme/GlassComponents.h"
#include "Theme/SymbolGlyphs.h"
#include "WheelInput.h"

#include <QClipboard>
#include <QDirIterator>
#include <QFile>
#include <QFontMetrics>
#include <QPainter>
#include <QPushButton>
#include <QRawFont>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSlider>
#include <QStyleHints>
#include <QStyleOptionSlider>
#include <QHBoxLayout>
#include <QLabel>
#include <QTextDocument>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

using namespace velmora;
using namespace velmora::app;

namespace {

DisplayInfo displayWithMode(double refresh)
{
    DisplayInfo d;
    d.id = 7;
    d.name = QStringLiteral("Panel");
    d.bounds = CGRect{{0, 0}, {1512, 982}};
    d.currentMode = DisplayModeInfo(3, 1512, 982, 3024, 1964, refresh, 8, true, 2, true, true, false, 0);
    return d;
}

// A built-in panel and 23 monitors of one model whose names differ only at the end.
std::vector<DisplayInfo> studioWall()
{
    // Every entry starts as a copy of displayWithMode(60), so all 24 share one mode and differ
    // only in id, main flag, connection kind and name. That is why chip 7 (id 8) reads "外接 ·
    // 1512×982 @ 60 Hz".
    std::vector<DisplayInfo> displays;
    for (uint32_t id = 1; id <= 24; ++id) {
        DisplayInfo d = displayWithMode(60);
        d.id = id;
        d.isMain = id == 1;
        d.connectionKind = id == 1 ? DisplayConnectionKind::builtIn : DisplayConnectionKind::external;
        // arg(id, 2, 10, '0') pads to two digits, so id 3 becomes "Bay 03" and id 24 becomes "Bay
        // 24". The names therefore differ only in their last two characters.
        d.name = id == 1 ? QStringLiteral("Built-in Liquid Retina XDR Display")
                         : QStringLiteral("Studio Reference Monitor Bay %1").arg(id, 2, 10, QLatin1Char('0'));
        displays.push_back(d);
    }
    return displays;
}

// A glass control of the kind named, as the pages build it; each kind a page can disable.
QWidget* makeGlassControl(const QString& kind, QWidget* parent)
{
    // Kinds are matched by exact text, suffix or prefix, and any kind not matched falls through to
    // a plain label at the end. The "label" row relies on this fall-through. "content button" also
    // ends in "button", but the focus test builds it itself and never passes it here.
    if (kind == QLatin1String("slider row")) {
        auto* row = new GlassSliderRow(QStringLiteral("timer"), QStringLiteral("OSD 显示时长"), 0.5, 4.0, 0.1, {},
                                       QStringLiteral("DDC"), Tint(ThemeColor::cyan), parent);
        // A value partway along the 0.5–4.0 range gives the track a filled part. The disabled test
        // needs that fill to find accent-coloured pixels while the row is enabled.
        row->setValue(2.5);
        return row;
    }
    if (kind.endsWith(QLatin1String("button"))) {
        auto* button = new QPushButton(QStringLiteral("检查并授权"), parent);
        // Only the prefix decides the variant. "prominent button" gets no tint and a white symbol,
        // "tinted button" gets red for both symbol and style, and "plain button" falls back to the
        // primary colour.
        const bool prominent = kind.startsWith(QLatin1String("prominent"));
        const std::optional<Tint> tint =
            kind.startsWith(QLatin1String("tinted")) ? std::optional(Tint(ThemeColor::red)) : std::nullopt;
        setButtonSymbol(button, QStringLiteral("lock.open.display"),
                        prominent ? Tint(QColor(Qt::white)) : tint.value_or(Tint(ThemeColor::primary)));
        // The style takes the same prominent flag and optional tint that chose the symbol's
        // colour, so symbol and face agree.
        glassButtonStyle(button, prominent, tint);
        return button;
    }
    if (kind == QLatin1String("badge"))
        return new TechBadge(QStringLiteral("HiDPI"), QStringLiteral("sparkles"), Tint(ThemeColor::teal), true, parent);
    if (kind == QLatin1String("section header"))
        return new GlassSectionHeader(QStringLiteral("timer"), QStringLiteral("玻璃态 OSD 浮窗提示 (HUD)"),
                                      QStringLiteral("调节亮度时显示"), Tint(ThemeColor::cyan), parent);
    if (kind == QLatin1String("selected chip")) {
        auto* chip = new DisplaySelectorChip(parent);
        chip->setDisplay(displayWithMode(60));
        chip->setSelectedChip(true);
        return chip;
    }
    if (kind == QLatin1String("picker")) {
        auto* picker = new PagePicker(parent);
        picker->addItems({QStringLiteral("HDMI 1"), QStringLiteral("DisplayPort 1")});
        return picker;
    }
    // The fallback for every other kind: a caption-styled label in the primary colour.
    return makePlainLabel(QStringLiteral("在线显示器: 2 台"), LiquidGlassTheme::font(TextStyle::caption),
                          Tint(ThemeColor::primary), parent);
}

// How far a picture stands out from a plain background: the summed colour distance.
qint64 standOut(const QImage& image, const QColor& background)
{
    // Adds, for each pixel, the absolute differences of red, green and blue from the background;
    // alpha is ignored. A pixel of (10,20,30) on a (0,0,0) background adds 60. The sum is zero
    // only when every pixel has the background's RGB.
    qint64 sum = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            sum += std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                   std::abs(c.blue() - background.blue());
        }
    return sum;
}

// Counts pixels whose summed RGB distance from the colour is at most 24; the comparison adds 1 or
// 0 per pixel. A pixel off by 8 in each channel (24) counts, while one off by 9 in each (27) does
// not.
int pixelsNear(const QImage& image, const QColor& colour)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            count += std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                         std::abs(c.blue() - colour.blue()) <= 24;
        }
    return count;
}

// Compares only the bounding rectangle of the visible region with the full rectangle, so any
// clipping at an edge makes this false.
bool wholeInView(QWidget* w)
{
    return w->visibleRegion().boundingRect() == w->rect();
}

bool outOfView(QWidget* w)
{
    // True only when no part of the widget is visible, e.g. a chip scrolled wholly past the
    // strip's edge.
    return w->visibleRegion().isEmpty();
}

// A page as the settings window holds it: the strip on top of a column that scrolls.
struct StripPage {
    // Owns the content widget after setWidget; strip is a raw pointer to a child of that content,
    // so it lives as long as the page.
    QScrollArea page;
    DisplaySelectorStrip* strip;

    explicit StripPage(const std::vector<DisplayInfo>& displays)
    {
        // Created without a parent; setWidget below hands it to the scroll area, which deletes it
        // with the page.
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        strip = new DisplaySelectorStrip(content);
        column->addWidget(strip);
        auto* tall = new QWidget(content);
        // A 2000-pixel filler under a 500-pixel-high page makes the page itself scrollable, so a
        // wheel turn passed on from the strip shows up as a change in pageScroll().
        tall->setMinimumHeight(2000);
        column->addWidget(tall);
        page.setWidget(content);
        // A resizable widget makes the content follow the viewport's width, so the strip is capped
        // near the 760-pixel page width and 24 chips must scroll sideways inside it.
        page.setWidgetResizable(true);
        page.resize(760, 500);
        strip->setDisplays(displays);
        page.show();
        // Waits until the page is on screen, because visibleRegion(), which wholeInView and
        // outOfView read, is only meaningful for an exposed window.
        QVERIFY(QTest::qWaitForWindowExposed(&page));
    }
    // Zero means the page has not scrolled vertically.
    int pageScroll() const { return page.verticalScrollBar()->value(); }
};

} // namespace

// A Qt Test class: each private slot is one test, and a slot ending in _data supplies the rows
// that the slot of the same name without the suffix fetches with QFETCH.
class ThemeTests : public QObject {
    Q_OBJECT

private slots:
    // Rounding is half away from zero on the percent: 0.125 → 12.5 → "13%" and −0.005 → −0.5 →
    // "-1%". The 0.755 row checks that 75.5 rounds up. Non-finite input and percents beyond int
    // print "--%": 2.2e7 × 100 = 2.2e9 exceeds 2147483647.
    void percentFormatterRoundsAndBounds_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "0%";
        QTest::newRow("half") << 0.5 << "50%";
        QTest::newRow("one") << 1.0 << "100%";
        QTest::newRow("half-up") << 0.125 << "13%";
        QTest::newRow("0.755") << 0.755 << "76%";
        QTest::newRow("negative half away") << -0.005 << "-1%";
        QTest::newRow("nan") << std::nan("") << "--%";
        QTest::newRow("inf") << std::numeric_limits<double>::infinity() << "--%";
        QTest::newRow("huge") << 1e300 << "--%";
        QTest::newRow("beyond int") << 2.2e7 << "--%";
    }
    void percentFormatterRoundsAndBounds()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        // Each row's value goes through formatPercent alone and must match its text exactly.
        QCOMPARE(formatPercent(value), text);
    }

    void sizesTruncateAndBoundNonFiniteValues()
    {
        // Sizes are truncated toward zero, not rounded or floored: 1920.9 gives 1920 and −3.7
        // gives −3, not −4. Each side fails on its own, so NaN and 1e30 both print "--".
        QCOMPARE(formatSize(1920.9, 1080.2), QStringLiteral("1920×1080"));
        QCOMPARE(formatSpacedSize(-3.7, 2), QStringLiteral("-3 × 2"));
        QCOMPARE(formatSize(std::nan(""), 1e30), QStringLiteral("--×--"));
        QCOMPARE(formatTruncatedInteger(59.94), QStringLiteral("59"));
        QCOMPARE(formatTruncatedInteger(-std::numeric_limits<double>::infinity()), QStringLiteral("--"));
    }

    void resolutionSummaryUsesModeOrBounds()
    {
        QCOMPARE(resolutionSummary(displayWithMode(120)), QStringLiteral("1512×982 @ 120 Hz"));
        // A refresh rate of 0 prints "默认" in place of a rate.
        QCOMPARE(resolutionSummary(displayWithMode(0)), QStringLiteral("1512×982 @ 默认"));
        QCOMPARE(resolutionSummary(displayWithMode(59.94)), QStringLiteral("1512×982 @ 59.94 Hz"));
        // A default DisplayInfo is taken to have no mode, so the summary comes from the bounds
        // alone, truncated, with no rate part.
        DisplayInfo bare;
        bare.bounds = CGRect{{0, 0}, {1920.7, 1080.4}};
        QCOMPARE(resolutionSummary(bare), QStringLiteral("1920×1080"));
        bare.bounds = CGRect{{0, 0}, {std::nan(""), 1080}};
        // Only the non-finite width turns into "--"; the finite height still prints.
        QCOMPARE(resolutionSummary(bare), QStringLiteral("--×1080"));
    }

    void keyShortcutsPrintModifiersInFixedOrder_data()
    {
        QTest::addColumn<uint>("code");
        QTest::addColumn<uint>("mods");
        QTest::addColumn<QString>("text");
        // Modifiers always print in the order ⌃⌥⇧⌘ whatever bits are set. Key codes map as the
        // rows show: 11→B, 96→F5, 0→A, 49→Space, 126→↑, 53→⎋. An unnamed code prints as "Key(n)".
        QTest::newRow("ctrl opt B") << 11u << uint(0x40000 | 0x80000) << "⌃⌥B";
        QTest::newRow("shift cmd F5") << 96u << uint(0x20000 | 0x100000) << "⇧⌘F5";
        QTest::newRow("unknown") << 50u << 0u << "Key(50)";
        QTest::newRow("all four") << 0u << uint(0x100000 | 0x20000 | 0x80000 | 0x40000) << "⌃⌥⇧⌘A";
        // The bits 0x10000 and 0x800000 print nothing, leaving just the key name.
        QTest::newRow("other bits ignored") << 49u << uint(0x10000 | 0x800000) << "Space";
        QTest::newRow("arrows") << 126u << 0u << "↑";
        QTest::newRow("escape") << 53u << uint(0x100000) << "⌘⎋";
    }
    void keyShortcutsPrintModifiersInFixedOrder()
    {
        QFETCH(uint, code);
        QFETCH(uint, mods);
        QFETCH(QString, text);
        // Each row's code and mask go through formatKeyShortcut alone and must match its text
        // exactly.
        QCOMPARE(formatKeyShortcut(code, mods), text);
    }

    void keyTableNamesExactlyTheListedCodes()
    {
        // Counts the codes in 0–255 that keyName names; exactly 57 may have names.
        int named = 0;
        for (uint32_t code = 0; code < 256; ++code)
            named += keyName(code).has_value();
        QCOMPARE(named, 57); // the US-layout names the shortcuts show
        // These codes must stay unnamed. 50 is the same code the "unknown" shortcut row prints as
        // "Key(50)".
        for (uint32_t code : {10u, 30u, 33u, 39u, 41u, 42u, 43u, 44u, 47u, 48u, 50u, 51u})
            QVERIFY2(!keyName(code), qPrintable(QString::number(code)));
    }

    void sliderRowShowsValueAndOptionalBadge()
    {
        // Range 0–1 with no step, no formatter and an empty badge text, so the value shows as a
        // percent and no badge is drawn.
        GlassSliderRow row(QStringLiteral("sun.max.fill"), QStringLiteral("亮度"), 0, 1, std::nullopt, {},
                           QString(), Tint(ThemeColor::yellow));
        QSignalSpy spy(&row, &GlassSliderRow::valueChanged);
        for (auto [v, text] : {std::pair{0.0, "0%"}, {0.5, "50%"}, {1.0, "100%"}}) {
            row.setValue(v);
            QCOMPARE(row.valueText(), QString::fromUtf8(text));
        }
        // setValue updates the text and slider but emits nothing; only slider movement reports.
        QCOMPARE(spy.count(), 0); // programmatic updates are not user input
        QVERIFY(!row.isBadgeShown());
        row.setBadgeText(QStringLiteral("硬件 DDC/CI"));
        QVERIFY(row.isBadgeShown());

        // A quarter of the slider's maximum must come back as exactly 0.25 in the signal and "25%"
        // in the text.
        row.slider()->setValue(row.slider()->maximum() / 4); // as the user drags
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toDouble(), 0.25);
        QCOMPARE(row.valueText(), QStringLiteral("25%"));

        // NaN shows "--%" and puts the slider at position 0, its minimum.
        row.setValue(std::nan(""));
        QCOMPARE(row.valueText(), QStringLiteral("--%"));
        QCOMPARE(row.slider()->value(), 0);
    }

    void sliderRowWithStepAndFormatter()
    {
        GlassSliderRow row(QStringLiteral("timer"), QStringLiteral("OSD 显示时长"), 0.5, 4.0, 0.1,
                           [](double v) { return QString::number(v, 'f', 1) + QStringLiteral(" 秒"); }, std::nullopt,
                           Tint(ThemeColor::cyan));
        // With a step the slider counts steps: (4.0 − 0.5) / 0.1 = 35 positions, so its maximum is
        // 35.
        QCOMPARE(row.slider()->maximum(), 35);
        row.setValue(1.4);
        // The formatter replaces the percent text: 1.4 gives "1.4 秒".
        QCOMPARE(row.valueText(), QStringLiteral("1.4 秒"));
        QSignalSpy spy(&row, &GlassSliderRow::valueChanged);
        row.slider()->setValue(35);
        // Position 35 maps back to 0.5 + 35 × 0.1 = 4.0.
        QCOMPARE(spy.at(0).at(0).toDouble(), 4.0);
    }

    // By keyboard: an arrow moves 1 % of the range (at least one of the row's own steps),
    // a page key 10 %, Home and End go to the ends; each move reports like a drag. By
    // mouse: a click on the track puts the knob under the pointer, and a drag goes on
    // from there.
    void sliderRowMovesByKeysAndByAClickOnItsTrack_data()
    {
        QTest::addColumn<double>("minimum");
        QTest::addColumn<double>("maximum");
        QTest::addColumn<double>("step"); // 0: continuous
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("arrow");
        QTest::addColumn<double>("page");
        // The arrow and page columns are the expected moves. With "seconds", 1 % of 3.5 is 0.035,
        // less than the 0.1 step, so an arrow moves 0.1. Its page move is 0.4 rather than 0.35.
        // With "crop", 1 % and 10 % of 0.45 give 0.0045 and 0.045.
        QTest::newRow("level") << 0.0 << 1.0 << 0.0 << 0.6 << 0.01 << 0.1;
        QTest::newRow("gamma") << 0.5 << 2.5 << 0.0 << 1.0 << 0.02 << 0.2;
        QTest::newRow("seconds") << 0.5 << 4.0 << 0.1 << 1.5 << 0.1 << 0.4;
        QTest::newRow("crop") << 0.0 << 0.45 << 0.0 << 0.3 << 0.0045 << 0.045;
    }
    void sliderRowMovesByKeysAndByAClickOnItsTrack()
    {
        QFETCH(double, minimum);
        QFETCH(double, maximum);
        QFETCH(double, step);
        QFETCH(double, start);
        QFETCH(double, arrow);
        QFETCH(double, page);
        // The stage must become the active window before the slider can take keyboard focus.
        QWidget stage;
        auto* layout = new QVBoxLayout(&stage);
        auto* row = new GlassSliderRow(QStringLiteral("timer"), QStringLiteral("行"), minimum, maximum,
                                       step > 0 ? std::optional(step) : std::nullopt, {}, std::nullopt,
                                       Tint(ThemeColor::cyan), &stage);
        layout->addWidget(row);
        stage.resize(360, stage.sizeHint().height());
        stage.show();
        QVERIFY(QTest::qWaitForWindowActive(&stage));
        row->setValue(start);
        QSignalSpy spy(row, &GlassSliderRow::valueChanged);
        QSlider* slider = row->slider();
        QVERIFY(slider->focusPolicy() & Qt::TabFocus);
        slider->setFocus(Qt::TabFocusReason);
        QVERIFY(slider->hasFocus());
        // One thousandth of the range, plus a hair for floating error: 0.001 for "level" and 0.002
        // for "gamma".
        const double tolerance = (maximum - minimum) / 1000 + 1e-9;
        // Presses a key, then checks the value against the expectation and that the last signal
        // carries the same value. A failing QVERIFY here returns only from the lambda, so each
        // call below checks currentTestFailed() and stops the test.
        const auto pressed = [&](Qt::Key key, double expected) {
            QTest::keyClick(slider, key);
            QVERIFY2(std::abs(row->value() - expected) <= tolerance,
                     qPrintable(QStringLiteral("key %1: %2, not %3").arg(key).arg(row->value()).arg(expected)));
            QVERIFY(!spy.isEmpty());
            QCOMPARE(spy.last().at(0).toDouble(), row->value());
        };
        // Each forward move is undone by its opposite, so the next step starts from start again;
        // End and Home then check the two ends.
        pressed(Qt::Key_Right, start + arrow);
        if (QTest::currentTestFailed())
            return;
        pressed(Qt::Key_Left, start);
        if (QTest::currentTestFailed())
            return;
        pressed(Qt::Key_PageUp, start + page);
        if (QTest::currentTestFailed())
            return;
        pressed(Qt::Key_PageDown, start);
        if (QTest::currentTestFailed())
            return;
        pressed(Qt::Key_End, maximum);
        if (QTest::currentTestFailed())
            return;
        pressed(Qt::Key_Home, minimum);
        if (QTest::currentTestFailed())
            return;

        // Where the knob's middle is drawn at `fraction` of the range.
        QStyleOptionSlider option;
        // Describes the slider at its minimum, so the style reports the handle's width and the
        // groove's extent the knob travels over.
        option.initFrom(slider);
        option.orientation = Qt::Horizontal;
        option.minimum = slider->minimum();
        option.maximum = slider->maximum();
        option.sliderPosition = option.sliderValue = slider->minimum();
        const QRect knob = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
        const QRect groove = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, slider);
        // The knob's middle at fraction f is the groove's left, plus half the knob, plus f of the
        // groove width less one knob. With a groove of 300 starting at 0 and a knob of 20, f = 0.3
        // gives 10 + 84 = 94.
        const auto pointAt = [&](double fraction) {
            return QPoint(groove.left() + knob.width() / 2 + int(std::lround(fraction * (groove.width() - knob.width()))),
                          slider->height() / 2);
        };
        // Starting at 60 % means a click at 30 % has to move the knob, not find it already there.
        row->setValue(minimum + 0.6 * (maximum - minimum));
        // A stepped row can land one step off the exact point, so the tolerance is the larger of
        // one step and 1 % of the range: 0.1 for "seconds" and 0.01 for "level".
        const double stepTolerance = std::max(step, (maximum - minimum) * 0.01);
        // The press alone must jump the knob to the pointer, not move it by a page toward it.
        QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, pointAt(0.3));
        QVERIFY2(std::abs(row->value() - (minimum + 0.3 * (maximum - minimum))) <= stepTolerance,
                 qPrintable(QStringLiteral("a click at 30 %: %1").arg(row->value())));
        // The drag goes on from the knob's new place, ending at 80 %.
        QTest::mouseMove(slider, pointAt(0.8));
        QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, pointAt(0.8));
        QVERIFY2(std::abs(row->value() - (minimum + 0.8 * (maximum - minimum))) <= stepTolerance,
                 qPrintable(QStringLiteral("dragged on to 80 %: %1").arg(row->value())));
        QCOMPARE(spy.last().at(0).toDouble(), row->value());
    }

    // Every focusable glass control shows that it holds the keyboard focus.
    void focusedGlassControlsShowTheirFocus_data()
    {
        // These are the focusable kinds. "chip" and "content button" are built in the test itself;
        // the rest come from makeGlassControl.
        QTest::addColumn<QString>("kind");
        for (const char* kind : {"slider row", "plain button", "tinted button", "prominent button", "selected chip",
                                 "chip", "content button"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    void focusedGlassControlsShowTheirFocus()
    {
        QFETCH(QString, kind);
        QWidget stage;
        auto* layout = new QVBoxLayout(&stage);
        layout->setContentsMargins(6, 6, 6, 6);
        // Something else to hold the focus first.
        auto* elsewhere = new QPushButton(QStringLiteral("别处"), &stage);
        layout->addWidget(elsewhere);
        QWidget* control = nullptr;
        if (kind == QLatin1String("chip")) {
            auto* chip = new DisplaySelectorChip(&stage);
            chip->setDisplay(displayWithMode(60));
            control = chip;
        } else if (kind == QLatin1String("content button")) {
            auto* button = new ContentButton(&stage);
            // The button's face is a layout with one label; finishFace() runs after the label is
            // added and before glass is switched on.
            auto* face = new QHBoxLayout(button);
            face->addWidget(new QLabel(QStringLiteral("1920 × 1080"), button));
            button->finishFace();
            button->setGlass(true);
            control = button;
        } else {
            control = makeGlassControl(kind, &stage);
        }
        layout->addWidget(control);
        // At least 240 pixels wide, so narrow controls still leave room round them for a ring.
        stage.resize(std::max(240, stage.sizeHint().width()), stage.sizeHint().height());
        stage.show();
        QVERIFY(QTest::qWaitForWindowActive(&stage));
        QWidget* target = control;
        // For a slider row the inner slider takes the focus, so Tab must reach that rather than
        // the row.
        if (auto* row = qobject_cast<GlassSliderRow*>(control))
            target = row->slider();
        elsewhere->setFocus(Qt::OtherFocusReason);
        QVERIFY(elsewhere->hasFocus());
        // Grabbed while focus is elsewhere, as the reference for the focused picture.
        const QImage unfocused = control->grab().toImage();
        QTest::keyClick(elsewhere, Qt::Key_Tab);
        QVERIFY2(target->hasFocus(), "Tab does not reach the control");
        const QImage focused = control->grab().toImage();
        QCOMPARE(focused.size(), unfocused.size());
        int changed = 0;
        for (int y = 0; y < focused.height(); ++y)
            for (int x = 0; x < focused.width(); ++x) {
                const QColor a = focused.pixelColor(x, y), b = unfocused.pixelColor(x, y);
                // A pixel counts as changed when its summed RGB difference exceeds 60, so faint
                // anti-aliasing shifts are not counted.
                changed += std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 60;
            }
        // A ring round the control (or the knob): far more than a stray pixel or two.
        QVERIFY2(changed >= 30, qPrintable(QStringLiteral("%1 pixels change with the focus").arg(changed)));
        // Saves the focused picture to VELMORA_TEST_BINARY_DIR, or the current directory when that
        // is unset, e.g. "focus-ring-plain-button.png".
        control->grab().save(qEnvironmentVariable("VELMORA_TEST_BINARY_DIR", QStringLiteral(".")) +
                             QStringLiteral("/focus-ring-%1.png").arg(kind).replace(QLatin1Char(' '), QLatin1Char('-')));
    }

    // A wrapping label draws all of its text inside its rectangle, breaking between words
    // and inside a word too long for a line: given the height it asks for at a narrow
    // width, it puts down as much ink as the same text drawn on unbounded lines (a line
    // run past the edge, or one cut at the bottom, loses ink).
    void wrappingLabelDrawsItsWholeText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("words") << QStringLiteral("已重置「Conference Room Projector 会议室投影仪」软件色彩与 Gamma");
        QTest::newRow("cjk run") << QStringLiteral("董事会议室壁挂显示屏北侧主墙超宽屏幕高分辨率专业级色彩管理显示器");
        QTest::newRow("one long word") << QStringLiteral("BoardroomNorthWallUltraWideProfessionalColorManagedReferenceDisplay");
        QTest::newRow("paragraphs") << QStringLiteral("First paragraph of a notice\nSecondParagraphWithoutAnySpaceInIt");
    }
    void wrappingLabelDrawsItsWholeText()
    {
        QFETCH(QString, text);
        // Total alpha over the image, used as the amount of ink drawn.
        const auto ink = [](const QImage& image) {
            qint64 sum = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    sum += qAlpha(image.pixel(x, y));
            return sum;
        };
        WrappingLabel label;
        label.setFont(LiquidGlassTheme::font(TextStyle::caption));
        label.setText(text);
        // Sized to exactly the height the label asks for at 120 pixels, so text cut at the bottom
        // would lose ink.
        label.resize(120, label.heightForWidth(120));
        QImage drawn(label.size(), QImage::Format_ARGB32_Premultiplied);
        drawn.fill(Qt::transparent);
        // Rendered into a transparent image, so only the text's own alpha counts as ink.
        label.render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren);

        // 4000 pixels are taken as wide enough for every row on one line. The ascent moves the
        // first baseline down so glyphs start inside the image, and paragraphs sit two line
        // spacings apart so they cannot overlap.
        QImage whole(4000, 400, QImage::Format_ARGB32_Premultiplied);
        whole.fill(Qt::transparent);
        {
            QPainter painter(&whole);
            painter.setFont(label.font());
            painter.setPen(label.palette().color(QPalette::WindowText));
            const QFontMetricsF metrics(label.font());
            qreal y = metrics.ascent();
            for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
                painter.drawText(QPointF(0, y), paragraph);
                y += metrics.lineSpacing() * 2;
            }
        }
        // Ink within 5 % either way of the unbounded drawing counts as the whole text: over 1.05
        // would mean extra ink, under 0.95 lost ink.
        const double share = double(ink(drawn)) / double(ink(whole));
        QVERIFY2(share > 0.95 && share < 1.05, qPrintable(QStringLiteral("%1 of the ink drawn").arg(share)));
    }

    // A selectable wrapping label (a path with a folder name too long for a line) selects
    // by the mouse over the lines it draws: a drag from the second line's start to past the
    // end selects from there on and draws it highlighted, a double click selects it all,
    // and Ctrl+C puts the selection on the clipboard.
    void wrappingLabelSelectsOverItsDrawnLines()
    {
        WrappingLabel label;
        label.setFont(LiquidGlassTheme::font(TextStyle::caption));
        // The folder name is repeated three times, so at 160 pixels it cannot fit a line and must
        // break inside a word.
        label.setText(QStringLiteral("/home/") + QStringLiteral("SharedDisplayProfilesSyncedFromTheStudio").repeated(3) +
                      QStringLiteral("/Velmora/config.json"));
        label.setSelectable(true);
        label.resize(160, label.heightForWidth(160));
        label.show();
        QVERIFY(QTest::qWaitForWindowExposed(&label));
        // The lines as drawn; more than three shows the long name was broken.
        const QStringList lines = label.linesAt();
        QVERIFY2(lines.size() > 3, qPrintable(lines.join(QLatin1Char('|'))));
        const qreal lineHeight = QFontMetricsF(label.font()).height();
        const auto lineMiddle = [&](int n) { return int((n + 0.5) * lineHeight); };

        QTest::mousePress(&label, Qt::LeftButton, {}, QPoint(0, lineMiddle(1)));
        QTest::mouseMove(&label, QPoint(label.width() / 2, lineMiddle(2)));
        // The move to the bottom-right corner is built by hand with the left button held, so the
        // label sees it as part of the drag.
        QMouseEvent drag(QEvent::MouseMove, QPointF(label.width() - 1, label.height() - 1),
                         label.mapToGlobal(QPointF(label.width() - 1, label.height() - 1)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&label, &drag);
        QTest::mouseRelease(&label, Qt::LeftButton, {}, QPoint(label.width() - 1, label.height() - 1));
        QCOMPARE(label.selection(), label.text().mid(lines.first().size()));
        const QImage picture = label.grab().toImage();
        // Counts pixels in one line's band that exactly equal the palette's highlight colour.
        const auto highlighted = [&](int line) {
            int count = 0;
            const QColor highlight = label.palette().color(QPalette::Highlight);
            for (int y = int(line * lineHeight); y < int((line + 1) * lineHeight); ++y)
                for (int x = 0; x < picture.width(); ++x)
                    count += picture.pixelColor(x, y) == highlight;
            return count;
        };
        // The first line lies before the drag's start, so none of it may be highlighted.
        QCOMPARE(highlighted(0), 0);
        QVERIFY(highlighted(1) > 0);

        // A double click as the window system sends it (press, release, press with the
        // double click, release), then a third press there: the whole text stays selected.
        const QPoint at(5, lineMiddle(0));
        // Click, press, double click and release: the order a window system delivers a double
        // click in.
        QTest::mouseClick(&label, Qt::LeftButton, {}, at);
        QTest::mousePress(&label, Qt::LeftButton, {}, at);
        QTest::mouseDClick(&label, Qt::LeftButton, {}, at);
        QTest::mouseRelease(&label, Qt::LeftButton, {}, at);
        QCOMPARE(label.selection(), label.text());
        // A third press one pixel over, a move and a release must not replace the select-all.
        QTest::mousePress(&label, Qt::LeftButton, {}, at + QPoint(1, 0));
        QTest::mouseMove(&label, QPoint(label.width() / 2, lineMiddle(2)));
        QTest::mouseRelease(&label, Qt::LeftButton, {}, at + QPoint(1, 0));
        QCOMPARE(label.selection(), label.text());
        // Cleared first, so the comparison cannot pass on text left from before.
        QApplication::clipboard()->clear();
        QTest::keyClick(&label, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), label.text());
        // A press long after the double click starts a new selection.
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
        QTest::mouseClick(&label, Qt::LeftButton, {}, at);
        QCOMPARE(label.selection(), QString());
    }

    void headerAndBadgeShowOnlyWhatIsGiven()
    {
        // An empty subtitle is not shown; setting one shows it.
        GlassSectionHeader header(QStringLiteral("display"), QStringLiteral("显示器"), QString(),
                                  Tint(ThemeColor::blue));
        QVERIFY(!header.isSubtitleShown());
        header.setSubtitle(QStringLiteral("副标题"));
        QVERIFY(header.isSubtitleShown());

        TechBadge plain(QStringLiteral("HiDPI"), std::nullopt, Tint(ThemeColor::teal), true);
        TechBadge withIcon(QStringLiteral("HiDPI"), QStringLiteral("sparkles"), Tint(ThemeColor::teal), true);
        // The icon must add width, so a badge with one asks for more room than one without.
        QVERIFY(withIcon.sizeHint().width() > plain.sizeHint().width());
    }

    // A disabled control reads as disabled: drawn on the window's background, it stands
    // out from it markedly less than when enabled (text, symbols, track, knob, badge and
    // selection all dimmed), and a slider keeps no accent-coloured fill.
    void disabledGlassControlsLookDisabled_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char* kind : {"slider row", "plain button", "tinted button", "prominent button", "badge",
                                 "section header", "selected chip", "picker", "label"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    void disabledGlassControlsLookDisabled()
    {
        QFETCH(QString, kind);
        // The theme's background is forced opaque, so the stage fills with a solid colour that
        // standOut can measure against.
        QColor background = LiquidGlassTheme::palette().windowBackground;
        background.setAlpha(255);
        QWidget stage;
        QPalette pal = stage.palette();
        pal.setColor(QPalette::Window, background);
        stage.setPalette(pal);
        stage.setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(&stage);
        layout->setContentsMargins(6, 6, 6, 6);
        QWidget* control = makeGlassControl(kind, &stage);
        layout->addWidget(control);
        stage.resize(std::max(240, stage.sizeHint().width()), stage.sizeHint().height());
        stage.show();
        QVERIFY(QTest::qWaitForWindowExposed(&stage));

        // Both pictures take the whole stage, so dimming anywhere in the control counts.
        const QImage enabled = stage.grab().toImage();
        control->setEnabled(false);
        const QImage disabled = stage.grab().toImage();
        const qint64 before = standOut(enabled, background);
        const qint64 after = standOut(disabled, background);
        QVERIFY(before > 0);
        // Disabled must stand out less than 70 % as much: with before = 1,000,000, after must be
        // under 700,000.
        QVERIFY2(after < before * 0.7,
                 qPrintable(QStringLiteral("disabled stands out %1 of enabled").arg(double(after) / double(before))));
        if (kind == QLatin1String("slider row")) {
            const QColor accent = LiquidGlassTheme::color(ThemeColor::accent);
            // Enabled, the slider row's filled track shows more than 20 accent pixels; disabled,
            // none may remain.
            QVERIFY(pixelsNear(enabled, accent) > 20);
            QCOMPARE(pixelsNear(disabled, accent), 0);
        }
    }

    void selectorStripSelectsPressedChipAndKeepsChipsByID()
    {
        DisplaySelectorStrip strip;
        // An empty list gives no chips.
        strip.setDisplays({});
        QVERIFY(strip.chips().empty());

        DisplayInfo a = displayWithMode(60);
        a.id = 1;
        a.isMain = true;
        a.connectionKind = DisplayConnectionKind::builtIn;
        DisplayInfo b = displayWithMode(60);
        b.id = 2;
        // Without a mode, b's detail comes from its bounds and its virtual kind: "虚拟 · 1920×1080".
        b.currentMode.reset();
        b.bounds = CGRect{{0, 0}, {1920, 1080}};
        b.connectionKind = DisplayConnectionKind::virtual_;
        strip.setDisplays({a, b});
        strip.show();
        const auto chips = strip.chips();
        // No chip is selected until one is pressed.
        QCOMPARE(chips.size(), size_t(2));
        for (auto* chip : chips)
            QVERIFY(!chip->isSelectedChip());
        // The built-in main display gets the laptop icon and the main star.
        QCOMPARE(chips[0]->iconName(), QStringLiteral("laptopcomputer"));
        QVERIFY(chips[0]->showsMainStar());
        QCOMPARE(chips[1]->detailText(), QStringLiteral("虚拟 · 1920×1080"));
        QVERIFY(!chips[1]->showsMainStar());

        QSignalSpy spy(&strip, &DisplaySelectorStrip::displaySelected);
        QTest::mouseClick(chips[1], Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
        // The signal carries the display's id, 2, not the chip's index.
        QCOMPARE(spy.at(0).at(0).toUInt(), 2u);
        QVERIFY(chips[1]->isSelectedChip());
        QTest::mouseClick(chips[1], Qt::LeftButton); // pressing the selected chip again still reports
        QCOMPARE(spy.count(), 2);

        // A list change keeps the chip of a display that stays, and drops the other later.
        QPointer<DisplaySelectorChip> gone = chips[0];
        strip.setDisplays({b});
        // The chip for display 2 is the same object as before, still selected.
        QCOMPARE(strip.chips().front(), chips[1]);
        QVERIFY(strip.chips().front()->isSelectedChip());
        // Chip 0 is not deleted at once; QTRY_VERIFY runs the event loop until it is gone.
        QTRY_VERIFY(gone.isNull());

        // A page that drops the pressed chip's display from inside the press.
        connect(&strip, &DisplaySelectorStrip::displaySelected, &strip, [&strip] { strip.setDisplays({}); });
        QPointer<DisplaySelectorChip> pressed = strip.chips().front();
        QTest::mouseClick(pressed, Qt::LeftButton);
        // The list is empty as soon as the click returns, while the pressed chip is deleted only
        // later.
        QVERIFY(strip.chips().empty());
        QTRY_VERIFY(pressed.isNull());
    }

    // Twins of one model read apart: a row that scrolls anyway gives each chip the room its
    // name needs; a row squeezed to fit cuts long names in the middle, keeping the numbers
    // at the end. Every chip names its display whole in its tooltip.
    void selectorChipsOfManyDisplaysReadApart()
    {
        StripPage rig(studioWall());
        QSet<QString> shown;
        for (DisplaySelectorChip* chip : rig.strip->chips()) {
            // Collected as a set, so two chips with the same shown name would leave fewer than 24.
            shown.insert(chip->shownNameText());
            QTextDocument tip; // a tooltip in rich text, as QToolTip reads it
            tip.setHtml(chip->toolTip());
            // The tooltip is read as rich text, and its plain text must equal the full name.
            QCOMPARE(tip.toPlainText(), chip->nameText());
            // The strip scrolls anyway, so each chip gets room for its whole name.
            QCOMPARE(chip->shownNameText(), chip->nameText());
        }
        QCOMPARE(shown.size(), 24);
        // Chip 7 is display id 8, an external one sharing the common 60 Hz mode.
        QCOMPARE(rig.strip->chips()[7]->detailText(), QStringLiteral("外接 · 1512×982 @ 60 Hz"));

        std::vector<DisplayInfo> three = studioWall();
        // Drops the built-in display, leaving ids 2, 3 and 4; the middle one (id 3) then gets a
        // long name.
        three.erase(three.begin());
        three.resize(3);
        three[1].name = QStringLiteral("Studio Reference Monitor Bay 03 — Colour Grading Suite Left");
        StripPage squeezed(three);
        const auto chips = squeezed.strip->chips();
        int floors = 0;
        for (DisplaySelectorChip* chip : chips)
            floors += chip->minimumSizeHint().width() + 8;
        // Room for the chips at their floors, not at their whole names.
        squeezed.page.resize(squeezed.page.width() - squeezed.strip->width() + floors + 10, 500);
        // Lets the layout apply the new width before visibility is checked.
        QCoreApplication::processEvents();
        QVERIFY(wholeInView(chips.front()));
        QVERIFY(wholeInView(chips.back()));
        // The long middle name is shortened yet keeps its end "Suite Left"; the short one keeps
        // "Bay 02".
        QVERIFY(chips[1]->shownNameText() != chips[1]->nameText());
        QVERIFY2(chips[1]->shownNameText().endsWith(QStringLiteral("Suite Left")), qPrintable(chips[1]->shownNameText()));
        QVERIFY(chips[0]->shownNameText().endsWith(QStringLiteral("Bay 02")));
    }

    // A chip's kind and mode line is never cut, also after the display's mode changed to a
    // longer one, in a row that fits and in one that scrolls.
    void selectorChipDetailStaysWholeAfterAModeChange_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("fits") << 3;
        QTest::newRow("scrolls") << 24;
    }
    void selectorChipDetailStaysWholeAfterAModeChange()
    {
        QFETCH(int, count);
        std::vector<DisplayInfo> displays = studioWall();
        displays.resize(size_t(count));
        // Display id 2 becomes a virtual 8K screen with a short name, so its detail is the chip's
        // widest text.
        DisplayInfo& screen = displays[1];
        screen.connectionKind = DisplayConnectionKind::virtual_;
        screen.name = QStringLiteral("8K"); // the mode line is the chip's widest
        screen.currentMode = DisplayModeInfo(3, 7680, 4320, 7680, 4320, 60, 8, false, 1, true, true, false, 0);
        StripPage rig(displays);
        // Finds, under chip 1, the eliding label whose full text is the chip's detail, looking it
        // up afresh on each call.
        const auto detailOf = [&] {
            for (auto* label : rig.strip->chips()[1]->findChildren<ElidingLabel*>())
                if (label->text() == rig.strip->chips()[1]->detailText())
                    return label;
            return static_cast<ElidingLabel*>(nullptr);
        };
        QCOMPARE(detailOf()->shownText(), QStringLiteral("虚拟 · 7680×4320 @ 60 Hz"));
        // Going from 60 to 120 Hz adds one character to the detail line.
        screen.currentMode = DisplayModeInfo(4, 7680, 4320, 7680, 4320, 120, 8, false, 1, true, true, false, 0);
        rig.strip->setDisplays(displays);
        QCoreApplication::processEvents();
        // After the list is set again and the layout has run, the longer line must still be shown
        // whole.
        QCOMPARE(detailOf()->shownText(), QStringLiteral("虚拟 · 7680×4320 @ 120 Hz"));
    }

    // An ordinary vertical wheel over the strip brings every chip into view; at the end of
    // the row, and over a strip that fits, the wheel scrolls the page as before.
    void verticalWheelOverTheStripReachesEveryChip()
    {
        StripPage rig(studioWall());
        const auto chips = rig.strip->chips();
        QVERIFY(wholeInView(chips.front()));
        // With 24 chips the row is wider than the page, so the last chip starts off screen.
        QVERIFY(outOfView(chips.back()));
        // The pointer rests over the strip; whichever chip is under it gets the turn.
        const QPoint over(20, rig.strip->height() / 2);
        // At most 200 turns, so a strip that never moves fails instead of looping for ever.
        for (int turns = 0; !wholeInView(chips.back()) && turns < 200; ++turns)
            QVERIFY(apptest::turnWheel(rig.strip, over, -1));
        QVERIFY2(wholeInView(chips.back()), "the last chip never came into view");
        QVERIFY(outOfView(chips.front()));
        // While the strip could still move, no turn reached the page.
        QCOMPARE(rig.pageScroll(), 0);
        // At the end the turn goes on to the page; back up, the strip moves first again.
        apptest::turnWheel(rig.strip, over, -1);
        // At the row's end the next downward turn scrolls the page.
        QVERIFY(rig.pageScroll() > 0);
        rig.page.verticalScrollBar()->setValue(0);
        apptest::turnWheel(rig.strip, over, +1);
        // An upward turn moves the strip back first, leaving the page at 0.
        QCOMPARE(rig.pageScroll(), 0);
        QVERIFY(!wholeInView(chips.back()));
        // A tilted wheel scrolls the strip too.
        apptest::turnWheel(rig.strip, over, -1, true);
        QVERIFY(wholeInView(chips.back()));

        std::vector<DisplayInfo> three = studioWall();
        three.resize(3);
        // Three chips fit without scrolling.
        StripPage few(three);
        for (DisplaySelectorChip* chip : few.strip->chips())
            QVERIFY(wholeInView(chip));
        // Over a strip that fits, even a turn over a chip scrolls the page.
        apptest::turnWheel(few.strip->chips().back(), QPoint(5, 5), -1);
        QVERIFY(few.pageScroll() > 0);
    }

    // A display selected elsewhere brings its chip into view.
    void selectingADisplayRevealsItsChip()
    {
        StripPage rig(studioWall());
        DisplaySelectorChip* last = rig.strip->chips().back();
        QVERIFY(outOfView(last));
        // The selection is set from outside, as another part of the app would.
        rig.strip->setSelectedDisplayID(24);
        // QTRY_VERIFY runs the event loop until the reveal has brought the last chip whole into
        // view.
        QTRY_VERIFY(wholeInView(last));
        // The page's refreshes pass the same selection and list again: the row stays where
        // the user turned it.
        const QPoint over(20, rig.strip->height() / 2);
        for (int turn = 0; turn < 3; ++turn)
            apptest::turnWheel(rig.strip, over, +1);
        QVERIFY(!wholeInView(last));
        // The same list and selection passed again must not scroll the row back to chip 24.
        rig.strip->setDisplays(studioWall());
        rig.strip->setSelectedDisplayID(24);
        QCoreApplication::processEvents(); // where a reveal would run
        QVERIFY(!wholeInView(last));
    }

    // Every symbol name the app's sources spell (dotted literals, plus the one-word names
    // the views use) has a glyph in the table, and every glyph of the table exists in the
    // embedded font.
    void everySymbolNameHasAGlyph()
    {
        // Loads the embedded resources before the symbol font is queried below.
        LiquidGlassTheme::ensureResources();
        // One-word names have no dot, so the literal pattern below cannot find them; they are
        // listed by hand.
        QStringList names{QStringLiteral("display"), QStringLiteral("laptopcomputer"), QStringLiteral("trash"),
                          QStringLiteral("power"), QStringLiteral("star"), QStringLiteral("sparkles"),
                          QStringLiteral("checkmark"), QStringLiteral("xmark"), QStringLiteral("gearshape"),
                          QStringLiteral("circle"), QStringLiteral("waveform"), QStringLiteral("timer"),
                          QStringLiteral("keyboard"), QStringLiteral("folder"), QStringLiteral("aspectratio"),
                          QStringLiteral("pin"), QStringLiteral("link"), QStringLiteral("cpu"), QStringLiteral("plus"),
                          QStringLiteral("stethoscope"), QStringLiteral("pianokeys"), QStringLiteral("command"),
                          QStringLiteral("pip")};
        // Matches quoted lowercase names with at least one dotted part, such as
        // "lock.open.display" or "no.such.symbol".
        const QRegularExpression literal(QStringLiteral("\"([a-z][a-z0-9]*(?:\\.[a-z0-9]+)+)\""));
        // Drops names ending in a file extension, such as "config.json", and any containing
        // "velmora", before they are checked as symbols.
        const QRegularExpression notSymbol(
            QStringLiteral("\\.(json|png|qrc|ttf|desktop|svg|ico|txt|plist|conf|cpp|h|md|sh)$|velmora"));
        // The app's sources and the library's window-side ones (the HUD, the XDR overlay,
        // the picture-in-picture toolbar) draw from the same table.
        const std::pair<const char*, QStringList> roots[] = {
            {"/src/VelmoraApp", {"*.cpp", "*.h"}},
            {"/src/PlatformWidgets", {"*.cpp", "*.h"}},
            {"/src/VevozerEdod/Input", {"*.cpp", "*.h"}},
            {"/src/VevozerEdod/Streaming", {"*.cpp", "*.h"}},
            {"/src/VevozerEdod/Hardware", {"XDR*.cpp", "XDR*.h"}},
        };
        for (const auto& [root, filters] : roots) {
            // Walks each root recursively under the source directory given by VELMORA_SOURCE_DIR,
            // reading only files that match its filters.
            QDirIterator it(QStringLiteral(VELMORA_SOURCE_DIR) + QLatin1String(root), filters, QDir::Files,
                            QDirIterator::Subdirectories);
            int files = 0;
            while (it.hasNext()) {
                QFile file(it.next());
                QVERIFY(file.open(QIODevice::ReadOnly));
                ++files;
                const QString text = QString::fromUtf8(file.readAll());
                for (auto match = literal.globalMatch(text); match.hasNext();) {
                    const QString name = match.next().captured(1);
                    if (!notSymbol.match(name).hasMatch())
                        names << name;
                }
            }
            // Each root must yield at least one file, so a root that finds nothing fails instead
            // of passing with nothing checked.
            QVERIFY2(files > 0, root);
        }
        // Duplicates are removed so a missing name is reported once; all missing names are joined
        // in one failure message.
        names.removeDuplicates();
        QStringList missing;
        for (const QString& name : names)
            if (!symbolCodepoint(name))
                missing << name;
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QStringLiteral(", "))));

        // The font as loaded at 24 pixels must be valid and belong to the symbol family, not a
        // fallback.
        const QRawFont raw = QRawFont::fromFont(symbolFont(24));
        QVERIFY(raw.isValid());
        QCOMPARE(raw.familyName(), symbolFontFamily());
        // Every codepoint in the table, and the placeholder's, must be present in that font.
        for (const auto& [name, glyph] : symbolTable())
            QVERIFY2(raw.supportsCharacter(glyph.codepoint), qPrintable(name));
        QVERIFY(raw.supportsCharacter(placeholderGlyph()));
    }

    void unknownSymbolDrawsThePlaceholder()
    {
        // An unknown name resolves to the placeholder glyph rather than to nothing.
        QCOMPARE(symbolGlyph(QStringLiteral("no.such.symbol")), placeholderGlyph());
        const QImage image = symbolPixmap(QStringLiteral("no.such.symbol"), 24, Qt::black).toImage();
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                inked += qAlpha(image.pixel(x, y)) > 0;
        // More than 20 pixels with any alpha at 24 pixels, in black.
        QVERIFY(inked > 20); // visibly drawn, not blank
    }
};

// The class is declared in this .cpp with Q_OBJECT, so its meta-object code comes from the
// ThemeTests.moc included below.
VELMORA_APP_TEST_MAIN(ThemeTests)
#include "ThemeTests.moc"
