// The settings pages at the window's default and minimum sizes with long display names
// (one with spaces, one long CJK run, one Latin run without spaces a word wrap cannot break)
// and the configuration file in a folder with a 100-character name (the General page shows its path):
// every control stays inside the page's width (long texts elide or wrap), texts that must
// be read whole (size chips, column heads, wrapped notices and the status banner) are not
// cut, and a section title that quotes the name keeps its end.
#include "AppFakes.h"
#include "AppTestMain.h"
#include "PageTestEnv.h"

#include "Settings/SettingsRootView.h"
#include "Settings/SettingsTab.h"
#include "Settings/SettingsWindow.h"
#include "Theme/ElidingLabel.h"
#include "Theme/GlassComponents.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>

#include <set>

using namespace velmora;
using namespace velmora::app;
using pagetest::PageTestEnv;

namespace {

const QString kSpacedName = QStringLiteral("Conference Room Projector 会议室投影仪（三楼东侧）Extended");
const QString kCJKName =
    QStringLiteral("董事会议室壁挂显示屏北侧主墙超宽屏幕高分辨率专业级色彩管理显示器型号二零二六年款旗舰版本");
const QString kUnbrokenName =
    QStringLiteral("BoardroomNorthWallUltraWideProfessionalColorManagedReferenceDisplayModel2026FlagshipEdition"
                   "WithFactoryCalibrationCertificateAndExtendedWarranty");

// One folder name of 100 characters, as a home or data folder may hold.
const QString kLongFolderName = QStringLiteral("SharedDisplayProfilesSyncedFromTheStudioWorkstation").repeated(2).left(100);

std::shared_ptr<sim::World> namedWorld(const QString& name)
{
    auto world = sim::World::createDefault();
    for (uint32_t id : world->displayIDs())
        world->updateDisplay(id, [&](sim::DisplaySpec& d) { d.name = name; });
    return world;
}

QString describe(QWidget* w)
{
    QString text;
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        text = b->text();
    else if (auto* l = qobject_cast<QLabel*>(w))
        text = l->text();
    return QStringLiteral("%1 '%2' \"%3\"").arg(QString::fromLatin1(w->metaObject()->className()), w->objectName(), text.left(40));
}

// The widgets of `page` that stick out of the area that shows them: the page's viewport,
// or the viewport of the nearest scroll area inside it.
QStringList outside(QWidget* window, QWidget* page)
{
    QStringList out;
    for (QWidget* w : page->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window) || w->isWindow())
            continue;
        // The nearest viewport above; a scroll area's own parts (its bars) are skipped.
        QWidget* clip = nullptr;
        for (QWidget* p = w; p && p != page && !clip; p = p->parentWidget()) {
            QWidget* up = p->parentWidget();
            if (auto* area = up ? qobject_cast<QAbstractScrollArea*>(up->parentWidget()) : nullptr; area && area->viewport() == up)
                clip = up;
            else if (qobject_cast<QAbstractScrollArea*>(up))
                break;
        }
        if (!clip)
            continue;
        const QRect shown(clip->mapTo(window, QPoint()), clip->size());
        const QRect r(w->mapTo(window, QPoint()), w->size());
        if (r.left() < shown.left() || r.right() > shown.right())
            out << describe(w) + QStringLiteral(" at %1..%2 outside %3..%4").arg(r.left()).arg(r.right()).arg(shown.left()).arg(shown.right());
    }
    return out;
}

// A wrapping label's text as laid out at its width, checked by the font's metrics rather
// than by the label's own sums: every line fits the width, the lines fit the height, and
// together they hold the whole text.
QStringList wrappedTextCut(WrappingLabel* label)
{
    QStringList out;
    const QFontMetricsF metrics(label->font());
    const QRect area = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
    const QStringList lines = label->linesAt();
    QString laidOut;
    for (const QString& line : lines) {
        QString ink = line;
        while (!ink.isEmpty() && ink.back().isSpace())
            ink.chop(1);
        if (metrics.horizontalAdvance(ink) > area.width() + 1)
            out << describe(label) + QStringLiteral(": line \"%1\" is %2 wide in %3").arg(ink).arg(metrics.horizontalAdvance(ink)).arg(area.width());
        laidOut += line;
    }
    if (lines.size() * metrics.height() > area.height() + 1)
        out << describe(label) + QStringLiteral(": %1 lines in %2 px").arg(lines.size()).arg(area.height());
    static const QRegularExpression space(QStringLiteral("\\s"));
    if (QString(laidOut).remove(space) != label->text().remove(space))
        out << describe(label) + QStringLiteral(": the lines lose text");
    return out;
}

// Buttons and one-line labels narrower than their text, and wrapping labels lower than
// their lines (their text is cut); eliding labels are made to give way and are not counted.
QStringList cut(QWidget* window, QWidget* page)
{
    QStringList out;
    for (QWidget* w : page->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window) || w->isWindow())
            continue;
        int needed = 0;
        if (auto* b = qobject_cast<QAbstractButton*>(w); b && !b->text().isEmpty())
            needed = b->minimumSizeHint().width();
        else if (auto* l = qobject_cast<QLabel*>(w); l && !l->wordWrap() && !qobject_cast<ElidingLabel*>(l) && !l->text().isEmpty())
            needed = l->minimumSizeHint().width();
        else if (auto* l = qobject_cast<QLabel*>(w); l && l->wordWrap() && !l->text().isEmpty())
            needed = l->minimumSizeHint().width(); // its longest piece that cannot wrap
        if (w->width() < needed)
            out << describe(w) + QStringLiteral(" is %1 wide, needs %2").arg(w->width()).arg(needed);
        // A wrapping label must get the height its lines take at its width.
        if (auto* l = qobject_cast<QLabel*>(w); l && l->wordWrap() && !l->text().isEmpty() &&
                                                l->height() < l->heightForWidth(l->width()))
            out << describe(w) + QStringLiteral(" is %1 high, needs %2").arg(l->height()).arg(l->heightForWidth(l->width()));
        if (auto* l = qobject_cast<WrappingLabel*>(w); l && !l->text().isEmpty())
            out << wrappedTextCut(l);
    }
    return out;
}

// Section titles that quote a name keep their end in sight (the name gives way in the
// middle): the titles of the page that end with `end` show it.
QStringList titleEndsCut(QWidget* window, QWidget* page, const QString& end)
{
    QStringList out;
    int titles = 0;
    for (auto* header : page->findChildren<GlassSectionHeader*>()) {
        for (auto* title : header->findChildren<ElidingLabel*>()) {
            if (!title->isVisibleTo(window) || !title->text().endsWith(end))
                continue;
            ++titles;
            if (!title->shownText().endsWith(end))
                out << describe(title) + QStringLiteral(" shows \"%1\"").arg(title->shownText());
        }
    }
    if (!titles)
        out << QStringLiteral("no section title ends with \"%1\"").arg(end);
    return out;
}

} // namespace

class PageFitTests : public QObject {
    Q_OBJECT

private slots:
    void everyControlLiesInsideTheWindow_data()
    {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("name");
        // The end of a section title that quotes the selected display's name.
        QTest::addColumn<QString>("titleEnd");
        const std::pair<const char*, QSize> sizes[] = {{"default", QSize(1020, 680)}, {"minimum", QSize(960, 640)}};
        const std::pair<const char*, QString> names[] = {
            {"spaced", kSpacedName}, {"cjk", kCJKName}, {"unbroken", kUnbrokenName}};
        for (SettingsTab t : kAllSettingsTabs)
            for (const auto& [sizeTag, size] : sizes)
                for (const auto& [nameTag, name] : names)
                    QTest::addRow("%s-%s-%s", qPrintable(rawValue(t)), sizeTag, nameTag)
                        << int(t) << size << name
                        << (t == SettingsTab::streaming ? QStringLiteral("」串流配置") : QString());
    }

    // Each page with each display selected in turn (their pages differ: the DDC panel,
    // the XDR card, the inspector of a main or a secondary display).
    void everyControlLiesInsideTheWindow()
    {
        QFETCH(int, tab);
        QFETCH(QSize, size);
        QFETCH(QString, name);
        QFETCH(QString, titleEnd);
        PageTestEnv env(namedWorld(name), kLongFolderName);
        env.useTopology();
        env.useColor();
        env.useDDC();
        // A saved virtual screen with a long name, live and not.
        pagetest::FakeVirtualDisplays virtuals;
        for (int i = 0; i < 2; ++i) {
            VirtualDisplayConfig c;
            c.id = QUuid::createUuid();
            c.name = name + QStringLiteral(" Virtual Mirror Wall %1").arg(i);
            c.width = 7680;
            c.height = 4320;
            c.refreshRate = 144;
            c.hiDPI = true;
            c.autoCreateOnLaunch = true;
            c.serialNum = 999999;
            c.isConnected = true;
            virtuals.saved.push_back(c);
        }
        virtuals.live[virtuals.saved[0].id] = 4294967295u;
        env.coordinator().setVirtualDisplayService(&virtuals);
        // Streams of two displays: their session rows name them, and the page of a
        // streaming display offers the longer "停止画中画串流".
        shelltest::FakeStreaming streaming;
        for (uint32_t id : {1u, 2u})
            streaming.streams[id] = StreamOptions(id);
        env.coordinator().setStreamingService(&streaming);
        env.coordinator().refreshAll();
        // The status banner above every page quotes the name too.
        env.coordinator().setStatusMessage(QStringLiteral("已重置「") + name + QStringLiteral("」软件色彩与 Gamma"));
        SettingsWindow window(env.coordinator(), QStringLiteral("settings"));
        window.resize(size);
        window.show();
        window.rootView().setSelection(SettingsTab(tab));
        QCOMPARE(window.size(), size);
        const QString folder = qEnvironmentVariable("VELMORA_TEST_BINARY_DIR", QStringLiteral("."));
        for (const DisplayInfo& display : env.coordinator().displays()) {
            env.coordinator().setSelectedDisplayID(display.id);
            env.settle();
            QCoreApplication::processEvents();
            const QString where = QStringLiteral("display %1: ").arg(display.id);
            if (display.id == 2) {
                // For a person to look at: the window, and the whole page as it scrolls.
                const QString shot = folder + QStringLiteral("/page-fit-%1.png").arg(QString::fromLatin1(QTest::currentDataTag()));
                window.grab().save(shot);
                if (auto* content = window.rootView().currentPage()->findChild<QWidget*>(QStringLiteral("pageContent")))
                    content->grab().save(shot.chopped(4) + QStringLiteral("-whole.png"));
            }
            const QStringList bad = outside(&window, window.rootView().currentPage());
            QVERIFY2(bad.isEmpty(), qPrintable(where + bad.join(QLatin1Char('\n'))));
            const QStringList clipped = cut(&window, window.rootView().currentPage()) +
                                        cut(&window, window.findChild<QWidget*>(QStringLiteral("statusBanner")));
            QVERIFY2(clipped.isEmpty(), qPrintable(where + clipped.join(QLatin1Char('\n'))));
            if (!titleEnd.isEmpty()) {
                const QStringList titles = titleEndsCut(&window, window.rootView().currentPage(), titleEnd);
                QVERIFY2(titles.isEmpty(), qPrintable(where + titles.join(QLatin1Char('\n'))));
            }
            // Nothing made the window grow past the size it was given.
            QCOMPARE(window.size(), size);
        }
        window.close();
        env.coordinator().setVirtualDisplayService(nullptr);
        env.coordinator().setStreamingService(nullptr);
    }

    void sizeChipColumnsFollowTheWidth()
    {
        PageTestEnv env;
        SettingsWindow window(env.coordinator(), QStringLiteral("settings"));
        window.show();
        window.rootView().setSelection(SettingsTab::virtualScreens);
        QCoreApplication::processEvents();
        QWidget* page = window.rootView().currentPage();
        // Per tile: the chip columns in use, and the chips that do not show their whole label.
        const auto layout = [&](int& mostColumns, QStringList& cutChips) {
            QCoreApplication::processEvents();
            mostColumns = 0;
            for (QWidget* tile : page->findChildren<QWidget*>(QRegularExpression(QStringLiteral("^presetTile_")))) {
                std::set<int> xs;
                for (auto* chip : tile->findChildren<QPushButton*>(QStringLiteral("sizeChip"))) {
                    xs.insert(chip->x());
                    const int text = chip->fontMetrics().horizontalAdvance(chip->text());
                    if (chip->width() < std::max(110, text) || chip->geometry().right() >= tile->width())
                        cutChips << chip->text();
                }
                mostColumns = std::max(mostColumns, int(xs.size()));
            }
        };
        int columns = 0;
        QStringList cutChips;
        layout(columns, cutChips);
        QVERIFY2(cutChips.isEmpty(), qPrintable(cutChips.join(QStringLiteral(", "))));
        const int atDefault = columns;
        window.resize(1900, 900);
        layout(columns, cutChips);
        QVERIFY2(cutChips.isEmpty(), qPrintable(cutChips.join(QStringLiteral(", "))));
        QVERIFY2(columns > atDefault, qPrintable(QStringLiteral("%1 -> %2").arg(atDefault).arg(columns)));
        window.resize(1020, 680);
        layout(columns, cutChips);
        QCOMPARE(columns, atDefault);
    }
};

VELMORA_APP_TEST_MAIN(PageFitTests)
#include "PageFitTests.moc"
