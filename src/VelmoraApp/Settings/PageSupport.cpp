/*
 * Shared helpers for the settings pages: choosing the display a page shows, bounded rounding,
 * building the scrolling page frame and its cards, coalescing refresh requests, and showing
 * alerts. RefreshGate is the only stateful piece: `follow` wires a source's named signals to
 * `request`, and `request` queues at most one run of the stored callback per event-loop turn.
 */
#include "Settings/PageSupport.h"

#include "Theme/AlertPresenter.h"
#include "Theme/GlassComponents.h"
#include "Theme/KeyboardFocus.h"

#include <QFrame>
#include <QMetaMethod>
#include <QMetaObject>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace velmora::app {

std::optional<DisplayInfo> pickSelectedDisplay(const std::vector<DisplayInfo>& displays,
                                               std::optional<uint32_t> selectedID)
{
    // With no displays there is nothing to fall back to, so the caller gets nullopt rather than an
    // empty `DisplayInfo`.
    if (displays.empty())
        return std::nullopt;
    if (selectedID) {
        for (const DisplayInfo& d : displays)
            if (d.id == *selectedID)
                return d;
    }
    // A selected ID that matches no display (for example one that was unplugged) falls back to the
    // first display, as does no selection at all.
    return displays.front();
}

std::optional<int64_t> roundHalfAway(double value, int64_t minimum, int64_t maximum)
{
    if (!std::isfinite(value))
        return std::nullopt;
    // `std::round` sends halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    const double r = std::round(value);
    // The bounds are compared as doubles before the cast, so a value such as 1e30 yields nullopt
    // instead of reaching the integer conversion.
    if (r < static_cast<double>(minimum) || r > static_cast<double>(maximum))
        return std::nullopt;
    return static_cast<int64_t>(r);
}

PageFrame makePageFrame(QWidget* page)
{
    PageFrame frame;
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    frame.scroll = new QScrollArea(page);
    frame.scroll->setObjectName(QStringLiteral("pageScroll"));
    // A resizable widget keeps the content as wide as the viewport; with the horizontal bar off,
    // cards lay out to the visible width.
    frame.scroll->setWidgetResizable(true);
    frame.scroll->setFrameShape(QFrame::NoFrame);
    frame.scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    frame.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    makeScrollOnly(frame.scroll);
    frame.content = new QWidget;
    frame.content->setObjectName(QStringLiteral("pageContent"));
    frame.column = new QVBoxLayout(frame.content);
    frame.column->setContentsMargins(20, 20, 20, 20);
    frame.column->setSpacing(16);
    // Top alignment keeps the cards packed at the top when they are shorter than the viewport.
    frame.column->setAlignment(Qt::AlignTop);
    // The content is made without a parent; `setWidget` hands it to the scroll area.
    frame.scroll->setWidget(frame.content);
    // The page erases behind its translucent cards itself: when the content moves (a
    // banner above appears, a card grows) no stale pixels stay behind.
    page->setAutoFillBackground(true);
    frame.scroll->viewport()->setAutoFillBackground(true);
    outer->addWidget(frame.scroll);
    return frame;
}

GlassCard* makePageCard(QWidget* parent, const QString& objectName)
{
    auto* card = new GlassCard(parent, 20, 14, std::nullopt);
    card->setObjectName(objectName);
    return card;
}

RefreshGate::RefreshGate(std::function<void()> refresh, QObject* parent)
    : QObject(parent), refresh_(std::move(refresh))
{
}

void RefreshGate::follow(QObject* source, std::initializer_list<const char*> signalSignatures)
{
    if (!source)
        return;
    // The gate's own `request()` slot, looked up once and reused for every signal connected below.
    const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("request()"));
    for (const char* signature : signalSignatures) {
        const int index = source->metaObject()->indexOfSignal(signature);
        // A signature the source does not declare gives -1 and is skipped silently;
        // `UniqueConnection` keeps a repeated `follow` from doubling the refreshes.
        if (index >= 0)
            connect(source, source->metaObject()->method(index), this, slot, Qt::UniqueConnection);
    }
}

void RefreshGate::request()
{
    // Any further request before the queued call runs folds into it.
    if (pending_)
        return;
    pending_ = true;
    // The flag is cleared before `refresh_` runs, so a request made during the refresh queues one
    // more run. With `this` as the context, the queued call is dropped if the gate is destroyed
    // first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            pending_ = false;
            refresh_();
        },
        Qt::QueuedConnection);
}

void showPageAlert(QWidget* page, const QString& title, const QString& message)
{
    alertPresenter().present(page, title, message);
}

} // namespace velmora::app
