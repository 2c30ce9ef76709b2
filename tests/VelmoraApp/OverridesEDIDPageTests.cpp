// The overrides-and-EDID page: the EDID dump, copy and export (atomically, with the
// file checked by a real EDID decoder), the scale editor, the property-list preview
// (checked by a real plist parser) and installing and removing through the service.
#include "AppTestMain.h"
#include "FeaturePageFakes.h"
#include "FullDisk.h"
#include "MenuBarTestRig.h"

#include "Core/DisplayManager.h"
#include "Core/ModeService.h"
#include "Overrides/OverrideService.h"
#include "Platform/Sim/OsascriptSim.h"
#include "Platform/Sim/World.h"
#include "Settings/OverridesEDIDView.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace velmora;
using namespace velmora::app;
using namespace velmora::apptest;

namespace {

// Runs four rounds of pending events, with no condition to wait on. This lets work queued by a
// click, a keystroke or a selection change reach the widgets before the test reads them, such as
// the plist preview being rebuilt.
void settle()
{
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
}

// Builds a byte array from int literals, each cut to a char, so bytes up to 0xFF can be written as
// plain numbers.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// Gives count bytes 0, 1, 2, … in order, with char(i) wrapping after 255. sequence(256) holds
// every byte value once, so a dump of it is easy to predict: its first line begins "0000: 00 01".
QByteArray sequence(int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out.append(char(i));
    return out;
}

// Runs a checker on a file; answers its exit code (-1 when it could not run).
int runTool(const QString& tool, const QStringList& args, QByteArray* output = nullptr)
{
    // Starts the tool and waits up to 20 seconds. A tool that cannot start or does not finish in
    // time gives -1, as does a crash (any status other than NormalExit). Otherwise the exit code
    // is answered. When output is wanted, stdout comes first and stderr is appended after it.
    QProcess process;
    process.start(tool, args);
    if (!process.waitForFinished(20000))
        return -1;
    if (output)
        *output = process.readAllStandardOutput() + process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

// Each test gets a fresh coordinator rig, alert recorder and platform recorder from init(), plus a
// reset FakeOverrides. outDir is made once for the test object, so exported files from earlier
// tests remain in it; the tests use distinct names so they do not collide.
class OverridesEDIDPageTests : public QObject {
    Q_OBJECT

    std::unique_ptr<CoordinatorRig> rig;
    // Records each alert as a (title, message) pair. Tests check both how many alerts were shown
    // and their text.
    std::unique_ptr<RecordingAlerts> alerts;
    // Records the save panel's suggested name and title, and answers it with saveAnswer. While
    // saveAnswer is unset the panel counts as cancelled, as the first export click in
    // copyAndExportTheEDID shows.
    std::unique_ptr<PagePlatformRecorder> platform;
    // The page sees this service only after a test passes it to setOverrideService. Until then the
    // page is a preview. The fields the tests switch (installFailure, removalFailure, hexText,
    // generationThrows) decide how it answers. installedNames and installedScales record each
    // install.
    FakeOverrides overrides;
    // The external display (id 2) that most tests select. Its vendor 0x0443 and product 0x1234
    // come back as 1091 and 4660 in the XML, and as "ABC-1234" in the export name.
    DisplayInfo monitor;
    QTemporaryDir outDir;

    // The 960×1500 size leaves room for the scale rows and section headers. show() must come
    // before isVisible checks. settle() lets the page finish the updates it makes on first display
    // before widgets are looked up.
    std::unique_ptr<OverridesEDIDView> makePage(DisplayCoordinator& coordinator)
    {
        auto page = std::make_unique<OverridesEDIDView>(coordinator);
        page->resize(960, 1500);
        page->show();
        settle();
        return page;
    }
    // Shortcut for the usual case: a page on the rig's coordinator, whose selected display init()
    // sets to 2.
    std::unique_ptr<OverridesEDIDView> makePage() { return makePage(*rig->coordinator); }

private slots:
    // Two displays are set up. The built-in panel (id 1) comes first and the external monitor (id
    // 2) is selected, so new pages open on the monitor. The monitor gets sequence(256) as its
    // EDID. That is why the subtitle ends in "256 字节" and a dump of it ends at offset 00F0.
    void init()
    {
        platform = std::make_unique<PagePlatformRecorder>();
        alerts = std::make_unique<RecordingAlerts>();
        rig = std::make_unique<CoordinatorRig>();
        overrides = FakeOverrides();
        monitor = makeDisplay(2, DisplayConnectionKind::external, QStringLiteral("Studio"));
        monitor.vendorID = 0x0443;
        monitor.productID = 0x1234;
        monitor.manufacturerCode = QStringLiteral("ABC");
        monitor.edidData = sequence(256);
        DisplayInfo panel = makeDisplay(1, DisplayConnectionKind::builtIn, QStringLiteral("Built-in"), true);
        panel.vendorID = 0x610;
        panel.productID = 0xa044;
        panel.manufacturerCode = QStringLiteral("APP");
        rig->setDisplays({panel, monitor});
        rig->coordinator->setSelectedDisplayID(2);
    }
    // Frees the rig first, then the recorders, which is the reverse of the order init() made them
    // in.
    void cleanup()
    {
        rig.reset();
        alerts.reset();
        platform.reset();
    }

    // Each dump line is "OOOO: ", then sixteen "XX" bytes split by spaces, two spaces, and the
    // bytes again as characters between bars. Only 0x20 to 0x7E print as themselves, so here 0x20
    // gives ' ', 0x7E gives '~', and 0x7F and 0x0A give '.'. So 128 bytes make 8 lines, the last
    // at 0070.
    void hexDumpLinesAndPadding()
    {
        const QString first = *edidHexDump(bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x41, 0x42, 0x43, 0x44,
                                                   0x20, 0x7E, 0x7F, 0x0A}));
        QCOMPARE(first, QStringLiteral("0000: 00 FF FF FF FF FF FF 00 41 42 43 44 20 7E 7F 0A  |........ABCD ~..|"));
        QCOMPARE(edidHexDump(sequence(128))->split('\n').size(), 8);
        QVERIFY(edidHexDump(sequence(128))->split('\n').last().startsWith(QStringLiteral("0070: ")));
        QVERIFY(edidHexDump(sequence(256))->split('\n').last().startsWith(QStringLiteral("00F0: ")));
        // 130 bytes give 8 full lines and a 9th holding two bytes. That short line is padded, so
        // its bar sits in the same column as on a full line.
        const QStringList odd = edidHexDump(sequence(130))->split('\n');
        QCOMPARE(odd.size(), 9);
        QCOMPARE(odd.last().indexOf('|'), odd.first().indexOf('|'));
        // 0x83 = 131 bytes, so the last line starts at 0x80 with three bytes. "01 02 7E" is 8
        // characters, and 39 spaces pad it to 47, the width of sixteen "XX" groups (16×3−1). Then
        // come two spaces and "|..~|". That makes 6 + 47 + 2 + 5 = 60 characters.
        QByteArray tail(0x83, '\0');
        tail[0x80] = 1;
        tail[0x81] = 2;
        tail[0x82] = 0x7E;
        const QString last = edidHexDump(tail)->split('\n').last();
        QCOMPARE(last, QStringLiteral("0080: 01 02 7E") + QString(39, ' ') + QStringLiteral("  |..~|"));
        QCOMPARE(last.size(), 60);
        // Both a missing EDID and an empty one give no dump at all, rather than an empty string.
        QVERIFY(!edidHexDump(std::nullopt));
        QVERIFY(!edidHexDump(QByteArray()));
    }

    // The name is built from the manufacturer code, the product ID in uppercase hex, and
    // "-EDID.bin". In "../\n\x7f" the dots stay and '/', newline and DEL each become '_', which
    // gives "..___". So no path separator can reach the file name. 0x12345 prints in full as five
    // digits. With the EDID gone the subtitle counts 0 bytes.
    void exportNameAndSubtitle()
    {
        QCOMPARE(edidExportFileName(monitor), QStringLiteral("ABC-1234-EDID.bin"));
        QCOMPARE(edidCardSubtitle(monitor), QStringLiteral("Vendor 0x0443 (ABC) · Product 0x1234 · 256 字节"));
        DisplayInfo odd = monitor;
        odd.manufacturerCode = QStringLiteral("../\n\x7f");
        odd.productID = 0x12345;
        QCOMPARE(edidExportFileName(odd), QStringLiteral("..___-12345-EDID.bin"));
        QVERIFY(!edidExportFileName(odd).contains('/'));
        odd.edidData.reset();
        QVERIFY(edidCardSubtitle(odd).endsWith(QStringLiteral("Product 0x12345 · 0 字节")));
    }

    // The labels show physical pixels. With HiDPI on, each side is doubled: the first default
    // entry is 1920×1080 with HiDPI, which the page test shows as 3840×2160.
    void scaleListEditing()
    {
        std::vector<EditableScale> scales = defaultEditableScales();
        QStringList labels;
        for (const EditableScale& s : scales)
            labels << pixelSizeLabel(s);
        QCOMPARE(labels, QStringList({QStringLiteral("物理像素 3840×2160"), QStringLiteral("物理像素 5120×2880"),
                                      QStringLiteral("物理像素 6016×3384")}));
        // Quick-add skips an entry that matches in size and HiDPI flag. It first adds nothing,
        // because default 0 is 1920×1080 HiDPI. Once that entry's flag is turned off, the same
        // call adds a fourth entry.
        quickAddScale(scales, 1920, 1080);
        QCOMPARE(scales.size(), size_t(3));
        scales[0].hiDPI = false;
        quickAddScale(scales, 1920, 1080);
        QCOMPARE(scales.size(), size_t(4));
        // Unlike quick-add, the row adds duplicates: both 100×100 entries are kept, at indexes 4
        // and 5. Each becomes 640×480. Removing by id then drops only the one at index 4.
        addScaleFromRow(scales, 100, 100, false);
        addScaleFromRow(scales, 100, 100, false);
        QCOMPARE(scales[4].width, int64_t(640));
        QCOMPARE(scales[5].height, int64_t(480));
        removeScale(scales, scales[4].id);
        QCOMPARE(scales.size(), size_t(5));

        // Sizes the property list cannot hold: left out and shown as a dash. A zero fits
        // the page's own list (and its label) but describes no screen to install.
        QCOMPARE(pixelSizeLabel({QUuid(), 0, 0, true}), QStringLiteral("物理像素 0×0"));
        // A zero width has a label but gives no spec, so it is never handed on for installing.
        QVERIFY(scaleSpecs({{QUuid(), 0, 100, false}}).empty());
        // The physical size must fit 0…4294967295. 4294967295 without HiDPI fits, so the loop
        // checks only its label. 2147483648 with HiDPI doubles to 4294967296, one past the limit.
        // Negative and int64-max widths fail too. Each of these shows a dash and gives no spec.
        const EditableScale bad[] = {{QUuid(), -5, 100, false},
                                     {QUuid(), 4294967295LL, 10, false},
                                     {QUuid(), 2147483648LL, 10, true},
                                     {QUuid(), 4294967296LL, 10, false},
                                     {QUuid(), std::numeric_limits<int64_t>::max(), 10, true}};
        for (const EditableScale& s : bad) {
            if (s.width == 4294967295LL) {
                QCOMPARE(pixelSizeLabel(s), QStringLiteral("物理像素 4294967295×10"));
                continue;
            }
            QCOMPARE(pixelSizeLabel(s), QStringLiteral("物理像素 —"));
            QVERIFY(scaleSpecs({s}).empty());
        }
    }

    // One item is big-endian: width 0x780 = 1920, height 0x438 = 1080, and a HiDPI flag word of 1.
    // An entry without HiDPI has no flag word, so it is 8 bytes. The name's <, & and > must come
    // back as entities after the round trip.
    void pagePlistIsARealPropertyList()
    {
        std::vector<HiDPIScaleSpec> specs = {{1920, 1080, true}, {1280, 800, false}, {0, 0, false}, {-1, 5, true}};
        const QByteArray plist = pageOverridePlist(monitor, specs, QStringLiteral("Desk <&> \"One\""));
        QCOMPARE(scaleResolutionItem({1920, 1080, true}), bytes({0, 0, 7, 0x80, 0, 0, 4, 0x38, 0, 0, 0, 1}));

        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("override.plist")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(plist);
        file.close();
        // The real parser reads it: to the binary form and back to XML, with the values kept.
        const QString binary = dir.filePath(QStringLiteral("override.bin"));
        // Converting to the binary form makes plistutil parse the whole file. Converting back to
        // XML on stdout ("-o -") gives text whose values can be searched. If plistutil is not
        // installed, runTool gives -1 and the comparison fails.
        QCOMPARE(runTool(QStringLiteral("plistutil"), {QStringLiteral("-i"), file.fileName(), QStringLiteral("-o"), binary}),
                 0);
        QByteArray xml;
        QCOMPARE(runTool(QStringLiteral("plistutil"),
                         {QStringLiteral("-i"), binary, QStringLiteral("-f"), QStringLiteral("xml"), QStringLiteral("-o"),
                          QStringLiteral("-")},
                         &xml),
                 0);
        QVERIFY2(xml.contains("<key>DisplayVendorID</key>") && xml.contains("<integer>1091</integer>"), xml);
        QVERIFY2(xml.contains("<integer>4660</integer>"), xml);
        QVERIFY2(xml.contains("Desk &lt;&amp;&gt; \"One\""), xml);
        QVERIFY2(xml.contains(scaleResolutionItem({1920, 1080, true}).toBase64()), xml);
        QVERIFY2(xml.contains(scaleResolutionItem({1280, 800, false}).toBase64()), xml);
        // The zero entry is written as eight zero bytes; the negative one is left out.
        QCOMPARE(plist.count("<data>"), 3);
        QVERIFY2(xml.contains(scaleResolutionItem({0, 0, false}).toBase64()), xml);
        QCOMPARE(scaleResolutionItem({0, 0, false}), bytes({0, 0, 0, 0, 0, 0, 0, 0}));
    }

    // With no override service, the notice shows and both buttons are disabled. The header still
    // names the install path, with the vendor printed as "443", in hex without leading zeros.
    void withoutServiceThePageIsAPreview()
    {
        auto page = makePage();
        QVERIFY(page->findChild<ServiceStatusNotice*>("overrideServiceNotice")->isVisible());
        QVERIFY(page->plistPreviewText().contains(QStringLiteral("<string>Studio</string>")));
        QVERIFY(!page->findChild<QPushButton*>("installButton")->isEnabled());
        QVERIFY(!page->findChild<QPushButton*>("uninstallButton")->isEnabled());
        QVERIFY(page->findChild<SectionHeaderSlot*>("installHeader")->header()->subtitle().endsWith(
            QStringLiteral("DisplayVendorID-443/DisplayProductID-1234")));
        QCOMPARE(page->findChild<TechBadge*>("installedBadge")->text(), QStringLiteral("未安装"));
        // The page's own dump carries offsets and the character column.
        QVERIFY(page->findChild<QPlainTextEdit*>("edidDump")->toPlainText().startsWith(QStringLiteral("0000: 00 01")));
        QVERIFY(page->findChild<QPlainTextEdit*>("edidDump")->toPlainText().contains('|'));
    }

    // The name is trimmed, so "  Desk  " gives Desk. Blank input falls back to the display's own
    // name, the same one shown as the placeholder.
    void editingTheScalesAndNameUpdatesThePreview()
    {
        auto page = makePage();
        QLineEdit* name = page->findChild<QLineEdit*>("customNameField");
        QCOMPARE(name->placeholderText(), QStringLiteral("Studio"));
        QTest::keyClicks(name, QStringLiteral("  Desk  "));
        QVERIFY(page->plistPreviewText().contains(QStringLiteral("<string>Desk</string>")));
        name->clear();
        QTest::keyClicks(name, QStringLiteral("   "));
        QVERIFY(page->plistPreviewText().contains(QStringLiteral("<string>Studio</string>")));

        // The quick-add button adds a fourth, HiDPI entry, and its 12-byte item appears in the
        // preview right away.
        QTest::mouseClick(page->findChild<QPushButton*>("quickAdd_3840x2160"), Qt::LeftButton);
        settle();
        QCOMPARE(page->editableScales().size(), size_t(4));
        QVERIFY(page->plistPreviewText().contains(QString::fromLatin1(scaleResolutionItem({3840, 2160, true}).toBase64())));

        // Typing a width whose double does not fit: the label shows a dash, the preview leaves it out.
        QWidget* firstRow = page->findChild<QWidget*>("scaleRow_0");
        // Row 0 is HiDPI, so a width of 3,000,000,000 doubles past the limit and its preview item
        // is dropped: four entries, three <data>. Unchecking HiDPI makes the physical width the
        // typed value, which fits, so the label returns.
        QLineEdit* width = firstRow->findChildren<QLineEdit*>("scaleWidth").first();
        width->selectAll();
        QTest::keyClicks(width, QStringLiteral("3000000000"));
        settle();
        QCOMPARE(firstRow->findChild<QLabel*>("pixelSize")->text(), QStringLiteral("物理像素 —"));
        QCOMPARE(page->plistPreviewText().count(QStringLiteral("<data>")), 3);
        QTest::mouseClick(firstRow->findChild<QCheckBox*>("scaleHiDPI"), Qt::LeftButton);
        settle();
        QCOMPARE(firstRow->findChild<QLabel*>("pixelSize")->text(), QStringLiteral("物理像素 3000000000×1080"));

        // The new-entry row: 100×100 becomes 640×480 with the checkbox's flag.
        QLineEdit* newWidth = page->findChild<QLineEdit*>("newScaleWidth");
        QLineEdit* newHeight = page->findChild<QLineEdit*>("newScaleHeight");
        QCOMPARE(newWidth->text(), QStringLiteral("2560"));
        newWidth->selectAll();
        QTest::keyClicks(newWidth, QStringLiteral("100"));
        newHeight->selectAll();
        QTest::keyClicks(newHeight, QStringLiteral("100"));
        QTest::mouseClick(page->findChild<QCheckBox*>("newScaleHiDPI"), Qt::LeftButton);
        QTest::mouseClick(page->findChild<QPushButton*>("addScaleButton"), Qt::LeftButton);
        settle();
        const EditableScale added = page->editableScales().back();
        QCOMPARE(added.width, int64_t(640));
        QCOMPARE(added.height, int64_t(480));
        QVERIFY(!added.hiDPI);

        // Switching displays clears the name and keeps the entries.
        QTest::keyClicks(name, QStringLiteral("X"));
        // Changing the selected display clears the name but keeps the entries. The preview then
        // uses the built-in panel's name.
        const size_t count = page->editableScales().size();
        rig->coordinator->setSelectedDisplayID(1);
        settle();
        QVERIFY(name->text().isEmpty());
        QCOMPARE(page->editableScales().size(), count);
        QVERIFY(page->plistPreviewText().contains(QStringLiteral("<string>Built-in</string>")));
    }

    // The window must be active for a mouse click to move focus. Leaving a field is what makes it
    // write back the value in use.
    void numberFieldsShowTheValueInUse()
    {
        auto page = makePage();
        page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(page.get()));
        QWidget* row = page->findChild<QWidget*>("scaleRow_0");
        QLineEdit* width = row->findChild<QLineEdit*>("scaleWidth");
        QLineEdit* height = row->findChild<QLineEdit*>("scaleHeight");
        QLabel* pixels = row->findChild<QLabel*>("pixelSize");
        QLineEdit* newWidth = page->findChild<QLineEdit*>("newScaleWidth");
        // The preview is kept so the test can prove afterwards that invalid input changed nothing.
        const QString preview = page->plistPreviewText();

        // An emptied width, letters in a height, a cleared new-entry width: each field
        // shows the number still in use once the focus moves on (or Return is pressed).
        QTest::mouseClick(width, Qt::LeftButton);
        width->selectAll();
        QTest::keyClick(width, Qt::Key_Backspace);
        QTest::mouseClick(height, Qt::LeftButton);
        // The emptied width shows 1920 again once focus moves to the height. The label staying at
        // 3840×2160 shows the entry itself was never changed.
        QCOMPARE(width->text(), QStringLiteral("1920"));
        height->selectAll();
        QTest::keyClicks(height, QStringLiteral("abc"));
        QTest::mouseClick(newWidth, Qt::LeftButton);
        QCOMPARE(height->text(), QStringLiteral("1080"));
        newWidth->selectAll();
        QTest::keyClick(newWidth, Qt::Key_Backspace);
        QTest::keyClick(newWidth, Qt::Key_Return);
        // Return commits like losing focus does, so the cleared new-entry width goes back to its
        // 2560.
        QCOMPARE(newWidth->text(), QStringLiteral("2560"));
        settle();
        QCOMPARE(pixels->text(), QStringLiteral("物理像素 3840×2160"));
        QCOMPARE(page->plistPreviewText(), preview);

        // A number is taken at once and stays; a 0×0 entry stays in the page's own list.
        QTest::mouseClick(width, Qt::LeftButton);
        width->selectAll();
        QTest::keyClicks(width, QStringLiteral("0"));
        QTest::mouseClick(height, Qt::LeftButton);
        height->selectAll();
        QTest::keyClicks(height, QStringLiteral("0"));
        QTest::keyClick(height, Qt::Key_Return);
        settle();
        // A valid number, even 0, is taken and kept. The 0×0 HiDPI entry stays in the preview,
        // which still shows three <data> items because the page's own plist writes zero entries.
        QCOMPARE(width->text(), QStringLiteral("0"));
        QCOMPARE(pixels->text(), QStringLiteral("物理像素 0×0"));
        QCOMPARE(page->plistPreviewText().count(QStringLiteral("<data>")), 3);
        QVERIFY(page->plistPreviewText().contains(QString::fromLatin1(scaleResolutionItem({0, 0, true}).toBase64())));

        // Installing leaves the zero entry out.
        rig->coordinator->setOverrideService(&overrides);
        settle();
        QTest::mouseClick(page->findChild<QPushButton*>("installButton"), Qt::LeftButton);
        QCOMPARE(overrides.installedScales.size(), size_t(1));
        QCOMPARE(overrides.installedScales[0].size(), size_t(2));
        QCOMPARE(overrides.installedScales[0][0].width, int64_t(2560));
    }

    // The clipboard gets exactly the text edidHexDump makes from the monitor's bytes.
    void copyAndExportTheEDID()
    {
        auto page = makePage();
        QTest::mouseClick(page->findChild<QPushButton*>("copyHexButton"), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), *edidHexDump(monitor.edidData));
        QCOMPARE(rig->coordinator->statusMessage(), std::optional<QString>(QStringLiteral("已复制 EDID Hex 到剪贴板")));

        // Cancelled panel: nothing.
        QTest::mouseClick(page->findChild<QPushButton*>("exportEDIDButton"), Qt::LeftButton);
        // With saveAnswer unset, this click is the cancelled case: the panel is asked with the
        // export name and title, and no alert follows.
        QCOMPARE(platform->lastSuggestedName, QStringLiteral("ABC-1234-EDID.bin"));
        QCOMPARE(platform->lastSaveTitle, QStringLiteral("导出显示器 EDID 原始二进制"));
        QVERIFY(alerts->shown.empty());

        platform->saveAnswer = outDir.filePath(QStringLiteral("ABC-1234-EDID.bin"));
        QTest::mouseClick(page->findChild<QPushButton*>("exportEDIDButton"), Qt::LeftButton);
        QFile written(*platform->saveAnswer);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), *monitor.edidData);
        QCOMPARE(rig->coordinator->statusMessage(), std::optional<QString>(QStringLiteral("已导出 EDID 至 ABC-1234-EDID.bin")));

        // A write that cannot happen is an alert, never a success, and leaves no file.
        rig->coordinator->setStatusMessage(std::nullopt);
        // The missing folders make the write fail. The result must be one alert with a non-empty
        // message and no file at that path.
        platform->saveAnswer = outDir.filePath(QStringLiteral("missing/folder/x.bin"));
        QTest::mouseClick(page->findChild<QPushButton*>("exportEDIDButton"), Qt::LeftButton);
        QCOMPARE(alerts->shown.size(), size_t(1));
        QCOMPARE(alerts->shown[0].first, QStringLiteral("导出 EDID 失败"));
        QVERIFY(!alerts->shown[0].second.isEmpty());
        QVERIFY(!rig->coordinator->statusMessage());
        QVERIFY(!QFile::exists(*platform->saveAnswer));

        // A full disk: the export is refused and an earlier export at that name stays whole.
        testsupport::FullDisk disk;
        QVERIFY(disk.valid());
        const QString earlier = disk.path() + QStringLiteral("/ABC-1234-EDID.bin");
        {
            QFile file(earlier);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write("earlier"), qint64(7));
        }
        disk.fill();
        platform->saveAnswer = earlier;
        QTest::mouseClick(page->findChild<QPushButton*>("exportEDIDButton"), Qt::LeftButton);
        QCOMPARE(alerts->shown.size(), size_t(2));
        QCOMPARE(alerts->shown[1].first, QStringLiteral("导出 EDID 失败"));
        QVERIFY(!rig->coordinator->statusMessage());
        QFile kept(earlier);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("earlier"));
        // QDir::Hidden also counts dot-files, so a temporary left by the failed write would show
        // up. One extra entry is allowed only when isTmpfs().
        QCOMPARE(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden).size(), disk.isTmpfs() ? 2 : 1);
    }

    void noEDIDWithAndWithoutService()
    {
        // Without an EDID and without a service, the no-EDID text shows and Copy and Export are
        // disabled.
        monitor.edidData.reset();
        rig->setDisplays({monitor});
        auto page = makePage();
        QVERIFY(page->findChild<QLabel*>("noEDIDText")->isVisible());
        QVERIFY(!page->findChild<QPushButton*>("copyHexButton")->isEnabled());
        QVERIFY(!page->findChild<QPushButton*>("exportEDIDButton")->isEnabled());

        // With the service: export stays enabled and its complaint is the alert.
        rig->coordinator->setOverrideService(&overrides);
        settle();
        QVERIFY(page->findChild<QPushButton*>("exportEDIDButton")->isEnabled());
        platform->saveAnswer = outDir.filePath(QStringLiteral("none.bin"));
        QTest::mouseClick(page->findChild<QPushButton*>("exportEDIDButton"), Qt::LeftButton);
        QCOMPARE(alerts->shown.back(), std::make_pair(QStringLiteral("导出 EDID 失败"),
                                                      QStringLiteral("当前显示器未提供 EDID 数据。")));
        overrides.hexText = QStringLiteral("00 FF");
        rig->coordinator->setOverrideService(&overrides);
        settle();
        QCOMPARE(page->findChild<QPlainTextEdit*>("edidDump")->toPlainText(), QStringLiteral("00 FF"));
    }

    // Through the fake, the preview is the service's text, which ends with its marker comment.
    // Install is enabled; Uninstall is not until something is installed.
    void installAndRemoveThroughTheService()
    {
        rig->coordinator->setOverrideService(&overrides);
        auto page = makePage();
        QVERIFY(!page->findChild<ServiceStatusNotice*>("overrideServiceNotice")->isVisible());
        QVERIFY(page->plistPreviewText().endsWith(QStringLiteral("<!-- service -->\n")));
        QPushButton* install = page->findChild<QPushButton*>("installButton");
        QPushButton* uninstall = page->findChild<QPushButton*>("uninstallButton");
        QVERIFY(install->isEnabled());
        QVERIFY(!uninstall->isEnabled());

        // Refused administrator prompt: the alert, the badge stays.
        overrides.installFailure = "安装显示覆盖配置失败：用户已取消。";
        QTest::mouseClick(install, Qt::LeftButton);
        settle();
        QCOMPARE(alerts->shown.back(),
                 std::make_pair(QStringLiteral("安装覆盖配置失败"), QStringLiteral("安装显示覆盖配置失败：用户已取消。")));
        QCOMPARE(page->findChild<TechBadge*>("installedBadge")->text(), QStringLiteral("未安装"));
        QVERIFY(!rig->coordinator->statusMessage());

        overrides.installFailure.reset();
        QTest::keyClicks(page->findChild<QLineEdit*>("customNameField"), QStringLiteral(" Desk "));
        QTest::mouseClick(install, Qt::LeftButton);
        settle();
        QCOMPARE(rig->coordinator->statusMessage(),
                 std::optional<QString>(QStringLiteral("已安装覆盖配置，注销或重新插拔显示器后生效")));
        // The name reaches the service trimmed, and all three default entries are installed.
        QCOMPARE(overrides.installedNames.back(), std::optional<QString>(QStringLiteral("Desk")));
        QCOMPARE(overrides.installedScales.back().size(), size_t(3));
        QCOMPARE(page->findChild<TechBadge*>("installedBadge")->text(), QStringLiteral("已安装覆盖"));
        QVERIFY(uninstall->isEnabled());

        // A failed removal leaves the badge at installed. Only a successful one turns it back to
        // 未安装.
        overrides.removalFailure = "卸载显示覆盖配置失败：用户已取消。";
        QTest::mouseClick(uninstall, Qt::LeftButton);
        settle();
        QCOMPARE(alerts->shown.back().first, QStringLiteral("卸载覆盖配置失败"));
        QCOMPARE(page->findChild<TechBadge*>("installedBadge")->text(), QStringLiteral("已安装覆盖"));
        overrides.removalFailure.reset();
        QTest::mouseClick(uninstall, Qt::LeftButton);
        settle();
        QCOMPARE(rig->coordinator->statusMessage(), std::optional<QString>(QStringLiteral("已卸载覆盖配置")));
        QCOMPARE(page->findChild<TechBadge*>("installedBadge")->text(), QStringLiteral("未安装"));

        // Every entry removed: nothing to install.
        while (QWidget* row = page->findChild<QWidget*>("scaleRow_0")) {
            if (!row->isVisible())
                break;
            QTest::mouseClick(row->findChild<QPushButton*>("removeScale"), Qt::LeftButton);
            settle();
        }
        QVERIFY(page->editableScales().empty());
        QVERIFY(!install->isEnabled());

        // A service that cannot generate: the page's own preview, no message.
        overrides.generationThrows = true;
        QTest::mouseClick(page->findChild<QPushButton*>("quickAdd_1920x1080"), Qt::LeftButton);
        QVERIFY(!page->plistPreviewText().contains(QStringLiteral("service")));
        QCOMPARE(alerts->shown.size(), size_t(2));
    }

    // A fresh coordinator is built on the default simulated world, with storage in a temporary
    // folder. Every display with an EDID is exported once without a service and once through the
    // real service.
    void exportedDefaultWorldEDIDPassesTheDecoder()
    {
        // The default simulated world's displays, as the app sees them.
        QTemporaryDir store;
        PersistenceStore persistence(store.path());
        DisplayManager::shared().refreshDisplays();
        DisplayCoordinator coordinator(DisplayManager::shared(), ModeService::shared(), persistence);
        int checked = 0;
        for (OverrideManaging* service : {static_cast<OverrideManaging*>(nullptr),
                                          static_cast<OverrideManaging*>(&OverrideService::shared())}) {
            coordinator.setOverrideService(service);
            for (const DisplayInfo& display : coordinator.displays()) {
                if (!display.edidData || display.edidData->isEmpty())
                    continue;
                coordinator.setSelectedDisplayID(display.id);
                auto page = makePage(coordinator);
                // The running count in the file name keeps the second pass from writing over the
                // first pass's file for the same display.
                platform->saveAnswer = outDir.filePath(QStringLiteral("%1-%2").arg(checked).arg(edidExportFileName(display)));
                QTest::mouseClick(page->findChild<QPushButton*>("exportEDIDButton"), Qt::LeftButton);
                QVERIFY2(alerts->shown.empty(), qPrintable(alerts->shown.empty() ? QString() : alerts->shown[0].second));
                QByteArray report;
                // The decoder reads the file as an EDID: header, blocks and checksums intact.
                const int code = runTool(QStringLiteral("edid-decode"), {*platform->saveAnswer}, &report);
                QVERIFY2(code == 0, report.right(1500).constData());
                QVERIFY2(report.contains("EDID Structure Version"), report.constData());
                QVERIFY2(!report.contains("should be"), report.constData()); // a checksum it disagrees with
                QCOMPARE(QFileInfo(*platform->saveAnswer).size(), qint64(display.edidData->size()));
                ++checked;
            }
        }
        // This fails if the world has no display with an EDID, so the loop cannot pass by checking
        // nothing.
        QVERIFY(checked > 0);
    }

    void installThroughTheAdministratorPromptOnTheDefaultWorld()
    {
        QTemporaryDir store;
        PersistenceStore persistence(store.path());
        DisplayManager::shared().refreshDisplays();
        DisplayCoordinator coordinator(DisplayManager::shared(), ModeService::shared(), persistence);
        coordinator.setOverrideService(&OverrideService::shared());
        // The loop keeps the last external display it finds. The check on its id requires that one
        // was found.
        DisplayInfo external;
        for (const DisplayInfo& d : coordinator.displays())
            if (d.connectionKind == DisplayConnectionKind::external)
                external = d;
        QVERIFY(external.id != 0);
        coordinator.setSelectedDisplayID(external.id);
        auto page = makePage(coordinator);
        sim::World& world = *sim::World::current();
        // This maps the service's plist path into the simulated world's file tree. That lets the
        // test see whether an install really wrote the file.
        const QString installedFile = sim::systemPath(world, OverrideService::shared().overridePlistPath(external));

        // The service's preview is a real property list.
        QTemporaryDir dir;
        QFile preview(dir.filePath(QStringLiteral("preview.plist")));
        QVERIFY(preview.open(QIODevice::WriteOnly));
        preview.write(page->plistPreviewText().toUtf8());
        preview.close();
        QCOMPARE(runTool(QStringLiteral("plistutil"),
                         {QStringLiteral("-i"), preview.fileName(), QStringLiteral("-o"), dir.filePath(QStringLiteral("p.bin"))}),
                 0);

        QPushButton* install = page->findChild<QPushButton*>("installButton");
        QPushButton* uninstall = page->findChild<QPushButton*>("uninstallButton");
        // With approval refused, install gives an alert and no file. With it granted, the file
        // exists and parses. Removal is tried the same way: refused leaves the file in place,
        // granted deletes it.
        sim::setAdministratorApproval(world, false);
        QTest::mouseClick(install, Qt::LeftButton);
        settle();
        QCOMPARE(alerts->shown.size(), size_t(1));
        QCOMPARE(alerts->shown[0].first, QStringLiteral("安装覆盖配置失败"));
        QVERIFY(alerts->shown[0].second.startsWith(QStringLiteral("安装显示覆盖配置失败：")));
        QVERIFY(!coordinator.statusMessage());
        QCOMPARE(page->findChild<TechBadge*>("installedBadge")->text(), QStringLiteral("未安装"));
        QVERIFY(!QFileInfo::exists(installedFile));

        sim::setAdministratorApproval(world, true);
        QTest::mouseClick(install, Qt::LeftButton);
        settle();
        QCOMPARE(coordinator.statusMessage(),
                 std::optional<QString>(QStringLiteral("已安装覆盖配置，注销或重新插拔显示器后生效")));
        QCOMPARE(page->findChild<TechBadge*>("installedBadge")->text(), QStringLiteral("已安装覆盖"));
        QVERIFY(QFileInfo::exists(installedFile));
        QCOMPARE(runTool(QStringLiteral("plistutil"),
                         {QStringLiteral("-i"), installedFile, QStringLiteral("-o"), dir.filePath(QStringLiteral("i.bin"))}),
                 0);

        sim::setAdministratorApproval(world, false);
        QTest::mouseClick(uninstall, Qt::LeftButton);
        settle();
        QCOMPARE(alerts->shown.size(), size_t(2));
        QCOMPARE(alerts->shown[1].first, QStringLiteral("卸载覆盖配置失败"));
        QVERIFY(alerts->shown[1].second.startsWith(QStringLiteral("卸载显示覆盖配置失败：")));
        QVERIFY(QFileInfo::exists(installedFile));

        sim::setAdministratorApproval(world, true);
        QTest::mouseClick(uninstall, Qt::LeftButton);
        settle();
        QCOMPARE(coordinator.statusMessage(), std::optional<QString>(QStringLiteral("已卸载覆盖配置")));
        QVERIFY(!QFileInfo::exists(installedFile));
        QCOMPARE(page->findChild<TechBadge*>("installedBadge")->text(), QStringLiteral("未安装"));
    }
};

VELMORA_APP_TEST_MAIN(OverridesEDIDPageTests)
#include "OverridesEDIDPageTests.moc"
