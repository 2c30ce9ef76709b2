// Display names are data: whatever a monitor reports or a URL names a virtual screen.
// A name that looks like markup reads as typed, and a name with tabs and line breaks
// reads with spaces for them, wherever the window shows a name on one line. (The HUD's
// title is checked with the hotkeys, tests/Input.)
#include "AppTestMain.h"
#include "PageTestEnv.h"

#include "MenuBar/DisplayCardView.h"
#include "MenuBar/MenuBarContentView.h"
#include "MenuBar/MenuBarWidgets.h"
#include "Services/URLSchemeHandler.h"
#include "Settings/SettingsRootView.h"
#include "Settings/SettingsTab.h"
#include "Settings/SettingsWindow.h"
#include "Theme/ElidingLabel.h"
#include "Theme/GlassComponents.h"

#include <QComboBox>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTextDocument>
#include <QToolButton>
#include <QToolTip>

#include <functional>

using namespace velmora;
using namespace velmora::app;
using pagetest::PageTestEnv;

namespace {

// Display 1 has a name that looks like markup, display 2 one with a tab and line breaks
// (each kind of break once); display 3 keeps a plain name.
const QString kMarkupName = QStringLiteral("<b>Bold</b> <i>Mon</i> &amp; <font color=red>itor</font>");
const QString kBrokenName = QStringLiteral("Left\tDesk\r\nDisplay\nUpper");
const std::map<uint32_t, QString> kReadAs = {
    {1, QStringLiteral("<b>Bold</b> <i>Mon</i> &amp; <font color=red>itor</font>")},
    {2, QStringLiteral("Left Desk Display Upper")},
};

std::shared_ptr<sim::World> namedWorld()
{
    auto world = sim::World::createDefault();
    world->updateDisplay(1, [](sim::DisplaySpec& d) { d.name = kMarkupName; });
    world->updateDisplay(2, [](sim::DisplaySpec& d) { d.name = kBrokenName; });
    return world;
}

// A tooltip as QToolTip shows it: a text that looks like markup is rendered as rich text.
QString asRead(const QString& text)
{
    if (Qt::mightBeRichText(text)) {
        QTextDocument document;
        document.setHtml(text);
        return document.toPlainText().replace(QChar::Nbsp, QLatin1Char(' '));
    }
    return text;
}

// A menu entry as shown: "&&" is a plain "&"; what follows a tab is drawn apart, as a shortcut.
QString menuEntryAsRead(const QString& text)
{
    QString shown = text;
    shown.replace(QStringLiteral("&&"), QStringLiteral("&"));
    return shown;
}

// What a one-line label draws when it is given the width it asks for (a page short of
// room, or a chip's cap, cuts a long name; the cut is not what is checked here).
QString drawnAtItsWidth(ElidingLabel* label)
{
    label->setMaximumWidth(QWIDGETSIZE_MAX);
    label->resize(label->sizeHint().width(), label->height());
    return label->shownText();
}
QString drawnAtItsWidth(ElidedLabel* label)
{
    label->resize(label->sizeHint().width(), label->height());
    return label->visibleLines().join(QLatin1Char('\n'));
}

template <typename T>
T* child(QWidget* parent, const QString& name)
{
    T* found = parent->findChild<T*>(name);
    if (!found)
        qWarning("no %s named %s", T::staticMetaObject.className(), qPrintable(name));
    return found;
}

DisplaySelectorChip* chipOf(QWidget* page, uint32_t displayID)
{
    for (auto* chip : page->findChildren<DisplaySelectorChip*>())
        if (chip->displayID() == displayID && chip->isVisibleTo(page))
            return chip;
    return nullptr;
}

// What the settings page on `tab` shows for the display.
struct SettingsRig {
    SettingsRig(PageTestEnv& env, SettingsTab tab) : env(env), window(env.coordinator(), QStringLiteral("settings"))
    {
        window.resize(1020, 680);
        window.show();
        window.rootView().setSelection(tab);
        QCoreApplication::processEvents();
    }
    QWidget* show(uint32_t displayID)
    {
        env.coordinator().setSelectedDisplayID(displayID);
        env.settle();
        QCoreApplication::processEvents();
        return window.rootView().currentPage();
    }
    PageTestEnv& env;
    SettingsWindow window;
};

// What a person reads at one place for a display.
using Reader = std::function<QString(PageTestEnv&, uint32_t)>;

} // namespace

Q_DECLARE_METATYPE(Reader)

class DisplayNameTextTests : public QObject {
    Q_OBJECT

private slots:
    void nameReadsAsTypedWherever_data()
    {
        // Each place: the text around the name, and what a person reads there for a display.
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<Reader>("read");

        QTest::newRow("selector chip") << QString() << QString() << Reader([](PageTestEnv& env, uint32_t id) {
            SettingsRig rig(env, SettingsTab::displays);
            DisplaySelectorChip* chip = chipOf(rig.show(id), id);
            // One line: as tall as the chip of a plain name.
            const DisplaySelectorChip* plain = chipOf(rig.window.rootView().currentPage(), 3);
            if (chip->height() != plain->height())
                return QStringLiteral("chip %1 px tall, not %2").arg(chip->height()).arg(plain->height());
            return drawnAtItsWidth(chip->findChild<ElidingLabel*>());
        });
        QTest::newRow("selector chip tooltip") << QString() << QString() << Reader([](PageTestEnv& env, uint32_t id) {
            SettingsRig rig(env, SettingsTab::displays);
            return asRead(chipOf(rig.show(id), id)->toolTip());
        });
        QTest::newRow("summary card title") << QString() << QString() << Reader([](PageTestEnv& env, uint32_t id) {
            SettingsRig rig(env, SettingsTab::displays);
            return drawnAtItsWidth(child<ElidingLabel>(rig.show(id), QStringLiteral("displayNameLabel")));
        });
        QTest::newRow("cut name's hover") << QString() << QString() << Reader([](PageTestEnv& env, uint32_t id) {
            SettingsRig rig(env, SettingsTab::displays);
            auto* label = child<ElidingLabel>(rig.show(id), QStringLiteral("displayNameLabel"));
            label->resize(40, label->height());
            QHelpEvent hover(QEvent::ToolTip, QPoint(5, 5), label->mapToGlobal(QPoint(5, 5)));
            QCoreApplication::sendEvent(label, &hover);
            const QString shown = asRead(QToolTip::text());
            QToolTip::hideText();
            return shown;
        });
        QTest::newRow("streaming section title") << QStringLiteral("「") << QStringLiteral("」串流配置")
                                                 << Reader([](PageTestEnv& env, uint32_t id) {
            SettingsRig rig(env, SettingsTab::streaming);
            auto* header = child<QWidget>(rig.show(id), QStringLiteral("streamControlHeader"));
            return drawnAtItsWidth(header->findChildren<ElidingLabel*>().value(0));
        });
        QTest::newRow("arrangement inspector") << QStringLiteral("选中显示器: ") << QString()
                                               << Reader([](PageTestEnv& env, uint32_t id) {
            SettingsRig rig(env, SettingsTab::arrangement);
            return drawnAtItsWidth(child<ElidingLabel>(rig.show(id), QStringLiteral("inspectorName")));
        });
        QTest::newRow("mirror picker entry") << QStringLiteral("镜像到: ") << QString()
                                             << Reader([](PageTestEnv& env, uint32_t id) {
            SettingsRig rig(env, SettingsTab::arrangement);
            auto* picker = child<QComboBox>(rig.show(3), QStringLiteral("mirrorPicker"));
            return picker->itemText(picker->findData(id));
        });
        QTest::newRow("arrangement alert") << QStringLiteral("应用排列失败: 「")
                                           << QStringLiteral("」离其他显示器太远（整个排列的宽度和高度都不能超过 32768 点）。")
                                           << Reader([](PageTestEnv& env, uint32_t id) {
            env.useTopology();
            SettingsRig rig(env, SettingsTab::arrangement);
            QWidget* page = rig.show(id);
            auto* x = child<QLineEdit>(page, QStringLiteral("originXField"));
            x->setFocus();
            x->selectAll();
            QTest::keyClicks(x, QStringLiteral("-32768"));
            QTest::keyClick(x, Qt::Key_Return);
            QTest::mouseClick(child<QPushButton>(page, QStringLiteral("applyArrangementButton")), Qt::LeftButton);
            return env.alerts().alerts.empty() ? QStringLiteral("no alert") : env.alerts().alerts.back().message;
        });
        QTest::newRow("settings banner") << QStringLiteral("已设置 ") << QStringLiteral(" 亮度为 40%")
                                         << Reader([](PageTestEnv& env, uint32_t id) {
            env.useBrightness();
            SettingsRig rig(env, SettingsTab::displays);
            URLSchemeHandler handler(&env.coordinator());
            handler.handleURL(QUrl(QStringLiteral("velmora://set-brightness?display=%1&value=0.4").arg(id)));
            rig.show(id);
            return child<QLabel>(&rig.window, QStringLiteral("statusBannerText"))->text();
        });
        QTest::newRow("popup banner") << QStringLiteral("已设置 ") << QStringLiteral(" 亮度为 40%")
                                      << Reader([](PageTestEnv& env, uint32_t id) {
            env.useBrightness();
            MenuBarContentView view(env.coordinator());
            view.show();
            URLSchemeHandler handler(&env.coordinator());
            handler.handleURL(QUrl(QStringLiteral("velmora://set-brightness?display=%1&value=0.4").arg(id)));
            env.settle();
            QCoreApplication::processEvents();
            return child<ElidedLabel>(&view, QStringLiteral("statusText"))->text();
        });
        QTest::newRow("popup card title") << QString() << QString() << Reader([](PageTestEnv& env, uint32_t id) {
            MenuBarContentView view(env.coordinator());
            view.show();
            QCoreApplication::processEvents();
            return drawnAtItsWidth(child<ElidedLabel>(view.card(id), QStringLiteral("cardName")));
        });
        QTest::newRow("popup mirror menu") << QStringLiteral("镜像到「") << QStringLiteral("」")
                                           << Reader([](PageTestEnv& env, uint32_t id) {
            MenuBarContentView view(env.coordinator());
            view.show();
            QCoreApplication::processEvents();
            QMenu* menu = child<QToolButton>(view.card(3), QStringLiteral("mirrorMenuPill"))->menu();
            for (QAction* action : menu->actions())
                if (action->property("targetID").toUInt() == id)
                    return menuEntryAsRead(action->text());
            return QStringLiteral("no entry");
        });
    }

    void nameReadsAsTypedWherever()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(Reader, read);
        for (const auto& [id, name] : kReadAs) {
            PageTestEnv env(namedWorld());
            QCOMPARE(read(env, id), before + name + after);
        }
    }
};

VELMORA_APP_TEST_MAIN(DisplayNameTextTests)
#include "DisplayNameTextTests.moc"
