/*
 * Routes velmora URLs to display actions. handleURL takes the action from the host, or from the
 * slash-trimmed path when the host is empty, and turns the query into lower-cased parameter names.
 * It then hands them to one handler per action. Handlers resolve the target display through the
 * coordinator, read values with the strict readers below, act through the coordinator's services
 * and set a status message. They return false when the URL is refused or the action fails.
 * Asynchronous work is posted to the main thread and reaches the coordinator only through a
 * QPointer.
 */
#include "Services/URLSchemeHandler.h"
#include "Virtual/VirtualDisplayService.h"

#include "Core/DisplayCoordinator.h"
#include "Core/PersistenceStore.h"
#include "Platform/Dispatch.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QPointer>
#include <QRandomGenerator>
#include <QStringList>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale.h>
#include <mutex>
#include <stdlib.h>

namespace velmora {

namespace {

// --- reading parameter values --------------------------------------------------------------

enum class IntegerReading { number, tooLarge, unreadable };

// value means something only when reading is number; a default-constructed Integer reads as
// unreadable.
struct Integer {
    IntegerReading reading = IntegerReading::unreadable;
    int64_t value = 0;
};

// A signed 64-bit decimal integer: an optional sign, then ASCII digits only, nothing
// else (no spaces). Digits that do not fit are told apart from text that is no number,
// so a huge size is refused rather than mistaken for an absent one.
Integer readInteger(const QString& text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    // Empty text or a lone sign is unreadable.
    if (i == text.size())
        return {};
    // The negative limit is one larger so that -9223372036854775808 still fits. It is built in
    // uint64_t because it does not fit in int64_t.
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t magnitude = 0;
    bool tooLarge = false;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return {};
        const uint64_t digit = c - u'0';
        // The check comes before multiplying: magnitude*10+digit exceeds the limit exactly when
        // magnitude > (limit-digit)/10 in integer division. After an overflow the loop keeps going
        // so that a later non-digit still makes the text unreadable. For example,
        // 99999999999999999999x is unreadable, not too large.
        if (!tooLarge && magnitude > (limit - digit) / 10)
            tooLarge = true;
        if (!tooLarge)
            magnitude = magnitude * 10 + digit;
    }
    if (tooLarge)
        return {IntegerReading::tooLarge, 0};
    if (negative)
        return {IntegerReading::number, magnitude == limit ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude)};
    return {IntegerReading::number, int64_t(magnitude)};
}

// A display ID: an unsigned 32-bit decimal number with an optional sign ("-0" is 0).
std::optional<uint32_t> readDisplayID(const QString& text)
{
    const Integer n = readInteger(text);
    // Too-large or unreadable text, negative values and values above 4294967295 all give nullopt.
    if (n.reading != IntegerReading::number || n.value < 0 || n.value > int64_t(std::numeric_limits<uint32_t>::max()))
        return std::nullopt;
    return uint32_t(n.value);
}

// A decimal (or hexadecimal) floating-point number as C's strtod reads it in the C
// locale, covering the whole text: no surrounding spaces. "nan", "inf" and values that
// overflow to an infinity are numbers too; callers decide what they accept.
std::optional<double> readNumber(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    // Only characters 0x21 to 0x7E pass, so strtod cannot skip leading white space and the Latin-1
    // conversion below loses nothing.
    for (QChar c : text)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7F)
            return std::nullopt;
    // The C locale is created once and kept for the process, so the decimal point is always '.'
    // whatever the user's locale is.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    const QByteArray bytes = text.toLatin1();
    char* end = nullptr;
    const double value = strtod_l(bytes.constData(), &end, cLocale);
    // The whole text must be consumed. 1.5x stops at x and is refused, and so is text strtod
    // cannot read at all, where end stays at the start.
    if (end != bytes.constData() + bytes.size())
        return std::nullopt;
    return value;
}

// Exactly 36 characters, 8-4-4-4-12 hexadecimal digits in either case, no braces.
std::optional<QUuid> readUuid(const QString& text)
{
    if (text.size() != 36)
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (dash ? c != u'-' : !hex)
            return std::nullopt;
    }
    const QUuid uuid = QUuid::fromString(text);
    if (uuid.isNull() && text != QStringLiteral("00000000-0000-0000-0000-000000000000"))
        return std::nullopt;
    return uuid;
}

QString uuidText(const QUuid& uuid)
{
    // Upper-case with no braces: the form the destroy-virtual status messages show.
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QString> param(const std::map<QString, QString>& params, const char* name)
{
    const auto it = params.find(QLatin1String(name));
    if (it == params.end())
        return std::nullopt;
    return it->second;
}

// The query as name -> value: items without "=" are skipped, names are lower-cased,
// both are percent-decoded ("+" stays "+"), a later item replaces an earlier one.
std::map<QString, QString> queryParameters(const QUrl& url)
{
    std::map<QString, QString> params;
    if (!url.hasQuery())
        return params;
    // The query is split while still encoded and decoded afterwards, so an encoded & or = inside a
    // value stays part of that value.
    const QString query = url.query(QUrl::FullyEncoded);
    for (const QString& item : query.split(QLatin1Char('&'))) {
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        // Only names are lower-cased and values keep their case: Name=My%20TV gives name -> My TV.
        const QString name = QUrl::fromPercentEncoding(item.left(eq).toUtf8()).toLower();
        params[name] = QUrl::fromPercentEncoding(item.mid(eq + 1).toUtf8());
    }
    return params;
}

// Runs on the main thread: at once when already there, else queued.
void onMain(std::function<void()> work)
{
    // On the main thread the work has finished before onMain returns; from any other thread it
    // runs later.
    if (platform::dispatch::isMainThread())
        work();
    else
        platform::dispatch::postToMain(std::move(work));
}

// The mutex covers only replacing and copying the provider, never calling it.
std::mutex fallbackMutex;
std::function<VirtualDisplayManaging*()>& fallbackProvider()
{
    // Until it is replaced, the fallback hands out the shared VirtualDisplayService.
    static std::function<VirtualDisplayManaging*()> provider = [] {
        return static_cast<VirtualDisplayManaging*>(&VirtualDisplayService::shared());
    };
    return provider;
}

} // namespace

URLSchemeHandler& URLSchemeHandler::shared()
{
    static URLSchemeHandler* instance = new URLSchemeHandler(&DisplayCoordinator::shared());
    return *instance;
}

// A null coordinator falls back to the shared one; the reference is kept for the handler's
// lifetime.
URLSchemeHandler::URLSchemeHandler(DisplayCoordinator* coordinator)
    : coordinator_(coordinator ? *coordinator : DisplayCoordinator::shared())
{
}

void URLSchemeHandler::setFallbackVirtualDisplayService(std::function<VirtualDisplayManaging*()> provider)
{
    std::lock_guard lock(fallbackMutex);
    fallbackProvider() = std::move(provider);
}

VirtualDisplayManaging* URLSchemeHandler::virtualDisplayService() const
{
    // The coordinator's own service wins; the fallback provider is asked only when the coordinator
    // has none.
    if (VirtualDisplayManaging* service = coordinator_.virtualDisplayService())
        return service;
    // The provider is copied under the lock and called after the lock is released. A provider that
    // itself calls setFallbackVirtualDisplayService therefore cannot deadlock on the non-recursive
    // mutex.
    std::function<VirtualDisplayManaging*()> provider;
    {
        std::lock_guard lock(fallbackMutex);
        provider = fallbackProvider();
    }
    return provider ? provider() : nullptr;
}

bool URLSchemeHandler::handleURL(const QUrl& url)
{
    const QString scheme = url.scheme();
    // The scheme is compared without regard to case, so VELMORA: is accepted too.
    if (scheme.isEmpty() || scheme.toLower() != QLatin1String("velmora"))
        return false;

    QString action = url.host(QUrl::FullyDecoded);
    if (action.isEmpty()) {
        action = url.path(QUrl::FullyDecoded);
        qsizetype from = 0;
        qsizetype to = action.size();
        while (from < to && action[from] == QLatin1Char('/'))
            ++from;
        while (to > from && action[to - 1] == QLatin1Char('/'))
            --to;
        action = action.mid(from, to - from);
    }
    // Actions match without regard to case; an unknown action returns false before any handler
    // runs.
    action = action.toLower();

    const Params params = queryParameters(url);
    if (action == QLatin1String("create-virtual"))
        return handleCreateVirtual(params);
    if (action == QLatin1String("destroy-virtual"))
        return handleDestroyVirtual(params);
    if (action == QLatin1String("set-brightness"))
        return handleSetBrightness(params);
    if (action == QLatin1String("set-mode"))
        return handleSetMode(params);
    if (action == QLatin1String("toggle-xdr"))
        return handleToggleXDR(params);
    if (action == QLatin1String("toggle-stream"))
        return handleToggleStream(params);
    return false;
}

std::optional<DisplayInfo> URLSchemeHandler::resolveDisplay(const std::optional<QString>& param)
{
    // An empty list is refreshed once first, so a URL handled before any refresh can still find a
    // display.
    if (coordinator_.displays().empty())
        coordinator_.refreshAll();
    const std::vector<DisplayInfo>& displays = coordinator_.displays();

    const QString text = param ? param->trimmed() : QString();
    // A missing or blank value, or main, picks the main display, else the first listed one. Only
    // an empty list gives nullopt.
    if (text.isEmpty() || text.compare(QLatin1String("main"), Qt::CaseInsensitive) == 0) {
        const auto main = std::find_if(displays.begin(), displays.end(), [](const DisplayInfo& d) { return d.isMain; });
        if (main != displays.end())
            return *main;
        if (!displays.empty())
            return displays.front();
        return std::nullopt;
    }
    // A number is tried as a display ID first. When no display has that ID, the same text is still
    // compared with keys, UUIDs and names, so a display named 2 can still be found.
    if (const std::optional<uint32_t> id = readDisplayID(text)) {
        const auto byID = std::find_if(displays.begin(), displays.end(), [&](const DisplayInfo& d) { return d.id == *id; });
        if (byID != displays.end())
            return *byID;
    }
    const auto match = std::find_if(displays.begin(), displays.end(), [&](const DisplayInfo& d) {
        // The persistent key must match exactly, while UUID and name ignore case; the first
        // display matching any of the three wins.
        return d.persistentKey == text || d.uuid.compare(text, Qt::CaseInsensitive) == 0 ||
               d.name.compare(text, Qt::CaseInsensitive) == 0;
    });
    if (match != displays.end())
        return *match;
    return std::nullopt;
}

std::optional<bool> URLSchemeHandler::parseBool(const QString& text)
{
    // Surrounding spaces and case are ignored. Any other word gives nullopt, and each caller
    // handles that its own way.
    const QString word = text.trimmed().toLower();
    if (word == QLatin1String("1") || word == QLatin1String("true") || word == QLatin1String("yes") ||
        word == QLatin1String("on"))
        return true;
    if (word == QLatin1String("0") || word == QLatin1String("false") || word == QLatin1String("no") ||
        word == QLatin1String("off"))
        return false;
    return std::nullopt;
}

VirtualDisplayPreset URLSchemeHandler::inferPreset(int64_t width, int64_t height)
{
    // Height is raised to at least 1 so the division never divides by zero. Example: 2560x1080
    // gives 2.370, within 0.08 of 7/3 (2.333), so the preset is ratio21x9.
    const double ratio = double(width) / double(std::max<int64_t>(height, 1));
    const std::pair<double, VirtualDisplayPreset> presets[] = {
        {16.0 / 9.0, VirtualDisplayPreset::ratio16x9}, {1.6, VirtualDisplayPreset::ratio16x10},
        {7.0 / 3.0, VirtualDisplayPreset::ratio21x9},  {32.0 / 9.0, VirtualDisplayPreset::ratio32x9},
        {4.0 / 3.0, VirtualDisplayPreset::ratio4x3},
    };
    // The first target within 0.08 wins. Neighbouring targets lie more than 0.16 apart, so at most
    // one can match.
    for (const auto& [target, preset] : presets)
        if (std::abs(ratio - target) < 0.08)
            return preset;
    return VirtualDisplayPreset::custom;
}

// --- create-virtual / destroy-virtual -------------------------------------------------------

bool URLSchemeHandler::handleCreateVirtual(const Params& params)
{
    // A missing or blank name is replaced with the default name.
    QString name = param(params, "name").value_or(QString()).trimmed();
    if (name.isEmpty())
        name = QStringLiteral("Velmora Virtual");

    // A size that is not a number falls back to the default; one that is a number must
    // lie within the bounds, however many digits it has.
    const auto dimension = [&](const char* key, int64_t fallback) -> std::optional<int64_t> {
        const std::optional<QString> text = param(params, key);
        if (!text)
            return fallback;
        const Integer n = readInteger(*text);
        if (n.reading == IntegerReading::unreadable)
            return fallback;
        if (n.reading == IntegerReading::tooLarge || n.value < 1 || n.value > kMaxVirtualDimension)
            return std::nullopt;
        return n.value;
    };
    // For example, width=abc gives 1920, while width=0 or width=99999999999999999999 refuses the
    // URL.
    const std::optional<int64_t> width = dimension("width", 1920);
    const std::optional<int64_t> height = dimension("height", 1080);
    if (!width || !height)
        return false;

    bool hiDPI = true;
    if (const std::optional<QString> text = param(params, "hidpi"))
        hiDPI = parseBool(*text).value_or(true);

    double refreshRate = 60;
    if (const std::optional<QString> text = param(params, "hz"))
        refreshRate = readNumber(*text).value_or(60);
    // NaN fails both comparisons, so it is refused here too.
    if (!(refreshRate >= kMinVirtualRefreshRate && refreshRate <= kMaxVirtualRefreshRate))
        return false;

    VirtualDisplayConfig config;
    config.id = QUuid::createUuid();
    config.name = name;
    config.width = *width;
    config.height = *height;
    config.refreshRate = refreshRate;
    config.hiDPI = hiDPI;
    config.aspectPreset = inferPreset(*width, *height);
    config.vendorID = kVirtualDisplayVendorID;
    config.productID = kVirtualDisplayProductID;
    // The serial is drawn from the system generator; bounded excludes the upper bound, so values
    // run from 1000 to 999999.
    config.serialNum = QRandomGenerator::system()->bounded(1000u, 1000000u);
    config.autoCreateOnLaunch = true;
    config.isConnected = true;

    VirtualDisplayManaging* service = virtualDisplayService();
    if (!service)
        return false;
    // creationNotSaved singles out one failure, which gets a refresh and an explanation. Any other
    // failure returns false with no message.
    const std::optional<uint32_t> displayID = service->createVirtualDisplay(config);
    if (!displayID && service->creationNotSaved()) {
        // The screen made for it was ended again: the command is not done, and the user
        // learns why rather than finding nothing.
        coordinator_.refreshAll();
        coordinator_.setStatusMessage(QStringLiteral("虚拟显示器 %1 未创建：配置文件无法写入，其配置无法保存。").arg(name));
        return false;
    }
    if (!displayID)
        return false;
    coordinator_.refreshAll();
    coordinator_.setStatusMessage(QStringLiteral("已创建虚拟显示器 %1 (%2)").arg(name, QString::number(*displayID)),
                                  StatusClaim::virtualScreen(config.id));
    return true;
}

bool URLSchemeHandler::handleDestroyVirtual(const Params& params)
{
    const QString text = param(params, "id").value_or(QString()).trimmed();
    if (text.isEmpty())
        return false;
    VirtualDisplayManaging* service = virtualDisplayService();
    if (!service)
        return false;

    // Text in UUID form is taken as a configuration ID and is destroyed if it is saved or active.
    // Any other text is read as a display ID and matched against the active displays only.
    if (const std::optional<QUuid> uuid = readUuid(text)) {
        const std::vector<VirtualDisplayConfig> configs = service->configs();
        const bool saved = std::any_of(configs.begin(), configs.end(),
                                       [&](const VirtualDisplayConfig& c) { return c.id == *uuid; });
        if (!saved && !service->activeDisplayIDs().count(*uuid))
            return false;
        return finishDestroyVirtual(service->destroyVirtualDisplay(*uuid), uuidText(*uuid));
    }

    const std::optional<uint32_t> displayID = readDisplayID(text);
    if (!displayID)
        return false;
    const std::map<QUuid, uint32_t> active = service->activeDisplayIDs();
    // The active map is keyed by configuration ID, so a display ID needs a search through its
    // values.
    const auto entry =
        std::find_if(active.begin(), active.end(), [&](const auto& e) { return e.second == *displayID; });
    if (entry == active.end())
        return false;
    return finishDestroyVirtual(service->destroyVirtualDisplay(entry->first), QString::number(*displayID));
}

bool URLSchemeHandler::finishDestroyVirtual(bool entryRemoved, const QString& named)
{
    // The lists are refreshed in both outcomes, since the display has gone either way.
    coordinator_.refreshAll();
    if (!entryRemoved) {
        // The display is gone, but the file keeps its entry: the command is not done, and
        // the user learns that the screen may come back.
        coordinator_.setStatusMessage(
            QStringLiteral("虚拟显示器 %1 已关闭，但配置文件无法写入，其配置仍保留在已保存列表中。").arg(named));
        return false;
    }
    coordinator_.setStatusMessage(QStringLiteral("已销毁虚拟显示器 %1").arg(named));
    return true;
}

// --- set-brightness / set-mode ---------------------------------------------------------------

bool URLSchemeHandler::handleSetBrightness(const Params& params)
{
    const std::optional<DisplayInfo> display = resolveDisplay(param(params, "display"));
    if (!display)
        return false;
    const std::optional<QString> valueText = param(params, "value");
    const std::optional<double> value = valueText ? readNumber(*valueText) : std::nullopt;
    if (!value)
        return false;
    BrightnessControlling* service = coordinator_.brightnessService();
    if (!service)
        return false;

    // NaN maps to 0 and other values are clamped, so 1.7 gives 1.0 and -0.2 gives 0.0. The status
    // message shows the clamped level.
    const double level = std::isnan(*value) ? 0.0 : std::clamp(*value, 0.0, 1.0);
    const bool syncSiblings = coordinator_.appConfig().syncBrightnessAcrossDisplays;

    // The QPointer lets the later refresh be skipped if the coordinator no longer exists.
    QPointer<DisplayCoordinator> weak(&coordinator_);
    // The write is posted and not awaited, so the status message is set and true is returned
    // whatever the write's outcome.
    platform::dispatch::postToMain([service, level, target = *display, syncSiblings, weak] {
        const auto finished = [weak] {
            // onMain makes the refresh run on the main thread whichever thread the continuation
            // runs on.
            onMain([weak] {
                if (weak)
                    weak->refreshAll();
            });
        };
        // A write that failed is not reported; the lists are refreshed either way.
        platform::dispatch::whenFinished(service->setBrightness(level, target, syncSiblings),
                                         QCoreApplication::instance(), [finished](const QFuture<void>&) { finished(); });
    });

    // For example, a level of 0.333 is shown as 33%.
    const long percent = std::lround(level * 100);
    coordinator_.setStatusMessage(QStringLiteral("已设置 %1 亮度为 %2%").arg(display->name, QString::number(percent)),
                                  StatusClaim::brightness(*display, level));
    return true;
}

bool URLSchemeHandler::handleSetMode(const Params& params)
{
    const std::optional<DisplayInfo> display = resolveDisplay(param(params, "display"));
    if (!display)
        return false;
    // Unlike create-virtual, a missing, unreadable or non-positive size refuses the URL; there is
    // no default.
    const auto positive = [&](const char* key) -> std::optional<int64_t> {
        const std::optional<QString> text = param(params, key);
        if (!text)
            return std::nullopt;
        const Integer n = readInteger(*text);
        if (n.reading != IntegerReading::number || n.value <= 0)
            return std::nullopt;
        return n.value;
    };
    const std::optional<int64_t> width = positive("width");
    const std::optional<int64_t> height = positive("height");
    if (!width || !height)
        return false;
    // hidpi and hz only filter the modes. Unreadable values become nullopt and so filter nothing.
    std::optional<bool> hiDPI;
    if (const std::optional<QString> text = param(params, "hidpi"))
        hiDPI = parseBool(*text);
    std::optional<double> rate;
    if (const std::optional<QString> text = param(params, "hz"))
        rate = readNumber(*text);

    const std::vector<DisplayModeInfo> modes = coordinator_.modeService().allModes(display->id, true);
    const auto sameSize = [&](const DisplayModeInfo& m) { return m.width == *width && m.height == *height; };
    const auto sameKind = [&](const DisplayModeInfo& m) { return !hiDPI || m.isHiDPI == *hiDPI; };
    const auto nearRate = [&](const DisplayModeInfo& m) { return !rate || std::abs(m.refreshRate - *rate) < 1; };

    // The passes loosen in turn: size, kind and a rate within 1 Hz; then size and kind; then size
    // alone. A requested HiDPI flag or rate is dropped before the URL fails, and a hz of nan
    // matches nothing in the first pass.
    auto chosen = std::find_if(modes.begin(), modes.end(),
                               [&](const DisplayModeInfo& m) { return sameSize(m) && sameKind(m) && nearRate(m); });
    if (chosen == modes.end())
        chosen = std::find_if(modes.begin(), modes.end(),
                              [&](const DisplayModeInfo& m) { return sameSize(m) && sameKind(m); });
    if (chosen == modes.end())
        chosen = std::find_if(modes.begin(), modes.end(), sameSize);
    if (chosen == modes.end())
        return false;

    const DisplayModeInfo mode = *chosen;
    // The status message is set only when applyMode reports success.
    if (!coordinator_.applyMode(mode, *display))
        return false;
    coordinator_.setStatusMessage(
        QStringLiteral("已切换 %1 至 %2×%3")
            .arg(display->name, QString::number(mode.width), QString::number(mode.height)),
        StatusClaim::mode(*display, mode.width, mode.height));
    return true;
}

// --- toggle-xdr / toggle-stream --------------------------------------------------------------

bool URLSchemeHandler::handleToggleXDR(const Params& params)
{
    const std::optional<DisplayInfo> display = resolveDisplay(param(params, "display"));
    if (!display)
        return false;
    XDRControlling* xdr = coordinator_.xdrService();
    if (!xdr || !xdr->isSupported(*display))
        return false;

    std::optional<bool> enabled;
    if (const std::optional<QString> text = param(params, "enabled"))
        enabled = parseBool(*text);
    // Without a readable enabled value, the current state is flipped.
    const bool target = enabled ? *enabled : !xdr->isEnabled(display->id);

    PersistenceStore& store = coordinator_.persistence();
    // The stored intensity goes to the service unchanged; only the on/off flag is written back.
    const PerDisplaySettings stored = store.settings(display->persistentKey);
    xdr->setEnabled(target, stored.xdrIntensity, *display);
    store.updateDisplaySettings(display->persistentKey,
                                [target](PerDisplaySettings& s) { s.xdrExtraBrightness = target; });
    // The coordinator's copy of the configuration is reloaded from the store after the settings
    // change.
    coordinator_.setAppConfig(store.config());

    coordinator_.setStatusMessage(display->name + QStringLiteral(" XDR 增强已") +
                                  (target ? QStringLiteral("开启") : QStringLiteral("关闭")));
    return true;
}

bool URLSchemeHandler::handleToggleStream(const Params& params)
{
    const std::optional<DisplayInfo> display = resolveDisplay(param(params, "display"));
    if (!display)
        return false;
    StreamingManaging* streaming = coordinator_.streamingService();
    if (!streaming)
        return false;

    // A display that is already streaming is stopped right away. Otherwise a start is posted, and
    // true is returned before the start finishes.
    if (streaming->activeStreams().count(display->id)) {
        streaming->stopPiPStream(display->id);
        coordinator_.setStatusMessage(QStringLiteral("已停止 %1 画中画串流").arg(display->name));
        return true;
    }

    const StreamOptions options(display->id);
    const QString started = QStringLiteral("已开启 %1 画中画串流").arg(display->name);
    QPointer<DisplayCoordinator> weak(&coordinator_);
    platform::dispatch::postToMain([streaming, options, started, weak] {
        // A start that fails (a refused screen-recording permission, ...) leaves the text
        // as it was; a cancelled one never reaches the continuation.
        platform::dispatch::whenFinished(streaming->startPiPStream(options), QCoreApplication::instance(),
                                         [started, weak](QFuture<void> done) {
            // Any exception coming out of the finished future counts as a failed start, and the
            // message is then left unset.
            bool ok = true;
            try {
                done.waitForFinished();
            } catch (...) {
                ok = false;
            }
            if (!ok || done.isCanceled())
                return;
            onMain([started, weak] {
                if (weak)
                    weak->setStatusMessage(started);
            });
        });
    });
    return true;
}

} // namespace velmora
