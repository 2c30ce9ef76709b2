// The about page: the six features in their grid, the fixed version, and where the
// icon comes from (the resource bundle first, the fallback tile when nothing loads).
#include "AppTestMain.h"

#include "Settings/AboutLicensesView.h"
#include "Theme/GlassComponents.h"

#include <QDir>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>

using namespace velmora;
using namespace velmora::app;

namespace {

void writeIcon(const QString& folder, QColor color)
{
    QDir().mkpath(folder);
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(color);
    QVERIFY(image.save(QDir(folder).filePath(QStringLiteral("AppIcon.png"))));
}

} // namespace

class AboutPageTests : public QObject {
    Q_OBJECT

private slots:
    void featuresFillThreeRowsOfTwo()
    {
        AboutLicensesView page;
        QStringList titles;
        for (const AboutFeature& f : page.features())
            titles << f.title;
        QCOMPARE(titles, QStringList({QStringLiteral("原生与隐藏分辨率"), QStringLiteral("DDC/CI 硬件控制"),
                                      QStringLiteral("XDR 超亮增强"), QStringLiteral("CGVirtualDisplay 虚拟屏"),
                                      QStringLiteral("ScreenCaptureKit 画中画"), QStringLiteral("拓扑排列与 EDID 覆盖")}));
        auto* grid = static_cast<QGridLayout*>(page.findChild<QWidget*>("featuresGrid")->layout());
        QCOMPARE(grid->rowCount(), 3);
        QCOMPARE(grid->columnCount(), 2);
        QCOMPARE(grid->columnStretch(0), grid->columnStretch(1));
        QCOMPARE(grid->itemAtPosition(2, 1)->widget()->findChild<QLabel*>("featureTitle")->text(),
                 QStringLiteral("拓扑排列与 EDID 覆盖"));
        QCOMPARE(page.findChild<TechBadge*>("versionBadge")->text(), QStringLiteral("v1.0.0"));
    }

    void iconSourcesInOrder()
    {
        QTemporaryDir root;
        const QString resources = root.filePath(QStringLiteral("Resources"));
        AppIconSources sources{{resources, root.filePath(QStringLiteral("code"))}, resources, QString()};
        QVERIFY(!loadAppIconImage(sources)); // nothing anywhere: the fallback tile

        writeIcon(resources, Qt::red); // the main bundle's own icon
        QCOMPARE(loadAppIconImage(sources)->pixelColor(0, 0), QColor(Qt::red));
        writeIcon(root.filePath(QStringLiteral("code/Velmora_VelmoraApp.bundle/Resources")), Qt::blue);
        QCOMPARE(loadAppIconImage(sources)->pixelColor(0, 0), QColor(Qt::blue));

        // An unreadable icon in the bundle falls through to the next source.
        QFile broken(root.filePath(QStringLiteral("code/Velmora_VelmoraApp.bundle/Resources/AppIcon.png")));
        QVERIFY(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
        broken.write("not an image");
        broken.close();
        QCOMPARE(loadAppIconImage(sources)->pixelColor(0, 0), QColor(Qt::red));

        // The built-in resource is the last source; the app ships one.
        AppIconSources catalogue{{}, QString(), QStringLiteral(":/velmora/AppIcon.png")};
        QVERIFY(loadAppIconImage(catalogue).has_value());
        AboutLicensesView page;
        QVERIFY(page.showsLoadedIcon());
    }
};

VELMORA_APP_TEST_MAIN(AboutPageTests)
#include "AboutPageTests.moc"
