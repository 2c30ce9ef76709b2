// The streaming page: drafts and the crop clamp, the preview's geometry, starting,
// retuning and stopping streams as a person does it, the running-streams list, the
// permission badge and the alerts.
#include "AppTestMain.h"
#include "FeaturePageFakes.h"
#include "MenuBarTestRig.h"
#include "WheelInput.h"

#include "Settings/StreamingSettingsView.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>

using namespace velmora;
using namespace velmora::app;
using namespace velmora::apptest;

namespace {

// Looks up a descendant by object name and logs a warning naming it when none exists, then returns
// nullptr; the callers dereference the result directly.
template <typename T>
T* child(QWidget& page, const QString& name)
{
    T* widget = page.findChild<T*>(name);
    if (!widget)
        qWarning("missing widget %s", qPrintable(name));
    return widget;
}

// Runs four rounds of event processing, not a timed wait, so that a queued signal emitted by a
// handler from an earlier round is also delivered.
void settle()
{
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
}

} // namespace

// Drives StreamingSettingsView as a person would, against the coordinator rig's recording
// streaming service, and inspects widgets by their object names.
class StreamingPageTests : public QObject {
    Q_OBJECT

    std::unique_ptr<CoordinatorRig> rig;
    // The tests read shown alerts as title and message pairs from `alerts->shown`.
    std::unique_ptr<RecordingAlerts> alerts;
    // `permissionBadgeAndRequest` reads `screenRequests` here and sets `grantOnRequest` before
    // building the page.
    std::unique_ptr<PagePlatformRecorder> platform;

    // The page is shown because the `isVisible` checks need a visible top level. The 900×1200 size
    // lets every card lay out without the user scrolling, and settle() lets the deferred layout
    // and rebuild finish before the test reads anything.
    std::unique_ptr<StreamingSettingsView> makePage()
    {
        auto page = std::make_unique<StreamingSettingsView>(*rig->coordinator);
        page->resize(900, 1200);
        page->show();
        settle();
        return page;
    }

private slots:
    // QtTest runs this before every test function, so each test starts with a new rig, new
    // recorders and the same two displays.
    void init()
    {
        platform = std::make_unique<PagePlatformRecorder>();
        alerts = std::make_unique<RecordingAlerts>();
        rig = std::make_unique<CoordinatorRig>();
        DisplayInfo main = makeDisplay(1, DisplayConnectionKind::builtIn, QStringLiteral("Built-in"), true);
        // Display 1's 1440×900 bounds give a preview height of 125, which
        // `defaultsShownForADisplayWithoutDraft` checks.
        main.bounds = CGRect{{0, 0}, {1440, 900}};
        rig->setDisplays({main, makeDisplay(2, DisplayConnectionKind::external, QStringLiteral("Studio"))});
    }
    // Tears down in the reverse order of init, so the rig goes first while the recorders still
    // exist.
    void cleanup()
    {
        rig.reset();
        alerts.reset();
        platform.reset();
    }

    // Each row changes one component of the full crop {0,0,1,1}. With x at 0.3 the width shrinks
    // to 0.7, keeping the right edge at 1. A negative or NaN x falls back to 0. A y of 0.95 is
    // capped at 0.9, leaving a height of 1−0.9. A width of 0.01 is raised to 0.1, and a NaN height
    // becomes 0.1.
    void cropClampFollowsTheRules_data()
    {
        QTest::addColumn<int>("component");
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        QTest::addColumn<double>("w");
        QTest::addColumn<double>("h");
        QTest::newRow("x 0.3 shortens the width") << int(CropComponent::x) << 0.3 << 0.3 << 0.0 << 0.7 << 1.0;
        QTest::newRow("negative x") << int(CropComponent::x) << -0.2 << 0.0 << 0.0 << 1.0 << 1.0;
        QTest::newRow("NaN x") << int(CropComponent::x) << qQNaN() << 0.0 << 0.0 << 1.0 << 1.0;
        // The expected height is the double result of 1 − 0.9 rather than a rounded 0.1.
        QTest::newRow("y 0.95 caps at 0.9") << int(CropComponent::y) << 0.95 << 0.0 << 0.9 << 1.0
                                            << 0.09999999999999998;
        QTest::newRow("tiny width") << int(CropComponent::width) << 0.01 << 0.0 << 0.0 << 0.1 << 1.0;
        QTest::newRow("NaN height") << int(CropComponent::height) << qQNaN() << 0.0 << 0.0 << 1.0 << 0.1;
    }
    void cropClampFollowsTheRules()
    {
        QFETCH(int, component);
        QFETCH(double, value);
        QFETCH(double, x);
        QFETCH(double, y);
        QFETCH(double, w);
        QFETCH(double, h);
        // The component travels as an int column and is cast back here, so the enum needs no
        // test-data type of its own.
        const CGRect r = clampedCrop(CGRect{{0, 0}, {1, 1}}, CropComponent(component), value);
        QCOMPARE(r.origin.x, x);
        QCOMPARE(r.origin.y, y);
        QCOMPARE(r.size.width, w);
        QCOMPARE(r.size.height, h);
    }

    // The expected heights match a 200-wide box scaled by aspect and held to the range 85–140.
    // 1920×1080 gives 112.5 and 1440×900 gives 125. 1024×768 would be 150 and is capped at 140,
    // and portrait 1080×1920 is capped the same way. 2560×1080 (84.4) and 3200×900 (56.25) are
    // raised to 85. A zero height falls back to the 16:9 value, 112.5.
    void previewGeometry()
    {
        const struct {
            double w, h, expected;
        } cases[] = {{1920, 1080, 112.5}, {1440, 900, 125}, {1024, 768, 140}, {2560, 1080, 85},
                     {3200, 900, 85},     {1080, 1920, 140}, {1920, 0, 112.5}};
        for (const auto& c : cases)
            QCOMPARE(cropPreviewHeight(CGRect{{0, 0}, {c.w, c.h}}), c.expected);
        // The origin of 0.99 would put the box at 198, yet 190 (0.95 × 200) is expected. Despite a
        // width of 0.001 and a NaN height, the rectangle stays at least 8 px in each direction.
        const QRectF tiny = cropPreviewRect(CGRect{{0.99, 0.99}, {0.001, qQNaN()}}, 200, 112.5);
        QVERIFY(tiny.width() >= 8 && tiny.height() >= 8);
        QCOMPARE(tiny.x(), 200 * 0.95);
        QCOMPARE(cropPreviewCaption(CGRect{{0, 0}, {1, 1}}), QStringLiteral("裁剪预览: (0.00, 0.00) 100%×100%"));
    }

    // No streaming service is set on the coordinator here. The notice therefore shows, stop-all is
    // disabled at a count of 0, and start only raises an alert, while draft edits are still
    // recorded for display 1.
    void emptySlotShowsNoticeAlertsOnStartAndKeepsDrafts()
    {
        auto page = makePage();
        QVERIFY(child<ServiceStatusNotice>(*page, "streamingServiceNotice")->isVisible());
        QVERIFY(!child<QPushButton>(*page, "stopAllButton")->isEnabled());
        QCOMPARE(child<QPushButton>(*page, "stopAllButton")->text(), QStringLiteral("停止全部串流 (0)"));
        QTest::mouseClick(child<QPushButton>(*page, "toggleStreamButton"), Qt::LeftButton);
        QCOMPARE(alerts->shown.size(), size_t(1));
        QCOMPARE(alerts->shown[0].first, QStringLiteral("串流操作提示"));
        QCOMPARE(alerts->shown[0].second, QStringLiteral("画中画串流服务 (streamingService) 尚未接入。"));

        QTest::mouseClick(child<QCheckBox>(*page, "flipVerticalToggle"), Qt::LeftButton);
        settle();
        QVERIFY(page->drafts().draft(1)->flipVertical);
        QCOMPARE(child<GlassSectionHeader>(*page, "activeStreamsHeader")->title(),
                 QStringLiteral("正在进行的画中画会话 (0)"));
        QVERIFY(child<QLabel>(*page, "noActiveStreams") != nullptr);
    }

    // ID 99 matches no display, so the first display is selected. The card then shows the
    // defaults: no flips, always on top, rotation 0, 60 fps, 100% opacity and the full crop.
    void defaultsShownForADisplayWithoutDraft()
    {
        rig->coordinator->setStreamingService(&rig->streaming);
        rig->coordinator->setSelectedDisplayID(99); // matches nothing: the first display
        auto page = makePage();
        QCOMPARE(page->selectedDisplay()->id, 1u);
        QVERIFY(!child<QCheckBox>(*page, "flipHorizontalToggle")->isChecked());
        QVERIFY(child<QCheckBox>(*page, "alwaysOnTopToggle")->isChecked());
        QVERIFY(child<QPushButton>(*page, "rotationPicker_0")->isChecked());
        QVERIFY(child<QPushButton>(*page, "fpsPicker_60")->isChecked());
        QCOMPARE(child<GlassSliderRow>(*page, "opacitySlider")->valueText(), QStringLiteral("100%"));
        QCOMPARE(child<QLabel>(*page, "cropPreviewCaption")->text(), QStringLiteral("裁剪预览: (0.00, 0.00) 100%×100%"));
        QCOMPARE(child<CropPreviewBox>(*page, "cropPreview")->boxHeight(), 125.0);
    }

    // A start that was held back is finished by the test, and a retune while running is checked as
    // it reaches the service.
    void startRetuneAndStopAStream()
    {
        rig->coordinator->setStreamingService(&rig->streaming);
        auto page = makePage();
        // A draft edit before starting travels with the start.
        QTest::mouseClick(child<QPushButton>(*page, "fpsPicker_30"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(*page, "toggleStreamButton"), Qt::LeftButton);
        settle();
        QCOMPARE(rig->streaming.started.size(), size_t(1));
        QCOMPARE(rig->streaming.started[0].fps, int64_t(30));
        QCOMPARE(child<QPushButton>(*page, "toggleStreamButton")->text(), QStringLiteral("停止画中画串流"));
        QVERIFY(child<SectionHeaderSlot>(*page, "streamControlHeader")->header()->subtitle().endsWith(
            QStringLiteral("正在串流中")));

        // Retune: rotation and crop reach the running stream at once.
        QTest::mouseClick(child<QPushButton>(*page, "rotationPicker_90"), Qt::LeftButton);
        // Emitting the row's signal directly feeds 0.3 without the slider's integer steps. The
        // crop clamp then gives a width of 0.7, as in the "x 0.3" data row.
        emit child<GlassSliderRow>(*page, "cropXSlider")->valueChanged(0.3);
        settle();
        // Running streams are keyed by display ID, so display 1's stream is at key 1.
        const StreamOptions live = rig->streaming.streams.at(1);
        QCOMPARE(live.rotationDegrees, int64_t(90));
        QCOMPARE(live.cropNormalized.origin.x, 0.3);
        QCOMPARE(live.cropNormalized.size.width, 0.7);
        QCOMPARE(live.fps, int64_t(30));
        QCOMPARE(page->drafts().draft(1)->rotationDegrees, int64_t(90));
        // The running row shows a rotation badge only for a non-zero rotation; compare
        // `runningStreamsAreListedByDisplayIDAndStopped`.
        QVERIFY(child<QWidget>(*page, "streamRowRotation") != nullptr);

        QTest::mouseClick(child<QPushButton>(*page, "resetCropButton"), Qt::LeftButton);
        settle();
        QCOMPARE(rig->streaming.streams.at(1).cropNormalized.size.width, 1.0);

        // Stop: no message, the card shows the draft again.
        QTest::mouseClick(child<QPushButton>(*page, "toggleStreamButton"), Qt::LeftButton);
        settle();
        QCOMPARE(rig->streaming.stopped, std::vector<uint32_t>{1});
        QVERIFY(alerts->shown.empty());
        QCOMPARE(child<QPushButton>(*page, "toggleStreamButton")->text(), QStringLiteral("启动画中画串流"));
        // After the stop, the card shows the draft again, which kept the 90° rotation chosen while
        // the stream was live.
        QVERIFY(child<QPushButton>(*page, "rotationPicker_90")->isChecked());
    }

    // With `holdStarts` set, the service records the start but does not finish it, so the page
    // keeps it pending.
    void secondPressWhileStartingIsIgnored()
    {
        rig->coordinator->setStreamingService(&rig->streaming);
        rig->streaming.holdStarts = true;
        auto page = makePage();
        QPushButton* start = child<QPushButton>(*page, "toggleStreamButton");
        QTest::mouseClick(start, Qt::LeftButton);
        settle();
        QVERIFY(!start->isEnabled());
        // Even a press that reaches the handler (a queued click) starts nothing more.
        emit start->clicked();
        settle();
        QCOMPARE(rig->streaming.started.size(), size_t(1));

        // The test completes the start itself: it registers the started options as display 1's
        // running stream, finishes the held call, and announces the change so the page rebuilds.
        rig->streaming.streams[1] = rig->streaming.started[0];
        rig->streaming.held->finish();
        emit rig->streaming.activeStreamsChanged();
        settle();
        QVERIFY(start->isEnabled());
        QVERIFY(page->pendingStarts().empty());
        QCOMPARE(start->text(), QStringLiteral("停止画中画串流"));
    }

    // The service's failure text is expected back with the "启动串流失败: " prefix, and the button
    // returns to its enabled start state.
    void failedStartShowsThePrefixedAlert()
    {
        rig->coordinator->setStreamingService(&rig->streaming);
        rig->streaming.failStartWith =
            "未获得屏幕录制权限，请在“系统设置 -> 隐私与安全性 -> 录屏与系统录音”中授权 Velmora 后重试。";
        auto page = makePage();
        QTest::mouseClick(child<QPushButton>(*page, "toggleStreamButton"), Qt::LeftButton);
        settle();
        QCOMPARE(alerts->shown.size(), size_t(1));
        QCOMPARE(alerts->shown[0].second,
                 QStringLiteral("启动串流失败: 未获得屏幕录制权限，请在“系统设置 -> 隐私与安全性 -> 录屏与系统录音”中授权 "
                                "Velmora 后重试。"));
        QVERIFY(child<QPushButton>(*page, "toggleStreamButton")->isEnabled());
        QCOMPARE(child<QPushButton>(*page, "toggleStreamButton")->text(), QStringLiteral("启动画中画串流"));
    }

    // The streams are inserted as 7, 2, 1 but listed by ascending display ID. ID 7 matches no
    // display and is named "Display 7", and only the 180° stream gets a rotation badge.
    void runningStreamsAreListedByDisplayIDAndStopped()
    {
        rig->coordinator->setStreamingService(&rig->streaming);
        StreamOptions seven(7);
        seven.rotationDegrees = 180;
        rig->streaming.streams[7] = seven;
        rig->streaming.streams[2] = StreamOptions(2);
        rig->streaming.streams[1] = StreamOptions(1);
        auto page = makePage();
        QCOMPARE(child<QPushButton>(*page, "stopAllButton")->text(), QStringLiteral("停止全部串流 (3)"));
        QWidget* rows = child<QWidget>(*page, "activeStreamRows");
        QStringList names;
        for (QLabel* name : rows->findChildren<QLabel*>(QStringLiteral("streamRowName")))
            names << name->text();
        QCOMPARE(names, QStringList({QStringLiteral("Built-in"), QStringLiteral("Studio"), QStringLiteral("Display 7")}));
        QCOMPARE(rows->findChildren<TechBadge*>(QStringLiteral("streamRowRotation")).size(), 1);
        QCOMPARE(child<QWidget>(*page, "streamRow_7")->findChild<TechBadge*>("streamRowRotation")->text(),
                 QStringLiteral("180°"));

        // Each row has its own stop button, which stops only that row's display.
        QTest::mouseClick(child<QWidget>(*page, "streamRow_2")->findChild<QPushButton*>("streamRowStop"), Qt::LeftButton);
        settle();
        QCOMPARE(rig->streaming.stopped, std::vector<uint32_t>{2});
        QTest::mouseClick(child<QPushButton>(*page, "stopAllButton"), Qt::LeftButton);
        settle();
        QVERIFY(rig->streaming.streams.empty());
        QVERIFY(!child<QPushButton>(*page, "stopAllButton")->isEnabled());
    }

    // With `grantOnRequest` set, a single request turns the badge to granted and hides the request
    // button.
    void permissionBadgeAndRequest()
    {
        platform->grantOnRequest = true;
        auto page = makePage();
        TechBadge* badge = child<TechBadge>(*page, "permissionBadge");
        QCOMPARE(badge->text(), QStringLiteral("需屏幕录制权限"));
        QPushButton* request = child<QPushButton>(*page, "requestPermissionButton");
        QVERIFY(request->isVisible());
        QTest::mouseClick(request, Qt::LeftButton);
        settle();
        QCOMPARE(platform->screenRequests, 1);
        QCOMPARE(badge->text(), QStringLiteral("屏幕录制已授权"));
        QVERIFY(!request->isVisible());
    }

    // For each control, the page is built over the "shown" options, and the service's options are
    // then replaced behind its back with a rotation of 270 and 120 fps. The edit must apply to
    // those live options and change only its own field. For example, the crop width at its maximum
    // becomes 1 − 0.1 = 0.9, because the live origin stays at 0.1.
    void eachControlEditsItsOwnFieldStartingFromTheLiveOptions()
    {
        // Moves the row's slider to its minimum or maximum through `setValue`, as a drag to the
        // end would.
        const auto moveTo = [](QWidget* row, bool toMaximum) {
            QSlider* slider = static_cast<GlassSliderRow*>(row)->slider();
            slider->setValue(toMaximum ? slider->maximum() : slider->minimum());
        };
        const struct {
            const char* control;
            std::function<void(QWidget*)> act;
            std::function<void(StreamOptions&)> expected;
        } cases[] = {
            {"flipHorizontalToggle", [](QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); },
             [](StreamOptions& o) { o.flipHorizontal = true; }},
            {"flipVerticalToggle", [](QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); },
             [](StreamOptions& o) { o.flipVertical = true; }},
            {"alwaysOnTopToggle", [](QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); },
             [](StreamOptions& o) { o.alwaysOnTop = true; }},
            {"rotationPicker_90", [](QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); },
             [](StreamOptions& o) { o.rotationDegrees = 90; }},
            {"fpsPicker_60", [](QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); },
             [](StreamOptions& o) { o.fps = 60; }},
            {"opacitySlider", [&](QWidget* w) { moveTo(w, true); }, [](StreamOptions& o) { o.opacity = 1.0; }},
            {"cropXSlider", [&](QWidget* w) { moveTo(w, false); },
             [](StreamOptions& o) { o.cropNormalized.origin.x = 0; }},
            {"cropYSlider", [&](QWidget* w) { moveTo(w, false); },
             [](StreamOptions& o) { o.cropNormalized.origin.y = 0; }},
            {"cropWidthSlider", [&](QWidget* w) { moveTo(w, true); },
             [](StreamOptions& o) { o.cropNormalized.size.width = 0.9; }},
            {"cropHeightSlider", [&](QWidget* w) { moveTo(w, true); },
             [](StreamOptions& o) { o.cropNormalized.size.height = 0.9; }},
            {"resetCropButton", [](QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); },
             [](StreamOptions& o) { o.cropNormalized = CGRect{{0, 0}, {1, 1}}; }},
        };
        rig->coordinator->setStreamingService(&rig->streaming);
        // A stream with nothing at its defaults, as the page shows it ...
        const StreamOptions shown(1, false, false, 180, CGRect{{0.1, 0.1}, {0.5, 0.5}}, false, 0.5, 24);
        // ... then retuned elsewhere (its window, another page) before the next redraw.
        StreamOptions live = shown;
        live.rotationDegrees = 270;
        live.fps = 120;
        for (const auto& c : cases) {
            // The stream is reset and a new page is built for each case, so the edits do not
            // accumulate.
            rig->streaming.streams = {{1, shown}};
            auto page = makePage();
            rig->streaming.streams[1] = live;
            QWidget* control = child<QWidget>(*page, QString::fromLatin1(c.control));
            QVERIFY2(control, c.control);
            c.act(control);
            StreamOptions expected = live;
            c.expected(expected);
            // Both the service and the draft must end with exactly the live options plus the one
            // edit.
            QVERIFY2(rig->streaming.streams.at(1) == expected, c.control);
            QVERIFY2(page->drafts().draft(1) == expected, c.control);
        }
    }

    // A wheel turn over a slider must scroll the page and leave the slider's value alone, so the
    // running stream's opacity is not changed.
    void wheelOverASliderScrollsThePage()
    {
        rig->coordinator->setStreamingService(&rig->streaming);
        rig->streaming.streams[1] = StreamOptions(1); // edits would reach the running stream
        auto page = makePage();
        page->resize(900, 360);
        settle();
        QScrollBar* bar = page->scrollArea()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QSlider* opacity = child<GlassSliderRow>(*page, "opacitySlider")->slider();
        page->scrollArea()->ensureWidgetVisible(opacity);
        const int scrolled = bar->value();
        const int position = opacity->value();
        // The wheel direction is chosen so that the bar still has room to move from where
        // ensureWidgetVisible left it.
        const int notches = scrolled < bar->maximum() ? -1 : 1;
        turnWheel(opacity, opacity->rect().center(), notches);
        QVERIFY(bar->value() != scrolled);
        QCOMPARE(opacity->value(), position);
        settle();
        QCOMPARE(rig->streaming.streams.at(1).opacity, 1.0);
        // `value_or` covers the case where display 1 has no draft at all.
        QCOMPARE(page->drafts().draft(1).value_or(StreamOptions(1)).opacity, 1.0);
    }

    // With no displays, only the empty-state card is visible: the control card, the active-streams
    // card and the selector stay hidden.
    void emptyDisplayListShowsOnlyTheHeaderAndMessage()
    {
        rig->setDisplays({});
        auto page = makePage();
        QVERIFY(child<QWidget>(*page, "emptyCard")->isVisible());
        QVERIFY(!child<QWidget>(*page, "streamControlCard")->isVisible());
        QVERIFY(!child<QWidget>(*page, "activeStreamsCard")->isVisible());
        QVERIFY(!child<QWidget>(*page, "displaySelector")->isVisible());
    }
};

VELMORA_APP_TEST_MAIN(StreamingPageTests)
#include "StreamingPageTests.moc"
