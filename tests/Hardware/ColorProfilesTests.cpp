// ColorSync profiles of a display: which can be assigned, which is in use, assigning one.
#include "ColorTestSupport.h"

#include "Hardware/ColorService.h"
#include "Platform/ColorSync.h"
#include "Platform/Sim/ColorSyncSim.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using velmora::ColorService;
using velmora::ColorSyncProfileInfo;
namespace cf = platform::cf;
namespace cs = platform::colorsync;

namespace {

// Checks how ColorService lists, reports and assigns ColorSync profiles for one simulated display.
// The fixture registers an installed folder with the sim and keeps a second folder outside it, so
// files written there are seen only through factory, custom or current entries. Tests write ICC
// files with a chosen class, colour space and description, set factory, custom or extra profile
// records under the display's UUID, and compare the names and paths the service returns. The
// listing merges installed profiles with factory entries, lists a shared path once and sorts by
// name without regard to case; the current profile prefers a custom entry over the factory
// default.
class ColorProfilesTest : public colortest::WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        installed = dir.path() + "/installed";
        elsewhere = dir.path() + "/elsewhere";
        QDir().mkpath(installed);
        QDir().mkpath(elsewhere);
        sim::colorsync::setProfileFolders({installed});
        // addDisplay returns the id used by every call below; the display's UUID keys its
        // ColorSync records.
        display = addDisplay(5);
    }

    // Writes an ICC file through the sim with the given class and colour-space signatures and an
    // optional description, and returns its path.
    QString profile(const QString& folder, const QString& file, const QString& cls, const QString& space,
                    const std::optional<QString>& description)
    {
        const QString path = folder + "/" + file;
        EXPECT_TRUE(sim::colorsync::writeProfile(path, cls, space, description)) << path.toStdString();
        return path;
    }
    QString displayProfile(const QString& file, const QString& description)
    {
        // A monitor-class RGB profile in the installed folder, the kind the listing accepts.
        return profile(installed, file, "mntr", "RGB ", description);
    }

    // Builds one factory-profile entry: the file URL and, when given, a mode description that
    // becomes its listed name.
    static cf::Value factoryEntry(const QString& path, const std::optional<QString>& mode = std::nullopt)
    {
        cf::Value::Dictionary d{{cf::Value::string(cs::kColorSyncDeviceProfileURL), cf::Value::url(path)}};
        if (mode)
            d.emplace_back(cf::Value::string(cs::kColorSyncDeviceModeDescription), cf::Value::string(*mode));
        return cf::Value::dictionary(d);
    }

    static std::vector<QString> names(const std::vector<ColorSyncProfileInfo>& list)
    {
        std::vector<QString> out;
        for (const auto& p : list)
            out.push_back(p.name());
        return out;
    }

    QTemporaryDir dir;
    QString installed;
    QString elsewhere;
    uint32_t display = 0;
    ColorService service;
};

} // namespace

TEST_F(ColorProfilesTest, ListsDisplayAndRgbSpaceProfilesSortedByNameWithoutRegardToCase)
{
    const QString apple = displayProfile("b.icc", "apple RGB");
    const QString adobe = displayProfile("a.icc", "Adobe RGB");
    const QString space = profile(installed, "c.icc", "spac", "RGB ", QStringLiteral("Working Space"));
    profile(installed, "printer.icc", "prtr", "RGB ", QStringLiteral("Printer"));
    profile(installed, "cmyk.icc", "spac", "CMYK", QStringLiteral("CMYK Space"));
    profile(installed, "abstract.icc", "abst", "Lab ", QStringLiteral("Abstract"));
    QFile junk(installed + "/broken.icc");
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a profile");
    junk.close();
    // An empty value leaves the display with no factory profiles, so only installed files count.
    sim::colorsync::setFactoryProfiles(uuidOf(display), cf::Value());

    const auto list = service.availableColorProfiles(display);
    // Display-class and RGB working-space profiles are listed; printer, CMYK, abstract Lab and
    // unparsable files are not, and case is ignored, so Adobe sorts before apple.
    EXPECT_EQ(names(list), (std::vector<QString>{"Adobe RGB", "apple RGB", "Working Space"}));
    EXPECT_EQ(list[0], ColorSyncProfileInfo("Adobe RGB", adobe));
    // An entry's id is its path.
    EXPECT_EQ(list[0].id(), adobe);
    EXPECT_EQ(list[2].path(), space);
}

TEST_F(ColorProfilesTest, FactoryProfileThatIsAlsoInstalledIsListedOnceUnderItsModeName)
{
    const QString shared = displayProfile("panel.icc", "Panel Calibrated");
    const QString other = displayProfile("other.icc", "Other");
    // The factory entry points at an installed file, so that file appears once, named by the
    // factory mode rather than its description.
    sim::colorsync::setFactoryProfiles(
        uuidOf(display), cf::makeDictionary({{cs::kColorSyncDeviceDefaultProfileID, cf::Value::string("1")},
                                             {"1", factoryEntry(shared, QStringLiteral("Factory Mode"))}}));
    const auto list = service.availableColorProfiles(display);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], ColorSyncProfileInfo("Factory Mode", shared));
    EXPECT_EQ(list[1], ColorSyncProfileInfo("Other", other));
}

TEST_F(ColorProfilesTest, NamesFallBackToTheDescriptionAndThenTheFileName)
{
    const QString described = profile(elsewhere, "desc.icc", "mntr", "RGB ", QStringLiteral("From Description"));
    const QString bare = profile(elsewhere, "no.desc.icc", "mntr", "RGB ", std::nullopt);
    const QString unreadable = displayProfile("unreadable.icc", "Hidden Name");
    sim::colorsync::setDescriptionUnreadable(unreadable, true);
    // Factory entries without a mode name use the description, else the file name without its last
    // extension, so no.desc.icc is listed as no.desc; the hidden description of unreadable.icc
    // also leaves its file name.
    sim::colorsync::setFactoryProfiles(uuidOf(display),
                                       cf::makeDictionary({{"1", factoryEntry(described)}, {"2", factoryEntry(bare)}}));
    const auto list = service.availableColorProfiles(display);
    EXPECT_EQ(names(list), (std::vector<QString>{"From Description", "no.desc", "unreadable"}));
}

TEST_F(ColorProfilesTest, ValidityFlagOnlyExcludesWhenItIsFalse)
{
    const QString a = displayProfile("a.icc", "A");
    auto info = [](const QString& path, const QString& name, std::optional<cf::Value> valid) {
        cf::Value::Dictionary d{
            {cf::Value::string(cs::kColorSyncProfileURL), cf::Value::url(path)},
            {cf::Value::string(cs::kColorSyncProfileClass), cf::Value::string(cs::kColorSyncSigDisplayClass)},
            {cf::Value::string(cs::kColorSyncProfileDescription), cf::Value::string(name)},
        };
        if (valid)
            d.emplace_back(cf::Value::string(cs::kColorSyncProfileIsValid), *valid);
        return cf::Value::dictionary(d);
    };
    // Extra records as the profile iteration reports them: only the boolean false drops an entry,
    // a missing flag or the integer 0 keeps it, the duplicate of a is listed once as A, and each
    // malformed record is skipped.
    sim::colorsync::setExtraProfileInfos({
        info("/x/invalid.icc", "Invalid", cf::Value::boolean(false)),
        info("/x/nokey.icc", "No Key", std::nullopt),
        info("/x/number.icc", "Zero Number", cf::Value::integer(0)),
        info(a, "Duplicate", std::nullopt),
        // malformed entries: no class, no URL, not a dictionary, a non-string key
        cf::makeDictionary({{cs::kColorSyncProfileURL, cf::Value::url("/x/noclass.icc")}}),
        cf::makeDictionary({{cs::kColorSyncProfileClass, cf::Value::string("mntr")}}),
        cf::Value::string("junk"),
        cf::Value::dictionary({{cf::Value::integer(1), cf::Value::string("x")}}),
    });
    sim::colorsync::setFactoryProfiles(uuidOf(display), cf::Value());
    EXPECT_EQ(names(service.availableColorProfiles(display)), (std::vector<QString>{"A", "No Key", "Zero Number"}));
}

TEST_F(ColorProfilesTest, CurrentProfileIsListedEvenOutsideTheInstalledFolders)
{
    displayProfile("m.icc", "Middle");
    displayProfile("z.icc", "Zeta");
    // A printer CMYK file outside the installed folders, which the listing would skip on its own.
    const QString custom = profile(elsewhere, "custom.icc", "prtr", "CMYK", QStringLiteral("Custom Choice"));
    // The name passed in is not kept; the current profile takes its name from the file's
    // description.
    ASSERT_TRUE(service.setColorProfile(ColorSyncProfileInfo("ignored", custom), display));

    EXPECT_EQ(service.currentColorProfile(display), ColorSyncProfileInfo("Custom Choice", custom));
    const auto list = service.availableColorProfiles(display);
    // The current profile joins the list despite its class and folder; sRGB, which this test did
    // not write, is listed too, as the factory profiles are not replaced here.
    EXPECT_EQ(names(list), (std::vector<QString>{"Custom Choice", "Middle", "sRGB", "Zeta"}));
}

TEST_F(ColorProfilesTest, CurrentProfilePrefersCustomThenTheFactoryDefault)
{
    const QString one = displayProfile("one.icc", "One");
    const QString two = displayProfile("two.icc", "Two");
    const QUuid uuid = uuidOf(display);

    // No default ID in the factory profiles: "1" is looked up.
    sim::colorsync::setFactoryProfiles(uuid, cf::makeDictionary({{"2", factoryEntry(two)}, {"1", factoryEntry(one)}}));
    EXPECT_EQ(service.currentColorProfile(display)->path(), one);

    sim::colorsync::setFactoryProfiles(uuid, cf::makeDictionary({{cs::kColorSyncDeviceDefaultProfileID, cf::Value::string("2")},
                                                                 {"1", factoryEntry(one)},
                                                                 {"2", factoryEntry(two)}}));
    // An explicit default ID picks that entry.
    EXPECT_EQ(service.currentColorProfile(display)->path(), two);

    // Without an entry under the default ID, the first dictionary counts, URL or not.
    sim::colorsync::setFactoryProfiles(uuid, cf::makeDictionary({{"7", cf::makeDictionary({})}, {"8", factoryEntry(two)}}));
    EXPECT_EQ(service.currentColorProfile(display), std::nullopt);

    // A custom entry wins over the factory default; the entry under 9 is not a URL and is skipped,
    // so the URL under 5 is used.
    sim::colorsync::setDeviceRecord(
        uuid, cf::makeDictionary({{cs::kColorSyncFactoryProfiles, cf::makeDictionary({{"1", factoryEntry(one)}})},
                                  {cs::kColorSyncCustomProfiles,
                                   cf::makeDictionary({{"9", cf::Value::string("not a URL")}, {"5", cf::Value::url(two)}})}}));
    EXPECT_EQ(service.currentColorProfile(display), ColorSyncProfileInfo("Two", two));
}

TEST_F(ColorProfilesTest, MissingOrMalformedRecordsShrinkTheAnswer)
{
    const QString a = displayProfile("a.icc", "A");
    const QUuid uuid = uuidOf(display);
    // No record, a non-dictionary, factory profiles of the wrong type, and factory entries that
    // are not dictionaries or have no URL all give no current profile, while the installed file is
    // still listed.
    for (const cf::Value& record :
         {cf::Value(), cf::Value::string("junk"), cf::makeDictionary({{cs::kColorSyncFactoryProfiles, cf::Value::integer(3)}}),
          cf::makeDictionary({{cs::kColorSyncFactoryProfiles,
                               cf::makeDictionary({{"1", cf::Value::string("x")}, {"2", cf::makeDictionary({})}})}})}) {
        sim::colorsync::setDeviceRecord(uuid, record);
        EXPECT_EQ(service.currentColorProfile(display), std::nullopt);
        EXPECT_EQ(service.availableColorProfiles(display), (std::vector<ColorSyncProfileInfo>{{"A", a}}));
    }

    // With no UUID there is no ColorSync record to read or write: listing keeps the installed file
    // and assignment fails.
    world->updateDisplay(display, [](sim::DisplaySpec& s) { s.uuid.reset(); });
    EXPECT_EQ(service.availableColorProfiles(display), (std::vector<ColorSyncProfileInfo>{{"A", a}}));
    EXPECT_EQ(service.currentColorProfile(display), std::nullopt);
    EXPECT_FALSE(service.setColorProfile(ColorSyncProfileInfo("A", a), display));
}

TEST_F(ColorProfilesTest, PlainIterationRunsOnlyWhenTheCachedOneFoundNothing)
{
    displayProfile("a.icc", "A");
    sim::colorsync::setFactoryProfiles(uuidOf(display), cf::Value());
    // The first listing runs one iteration with options and no plain one.
    service.availableColorProfiles(display);
    EXPECT_EQ(sim::colorsync::iterationsWithOptions(), 1);
    EXPECT_EQ(sim::colorsync::iterationsWithoutOptions(), 0);

    // When the iteration with options finds nothing, the plain iteration runs as a fallback.
    sim::colorsync::setOptionsIterationYieldsNothing(true);
    EXPECT_EQ(names(service.availableColorProfiles(display)), (std::vector<QString>{"A"}));
    EXPECT_EQ(sim::colorsync::iterationsWithoutOptions(), 1);

    // A factory profile counts as found: no second iteration.
    const QString f = profile(elsewhere, "f.icc", "mntr", "RGB ", QStringLiteral("F"));
    sim::colorsync::setFactoryProfiles(uuidOf(display), cf::makeDictionary({{"1", factoryEntry(f)}}));
    EXPECT_EQ(names(service.availableColorProfiles(display)), (std::vector<QString>{"F"}));
    EXPECT_EQ(sim::colorsync::iterationsWithoutOptions(), 1);
}

TEST_F(ColorProfilesTest, AssigningNeedsAnExistingFileAndColorSyncsConsent)
{
    const QString a = displayProfile("a.icc", "A");
    // A missing file and an empty path are both refused before anything is stored.
    EXPECT_FALSE(service.setColorProfile(ColorSyncProfileInfo("gone", elsewhere + "/missing.icc"), display));
    EXPECT_FALSE(service.setColorProfile(ColorSyncProfileInfo("empty", QString()), display));
    EXPECT_TRUE(sim::colorsync::customProfiles(uuidOf(display)).empty());

    // ColorSync itself declines the custom profiles; passing nullopt afterwards clears that
    // override.
    sim::colorsync::setCustomProfilesAnswer(false);
    EXPECT_FALSE(service.setColorProfile(ColorSyncProfileInfo("A", a), display));
    sim::colorsync::setCustomProfilesAnswer(std::nullopt);

    EXPECT_TRUE(service.setColorProfile(ColorSyncProfileInfo("A", a), display));
    // The assignment is stored as one custom entry under the default-profile key.
    EXPECT_EQ(sim::colorsync::customProfiles(uuidOf(display)),
              (std::vector<std::pair<QString, QString>>{{cs::kColorSyncDeviceDefaultProfileID, a}}));
    EXPECT_EQ(service.currentColorProfile(display), ColorSyncProfileInfo("A", a));
}

TEST_F(ColorProfilesTest, AssignmentOutlivesTheProcess)
{
    const QString a = displayProfile("a.icc", "A");
    const QString stateFile = dir.path() + "/state.json";
    // The sim keeps its state in this file so a later world can load it.
    world->enablePersistence(stateFile);
    const QUuid uuid = uuidOf(display);
    ASSERT_TRUE(service.setColorProfile(ColorSyncProfileInfo("A", a), display));

    // A later process: a new world over the same state file.
    auto next = sim::World::createEmpty();
    sim::DisplaySpec spec = *world->display(display);
    next->addDisplay(spec);
    next->enablePersistence(stateFile);
    // The new world takes over the sim's calls and the fixture's world pointer.
    sim::World::install(next);
    world = next;
    sim::colorsync::setProfileFolders({installed});
    ColorService later;
    EXPECT_EQ(later.currentColorProfile(display), ColorSyncProfileInfo("A", a));
    // The custom entry comes from the state file and was not added a second time.
    EXPECT_EQ(sim::colorsync::customProfiles(uuid).size(), 1u);
}

TEST_F(ColorProfilesTest, SystemProfilesAreReadFromTheirFiles)
{
    if (!QFile::exists(sim::colorsync::defaultFactoryProfilePath()))
        GTEST_SKIP() << "the system's ICC profiles are not installed";
    // Points the listing at the system's ICC folder, so names come from the real files'
    // descriptions.
    sim::colorsync::setProfileFolders({"/usr/share/color/icc"});
    const auto list = service.availableColorProfiles(display);
    const auto n = names(list);
    auto has = [&](const QString& name) { return std::find(n.begin(), n.end(), name) != n.end(); };
    EXPECT_TRUE(has("sRGB"));
    EXPECT_TRUE(has("Compatible with Adobe RGB (1998)"));
    EXPECT_FALSE(has("CineLogCurve")); // abstract
    EXPECT_FALSE(has("ITULab"));       // Lab colour space
    EXPECT_EQ(std::count(n.begin(), n.end(), QString("sRGB")), 1); // factory and installed: once
    // With factory profiles left as the sim set them, sRGB is the display's current profile.
    EXPECT_EQ(service.currentColorProfile(display)->name(), "sRGB");
}
