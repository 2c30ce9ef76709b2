// The settings pages at the window's default size with long display names: every
// control stays inside the page's width (long texts elide or wrap), and texts that must
// be read whole (size chips, column heads) are not cut.
#include "AppTestMain.h"
#include "PageTestEnv.h"

#include "Settings/SettingsRootView.h"
#include "Settings/SettingsTab.h"
#include "Settings/SettingsWindow.h"
#include "Theme/ElidingLabel.h"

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

const QString kLongName = QStringLiteral("Conference Room Projector 会议室投影仪（三楼东侧）Extended");

std::shared_ptr<sim::World> longNamedWorld()
{
    auto world = sim::World::createDefault();
    for (uint32_t id : world->displayIDs())
        world->updateDisplay(id, [&](sim::DisplaySpec& d) { d.name = kLongName + QString::number(id); });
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
        if (w->width() < needed)
            out << describe(w) + QStringLiteral(" is %1 wide, needs %2").arg(w->width()).arg(needed);
        // A wrapping label must get the height its lines take at its width.
        if (auto* l = qobject_cast<QLabel*>(w); l && l->wordWrap() && !l->text().isEmpty() &&
                                                l->height() < l->heightForWidth(l->width()))
            out << describe(w) + QStringLiteral(" is %1 high, needs %2").arg(l->height()).arg(l->heightForWidth(l->width()));
    }
    return out;
}

} // namespace

class PageFitTests : public QObject {
    Q_OBJECT

private slots:
    void everyControlLiesInsideTheWindow_data()
    {
        QTest::addColumn<int>("tab");
        for (SettingsTab t : kAllSettingsTabs)
            QTest::newRow(qPrintable(rawValue(t))) << int(t);
    }

    void everyControlLiesInsideTheWindow()
    {
        QFETCH(int, tab);
        PageTestEnv env(longNamedWorld());
        env.useTopology();
        env.useColor();
        env.useDDC();
        // A saved virtual screen with a long name, live and not.
        pagetest::FakeVirtualDisplays virtuals;
        for (int i = 0; i < 2; ++i) {
            VirtualDisplayConfig c;
            c.id = QUuid::createUuid();
            c.name = kLongName + QStringLiteral(" Virtual Mirror Wall %1").arg(i);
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
        env.coordinator().refreshAll();
        SettingsWindow window(env.coordinator(), QStringLiteral("settings"));
        window.show();
        window.rootView().setSelection(SettingsTab(tab));
        env.settle();
        QCoreApplication::processEvents();
        QCOMPARE(window.size(), QSize(1020, 680));
        // For a person to look at: the window, and the whole page as it scrolls.
        const QString folder = qEnvironmentVariable("VELMORA_TEST_BINARY_DIR", QStringLiteral("."));
        window.grab().save(folder + QStringLiteral("/long-names-%1.png").arg(rawValue(SettingsTab(tab))));
        if (auto* content = window.rootView().currentPage()->findChild<QWidget*>(QStringLiteral("pageContent")))
            content->grab().save(folder + QStringLiteral("/long-names-%1-whole.png").arg(rawValue(SettingsTab(tab))));
        const QStringList bad = outside(&window, window.rootView().currentPage());
        QVERIFY2(bad.isEmpty(), qPrintable(bad.join(QLatin1Char('\n'))));
        const QStringList clipped = cut(&window, window.rootView().currentPage());
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QLatin1Char('\n'))));
        window.close();
        env.coordinator().setVirtualDisplayService(nullptr);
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
