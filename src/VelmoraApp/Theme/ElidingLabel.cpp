#include "Theme/ElidingLabel.h"

#include <QPainter>
#include <QStyle>

#include <algorithm>

namespace velmora::app {

ElidingLabel::ElidingLabel(QWidget* parent, int minimumWidth) : QLabel(parent), minimumWidth_(minimumWidth)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

QString ElidingLabel::shownText() const
{
    // The first line only: the label is one line whatever the data hold.
    QString line = text();
    const qsizetype nl = line.indexOf(QLatin1Char('\n'));
    if (nl >= 0)
        line = line.left(nl) + QStringLiteral("…");
    return fontMetrics().elidedText(line, elideMode_, contentsRect().width());
}

void ElidingLabel::setElideMode(Qt::TextElideMode mode)
{
    elideMode_ = mode;
    update();
}

QSize ElidingLabel::minimumSizeHint() const
{
    const QSize full = QLabel::minimumSizeHint();
    return {std::min(full.width(), minimumWidth_), full.height()};
}

void ElidingLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    style()->drawItemText(&painter, contentsRect(), int(alignment()) | Qt::TextSingleLine, palette(), isEnabled(),
                          shownText(), foregroundRole());
}

ElidingLabel* makeElidingLabel(const QString& text, const QFont& font, const Tint& color, QWidget* parent,
                             int minimumWidth)
{
    auto* label = new ElidingLabel(parent, minimumWidth);
    label->setText(text);
    label->setFont(font);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color.resolve());
    pal.setColor(QPalette::Text, color.resolve());
    label->setPalette(pal);
    return label;
}

} // namespace velmora::app
