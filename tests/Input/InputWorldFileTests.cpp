/*
 * Pulls the JSON example out of the keyboard-input section of the simulated-world document, loads
 * it as a world and plays its scripted input against the service. The checks follow the script's
 * time order: the hotkey refusal, two brightness steps, a repeated mute press and the tap's
 * recovery. A second, table-driven test feeds one malformed "input" member at a time and checks
 * that the loader's error starts with the JSON path of the bad value and a short reason.
 */
#include "InputTestSupport.h"

#include <QFile>

using namespace inputtest;
using sim::input::TapOutcome;

namespace {

// Returns the text between the first "```json\n" fence after the "## Keyboard input" heading and
// the next "```". An unreadable file, or a missing heading or fence, gives an empty array, which
// the test treats as a failure. For example, a fence at offset 100 puts the body at 108, and a
// closing fence at 150 then gives 42 bytes.
QByteArray inputExampleFromDocs()
{
    QFile doc(QStringLiteral(VELMORA_SOURCE_DIR "/docs/simulated-world.md"));
    if (!doc.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(doc.readAll());
    const qsizetype section = text.indexOf(QStringLiteral("## Keyboard input"));
    const QString fence = QStringLiteral("```json\n");
    const qsizetype start = text.indexOf(fence, section);
    const qsizetype end = text.indexOf(QStringLiteral("```"), start + fence.size());
    if (section < 0 || start < 0 || end < 0)
        return {};
    return text.mid(start + fence.size(), end - start - fence.size()).toUtf8();
}

class InputWorldFile : public InputTest {};

TEST_F(InputWorldFile, DocumentedInputExampleLoadsAndPlays)
{
    const QByteArray json = inputExampleFromDocs();
    ASSERT_FALSE(json.isEmpty());
    QString error;
    auto w = sim::worldFromJson(json, &error);
    ASSERT_TRUE(w) << error.toStdString();
    useWorld(w);
    EXPECT_TRUE(service->isAccessibilityTrusted());
    displays.list = {displayInfo(1, QStringLiteral("Panel"), true, true, 16.0)};

    // The taken combination is refused; the script starts with the first consumer.
    velmora::HotkeyBinding taken{velmora::HotkeyAction::volumeUp, 1, velmora::kHotkeyModifierCommand | velmora::kHotkeyModifierShift, true};
    velmora::HotkeyBinding mine{velmora::HotkeyAction::brightnessDown, 11, velmora::kHotkeyModifierCommand | velmora::kHotkeyModifierOption, true};
    service->registerHotkeys({taken, mine});
    // Only the free combination registers, and the refused one does not stop the other from
    // registering.
    EXPECT_EQ(service->registeredHotKeys().size(), 1u);
    ASSERT_TRUE(service->startMediaKeyTap());
    pump(2.1);
    ASSERT_EQ(brightness->calls.size(), 1u);
    EXPECT_EQ(brightness->calls[0].op, QStringLiteral("stepBrightness"));
    // -0.0625 is one 1/16 step down, and 0.015625 below is one 1/64 step. These are the same step
    // sizes MediaKeyTests expects for a plain press and an Option+Shift press.
    EXPECT_DOUBLE_EQ(brightness->calls[0].value, -0.0625);
    pump(1.0);
    ASSERT_EQ(brightness->calls.size(), 2u);
    EXPECT_DOUBLE_EQ(brightness->calls[1].value, 0.015625);
    pump(0.6); // a repeated mute press toggles nothing
    EXPECT_EQ(brightness->calls.size(), 2u);
    pump(0.5); // disabled by time-out, enabled again
    EXPECT_TRUE(service->isMediaKeyTapRunning());
}

TEST(InputWorldFileErrors, NameThePlaceAndTheProblem)
{
    const QString head = QStringLiteral(R"({"displays": [{"id": 1, "modes": [{"width": 10, "height": 10}]}], "input": )");
    const struct {
        const char* input;
        const char* message;
    } cases[] = {
        {R"([])", "input: expected an object"},
        {R"({"trusted": true})", "input.trusted: unknown key"},
        {R"({"accessibilityTrusted": 1})", "input.accessibilityTrusted: expected true or false"},
        {R"({"events": [{"at": -1, "hotkey": {"keyCode": 1}}]})", "input.events[0].at: expected seconds"},
        {R"({"events": [{"at": 1}]})", "input.events[0]: expected exactly one of"},
        {R"({"events": [{"at": 1, "mediaKey": "eject"}]})", "input.events[0].mediaKey: expected"},
        {R"({"events": [{"at": 1, "hotkey": {"keyCode": 70000}}]})", "input.events[0].hotkey.keyCode: expected a key code"},
        {R"({"takenHotkeys": [{"keyCode": 1, "modifiers": ["hyper"]}]})", "input.takenHotkeys[0].modifiers[0]: expected"},
        {R"({"events": [{"at": 1, "tapDisabled": "sleep"}]})", "input.events[0].tapDisabled: expected"},
    };
    for (const auto& c : cases) {
        QString error;
        // Each case is placed as the value of "input" after a valid display list and closed with
        // "}", so only that member is wrong. startsWith lets the message carry more detail after
        // the named path.
        EXPECT_FALSE(sim::worldFromJson((head + QString::fromUtf8(c.input) + QStringLiteral("}")).toUtf8(), &error)) << c.input;
        EXPECT_TRUE(error.startsWith(QString::fromUtf8(c.message))) << c.input << " -> " << error.toStdString();
    }
}

} // namespace
