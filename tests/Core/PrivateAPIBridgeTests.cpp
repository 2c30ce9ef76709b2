/*
 * Checks how PrivateAPIBridge resolves its private entry points from the simulated frameworks:
 * which entries it finds when a framework opens or exports a name, and the search order across
 * CoreGraphics and SkyLight and across the CGS and SLS names. It also checks how the capability
 * report groups entries. Each test changes the world first and then constructs a bridge, whose
 * function pointers reflect the world at that moment; some tests call those pointers against
 * simulated displays. The last tests cover the info-dictionary wrapper's refusals and the
 * process-wide shared bridge.
 */
#include "Core/PrivateAPIBridge.h"
#include "CoreTestSupport.h"

#include "Platform/CoreGraphics.h"

#include <gtest/gtest.h>

using namespace velmora;
using sim::Framework;

namespace {

class PrivateAPIBridgeTest : public coretest::WorldTest {
protected:
    // Stops both CoreGraphics and SkyLight from exporting either name of a function.
    void unexportEverywhere(const QString& suffix)
    {
        for (Framework f : {Framework::CoreGraphics, Framework::SkyLight}) {
            world->setSymbolExported(f, QStringLiteral("CGS") + suffix, false);
            world->setSymbolExported(f, QStringLiteral("SLS") + suffix, false);
        }
    }
};

TEST_F(PrivateAPIBridgeTest, ResolvesEveryEntryWhenAllFrameworksExportThem)
{
    const PrivateAPIBridge bridge;
    EXPECT_TRUE(bridge.cgsGetCurrentDisplayMode);
    EXPECT_TRUE(bridge.cgsGetNumberOfDisplayModes);
    EXPECT_TRUE(bridge.cgsGetDisplayModeDescriptionOfLength);
    EXPECT_TRUE(bridge.cgsConfigureDisplayMode);
    EXPECT_TRUE(bridge.cgsConfigureDisplayEnabled);
    EXPECT_TRUE(bridge.cgsServiceForDisplayNumber);
    EXPECT_TRUE(bridge.displayServicesGetBrightness);
    EXPECT_TRUE(bridge.displayServicesSetBrightness);
    EXPECT_TRUE(bridge.displayServicesCanChangeBrightness);
    EXPECT_TRUE(bridge.displayServicesIsBuiltInDisplay);
    EXPECT_TRUE(bridge.coreDisplayCreateInfoDictionary);
    EXPECT_TRUE(bridge.monitorPanelLoaded);
    EXPECT_TRUE(bridge.mpDisplayClass);
    // CapabilityReport holds six flags compared as a whole; with every export present, all six are
    // true.
    const PrivateAPIBridge::CapabilityReport all{true, true, true, true, true, true};
    EXPECT_EQ(bridge.capabilities(), all);
}

TEST_F(PrivateAPIBridgeTest, NoFrameworkOpensLeavesOnlyTheClassLookup)
{
    // No framework opens at all.
    for (int f = 0; f < sim::kFrameworkCount; ++f)
        world->setFrameworkOpens(Framework(f), false);

    for (bool classDefined : {true, false}) {
        SCOPED_TRACE(classDefined);
        world->setMPDisplayClassPresent(classDefined);
        const PrivateAPIBridge bridge;
        EXPECT_FALSE(bridge.cgsGetCurrentDisplayMode);
        EXPECT_FALSE(bridge.cgsConfigureDisplayEnabled);
        EXPECT_FALSE(bridge.cgsServiceForDisplayNumber);
        EXPECT_FALSE(bridge.displayServicesGetBrightness);
        EXPECT_FALSE(bridge.displayServicesIsBuiltInDisplay);
        EXPECT_FALSE(bridge.coreDisplayCreateInfoDictionary);
        EXPECT_FALSE(bridge.monitorPanelLoaded);
        // The class is looked up by name whether or not its framework opened.
        const PrivateAPIBridge::CapabilityReport expected{false, false, false, false, false, classDefined};
        EXPECT_EQ(bridge.capabilities(), expected);
    }
}

TEST_F(PrivateAPIBridgeTest, MonitorPanelOpeningWithoutTheClassGivesNoRotation)
{
    world->setMPDisplayClassPresent(false);
    const PrivateAPIBridge bridge;
    // The framework opened, but the missing class alone clears the rotation capability.
    EXPECT_TRUE(bridge.monitorPanelLoaded);
    EXPECT_FALSE(bridge.capabilities().monitorPanelRotationAvailable);
}

// Which library and name the configure-mode entry was taken from shows in the
// world's log of the private call.
TEST_F(PrivateAPIBridgeTest, SearchesCoreGraphicsBeforeSkyLightAndCgsBeforeSlsInEach)
{
    struct Case {
        bool cgExportsCgs, cgExportsSls, slExportsCgs, slExportsSls;
        const char* expectedLibrary; // nullptr: not found
        const char* expectedName;
    };
    // The first exported name wins in this order: CoreGraphics CGS, CoreGraphics SLS, SkyLight
    // CGS, SkyLight SLS.
    const Case cases[] = {
        {true, true, true, true, "CoreGraphics", "CGSConfigureDisplayMode"},
        {false, true, true, true, "CoreGraphics", "SLSConfigureDisplayMode"},
        {false, false, true, true, "SkyLight", "CGSConfigureDisplayMode"},
        {false, false, false, true, "SkyLight", "SLSConfigureDisplayMode"},
        {false, false, false, false, nullptr, nullptr},
    };
    world->addDisplay(coretest::externalMonitor(5));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cgExportsCgs << c.cgExportsSls << c.slExportsCgs << c.slExportsSls);
        world->setSymbolExported(Framework::CoreGraphics, QStringLiteral("CGSConfigureDisplayMode"), c.cgExportsCgs);
        world->setSymbolExported(Framework::CoreGraphics, QStringLiteral("SLSConfigureDisplayMode"), c.cgExportsSls);
        world->setSymbolExported(Framework::SkyLight, QStringLiteral("CGSConfigureDisplayMode"), c.slExportsCgs);
        world->setSymbolExported(Framework::SkyLight, QStringLiteral("SLSConfigureDisplayMode"), c.slExportsSls);
        const PrivateAPIBridge bridge;
        if (!c.expectedLibrary) {
            EXPECT_FALSE(bridge.cgsConfigureDisplayMode);
            EXPECT_FALSE(bridge.capabilities().cgsConfigureModeAvailable);
            continue;
        }
        ASSERT_TRUE(bridge.cgsConfigureDisplayMode);
        world->clearCallLog();
        // The private configure call takes an open configuration, so one is begun here and
        // cancelled afterwards, leaving no change applied.
        platform::cg::CGDisplayConfigRef config = 0;
        ASSERT_EQ(platform::cg::CGBeginDisplayConfiguration(&config), 0);
        bridge.cgsConfigureDisplayMode(config, 5, 1);
        platform::cg::CGCancelDisplayConfiguration(config);
        bool seen = false;
        for (const sim::CallRecord& call : world->callLog()) {
            // Picks the private call's log entry and excludes any public CGConfigure call.
            if (call.name.contains(QLatin1String("ConfigureDisplayMode")) && !call.name.startsWith(QLatin1String("CGConfigure"))) {
                seen = true;
                EXPECT_TRUE(call.note.contains(QLatin1String(c.expectedLibrary))) << call.toString().toStdString();
                // The expected name may appear in the entry's note or as the logged call name
                // itself.
                EXPECT_TRUE(call.note.contains(QLatin1String(c.expectedName)) ||
                            call.name.contains(QLatin1String(c.expectedName)))
                    << call.toString().toStdString();
            }
        }
        EXPECT_TRUE(seen);
    }
}

TEST_F(PrivateAPIBridgeTest, NeverSearchesASymbolOutsideItsOwnFramework)
{
    world->setFrameworkOpens(Framework::DisplayServices, false);
    world->setFrameworkOpens(Framework::CoreDisplay, false);
    // Brightness and info-dictionary names are planted in other frameworks. The bridge finds
    // neither, because their own frameworks do not open.
    world->setSymbolExported(Framework::CoreGraphics, QStringLiteral("DisplayServicesGetBrightness"), true);
    world->setSymbolExported(Framework::SkyLight, QStringLiteral("CoreDisplay_DisplayCreateInfoDictionary"), true);
    const PrivateAPIBridge bridge;
    EXPECT_FALSE(bridge.displayServicesGetBrightness);
    EXPECT_FALSE(bridge.coreDisplayCreateInfoDictionary);
    // CoreGraphics entries still resolve, so the bridge itself did search.
    EXPECT_TRUE(bridge.cgsGetCurrentDisplayMode);
}

TEST_F(PrivateAPIBridgeTest, CapabilityGroupsNeedEveryMemberWhileSingleEntriesStayUsable)
{
    // Removes one member of the mode group and one member of the brightness group.
    unexportEverywhere(QStringLiteral("GetCurrentDisplayMode"));
    world->setSymbolExported(Framework::DisplayServices, QStringLiteral("DisplayServicesSetBrightness"), false);
    const PrivateAPIBridge bridge;
    const PrivateAPIBridge::CapabilityReport caps = bridge.capabilities();
    EXPECT_FALSE(caps.cgsModesAvailable);
    EXPECT_FALSE(caps.displayServicesAvailable);
    // The configure-mode entry has a capability of its own and stays available.
    EXPECT_TRUE(caps.cgsConfigureModeAvailable);
    EXPECT_TRUE(bridge.cgsGetNumberOfDisplayModes);
    EXPECT_TRUE(bridge.cgsGetDisplayModeDescriptionOfLength);
    ASSERT_TRUE(bridge.displayServicesGetBrightness);

    sim::DisplaySpec panel = coretest::builtInPanel(1);
    panel.brightness.level = 0.25f;
    world->addDisplay(panel);
    float level = -1;
    // A single entry from an incomplete group still works: it reads the panel's 0.25 level.
    EXPECT_EQ(bridge.displayServicesGetBrightness(1, &level), 0);
    EXPECT_FLOAT_EQ(level, 0.25f);
}

TEST_F(PrivateAPIBridgeTest, InfoDictionaryIsOfferedOnlyWhenItIsAStringKeyedDictionary)
{
    namespace cf = platform::cf;
    world->addDisplay(coretest::externalMonitor(5));
    const PrivateAPIBridge bridge;

    // A normal external monitor yields a dictionary with string keys.
    const auto info = bridge.createDisplayInfoDictionary(5);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->isDictionary());
    EXPECT_TRUE(info->contains(QStringLiteral("IODisplayLocation")));

    struct Case {
        const char* what;
        cf::Value answer;
    };
    const Case refused[] = {
        {"null", cf::Value()},
        {"not a dictionary", cf::Value::array({cf::Value::string(QStringLiteral("x"))})},
        {"non-string key",
         cf::Value::dictionary({{cf::Value::string(QStringLiteral("DisplayProductName")), cf::Value::integer(1)},
                                {cf::Value::integer(7), cf::Value::string(QStringLiteral("seven"))}})},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        // coreDisplayOverride replaces what the private call answers, so each malformed shape
        // reaches the bridge's checks.
        world->updateDisplay(5, [&](sim::DisplaySpec& spec) { spec.faults.coreDisplayOverride = c.answer; });
        EXPECT_FALSE(bridge.createDisplayInfoDictionary(5));
    }

    // Without the CoreDisplay export, the wrapper returns nothing even for a valid display.
    world->setSymbolExported(Framework::CoreDisplay, QStringLiteral("CoreDisplay_DisplayCreateInfoDictionary"), false);
    const PrivateAPIBridge withoutCoreDisplay;
    EXPECT_FALSE(withoutCoreDisplay.createDisplayInfoDictionary(5));
}

TEST_F(PrivateAPIBridgeTest, SharedBridgeKeepsWorkingAcrossWorlds)
{
    // shared returns the same instance on every call, and it answers against the current test's
    // world.
    PrivateAPIBridge& shared = PrivateAPIBridge::shared();
    EXPECT_EQ(&shared, &PrivateAPIBridge::shared());
    ASSERT_TRUE(shared.cgsGetNumberOfDisplayModes);
    world->addDisplay(coretest::externalMonitor(5));
    int32_t count = 0;
    EXPECT_EQ(shared.cgsGetNumberOfDisplayModes(5, &count), 0);
    // The external monitor's table has five entries.
    EXPECT_EQ(count, 5);
}

} // namespace
