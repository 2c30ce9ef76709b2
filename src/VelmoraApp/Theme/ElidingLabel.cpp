/*
 * Implements two plain-text labels whose minimum width is set by the label, not by its text.
 * ElidingLabel flattens its text with oneLineText and elides it to the contents width; painting
 * and the hover tooltip both use that same result. WrappingLabel sends all of its measuring,
 * painting and hit testing through layoutText. Its selection, kept as two text positions (anchor_,
 * cursor_), therefore lines up with the drawn lines. Its mouse, key and menu handlers act only
 * once the label is selectable; otherwise they pass to QLabel.
 */
#include "Theme/ElidingLabel.h"

#include "Models/DisplayText.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleHints>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace velmora::app {

namespace {

void setTextColor(QLabel* label, const Tint& color)
{
    LiquidGlassTheme::setTextColor(label, color.resolve());
}

} // namespace

// --- ElidingLabel ----------------------------------------------------------------------

ElidingLabel::ElidingLabel(QWidget* parent, int minimumWidth) : QLabel(parent), minimumWidth_(minimumWidth)
{
    // Plain text, so markup in the data shows as typed; no word wrap, because the label draws a
    // single line itself.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ElidingLabel::setElideMode(Qt::TextElideMode mode)
{
    if (mode == elideMode_)
        return;
    elideMode_ = mode;
    update();
}

QString ElidingLabel::shownText() const
{
    // Elides the flattened text to the contents rect, so margins count: a label 100 px wide with 4
    // px contents margins on each side elides to 92 px.
    return fontMetrics().elidedText(oneLineText(text()), elideMode_, contentsRect().width());
}

bool ElidingLabel::isElided() const
{
    // Compares with the flattened text because shownText never holds line breaks; comparing with
    // text() would report a multi-line text as elided even when it fits.
    return shownText() != oneLineText(text());
}

QSize ElidingLabel::sizeHint() const
{
    // As a plain label sizes the text on one line (QLabel would count the data's line breaks).
    const QString line = oneLineText(text());
    if (line == text())
        return QLabel::sizeHint();
    // Measures the flattened line in a large box, then adds twice margin() and the contents
    // margins, never going below minimumSize().
    const QRect text = fontMetrics().boundingRect(QRect(0, 0, 2000, 2000), Qt::AlignLeft | Qt::AlignTop, line);
    const QMargins m = contentsMargins();
    const int extra = 2 * margin();
    return QSize(text.width() + extra + m.left() + m.right(), text.height() + extra + m.top() + m.bottom())
        .expandedTo(minimumSize());
}

QSize ElidingLabel::minimumSizeHint() const
{
    const QSize full = sizeHint();
    // Lets a layout shrink the label to minimumWidth_ (40 by default) while keeping one line's
    // height; a text narrower than that asks only for its own width, so a 25 px text gives 25.
    return {std::min(full.width(), minimumWidth_), full.height()};
}

bool ElidingLabel::event(QEvent* event)
{
    // What the "…" hides is one hover away; a tooltip set by the owner wins.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        if (isElided())
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), plainToolTip(text()), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QLabel::event(event);
}

void ElidingLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    // TextSingleLine keeps the drawing on one line, and the same shownText() feeds isElided, so
    // what is drawn and whether a tooltip appears stay in step.
    style()->drawItemText(&painter, contentsRect(), int(alignment()) | Qt::TextSingleLine, palette(), isEnabled(),
                          shownText(), foregroundRole());
}

QString plainToolTip(const QString& text)
{
    if (text.isEmpty())
        return {}; // no tooltip at all
    // The pre-wrap style keeps runs of spaces as typed, and escaping turns "<b>" into literal
    // text; line breaks are flattened first, so the tip is one paragraph.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + oneLineText(text).toHtmlEscaped() +
           QStringLiteral("</p>");
}

ElidingLabel* makeElidingLabel(const QString& text, const QFont& font, const Tint& color, QWidget* parent,
                               int minimumWidth)
{
    auto* label = new ElidingLabel(parent, minimumWidth);
    label->setText(text);
    label->setFont(font);
    setTextColor(label, color);
    return label;
}

// --- WrappingLabel ---------------------------------------------------------------------

namespace {

// The narrowest a wrapping label asks for: a few characters.
constexpr int kWrappingMinimumChars = 4;

// Lays `text` out in lines of `width`, paragraph by paragraph ("\n" ends one): at word
// boundaries, and anywhere inside a word longer than a line. Answers the height taken.
// `starts` gets each paragraph's position in the text.
qreal layoutText(const QString& text, const QFont& font, qreal width, Qt::Alignment alignment,
                 std::vector<std::unique_ptr<QTextLayout>>* layouts, QStringList* lines,
                 std::vector<int>* starts = nullptr)
{
    // Only the horizontal part of the alignment applies to the lines; layOutAsDrawn handles
    // vertical placement.
    QTextOption option(alignment & Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    qreal y = 0;
    int start = 0;
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        if (starts)
            starts->push_back(start);
        // Each paragraph's start skips the "\n" it was split at, so for "ab\ncd" the starts are 0
        // and 3.
        start += int(paragraph.size()) + 1;
        auto layout = std::make_unique<QTextLayout>(paragraph, font);
        layout->setTextOption(option);
        layout->beginLayout();
        for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
            // Widths below 1, as when the margins are wider than the label, are clamped to 1 so
            // layout still produces lines.
            line.setLineWidth(std::max<qreal>(width, 1));
            // Lines stack across all paragraphs from y = 0, so the running y is each next line's
            // top and, at the end, the total height.
            line.setPosition(QPointF(0, y));
            y += line.height();
            if (lines)
                *lines << paragraph.mid(line.textStart(), line.textLength());
        }
        layout->endLayout();
        // Layouts are kept only for callers that draw or hit-test; callers that only measure pass
        // nullptr and the layout is dropped.
        if (layouts)
            layouts->push_back(std::move(layout));
    }
    return y;
}

} // namespace

WrappingLabel::WrappingLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QStringList WrappingLabel::linesAt(int width) const
{
    const QMargins m = contentsMargins();
    const int inner = (width < 0 ? this->width() : width) - m.left() - m.right() - 2 * margin();
    QStringList lines;
    layoutText(text(), font(), inner, alignment(), nullptr, &lines);
    return lines;
}

int WrappingLabel::heightForWidth(int width) const
{
    const QMargins m = contentsMargins();
    const int inner = width - m.left() - m.right() - 2 * margin();
    const qreal height = layoutText(text(), font(), inner, alignment(), nullptr, nullptr);
    // Rounds the fractional layout height up, then adds the vertical margins back: three lines of
    // 15.5 px give 47 plus margins.
    return int(std::ceil(height)) + m.top() + m.bottom() + 2 * margin();
}

QSize WrappingLabel::sizeHint() const
{
    // Shaped as a plain wrapping label shapes itself: at most about 80 characters wide,
    // and narrower (half, then a quarter) while that still leaves only a few lines.
    const QFontMetrics metrics(font());
    const QMargins m = contentsMargins();
    const int frame = m.left() + m.right() + 2 * margin();
    int widest = 0;
    for (const QString& paragraph : text().split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(paragraph) + 1);
    const int lineSpacing = metrics.lineSpacing();
    int width = std::min(widest, metrics.averageCharWidth() * 80);
    const auto heightAt = [&](int w) { return heightForWidth(w + frame) - m.top() - m.bottom() - 2 * margin(); };
    // With an 8 px average character the cap is 640. A text that takes under four lines there and
    // is wider than 320 narrows to 320. If it then takes under two lines and is wider than 160, it
    // narrows to 160.
    if (heightAt(width) < 4 * lineSpacing && width > metrics.averageCharWidth() * 80 / 2)
        width = metrics.averageCharWidth() * 80 / 2;
    if (heightAt(width) < 2 * lineSpacing && width > metrics.averageCharWidth() * 80 / 4)
        width = metrics.averageCharWidth() * 80 / 4;
    // Never wider than the unwrapped text, so a short label asks only for its own width.
    width = std::min(width, widest);
    return {width + frame, heightForWidth(width + frame)};
}

QSize WrappingLabel::minimumSizeHint() const
{
    const QSize hint = sizeHint();
    const QMargins m = contentsMargins();
    const int frame = m.left() + m.right() + 2 * margin();
    // Four average characters plus the frame, unless the preferred width is already smaller.
    const int narrowest = fontMetrics().averageCharWidth() * kWrappingMinimumChars + frame;
    // One line's height (the tallest fallback font of the text included).
    return {std::min(hint.width(), narrowest), heightForWidth(QWIDGETSIZE_MAX)};
}

namespace {

// The text laid out as the label draws it, and where its first line starts.
QPointF layOutAsDrawn(const WrappingLabel& label, std::vector<std::unique_ptr<QTextLayout>>* layouts,
                             std::vector<int>* starts)
{
    // Same inset as heightForWidth (contents rect less margin() on each side), so painting and hit
    // testing use the lines that sizing measured.
    const QRect area = label.contentsRect().adjusted(label.margin(), label.margin(), -label.margin(), -label.margin());
    const qreal height = layoutText(label.text(), label.font(), area.width(), label.alignment(), layouts, nullptr, starts);
    qreal top = area.top();
    // Vertical alignment moves the block only when there is spare height; a block taller than the
    // area stays at the top.
    if (label.alignment() & Qt::AlignVCenter)
        top += std::max<qreal>(0, (area.height() - height) / 2);
    else if (label.alignment() & Qt::AlignBottom)
        top += std::max<qreal>(0, area.height() - height);
    return {qreal(area.left()), top};
}

} // namespace

void WrappingLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // A style sheet's background and border, as a plain label draws them.
    drawFrame(&painter);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    std::vector<std::unique_ptr<QTextLayout>> layouts;
    std::vector<int> starts;
    const QPointF origin = layOutAsDrawn(*this, &layouts, &starts);
    // The ends are clamped to the text because setText can shorten the text after a selection was
    // made.
    const int from = std::clamp(std::min(anchor_, cursor_), 0, int(text().size()));
    const int to = std::clamp(std::max(anchor_, cursor_), 0, int(text().size()));
    QTextCharFormat selected;
    selected.setBackground(palette().brush(QPalette::Highlight));
    selected.setForeground(palette().brush(QPalette::HighlightedText));
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        QList<QTextLayout::FormatRange> selection;
        const int start = starts[i];
        const int end = start + int(layouts[i]->text().size());
        // Each paragraph gets the overlapping part of the selection in its own positions: with
        // starts 0 and 3 for "ab\ncd" and selection 1..4, the first gets offset 1 length 1, the
        // second offset 0 length 1.
        if (from < to && from < end && to > start)
            selection.append({std::max(from, start) - start, std::min(to, end) - std::max(from, start), selected});
        layouts[i]->draw(&painter, origin, selection);
    }
}

void WrappingLabel::setSelectable(bool selectable)
{
    selectable_ = selectable;
    anchor_ = cursor_ = 0;
    // A click gives it the focus Ctrl+C needs; it is no Tab stop, as a selectable QLabel.
    setFocusPolicy(selectable ? Qt::ClickFocus : Qt::NoFocus);
    setCursor(selectable ? Qt::IBeamCursor : Qt::ArrowCursor);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    update();
}

QString WrappingLabel::selection() const
{
    const int from = std::clamp(std::min(anchor_, cursor_), 0, int(text().size()));
    const int to = std::clamp(std::max(anchor_, cursor_), 0, int(text().size()));
    return text().mid(from, to - from);
}

void WrappingLabel::selectAll()
{
    anchor_ = 0;
    cursor_ = int(text().size());
    update();
}

int WrappingLabel::positionAt(const QPointF& point) const
{
    std::vector<std::unique_ptr<QTextLayout>> layouts;
    std::vector<int> starts;
    const QPointF origin = layOutAsDrawn(*this, &layouts, &starts);
    const QPointF at = point - origin;
    // The line at that height; above the first one is its start, below the last its end.
    if (layouts.empty() || at.y() < 0)
        return 0;
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        for (int n = 0; n < layouts[i]->lineCount(); ++n) {
            const QTextLine line = layouts[i]->lineAt(n);
            // Lines are tried top to bottom; the first whose bottom lies below the point takes it,
            // and xToCursor maps x within that paragraph, offset by the paragraph's start.
            if (at.y() < line.rect().bottom())
                return starts[i] + line.xToCursor(at.x());
        }
    }
    return int(text().size());
}

void WrappingLabel::copySelection(QClipboard::Mode mode) const
{
    const QString chosen = selection();
    QClipboard* clipboard = QGuiApplication::clipboard();
    // An empty selection copies nothing, so a plain click never clears the clipboard; the
    // selection clipboard is skipped where the platform has none.
    if (chosen.isEmpty() || (mode == QClipboard::Selection && !clipboard->supportsSelection()))
        return;
    clipboard->setText(chosen, mode);
}

void WrappingLabel::mousePressEvent(QMouseEvent* event)
{
    if (!selectable_ || event->button() != Qt::LeftButton)
        return QLabel::mousePressEvent(event);
    // A third press soon after a double click, where it was, is a triple click: it keeps
    // the whole text selected (as a selectable label's does) rather than starting anew.
    const QPointF moved = event->position() - doubleClickAt_;
    tripleClick_ = sinceDoubleClick_.isValid()
        && sinceDoubleClick_.elapsed() < QGuiApplication::styleHints()->mouseDoubleClickInterval()
        && moved.manhattanLength() < QGuiApplication::styleHints()->startDragDistance();
    // Every press resets the timer, so a fourth press starts a fresh selection.
    sinceDoubleClick_.invalidate();
    if (tripleClick_) {
        selectAll();
        copySelection(QClipboard::Selection);
        event->accept();
        return;
    }
    // A plain press collapses the selection at the pressed position, which becomes the anchor of a
    // drag.
    anchor_ = cursor_ = positionAt(event->position());
    update();
    event->accept();
}

void WrappingLabel::mouseMoveEvent(QMouseEvent* event)
{
    if (!selectable_ || !(event->buttons() & Qt::LeftButton))
        return QLabel::mouseMoveEvent(event);
    if (tripleClick_) {
        event->accept();
        return;
    }
    cursor_ = positionAt(event->position());
    update();
    event->accept();
}

void WrappingLabel::mouseReleaseEvent(QMouseEvent* event)
{
    if (!selectable_ || event->button() != Qt::LeftButton)
        return QLabel::mouseReleaseEvent(event);
    // Release ends the triple-click state and puts the selection, if any, into the selection
    // clipboard.
    tripleClick_ = false;
    copySelection(QClipboard::Selection);
    event->accept();
}

void WrappingLabel::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (!selectable_ || event->button() != Qt::LeftButton)
        return QLabel::mouseDoubleClickEvent(event);
    sinceDoubleClick_.start();
    doubleClickAt_ = event->position();
    selectAll();
    copySelection(QClipboard::Selection);
    event->accept();
}

void WrappingLabel::keyPressEvent(QKeyEvent* event)
{
    if (selectable_ && event->matches(QKeySequence::Copy)) {
        copySelection(QClipboard::Clipboard);
        event->accept();
    } else if (selectable_ && event->matches(QKeySequence::SelectAll)) {
        selectAll();
        event->accept();
    } else {
        QLabel::keyPressEvent(event);
    }
}

void WrappingLabel::contextMenuEvent(QContextMenuEvent* event)
{
    if (!selectable_)
        return QLabel::contextMenuEvent(event);
    // The two entries of a selectable QLabel's menu, in Qt's own words.
    QMenu menu(this);
    QAction* copy = menu.addAction(QCoreApplication::translate("QWidgetTextControl", "&Copy"),
                                   this, [this] { copySelection(QClipboard::Clipboard); });
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(!selection().isEmpty());
    menu.addSeparator();
    QAction* all = menu.addAction(QCoreApplication::translate("QWidgetTextControl", "Select All"), this,
                                  [this] { selectAll(); });
    all->setShortcut(QKeySequence::SelectAll);
    all->setEnabled(!text().isEmpty());
    menu.exec(event->globalPos());
}

WrappingLabel* makeWrappingLabel(const QString& text, const QFont& font, const Tint& color, QWidget* parent)
{
    auto* label = new WrappingLabel(parent);
    label->setText(text);
    label->setFont(font);
    setTextColor(label, color);
    return label;
}

} // namespace velmora::app
