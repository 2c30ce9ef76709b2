#pragma once
// The arrangement page: a header card (reset, apply), a canvas of the online displays
// that the user drags (edges snap, guide lines show), and the inspector of the selected
// display (typed origin, mirroring, main display). Edits stay drafts until "应用排列".
#include "Settings/ArrangementLogic.h"

#include <QPixmap>
#include <QWidget>

#include <map>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace velmora {
class DisplayCoordinator;
}

namespace velmora::app {

class ArrangementCanvasView;
class GlassCard;
class RefreshGate;
class ServiceStatusNotice;

// The grid background: a faint fill and a 24-point grid.
void paintCanvasGridBackground(QPainter& painter, const QRectF& rect);

class ArrangementCanvas : public QWidget {
    Q_OBJECT
public:
    ArrangementCanvas(ArrangementCanvasView& page, QWidget* parent);
    QSize sizeHint() const override { return {640, 360}; }
    // The layout the canvas is drawn with: fitted to the drafts, except while a box is
    // pressed, when it keeps the layout the press found.
    CanvasLayout currentLayout() const;

    // What the last paint drew of each box: the room its lines may take (inside the
    // border, below the strip), the rectangle of every line drawn, top to bottom, and of
    // each name (one per display the box stands for) and the size and origin lines the
    // line as shown (`drawn` false when the box was too low for it).
    struct DrawnLine {
        QString whole;
        FittedBoxLine shown;
        QRectF rect;
        bool drawn = false;
    };
    struct DrawnBox {
        uint32_t displayID = 0;        // the display a drag moves: a mirror set's source
        std::vector<uint32_t> members; // that display, then the displays mirroring it
        QRectF box;
        QRectF room;
        int linesOffered = 0;
        std::vector<QRectF> lines;
        std::vector<DrawnLine> names;
        DrawnLine size;
        DrawnLine origin;
    };
    const std::vector<DrawnBox>& drawnBoxes() const { return drawn_; }
    // The tooltip of the box at `pos`: the whole of each name, size or origin line the
    // box shows cut or had no room for; empty when nothing there is missing.
    QString toolTipAt(QPointF pos) const;

    // The boxes in the order the arrow keys step through them: left to right by their
    // display's origin, then top to bottom (a mirror set counts once, by its source).
    std::vector<CanvasBox> boxesInKeyOrder() const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // The backdrop and grid change only with the size or the palette; painted once into
    // this, a drag's repaint is a single blit under the boxes.
    const QPixmap& backdrop();

    const QPixmap& kindPixmap(const QString& symbol, const QColor& color);

    ArrangementCanvasView& page_;
    QPixmap backdrop_;
    std::map<std::pair<QString, QRgb>, QPixmap> kindPixmaps_;
    QRgb backdropKey_ = 0;
    std::vector<DrawnBox> drawn_;
    std::optional<uint32_t> pressed_;
    // What a click without a drag selects: the member of a mirror set whose name it hit.
    uint32_t tapped_ = 0;
    QPointF pressPos_;
    bool dragging_ = false;
    std::optional<CanvasLayout> heldLayout_;
};

class ArrangementCanvasView : public QWidget {
    Q_OBJECT
public:
    explicit ArrangementCanvasView(DisplayCoordinator& coordinator, QWidget* parent = nullptr);
    // A focused origin field loses the focus while the base class tears the children
    // down; its commit must not run on the page's destroyed drafts.
    ~ArrangementCanvasView() override;

    const DraftOrigins& draftOrigins() const { return draftOrigins_; }
    const DraftOrigins& dragStartOrigin() const { return dragStartOrigin_; }
    std::optional<double> activeSnapX() const { return activeSnapX_; }
    std::optional<double> activeSnapY() const { return activeSnapY_; }
    const std::optional<QString>& alertMessage() const { return alertMessage_; }
    std::vector<DisplayInfo> activeDisplays() const;
    std::optional<DisplayInfo> selectedDisplay() const;
    ArrangementCanvas* canvas() const { return canvas_; }

    void resetDraftsFromDisplays();
    // The drag steps, as the canvas reports them (translation in canvas points).
    void tapDisplay(uint32_t displayID);
    void dragChanged(uint32_t displayID, QPointF translation);
    void dragEnded(uint32_t displayID);
    // A typed origin of the inspector (limited to the 32-bit range).
    void commitTypedOrigin(uint32_t displayID, std::optional<int64_t> x, std::optional<int64_t> y);

    void applyArrangement();
    void applyMirror(const DisplayInfo& display, uint32_t targetID);
    void setMain(const DisplayInfo& display);

    void refreshNow();
    // The scale of the layout the canvas was last drawn with.
    double lastScale() const { return lastScale_; }

private:
    friend class ArrangementCanvas;
    void refresh();
    void updateInspector();
    void onDisplaysChanged();
    void showAlert(const QString& message);

    DisplayCoordinator& coordinator_;
    RefreshGate* gate_;
    DraftOrigins draftOrigins_;
    DraftOrigins dragStartOrigin_;
    std::optional<double> activeSnapX_;
    std::optional<double> activeSnapY_;
    std::optional<QString> alertMessage_;
    std::vector<DisplayInfo> lastDisplays_;
    double lastScale_ = 0.1;

    QPushButton* applyButton_;
    ServiceStatusNotice* notice_;
    ArrangementCanvas* canvas_;
    GlassCard* inspectorCard_;
    QLabel* inspectorName_;
    QLabel* inspectorLine_;
    QLineEdit* xField_;
    QLineEdit* yField_;
    QComboBox* mirrorPicker_;
    QPushButton* mainButton_;
    std::optional<uint32_t> inspected_;
};

} // namespace velmora::app
