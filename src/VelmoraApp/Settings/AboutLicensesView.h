#pragma once
// The about page: the application icon, name, version and tagline, the six core
// features, and the licences and acknowledgements. Fixed content; no settings, no
// services, no controls.
#include "Theme/LiquidGlassTheme.h"

#include <QImage>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <vector>

namespace velmora {
class DisplayCoordinator;
}

namespace velmora::app {

struct AboutFeature {
    QString icon;
    QString title;
    QString detail;
    ThemeColor tint;
};

// Where the icon is looked for, in order: the resource bundle "Velmora_VelmoraApp.bundle"
// in the first of `bundleSearchFolders` that holds it ("Resources/AppIcon.icns", or its
// PNG form, inside it), then "AppIcon" in `mainResourcesFolder`, then the named image
// `catalogueImage` among the built-in resources.
struct AppIconSources {
    QStringList bundleSearchFolders;
    QString mainResourcesFolder;
    QString catalogueImage;
};
AppIconSources defaultAppIconSources();
std::optional<QImage> loadAppIconImage(const AppIconSources& sources = defaultAppIconSources());

class AboutLicensesView : public QWidget {
    Q_OBJECT
public:
    explicit AboutLicensesView(QWidget* parent = nullptr);
    // The settings window builds every page with the coordinator; this one reads nothing.
    AboutLicensesView(DisplayCoordinator& coordinator, QWidget* parent = nullptr);

    const std::vector<AboutFeature>& features() const { return features_; }
    // Whether the hero shows a loaded icon (false: the gradient tile).
    bool showsLoadedIcon() const { return loadedIcon_; }

private:
    std::vector<AboutFeature> features_;
    bool loadedIcon_ = false;
};

} // namespace velmora::app
