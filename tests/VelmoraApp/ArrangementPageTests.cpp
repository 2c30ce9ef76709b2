// The arrangement page as a person uses it: dragging boxes until they snap, typing an
// origin, applying the layout, mirroring and the main display; and the canvas geometry.
#include "AppTestMain.h"
#include "PageTestEnv.h"
#include "WheelInput.h"

#include "Settings/ArrangementCanvasView.h"
#include "Settings/ArrangementLogic.h"
#include "Settings/SettingsRootView.h"
#include "Settings/SettingsTab.h"
#include "Settings/SettingsWindow.h"
#include "Theme/GlassComponents.h"
#include "Theme/KeyboardFocus.h"
#include "Theme/LiquidGlassTheme.h"
#include "Platform/Sim/World.h"

#include <QComboBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QLocale>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

using namespace velmora;
using namespace velmora::app;
using pagetest::FakeTopology;
using pagetest::PageTestEnv;

Q_DECLARE_METATYPE(platform::cg::CGPoint)
Q_DECLARE_METATYPE(std::optional<platform::cg::CGPoint>)

namespace {

DisplayInfo box(uint32_t id, double x, double y, double w, double h)
{
    DisplayInfo d;
    d.id = id;
    d.name = QStringLiteral("D%1").arg(id);
    d.isOnline = true;
    d.isEnabled = true;
    d.bounds = CGRect{{x, y}, {w, h}};
    return d;
}

template <typename T>
T* child(QWidget* page, const char* name)
{
    return page->findChild<T*>(QString::fromLatin1(name));
}

void mouse(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButtons buttons)
{
    QMouseEvent e(type, pos, w->mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, {});
    QCoreApplication::sendEvent(w, &e);
}

std::vector<CanvasBox> boxesOf(ArrangementCanvasView& page)
{
    return canvasBoxes(page.activeDisplays(), page.draftOrigins(), page.canvas()->currentLayout());
}

QPointF boxCentre(ArrangementCanvasView& page, uint32_t id)
{
    for (const CanvasBox& b : boxesOf(page))
        if (b.displayID == id)
            return b.rect.center();
    return {};
}

// The field is wide enough for its whole text.
bool showsWholeText(QLineEdit* field)
{
    return field->fontMetrics().horizontalAdvance(field->text()) <= field->contentsRect().width() - 4;
}

void expectEveryBoxInView(ArrangementCanvasView& page)
{
    for (const CanvasBox& b : boxesOf(page))
        QVERIFY2(page.canvas()->rect().contains(b.rect.toAlignedRect()), qPrintable(QString::number(b.displayID)));
}

// Rectangles overlap when they share more than the rounding of adjacent boxes' edges.
bool overlap(const QRectF& a, const QRectF& b)
{
    const QRectF shared = a.intersected(b);
    return shared.width() > 1e-6 && shared.height() > 1e-6;
}

void typeInto(QLineEdit* field, const QString& text)
{
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
}

void place(sim::World& w, uint32_t id, int32_t x, int32_t y)
{
    w.updateDisplay(id, [&](sim::DisplaySpec& s) {
        s.x = x;
        s.y = y;
    });
}

// Turned upright: the 1920 × 1080 panel becomes 1080 wide.
void turn(sim::World& w, uint32_t id)
{
    w.updateDisplay(id, [](sim::DisplaySpec& s) { s.rotation = 90; });
}

void mirror(sim::World& w, uint32_t id, uint32_t source)
{
    w.updateDisplay(id, [&](sim::DisplaySpec& s) { s.mirrorOf = source; });
}

void addFourth(sim::World& w, int32_t x, int32_t y)
{
    sim::DisplaySpec s = sim::defaultConverterDisplay();
    s.id = 4;
    s.name = QStringLiteral("Side Panel");
    s.serial = 4004;
    s.uuid = {};
    s.ddc = {};
    s.x = x;
    s.y = y;
    w.addDisplay(std::move(s));
}

// Desks on which boxes of the lowest width or a mirror set used to lie on one another.
struct OverlapCase {
    const char* what;
    std::function<void(sim::World&)> setup;
    std::vector<std::vector<uint32_t>> boxes; // the members of each box, in order
    // The display turned upright, and the boxes whose edges its box shares on the left
    // and the right (0: none there, so it grows to the lowest width).
    uint32_t turned = 0;
    uint32_t left = 0;
    uint32_t right = 0;
};
const OverlapCase overlapCases[] = {
    {"a mirrored pair", [](sim::World& w) { mirror(w, 3, 1); }, {{1, 3}, {2}}},
    {"a turned display with room on its right",
     [](sim::World& w) {
         turn(w, 2);
         place(w, 3, 0, 2000);
     },
     {{1}, {2}, {3}}, 2, 1, 0},
    {"a turned display between two",
     [](sim::World& w) {
         turn(w, 2);
         place(w, 3, 2592, 1800);
     },
     {{1}, {2}, {3}}, 2, 1, 3},
    {"a turned display between a mirrored pair and another",
     [](sim::World& w) {
         mirror(w, 3, 1);
         turn(w, 2);
         addFourth(w, 2592, 1800);
     },
     {{1, 3}, {2}, {4}}, 2, 1, 4},
};

// The origin of display `id` as the state file holds it (none when it holds no entry).
std::optional<CGPoint> originInStateFile(const QString& statePath, uint32_t id)
{
    QFile file(statePath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject displays = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("displays")).toObject();
    for (const QJsonValue& v : displays) {
        const QJsonObject entry = v.toObject();
        const QJsonArray origin = entry.value(QStringLiteral("origin")).toArray();
        if (entry.value(QStringLiteral("id")).toInt() == int(id) && origin.size() == 2)
            return CGPoint{origin[0].toDouble(), origin[1].toDouble()};
    }
    return std::nullopt;
}

// The origin of display `id` as `velmoractl list`, another process on the same state
// file, reports it ("" when it names none).
QString originListedByTheTool(const QString& statePath, const QString& home, uint32_t id)
{
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VELMORA_SIM_STATE"), statePath);
    environment.remove(QStringLiteral("VELMORA_SIM_WORLD"));
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/state"));
    tool.setProcessEnvironment(environment);
    tool.start(qEnvironmentVariable("VELMORA_TEST_BINARY_DIR") + QStringLiteral("/velmoractl"), {QStringLiteral("list")});
    if (!tool.waitForFinished(30000) || tool.exitCode() != 0)
        return QStringLiteral("velmoractl list failed: ") + QString::fromUtf8(tool.readAllStandardError());
    bool inBlock = false;
    for (const QString& line : QString::fromUtf8(tool.readAllStandardOutput()).split(u'\n')) {
        const QString t = line.trimmed();
        if (t.startsWith(QLatin1String("Display ID: ")))
            inBlock = t.mid(12).section(u' ', 0, 0).toUInt() == id;
        else if (inBlock && t.startsWith(QLatin1String("Bounds: ")))
            return t.mid(8).section(u' ', 0, 0);
    }
    return {};
}

} // namespace

class ArrangementPageTests : public QObject {
    Q_OBJECT

private slots:
    void canvasFitsTheDisplays()
    {
        const std::vector<DisplayInfo> two{box(1, 0, 0, 1920, 1080), box(2, 1920, 0, 1920, 1080)};
        CanvasLayout l = computeCanvasMetrics(two, {}, 800, 360);
        QVERIFY(std::fabs(l.scale - 740.0 / 5568.0) < 1e-9);
        QCOMPARE(l.worldCenterX, 1920.0);
        QCOMPARE(l.worldCenterY, 540.0);
        QVERIFY(std::fabs(16.0 / l.scale - 120.389) < 0.01);
        QCOMPARE(computeCanvasMetrics({box(1, 0, 0, 1920, 1080)}, {}, 700, 360).scale, 0.16);
        const CanvasLayout none = computeCanvasMetrics({}, {}, 500, 300);
        QCOMPARE(none.scale, 0.1);
        QCOMPARE(none.worldCenterX, 0.0);
        // A tiny display keeps a 72 × 50 box around its scaled centre.
        const DisplayInfo small = box(3, 0, 0, 100, 100);
        const CanvasLayout ls = computeCanvasMetrics({small}, {}, 800, 360);
        const QRectF r = canvasBoxes({small}, {}, ls).front().rect;
        QCOMPARE(r.size(), QSizeF(72, 50));
        QCOMPARE(r.center(), QPointF(ls.canvasX(50), ls.canvasY(50)));
        // Non-finite stored bounds give a bounded fit, never a crash.
        DisplayInfo odd = box(4, std::nan(""), 0, std::numeric_limits<double>::infinity(), 1080);
        const CanvasLayout lo = computeCanvasMetrics({odd, small}, {}, 800, 360);
        QVERIFY(std::isfinite(lo.scale));
    }

    // The lines of a box (title, size, origin, mirror badge) are centred in its padded
    // content; a low box lets them into its padding and then keeps only those whose whole
    // height fits between its strip and its border, dropping them from the bottom.
    void boxLinesFitTheBoxHeight()
    {
        const std::vector<double> three{16, 14, 14}; // 50 points with their spacing
        const std::vector<double> four{16, 14, 14, 16};
        struct Case {
            const char* what;
            double height;
            double strip;
            double border;
            std::vector<double> lines;
            std::size_t shown;
            double firstTop;
        };
        const Case cases[] = {
            {"a tall box centres all three", 172, 0, 1, three, 3, 61},
            {"the strip moves the centre down", 172, 7, 1, three, 3, 64.5},
            {"exactly room for three inside the border", 52, 0, 1, three, 3, 1},
            {"a point less drops the origin", 51, 0, 1, three, 2, 9},
            {"the lowest box", 50, 0, 1, three, 2, 8.5},
            {"the lowest box under the strip", 50, 7, 1, three, 2, 12},
            {"selected: the wider border", 50, 7, 2, three, 2, 12},
            {"a strip box with room for three", 59, 7, 1, three, 3, 8},
            {"the mirror badge goes first", 70, 0, 1, four, 3, 10},
            {"room for the badge too", 71, 0, 1, four, 4, 1},
            {"only the title", 20, 0, 1, three, 1, 2},
            {"no room for a line", 16, 0, 1, three, 0, 0},
        };
        for (const Case& c : cases) {
            const QRectF box(10, 100, 72, c.height);
            const std::vector<QRectF> rects = placeBoxLines(box, c.strip, c.border, c.lines);
            const QRectF room = boxLineRoom(box, c.strip, c.border);
            QVERIFY2(rects.size() == c.shown, c.what);
            QCOMPARE(room, QRectF(16, 100 + std::max(c.strip, c.border), 60, c.height - std::max(c.strip, c.border) - c.border));
            for (std::size_t i = 0; i < rects.size(); ++i) {
                QVERIFY2(room.contains(rects[i]), c.what);
                QVERIFY2(rects[i].height() == c.lines[i], c.what);
                if (i > 0)
                    QVERIFY2(rects[i].top() == rects[i - 1].bottom() + kBoxLineSpacing, c.what);
            }
            if (!rects.empty())
                QVERIFY2(rects[0].top() == 100 + c.firstTop, qPrintable(QStringLiteral("%1: first line at %2").arg(c.what).arg(rects[0].top() - 100)));
        }
    }

    void snappingRules()
    {
        const DisplayInfo a = box(1, 0, 0, 1920, 1080);
        const DisplayInfo m = box(2, 3000, 3000, 1000, 500);
        const DisplayInfo b = box(3, 1920, 2000, 1000, 1000);
        const std::vector<DisplayInfo> active{a, m};
        const double s = 0.1; // threshold 160
        // Exactly at the threshold: no snap; just inside: snaps with the guide on the other edge.
        SnapResult r = snapOrigin(CGPoint{1920 + 160, 5000}, m, s, active, {});
        QVERIFY(!r.guideX);
        QCOMPARE(r.point.x, 2080.0);
        r = snapOrigin(CGPoint{1920 + 159, 5000}, m, s, active, {});
        QCOMPARE(r.point.x, 1920.0);
        QCOMPARE(r.guideX, std::optional<double>(1920));
        QVERIFY(!r.guideY);
        // Right edge on the left edge: origin -1000, guide 0.
        r = snapOrigin(CGPoint{-990, 1080 - 500 + 3}, m, s, active, {});
        QCOMPARE(r.point, (CGPoint{-1000, 580}));
        QCOMPARE(r.guideX, std::optional<double>(0));
        QCOMPARE(r.guideY, std::optional<double>(1080));
        // Equal distances: the earlier display and candidate win.
        r = snapOrigin(CGPoint{1920, 4000}, m, s, {a, m, b}, {});
        QCOMPARE(r.guideX, std::optional<double>(1920));
        // Halves round away from zero; no other display means no guides.
        r = snapOrigin(CGPoint{-0.5, 2.5}, m, s, {m}, {});
        QCOMPARE(r.point, (CGPoint{-1, 3}));
        QVERIFY(!r.guideX && !r.guideY);
        // Drafts move the targets.
        r = snapOrigin(CGPoint{105, 9000}, m, s, active, {{1, CGPoint{100, 0}}});
        QCOMPARE(r.point.x, 100.0);
        QCOMPARE(roundCoordinate(1e20), 2147483647.0);
        QCOMPARE(clampTypedCoordinate(-99999999999LL), int64_t(-32768));
    }

    void dragSnapsShowsGuidesAndApplies()
    {
        PageTestEnv env;
        env.useTopology();
        ArrangementCanvasView page(env.coordinator());
        page.resize(1000, 900);
        page.show();
        QCoreApplication::processEvents();
        ArrangementCanvas* canvas = page.canvas();
        const double s = page.canvas()->currentLayout().scale;
        QVERIFY(s > 0.035);

        // A short press is a tap: it selects and moves nothing.
        const QPointF c3 = boxCentre(page, 3);
        mouse(canvas, QEvent::MouseButtonPress, c3, Qt::LeftButton);
        mouse(canvas, QEvent::MouseMove, c3 + QPointF(4, 3), Qt::LeftButton);
        mouse(canvas, QEvent::MouseButtonRelease, c3 + QPointF(4, 3), Qt::NoButton);
        QCOMPARE(env.coordinator().selectedDisplayID(), std::optional<uint32_t>(3));
        QCOMPARE(page.draftOrigins().at(3), (CGPoint{3432, 0}));

        // Drag display 3 below displays 1 and 2, a little off the left edge: it snaps to x 0
        // and to the bottom of display 2 (the taller), with both guides while the drag lasts.
        const CGPoint target{30, 1080 + 20};
        const QPointF delta((target.x - 3432) * s, (target.y - 0) * s);
        mouse(canvas, QEvent::MouseButtonPress, c3, Qt::LeftButton);
        for (int step = 1; step <= 5; ++step)
            mouse(canvas, QEvent::MouseMove, c3 + delta * (step / 5.0), Qt::LeftButton);
        QCOMPARE(page.draftOrigins().at(3), (CGPoint{0, 1080}));
        QCOMPARE(page.activeSnapX(), std::optional<double>(0));
        QCOMPARE(page.activeSnapY(), std::optional<double>(1080));
        QVERIFY(page.dragStartOrigin().count(3));
        mouse(canvas, QEvent::MouseButtonRelease, c3 + delta, Qt::NoButton);
        QVERIFY(!page.activeSnapX() && !page.activeSnapY());
        QVERIFY(page.dragStartOrigin().empty());
        QCOMPARE(page.draftOrigins().at(3), (CGPoint{0, 1080}));
        QCOMPARE(child<QLabel>(&page, "inspectorLine")->text(), QStringLiteral("当前实时坐标: (0, 1080) · 尺寸: 1920×1200"));
        QCoreApplication::processEvents();
        QVERIFY(pagetest::savePageShot(page, QStringLiteral("page-arrangement-dragged.png")));

        // Nothing reached the system yet.
        QCOMPARE(env.display(3).bounds.origin.x, 3432.0);
        QTest::mouseClick(child<QPushButton>(&page, "applyArrangementButton"), Qt::LeftButton);
        QVERIFY2(env.alerts().alerts.empty(), env.alerts().alerts.empty() ? "" : qPrintable(env.alerts().alerts[0].message));
        env.settle();
        QCOMPARE(env.display(3).bounds.origin, (CGPoint{0, 1080}));
        QCOMPARE(env.coordinator().statusMessage(), std::optional<QString>(QStringLiteral("已应用新的显示器拓扑排列")));
        QCOMPARE(page.draftOrigins().at(3), (CGPoint{0, 1080}));
    }

    // A person drags Lumetra, left of the laptop, ten steps of (15, 12) pixels: the box
    // stays under the pointer all the way (the canvas keeps the scale and centre it had
    // when the drag began, so only a snap moves it off, by less than the snapping reach),
    // the drop asks for what the pointer's way meant at that scale, and once applied the
    // page, the system, the state file and `velmoractl list` agree on where the system
    // put it, which the status line names when it is not the place asked for.
    void aDraggedBoxStaysUnderThePointer()
    {
        QTemporaryDir folder;
        const QString statePath = folder.filePath(QStringLiteral("sim-state.json"));
        const std::shared_ptr<sim::World> world = sim::World::createDefault();
        QVERIFY(!world->enablePersistence(statePath));
        place(*world, 2, -1920, 0);
        place(*world, 3, 1512, 0);
        PageTestEnv env(world);
        env.useTopology();
        ArrangementCanvasView page(env.coordinator());
        page.resize(1000, 900);
        page.show();
        QCoreApplication::processEvents();
        ArrangementCanvas* canvas = page.canvas();
        const auto drawnBoxOf = [&](uint32_t id) {
            canvas->grab(); // paints
            for (const auto& b : canvas->drawnBoxes())
                if (b.displayID == id)
                    return b.box;
            return QRectF();
        };
        const CGPoint start = env.display(2).bounds.origin;
        const double s = page.lastScale();
        const double reach = 16; // the snapping reach, in canvas points
        QPointF pointer = drawnBoxOf(2).center() + QPointF(-20, 10);
        const QPointF grip = pointer - drawnBoxOf(2).center();
        QTest::mousePress(canvas, Qt::LeftButton, {}, pointer.toPoint());
        const QPointF step(15, 12);
        for (int i = 1; i <= 10; ++i) {
            pointer += step;
            QTest::mouseMove(canvas, pointer.toPoint());
            QVERIFY2(page.dragStartOrigin().count(2), qPrintable(QStringLiteral("step %1: no drag").arg(i)));
            const QPointF off = pointer - drawnBoxOf(2).center() - grip;
            const QString where = QStringLiteral("step %1: the box is (%2, %3) off the pointer").arg(i).arg(off.x()).arg(off.y());
            QVERIFY2(std::fabs(off.x()) <= (page.activeSnapX() ? reach : 1.5), qPrintable(where));
            QVERIFY2(std::fabs(off.y()) <= (page.activeSnapY() ? reach : 1.5), qPrintable(where));
        }
        // What the way meant at the scale the drag began with, give or take a snap.
        const CGPoint meant{start.x + 150 / s, start.y + 120 / s};
        const CGPoint dropped = page.draftOrigins().at(2);
        QVERIFY2(std::fabs(dropped.x - meant.x) <= (page.activeSnapX() ? reach / s : 1), qPrintable(QString::number(dropped.x)));
        QVERIFY2(std::fabs(dropped.y - meant.y) <= (page.activeSnapY() ? reach / s : 1), qPrintable(QString::number(dropped.y)));
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, pointer.toPoint());
        QVERIFY(page.dragStartOrigin().empty());
        QCOMPARE(page.draftOrigins().at(2), dropped);
        expectEveryBoxInView(page); // fitted again

        QTest::mouseClick(child<QPushButton>(&page, "applyArrangementButton"), Qt::LeftButton);
        QVERIFY2(env.alerts().alerts.empty(), env.alerts().alerts.empty() ? "" : qPrintable(env.alerts().alerts[0].message));
        env.settle();
        const CGPoint settled = env.display(2).bounds.origin;
        QCOMPARE(page.draftOrigins().at(2), settled);
        QTRY_COMPARE(originInStateFile(statePath, 2), std::optional<CGPoint>(settled));
        QCOMPARE(originListedByTheTool(statePath, folder.path(), 2), QStringLiteral("%1,%2").arg(settled.x).arg(settled.y));
        QString status = QStringLiteral("已应用新的显示器拓扑排列");
        if (settled != dropped)
            status += QStringLiteral("；「Lumetra U27Q」已被系统移至 (%1, %2)").arg(settled.x).arg(settled.y);
        QCOMPARE(env.coordinator().statusMessage(), std::optional<QString>(status));
    }

    void draggingAnUnselectedBoxSelectsIt()
    {
        PageTestEnv env;
        env.coordinator().setSelectedDisplayID(1);
        ArrangementCanvasView page(env.coordinator());
        page.resize(1000, 900);
        page.show();
        QCoreApplication::processEvents();
        ArrangementCanvas* canvas = page.canvas();
        const QPointF c2 = boxCentre(page, 2);
        mouse(canvas, QEvent::MouseButtonPress, c2, Qt::LeftButton);
        mouse(canvas, QEvent::MouseMove, c2 + QPointF(0, 30), Qt::LeftButton);
        // Selected as soon as the drag moves it, before the button is let go.
        QCOMPARE(env.coordinator().selectedDisplayID(), std::optional<uint32_t>(2));
        QCoreApplication::processEvents();
        QCOMPARE(child<QLabel>(&page, "inspectorName")->text(), QStringLiteral("选中显示器: ") + env.display(2).name);
        mouse(canvas, QEvent::MouseButtonRelease, c2 + QPointF(0, 30), Qt::NoButton);
        QCOMPARE(env.coordinator().selectedDisplayID(), std::optional<uint32_t>(2));
        QVERIFY(page.draftOrigins().at(2).y != env.display(2).bounds.origin.y);
    }

    // Drafts are dropped only when the display list really changed.
    void refreshWithTheSameDisplaysKeepsDrafts()
    {
        PageTestEnv env;
        ArrangementCanvasView page(env.coordinator());
        page.resize(1000, 900);
        page.show();
        env.coordinator().setSelectedDisplayID(2);
        QCoreApplication::processEvents();
        typeInto(child<QLineEdit>(&page, "originXField"), QStringLiteral("1920"));
        QCOMPARE(page.draftOrigins().at(2), (CGPoint{1920, 0}));
        QVERIFY(child<QLabel>(&page, "inspectorLine")->text().startsWith(QStringLiteral("当前实时坐标: (1920, 0)")));
        env.coordinator().refreshAll();
        env.coordinator().setDisplays(std::vector<DisplayInfo>(env.coordinator().displays()));
        QCoreApplication::processEvents();
        QCOMPARE(page.draftOrigins().at(2), (CGPoint{1920, 0}));

        // A real change (a display gone) replaces the drafts with the system's positions.
        env.world().unplugDisplay(3);
        env.settle();
        QTRY_COMPARE(page.draftOrigins().count(3), std::size_t(0));
        QCOMPARE(page.draftOrigins().at(2), (CGPoint{1512, 0}));
    }

    // Typing an origin far outside any arrangement: the field keeps a number the desk can
    // hold and shows it whole, the canvas keeps every box in view, and applying refuses
    // the display out of reach with a message, changing nothing.
    void farTypedOriginsStayInViewAndAreRefused()
    {
        PageTestEnv env;
        env.useTopology();
        ArrangementCanvasView page(env.coordinator());
        page.resize(1000, 900);
        page.show();
        env.coordinator().setSelectedDisplayID(2);
        QCoreApplication::processEvents();
        auto* xField = child<QLineEdit>(&page, "originXField");
        auto* yField = child<QLineEdit>(&page, "originYField");
        typeInto(xField, QStringLiteral("99999999999"));
        QCOMPARE(page.draftOrigins().at(2), (CGPoint{32768, 0}));
        typeInto(yField, QStringLiteral("-99999999999"));
        QCOMPARE(page.draftOrigins().at(2), (CGPoint{32768, -32768}));
        QCOMPARE(xField->text(), QLocale().toString(32768));
        QVERIFY(showsWholeText(xField));
        QVERIFY(showsWholeText(yField));
        QCoreApplication::processEvents();
        expectEveryBoxInView(page);
        typeInto(xField, QStringLiteral("abc"));
        QCOMPARE(page.draftOrigins().at(2).x, 32768.0);
        QCOMPARE(xField->text(), QLocale().toString(32768)); // the origin in use, not what was typed

        QTest::mouseClick(child<QPushButton>(&page, "applyArrangementButton"), Qt::LeftButton);
        QCOMPARE(page.alertMessage(), std::optional<QString>(outOfReachMessage(env.display(2).name)));
        QCOMPARE(*page.alertMessage(), QStringLiteral("应用排列失败: 「Lumetra U27Q」离其他显示器太远（整个排列的宽度和高度都不能超过 32768 点）。"));
        env.alerts().lastClose();
        env.settle();
        QCOMPARE(env.display(2).bounds.origin, (CGPoint{1512, 0}));
        QCOMPARE(env.display(3).bounds.origin, (CGPoint{3432, 0}));
        QVERIFY(!env.coordinator().statusMessage());

        // Brought back within reach (above the laptop), the same drafts apply.
        typeInto(yField, QStringLiteral("-1080"));
        typeInto(xField, QStringLiteral("0"));
        QTest::mouseClick(child<QPushButton>(&page, "applyArrangementButton"), Qt::LeftButton);
        QVERIFY(!page.alertMessage());
        env.settle();
        QCOMPARE(env.display(2).bounds.origin, (CGPoint{0, -1080}));
    }

    // A desk stored far out (as an earlier version could leave it): the canvas still shows
    // every box, the field shows the whole number, and the display can be typed back.
    void aDeskStoredOutOfReachCanBeBroughtBack()
    {
        PageTestEnv env;
        env.world().updateDisplay(3, [](sim::DisplaySpec& s) { s.x = -2147480215; });
        env.coordinator().refreshAll();
        env.useTopology();
        ArrangementCanvasView page(env.coordinator());
        page.resize(1000, 900);
        page.show();
        env.coordinator().setSelectedDisplayID(3);
        QCoreApplication::processEvents();
        auto* xField = child<QLineEdit>(&page, "originXField");
        QCOMPARE(xField->text(), QLocale().toString(-2147480215LL));
        QVERIFY(showsWholeText(xField));
        expectEveryBoxInView(page);
        typeInto(xField, QStringLiteral("3432"));
        QTest::mouseClick(child<QPushButton>(&page, "applyArrangementButton"), Qt::LeftButton);
        QVERIFY2(!page.alertMessage(), page.alertMessage() ? qPrintable(*page.alertMessage()) : "");
        env.settle();
        QCOMPARE(env.display(3).bounds.origin, (CGPoint{3432, 0}));
    }

    // A box's size and origin lines show their whole number, smaller when the box is
    // narrow, or cut at their end with the whole in the box's tooltip: never clipped at
    // both ends, which reads as another number. A box too low for all its lines draws
    // those it holds whole, from the top, and the tooltip holds the numbers it left out:
    // no line is cut across by the border or the menu-bar strip.
    void boxLinesNeverShowAnotherNumber()
    {
        const auto checkDrawn = [](ArrangementCanvasView& page, uint32_t id, const QString& origin,
                                   std::optional<int> linesShown = std::nullopt) {
            ArrangementCanvas* canvas = page.canvas();
            canvas->grab(); // paints
            bool found = false;
            const auto& boxes = canvas->drawnBoxes();
            for (std::size_t k = 0; k < boxes.size(); ++k) {
                const ArrangementCanvas::DrawnBox& b = boxes[k];
                const QString where = QStringLiteral("display %1").arg(b.displayID);
                // The box's tooltip, where no box drawn later lies over it (boxes of the
                // lowest size may overlap); nullopt when it is covered whole.
                std::optional<QPointF> uncovered;
                for (double fy = 0.1; fy < 1 && !uncovered; fy += 0.1)
                    for (double fx = 0.1; fx < 1 && !uncovered; fx += 0.1) {
                        const QPointF at(b.box.left() + fx * b.box.width(), b.box.top() + fy * b.box.height());
                        if (std::none_of(boxes.begin() + k + 1, boxes.end(), [&](const auto& o) { return o.box.contains(at); }))
                            uncovered = at;
                    }
                const std::optional<QStringList> tip =
                    uncovered ? std::optional<QStringList>(canvas->toolTipAt(*uncovered).split(u'\n')) : std::nullopt;
                QVERIFY2(b.box.contains(b.room), qPrintable(where));
                QVERIFY2(int(b.lines.size()) <= b.linesOffered, qPrintable(where));
                for (std::size_t i = 0; i < b.lines.size(); ++i) {
                    QVERIFY2(b.room.contains(b.lines[i]), qPrintable(where));
                    if (i > 0)
                        QVERIFY2(b.lines[i].top() >= b.lines[i - 1].bottom(), qPrintable(where));
                }
                // The size line follows the names, the origin the size: drawn exactly when
                // the box holds that many lines.
                QCOMPARE(b.size.drawn, b.lines.size() > b.names.size());
                QCOMPARE(b.origin.drawn, b.lines.size() > b.names.size() + 1);
                for (const ArrangementCanvas::DrawnLine* line : {&b.size, &b.origin}) {
                    const QString what = QStringLiteral("%1: %2 drawn as %3").arg(where, line->whole, line->shown.text);
                    if (!line->drawn) {
                        QVERIFY2(!tip || tip->contains(line->whole), qPrintable(what));
                        continue;
                    }
                    const QFontMetricsF metrics(line->shown.font);
                    QVERIFY2(metrics.horizontalAdvance(line->shown.text) <= line->rect.width(), qPrintable(what));
                    QVERIFY2(metrics.height() <= line->rect.height() && b.room.contains(line->rect), qPrintable(what));
                    QVERIFY2(line->shown.font.pixelSize() >= kMinBoxLinePixelSize, qPrintable(what));
                    if (line->shown.text == line->whole)
                        continue;
                    QVERIFY2(line->shown.cut && line->shown.text.endsWith(QChar(0x2026))
                                 && line->whole.startsWith(line->shown.text.chopped(1)),
                             qPrintable(what));
                    QVERIFY2(!tip || tip->contains(line->whole), qPrintable(what));
                }
                if (b.displayID != id)
                    continue;
                found = true;
                QCOMPARE(b.origin.whole, origin);
                if (linesShown)
                    QCOMPARE(int(b.lines.size()), *linesShown);
                if ((!b.origin.drawn || b.origin.shown.cut) && uncovered) {
                    // Hovering the box shows the whole origin.
                    QHelpEvent help(QEvent::ToolTip, uncovered->toPoint(), canvas->mapToGlobal(uncovered->toPoint()));
                    QCoreApplication::sendEvent(canvas, &help);
                    QVERIFY(QToolTip::text().contains(origin));
                }
            }
            QVERIFY(found);
        };

        struct Stored {
            const char* what;
            std::vector<std::pair<uint32_t, CGPoint>> origins;
            uint32_t shown;
            QString origin;
            // Origins typed into the inspector, and the lines the shown box then holds when
            // that is known.
            std::vector<std::pair<uint32_t, CGPoint>> typed = {};
            std::optional<int> lines = std::nullopt;
        };
        const Stored cases[] = {
            {"far up and left", {{3, CGPoint{-30000, -20000}}}, 3, QStringLiteral("(-30000, -20000)")},
            {"the far corners", {{2, CGPoint{999999999, -999999999}}, {3, CGPoint{-999999999, 999999999}}}, 2,
             QStringLiteral("(999999999, -999999999)")},
            {"the other corner", {{2, CGPoint{999999999, -999999999}}, {3, CGPoint{-999999999, 999999999}}}, 3,
             QStringLiteral("(-999999999, 999999999)")},
            {"a short number", {}, 3, QStringLiteral("(3432, 0)"), {}, 3},
            {"the main display's lowest box, selected", {{3, CGPoint{12000, 0}}}, 1, QStringLiteral("(1146, 1833)"),
             {{1, CGPoint{1146, 1833}}, {3, CGPoint{32768, 0}}}},
            {"a lowest box without the strip", {{3, CGPoint{12000, 0}}}, 3, QStringLiteral("(32768, 0)"),
             {{1, CGPoint{1146, 1833}}, {3, CGPoint{32768, 0}}}},
        };
        for (const Stored& c : cases) {
            PageTestEnv env;
            for (const auto& [id, o] : c.origins)
                env.world().updateDisplay(id, [o = o](sim::DisplaySpec& s) { s.x = int32_t(o.x); s.y = int32_t(o.y); });
            env.coordinator().refreshAll();
            ArrangementCanvasView page(env.coordinator());
            page.resize(1000, 900);
            page.show();
            env.coordinator().setSelectedDisplayID(c.shown);
            for (const auto& [id, o] : c.typed)
                page.commitTypedOrigin(id, int64_t(o.x), int64_t(o.y));
            QCoreApplication::processEvents();
            checkDrawn(page, c.shown, c.origin, c.lines);
            if (QTest::currentTestFailed())
                QFAIL(c.what);
        }

        // A draft dragged far out.
        PageTestEnv env;
        ArrangementCanvasView page(env.coordinator());
        page.resize(1000, 900);
        page.show();
        QCoreApplication::processEvents();
        page.canvas()->grab();
        const CGPoint target{1268721, 36556};
        const QPointF c3 = boxCentre(page, 3);
        const double s = page.lastScale();
        mouse(page.canvas(), QEvent::MouseButtonPress, c3, Qt::LeftButton);
        mouse(page.canvas(), QEvent::MouseMove, c3 + QPointF((target.x - 3432) * s, target.y * s), Qt::LeftButton);
        QCOMPARE(page.draftOrigins().at(3), target);
        checkDrawn(page, 3, QStringLiteral("(1268721, 36556)"));
        mouse(page.canvas(), QEvent::MouseButtonRelease, c3, Qt::NoButton);
    }

    // Boxes below the lowest size grow only into free room, on either axis; a mirror
    // list caught mid-change (a loop, a source that is not on the canvas) still draws
    // every display.
    void boxesGrowIntoFreeRoomOnly()
    {
        CanvasLayout l;
        l.scale = 0.03;
        l.canvasWidth = 700;
        l.canvasHeight = 360;
        l.worldCenterX = 960;
        l.worldCenterY = 1080;
        // Stacked: each grows away from the edge they share, up to 50 high.
        const auto stacked = canvasBoxes({box(1, 0, 0, 1920, 1080), box(2, 0, 1080, 1920, 1080)}, {}, l);
        QCOMPARE(stacked.size(), std::size_t(2));
        QVERIFY(std::fabs(stacked[0].rect.bottom() - stacked[1].rect.top()) < 1e-9);
        QVERIFY(std::fabs(stacked[0].rect.height() - 50) < 1e-9 && std::fabs(stacked[1].rect.height() - 50) < 1e-9);
        QVERIFY(std::fabs(stacked[0].rect.bottom() - l.canvasY(1080)) < 1e-9);
        // A lone small box keeps the lowest size about its centre.
        const auto lone = canvasBoxes({box(3, 0, 0, 100, 100)}, {}, l);
        QCOMPARE(lone.front().rect, QRectF(l.canvasX(50) - 36, l.canvasY(50) - 25, 72, 50));

        const auto mirrorOf = [](DisplayInfo d, uint32_t source) {
            d.isInMirrorSet = true;
            d.mirrorsDisplayID = source;
            return d;
        };
        const auto sets = [&](const std::vector<DisplayInfo>& active) {
            std::vector<std::vector<uint32_t>> out;
            for (const CanvasBox& b : canvasBoxes(active, {}, l))
                out.push_back(b.members);
            return out;
        };
        const DisplayInfo a = box(1, 0, 0, 1920, 1080), b = box(2, 0, 0, 1920, 1080), c = box(3, 0, 0, 1920, 1080);
        QCOMPARE(sets({a, mirrorOf(b, 1), mirrorOf(c, 2)}), (std::vector<std::vector<uint32_t>>{{1, 2, 3}}));
        QCOMPARE(sets({mirrorOf(a, 2), mirrorOf(b, 1)}), (std::vector<std::vector<uint32_t>>{{1}, {2}}));
        QCOMPARE(sets({mirrorOf(a, 9), b}), (std::vector<std::vector<uint32_t>>{{1}, {2}}));
    }

    // Every display is named once, each name on a line of its own, and no box lies over
    // another: the displays of a mirror set (which all show one desktop) are one box
    // naming each member, and a box grown towards the lowest width takes only room that
    // no neighbour's box takes, so an edge the desk shares stays shared on the canvas.
    void boxesAndLabelsNeverLieOnOneAnother_data()
    {
        QTest::addColumn<int>("row");
        for (std::size_t i = 0; i < std::size(overlapCases); ++i)
            QTest::newRow(overlapCases[i].what) << int(i);
    }

    void boxesAndLabelsNeverLieOnOneAnother()
    {
        QFETCH(int, row);
        const OverlapCase& c = overlapCases[std::size_t(row)];
        PageTestEnv env;
        c.setup(env.world());
        env.coordinator().refreshAll();
        ArrangementCanvasView page(env.coordinator());
        page.resize(1000, 900);
        page.show();
        QCoreApplication::processEvents();
        ArrangementCanvas* canvas = page.canvas();
        canvas->grab(); // paints
        const auto& boxes = canvas->drawnBoxes();
        std::vector<std::vector<uint32_t>> members;
        for (const auto& b : boxes)
            members.push_back(b.members);
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            const auto& b = boxes[i];
            const QString where = QStringLiteral("%1: display %2").arg(c.what).arg(b.displayID);
            for (std::size_t j = i + 1; j < boxes.size(); ++j) {
                QVERIFY2(!overlap(b.box, boxes[j].box), qPrintable(where));
                for (const QRectF& line : b.lines)
                    for (const QRectF& other : boxes[j].lines)
                        QVERIFY2(!overlap(line, other), qPrintable(where));
            }
            // Each member's name on its own line, whole or cut at its end with the
            // whole in the box's tooltip.
            QCOMPARE(b.names.size(), b.members.size());
            for (std::size_t k = 0; k < b.names.size(); ++k) {
                const auto& name = b.names[k];
                QVERIFY2(name.drawn && name.rect == b.lines[k], qPrintable(where));
                QCOMPARE(name.whole, env.display(b.members[k]).name);
                QVERIFY2(QFontMetricsF(name.shown.font).horizontalAdvance(name.shown.text) + 15 <= name.rect.width(),
                         qPrintable(where));
                if (name.shown.cut)
                    QVERIFY2(canvas->toolTipAt(b.box.center()).split(u'\n').contains(name.whole), qPrintable(where));
                else
                    QCOMPARE(name.shown.text, name.whole);
            }
        }
        QVERIFY2(members == c.boxes, c.what);
        if (!c.turned)
            return;
        const auto boxOf = [&](uint32_t id) {
            return std::find_if(boxes.begin(), boxes.end(), [&](const auto& b) { return b.displayID == id; })->box;
        };
        const QRectF turned = boxOf(c.turned);
        const double scaledWidth = 1080 * page.lastScale();
        QVERIFY2(scaledWidth < 70, qPrintable(QStringLiteral("%1: %2 wide").arg(c.what).arg(scaledWidth)));
        QVERIFY2(std::fabs(turned.left() - boxOf(c.left).right()) < 1e-6, c.what);
        if (c.right) {
            QVERIFY2(std::fabs(turned.right() - boxOf(c.right).left()) < 1e-6, c.what);
            QVERIFY2(std::fabs(turned.width() - scaledWidth) < 1e-6, c.what);
        } else {
            QVERIFY2(std::fabs(turned.width() - 72) < 1e-6, c.what);
        }
        QVERIFY(pagetest::savePageShot(page, QStringLiteral("page-arrangement-turned-%1.png").arg(row)));
    }

    // A mirrored pair's box: a click on a name selects that display, elsewhere it keeps
    // the member selected; a drag moves the source, which snaps to the other displays
    // and not to where its mirror was left.
    void aMirroredPairIsOneBoxToClickAndDrag()
    {
        PageTestEnv env;
        env.world().updateDisplay(3, [](sim::DisplaySpec& s) { s.mirrorOf = 1; });
        env.coordinator().refreshAll();
        env.coordinator().setSelectedDisplayID(2);
        ArrangementCanvasView page(env.coordinator());
        page.resize(1000, 900);
        page.show();
        QCoreApplication::processEvents();
        ArrangementCanvas* canvas = page.canvas();
        canvas->grab();
        QVERIFY(pagetest::savePageShot(page, QStringLiteral("page-arrangement-mirrored.png")));
        const auto set = canvas->drawnBoxes().front();
        QCOMPARE(set.members, (std::vector<uint32_t>{1, 3}));
        const auto click = [&](QPointF at) {
            mouse(canvas, QEvent::MouseButtonPress, at, Qt::LeftButton);
            mouse(canvas, QEvent::MouseButtonRelease, at, Qt::NoButton);
            return env.coordinator().selectedDisplayID();
        };
        QCOMPARE(click(set.names[1].rect.center()), std::optional<uint32_t>(3));
        QCOMPARE(click(set.size.rect.center()), std::optional<uint32_t>(3));
        QCOMPARE(click(set.names[0].rect.center()), std::optional<uint32_t>(1));
        QCOMPARE(click(set.names[1].rect.center()), std::optional<uint32_t>(3));
        // The arrow keys step over the set as one box: staying on it keeps the member
        // chosen, arriving at it picks its source.
        const auto press = [&](Qt::Key k) {
            QTest::keyClick(canvas, k);
            return env.coordinator().selectedDisplayID();
        };
        QCOMPARE(press(Qt::Key_Home), std::optional<uint32_t>(3));
        QCOMPARE(press(Qt::Key_Right), std::optional<uint32_t>(2));
        QCOMPARE(press(Qt::Key_Right), std::optional<uint32_t>(2));
        QCOMPARE(press(Qt::Key_Left), std::optional<uint32_t>(1));
        QCOMPARE(click(set.names[1].rect.center()), std::optional<uint32_t>(3));
        const double s = page.lastScale();
        const QPointF from = set.size.rect.center();
        mouse(canvas, QEvent::MouseButtonPress, from, Qt::LeftButton);
        mouse(canvas, QEvent::MouseMove, from + QPointF(0, 1000 * s), Qt::LeftButton);
        QCOMPARE(env.coordinator().selectedDisplayID(), std::optional<uint32_t>(1));
        QCOMPARE(page.draftOrigins().at(1), (CGPoint{0, 1080}));
        QCOMPARE(page.activeSnapY(), std::optional<double>(1080));
        mouse(canvas, QEvent::MouseButtonRelease, from + QPointF(0, 1000 * s), Qt::NoButton);
        canvas->grab();
        QCOMPARE(canvas->drawnBoxes().size(), std::size_t(2));
        QCOMPARE(canvas->drawnBoxes().front().box.center(), boxCentre(page, 1));
    }

    void canvasShrinksAWideDeskIntoView()
    {
        // Ten panels in a row: wider than the lowest scale shows on this canvas.
        std::vector<DisplayInfo> row;
        for (uint32_t id = 1; id <= 10; ++id)
            row.push_back(box(id, (id - 1) * 3840.0, 0, 3840, 2160));
        const CanvasLayout l = computeCanvasMetrics(row, {}, 700, 360);
        QVERIFY(l.scale < 0.035);
        for (const CanvasBox& b : canvasBoxes(row, {}, l))
            QVERIFY(QRectF(0, 0, 700, 360).contains(b.rect));
        // A desk the lowest scale already shows keeps the usual fit.
        QCOMPARE(computeCanvasMetrics({box(1, 0, 0, 1920, 1080), box(2, 12000, 0, 1920, 1080)}, {}, 700, 360).scale, 0.035);
    }

    // A layout that lays a display over another is not one the system takes: typed in
    // the inspector or dragged onto another box, then applied by the keyboard, the display
    // moves the shortest way to a free place beside the others, and the page shows that
    // place, as the state file and `velmoractl list` (another process) do, with no boxes
    // over each other.
    void aLayoutWithDisplaysOverEachOtherShowsWhereTheSystemPutThem_data()
    {
        QTest::addColumn<bool>("dragged");
        QTest::newRow("typed in X") << false;
        QTest::newRow("dragged onto another box") << true;
    }
    void aLayoutWithDisplaysOverEachOtherShowsWhereTheSystemPutThem()
    {
        QFETCH(bool, dragged);
        QTemporaryDir folder;
        const QString statePath = folder.filePath(QStringLiteral("sim-state.json"));
        const std::shared_ptr<sim::World> world = sim::World::createDefault();
        QVERIFY(!world->enablePersistence(statePath));
        PageTestEnv env(world);
        env.useTopology();
        ArrangementCanvasView page(env.coordinator());
        page.resize(1000, 900);
        page.show();
        env.coordinator().setSelectedDisplayID(2);
        QCoreApplication::processEvents();
        if (dragged) {
            const QPointF from = boxCentre(page, 2), to = boxCentre(page, 1);
            mouse(page.canvas(), QEvent::MouseButtonPress, from, Qt::LeftButton);
            for (int step = 1; step <= 5; ++step)
                mouse(page.canvas(), QEvent::MouseMove, from + (to - from) * (step / 5.0), Qt::LeftButton);
            mouse(page.canvas(), QEvent::MouseButtonRelease, to, Qt::NoButton);
        } else {
            typeInto(child<QLineEdit>(&page, "originXField"), QStringLiteral("100"));
            typeInto(child<QLineEdit>(&page, "originYField"), QStringLiteral("100"));
            QCOMPARE(page.draftOrigins().at(2), (CGPoint{100, 100}));
        }
        const auto drafted = boxesOf(page);
        QVERIFY(overlap(drafted[0].rect, drafted[1].rect));
        const CGPoint draftedOrigin = page.draftOrigins().at(2);

        auto* apply = child<QPushButton>(&page, "applyArrangementButton");
        apply->setFocus();
        QTest::keyClick(apply, Qt::Key_Space);
        QVERIFY2(env.alerts().alerts.empty(), env.alerts().alerts.empty() ? "" : qPrintable(env.alerts().alerts[0].message));
        env.settle();
        const CGPoint settled = env.display(2).bounds.origin;
        QVERIFY(!(settled == draftedOrigin));
        // The line says where the display went, not that the place asked for was taken; and
        // where Aurion, arranged against it, went along with it.
        const CGPoint along = env.display(3).bounds.origin;
        QCOMPARE(env.coordinator().statusMessage(),
                 std::optional<QString>(
                     QStringLiteral("已应用新的显示器拓扑排列；「Lumetra U27Q」已被系统移至 (%1, %2)；「Aurion 24F」已被系统移至 (%3, %4)")
                         .arg(settled.x).arg(settled.y).arg(along.x).arg(along.y)));
        QCOMPARE(page.draftOrigins().at(2), settled);
        QCOMPARE(child<QLabel>(&page, "inspectorLine")->text(),
                 QStringLiteral("当前实时坐标: (%1, %2) · 尺寸: 1920×1080").arg(settled.x).arg(settled.y));
        QCOMPARE(child<QLineEdit>(&page, "originXField")->text(), QLocale().toString(int(settled.x)));
        const auto boxes = boxesOf(page);
        for (size_t i = 0; i < boxes.size(); ++i)
            for (size_t j = i + 1; j < boxes.size(); ++j)
                QVERIFY2(!overlap(boxes[i].rect, boxes[j].rect), qPrintable(QStringLiteral("%1 over %2").arg(boxes[i].displayID).arg(boxes[j].displayID)));
        QTRY_COMPARE(originInStateFile(statePath, 2), std::optional<CGPoint>(settled));
        QCOMPARE(originListedByTheTool(statePath, folder.path(), 2), QStringLiteral("%1,%2").arg(settled.x).arg(settled.y));
    }

    // Turning a monitor in the settings window, and arranging around it on this page: the
    // displays touching the edges the turn moves follow them, so the page, the state
    // file, `velmoractl list` (another process) and the next start all show one desk,
    // with no boxes over each other. Once with Aurion right of Lumetra, once below it, and
    // once below it while Lumetra, its only link to the laptop, is switched off (断开连接):
    // Aurion is joined to the laptop meanwhile, and goes back below Lumetra with it.
    void turnsKeepEveryReaderOnOneDesk_data()
    {
        QTest::addColumn<bool>("turnFirst"); // Lumetra turned upright before Aurion is placed
        QTest::addColumn<CGPoint>("placed");  // where the inspector puts Aurion
        QTest::addColumn<CGPoint>("upright"); // where Aurion is while Lumetra stands upright
        QTest::addColumn<CGPoint>("back");    // and once Lumetra is turned back
        QTest::addColumn<std::optional<CGPoint>>("switchedOff"); // while Lumetra is switched off
        QTest::newRow("right of Lumetra") << true << CGPoint{2592, 0} << CGPoint{2592, 0} << CGPoint{3432, 0}
                                          << std::optional<CGPoint>();
        QTest::newRow("below Lumetra") << false << CGPoint{1512, 1080} << CGPoint{1512, 1920} << CGPoint{1512, 1080}
                                       << std::optional<CGPoint>();
        QTest::newRow("below Lumetra, switched off") << false << CGPoint{1512, 1080} << CGPoint{1512, 1920}
                                                     << CGPoint{1512, 1080} << std::optional<CGPoint>(CGPoint{1512, 491});
    }
    void turnsKeepEveryReaderOnOneDesk()
    {
        QFETCH(bool, turnFirst);
        QFETCH(CGPoint, placed);
        QFETCH(CGPoint, upright);
        QFETCH(CGPoint, back);
        QFETCH(std::optional<CGPoint>, switchedOff);
        QTemporaryDir folder;
        const QString statePath = folder.filePath(QStringLiteral("sim-state.json"));
        const std::shared_ptr<sim::World> world = sim::World::createDefault();
        QVERIFY(!world->enablePersistence(statePath));
        PageTestEnv env(world);
        const std::unique_ptr<SettingsWindow> window = env.openSettingsOnPage(QSize(1020, 680), int(SettingsTab::displays));
        QVERIFY(window);
        auto* sidebar = window->findChild<QListWidget*>(QStringLiteral("sidebarList"));
        QVERIFY(sidebar);
        const auto open = [&](SettingsTab tab) {
            const auto row = int(std::find(kAllSettingsTabs.begin(), kAllSettingsTabs.end(), tab) - kAllSettingsTabs.begin());
            QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, sidebar->visualItemRect(sidebar->item(row)).center());
            env.settle();
        };
        // Pages left behind go later; the controls looked for are those of the page shown.
        const auto shown = [&]() -> QWidget* { return window->rootView().currentPage(); };
        const auto arrangementPage = [&]() -> ArrangementCanvasView* {
            if (auto* page = qobject_cast<ArrangementCanvasView*>(shown()))
                return page;
            return shown() ? shown()->findChild<ArrangementCanvasView*>() : nullptr;
        };
        // Lumetra (display 2) picked in the strip and turned by a click in its rotation menu.
        const auto turnLumetra = [&](int item) {
            open(SettingsTab::displays);
            auto* strip = shown()->findChild<DisplaySelectorStrip*>(QStringLiteral("displaySelector"));
            QVERIFY(strip);
            QTest::mouseClick(strip->chips()[1], Qt::LeftButton);
            env.settle();
            QCOMPARE(env.coordinator().selectedDisplayID(), std::optional<uint32_t>(2));
            auto* rotation = shown()->findChild<QToolButton*>(QStringLiteral("rotationMenuButton"));
            QVERIFY(rotation && rotation->isEnabled());
            // The menu runs its own loop once open: the click reaches it from a timer.
            QTimer keys;
            keys.setInterval(10);
            QObject::connect(&keys, &QTimer::timeout, [&keys, item, rotation] {
                QMenu* menu = rotation->menu();
                if (!menu->isVisible())
                    return;
                keys.stop();
                QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions()[item]).center());
            });
            keys.start();
            // The page is rebuilt once the turn is done, the button with it: the release
            // goes to the window then.
            const QPointer<QToolButton> button = rotation;
            QTest::mousePress(rotation, Qt::LeftButton);
            keys.stop();
            if (button)
                QTest::mouseRelease(button, Qt::LeftButton);
            else
                QTest::mouseRelease(window.get(), Qt::LeftButton, {}, QPoint(1, 1));
            env.settle();
            QVERIFY2(env.alerts().alerts.empty(), env.alerts().alerts.empty() ? "" : qPrintable(env.alerts().alerts[0].message));
            QCOMPARE(env.display(2).rotationDegrees, int64_t(item * 90));
        };
        // Lumetra switched off or on by its button on the Displays page.
        const auto switchLumetra = [&](bool on) {
            open(SettingsTab::displays);
            auto* strip = shown()->findChild<DisplaySelectorStrip*>(QStringLiteral("displaySelector"));
            QVERIFY(strip);
            QTest::mouseClick(strip->chips()[1], Qt::LeftButton);
            env.settle();
            auto* toggle = shown()->findChild<QPushButton*>(QStringLiteral("toggleEnabledButton"));
            QVERIFY(toggle);
            QCOMPARE(toggle->text(), on ? QStringLiteral("启用显示") : QStringLiteral("断开连接"));
            QTest::mouseClick(toggle, Qt::LeftButton);
            env.settle();
            QVERIFY2(env.alerts().alerts.empty(), env.alerts().alerts.empty() ? "" : qPrintable(env.alerts().alerts[0].message));
            QCOMPARE(env.display(2).isEnabled, on);
        };
        // The page, the system, the state file, another process and the next start agree
        // on Aurion's place, and no two boxes lie over each other.
        const auto expectOneDesk = [&](CGPoint aurion) {
            open(SettingsTab::arrangement);
            auto* page = arrangementPage();
            QVERIFY(page);
            QCOMPARE(env.display(3).bounds.origin, aurion);
            QCOMPARE(page->draftOrigins().at(3), aurion);
            const auto boxes = boxesOf(*page);
            for (size_t i = 0; i < boxes.size(); ++i)
                for (size_t j = i + 1; j < boxes.size(); ++j)
                    QVERIFY2(!overlap(boxes[i].rect, boxes[j].rect),
                             qPrintable(QStringLiteral("%1 over %2").arg(boxes[i].displayID).arg(boxes[j].displayID)));
            QTRY_COMPARE(originInStateFile(statePath, 3), std::optional<CGPoint>(aurion));
            QCOMPARE(originListedByTheTool(statePath, folder.path(), 3),
                     QStringLiteral("%1,%2").arg(aurion.x).arg(aurion.y));
            const auto next = sim::World::createDefault();
            QVERIFY(!next->enablePersistence(statePath));
            QCOMPARE(next->display(3)->x, int32_t(aurion.x));
            QCOMPARE(next->display(3)->y, int32_t(aurion.y));
            QCOMPARE(next->display(2)->rotation, double(env.display(2).rotationDegrees));
        };

        // Aurion placed by typing into the inspector, with Return, and applied.
        const auto placeAurion = [&] {
            open(SettingsTab::arrangement);
            auto* page = arrangementPage();
            QVERIFY(page);
            QTest::mouseClick(page->canvas(), Qt::LeftButton, {}, boxCentre(*page, 3).toPoint());
            QCOMPARE(env.coordinator().selectedDisplayID(), std::optional<uint32_t>(3));
            typeInto(child<QLineEdit>(page, "originXField"), QString::number(placed.x));
            typeInto(child<QLineEdit>(page, "originYField"), QString::number(placed.y));
            auto* apply = child<QPushButton>(page, "applyArrangementButton");
            apply->setFocus();
            QTest::keyClick(apply, Qt::Key_Space);
            env.settle();
            QVERIFY2(env.alerts().alerts.empty(), env.alerts().alerts.empty() ? "" : qPrintable(env.alerts().alerts[0].message));
            QCOMPARE(env.coordinator().statusMessage(), std::optional<QString>(QStringLiteral("已应用新的显示器拓扑排列")));
        };
        const std::vector<std::function<void()>> steps = {
            [&] { turnLumetra(1); }, [&] { expectOneDesk(upright); }, [&] { placeAurion(); },
            [&] { expectOneDesk(placed); }, [&] { turnLumetra(0); }, [&] { expectOneDesk(back); }};
        std::vector<std::function<void()>> placeFirst = {
            [&] { placeAurion(); }, [&] { expectOneDesk(placed); }, [&] { turnLumetra(1); },
            [&] { expectOneDesk(upright); }};
        if (switchedOff)
            placeFirst.insert(placeFirst.end(), {[&] { switchLumetra(false); }, [&] { expectOneDesk(*switchedOff); },
                                                 [&] { switchLumetra(true); }, [&] { expectOneDesk(upright); }});
        placeFirst.insert(placeFirst.end(), {[&] { turnLumetra(0); }, [&] { expectOneDesk(back); }});
        for (const auto& step : turnFirst ? steps : placeFirst) {
            step();
            if (QTest::currentTestFailed())
                return;
        }
    }

    void applyFailuresAndTheEmptySlot()
    {
        PageTestEnv env;
        ArrangementCanvasView page(env.coordinator());
        page.show();
        QVERIFY(child<QWidget>(&page, "topologyNotice")->isVisible());
        QVERIFY(!child<QPushButton>(&page, "applyArrangementButton")->isEnabled());
        page.applyArrangement();
        QCOMPARE(page.alertMessage(), std::optional<QString>(QStringLiteral("显示拓扑服务 (topologyService) 尚未接入。")));
        QCOMPARE(env.alerts().alerts.back().title, QStringLiteral("显示器排列提示"));
        env.alerts().lastClose();
        QVERIFY(!page.alertMessage());

        FakeTopology topology;
        topology.failWith = TopologyError::displayNotFound();
        env.coordinator().setTopologyService(&topology);
        QTRY_VERIFY(child<QPushButton>(&page, "applyArrangementButton")->isEnabled());
        QVERIFY(!child<QWidget>(&page, "topologyNotice")->isVisible());
        page.commitTypedOrigin(2, 2000, std::nullopt);
        QTest::mouseClick(child<QPushButton>(&page, "applyArrangementButton"), Qt::LeftButton);
        QCOMPARE(page.alertMessage(), std::optional<QString>(QStringLiteral("应用排列失败: 未找到目标显示器。")));
        QCOMPARE(topology.lastLayout.size(), std::size_t(3));
        QCOMPARE(page.draftOrigins().at(2).x, 2000.0);
        QVERIFY(!env.coordinator().statusMessage());
        env.coordinator().setTopologyService(nullptr);
    }

    void inspectorMirrorsAndSetsMain()
    {
        PageTestEnv env;
        FakeTopology topology;
        env.coordinator().setTopologyService(&topology);
        ArrangementCanvasView page(env.coordinator());
        page.show();
        env.coordinator().setSelectedDisplayID(2);
        QCoreApplication::processEvents();
        auto* picker = child<QComboBox>(&page, "mirrorPicker");
        QCOMPARE(picker->count(), 3);
        QCOMPARE(picker->itemText(0), QStringLiteral("独立扩展 (无镜像)"));
        QCOMPARE(picker->itemText(1), QStringLiteral("镜像到: Built-in XDR Display"));
        picker->setCurrentIndex(1);
        emit picker->activated(1);
        picker->setCurrentIndex(0);
        emit picker->activated(0);
        auto* main = child<QPushButton>(&page, "inspectorMainButton");
        QCOMPARE(main->text(), QStringLiteral("设为主屏"));
        QTest::mouseClick(main, Qt::LeftButton);
        QCOMPARE(topology.calls, std::vector<QString>({"mirror 2->1", "stopMirror 2", "main 2"}));
        topology.failWith = TopologyError::configurationFailed(7);
        QTest::mouseClick(main, Qt::LeftButton);
        QCOMPARE(page.alertMessage(), std::optional<QString>(QStringLiteral("设为主屏失败: 显示器配置失败 (CGError: 7)。")));
        page.applyMirror(env.display(2), 1);
        QCOMPARE(page.alertMessage(), std::optional<QString>(QStringLiteral("镜像设置失败: 显示器配置失败 (CGError: 7)。")));
        env.coordinator().setSelectedDisplayID(1);
        QTRY_COMPARE(main->text(), QStringLiteral("当前主屏"));
        QVERIFY(!main->isEnabled());
        env.coordinator().setTopologyService(nullptr);
    }

    // Picking a mirror applies it at once, so a wheel turn over the picker while
    // scrolling the page must scroll and mirror nothing.
    void wheelOverThePickerScrollsThePage()
    {
        PageTestEnv env;
        FakeTopology topology;
        env.coordinator().setTopologyService(&topology);
        ArrangementCanvasView page(env.coordinator());
        page.resize(1020, 420);
        page.show();
        env.coordinator().setSelectedDisplayID(2);
        QCoreApplication::processEvents();
        auto* scroll = page.findChild<QScrollArea*>();
        QVERIFY(scroll);
        QScrollBar* bar = scroll->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        auto* picker = child<QComboBox>(&page, "mirrorPicker");
        scroll->ensureWidgetVisible(picker);
        const int scrolled = bar->value();
        const int chosen = picker->currentIndex();
        velmora::apptest::turnWheel(picker, picker->rect().center(), scrolled < bar->maximum() ? -1 : 1);
        QVERIFY(bar->value() != scrolled);
        QCOMPARE(picker->currentIndex(), chosen);
        QVERIFY(topology.calls.empty());
        env.coordinator().setTopologyService(nullptr);
    }

    // Keyboard alone, in the settings window: the canvas is one Tab stop between 应用排列
    // and the X field; the arrow keys, Home and End pick each display left to right with a
    // ring around its box, and the inspector follows; a typed X, Return and 应用排列 move
    // the display in the system.
    void keyboardAloneSelectsEachDisplayAndMovesOne()
    {
        PageTestEnv env;
        const std::unique_ptr<SettingsWindow> window = env.openSettingsOnPage(QSize(1020, 680), int(SettingsTab::arrangement));
        QVERIFY(window);
        auto* page = window->findChild<ArrangementCanvasView*>();
        QVERIFY(page);
        ArrangementCanvas* canvas = page->canvas();
        auto* apply = child<QPushButton>(page, "applyArrangementButton");
        auto* xField = child<QLineEdit>(page, "originXField");
        auto* yField = child<QLineEdit>(page, "originYField");
        auto* name = child<QLabel>(page, "inspectorName");
        const auto focus = [] { return QApplication::focusWidget(); };
        const auto key = [&](int k, Qt::KeyboardModifiers modifiers = {}) {
            QTest::keyClick(focus(), Qt::Key(k), modifiers);
            QCoreApplication::processEvents();
        };
        for (int i = 0; i < 60 && focus() != canvas; ++i)
            key(Qt::Key_Tab);
        QCOMPARE(focus(), canvas);
        QVERIFY(showsKeyboardFocus(canvas));
        key(Qt::Key_Backtab);
        QCOMPARE(focus(), apply);
        key(Qt::Key_Tab);
        QCOMPARE(focus(), canvas);

        // Display 2 is selected: its box is ringed while the canvas has the focus.
        const auto ringPixel = [&](uint32_t id) {
            const QImage picture = canvas->grab().toImage();
            for (const auto& b : canvas->drawnBoxes())
                if (b.displayID == id)
                    return picture.pixelColor(QPointF(b.box.left() - 4, b.box.center().y()).toPoint());
            return QColor();
        };
        const QColor accent = LiquidGlassTheme::palette().accent;
        QCOMPARE(ringPixel(2).rgb(), accent.rgb());
        QVERIFY(pagetest::savePageShot(*page, QStringLiteral("page-arrangement-canvas-focused.png")));

        const auto expectInspecting = [&](uint32_t id) {
            const DisplayInfo d = env.display(id);
            QCOMPARE(env.coordinator().selectedDisplayID(), std::optional<uint32_t>(id));
            QCOMPARE(name->text(), QStringLiteral("选中显示器: ") + d.name);
            QCOMPARE(xField->text(), QLocale().toString(qlonglong(d.bounds.origin.x)));
            QCOMPARE(yField->text(), QLocale().toString(qlonglong(d.bounds.origin.y)));
        };
        // Left to right: 1 at x 0, 2 at 1512, 3 at 3432; the ends stay put.
        const struct {
            int key;
            uint32_t selected;
        } steps[] = {{Qt::Key_Home, 1}, {Qt::Key_Left, 1}, {Qt::Key_Right, 2}, {Qt::Key_Down, 3}, {Qt::Key_Right, 3},
                     {Qt::Key_Up, 2},   {Qt::Key_End, 3},  {Qt::Key_Left, 2},  {Qt::Key_Home, 1}, {Qt::Key_End, 3}};
        for (const auto& step : steps) {
            key(step.key);
            QCOMPARE(focus(), canvas);
            expectInspecting(step.selected);
        }

        // Tab goes on to the X field; a new X for display 3, left of the laptop, applied.
        key(Qt::Key_Tab);
        QCOMPARE(focus(), xField);
        QTest::keyClick(xField, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(xField, QStringLiteral("-1920"));
        key(Qt::Key_Return);
        QCOMPARE(page->draftOrigins().at(3), (CGPoint{-1920, 0}));
        QCOMPARE(env.display(3).bounds.origin.x, 3432.0); // a draft until applied
        key(Qt::Key_Backtab);
        QCOMPARE(focus(), canvas);
        key(Qt::Key_Backtab);
        QCOMPARE(focus(), apply);
        key(Qt::Key_Space);
        env.settle();
        QVERIFY2(env.alerts().alerts.empty(), env.alerts().alerts.empty() ? "" : qPrintable(env.alerts().alerts[0].message));
        QCOMPARE(env.display(3).bounds.origin, (CGPoint{-1920, 0}));
        QCOMPARE(env.coordinator().statusMessage(), std::optional<QString>(QStringLiteral("已应用新的显示器拓扑排列")));
        // The ring goes with the focus.
        QVERIFY(!showsKeyboardFocus(canvas));
        QVERIFY(ringPixel(3).rgb() != accent.rgb());
    }

    void rendersThePage()
    {
        PageTestEnv env;
        env.useTopology();
        ArrangementCanvasView page(env.coordinator());
        page.resize(1000, 800);
        page.show();
        QCoreApplication::processEvents();
        QVERIFY(pagetest::savePageShot(page, QStringLiteral("page-arrangement.png")));
    }
};

VELMORA_APP_TEST_MAIN(ArrangementPageTests)
#include "ArrangementPageTests.moc"
