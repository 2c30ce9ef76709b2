/*
 * A settings page for the selected display's EDID and its display override: it shows a hex dump
 * with copy and export, edits a list of scale entries, previews the override property list, and
 * installs or removes it. The state lives in editableScales_, customName_ and the new-entry
 * values. Every edit goes through scalesChanged or a row's edit lambda, which update the rows,
 * regenerate the preview and call scheduleRefresh; refresh() then rereads the coordinator and sets
 * visibility and enabled states. When coordinator().overrideService() is null, the dump, path and
 * preview come from the OverridesEDIDPageLogic helpers, and install and uninstall do nothing.
 */
#include "Settings/OverridesEDIDView.h"

#include "Core/DisplayCoordinator.h"
#include "Models/DisplayText.h"
#include "Platform/Foundation.h"
#include "Settings/PageSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::app {

// Uses the default locale's digits but no group separator, so 2560 shows as "2560" rather than
// "2,560" and parseWholeNumber reads it back.
QString formatWholeNumber(int64_t value)
{
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(qlonglong(value));
}

// The default locale is tried first, and the C locale then accepts plain ASCII digits that the
// default locale rejects. Empty text or trailing letters fail both, and nullopt makes callers keep
// their previous value.
std::optional<int64_t> parseWholeNumber(const QString& text)
{
    bool ok = false;
    const qlonglong value = QLocale().toLongLong(text.trimmed(), &ok);
    if (ok)
        return value;
    const qlonglong plain = QLocale::c().toLongLong(text.trimmed(), &ok);
    if (ok)
        return plain;
    return std::nullopt;
}

namespace {

QPlainTextEdit* makeCodeView(const QString& objectName, int height, QWidget* parent)
{
    auto* view = new QPlainTextEdit(parent);
    view->setObjectName(objectName);
    view->setReadOnly(true);
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setFixedHeight(height);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(11);
    view->setFont(mono);
    // Tab stops are four spaces wide in the fixed font, to fit the tab indentation that the
    // property list writers produce.
    view->setTabStopDistance(QFontMetricsF(mono).horizontalAdvance(QLatin1Char(' ')) * 4);
    view->setStyleSheet(QStringLiteral("QPlainTextEdit { background: rgba(0,0,0,46); border: none; border-radius: 10px; "
                                       "padding: 6px; }"));
    return view;
}

QLineEdit* makeNumberField(const QString& placeholder, const QString& objectName, QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    field->setObjectName(objectName);
    field->setPlaceholderText(placeholder);
    field->setFixedWidth(85);
    return field;
}

// When editing ends, the field shows the number in use again: text that did not parse
// (an emptied field, letters) was never taken, so it must not stay on screen as if it had.
void showValueWhenEditingEnds(QObject* page, QLineEdit* field, std::function<std::optional<int64_t>()> valueInUse)
{
    // The text is rewritten only when it differs from the stored value's formatting. A nullopt
    // value, as for an entry already removed, leaves the field alone, and the blocker keeps the
    // reset from reaching textChanged slots.
    QObject::connect(field, &QLineEdit::editingFinished, page, [field, valueInUse = std::move(valueInUse)] {
        if (const auto v = valueInUse(); v && field->text() != formatWholeNumber(*v)) {
            QSignalBlocker blocker(field);
            field->setText(formatWholeNumber(*v));
        }
    });
}

// A focused field is skipped so that a refresh never overwrites what is being typed; the blocker
// silences textChanged for the programmatic change.
void setFieldText(QLineEdit* field, const QString& text)
{
    if (field->text() != text && !field->hasFocus()) {
        QSignalBlocker blocker(field);
        field->setText(text);
    }
}

// Comparing first avoids replacing the document when nothing changed, which would otherwise throw
// away the current selection and scroll position.
void setPlainText(QPlainTextEdit* view, const QString& text)
{
    if (view->toPlainText() != text)
        view->setPlainText(text);
}

} // namespace

OverridesEDIDView::OverridesEDIDView(DisplayCoordinator& coordinator, QWidget* parent)
    : FeatureSettingsPage(coordinator, QStringLiteral("settingsPage_overridesEDID"), parent),
      editableScales_(defaultEditableScales())
{
    // The notice is always created; refresh() shows it only while there is no override service.
    notice_ = new ServiceStatusNotice(
        QStringLiteral("doc.text.magnifyingglass"), QStringLiteral("覆盖配置服务尚未接入 (只读/预览模式)"),
        QStringLiteral("overrideService 当前为 nil。您仍可查看 EDID 十六进制内容、导出 .bin 并实时预览 HiDPI 覆盖 plist。"),
        Tint(ThemeColor::orange), this);
    notice_->setObjectName(QStringLiteral("overrideServiceNotice"));
    column()->addWidget(notice_);

    const DisplaySelection selection = addDisplaySelection();
    emptyCard_ = selection.emptyCard;
    strip_ = selection.strip;

    // Cards are built in display order; buildEditorCard ends with rebuildEntryRows, so the default
    // entries already have rows before the first refresh.
    buildEDIDCard();
    buildEditorCard();
    buildInstallCard();
    column()->addStretch(1);
}

void OverridesEDIDView::buildEDIDCard()
{
    edidCard_ = addCard(QStringLiteral("edidCard"));
    auto* row = new QWidget(edidCard_);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    edidHeader_ = new GlassSectionHeader(QStringLiteral("cpu"), QStringLiteral("EDID 原始数据检视器"), QString(),
                                         Tint(ThemeColor::cyan), row);
    edidHeader_->setObjectName(QStringLiteral("edidHeader"));
    layout->addWidget(edidHeader_, 1);
    copyButton_ = makeGlassButton(QStringLiteral("复制 Hex"), QStringLiteral("doc.on.doc"), false, std::nullopt,
                                  QStringLiteral("copyHexButton"), row);
    layout->addWidget(copyButton_);
    exportButton_ = makeGlassButton(QStringLiteral("导出 EDID (.bin)"), QStringLiteral("square.and.arrow.up"), true,
                                    std::nullopt, QStringLiteral("exportEDIDButton"), row);
    layout->addWidget(exportButton_);
    edidCard_->contentLayout()->addWidget(row);
    edidDump_ = makeCodeView(QStringLiteral("edidDump"), 155, edidCard_);
    edidCard_->contentLayout()->addWidget(edidDump_);
    noEDID_ = makeTextLabel(QStringLiteral("此显示器当前未暴露 EDID 字节数据（常见于虚拟屏幕或部分系统内建面板）。"),
                            TextStyle::caption, Tint(ThemeColor::secondary), edidCard_);
    noEDID_->setObjectName(QStringLiteral("noEDIDText"));
    edidCard_->contentLayout()->addWidget(noEDID_);

    // Copies the service's hex when it gives one, else the local dump; when neither has text,
    // nothing is copied and no status is shown.
    connect(copyButton_, &QPushButton::clicked, this, [this] {
        const std::optional<DisplayInfo> display = selectedDisplay();
        if (!display)
            return;
        const std::optional<QString> dump = resolvedEDIDHex(*display);
        if (!dump)
            return;
        QClipboard* clipboard = QApplication::clipboard();
        clipboard->clear();
        clipboard->setText(*dump);
        this->coordinator().setStatusMessage(QStringLiteral("已复制 EDID Hex 到剪贴板"));
    });
    connect(exportButton_, &QPushButton::clicked, this, [this] {
        if (const std::optional<DisplayInfo> display = selectedDisplay())
            exportEDIDBinary(*display);
    });
}

void OverridesEDIDView::buildEditorCard()
{
    editorCard_ = addCard(QStringLiteral("scaleEditorCard"));
    editorCard_->contentLayout()->addWidget(new GlassSectionHeader(
        QStringLiteral("arrow.up.left.and.arrow.down.right"), QStringLiteral("HiDPI 自定义覆盖分辨率 (scale-resolutions)"),
        QStringLiteral("为外接非 4K/2K 显示器注入自定义 HiDPI 逻辑分辨率，生成 DisplayVendorID 覆盖配置"),
        Tint(ThemeColor::teal), editorCard_));

    auto* nameRow = new QWidget(editorCard_);
    auto* nameLayout = new QHBoxLayout(nameRow);
    nameLayout->setContentsMargins(0, 0, 0, 0);
    nameLayout->addWidget(makePlainLabel(QStringLiteral("覆盖显示名称（可选）:"), LiquidGlassTheme::font(TextStyle::body),
                                         Tint(ThemeColor::secondary), nameRow));
    nameField_ = new QLineEdit(nameRow);
    nameField_->setObjectName(QStringLiteral("customNameField"));
    nameField_->setMinimumWidth(220);
    nameField_->setMaximumWidth(260);
    nameLayout->addWidget(nameField_);
    nameLayout->addStretch(1);
    editorCard_->contentLayout()->addWidget(nameRow);
    // Every keystroke stores the raw text and regenerates the preview; trimming happens only where
    // the name is used.
    connect(nameField_, &QLineEdit::textChanged, this, [this](const QString& text) {
        customName_ = text;
        previewSelected();
    });

    auto* quickRow = new QWidget(editorCard_);
    auto* quickLayout = new QHBoxLayout(quickRow);
    quickLayout->setContentsMargins(0, 0, 0, 0);
    quickLayout->addWidget(makePlainLabel(QStringLiteral("快速添加:"), LiquidGlassTheme::font(TextStyle::body),
                                          Tint(ThemeColor::secondary), quickRow));
    // The first three presets match defaultEditableScales, and quickAddScale ignores a click whose
    // HiDPI size is already listed.
    const std::pair<int64_t, int64_t> presets[] = {{1920, 1080}, {2560, 1440}, {3008, 1692}, {3360, 1890}, {3840, 2160}};
    for (const auto& [w, h] : presets) {
        auto* button = makeGlassButton(QStringLiteral("%1×%2 HiDPI").arg(w).arg(h), std::nullopt, false, std::nullopt,
                                       QStringLiteral("quickAdd_%1x%2").arg(w).arg(h), quickRow);
        button->setFont(LiquidGlassTheme::font(TextStyle::caption));
        quickLayout->addWidget(button);
        connect(button, &QPushButton::clicked, this, [this, w = w, h = h] {
            quickAddScale(editableScales_, w, h);
            scalesChanged();
        });
    }
    quickLayout->addStretch(1);
    editorCard_->contentLayout()->addWidget(quickRow);

    entries_ = new QWidget(editorCard_);
    entries_->setObjectName(QStringLiteral("scaleEntries"));
    auto* entriesLayout = new QVBoxLayout(entries_);
    entriesLayout->setContentsMargins(0, 0, 0, 0);
    entriesLayout->setSpacing(6);
    editorCard_->contentLayout()->addWidget(entries_);

    auto* newRow = new QWidget(editorCard_);
    auto* newLayout = new QHBoxLayout(newRow);
    newLayout->setContentsMargins(0, 0, 0, 0);
    newWidth_ = makeNumberField(QStringLiteral("宽度"), QStringLiteral("newScaleWidth"), newRow);
    newWidth_->setText(formatWholeNumber(newScaleWidth_));
    newLayout->addWidget(newWidth_);
    newLayout->addWidget(
        makePlainLabel(QStringLiteral("×"), LiquidGlassTheme::font(TextStyle::body), Tint(ThemeColor::primary), newRow));
    newHeight_ = makeNumberField(QStringLiteral("高度"), QStringLiteral("newScaleHeight"), newRow);
    newHeight_->setText(formatWholeNumber(newScaleHeight_));
    newLayout->addWidget(newHeight_);
    newHiDPI_ = new QCheckBox(QStringLiteral("HiDPI"), newRow);
    newHiDPI_->setObjectName(QStringLiteral("newScaleHiDPI"));
    newHiDPI_->setChecked(newScaleHiDPI_);
    newLayout->addWidget(newHiDPI_);
    auto* add = makeGlassButton(QStringLiteral("添加分辨率项"), QStringLiteral("plus"), false, std::nullopt,
                                QStringLiteral("addScaleButton"), newRow);
    newLayout->addWidget(add);
    newLayout->addStretch(1);
    editorCard_->contentLayout()->addWidget(newRow);
    // Only text that parses updates the stored value; an emptied or non-numeric field keeps the
    // last good number, and editingFinished then puts that number back on screen.
    connect(newWidth_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (const auto v = parseWholeNumber(text))
            newScaleWidth_ = *v;
    });
    connect(newHeight_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (const auto v = parseWholeNumber(text))
            newScaleHeight_ = *v;
    });
    showValueWhenEditingEnds(this, newWidth_, [this] { return std::optional<int64_t>(newScaleWidth_); });
    showValueWhenEditingEnds(this, newHeight_, [this] { return std::optional<int64_t>(newScaleHeight_); });
    connect(newHiDPI_, &QCheckBox::toggled, this, [this](bool on) { newScaleHiDPI_ = on; });
    // Adds from the stored numbers, not the field text, so invalid half-typed input adds the last
    // valid size, which addScaleFromRow raises to at least 640×480.
    connect(add, &QPushButton::clicked, this, [this] {
        addScaleFromRow(editableScales_, newScaleWidth_, newScaleHeight_, newScaleHiDPI_);
        scalesChanged();
    });
    rebuildEntryRows();
}

void OverridesEDIDView::buildInstallCard()
{
    installCard_ = addCard(QStringLiteral("installCard"));
    auto* row = new QWidget(installCard_);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    installHeader_ = new SectionHeaderSlot(row);
    installHeader_->setObjectName(QStringLiteral("installHeader"));
    layout->addWidget(installHeader_, 1);
    installedBadge_ = new TechBadge(QStringLiteral("未安装"), QStringLiteral("circle.dashed"),
                                    Tint(ThemeColor::secondary), false, row);
    installedBadge_->setObjectName(QStringLiteral("installedBadge"));
    layout->addWidget(installedBadge_);
    uninstallButton_ = makeGlassButton(QStringLiteral("卸载覆盖"), QStringLiteral("trash"), false, Tint(ThemeColor::red),
                                       QStringLiteral("uninstallButton"), row);
    layout->addWidget(uninstallButton_);
    installButton_ = makeGlassButton(QStringLiteral("安装覆盖配置"), QStringLiteral("square.and.arrow.down"), true,
                                     std::nullopt, QStringLiteral("installButton"), row);
    layout->addWidget(installButton_);
    installCard_->contentLayout()->addWidget(row);
    preview_ = makeCodeView(QStringLiteral("plistPreview"), 190, installCard_);
    installCard_->contentLayout()->addWidget(preview_);

    connect(installButton_, &QPushButton::clicked, this, [this] {
        if (const std::optional<DisplayInfo> display = selectedDisplay())
            installOverride(*display);
    });
    connect(uninstallButton_, &QPushButton::clicked, this, [this] {
        if (const std::optional<DisplayInfo> display = selectedDisplay())
            uninstallOverride(*display);
    });
}

OverridesEDIDView::~OverridesEDIDView()
{
    // Cutting the line edits' connections to this page first means a signal they emit while being
    // destroyed, such as editingFinished on focus loss, cannot run a lambda that reads members
    // already gone.
    for (QLineEdit* field : findChildren<QLineEdit*>())
        field->disconnect(this);
}

std::optional<DisplayInfo> OverridesEDIDView::selectedDisplay() const
{
    // Recomputed on every call from the coordinator's current list, so a display that has
    // disappeared yields nullopt instead of a stale copy.
    return pickSelectedDisplay(coordinator().displays(), coordinator().selectedDisplayID());
}

std::optional<QString> OverridesEDIDView::resolvedEDIDHex(const DisplayInfo& display) const
{
    // A missing service and a service that returns nullopt both fall back to formatting the raw
    // bytes, which is nullopt again for absent or empty data.
    if (OverrideManaging* service = coordinator().overrideService())
        if (std::optional<QString> text = service->exportEDIDHex(display))
            return text;
    return edidHexDump(display.edidData);
}

void OverridesEDIDView::exportEDIDBinary(const DisplayInfo& display)
{
    const std::optional<QString> path = featurePagePlatform().savePanel(
        this, QStringLiteral("导出显示器 EDID 原始二进制"), edidExportFileName(display));
    // A cancelled panel or an empty path exports nothing and shows no message.
    if (!path || path->isEmpty())
        return;
    std::optional<QString> failure;
    // There are three paths: the service writes the file and any exception becomes the alert text;
    // without a service, the raw bytes are written locally; with neither, the lack of data is
    // reported.
    if (OverrideManaging* service = coordinator().overrideService()) {
        try {
            service->exportEDIDBinary(display, QUrl::fromLocalFile(*path));
        } catch (...) {
            failure = describeError(std::current_exception());
        }
    } else if (display.edidData && !display.edidData->isEmpty()) {
        // Written beside the target and renamed over it, so a failed write (a full disk
        // included) never leaves a truncated file behind, and is reported instead of a success.
        if (const int error = platform::foundation::replaceFileAtomically(*path, *display.edidData))
            failure = QDir::toNativeSeparators(*path) + QStringLiteral(": ") +
                      platform::foundation::replaceFailure(*path, error);
    } else {
        failure = QStringLiteral("当前显示器没有可导出的 EDID 数据");
    }
    if (failure) {
        showAlert(QStringLiteral("导出 EDID 失败"), *failure);
        return;
    }
    // Only the file name, not the full path, goes into the status message.
    coordinator().setStatusMessage(QStringLiteral("已导出 EDID 至 ") + QFileInfo(*path).fileName());
}

void OverridesEDIDView::installOverride(const DisplayInfo& display)
{
    // Without a service this does nothing; refresh() keeps the button disabled then.
    OverrideManaging* service = coordinator().overrideService();
    if (!service)
        return;
    try {
        // Only encodable entries are sent, with the trimmed name or nullopt.
        service->installOverride(display, scaleSpecs(editableScales_), trimmedCustomName(customName_));
    } catch (...) {
        showAlert(QStringLiteral("安装覆盖配置失败"), describeError(std::current_exception()));
        // Failure schedules a refresh too, so the installed badge and buttons follow whatever
        // state the service now reports.
        scheduleRefresh();
        return;
    }
    coordinator().setStatusMessage(QStringLiteral("已安装覆盖配置，注销或重新插拔显示器后生效"));
    scheduleRefresh();
}

void OverridesEDIDView::uninstallOverride(const DisplayInfo& display)
{
    OverrideManaging* service = coordinator().overrideService();
    if (!service)
        return;
    try {
        // As with installation, both outcomes schedule a refresh so the badge and buttons are
        // reread from the service.
        service->uninstallOverride(display);
    } catch (...) {
        showAlert(QStringLiteral("卸载覆盖配置失败"), describeError(std::current_exception()));
        scheduleRefresh();
        return;
    }
    coordinator().setStatusMessage(QStringLiteral("已卸载覆盖配置"));
    scheduleRefresh();
}

void OverridesEDIDView::refreshPreview(const DisplayInfo& display)
{
    // The service gets only encodable specs, while the page's own writer below gets every entry
    // and filters with fitsScaleItem, so a 0×0 entry appears in the fallback preview but is never
    // sent.
    const std::vector<HiDPIScaleSpec> specs = scaleSpecs(editableScales_);
    const std::optional<QString> name = trimmedCustomName(customName_);
    if (OverrideManaging* service = coordinator().overrideService()) {
        try {
            const QByteArray data = service->generateOverridePlistData(display, specs, name);
            QString text;
            // The service's text is used only when it is non-empty, valid UTF-8; an empty result,
            // a replacement character or an exception falls through to the page's own property
            // list.
            if (!data.isEmpty() && !(text = QString::fromUtf8(data)).contains(QChar::ReplacementCharacter)) {
                plistPreviewText_ = text;
                setPlainText(preview_, plistPreviewText_);
                return;
            }
        } catch (...) {
            // The page's own preview stands in; the service's complaint is not shown.
        }
    }
    plistPreviewText_ = QString::fromUtf8(pageOverridePlist(display, allScaleSpecs(editableScales_), name));
    setPlainText(preview_, plistPreviewText_);
}

void OverridesEDIDView::previewSelected()
{
    // Without a selected display, the preview keeps its last text.
    if (const std::optional<DisplayInfo> display = selectedDisplay())
        refreshPreview(*display);
}

void OverridesEDIDView::scalesChanged()
{
    // The rows, the preview and the later refresh all follow the same updated list; the refresh
    // matters because the install button is enabled only while an encodable entry exists.
    rebuildEntryRows();
    previewSelected();
    scheduleRefresh();
}

void OverridesEDIDView::pageAppeared()
{
    // Clearing the id makes the next refresh regenerate the preview. Because the id is empty then,
    // refresh keeps the custom name instead of clearing it.
    previewedDisplayID_.reset();
    scheduleRefresh();
}

void OverridesEDIDView::rebuildEntryRows()
{
    std::vector<QUuid> ids;
    for (const EditableScale& s : editableScales_)
        ids.push_back(s.id);
    // Rows are recreated only when the set or order of ids changed; otherwise the existing rows
    // just get new values, so focus stays in a field being typed into.
    if (ids == shownEntryIDs_) {
        updateEntryRows();
        return;
    }
    shownEntryIDs_ = ids;
    // deleteLater frees old rows only later, so they are hidden and lose their object name at
    // once, and a search by name finds only the new rows.
    for (auto& [id, row] : entryRows_) {
        row.row->hide();
        row.row->setObjectName(QString());
        row.row->deleteLater();
    }
    entryRows_.clear();
    auto* layout = static_cast<QVBoxLayout*>(entries_->layout());
    for (size_t i = 0; i < editableScales_.size(); ++i) {
        const QUuid id = editableScales_[i].id;
        EntryRow r;
        auto* card = new GlassCard(entries_, 10, 6, Tint(ThemeColor::primary, 0.04));
        // Names follow list position, so after the first entry is removed, the former second row
        // is recreated as scaleRow_0.
        card->setObjectName(QStringLiteral("scaleRow_%1").arg(i));
        r.row = card;
        auto* line = new QWidget(card);
        auto* lineLayout = new QHBoxLayout(line);
        lineLayout->setContentsMargins(0, 0, 0, 0);
        r.width = makeNumberField(QStringLiteral("宽"), QStringLiteral("scaleWidth"), line);
        lineLayout->addWidget(r.width);
        lineLayout->addWidget(makePlainLabel(QStringLiteral("×"), LiquidGlassTheme::font(TextStyle::body),
                                             Tint(ThemeColor::secondary), line));
        r.height = makeNumberField(QStringLiteral("高"), QStringLiteral("scaleHeight"), line);
        lineLayout->addWidget(r.height);
        r.hiDPI = new QCheckBox(QStringLiteral("HiDPI (2x)"), line);
        r.hiDPI->setObjectName(QStringLiteral("scaleHiDPI"));
        lineLayout->addWidget(r.hiDPI);
        r.pixels = makePlainLabel(QString(), LiquidGlassTheme::monospacedDigits(LiquidGlassTheme::font(TextStyle::caption)),
                                  Tint(ThemeColor::secondary), line);
        r.pixels->setObjectName(QStringLiteral("pixelSize"));
        lineLayout->addWidget(r.pixels);
        lineLayout->addStretch(1);
        auto* remove = new QPushButton(line);
        remove->setObjectName(QStringLiteral("removeScale"));
        setButtonSymbol(remove, QStringLiteral("trash"), Tint(ThemeColor::red));
        glassButtonStyle(remove, false);
        lineLayout->addWidget(remove);
        card->contentLayout()->addWidget(line);
        layout->addWidget(card);

        // Captures the id, not the index, so a row keeps editing its own entry after others are
        // removed. It only updates values and never rebuilds rows, so the field being typed in
        // survives.
        const auto edit = [this, id](const std::function<void(EditableScale&)>& change) {
            for (EditableScale& s : editableScales_)
                if (s.id == id)
                    change(s);
            updateEntryRows();
            previewSelected();
            scheduleRefresh();
        };
        connect(r.width, &QLineEdit::textEdited, this, [edit](const QString& text) {
            if (const auto v = parseWholeNumber(text))
                edit([v](EditableScale& s) { s.width = *v; });
        });
        connect(r.height, &QLineEdit::textEdited, this, [edit](const QString& text) {
            if (const auto v = parseWholeNumber(text))
                edit([v](EditableScale& s) { s.height = *v; });
        });
        // Builds the valueInUse callback for showValueWhenEditingEnds from a member pointer; it
        // returns nullopt once the entry is gone.
        const auto entryValue = [this, id](int64_t EditableScale::*field) {
            return [this, id, field]() -> std::optional<int64_t> {
                for (const EditableScale& s : editableScales_)
                    if (s.id == id)
                        return s.*field;
                return std::nullopt;
            };
        };
        showValueWhenEditingEnds(this, r.width, entryValue(&EditableScale::width));
        showValueWhenEditingEnds(this, r.height, entryValue(&EditableScale::height));
        connect(r.hiDPI, &QCheckBox::toggled, this, [edit](bool on) { edit([on](EditableScale& s) { s.hiDPI = on; }); });
        connect(remove, &QPushButton::clicked, this, [this, id] {
            removeScale(editableScales_, id);
            scalesChanged();
        });
        entryRows_[id] = r;
    }
    updateEntryRows();
}

void OverridesEDIDView::updateEntryRows()
{
    // Walks the list rather than the map and skips entries without a row. The checkbox is set
    // under a blocker so toggled does not call edit again and loop back here.
    for (const EditableScale& s : editableScales_) {
        auto it = entryRows_.find(s.id);
        if (it == entryRows_.end())
            continue;
        EntryRow& r = it->second;
        setFieldText(r.width, formatWholeNumber(s.width));
        setFieldText(r.height, formatWholeNumber(s.height));
        {
            QSignalBlocker blocker(r.hiDPI);
            r.hiDPI->setChecked(s.hiDPI);
        }
        setLabelText(r.pixels, pixelSizeLabel(s));
    }
}

void OverridesEDIDView::refresh()
{
    OverrideManaging* service = coordinator().overrideService();
    // The notice, not an error, stands for a missing service; every later step tolerates a null
    // service.
    notice_->setVisible(!service);
    const std::vector<DisplayInfo>& displays = coordinator().displays();
    const std::optional<DisplayInfo> display = selectedDisplay();
    emptyCard_->setVisible(!display);
    strip_->setVisible(display.has_value());
    edidCard_->setVisible(display.has_value());
    editorCard_->setVisible(display.has_value());
    installCard_->setVisible(display.has_value());
    // Without a selected display, only the empty card shows and the rest of the update is skipped.
    if (!display)
        return;
    strip_->setDisplays(displays);
    strip_->setSelectedDisplayID(display->id);

    // A new selection clears the custom name and previews the new display; the entries stay.
    if (previewedDisplayID_ != display->id) {
        // The first selection, including the one after pageAppeared, keeps the name; only a switch
        // between displays clears it. The blocker stops textChanged from running a second preview.
        if (previewedDisplayID_) {
            customName_.clear();
            QSignalBlocker blocker(nameField_);
            nameField_->clear();
        }
        previewedDisplayID_ = display->id;
        refreshPreview(*display);
    }

    // EDID card
    const std::optional<QString> dump = resolvedEDIDHex(*display);
    edidHeader_->setSubtitle(edidCardSubtitle(*display));
    copyButton_->setEnabled(dump.has_value());
    const bool hasBytes = display->edidData && !display->edidData->isEmpty();
    // Export is offered when the bytes exist locally or a service can write them, matching the
    // paths in exportEDIDBinary.
    exportButton_->setEnabled(hasBytes || service);
    // Copy needs any dump, but the text view needs a non-empty one, so an empty string from the
    // service enables copy while the no-EDID note is shown.
    const bool showDump = dump && !dump->isEmpty();
    edidDump_->setVisible(showDump);
    noEDID_->setVisible(!showDump);
    if (showDump)
        setPlainText(edidDump_, *dump);

    // editor
    nameField_->setPlaceholderText(oneLineText(display->name));

    // install card
    const QString path = service ? service->overridePlistPath(*display) : overridePlistPathFor(*display);
    const bool installed = service && service->isOverrideInstalled(*display);
    installHeader_->set(QStringLiteral("doc.plaintext"), QStringLiteral("覆盖 Plist 实时预览与安装"), path,
                        Tint(installed ? ThemeColor::green : ThemeColor::purple),
                        installed ? QStringLiteral("green") : QStringLiteral("purple"));
    installedBadge_->set(installed ? QStringLiteral("已安装覆盖") : QStringLiteral("未安装"),
                         installed ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle.dashed"),
                         Tint(installed ? ThemeColor::green : ThemeColor::secondary), installed);
    // Uninstall needs a service that reports an installed override. Install needs a service and at
    // least one encodable entry, so a list of only zero-size or oversized entries disables it.
    uninstallButton_->setEnabled(service && installed);
    installButton_->setEnabled(service && !scaleSpecs(editableScales_).empty());
}

} // namespace velmora::app
