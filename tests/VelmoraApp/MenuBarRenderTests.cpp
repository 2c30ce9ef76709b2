// The menu-bar window on the default simulated world with the library's own services,
// drawn offscreen to PNG files in the build folder for a person to look at; the test
// checks that the pictures have the window's size and are not blank.
#include "AppTestMain.h"

#include "Core/DisplayCoordinator.h"
#include "Hardware/BrightnessService.h"
#include "Hardware/DDCService.h"
#include "MenuBar/CardHardwareQueue.h"
#include "MenuBar/DisplayCardView.h"
#include "MenuBar/MenuBarContentView.h"
#include "Topology/TopologyService.h"

#include <QDir>
#include <QImage>
#include <QSet>

using namespace velmora;
using namespace velmora::app;

namespace {

QString outputPath(const QString& name)
{
    const QString dir = qEnvironmentVariable("VELMORA_TEST_BINARY_DIR", QDir::tempPath());
    return QDir(dir).filePath(name);
}

// Distinct colours in a sample of the picture: a blank or one-colour picture has few.
int colourVariety(const QImage& image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            colours.insert(image.pixel(x, y));
    return int(colours.size());
}

} // namespace

class MenuBarRenderTests : public QObject {
    Q_OBJECT

private slots:
    void popupOnTheDefaultWorld()
    {
        DisplayCoordinator& coordinator = DisplayCoordinator::shared();
        DDCService::shared().installDisplayManagerProbe();
        coordinator.setDdcService(&DDCService::shared());
        coordinator.setBrightnessService(&BrightnessService::shared());
        coordinator.setTopologyService(&TopologyService::shared());
        coordinator.refreshAll();
        QCOMPARE(coordinator.displays().size(), size_t(3));
        coordinator.setStatusMessage(QStringLiteral("已刷新 3 台显示器状态"));

        MenuBarContentView view(coordinator);
        view.show();
        QTRY_VERIFY_WITH_TIMEOUT(CardHardwareQueue::shared().isIdle(), 10000);
        QTest::qWait(50);
        const QImage popup = view.grab().toImage();
        QVERIFY(popup.save(outputPath(QStringLiteral("menubar-popup.png"))));
        QCOMPARE(popup.width() / popup.devicePixelRatio(), 400.0);
        QVERIFY(popup.height() > 300);
        QVERIFY(colourVariety(popup) > 50);

        // One card with its all-modes list open.
        DisplayCardView* card = view.cards().back();
        card->setShowAllModes(true);
        QWidget* panel = card->findChild<QWidget*>(QStringLiteral("allModesPanel"));
        QTRY_VERIFY(!panel->isHidden() && panel->maximumHeight() == QWIDGETSIZE_MAX); // opened to the end
        QTest::qWait(20);
        const QImage open = card->grab().toImage();
        QVERIFY(open.save(outputPath(QStringLiteral("menubar-card-all-modes.png"))));
        QVERIFY(colourVariety(open) > 50);

        // The whole list unscrolled, for the eye.
        QWidget* list = view.findChild<QWidget*>(QStringLiteral("cardList"));
        QVERIFY(list->grab().toImage().save(outputPath(QStringLiteral("menubar-card-list.png"))));
    }
};

VELMORA_APP_TEST_MAIN(MenuBarRenderTests)
#include "MenuBarRenderTests.moc"
