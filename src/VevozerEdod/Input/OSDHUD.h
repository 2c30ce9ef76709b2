#pragma once
// The on-screen HUD's observable state (symbol, title, optional level) and the view that
// draws it: a capsule with the symbol on the left, the title and, for levels, the
// percentage and a bar on the right.
#include "PlatformWidgets/AppKitWindows.h"

#include <QObject>
#include <QString>
#include <QWidget>

#include <optional>

namespace velmora {

class OSDHUDState : public QObject {
    Q_OBJECT
public:
    explicit OSDHUDState(QObject* parent = nullptr);

    const QString& symbol() const { return symbol_; }
    const QString& title() const { return title_; }
    std::optional<double> value() const { return value_; }
    // Each setter notifies only when the value changes.
    void setSymbol(const QString& symbol);
    void setTitle(const QString& title);
    void setValue(std::optional<double> value);

signals:
    void symbolChanged();
    void titleChanged();
    void valueChanged();

private:
    QString symbol_ = QStringLiteral("sun.max.fill");
    QString title_;
    std::optional<double> value_;
};

class OSDHUDView : public QWidget, public platform::appkit::ShapedContent {
    Q_OBJECT
public:
    static constexpr int kWidth = 280;
    static constexpr int kHeight = 64;

    explicit OSDHUDView(OSDHUDState* state, QWidget* parent = nullptr);
    OSDHUDState* state() const { return state_; }

    // "<n>%": the level (at most 1) times 100, rounded half away from zero; negative: 0.
    static QString percentText(double level);
    // The bar's fill: the level (0...1) times the available width, at least 4 points.
    static double fillWidth(double level, double availableWidth);
    // The capsule: all the view draws, so its panel is masked to it.
    QPainterPath drawnShape(const QSizeF& size) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    OSDHUDState* state_;
};

} // namespace velmora
