// The URL-scheme command handler against fake services: a table of URLs with the
// answer, the status text and the service calls each must produce, the timing of the
// two asynchronous commands, and a seeded fuzz run over random and mutated URLs.
#include "CoreTestSupport.h"
#include "ExtensionServiceFakes.h"
#include "FullDisk.h"

#include "Core/DisplayCoordinator.h"
#include "Core/PersistenceStore.h"
#include "Platform/Dispatch.h"
#include "Services/URLSchemeHandler.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <random>

using namespace velmora;
using servicefakes::FakeBrightness;
using servicefakes::FakeModes;
using servicefakes::FakeStreaming;
using servicefakes::FakeVirtualDisplays;
using servicefakes::FakeXDR;
using servicefakes::LoggingDisplays;

namespace {

// The status text placed before each URL. Finding it unchanged afterwards means the handler set no
// status.
const QString kUntouched = QStringLiteral("(untouched)");
// A saved virtual display that is also running as display 100.
const QUuid kSavedActive = QUuid::fromString(QStringLiteral("6F0D5C3A-1B2E-4C5D-8E9F-0A1B2C3D4E5F"));
// A saved virtual display that is not running.
const QUuid kSavedOnly = QUuid::fromString(QStringLiteral("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9"));

// Doubles the pixel size when HiDPI: mode(12, 1920, 1080, 60, true) has 3840x2160 pixels and scale
// 2.
DisplayModeInfo mode(int32_t number, int64_t w, int64_t h, double hz, bool hidpi)
{
    const int64_t scale = hidpi ? 2 : 1;
    return DisplayModeInfo(number, w, h, w * scale, h * scale, hz, 8, hidpi, double(scale), false, false, false, 0);
}

// A coordinator over three displays (1: the main built-in panel; 2: a monitor with
// several 1920×1080 modes; 7: a monitor named "12") with every slot the handler uses
// filled by a fake, and a configuration store in a folder of its own.
struct Rig {
    // Temporary folder removed with the rig; the store's default home.
    QTemporaryDir dir;
    // Shared call log. Each fake appends one line per service call, and the cases compare it with
    // UrlCase::calls.
    QStringList log;
    LoggingDisplays displays{log};
    FakeModes modes{log};
    // The store and coordinator are built in the constructor, after the display and mode fakes
    // they are given.
    std::unique_ptr<PersistenceStore> store;
    std::unique_ptr<DisplayCoordinator> coordinator;
    FakeVirtualDisplays virtuals{log};
    FakeBrightness brightness{log};
    FakeXDR xdr{log};
    FakeStreaming streaming{log};
    // Declared last, so it is destroyed first, before the coordinator it was given.
    std::unique_ptr<URLSchemeHandler> handler;

    // storeFolder: where the configuration store keeps its file (a folder of its own
    // when none is given).
    explicit Rig(const std::optional<QString>& storeFolder = std::nullopt)
    {
        const auto display = [](uint32_t id, const char* uuid, const char* key, const char* name, bool isMain) {
            DisplayInfo d;
            d.id = id;
            d.uuid = QString::fromUtf8(uuid);
            d.persistentKey = QString::fromUtf8(key);
            d.name = QString::fromUtf8(name);
            d.isMain = isMain;
            return d;
        };
        // Display 7 has no UUID and is named "12". No display has ID 12, so display=12 finds it by
        // name.
        displays.list = {
            display(1, "9A1E4C7B-0000-4000-8000-000000000001", "1552-41040-9A1E4C7B-0000-4000-8000-000000000001",
                    "Built-in Retina Display", true),
            display(2, "37D8832A-2D66-02CA-B9F7-8F30A301B230", "4268-41218-5002", "Studio Monitor", false),
            display(7, "", "1-2-3", "12", false),
        };
        modes.modes[1] = {mode(0, 1512, 982, 120, true)};
        // Display 2 has four 1920x1080 modes: 30 Hz HiDPI, 60 Hz, 60 Hz HiDPI and 120 Hz.
        // set-mode's rate and HiDPI filters can therefore each pick a different one.
        modes.modes[2] = {mode(10, 1920, 1080, 30, true), mode(11, 1920, 1080, 60, false),
                          mode(12, 1920, 1080, 60, true), mode(13, 2560, 1440, 60, false),
                          mode(14, 1920, 1080, 120, false)};
        store = std::make_unique<PersistenceStore>(storeFolder.value_or(dir.path()));
        coordinator = std::make_unique<DisplayCoordinator>(displays, modes, *store);
        coordinator->setVirtualDisplayService(&virtuals);
        coordinator->setBrightnessService(&brightness);
        coordinator->setXdrService(&xdr);
        coordinator->setStreamingService(&streaming);
        // Every check can then tell whether the handler wrote any status text.
        coordinator->setStatusMessage(kUntouched);

        VirtualDisplayConfig a;
        a.id = kSavedActive;
        a.name = QStringLiteral("Pad");
        VirtualDisplayConfig b = a;
        b.id = kSavedOnly;
        virtuals.saved = {a, b};
        virtuals.active = {{kSavedActive, 100}};
        // The next virtual display created gets ID 101, which appears in create-virtual's status
        // text.
        virtuals.nextDisplayID = 101;
        // Only display 1 supports XDR.
        xdr.supported = {1};

        handler = std::make_unique<URLSchemeHandler>(coordinator.get());
    }

    // Raw file bytes, or empty when the file cannot be opened. They are compared before and after
    // a URL to show a refusal wrote nothing.
    QByteArray configFile() const
    {
        QFile f(store->configFilePath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString status() const { return coordinator->statusMessage().value_or(QString()); }
    // Drains the main queue after handling, so work the URL scheduled has run before the checks.
    bool handle(const QString& url)
    {
        const bool accepted = handler->handleURL(QUrl(url));
        platform::dispatch::drainMainQueue();
        return accepted;
    }
};

class URLSchemeHandlerTest : public ::testing::Test {
protected:
    // Discards tasks left on the main queue so they cannot run in a later test against a destroyed
    // rig.
    void TearDown() override { platform::dispatch::discardMainQueue(); }
};

struct UrlCase {
    QString url;
    bool accepted;
    QString status; // kUntouched: the status text must stay as it was
    QStringList calls;
    // Runs on the fresh rig before the log is cleared, so its own service calls are not counted.
    std::function<void(Rig&)> setup = nullptr;
};

QString u(const char* s)
{
    // Status texts and names are UTF-8 literals, some in Chinese, so they are decoded explicitly.
    return QString::fromUtf8(s);
}

TEST_F(URLSchemeHandlerTest, UrlTableGivesTheAnswersTextsAndServiceCalls)
{
    const QString studio = QStringLiteral("Studio Monitor");
    const QString panel = QStringLiteral("Built-in Retina Display");
    // The status after a mode switch, naming the display and the mode's logical size.
    const auto switched = [](const QString& name, const char* size) {
        return u("已切换 ") + name + u(" 至 ") + u(size);
    };
    // The percent in this text is rounded: 0.125 shows as 13, and 0.5555… as 56.
    const auto setTo = [](const QString& name, const char* percent) {
        return u("已设置 ") + name + u(" 亮度为 ") + u(percent) + u("%");
    };
    const QStringList none;
    // set-mode without hz takes the first size match, 10 (30 Hz). hz=59.5 picks 60 Hz mode 11,
    // while hz=59 matches nothing and falls back to 10. hidpi=off with hz=144 keeps the non-HiDPI
    // modes and takes 11; an unreadable hidpi is ignored. For create-virtual, 100000 leading zeros
    // before 800 still give 800, but 100000 ones overflow and the URL is refused. For
    // set-brightness, the last value wins and levels clamp: 1.7 gives 1, -3 and nan give 0, inf
    // gives 1.
    const std::vector<UrlCase> cases = {
        // Scheme, case and where the action is written.
        {"velmora://set-mode?display=2&width=1920&height=1080&hz=60", true, switched(studio, "1920×1080"),
         {"setMode 11 on 2", "refresh"}},
        {"VELMORA://SET-MODE?DISPLAY=Main&WIDTH=1512&HEIGHT=982", true, switched(panel, "1512×982"),
         {"setMode 0 on 1", "refresh"}},
        {"velmora:///set-mode/?display=2&width=2560&height=1440", true, switched(studio, "2560×1440"),
         {"setMode 13 on 2", "refresh"}},
        {"velmora:set-mode?display=2&width=2560&height=1440", true, switched(studio, "2560×1440"),
         {"setMode 13 on 2", "refresh"}},
        {"VeLmOrA:////Set-Mode///?display=2&width=2560&height=1440", true, switched(studio, "2560×1440"),
         {"setMode 13 on 2", "refresh"}},
        {"velmora://nothing/set-mode?width=1512&height=982", false, kUntouched, none},
        {"velmora://set-mode.?width=1512&height=982", false, kUntouched, none},
        {"http://set-mode?width=1512&height=982", false, kUntouched, none},
        {"velmora2://set-mode?width=1512&height=982", false, kUntouched, none},
        {"set-mode?width=1512&height=982", false, kUntouched, none},
        {"", false, kUntouched, none},
        {"velmora://", false, kUntouched, none},
        {"velmora://?width=1512&height=982", false, kUntouched, none},
        {"velmora://launch-missiles", false, kUntouched, none},
        // set-mode: filters, fallbacks and refusals.
        {"velmora://set-mode?display=2&width=1920&height=1080", true, switched(studio, "1920×1080"),
         {"setMode 10 on 2", "refresh"}},
        {"velmora://set-mode?display=2&width=1920&height=1080&hz=59.5", true, switched(studio, "1920×1080"),
         {"setMode 11 on 2", "refresh"}},
        {"velmora://set-mode?display=2&width=1920&height=1080&hz=59", true, switched(studio, "1920×1080"),
         {"setMode 10 on 2", "refresh"}},
        {"velmora://set-mode?display=2&width=1920&height=1080&hidpi=1&hz=60", true, switched(studio, "1920×1080"),
         {"setMode 12 on 2", "refresh"}},
        {"velmora://set-mode?display=2&width=1920&height=1080&hidpi=off&hz=144", true, switched(studio, "1920×1080"),
         {"setMode 11 on 2", "refresh"}},
        {"velmora://set-mode?display=2&width=1920&height=1080&hidpi=maybe&hz=120", true,
         switched(studio, "1920×1080"), {"setMode 14 on 2", "refresh"}},
        {"velmora://set-mode?display=2&width=1920&height=1080&hz=nan", true, switched(studio, "1920×1080"),
         {"setMode 10 on 2", "refresh"}},
        {"velmora://set-mode?display=2&width=1920&height=1080&hz=", true, switched(studio, "1920×1080"),
         {"setMode 10 on 2", "refresh"}},
        {"velmora://set-mode?display=2&width=3000&height=2000", false, kUntouched, none},
        {"velmora://set-mode?display=2&width=1920", false, kUntouched, none},
        {"velmora://set-mode?display=2&width=0&height=1080", false, kUntouched, none},
        {"velmora://set-mode?display=2&width=-1920&height=1080", false, kUntouched, none},
        {"velmora://set-mode?display=2&width=1920.0&height=1080", false, kUntouched, none},
        {"velmora://set-mode?display=2&width=%201920&height=1080", false, kUntouched, none},
        {"velmora://set-mode?display=2&width=99999999999999999999999&height=1080", false, kUntouched, none},
        {"velmora://set-mode?display=99&width=1920&height=1080", false, kUntouched, none},
        {"velmora://set-mode?display=2&width=1920&height=1080", false, kUntouched, {"setMode 10 on 2"},
         [](Rig& r) { r.modes.setModeResult = false; }},
        // create-virtual: defaults, presets, bounds.
        {"velmora://create-virtual", true, u("已创建虚拟显示器 Velmora Virtual (101)"),
         {"create Velmora Virtual 1920x1080@60 hidpi=1 16:9", "refresh"}},
        {"velmora://create-virtual?name=%20Desk%20Pad%0A&width=2560&height=1080&hz=75&hidpi=no", true,
         u("已创建虚拟显示器 Desk Pad (101)"), {"create Desk Pad 2560x1080@75 hidpi=0 21:9", "refresh"}},
        {"velmora://create-virtual?name=%20%20&width=abc&hidpi=perhaps&hz=fast", true,
         u("已创建虚拟显示器 Velmora Virtual (101)"), {"create Velmora Virtual 1920x1080@60 hidpi=1 16:9", "refresh"}},
        {"velmora://create-virtual?name=%E6%A1%8C%252&width=1920&height=1200", true,
         u("已创建虚拟显示器 桌%2 (101)"), {"create 桌%2 1920x1200@60 hidpi=1 16:10", "refresh"}},
        {"velmora://create-virtual?width=1000&height=1000", true, u("已创建虚拟显示器 Velmora Virtual (101)"),
         {"create Velmora Virtual 1000x1000@60 hidpi=1 自定义", "refresh"}},
        {"velmora://create-virtual?width=5120&height=1440&hz=1000", true, u("已创建虚拟显示器 Velmora Virtual (101)"),
         {"create Velmora Virtual 5120x1440@1000 hidpi=1 32:9", "refresh"}},
        {"velmora://create-virtual?width=1&height=16384&hz=1", true, u("已创建虚拟显示器 Velmora Virtual (101)"),
         {"create Velmora Virtual 1x16384@1 hidpi=1 自定义", "refresh"}},
        {"velmora://create-virtual?width=800&width=1024&height=768", true, u("已创建虚拟显示器 Velmora Virtual (101)"),
         {"create Velmora Virtual 1024x768@60 hidpi=1 4:3", "refresh"}},
        {"velmora://create-virtual?width=" + QString(100000, QLatin1Char('0')) + "800", true,
         u("已创建虚拟显示器 Velmora Virtual (101)"), {"create Velmora Virtual 800x1080@60 hidpi=1 自定义", "refresh"}},
        {"velmora://create-virtual?width=" + QString(100000, QLatin1Char('1')), false, kUntouched, none},
        {"velmora://create-virtual?width=0", false, kUntouched, none},
        {"velmora://create-virtual?height=-5", false, kUntouched, none},
        {"velmora://create-virtual?width=16385", false, kUntouched, none},
        {"velmora://create-virtual?width=99999999999999999999999", false, kUntouched, none},
        {"velmora://create-virtual?height=-9223372036854775808", false, kUntouched, none},
        {"velmora://create-virtual?hz=0", false, kUntouched, none},
        {"velmora://create-virtual?hz=0.5", false, kUntouched, none},
        {"velmora://create-virtual?hz=1000.5", false, kUntouched, none},
        {"velmora://create-virtual?hz=-60", false, kUntouched, none},
        {"velmora://create-virtual?hz=nan", false, kUntouched, none},
        {"velmora://create-virtual?hz=inf", false, kUntouched, none},
        {"velmora://create-virtual?hz=1e999", false, kUntouched, none},
        {"velmora://create-virtual", false, kUntouched, {"create Velmora Virtual 1920x1080@60 hidpi=1 16:9"},
         [](Rig& r) { r.virtuals.failCreation = true; }},
        // Made, but its entry could not be saved (so ended again): refused, and said.
        {"velmora://create-virtual?name=Desk", false, u("虚拟显示器 Desk 未创建：配置文件无法写入，其配置无法保存。"),
         {"create Desk 1920x1080@60 hidpi=1 16:9", "refresh"}, [](Rig& r) { r.virtuals.failCreationSave = true; }},
        // destroy-virtual: by UUID (saved or live) and by display ID.
        {"velmora://destroy-virtual?id=6f0d5c3a-1b2e-4c5d-8e9f-0a1b2c3d4e5f", true,
         u("已销毁虚拟显示器 6F0D5C3A-1B2E-4C5D-8E9F-0A1B2C3D4E5F"),
         {"destroy 6F0D5C3A-1B2E-4C5D-8E9F-0A1B2C3D4E5F", "refresh"}},
        {"velmora://destroy-virtual?id=%200A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9%20", true,
         u("已销毁虚拟显示器 0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9"),
         {"destroy 0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9", "refresh"}},
        {"velmora://destroy-virtual?id=+100", true, u("已销毁虚拟显示器 100"),
         {"destroy 6F0D5C3A-1B2E-4C5D-8E9F-0A1B2C3D4E5F", "refresh"}},
        // The removal's save failed: the display is gone, its entry still saved; refused, and said.
        {"velmora://destroy-virtual?id=6f0d5c3a-1b2e-4c5d-8e9f-0a1b2c3d4e5f", false,
         u("虚拟显示器 6F0D5C3A-1B2E-4C5D-8E9F-0A1B2C3D4E5F 已关闭，但配置文件无法写入，其配置仍保留在已保存列表中。"),
         {"destroy 6F0D5C3A-1B2E-4C5D-8E9F-0A1B2C3D4E5F", "refresh"}, [](Rig& r) { r.virtuals.failRemovalSave = true; }},
        {"velmora://destroy-virtual?id=100", false,
         u("虚拟显示器 100 已关闭，但配置文件无法写入，其配置仍保留在已保存列表中。"),
         {"destroy 6F0D5C3A-1B2E-4C5D-8E9F-0A1B2C3D4E5F", "refresh"}, [](Rig& r) { r.virtuals.failRemovalSave = true; }},
        {"velmora://destroy-virtual?id=11111111-2222-3333-4444-555555555555", false, kUntouched, none},
        {"velmora://destroy-virtual?id=%7B6F0D5C3A-1B2E-4C5D-8E9F-0A1B2C3D4E5F%7D", false, kUntouched, none},
        {"velmora://destroy-virtual?id=101", false, kUntouched, none},
        {"velmora://destroy-virtual?id=4294967396", false, kUntouched, none},
        {"velmora://destroy-virtual?id=%20", false, kUntouched, none},
        {"velmora://destroy-virtual?id", false, kUntouched, none},
        {"velmora://destroy-virtual", false, kUntouched, none},
        // set-brightness: levels, selectors, repeated items.
        {"velmora://set-brightness?display=2&value=0.2&value=0.8", true, setTo(studio, "80"),
         {"brightness 0.8 on 2 sync=0", "refresh"}},
        {"velmora://set-brightness?value=1.7", true, setTo(panel, "100"), {"brightness 1 on 1 sync=0", "refresh"}},
        {"velmora://set-brightness?value=-3&display=", true, setTo(panel, "0"), {"brightness 0 on 1 sync=0", "refresh"}},
        {"velmora://set-brightness?value=0.125&display=%20MAIN%20", true, setTo(panel, "13"),
         {"brightness 0.125 on 1 sync=0", "refresh"}},
        {"velmora://set-brightness?value=%2B0.5&display=studio%20monitor", true, setTo(studio, "50"),
         {"brightness 0.5 on 2 sync=0", "refresh"}},
        {"velmora://set-brightness?value=+0.5&display=37d8832a-2d66-02ca-b9f7-8f30a301b230", true, setTo(studio, "50"),
         {"brightness 0.5 on 2 sync=0", "refresh"}},
        {"velmora://set-brightness?value=nan&display=12", true, setTo(u("12"), "0"),
         {"brightness 0 on 7 sync=0", "refresh"}},
        {"velmora://set-brightness?value=inf&display=1-2-3", true, setTo(u("12"), "100"),
         {"brightness 1 on 7 sync=0", "refresh"}},
        {"velmora://set-brightness?value=0.3&display=2", true, setTo(studio, "30"),
         {"brightness 0.3 on 2 sync=1", "refresh"},
         [](Rig& r) { r.coordinator->updateAppConfig([](AppConfig& c) { c.syncBrightnessAcrossDisplays = true; }); }},
        {"velmora://set-brightness?value=0." + QString(100000, QLatin1Char('5')), true, setTo(panel, "56"),
         {"brightness 0.555556 on 1 sync=0", "refresh"}},
        {"velmora://set-brightness?value=abc", false, kUntouched, none},
        {"velmora://set-brightness?value=0.5%20", false, kUntouched, none},
        {"velmora://set-brightness?value", false, kUntouched, none},
        {"velmora://set-brightness?display=2", false, kUntouched, none},
        {"velmora://set-brightness?display=nobody&value=0.5", false, kUntouched, none},
        {"velmora://set-brightness?display=-0&value=0.5", false, kUntouched, none},
        {"velmora://set-brightness?value=0.5", false, kUntouched, none,
         [](Rig& r) { r.coordinator->setBrightnessService(nullptr); }},
        // toggle-xdr.
        {"velmora://toggle-xdr", true, panel + u(" XDR 增强已开启"), {"xdr 1 intensity=1 on 1"}},
        {"velmora://toggle-xdr?enabled=maybe", true, panel + u(" XDR 增强已关闭"), {"xdr 0 intensity=0.4 on 1"},
         [](Rig& r) {
             // Display 1 already has XDR on, so an unreadable enabled value simply toggles it off.
             r.xdr.enabled = {1};
             // The stored intensity of 0.4 is the one passed to the service when turning off.
             r.store->updateDisplaySettings(r.displays.list[0].persistentKey,
                                            [](PerDisplaySettings& s) { s.xdrIntensity = 0.4; });
         }},
        {"velmora://toggle-xdr?enabled=%20ON%20", true, panel + u(" XDR 增强已开启"), {"xdr 1 intensity=1 on 1"},
         [](Rig& r) { r.xdr.enabled = {1}; }},
        {"velmora://toggle-xdr?display=2&enabled=on", false, kUntouched, none},
        {"velmora://toggle-xdr", false, kUntouched, none, [](Rig& r) { r.coordinator->setXdrService(nullptr); }},
        // toggle-stream.
        {"velmora://toggle-stream?display=2", true, u("已开启 Studio Monitor 画中画串流"), {"start 2"}},
        {"velmora://toggle-stream?display=2", true, u("已停止 Studio Monitor 画中画串流"), {"stop 2"},
         [](Rig& r) { r.streaming.active[2] = StreamOptions(2); }},
        {"velmora://toggle-stream?display=2", true, kUntouched, {"start 2"},
         [](Rig& r) { r.streaming.startOutcome = FakeStreaming::Start::fail; }},
        {"velmora://toggle-stream?display=2", false, kUntouched, none,
         [](Rig& r) { r.coordinator->setStreamingService(nullptr); }},
        {"velmora://toggle-stream?display=%2F%2F", false, kUntouched, none},
    };

    // Each case gets a fresh rig, so state left by one URL, such as a created display or toggled
    // XDR, cannot affect the next.
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url.left(200).toStdString());
        Rig rig;
        if (c.setup)
            c.setup(rig);
        rig.log.clear();
        const AppConfig configBefore = rig.store->config();
        const QByteArray fileBefore = rig.configFile();

        EXPECT_EQ(rig.handle(c.url), c.accepted);
        EXPECT_EQ(rig.status(), c.status);
        EXPECT_EQ(rig.log, c.calls);
        // A refused URL leaves both the in-memory configuration and the file bytes exactly as they
        // were.
        if (!c.accepted) {
            EXPECT_TRUE(rig.store->config() == configBefore);
            EXPECT_EQ(rig.configFile(), fileBefore);
        }
    }
}

TEST_F(URLSchemeHandlerTest, CreatedConfigurationCarriesTheFixedIdentityAndARandomSerial)
{
    Rig rig;
    ASSERT_TRUE(rig.handle(QStringLiteral("velmora://create-virtual?name=A")));
    ASSERT_TRUE(rig.handle(QStringLiteral("velmora://create-virtual?name=B")));
    ASSERT_EQ(rig.virtuals.created.size(), 2u);
    for (const VirtualDisplayConfig& c : rig.virtuals.created) {
        // Fixed vendor and product IDs. The serial is random within 1000 to 999999, so only the
        // range is checked.
        EXPECT_EQ(c.vendorID, 0x564Cu);
        EXPECT_EQ(c.productID, 0x1001u);
        EXPECT_GE(c.serialNum, 1000u);
        EXPECT_LE(c.serialNum, 999999u);
        EXPECT_TRUE(c.autoCreateOnLaunch);
        EXPECT_TRUE(c.isConnected);
        EXPECT_FALSE(c.id.isNull());
    }
    // Each creation gets its own UUID.
    EXPECT_NE(rig.virtuals.created[0].id, rig.virtuals.created[1].id);
}

TEST_F(URLSchemeHandlerTest, EmptyVirtualDisplaySlotFallsBackToTheInstalledSharedService)
{
    Rig rig;
    rig.coordinator->setVirtualDisplayService(nullptr);
    // The fallback is static state shared by the process, so it is cleared first and reset at the
    // end.
    URLSchemeHandler::setFallbackVirtualDisplayService(nullptr);
    // With the slot empty and no fallback, the URL is refused and no fake is called.
    EXPECT_FALSE(rig.handle(QStringLiteral("velmora://create-virtual")));
    EXPECT_TRUE(rig.log.isEmpty());

    FakeVirtualDisplays* fallback = &rig.virtuals;
    // The fallback is a callable that returns the service; here it hands back the rig's own fake.
    URLSchemeHandler::setFallbackVirtualDisplayService([fallback] { return fallback; });
    EXPECT_TRUE(rig.handle(QStringLiteral("velmora://create-virtual")));
    // Destroying by display ID 100 reaches the saved-and-running entry through the fallback as
    // well.
    EXPECT_TRUE(rig.handle(QStringLiteral("velmora://destroy-virtual?id=100")));
    EXPECT_EQ(rig.log, (QStringList{"create Velmora Virtual 1920x1080@60 hidpi=1 16:9", "refresh",
                                    "destroy 6F0D5C3A-1B2E-4C5D-8E9F-0A1B2C3D4E5F", "refresh"}));
    URLSchemeHandler::setFallbackVirtualDisplayService(nullptr);
}

TEST_F(URLSchemeHandlerTest, EmptyDisplayListIsRefreshedBeforeTheDisplayIsChosen)
{
    Rig rig;
    const auto listed = rig.displays.list;
    rig.displays.list.clear();
    // Refreshing against an empty list leaves the coordinator with no displays.
    rig.coordinator->refreshAll();
    rig.log.clear();
    rig.displays.list = listed; // the next enumeration finds them again

    // The handler refreshes first, finds display 1 again and toggles XDR there, as the log order
    // shows.
    EXPECT_TRUE(rig.handle(QStringLiteral("velmora://toggle-xdr")));
    EXPECT_EQ(rig.log, (QStringList{"refresh", "xdr 1 intensity=1 on 1"}));
}

TEST_F(URLSchemeHandlerTest, ToggleXdrStoresTheFlagAndReloadsTheMirror)
{
    Rig rig;
    const QString key = rig.displays.list[0].persistentKey;
    ASSERT_TRUE(rig.handle(QStringLiteral("velmora://toggle-xdr?display=main")));
    EXPECT_TRUE(rig.store->settings(key).xdrExtraBrightness);
    // The coordinator's copy follows the store after each toggle.
    EXPECT_TRUE(rig.coordinator->appConfig().perDisplay.at(key).xdrExtraBrightness);
    ASSERT_TRUE(rig.handle(QStringLiteral("velmora://toggle-xdr?display=main")));
    EXPECT_FALSE(rig.store->settings(key).xdrExtraBrightness);
    EXPECT_FALSE(rig.coordinator->appConfig().perDisplay.at(key).xdrExtraBrightness);
}

// On a full disk a URL's change to the configuration is not kept: the store and the
// coordinator hold what they had, and the file keeps its content.
TEST_F(URLSchemeHandlerTest, OnAFullDiskAStoredChangeIsRefusedAndTheFileKept)
{
    testsupport::FullDisk disk;
    ASSERT_TRUE(disk.valid());
    SCOPED_TRACE(disk.how().toStdString());
    // The store folder lies on the nearly full volume, so its writes can be made to fail.
    Rig rig(disk.path() + QStringLiteral("/Velmora"));
    const QString key = rig.displays.list[0].persistentKey;
    ASSERT_TRUE(rig.handle(QStringLiteral("velmora://toggle-xdr?display=main")));
    ASSERT_TRUE(rig.store->settings(key).xdrExtraBrightness);
    const QByteArray saved = rig.configFile();
    ASSERT_FALSE(saved.isEmpty());

    // From here, writes fail for lack of space.
    disk.fill();
    // The answer is not checked; only the state left behind matters.
    rig.handle(QStringLiteral("velmora://toggle-xdr?display=main"));
    EXPECT_TRUE(rig.store->settings(key).xdrExtraBrightness);
    EXPECT_TRUE(rig.coordinator->appConfig().perDisplay.at(key).xdrExtraBrightness);
    EXPECT_EQ(rig.configFile(), saved);
}

TEST_F(URLSchemeHandlerTest, SetBrightnessAnswersAtOnceAndRefreshesOnlyWhenTheWriteHasFinished)
{
    Rig rig;
    // Each brightness write stays pending until finish is called on it.
    rig.brightness.holdWrites = true;
    rig.log.clear();
    // Called directly rather than through Rig::handle, so the main queue is not drained yet.
    EXPECT_TRUE(rig.handler->handleURL(QUrl(QStringLiteral("velmora://set-brightness?value=0.42"))));
    // The text is set before the task runs; the service is called only by the task.
    EXPECT_EQ(rig.status(), QStringLiteral("已设置 Built-in Retina Display 亮度为 42%"));
    EXPECT_TRUE(rig.log.isEmpty());
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(rig.log, QStringList{"brightness 0.42 on 1 sync=0"});
    ASSERT_EQ(rig.brightness.pending.size(), 1u);
    // Completing the write is what leads to the refresh.
    rig.brightness.pending[0]->finish();
    QCoreApplication::processEvents(); // the write's end reaches the main thread as an event
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(rig.log, (QStringList{"brightness 0.42 on 1 sync=0", "refresh"}));
}

TEST_F(URLSchemeHandlerTest, AsynchronousCommandsOutlivingTheCoordinatorLeaveItAlone)
{
    auto rig = std::make_unique<Rig>();
    rig->brightness.holdWrites = true;
    rig->streaming.startOutcome = FakeStreaming::Start::hold;
    // Both commands are accepted. Their service calls start on the next drain and then stay
    // pending.
    ASSERT_TRUE(rig->handler->handleURL(QUrl(QStringLiteral("velmora://set-brightness?value=0.5"))));
    ASSERT_TRUE(rig->handler->handleURL(QUrl(QStringLiteral("velmora://toggle-stream?display=2"))));
    EXPECT_EQ(rig->status(), QStringLiteral("已设置 Built-in Retina Display 亮度为 50%"));
    platform::dispatch::drainMainQueue();
    ASSERT_EQ(rig->brightness.pending.size(), 1u);
    ASSERT_EQ(rig->streaming.pending.size(), 1u);

    // The services finish after the coordinator (and its display manager) are gone.
    auto brightnessWrite = rig->brightness.pending[0];
    auto streamStart = rig->streaming.pending[0];
    // The handler and coordinator are destroyed, leaving only the fakes.
    rig->handler.reset();
    rig->coordinator.reset();
    // The refresh count taken now must stay the same after the held work completes.
    const int refreshes = rig->displays.refreshes;
    brightnessWrite->finish();
    streamStart->finish();
    QCoreApplication::processEvents();
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(rig->displays.refreshes, refreshes);
}

TEST_F(URLSchemeHandlerTest, StreamStartedLaterSetsItsTextOnlyWhenItSucceeds)
{
    Rig rig;
    rig.streaming.startOutcome = FakeStreaming::Start::hold;
    // With no display given, the stream targets main display 1.
    EXPECT_TRUE(rig.handler->handleURL(QUrl(QStringLiteral("velmora://toggle-stream"))));
    platform::dispatch::drainMainQueue();
    ASSERT_EQ(rig.streaming.started.size(), 1u);
    EXPECT_TRUE(rig.streaming.started[0] == StreamOptions(1));
    // No text is set while the start is held.
    EXPECT_EQ(rig.status(), kUntouched);
    rig.streaming.pending[0]->finish();
    QCoreApplication::processEvents();
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(rig.status(), QStringLiteral("已开启 Built-in Retina Display 画中画串流"));
}

// --- fuzz ----------------------------------------------------------------------------------------

// Random and mutated URLs from a fixed seed. Nothing may crash; every value handed to a
// service or stored must be finite and in range; a refused URL changes nothing at all.
TEST_F(URLSchemeHandlerTest, FuzzedUrlsNeverCrashStoreNonFiniteValuesOrChangeAnythingWhenRefused)
{
    Rig rig;
    // The fixed seed makes every run draw the same 4000 URLs, so a failure can be replayed.
    std::mt19937 random(20261214);
    // Returns a uniformly chosen element of a vector or a QString.
    const auto pick = [&](const auto& list) { return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(random)]; };
    // True with the given percent probability.
    const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };

    // velmora appears three times to weight the valid scheme.
    const std::vector<QString> schemes = {"velmora", "velmora", "velmora", "VELMORA", "Velmora", "http", "", "velmora+x"};
    const std::vector<QString> actions = {"create-virtual", "destroy-virtual", "set-brightness", "set-mode",
                                          "toggle-xdr",     "toggle-stream",   "CREATE-VIRTUAL", "set-Mode",
                                          "",               "set",             "toggle-xdr-",    "%73et-mode"};
    const std::vector<QString> names = {"display", "value", "width", "height", "hz",  "hidpi",
                                        "name",    "id",    "enabled", "WIDTH", "Hz", "x"};
    const std::vector<QString> values = {
        "0", "1", "-1", "0.5", "1.7", "-3", "60", "59.5", "1920", "1080", "16384", "16385", "2560", "1e999",
        "-1e999", "1e-999", "nan", "NaN", "inf", "-inf", "infinity", "0x1p4", "9223372036854775807",
        "9223372036854775808", "-9223372036854775808", "99999999999999999999999999", "4294967295", "4294967296",
        "", "%20", "%00", "%FF%FE", "%E6%A1%8C", "main", "MAIN", "2", "7", "12", "100", "1-2-3", "Studio%20Monitor",
        "6F0D5C3A-1B2E-4C5D-8E9F-0A1B2C3D4E5F", "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9", "yes", "off", "maybe",
        "%252", "%", "%%", "&", "=", "+1", "1,5", "1.5.5", "٣"};
    const QString mutationChars = QStringLiteral("%&=?#/:+-.0123456789abcXYZ \t桌\u00A0\u2028");

    int acceptedCount = 0;
    int refusedCount = 0;
    for (int round = 0; round < 4000; ++round) {
        QString url = pick(schemes);
        // An empty scheme gets a separator only half the time, so bare action strings also occur.
        if (!url.isEmpty() || chance(50))
            url += chance(80) ? QStringLiteral("://") : QStringLiteral(":///");
        url += pick(actions);
        if (chance(20))
            url += QLatin1Char('/');
        if (chance(90)) {
            url += QLatin1Char('?');
            const int items = std::uniform_int_distribution<int>(0, 6)(random);
            for (int i = 0; i < items; ++i) {
                if (i)
                    url += QLatin1Char('&');
                url += pick(names);
                if (chance(92))
                    url += QLatin1Char('=') + pick(values);
            }
        }
        // Occasionally appends up to 5000 nines, giving overlong numbers and paths.
        if (chance(5))
            url += QString(std::uniform_int_distribution<int>(1, 5000)(random), QLatin1Char('9'));
        // Four rounds in ten get one to four single-character mutations.
        const int mutations = chance(40) ? std::uniform_int_distribution<int>(1, 4)(random) : 0;
        for (int m = 0; m < mutations && !url.isEmpty(); ++m) {
            const auto at = std::uniform_int_distribution<qsizetype>(0, url.size() - 1)(random);
            // Removes, inserts or replaces one character at a random position.
            switch (std::uniform_int_distribution<int>(0, 2)(random)) {
            case 0:
                url.remove(at, 1);
                break;
            case 1:
                url.insert(at, pick(mutationChars));
                break;
            default:
                url[at] = pick(mutationChars);
                break;
            }
        }

        SCOPED_TRACE(url.left(300).toStdString());
        // State is captured before the URL, so a refusal can be shown to have changed nothing.
        const AppConfig configBefore = rig.store->config();
        const QByteArray fileBefore = rig.configFile();
        const std::optional<QString> statusBefore = rig.coordinator->statusMessage();
        const size_t createdBefore = rig.virtuals.created.size();
        rig.log.clear();

        const bool accepted = rig.handle(url);
        ++(accepted ? acceptedCount : refusedCount);

        if (!accepted) {
            ASSERT_TRUE(rig.store->config() == configBefore);
            ASSERT_EQ(rig.configFile(), fileBefore);
            ASSERT_EQ(rig.coordinator->statusMessage(), statusBefore);
            // Only a failed mode switch reaches a service before it is refused.
            for (const QString& call : rig.log)
                ASSERT_TRUE(call.startsWith(QLatin1String("setMode"))) << call.toStdString();
        }
        // Checked after every URL, accepted or refused.
        ASSERT_FALSE(containsNonFiniteNumber(rig.store->config()));
        for (size_t i = createdBefore; i < rig.virtuals.created.size(); ++i) {
            const VirtualDisplayConfig& c = rig.virtuals.created[i];
            ASSERT_TRUE(c.width >= 1 && c.width <= 16384) << c.width;
            ASSERT_TRUE(c.height >= 1 && c.height <= 16384) << c.height;
            ASSERT_TRUE(std::isfinite(c.refreshRate) && c.refreshRate >= 1 && c.refreshRate <= 1000)
                << c.refreshRate;
        }
        for (double level : rig.brightness.levels)
            ASSERT_TRUE(level >= 0 && level <= 1) << level;
        rig.brightness.levels.clear();

        // Keep the fakes small and bring back displays and streams the run removed.
        if (rig.virtuals.saved.size() > 20) {
            // Keeps the first two saved entries, kSavedActive and kSavedOnly, and restarts the
            // first as display 100, so destroy-virtual URLs keep finding targets.
            rig.virtuals.saved.resize(2);
            rig.virtuals.active = {{kSavedActive, 100}};
        }
        if (rig.virtuals.created.size() > 200)
            rig.virtuals.created.clear();
        // Switches fail in about one round in five, so refused set-mode URLs that did call the
        // service occur too.
        rig.modes.setModeResult = chance(80);
    }
    // The generator reaches both sides: a run that refuses everything proves nothing.
    EXPECT_GT(acceptedCount, 400);
    EXPECT_GT(refusedCount, 400);
}

} // namespace
