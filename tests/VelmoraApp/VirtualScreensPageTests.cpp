// The virtual screens page as a person uses it: presets and chips, the form, creation,
// and the saved list's connect, remove, rebuild and destroy-all.
#include "AppTestMain.h"
#include "FullDisk.h"
#include "PageTestEnv.h"

#include "Settings/VirtualScreensLogic.h"
#include "Virtual/VirtualDisplayService.h"
#include "Settings/VirtualScreensView.h"
#include "Theme/GlassComponents.h"
#include "Theme/KeyboardFocus.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>

#include <cmath>

using namespace velmora;
using namespace velmora::app;
using pagetest::FakeVirtualDisplays;
using pagetest::PageTestEnv;

namespace {

template <typename T>
T* child(QWidget* page, const QString& name)
{
    return page->findChild<T*>(name);
}

// Returns the first button named "sizeChip" whose text equals label inside the widget named
// "presetTile_" plus tile, or null when no chip has that text. The tile pointer is used without a
// check, so tile must name a tile the page builds.
QPushButton* chip(QWidget* page, const QString& tile, const QString& label)
{
    QWidget* t = page->findChild<QWidget*>(QStringLiteral("presetTile_") + tile);
    for (auto* b : t->findChildren<QPushButton*>(QStringLiteral("sizeChip")))
        if (b->text() == label)
            return b;
    return nullptr;
}

// Collects every widget named "virtualRow" that would be visible if the page were shown.
// isVisibleTo(page) leaves out rows that exist but are hidden, so counts match what a person sees
// in the saved list.
QList<QWidget*> rows(QWidget* page)
{
    QList<QWidget*> out;
    for (auto* r : page->findChildren<QWidget*>(QStringLiteral("virtualRow")))
        if (r->isVisibleTo(page))
            out << r;
    return out;
}

// Focuses the field and selects all of its text, so the typed keys replace the content instead of
// adding to it. keyClicks sends one key event per character, so the field's own edit handling runs
// as it would for a person typing.
void retype(QLineEdit* field, const QString& text)
{
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, text);
}

// Shows the page and creates the screen "Side" through its form, as a person would.
void createSideScreen(VirtualScreensView& page)
{
    // A fixed size before show gives the form and the list the same layout in each test that calls
    // this. Every other form value stays at its default, as checked in initialFormAndTheEmptySlot.
    page.resize(1000, 1400);
    page.show();
    retype(child<QLineEdit>(&page, "virtualNameField"), QStringLiteral("Side"));
    QTest::mouseClick(child<QPushButton>(&page, "createVirtualButton"), Qt::LeftButton);
}

} // namespace

// Each slot builds its own PageTestEnv and page, so no state carries from one test to the next.
// Every slot that sets a virtual display service sets it back to nullptr before that service goes
// out of scope, so the coordinator never keeps the address of a destroyed service.
class VirtualScreensPageTests : public QObject {
    Q_OBJECT

private slots:
    // With no service set, the notice shows and the form holds its defaults: the 16:9 preset, 60
    // Hz, HiDPI and auto-create on, and the default name. The list actions are disabled and the
    // empty label shows. Create can still be clicked, but it only sets a status message and adds
    // nothing to appConfig.
    void initialFormAndTheEmptySlot()
    {
        PageTestEnv env;
        VirtualScreensView page(env.coordinator());
        page.show();
        QVERIFY(child<QWidget>(&page, "virtualServiceNotice")->isVisible());
        QCOMPARE(child<QLineEdit>(&page, "virtualNameField")->text(), QStringLiteral("Velmora Virtual"));
        // The button label carries the current form size, so with the defaults it reads 2560×1440.
        QCOMPARE(child<QPushButton>(&page, "createVirtualButton")->text(), QStringLiteral("创建虚拟屏幕 (2560×1440)"));
        QVERIFY(child<QWidget>(&page, "presetTile_16:9")->findChild<TechBadge*>(QStringLiteral("selectedBadge"))->isVisible());
        QVERIFY(!child<QWidget>(&page, "presetTile_4:3")->findChild<TechBadge*>(QStringLiteral("selectedBadge"))->isVisible());
        QVERIFY(child<QPushButton>(&page, "rate60")->isChecked());
        QVERIFY(child<QCheckBox>(&page, "hiDPISwitch")->isChecked());
        QVERIFY(child<QCheckBox>(&page, "autoCreateSwitch")->isChecked());
        QVERIFY(!child<QPushButton>(&page, "rebuildButton")->isEnabled());
        QVERIFY(!child<QPushButton>(&page, "destroyAllButton")->isEnabled());
        QVERIFY(child<QLabel>(&page, "emptyVirtualListLabel")->isVisible());
        // A click with no service reaches the coordinator, which answers with a status message
        // rather than saving an entry.
        QTest::mouseClick(child<QPushButton>(&page, "createVirtualButton"), Qt::LeftButton);
        QCOMPARE(env.coordinator().statusMessage(), std::optional<QString>(QStringLiteral("虚拟显示服务 (virtualDisplayService) 尚未接入。")));
        QVERIFY(env.coordinator().appConfig().virtualDisplays.empty());
    }

    // A chip sets the size and, while the name is still one the page made, a name of the form
    // "Virtual <ratio> <w>×<h>". Once a person has typed a name, later chips keep it. A click on
    // the tile itself selects that preset with its own default size. The picker changes only the
    // preset and leaves the size as it is.
    void presetsChipsAndThePicker()
    {
        PageTestEnv env;
        VirtualScreensView page(env.coordinator());
        page.show();
        // The 4K chip on the 16:9 tile gives width 3840 and the name "Virtual 16:9 3840×2160".
        QTest::mouseClick(chip(&page, QStringLiteral("16:9"), QStringLiteral("4K (3840×2160)")), Qt::LeftButton);
        QCOMPARE(page.form().name, QStringLiteral("Virtual 16:9 3840×2160"));
        QCOMPARE(page.form().width, int64_t(3840));
        // The name from the previous chip is still a generated one, so this chip replaces it with
        // "Virtual 21:9 2560×1080" and also moves the selected preset to 21:9.
        QTest::mouseClick(chip(&page, QStringLiteral("21:9"), QStringLiteral("2560×1080")), Qt::LeftButton);
        QCOMPARE(page.form().name, QStringLiteral("Virtual 21:9 2560×1080"));
        QCOMPARE(page.form().selectedPreset, VirtualDisplayPreset::ratio21x9);
        retype(child<QLineEdit>(&page, "virtualNameField"), QStringLiteral("Desk"));
        QTest::mouseClick(chip(&page, QStringLiteral("16:9"), QStringLiteral("4K (3840×2160)")), Qt::LeftButton);
        QCOMPARE(page.form().name, QStringLiteral("Desk"));
        QWidget* tile43 = child<QWidget>(&page, "presetTile_4:3");
        // The click goes near the tile's top-right corner, 4 px from its right edge and 6 px down.
        // The tile handles it by selecting 4:3 with 1024×768 and keeping the typed name "Desk".
        QTest::mouseClick(tile43, Qt::LeftButton, {}, QPoint(tile43->width() - 4, 6));
        QCOMPARE(page.form().selectedPreset, VirtualDisplayPreset::ratio4x3);
        QCOMPARE(page.form().width, int64_t(1024));
        QCOMPARE(page.form().height, int64_t(768));
        QCOMPARE(page.form().name, QStringLiteral("Desk"));
        auto* picker = child<QComboBox>(&page, "presetPicker");
        // setCurrentIndex on its own does not emit activated, because Qt sends that signal only
        // for a user's choice. The test emits it by hand so the page reacts as if a person had
        // picked index 2, which is 21:9.
        picker->setCurrentIndex(2);
        emit picker->activated(2);
        QCOMPARE(page.form().selectedPreset, VirtualDisplayPreset::ratio21x9);
        // The width is still the 1024 set by the 4:3 tile, so choosing from the picker does not
        // touch the size.
        QCOMPARE(page.form().width, int64_t(1024));
    }

    // Typed sizes are clamped into a range. 10000×5000 shows as 7680×4320 and leaves create
    // enabled, while a width of 200 is raised to 320. At 320×4320 the button label follows the
    // clamped size but create is disabled. The rest of the test covers the free helpers for names
    // and the detail line.
    void sizesAreClampedAndTheButtonFollows()
    {
        PageTestEnv env;
        VirtualScreensView page(env.coordinator());
        page.show();
        auto* create = child<QPushButton>(&page, "createVirtualButton");
        retype(child<QLineEdit>(&page, "virtualWidthField"), QStringLiteral("10000"));
        retype(child<QLineEdit>(&page, "virtualHeightField"), QStringLiteral("5000"));
        QCOMPARE(create->text(), QStringLiteral("创建虚拟屏幕 (7680×4320)"));
        QVERIFY(create->isEnabled());
        retype(child<QLineEdit>(&page, "virtualWidthField"), QStringLiteral("200"));
        QCOMPARE(create->text(), QStringLiteral("创建虚拟屏幕 (320×4320)"));
        QVERIFY(!create->isEnabled());
        // creationName turns a blank or whitespace-only name into the default "Velmora Virtual".
        // Any name with visible characters is kept exactly as given, including its leading and
        // trailing spaces.
        QCOMPARE(creationName(QStringLiteral("   ")), QStringLiteral("Velmora Virtual"));
        QCOMPARE(creationName(QStringLiteral(" a ")), QStringLiteral(" a "));
        VirtualDisplayConfig c;
        c.width = 1920;
        c.height = 1080;
        c.refreshRate = 59.94;
        c.serialNum = 4242;
        // 59.94 Hz shows as 59, so the rate is cut down to a whole number rather than rounded,
        // which would give 60.
        QCOMPARE(configDetailLine(c), QStringLiteral("1920 × 1080 @ 59 Hz · Serial 4242"));
        // A NaN rate and an absurd one such as 1e300 both show "--" in place of a number.
        c.refreshRate = std::nan("");
        QCOMPARE(configDetailLine(c), QStringLiteral("1920 × 1080 @ -- Hz · Serial 4242"));
        c.refreshRate = 1e300;
        QCOMPARE(configDetailLine(c), QStringLiteral("1920 × 1080 @ -- Hz · Serial 4242"));
    }

    // When editing ends, a size field shows the size in use again: what was typed but
    // could not be read never stays shown beside a different size.
    void sizeFieldsShowTheSizeInUseWhenEditingEnds_data()
    {
        // Each row gives the field to type into, the text typed, and the width and height expected
        // once editing ends. Letters alone leave the defaults of 2560×1440. "3000px" and "900px"
        // are read by their leading number, so the suffix is dropped and 3000 or 900 is used.
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<qlonglong>("width");
        QTest::addColumn<qlonglong>("height");
        QTest::newRow("width, letters") << "virtualWidthField" << "abc" << 2560LL << 1440LL;
        QTest::newRow("height, letters") << "virtualHeightField" << "abc" << 2560LL << 1440LL;
        QTest::newRow("width, number then letters") << "virtualWidthField" << "3000px" << 3000LL << 1440LL;
        QTest::newRow("height, number then letters") << "virtualHeightField" << "900px" << 2560LL << 900LL;
    }

    void sizeFieldsShowTheSizeInUseWhenEditingEnds()
    {
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(qlonglong, width);
        QFETCH(qlonglong, height);
        PageTestEnv env;
        VirtualScreensView page(env.coordinator());
        page.show();
        auto* edit = child<QLineEdit>(&page, field);
        retype(edit, typed);
        // Before editing ends, the field keeps exactly what was typed, even when it cannot be read
        // as a number.
        QCOMPARE(edit->text(), typed);
        QTest::keyClick(edit, Qt::Key_Return);
        const bool isWidth = field == QLatin1String("virtualWidthField");
        // Once editing ends, the field is rewritten with the size in use, formatted by the default
        // QLocale, so it may include grouping separators. That string has to match the page's own
        // formatting exactly.
        QCOMPARE(edit->text(), QLocale().toString(isWidth ? width : height));
        QCOMPARE(page.form().width, int64_t(width));
        QCOMPARE(page.form().height, int64_t(height));
        // The create button's label shows the same size as the form, so the field, the form and
        // the label never disagree.
        QCOMPARE(child<QPushButton>(&page, "createVirtualButton")->text(),
                 QStringLiteral("创建虚拟屏幕 (%1×%2)").arg(width).arg(height));
    }

    // The fake service records every saved entry, which lets the test follow the whole flow: a
    // create built from the form, a second create with a new id, and a create the fake refuses.
    // After that come a disconnect, destroy all, rebuild and two removes, ending with the empty
    // list.
    void createConnectRemoveRebuildAndDestroy()
    {
        PageTestEnv env;
        FakeVirtualDisplays service;
        // The service is set before the page is built, so the page starts without the notice about
        // a missing service.
        env.coordinator().setVirtualDisplayService(&service);
        VirtualScreensView page(env.coordinator());
        page.resize(1000, 1400);
        page.show();
        QVERIFY(!child<QWidget>(&page, "virtualServiceNotice")->isVisible());
        retype(child<QLineEdit>(&page, "virtualWidthField"), QStringLiteral("500"));
        retype(child<QLineEdit>(&page, "virtualHeightField"), QStringLiteral("300"));
        QTest::mouseClick(child<QPushButton>(&page, "rate120"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(&page, "createVirtualButton"), Qt::LeftButton);
        QCOMPARE(service.saved.size(), std::size_t(1));
        const VirtualDisplayConfig made = service.saved[0];
        QCOMPARE(made.width, int64_t(500));
        QCOMPARE(made.height, int64_t(300));
        QCOMPARE(made.refreshRate, 120.0);
        // The vendor and product IDs are fixed values set at creation. The serial is only checked
        // against the range 1000 to 999999.
        QCOMPARE(made.vendorID, uint32_t(0x564C));
        QCOMPARE(made.productID, uint32_t(0x1001));
        QVERIFY(made.serialNum >= 1000 && made.serialNum <= 999999);
        QVERIFY(made.isConnected && made.hiDPI && made.autoCreateOnLaunch);
        // The status names "Velmora Virtual" because the name field was left at its default, and
        // it shows the display id 100 that the fake reports.
        QCOMPARE(env.coordinator().statusMessage(),
                 std::optional<QString>(QStringLiteral("已创建虚拟屏幕「Velmora Virtual」(CGDirectDisplayID: 100)")));
        // A second click with the same form adds a second entry, and its id must differ from the
        // first. Entries are told apart by id, not by name or size.
        QTest::mouseClick(child<QPushButton>(&page, "createVirtualButton"), Qt::LeftButton);
        QCOMPARE(service.saved.size(), std::size_t(2));
        QVERIFY(service.saved[1].id != made.id);
        // QTRY_ lets queued events run until the list shows both rows, and fails only if that
        // never happens.
        QTRY_COMPARE(rows(&page).size(), 2);
        QWidget* first = rows(&page)[0];
        QStringList badges;
        for (auto* b : first->findChildren<TechBadge*>())
            badges << b->text();
        // The first row's badges appear in this order: the preset, HiDPI, auto-create, and the
        // online state with the live display id.
        QCOMPARE(badges, QStringList({"16:9", "HiDPI", "自启动", "在线 ID 100"}));
        // Only the first 17 characters are compared: the size and the start of the rate. The
        // serial that follows is only range-checked, so it is left out of the comparison.
        QCOMPARE(first->findChild<QLabel*>(QStringLiteral("virtualDetail"))->text().left(17), QStringLiteral("500 × 300 @ 120 H"));

        // With failCreate set, the fake returns nothing from the create, and the page reports that
        // through the status line.
        service.failCreate = true;
        QTest::mouseClick(child<QPushButton>(&page, "createVirtualButton"), Qt::LeftButton);
        QCOMPARE(env.coordinator().statusMessage(), std::optional<QString>(QStringLiteral("虚拟屏幕创建返回 nil，请确认系统支持 CGVirtualDisplay。")));

        // Disconnect the first, destroy all, rebuild, remove.
        QTest::mouseClick(rows(&page)[0]->findChild<QPushButton*>(QStringLiteral("connectButton")), Qt::LeftButton);
        // On a connected row, the connect button disconnects, and the saved entry's isConnected is
        // cleared at once.
        QVERIFY(!service.saved[0].isConnected);
        QTRY_COMPARE(rows(&page)[0]->findChild<QPushButton*>(QStringLiteral("connectButton"))->text(), QStringLiteral("连接"));
        // Destroy all tears down every live display but keeps the saved entries. The second row is
        // still marked connected, so it shows the dashed state icon while keeping its 断开 label.
        QTest::mouseClick(child<QPushButton>(&page, "destroyAllButton"), Qt::LeftButton);
        QVERIFY(service.live.empty());
        QTRY_COMPARE(rows(&page)[1]->findChild<SymbolView*>(QStringLiteral("stateIcon"))->symbol(), QStringLiteral("rectangle.dashed"));
        QCOMPARE(rows(&page)[1]->findChild<QPushButton*>(QStringLiteral("connectButton"))->text(), QStringLiteral("断开"));
        // Rebuild makes live displays again only for the entries marked connected. The first entry
        // was disconnected above, so exactly one comes back.
        QTest::mouseClick(child<QPushButton>(&page, "rebuildButton"), Qt::LeftButton);
        QCOMPARE(service.live.size(), std::size_t(1)); // only the one still marked connected
        QTRY_COMPARE(rows(&page).size(), 2);
        // Each remove deletes one saved entry. After two removes the empty label shows and destroy
        // all is disabled again.
        QTest::mouseClick(rows(&page)[0]->findChild<QPushButton*>(QStringLiteral("removeButton")), Qt::LeftButton);
        QTRY_COMPARE(rows(&page).size(), 1);
        QTest::mouseClick(rows(&page)[0]->findChild<QPushButton*>(QStringLiteral("removeButton")), Qt::LeftButton);
        QTRY_VERIFY(child<QLabel>(&page, "emptyVirtualListLabel")->isVisible());
        QVERIFY(!child<QPushButton>(&page, "destroyAllButton")->isEnabled());
        // The fake logs each call it receives, and the first one in this run must be a create.
        QCOMPARE(service.calls.front(), QStringLiteral("create"));
        env.coordinator().setVirtualDisplayService(nullptr);
    }

    // Against the real service over the simulated world: the display appears and goes.
    void realServiceCreatesAndRemovesADisplay()
    {
        PageTestEnv env;
        // The real service works on the environment's store and the coordinator's display manager,
        // so a create here adds a display to the simulated world and an entry to the stored
        // config.
        VirtualDisplayService service(env.store(), env.coordinator().displayManager());
        env.coordinator().setVirtualDisplayService(&service);
        VirtualScreensView page(env.coordinator());
        // The display count is taken before the create, so the test can check that it goes up by
        // exactly one and then back down.
        const std::size_t before = env.coordinator().displays().size();
        createSideScreen(page);
        QVERIFY(env.coordinator().statusMessage()->startsWith(QStringLiteral("已创建虚拟屏幕「Side」(CGDirectDisplayID: ")));
        // settle lets the simulated world deliver the display change. QTRY_ then waits for the
        // coordinator's list to catch up.
        env.settle();
        QTRY_COMPARE(env.coordinator().displays().size(), before + 1);
        QTRY_COMPARE(rows(&page).size(), 1);
        QCOMPARE(env.coordinator().appConfig().virtualDisplays.size(), std::size_t(1));
        QTest::mouseClick(rows(&page)[0]->findChild<QPushButton*>(QStringLiteral("removeButton")), Qt::LeftButton);
        env.settle();
        QTRY_COMPARE(rows(&page).size(), 0);
        QTRY_COMPARE(env.coordinator().displays().size(), before);
        env.coordinator().setVirtualDisplayService(nullptr);
        // destroyAllVirtualDisplays runs after the service is detached, so any display the test
        // made is torn down before the environment goes away.
        service.destroyAllVirtualDisplays();
    }

    // Removing a screen when the configuration file cannot be written (the disk filled up):
    // the screen goes, but the file keeps its entry, and so does the list; the banner says
    // so rather than showing the entry gone until the next launch brings it back.
    void removalTheFileDidNotTakeIsReported()
    {
        PageTestEnv env;
        VirtualDisplayService service(env.store(), env.coordinator().displayManager());
        env.coordinator().setVirtualDisplayService(&service);
        VirtualScreensView page(env.coordinator());
        const std::size_t before = env.coordinator().displays().size();
        createSideScreen(page);
        env.settle();
        QTRY_COMPARE(rows(&page).size(), 1);
        // A copy of the stored entries, taken while the disk still has room, is what both the
        // store and the service must still hold after the removal whose save fails.
        const std::vector<VirtualDisplayConfig> saved = env.store().config().virtualDisplays;
        QCOMPARE(saved.size(), std::size_t(1));
        {
            // The disk is full only inside this block. Leaving the block frees the space again, so
            // the second remove further down can save.
            testsupport::FullDisk disk{testsupport::FullDisk::FileSizeLimit{}};
            disk.fill();
            QTest::mouseClick(rows(&page)[0]->findChild<QPushButton*>(QStringLiteral("removeButton")), Qt::LeftButton);
            env.settle();
        }
        QCOMPARE(env.coordinator().statusMessage(),
                 std::optional<QString>(QStringLiteral("虚拟屏幕「Side」已关闭，但配置文件无法写入，该配置仍保留在列表中。")));
        // The live display is gone, but its row stays with the dashed icon, and both the store and
        // the service still hold the entry exactly as it was saved.
        QTRY_COMPARE(env.coordinator().displays().size(), before);
        QCOMPARE(rows(&page).size(), 1);
        QTRY_COMPARE(rows(&page)[0]->findChild<SymbolView*>(QStringLiteral("stateIcon"))->symbol(),
                     QStringLiteral("rectangle.dashed"));
        QCOMPARE(env.store().config().virtualDisplays, saved);
        QCOMPARE(service.configs(), saved);

        // With room again the same button removes it.
        QTest::mouseClick(rows(&page)[0]->findChild<QPushButton*>(QStringLiteral("removeButton")), Qt::LeftButton);
        env.settle();
        QTRY_COMPARE(rows(&page).size(), 0);
        QVERIFY(env.store().config().virtualDisplays.empty());
        env.coordinator().setVirtualDisplayService(nullptr);
    }

    // Creating and disconnecting when the configuration file cannot be written: neither is
    // shown as done. The creation (auto-created at launch, as the form asks) leaves no
    // screen and no row; the disconnect leaves the screen on and the row as it was. Each
    // says so, and the next launch brings back just what the list shows.
    void creationAndDisconnectTheFileDidNotTakeAreReported()
    {
        PageTestEnv env;
        VirtualDisplayService service(env.store(), env.coordinator().displayManager());
        env.coordinator().setVirtualDisplayService(&service);
        VirtualScreensView page(env.coordinator());
        const std::size_t before = env.coordinator().displays().size();
        // Auto-create is on by default, so a successful create would write the entry to the file;
        // the full disk is what keeps it from being saved.
        QVERIFY(child<QCheckBox>(&page, "autoCreateSwitch")->isChecked());
        {
            testsupport::FullDisk disk{testsupport::FullDisk::FileSizeLimit{}};
            disk.fill();
            createSideScreen(page);
            env.settle();
        }
        QCOMPARE(env.coordinator().statusMessage(),
                 std::optional<QString>(QStringLiteral("虚拟屏幕「Side」未创建：配置文件无法写入，该配置无法保存。")));
        // configFile reads the file on disk, not the in-memory config, so this checks what a next
        // launch would read.
        QVERIFY(env.configFile().value(QStringLiteral("virtualDisplays")).toArray().isEmpty());
        QVERIFY(service.configs().empty());
        QCOMPARE(rows(&page).size(), 0);
        QTRY_COMPARE(env.coordinator().displays().size(), before);

        // With room again, the same form creates the screen, and it gets a row and a live display.
        QTest::mouseClick(child<QPushButton>(&page, "createVirtualButton"), Qt::LeftButton);
        env.settle();
        QTRY_COMPARE(rows(&page).size(), 1);
        QTRY_COMPARE(env.coordinator().displays().size(), before + 1);
        {
            // The disconnect is tried while the disk is full: the row keeps its 断开 label and
            // filled icon, the display count stays one higher, and the file still has isConnected
            // set to true.
            testsupport::FullDisk disk{testsupport::FullDisk::FileSizeLimit{}};
            disk.fill();
            QTest::mouseClick(rows(&page)[0]->findChild<QPushButton*>(QStringLiteral("connectButton")), Qt::LeftButton);
            env.settle();
        }
        QCOMPARE(env.coordinator().statusMessage(),
                 std::optional<QString>(QStringLiteral("虚拟屏幕「Side」未断开：配置文件无法写入，该屏幕保持连接。")));
        QCOMPARE(rows(&page).size(), 1);
        QCOMPARE(rows(&page)[0]->findChild<QPushButton*>(QStringLiteral("connectButton"))->text(), QStringLiteral("断开"));
        QCOMPARE(rows(&page)[0]->findChild<SymbolView*>(QStringLiteral("stateIcon"))->symbol(),
                 QStringLiteral("rectangle.inset.filled"));
        QCOMPARE(env.coordinator().displays().size(), before + 1);
        const QJsonArray saved = env.configFile().value(QStringLiteral("virtualDisplays")).toArray();
        QCOMPARE(saved.size(), 1);
        QVERIFY(saved[0].toObject().value(QStringLiteral("isConnected")).toBool());

        // The next launch: the same one screen, live again.
        env.coordinator().setVirtualDisplayService(nullptr);
        service.destroyAllVirtualDisplays();
        // A fresh service built on the same store stands for the next launch. Its configs match
        // the old service's, and recreateSavedDisplays brings back exactly one live display.
        VirtualDisplayService next(env.store(), env.coordinator().displayManager());
        QCOMPARE(next.configs(), service.configs());
        next.recreateSavedDisplays();
        QCOMPARE(next.activeDisplayIDs().size(), std::size_t(1));
        next.destroyAllVirtualDisplays();
    }

    // By keyboard: Space on a row's 断开, then on its 连接, makes the list again each time;
    // the focus stays on that row's button, ringed.
    void theRowButtonPressedKeepsTheFocus()
    {
        PageTestEnv env;
        VirtualDisplayService service(env.store(), env.coordinator().displayManager());
        env.coordinator().setVirtualDisplayService(&service);
        VirtualScreensView page(env.coordinator());
        createSideScreen(page);
        env.settle();
        QTRY_COMPARE(rows(&page).size(), 1);
        // Key events go to the active window, so the test waits until the page is active before
        // pressing Tab or Space.
        QVERIFY(QTest::qWaitForWindowActive(&page));
        // configID marks which saved entry a row belongs to. It is used to check that focus lands
        // on the same entry's button after the list is built again.
        const QVariant id = rows(&page)[0]->property("configID");
        // Tabbing starts from the create button and stops at the first connectButton it reaches.
        // The cap of 60 presses keeps the loop finite if no such button is reached, and the checks
        // below then fail.
        child<QPushButton>(&page, "createVirtualButton")->setFocus(Qt::TabFocusReason);
        for (int i = 0; i < 60 && QApplication::focusWidget()->objectName() != QLatin1String("connectButton"); ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // The first Space disconnects the entry, so isConnected is false. The second Space
        // connects it again, so isConnected is true.
        for (const bool connected : {false, true}) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
            env.settle();
            // Sending the DeferredDelete events runs any pending deleteLater calls. This makes
            // sure the rows replaced by the rebuild are really gone before the focus is checked.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCOMPARE(service.configs().front().isConnected, connected);
            auto* focus = qobject_cast<QPushButton*>(QApplication::focusWidget());
            QVERIFY(focus);
            QCOMPARE(focus->objectName(), QStringLiteral("connectButton"));
            // The button's direct parent is the row that carries configID, so this shows focus
            // moved to the new row for the same entry.
            QCOMPARE(focus->parentWidget()->property("configID"), id);
            QCOMPARE(focus->text(), connected ? QStringLiteral("断开") : QStringLiteral("连接"));
            // showsKeyboardFocus checks that the focus ring is drawn, so the focus is visible, not
            // just held.
            QVERIFY(showsKeyboardFocus(focus));
        }
        env.coordinator().setVirtualDisplayService(nullptr);
        service.destroyAllVirtualDisplays();
    }

    // A desk with no place left within the reach for the screen asked for: the status
    // line names that reason, nothing is saved, and a screen small enough still fits.
    void creationWithoutRoomNamesTheReach()
    {
        PageTestEnv env;
        // Display 3, right of the row, grown to 29068 x 32500 points: the row spans 32500
        // x 32500 points. The screen asked for (1280 x 720 points) fits nowhere beside it;
        // one of 160 x 120 still fits right of it.
        env.world().updateDisplay(3, [](sim::DisplaySpec& s) {
            // 32500 - 3432 = 29068 points wide at scale 1.0 and 32500 tall, which gives the row
            // the size the comment above describes.
            s.modes = {sim::publicMode(32500 - 3432, 32500, 1.0f, 60.0)};
            s.currentMode = 0;
        });
        // refreshAll makes the coordinator read the changed display before the service and page
        // are built on top of it.
        env.coordinator().refreshAll();
        VirtualDisplayService service(env.store(), env.coordinator().displayManager());
        env.coordinator().setVirtualDisplayService(&service);
        VirtualScreensView page(env.coordinator());
        page.resize(1000, 1400);
        page.show();
        const std::size_t before = env.coordinator().displays().size();
        retype(child<QLineEdit>(&page, "virtualNameField"), QStringLiteral("Side"));
        QTest::mouseClick(child<QPushButton>(&page, "createVirtualButton"), Qt::LeftButton);
        // The message names the limit of 32768 points for both the width and the height of the
        // whole arrangement.
        QCOMPARE(env.coordinator().statusMessage(),
                 std::optional<QString>(QStringLiteral("虚拟屏幕「Side」创建失败: 其他显示器旁已没有能放下它的位置"
                                                       "（整个排列的宽度和高度都不能超过 32768 点）。")));
        // A failed placement leaves nothing saved in the service and no new display.
        QVERIFY(service.configs().empty());
        QCOMPARE(env.coordinator().displays().size(), before);

        // With HiDPI on, the form's sizes are pixels at twice the points. The default 2560×1440 is
        // the 1280×720 points that did not fit, and 320×240 is the 160×120 that does.
        retype(child<QLineEdit>(&page, "virtualWidthField"), QStringLiteral("320"));
        retype(child<QLineEdit>(&page, "virtualHeightField"), QStringLiteral("240"));
        QTest::mouseClick(child<QPushButton>(&page, "createVirtualButton"), Qt::LeftButton);
        QVERIFY(env.coordinator().statusMessage()->startsWith(QStringLiteral("已创建虚拟屏幕「Side」(CGDirectDisplayID: ")));
        env.settle();
        QTRY_COMPARE(env.coordinator().displays().size(), before + 1);
        env.coordinator().setVirtualDisplayService(nullptr);
        service.destroyAllVirtualDisplays();
    }

    void withoutServiceListsTheSavedConfigurations()
    {
        PageTestEnv env;
        // The entry is put into appConfig before the page is built, so the page lists it straight
        // from the config with no service set.
        env.coordinator().updateAppConfig([](AppConfig& c) {
            VirtualDisplayConfig v;
            v.id = QUuid::createUuid();
            v.name = QStringLiteral("Saved");
            v.width = 1920;
            v.height = 1080;
            v.refreshRate = 60;
            v.isConnected = true;
            c.virtualDisplays.push_back(v);
        });
        VirtualScreensView page(env.coordinator());
        page.resize(1000, 1400);
        page.show();
        QCOMPARE(rows(&page).size(), 1);
        // Without a service, a listed row's connect and remove buttons are disabled.
        QVERIFY(!rows(&page)[0]->findChild<QPushButton*>(QStringLiteral("connectButton"))->isEnabled());
        QVERIFY(!rows(&page)[0]->findChild<QPushButton*>(QStringLiteral("removeButton"))->isEnabled());
        // processEvents lets pending layout and paint events run before the screenshot is taken.
        QCoreApplication::processEvents();
        // savePageShot writes the page image to page-virtual.png, and the test checks only that
        // the write succeeded.
        QVERIFY(pagetest::savePageShot(page, QStringLiteral("page-virtual.png")));
    }
};

VELMORA_APP_TEST_MAIN(VirtualScreensPageTests)
#include "VirtualScreensPageTests.moc"
