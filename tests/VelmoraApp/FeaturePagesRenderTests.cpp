// Pictures of the feature pages on the default simulated world, rendered offscreen into
// the build folder (feature-pages/*.png) for a person to look at; the test checks each
// page drew something of its size.
#include "AppTestMain.h"
#include "FeaturePageFakes.h"
#include "MenuBarTestRig.h"

#include "Core/DisplayManager.h"
#include "Core/ModeService.h"
#include "Settings/AboutLicensesView.h"
#include "Settings/GeneralSettingsView.h"
#include "Settings/KeysOSDSettingsView.h"
#include "Settings/OverridesEDIDView.h"
#include "Settings/StreamingSettingsView.h"
#include "Theme/LiquidGlassTheme.h"

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QScrollArea>

using namespace velmora;
using namespace velmora::app;
using namespace velmora::apptest;

// Each private slot runs as a test: initTestCase picks the output folder, then pictures builds one
// coordinator and passes each settings page through render in turn.
class FeaturePagesRenderTests : public QObject {
    Q_OBJECT

    QString outDir;

    // Takes ownership of page and deletes it once the checks pass. At 820×680 it is shown and
    // given five event rounds so layout and deferred updates finish before anything is drawn.
    void render(QWidget* page, const QString& name)
    {
        page->resize(820, 680);
        page->show();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        // The whole column, not just the part a window would show.
        QWidget* content = page;
        // A page with a child named pageScroll is drawn from that area's inner widget at its full
        // size, so the image can be taller than 680.
        if (auto* scroll = page->findChild<QScrollArea*>("pageScroll"))
            content = scroll->widget();
        QPixmap picture(content->size());
        // Filling with the theme's window background first makes areas the page leaves transparent
        // come out in the page colour rather than undefined pixels.
        picture.fill(LiquidGlassTheme::palette().windowBackground);
        content->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
        const QString path = QDir(outDir).filePath(name + QStringLiteral(".png"));
        QVERIFY(picture.save(path));
        const QImage image = picture.toImage();
        // The page is 820 wide, but the scrolled content can be narrower by the scroll bar and
        // margins, so up to 20 pixels less is accepted.
        QVERIFY(image.width() >= 800);
        QSet<QRgb> colours;
        // Samples every seventh pixel in both directions; an 820-wide image gives 118 samples per
        // row. A page that drew only its background yields one colour, so more than 20 distinct
        // colours counts as drawn content.
        for (int y = 0; y < image.height(); y += 7)
            for (int x = 0; x < image.width(); x += 7)
                colours.insert(image.pixel(x, y));
        QVERIFY2(colours.size() > 20, qPrintable(name));
        delete page;
    }

private slots:
    // The theme is installed before any page is built so every page picks up its palette. The
    // folder comes from VELMORA_TEST_BINARY_DIR, or the working directory when that is unset, and
    // mkpath also creates missing parent folders.
    void initTestCase()
    {
        LiquidGlassTheme::install(*qApp);
        outDir = QDir(qEnvironmentVariable("VELMORA_TEST_BINARY_DIR", QDir::currentPath()))
                     .filePath(QStringLiteral("feature-pages"));
        QDir().mkpath(outDir);
    }

    void pictures()
    {
        // The recorder has screenAccess set; the persistence store lives in a temporary folder
        // that is removed when the test ends.
        PagePlatformRecorder platform;
        platform.screenAccess = true;
        QTemporaryDir store;
        PersistenceStore persistence(store.path());
        DisplayManager::shared().refreshDisplays();
        DisplayCoordinator coordinator(DisplayManager::shared(), ModeService::shared(), persistence);
        FakeStreaming streaming;
        FakeHotkeyOSD hotkeys;
        FakeOverrides overrides;
        coordinator.setStreamingService(&streaming);
        coordinator.setHotkeyOSDService(&hotkeys);
        coordinator.setOverrideService(&overrides);
        // front() requires the simulated world to report at least one display.
        const uint32_t first = coordinator.displays().front().id;
        // A running stream on the first display, rotated 90 degrees and cropped to the normalized
        // rectangle at (0.2, 0.1) of size 0.6 × 0.7, so the streaming page has an active entry to
        // draw.
        StreamOptions running(first);
        running.rotationDegrees = 90;
        running.cropNormalized = CGRect{{0.2, 0.1}, {0.6, 0.7}};
        streaming.streams[first] = running;
        // One enabled binding, so the keys page has a row to show.
        coordinator.updateAppConfig([](AppConfig& c) {
            HotkeyBinding b;
            b.action = HotkeyAction::brightnessUp;
            b.keyCode = 11;
            b.modifiers = 0x180000;
            b.enabled = true;
            c.hotkeyBindings = {b};
        });
        // Selects the first external display. If there is none, the selection stays as the
        // coordinator chose.
        for (const DisplayInfo& d : coordinator.displays())
            if (d.connectionKind == DisplayConnectionKind::external) {
                coordinator.setSelectedDisplayID(d.id);
                break;
            }

        render(new StreamingSettingsView(coordinator), QStringLiteral("streaming"));
        render(new KeysOSDSettingsView(coordinator), QStringLiteral("keysOSD"));
        render(new OverridesEDIDView(coordinator), QStringLiteral("overridesEDID"));
        // Clearing the override service before the second render pictures the same page without a
        // service behind it.
        coordinator.setOverrideService(nullptr);
        render(new OverridesEDIDView(coordinator), QStringLiteral("overridesEDID-preview"));
        render(new GeneralSettingsView(coordinator), QStringLiteral("general"));
        render(new AboutLicensesView(coordinator), QStringLiteral("about"));
    }
};

VELMORA_APP_TEST_MAIN(FeaturePagesRenderTests)
#include "FeaturePagesRenderTests.moc"
