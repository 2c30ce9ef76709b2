/*
 * Declares a page widget that works on one display at a time through a DisplayCoordinator held by
 * reference. It keeps a RefreshGate pointer for redraws, the shown display as an optional and its
 * own PerDisplaySettings value. The DDC panel's chosen code, typed hex code, typed value, last
 * read result and status text are plain fields that the public getters return unchanged. Colour
 * sliders bind through pointers to double members of PerDisplaySettings, so one getter/setter pair
 * and the colorRows_ list of (row, member) pairs serve every colour field.
 */
#pragma once
// The brightness, DDC and colour page: a selector strip, then for the selected display
// the brightness control card, the XDR card, the software colour card, the ColorSync
// card and the raw DDC/CI panel.
#include "Models/DisplayModels.h"

#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace velmora {
class DisplayCoordinator;
}

namespace velmora::app {

class AdaptiveGridLayout;
class DisplaySelectorStrip;
class GlassCard;
class GlassSectionHeader;
class GlassSliderRow;
class RefreshGate;
class SymbolView;

// Q_OBJECT lets the view take part in Qt signal and slot connections with the coordinator and its
// child widgets.
class BrightnessColorView : public QWidget {
    Q_OBJECT
public:
    // The coordinator is stored as a reference, not owned, so it must outlive this view.
    explicit BrightnessColorView(DisplayCoordinator& coordinator, QWidget* parent = nullptr);

    std::optional<DisplayInfo> selectedDisplay() const;

    // DDC panel state.
    VCPCode selectedVCP() const { return selectedVCP_; }
    QString customVCPHex() const { return customVCPHex_; }
    QString vcpWriteValue() const { return vcpWriteValue_; }
    QString lastReadResult() const { return lastReadResult_; }
    QString ddcStatusText() const { return ddcStatusText_; }

    // Both raw DDC calls take an explicit display ID, so a caller is not limited to the display
    // held in shown_.
    void readSelectedVCP(uint32_t displayID);
    void writeRawVCP(uint32_t displayID, uint8_t code, uint16_t value);

    // The two-way binding of a colour slider: stores the field, then applies the table.
    double gammaValue(const DisplayInfo& display, double PerDisplaySettings::*field) const;
    void setGammaValue(const DisplayInfo& display, double PerDisplaySettings::*field, double value);

    // The public way to force a redraw, since refresh() itself is private.
    void refreshNow();

private:
    void buildBrightnessCard();
    void buildXdrCard();
    void buildColorCard();
    void buildColorSyncCard();
    void buildDdcPanel();
    void refresh();
    void refreshDdcLines();

    void setLevel(int control, double value);
    void readBack();
    void toggleMute();
    void setXdr(bool on);
    void setXdrIntensity(double value);
    void resetColor();
    void applyProfile(const ColorSyncProfileInfo& profile);
    void writeTypedValue();

    DisplayCoordinator& coordinator_;
    RefreshGate* gate_;
    // The display the cards currently describe; empty when no display is selected.
    std::optional<DisplayInfo> shown_;
    // Held by value as the view's own PerDisplaySettings object, separate from whatever the
    // coordinator stores.
    PerDisplaySettings settings_;

    // DDC panel fields.
    VCPCode selectedVCP_ = VCPCode::brightness;
    // Kept as text rather than as a number: it is what customVCPHex() hands back, prefilled with a
    // hex literal.
    QString customVCPHex_ = QStringLiteral("0x10");
    // The write value is also text, so it has to be parsed before it can become the uint16_t that
    // writeRawVCP takes.
    QString vcpWriteValue_ = QStringLiteral("75");
    QString lastReadResult_ = QStringLiteral("尚未读取");
    QString ddcStatusText_;
    InputSourcePreset selectedInputPreset_ = InputSourcePreset::usbC;

    GlassCard* emptyCard_;
    DisplaySelectorStrip* strip_;
    // The page's cards held as plain widgets, kept separately from emptyCard_ and strip_.
    std::vector<QWidget*> cards_;

    GlassSectionHeader* brightnessHeader_;
    QPushButton* readBackButton_;
    QComboBox* modePicker_;
    QCheckBox* globalSync_;
    QCheckBox* displaySync_;
    GlassSliderRow* brightnessRow_;
    GlassSliderRow* contrastRow_;
    GlassSliderRow* volumeRow_;
    QPushButton* muteButton_;

    GlassSectionHeader* xdrHeader_;
    QCheckBox* xdrSwitch_;
    GlassSliderRow* xdrIntensityRow_;

    // Each colour slider row paired with the PerDisplaySettings member it reads and writes through
    // gammaValue and setGammaValue.
    std::vector<std::pair<GlassSliderRow*, double PerDisplaySettings::*>> colorRows_;
    QLabel* colorHint_;

    GlassCard* colorSyncCard_;
    GlassSectionHeader* colorSyncHeader_;
    QWidget* profileGrid_;
    AdaptiveGridLayout* profileLayout_;
    // The profiles the tiles show (name, path) and each tile with its mark.
    std::vector<std::pair<QString, QString>> shownProfiles_;
    std::vector<std::pair<QPushButton*, SymbolView*>> profileTiles_;
    QLabel* noProfilesLabel_;

    GlassSectionHeader* ddcHeader_;
    GlassSectionHeader* ddcHeaderUnsupported_;
    QPushButton* ddcRefreshButton_;
    std::vector<QPushButton*> quickButtons_;
    QComboBox* inputPicker_;
    QPushButton* switchInputButton_;
    QToolButton* powerMenuButton_;
    QComboBox* codePicker_;
    QLineEdit* hexField_;
    QPushButton* readButton_;
    QLineEdit* valueField_;
    QPushButton* writeButton_;
    QLabel* resultLabel_;
    QLabel* statusLabel_;
};

} // namespace velmora::app
