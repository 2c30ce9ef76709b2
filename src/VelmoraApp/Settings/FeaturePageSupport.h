#pragma once
// What the feature settings pages (streaming, keys and HUD, overrides and EDID, general,
// about) share: the page frame (a scroll view over a padded column of glass cards), the
// once-per-turn refresh driven by the coordinator's and the observable services'
// change signals, and the handful of system calls the pages make themselves, gathered
// in one replaceable table so tests can answer them.
#include "Theme/GlassComponents.h"
#include "Theme/LiquidGlassTheme.h"

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <exception>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velmora {
class DisplayCoordinator;
}

namespace velmora::app {

// The system calls of the feature pages. Every member is set; tests replace members
// through FeaturePagePlatformOverride and get the defaults back when it goes.
struct FeaturePagePlatform {
    // Screen-recording permission: preflight (no prompt) and the system's request.
    std::function<bool()> preflightScreenCaptureAccess;
    std::function<void()> requestScreenCaptureAccess;
    // Accessibility trust, without and with the system's prompt.
    std::function<bool()> isProcessTrusted;
    std::function<bool(bool prompt)> isProcessTrustedWithPrompt;
    // Opens a system-settings location (the accessibility deep link) through the shell.
    std::function<void(const QUrl&)> openURL;
    // Shows a file selected in the file manager, or opens a folder.
    std::function<void(const QString& filePath)> revealFile;
    std::function<void(const QString& folderPath)> openFolder;
    // The save panel: the chosen path, or nullopt when the user cancelled.
    std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& suggestedName)>
        savePanel;
};

FeaturePagePlatform& featurePagePlatform();

// Replaces the page platform for its lifetime (tests).
class FeaturePagePlatformOverride {
public:
    FeaturePagePlatformOverride();
    ~FeaturePagePlatformOverride();
    FeaturePagePlatform& platform() { return featurePagePlatform(); }

private:
    FeaturePagePlatform saved_;
};

// The deep link to the accessibility list of the privacy settings.
QUrl accessibilitySettingsURL();

// The user-facing text of a thrown library error (its UTF-8 what()), or a fixed text
// for something that is not a std::exception.
QString describeError(const std::exception_ptr& error);

// The page frame: a vertically scrolling column (leading, spacing 16, padding 20).
// Change signals of the coordinator (and of services passed to observeService) only
// mark the page dirty; one queued refresh() per event-loop turn re-reads everything.
class FeatureSettingsPage : public QWidget {
    Q_OBJECT
public:
    FeatureSettingsPage(DisplayCoordinator& coordinator, const QString& objectName, QWidget* parent);

    DisplayCoordinator& coordinator() const { return coordinator_; }
    QScrollArea* scrollArea() const { return scroll_; }

public slots:
    void scheduleRefresh();

protected:
    // Re-reads what the page shows. Called once after construction (queued) and after
    // every batch of change signals.
    virtual void refresh() = 0;
    QVBoxLayout* column() const { return column_; }
    // A GlassCard with radius 20 and padding 14, appended to the column.
    GlassCard* addCard(const QString& objectName);
    // The card shown while no display is online, then the selector strip that sets the
    // coordinator's selected display, both appended to the column.
    struct DisplaySelection {
        GlassCard* emptyCard;
        DisplaySelectorStrip* strip;
    };
    DisplaySelection addDisplaySelection();
    // Connects the parameterless "...Changed" signals of an observable service once.
    void observeService(QObject* service);
    void showEvent(QShowEvent* event) override;
    // Runs when the page is shown (each time).
    virtual void pageAppeared() {}
    // The page's alert: one per page, "确定" closes it.
    void showAlert(const QString& title, const QString& message);

private:
    void runRefresh();

    DisplayCoordinator& coordinator_;
    QScrollArea* scroll_;
    QVBoxLayout* column_;
    bool refreshQueued_ = false;
    std::vector<QPointer<QObject>> observed_;
};

// Holds one GlassSectionHeader whose icon and tint may change: the header is rebuilt
// when they do (the shared component takes them only at construction).
class SectionHeaderSlot : public QWidget {
    Q_OBJECT
public:
    explicit SectionHeaderSlot(QWidget* parent = nullptr);
    // `tintKey` names the tint (colours do not compare before they are resolved).
    void set(const QString& icon, const QString& title, const std::optional<QString>& subtitle, const Tint& tint,
             const QString& tintKey);
    GlassSectionHeader* header() const { return header_; }
    QString icon() const { return icon_; }
    QString tintKey() const { return tintKey_; }

private:
    GlassSectionHeader* header_ = nullptr;
    QString icon_;
    QString tintKey_;
};

// Small widget helpers shared by the pages.
QLabel* makeTextLabel(const QString& text, TextStyle style, const Tint& color, QWidget* parent,
                      QFont::Weight weight = QFont::Normal);
QPushButton* makeGlassButton(const QString& text, const std::optional<QString>& symbol, bool prominent,
                             const std::optional<Tint>& tint, const QString& objectName, QWidget* parent);
// Sets a label's text only when it differs (keeps selections and avoids relayouts).
void setLabelText(QLabel* label, const QString& text);

} // namespace velmora::app
