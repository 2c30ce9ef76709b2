#pragma once
// The top-level window around SettingsRootView: titled "Velmora 设置", 1020 × 680 by
// default, deleted when closed (a new window starts on the first page again).
#include <QWidget>

namespace velmora {
class DisplayCoordinator;
}

namespace velmora::app {

class SettingsRootView;

class SettingsWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* kTitle = "Velmora 设置";
    static constexpr const char* kIdentifier = "settings";
    static constexpr int kDefaultWidth = 1020;
    static constexpr int kDefaultHeight = 680;

    // `identifier` is the scene's ("settings"); the delegate's fallback window has none.
    SettingsWindow(DisplayCoordinator& coordinator, const QString& identifier, QWidget* parent = nullptr);

    SettingsRootView& rootView() const { return *root_; }
    // Centres the window on the screen it would open on.
    void centreOnScreen();

private:
    SettingsRootView* root_ = nullptr;
};

} // namespace velmora::app
