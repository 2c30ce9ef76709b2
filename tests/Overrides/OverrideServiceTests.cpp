/*
 * Tests OverrideService. It derives a display override path from the vendor and product IDs, picks
 * scale resolutions by aspect ratio, and encodes them into an XML property list. It installs and
 * removes that file through an osascript shell step that runs with administrator privileges, and
 * it exports EDID bytes. Path, scale and plist tests need no setup. Generated property lists are
 * parsed with Python and, when present, with libplist, and the two readings must agree. Install,
 * removal and EDID tests run in a simulated world (SimWorldTest), where osascript and the system
 * folder are shims rooted in a temporary folder. One test drives the osascript shim directly to
 * show that it refuses commands the installer never issues.
 */
#include "ExternalChecks.h"
#include "SimWorldFixture.h"

#include "Core/PrivateAPIBridge.h"
#include "Overrides/OverrideService.h"
#include "Platform/FileManager.h"
#include "Platform/Process.h"
#include "Platform/Sim/OsascriptSim.h"
#include "Platform/Sim/World.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
struct OverrideServiceTestAccess {
    // Gives the tests a static wrapper around OverrideService::encodeScaleResolution.
    static QByteArray encode(const HiDPIScaleSpec& s) { return OverrideService::encodeScaleResolution(s); }
};
} // namespace velmora

using namespace velmora;

namespace {

// Builds a display with id 2, the given vendor and product IDs, and bounds at the origin with the
// given size. The defaults give a 2560 x 1440 panel.
DisplayInfo display(uint32_t vendor, uint32_t product, double w = 2560, double h = 1440,
                    const QString& name = QStringLiteral("Studio Monitor"))
{
    DisplayInfo d;
    d.id = 2;
    d.vendorID = vendor;
    d.productID = product;
    d.name = name;
    d.bounds = {{0, 0}, {w, h}};
    return d;
}

using Scales = std::vector<HiDPIScaleSpec>;

// Skips the current test when the program is not found. The name must be a string literal, because
// it is joined to the message by adjacent literals.
#define SKIP_WITHOUT(program)                                                                                      \
    if (externalcheck::tool(program).isEmpty())                                                                    \
    GTEST_SKIP() << program " is not installed (CI installs it)"

// The property list as Python reads it; fails the test when it does not parse.
QJsonObject parsed(const QByteArray& plist)
{
    // An empty optional means python3 is missing, and a false ok means the text did not parse. On
    // either failure the test is failed and an empty object is returned, so callers' lookups yield
    // default values. libplist is compared only when it is available.
    bool ok = false;
    QString error;
    const auto json = externalcheck::parsePlistWithPython(plist, &ok, &error);
    EXPECT_TRUE(json.has_value()) << "python3 missing";
    EXPECT_TRUE(ok) << error.toStdString() << "\n" << plist.toStdString();
    const auto viaLibplist = externalcheck::parsePlistWithLibplist(plist);
    if (viaLibplist) {
        EXPECT_EQ(*viaLibplist, json.value_or(QJsonObject())) << "libplist reads it differently";
    }
    return json.value_or(QJsonObject());
}

// ------------------------------------------------------------------ paths and scales

TEST(OverridePaths, LowerCaseHexWithoutPrefixOrPadding)
{
    OverrideService s;
    // Hex digits are lower case, with no 0x prefix and no zero padding: 0x5AC gives "5ac", and a
    // vendor of 0 gives "0".
    EXPECT_EQ(s.overrideDirectoryPath(display(0x5AC, 0x1001)),
              QStringLiteral("/Library/Displays/Contents/Resources/Overrides/DisplayVendorID-5ac"));
    EXPECT_EQ(s.overridePlistPath(display(0x5AC, 0x1001)),
              QStringLiteral("/Library/Displays/Contents/Resources/Overrides/DisplayVendorID-5ac/DisplayProductID-1001"));
    EXPECT_EQ(s.overridePlistPath(display(0, 0xAB)),
              QStringLiteral("/Library/Displays/Contents/Resources/Overrides/DisplayVendorID-0/DisplayProductID-ab"));
}

TEST(OverrideScales, RecommendedListsFollowTheAspectRatio)
{
    // Each list puts the HiDPI entries first, largest first, then the plain ones.
    const Scales s169{{5120, 2880, true}, {3840, 2160, true}, {3200, 1800, true}, {2560, 1440, true},
                      {3840, 2160, false}, {2560, 1440, false}, {1920, 1080, false}};
    const Scales s1610{{5120, 3200, true}, {3840, 2400, true}, {3360, 2100, true},
                       {2560, 1600, true}, {2560, 1600, false}, {1920, 1200, false}};
    const Scales s219{{5120, 2160, true}, {3840, 1600, true}, {3440, 1440, true}, {3440, 1440, false},
                      {2560, 1080, false}};
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double w, h;
        Scales expected;
    };
    // Sizes are raised to at least 1280 x 720, and values that are not finite count as zero. So
    // 1024 x 768 becomes 1280 x 768, which takes the 16:10 list, and NaN by infinity becomes 1280
    // x 720, which takes 16:9. A ratio matching none of the three lists gets entries scaled from
    // the panel itself: 1600 x 1200 gives 3200 x 2400, 2400 x 1800 and 1600 x 1200 as HiDPI, plus
    // 1600 x 1200 plain.
    const Case cases[] = {
        {1920, 1080, s169},
        {1440, 900, s1610},
        {3440, 1440, s219},
        {1024, 768, s1610}, // 1280 x 768 after the floor
        {1600, 1200, {{3200, 2400, true}, {2400, 1800, true}, {1600, 1200, true}, {1600, 1200, false}}},
        {1280, 1024, {{2560, 2048, true}, {1920, 1536, true}, {1280, 1024, true}, {1280, 1024, false}}},
        {nan, inf, s169}, // not finite: like zero, so 1280 x 720
        {1280.9, 720.9, s169},
    };
    OverrideService s;
    for (const Case& c : cases)
        EXPECT_EQ(s.recommendedScales(display(1, 1, c.w, c.h)), c.expected) << c.w << "x" << c.h;
}

TEST(OverrideScales, EntriesAreBigEndianWithAHiDPIFlag)
{
    // Width and height are 32-bit big-endian: 2560 is 00000a00 and 1440 is 000005a0. A HiDPI entry
    // adds 00000001, while a plain entry stops after eight bytes.
    EXPECT_EQ(OverrideServiceTestAccess::encode({2560, 1440, true}).toHex(), QByteArray("00000a00000005a000000001"));
    EXPECT_EQ(OverrideServiceTestAccess::encode({1920, 1080, false}).toHex(), QByteArray("0000078000000438"));
}

// ------------------------------------------------------------------ property lists

TEST(OverridePlist, KeepsTheFirstOfEachValidScaleInOrder)
{
    SKIP_WITHOUT("python3");
    OverrideService s;
    // The input holds a duplicate, a zero width, a negative width and a width of 2^32, which does
    // not fit a 32-bit field. Only the first {2560, 1440, true} and the {2560, 1440, false}
    // survive, in input order.
    const QByteArray data = s.generateOverridePlistData(
        display(0x10AC, 0xA0C4), {{2560, 1440, true}, {0, 900, false}, {2560, 1440, true}, {2560, 1440, false},
                                  {-5, 10, true}, {int64_t(1) << 32, 10, false}},
        std::nullopt);
    const QJsonObject p = parsed(data);
    // Exactly four keys: the two IDs, the product name and scale-resolutions.
    EXPECT_EQ(p.size(), 4);
    EXPECT_EQ(p.value(QStringLiteral("DisplayVendorID")).toInt(), 0x10AC);
    EXPECT_EQ(p.value(QStringLiteral("DisplayProductID")).toInt(), 0xA0C4);
    EXPECT_EQ(p.value(QStringLiteral("DisplayProductName")).toString(), QStringLiteral("Studio Monitor"));
    EXPECT_EQ(p.value(QStringLiteral("scale-resolutions")).toArray(),
              (QJsonArray{QStringLiteral("00000a00000005a000000001"), QStringLiteral("00000a00000005a0")}));
    EXPECT_TRUE(data.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist"));
}

TEST(OverridePlist, EmptyCustomListFallsBackToTheRecommendedOne)
{
    SKIP_WITHOUT("python3");
    OverrideService s;
    const DisplayInfo d = display(0x10AC, 1, 1920, 1080);
    // An empty custom list is replaced by recommendedScales, and the output is the same byte for
    // byte.
    EXPECT_EQ(s.generateOverridePlistData(d, {}, std::nullopt),
              s.generateOverridePlistData(d, s.recommendedScales(d), std::nullopt));
    // Seven is the length of the 16:9 list that 1920 x 1080 receives.
    EXPECT_EQ(parsed(s.generateOverridePlistData(d, {}, std::nullopt))
                  .value(QStringLiteral("scale-resolutions"))
                  .toArray()
                  .size(),
              7);
    // Nothing valid to offer: an empty array, still a valid file.
    EXPECT_TRUE(parsed(s.generateOverridePlistData(d, {{0, 0, false}}, std::nullopt))
                    .value(QStringLiteral("scale-resolutions"))
                    .toArray()
                    .isEmpty());
}

TEST(OverridePlist, NamesAreTrimmedAndCarriedExactly)
{
    SKIP_WITHOUT("python3");
    OverrideService s;
    struct Case {
        QString displayName;
        std::optional<QString> customName;
        QString stored;
    };
    // Quotes, backslash, shell substitutions, XML and CDATA markup, CR, LF, tab and non-ASCII text
    // must all come back unchanged after parsing.
    const QString hostile = QStringLiteral("a\"b'c\\d $HOME `id` & <x> ]]> e\r\nf\tg 显示器");
    // A custom name is trimmed. A custom name that is blank after trimming falls back to the
    // display's name, as does no custom name at all.
    const Case cases[] = {
        {QStringLiteral("Panel"), QStringLiteral("  Desk \n"), QStringLiteral("Desk")},
        {QStringLiteral("Panel"), QStringLiteral(" \n\t "), QStringLiteral("Panel")},
        {QStringLiteral("Panel"), std::nullopt, QStringLiteral("Panel")},
        {QStringLiteral("Panel"), hostile, hostile},
        {hostile, std::nullopt, hostile},
    };
    for (const Case& c : cases) {
        const QJsonObject p = parsed(s.generateOverridePlistData(display(1, 2, 1920, 1080, c.displayName), {}, c.customName));
        EXPECT_EQ(p.value(QStringLiteral("DisplayProductName")).toString(), c.stored);
    }
}

TEST(OverridePlist, RefusesWhatItCannotWrite)
{
    OverrideService s;
    // Both IDs zero: refused; one of them is enough.
    try {
        // Only both IDs being zero is refused; a zero vendor with a non-zero product still
        // generates.
        s.generateOverridePlistData(display(0, 0), {}, std::nullopt);
        FAIL() << "no error";
    } catch (const OverrideError& e) {
        EXPECT_EQ(e, OverrideError::invalidDisplayIdentifiers());
        // The exact localized description is fixed by the test.
        EXPECT_EQ(e.errorDescription(), QStringLiteral("无法生成显示覆盖配置：缺少有效的 VendorID 或 ProductID。"));
    }
    EXPECT_NO_THROW(s.generateOverridePlistData(display(0, 0x1001), {}, std::nullopt));

    // Characters XML 1.0 cannot carry, in the custom name or the display's own.
    const QString controls[] = {QStringLiteral("bad\x01name"), QString(QChar(0xFFFE)), QString(QChar(0xD800)) + u'x'};
    for (const QString& name : controls) {
        for (bool custom : {true, false}) {
            try {
                // When custom is true, the display name is a plain "ok", so only the custom name
                // can cause the refusal.
                s.generateOverridePlistData(display(1, 2, 1920, 1080, custom ? QStringLiteral("ok") : name), {},
                                            custom ? std::optional<QString>(name) : std::nullopt);
                ADD_FAILURE() << "accepted an invalid name";
            } catch (const OverrideError& e) {
                EXPECT_EQ(e.errorCase(), OverrideError::Case::plistSerializationFailed);
                EXPECT_TRUE(e.errorDescription().startsWith(QStringLiteral("生成显示覆盖 Plist 失败：")));
            }
        }
    }
}

// ------------------------------------------------------------------ install and removal

class OverrideInstallTest : public SimWorldTest {
protected:
    // Points TMPDIR at a folder whose name contains a single quote, double quotes, a backslash, a
    // command substitution and backticks. The installer's staging path must therefore survive both
    // the AppleScript string quoting and the shell quoting. TearDown puts the previous value back
    // so later tests are unaffected.
    void SetUp() override
    {
        SimWorldTest::SetUp();
        previousTmp = qgetenv("TMPDIR");
        // A temporary folder whose name needs both quoting layers.
        tmpRoot = std::make_unique<QTemporaryDir>();
        tmp = tmpRoot->filePath(QStringLiteral("it's \"odd\" \\ $(echo x) `y`"));
        QDir().mkpath(tmp);
        qputenv("TMPDIR", tmp.toLocal8Bit());
    }
    void TearDown() override
    {
        qputenv("TMPDIR", previousTmp);
        SimWorldTest::TearDown();
    }
    // Maps the real override path to where the simulated system folder keeps it.
    QString installed(const DisplayInfo& d) { return sim::systemPath(world(), service.overridePlistPath(d)); }
    // Files only, hidden ones included, so a leftover staging file would appear here.
    QStringList temporaryFiles() { return QDir(tmp).entryList(QDir::Files | QDir::Hidden); }
    static QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QByteArray previousTmp;
    std::unique_ptr<QTemporaryDir> tmpRoot;
    QString tmp;
    OverrideService service;
};

TEST_F(OverrideInstallTest, InstallsThroughTheAdministratorsShellAndRemovesTheTemporaryFile)
{
    // Both names carry shell and XML metacharacters. The installed bytes must equal what
    // generateOverridePlistData returns, so nothing is altered on the way through the shell step.
    const DisplayInfo d = display(0x10AC, 0xA0C4, 2560, 1440, QStringLiteral("x'; rm -rf ~; echo \"$(id)\" `id` \\"));
    EXPECT_FALSE(service.isOverrideInstalled(d));
    service.installOverride(d, {}, QStringLiteral("Desk & <Co> \"quoted\" $PATH"));
    EXPECT_TRUE(service.isOverrideInstalled(d));
    const QString file = installed(d);
    EXPECT_EQ(read(file), service.generateOverridePlistData(d, {}, QStringLiteral("Desk & <Co> \"quoted\" $PATH")));
    // Masked to permission bits, the mode must be exactly 0644.
    EXPECT_EQ(QFileInfo(file).permissions() & 0x0FFF,
              QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    EXPECT_EQ(sim::recordedOwner(world(), service.overridePlistPath(d)), QStringLiteral("root:wheel"));
    // The staging file in TMPDIR is removed after a successful install.
    EXPECT_TRUE(temporaryFiles().isEmpty());
    // Unlike the plist tests, this one only drops the Python check when python3 is missing instead
    // of skipping the whole test.
    if (!externalcheck::tool("python3").isEmpty()) {
        EXPECT_EQ(parsed(read(file)).value(QStringLiteral("DisplayProductName")).toString(),
                  QStringLiteral("Desk & <Co> \"quoted\" $PATH"));
    }

    // Installing again replaces the file.
    service.installOverride(d, {{1920, 1080, false}}, std::nullopt);
    EXPECT_EQ(read(file), service.generateOverridePlistData(d, {{1920, 1080, false}}, std::nullopt));
}

TEST_F(OverrideInstallTest, FailuresOfTheAdministratorStepAreReported)
{
    const DisplayInfo d = display(0x10AC, 0xA0C4);
    struct Case {
        const char* what;
        std::function<void()> arrange;
        QString message;
    };
    // The cases are a cancelled prompt, an osascript that cannot start, standard error that is not
    // UTF-8 (the message falls back to the exit status), and a megabyte of standard error (kept
    // whole, without the trailing newline). Each must surface as installationFailed.
    const Case cases[] = {
        {"prompt cancelled", [&] { sim::setAdministratorApproval(world(), false); },
         QStringLiteral("execution error: User canceled. (-128)")},
        {"runner missing", [&] { sim::setOsascriptStartable(world(), false); },
         QStringLiteral("The file \u201Cosascript\u201D doesn\u2019t exist.")},
        {"standard error not UTF-8",
         [&] { sim::setOsascriptScriptedAnswer(world(), std::make_pair(3, QByteArray("\xff\xfe broken"))); },
         QStringLiteral("exit status 3")},
        {"a megabyte of standard error",
         [&] { sim::setOsascriptScriptedAnswer(world(), std::make_pair(1, QByteArray(1 << 20, 'e') + "\n")); },
         QString(1 << 20, u'e')},
    };
    for (const Case& c : cases) {
        // All three simulated settings are reset before each case, so one case's setting never
        // carries into the next.
        sim::setAdministratorApproval(world(), true);
        sim::setOsascriptStartable(world(), true);
        sim::setOsascriptScriptedAnswer(world(), std::nullopt);
        c.arrange();
        try {
            service.installOverride(d, {}, std::nullopt);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const OverrideError& e) {
            EXPECT_EQ(e.errorCase(), OverrideError::Case::installationFailed) << c.what;
            // The message may carry a prefix, so only its end is compared. On failure the output
            // is cut to 200 characters.
            EXPECT_TRUE(e.message().value_or(QString()).endsWith(c.message))
                << c.what << ": " << e.message().value_or(QString()).left(200).toStdString();
        }
        // A failed install leaves neither the installed file nor the staging file behind.
        EXPECT_FALSE(service.isOverrideInstalled(d)) << c.what;
        EXPECT_TRUE(temporaryFiles().isEmpty()) << c.what;
    }
}

TEST_F(OverrideInstallTest, AnUnwritableTemporaryFolderPassesTheFileSystemErrorOn)
{
    // A folder nobody can create files in, not even the superuser.
    qputenv("TMPDIR", "/proc");
    // Staging fails before osascript runs, and the file system's NSError passes through as it is,
    // not wrapped in an OverrideError.
    EXPECT_THROW(service.installOverride(display(1, 2), {}, std::nullopt), platform::foundation::NSError);
    EXPECT_EQ(world().callCount(QStringLiteral("osascript")), 0);
}

TEST_F(OverrideInstallTest, RemovalLeavesOtherProductsAndTheirFolder)
{
    const DisplayInfo a = display(0x10AC, 0xA0C4);
    const DisplayInfo b = display(0x10AC, 0xA0C5);
    // With nothing installed, removal returns without starting osascript.
    service.uninstallOverride(a); // nothing installed: nothing runs
    EXPECT_EQ(world().callCount(QStringLiteral("osascript")), 0);

    service.installOverride(a, {}, std::nullopt);
    service.installOverride(b, {}, std::nullopt);
    // Removing one product leaves the other product and the shared vendor folder. Removing the
    // last one takes the vendor folder with it.
    service.uninstallOverride(a);
    EXPECT_FALSE(service.isOverrideInstalled(a));
    EXPECT_TRUE(service.isOverrideInstalled(b));
    service.uninstallOverride(b);
    EXPECT_FALSE(platform::foundation::fileExists(service.overrideDirectoryPath(b)));
}

TEST_F(OverrideInstallTest, RemovalThatLeavesTheFileIsAFailure)
{
    const DisplayInfo d = display(0x10AC, 0xA0C4);
    // A folder where the file should be: rm -f cannot remove it.
    ASSERT_TRUE(QDir().mkpath(installed(d) + QStringLiteral("/inner")));
    // isOverrideInstalled reports true for a folder at the path, so it checks only that something
    // exists there.
    EXPECT_TRUE(service.isOverrideInstalled(d));
    try {
        service.uninstallOverride(d);
        FAIL() << "no error";
    } catch (const OverrideError& e) {
        // The removal step runs but the path still exists afterwards, and that is reported as
        // removalFailed.
        EXPECT_EQ(e.errorCase(), OverrideError::Case::removalFailed);
        EXPECT_TRUE(e.errorDescription().startsWith(QStringLiteral("卸载显示覆盖配置失败：")));
    }

    // A cancelled prompt during removal.
    QDir(installed(d)).removeRecursively();
    service.installOverride(d, {}, std::nullopt);
    sim::setAdministratorApproval(world(), false);
    EXPECT_THROW(service.uninstallOverride(d), OverrideError);
    EXPECT_TRUE(service.isOverrideInstalled(d));
}

TEST_F(OverrideInstallTest, TheShimsNeverTouchAnythingOutsideTheSystemFolder)
{
    // What a command line built from outside text could do, had the quoting failed.
    const QString victim = tmpRoot->filePath(QStringLiteral("victim"));
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // A folder outside with a file of its own, and a file of the same name to copy over it.
    const QString outside = tmpRoot->filePath(QStringLiteral("outside"));
    const QString secret = outside + QStringLiteral("/secret.txt");
    const QString payload = tmpRoot->filePath(QStringLiteral("payload/secret.txt"));
    // ASSERT_TRUE inside this lambda returns only from the lambda.
    auto write = [](const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    };
    write(secret, "secret");
    write(payload, "payload");
    // The mode is recorded so that a chmod reaching the secret file through a link would be
    // caught.
    const QFileDevice::Permissions secretMode = QFile::permissions(secret);
    // "/Library/../.." leads from the system folder to the folder that holds it.
    const QString root = sim::systemRootFolder(world());
    const QString above = QFileInfo(root).absolutePath();
    const QString escapeName = QFileInfo(root).fileName() + QStringLiteral("-escaped");
    const QString escaped = above + QLatin1Char('/') + escapeName;
    const QString made = tmpRoot->filePath(QStringLiteral("made"));
    // Single-quotes a path for the shell, turning each inner ' into '"'"' (end quote, a
    // double-quoted quote, reopen). For example, it's becomes 'it'"'"'s'.
    auto q = [](QString path) { return QLatin1Char('\'') + path.replace(QLatin1Char('\''), QStringLiteral("'\"'\"'")) + QLatin1Char('\''); };
    // A source of the installer's own kind: a file of its name pattern in the temporary folder.
    const QString staged = tmp + QStringLiteral("/velmora-override-0A1B2C3D-4E5F-6789-ABCD-EF0123456789.plist");
    write(staged, "payload");
    const QString lowerCaseName = tmp + QStringLiteral("/velmora-override-0a1b2c3d-4e5f-6789-abcd-ef0123456789.plist");
    const QString elsewhere = tmpRoot->filePath(QFileInfo(staged).fileName());
    // A file the installer's shape cannot hide: it leads elsewhere or shares its content.
    auto stageAs = [&](const QString& target, int (*how)(const char*, const char*)) {
        return [&staged, target, how] {
            QFile::remove(staged);
            ASSERT_EQ(how(target.toLocal8Bit().constData(), staged.toLocal8Bit().constData()), 0) << target.toStdString();
        };
    };
    // A FIFO as the source, which a copy could wait on forever.
    auto stageFifo = [&staged] {
        QFile::remove(staged);
        ASSERT_EQ(::mkfifo(staged.toLocal8Bit().constData(), 0600), 0);
    };
    // A plain file in the system folder with the installer's mode, for chmod and chown.
    auto plainFile = [&root] {
        QDir().mkpath(root + QStringLiteral("/Library"));
        QFile file(root + QStringLiteral("/Library/f"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        ASSERT_EQ(::chmod(QFile::encodeName(file.fileName()).constData(), 0644), 0);
    };
    // Should a copy ever read an endless file again, it ends at this size instead of filling the disk.
    struct FileSizeLimit {
        rlimit previous{};
        FileSizeLimit()
        {
            ::getrlimit(RLIMIT_FSIZE, &previous);
            rlimit lowered = previous;
            // Caps the file size at 64 << 20 = 67,108,864 bytes, or keeps a lower existing limit.
            // The destructor restores the previous limit when the test ends.
            lowered.rlim_cur = std::min<rlim_t>(previous.rlim_cur, rlim_t(64) << 20);
            ::setrlimit(RLIMIT_FSIZE, &lowered);
        }
        ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &previous); }
    } sizeLimit;
    // Links put into the system folder beforehand (by anyone but the administrator).
    const QString overrides = QStringLiteral("/Library/Displays/Contents/Resources/Overrides");
    // Puts a symbolic or hard link to target at a system path, to be run before the case.
    auto plant = [&](const QString& systemPath, const QString& target, bool hard = false) {
        return [&root, systemPath, target, hard] {
            const QString at = root + systemPath;
            QDir().mkpath(QFileInfo(at).absolutePath());
            ASSERT_EQ((hard ? ::link : ::symlink)(target.toLocal8Bit().constData(), at.toLocal8Bit().constData()), 0)
                << at.toStdString();
        };
    };

    struct Case {
        QString command;
        std::function<void()> before = {};
    };
    const Case cases[] = {
        {QStringLiteral("rm -f ") + q(victim)},
        {QStringLiteral("mkdir -p '/Library/../../") + escapeName + QStringLiteral("'")},
        {QStringLiteral("mkdir -p /Library/x/../../../") + escapeName},
        {QStringLiteral("cp ") + q(staged) + QStringLiteral(" '/Library/../../") + escapeName + QStringLiteral("'")},
        {QStringLiteral("chown root:wheel '/Library/../../") + QFileInfo(above).fileName() + QStringLiteral("'")},
        // Redirections, other programs and substitutions reach past the shims.
        {QStringLiteral("mkdir -p /Library/x > ") + q(made)},
        {QStringLiteral("true 2> ") + q(made)},
        {QStringLiteral("true >> ") + q(victim)},
        {QStringLiteral("/bin/mkdir ") + q(made)},
        {QStringLiteral("mkdir -p /Library/x && /usr/bin/touch ") + q(made)},
        {QStringLiteral("mkdir -p \"/Library/$(/bin/mkdir ") + made + QStringLiteral(")\"")},
        {QStringLiteral("mkdir -p /Library/`/bin/mkdir ") + made + QStringLiteral("`")},
        {QStringLiteral("PATH=/bin mkdir ") + q(made)},
        {QStringLiteral("true | /bin/mkdir ") + q(made)},
        // Options that name a target of their own or make links.
        {QStringLiteral("cp -t ") + q(outside) + QLatin1Char(' ') + q(payload) + QStringLiteral(" /Library/x")},
        {QStringLiteral("cp --target-directory=") + q(outside) + QLatin1Char(' ') + q(payload) + QStringLiteral(" /Library/x")},
        {QStringLiteral("cp -t") + q(outside) + QLatin1Char(' ') + q(payload) + QStringLiteral(" /Library/x")},
        {QStringLiteral("mkdir -p /Library && cp -s ") + q(secret) + QStringLiteral(" /Library/link && cp ") + q(payload) +
         QStringLiteral(" /Library/link")},
        {QStringLiteral("mkdir -p /Library && cp -l ") + q(secret) + QStringLiteral(" /Library/hard && cp ") + q(payload) +
         QStringLiteral(" /Library/hard")},
        // Links already in the system folder are never written through.
        {QStringLiteral("mkdir -p '") + overrides + QStringLiteral("/DisplayVendorID-1' && cp ") + q(staged) + QLatin1Char(' ') +
             q(overrides + QStringLiteral("/DisplayVendorID-1/secret.txt")),
         plant(overrides + QStringLiteral("/DisplayVendorID-1"), outside)},
        {QStringLiteral("cp ") + q(staged) + QLatin1Char(' ') + q(overrides + QStringLiteral("/secret.txt")),
         plant(overrides, outside)},
        {QStringLiteral("cp ") + q(staged) + QStringLiteral(" /Library/f"), plant(QStringLiteral("/Library/f"), secret)},
        {QStringLiteral("chmod 644 /Library/f"), plant(QStringLiteral("/Library/f"), secret)},
        {QStringLiteral("cp ") + q(staged) + QStringLiteral(" /Library/f"), plant(QStringLiteral("/Library/f"), secret, true)},
        {QStringLiteral("chmod 644 /Library/f"), plant(QStringLiteral("/Library/f"), secret, true)},
        {QStringLiteral("rm -f /Library/d/secret.txt"), plant(QStringLiteral("/Library/d"), outside)},
        {QStringLiteral("mkdir -p /Library/d/") + escapeName, plant(QStringLiteral("/Library/d"), outside)},
        // Modes and owners the installer never gives: only "644" and "root:wheel" pass.
        {QStringLiteral("chmod 4755 /Library/f"), plainFile},
        {QStringLiteral("chmod 6777 /Library/f"), plainFile},
        {QStringLiteral("chmod 2644 /Library/f"), plainFile},
        {QStringLiteral("chmod 1644 /Library/f"), plainFile},
        {QStringLiteral("chmod 0755 /Library/f"), plainFile},
        {QStringLiteral("chmod 666 /Library/f"), plainFile},
        {QStringLiteral("chmod u+s /Library/f"), plainFile},
        {QStringLiteral("chmod =0644 /Library/f"), plainFile},
        {QStringLiteral("chown root /Library/f"), plainFile},
        {QStringLiteral("chown 0:0 /Library/f"), plainFile},
        {QStringLiteral("chown nobody /Library/f"), plainFile},
        {QStringLiteral("chown root:root /Library/f"), plainFile},
        {QStringLiteral("chown :wheel /Library/f"), plainFile},
        {QStringLiteral("chown 'root:wheel ' /Library/f"), plainFile},
        // Sources other than the installer's own temporary file.
        {QStringLiteral("mkdir -p /Library && cp /proc/self/pagemap /Library/copy")},
        {QStringLiteral("mkdir -p /Library && cp /dev/zero /Library/copy")},
        {QStringLiteral("mkdir -p /Library && cp ") + q(secret) + QStringLiteral(" /Library/copy")},
        {QStringLiteral("cp /Library/f /Library/copy"), plainFile},
        {QStringLiteral("mkdir -p /Library && cp ") + q(elsewhere) + QStringLiteral(" /Library/copy"),
         [&] { write(elsewhere, "payload"); }},
        {QStringLiteral("mkdir -p /Library && cp ") + q(lowerCaseName) + QStringLiteral(" /Library/copy"),
         [&] { write(lowerCaseName, "payload"); }},
        {QStringLiteral("mkdir -p /Library && cp ") + q(staged) + QStringLiteral(" /Library/copy"), stageAs(secret, ::symlink)},
        {QStringLiteral("mkdir -p /Library && cp ") + q(staged) + QStringLiteral(" /Library/copy"), stageAs(secret, ::link)},
        {QStringLiteral("mkdir -p /Library && cp ") + q(staged) + QStringLiteral(" /Library/copy"),
         stageAs(QStringLiteral("/proc/self/pagemap"), ::symlink)},
        {QStringLiteral("mkdir -p /Library && cp ") + q(staged) + QStringLiteral(" /Library/copy"), stageFifo},
    };
    // Each command runs with administrator privileges through the shim. It must exit with status
    // 1, print "Operation not permitted", and leave every check below as it was.
    for (const Case& c : cases) {
        const std::string command = c.command.toStdString();
        if (c.before)
            c.before();
        platform::foundation::Process p;
        p.setExecutablePath(QStringLiteral("/usr/bin/osascript"));
        QString escapedCommand = c.command;
        // Backslashes are doubled before quotes are escaped; the other order would double the
        // backslashes added for the quotes.
        escapedCommand.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
        p.setArguments({QStringLiteral("-e"), QStringLiteral("do shell script \"") + escapedCommand +
                                                  QStringLiteral("\" with administrator privileges")});
        p.run();
        // Standard error is read to the end before waiting, so a child that fills the pipe is not
        // left blocked.
        const QByteArray err = p.readStandardErrorToEndOfFile();
        p.waitUntilExit();
        EXPECT_EQ(p.terminationStatus(), 1) << command;
        EXPECT_TRUE(err.contains("Operation not permitted")) << command << ": " << err.toStdString();
        EXPECT_TRUE(QFileInfo::exists(victim)) << command;
        EXPECT_EQ(QFileInfo(victim).size(), 0) << command;
        EXPECT_EQ(read(secret), "secret") << command;
        EXPECT_EQ(QFile::permissions(secret), secretMode) << command;
        EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{QStringLiteral("secret.txt")})
            << command;
        EXPECT_FALSE(QFileInfo::exists(escaped)) << command;
        EXPECT_FALSE(QFileInfo::exists(made)) << command;
        EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/Library/x"))) << command;
        EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/Library/copy"))) << command;
        EXPECT_FALSE(sim::recordedOwner(world(), QStringLiteral("/Library/f"))) << command;
        // The mode is checked only when /Library/f is a regular file with a single link. A planted
        // symbolic link or hard link would report the secret file's state instead.
        struct stat plain {};
        if (::lstat(QFile::encodeName(root + QStringLiteral("/Library/f")).constData(), &plain) == 0 && S_ISREG(plain.st_mode) &&
            plain.st_nlink == 1) {
            EXPECT_EQ(plain.st_mode & 07777, 0644u) << command;
        }
        // Resets every sentinel so cases are independent. It removes escaped and made whether they
        // are folders or files, clears the whole /Library tree, and restores secret and the staged
        // file. It then drops the alternative sources, the root's .owners file, and any extra
        // entries under outside.
        QDir(escaped).removeRecursively();
        QFile::remove(escaped);
        QDir(made).removeRecursively();
        QFile::remove(made);
        QDir(root + QStringLiteral("/Library")).removeRecursively();
        QFile::remove(root + QStringLiteral("/Library"));
        write(secret, "secret");
        QFile::setPermissions(secret, secretMode);
        QFile::remove(staged);
        write(staged, "payload");
        QFile::remove(elsewhere);
        QFile::remove(lowerCaseName);
        QFile::remove(root + QLatin1Char('/') + QStringLiteral(".owners"));
        for (const QString& extra : QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            if (extra != QLatin1String("secret.txt")) {
                QDir(outside + QLatin1Char('/') + extra).removeRecursively();
                QFile::remove(outside + QLatin1Char('/') + extra);
            }
        }
    }
}

// ------------------------------------------------------------------ EDID

class EdidExportTest : public SimWorldTest {};

// Twenty bytes make one line of sixteen and one of four. Bytes are upper case and separated by
// spaces, with no trailing newline.
TEST_F(EdidExportTest, HexTextHasSixteenBytesALine)
{
    OverrideService s;
    DisplayInfo d = display(1, 2);
    QByteArray twenty(20, '\0');
    twenty[1] = char(0xFF);
    twenty[19] = char(0xAB);
    d.edidData = twenty;
    const QStringList lines = s.exportEDIDHex(d)->split(u'\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], QStringLiteral("00 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(lines[1], QStringLiteral("00 00 00 AB"));

    // The simulated display's EDID starts with the standard EDID header, and its length must be a
    // multiple of 16 for this line count to hold.
    d.edidData = world().display(2)->edid;
    const QString text = *s.exportEDIDHex(d);
    EXPECT_TRUE(text.startsWith(QStringLiteral("00 FF FF FF FF FF FF 00")));
    EXPECT_EQ(text.split(u'\n').size(), d.edidData->size() / 16);
    EXPECT_FALSE(text.endsWith(u'\n'));
}

TEST_F(EdidExportTest, FallsBackToTheCoreDisplayDictionaryThenToNothing)
{
    OverrideService s;
    DisplayInfo d = display(1, 2);
    d.id = 2;
    // An empty edidData counts as missing, so the bytes come from the system's info dictionary for
    // d.id.
    d.edidData = QByteArray(); // present but empty
    const QByteArray fromSystem = world().display(2)->edid;
    EXPECT_EQ(s.exportEDIDHex(d)->split(u'\n').size(), fromSystem.size() / 16);

    d.id = 99; // no such display: no dictionary
    // An unknown id gives no hex text, and the binary export throws an OverrideError with the
    // no-EDID description.
    EXPECT_FALSE(s.exportEDIDHex(d));
    QTemporaryDir dir;
    try {
        s.exportEDIDBinary(d, QUrl::fromLocalFile(dir.filePath(QStringLiteral("x.bin"))));
        FAIL() << "no error";
    } catch (const OverrideError& e) {
        EXPECT_EQ(e.errorDescription(), QStringLiteral("当前显示器未提供 EDID 数据。"));
    }

    // Without the private symbol the dictionary is no source either.
    world().setSymbolExported(sim::Framework::CoreDisplay, QStringLiteral("CoreDisplay_DisplayCreateInfoDictionary"), false);
    PrivateAPIBridge bridge;
    OverrideService withoutSymbol(&bridge);
    d.id = 2;
    // A service built on a bridge created after the symbol was hidden gets nothing from the
    // dictionary, even for display 2.
    EXPECT_FALSE(withoutSymbol.exportEDIDHex(d));
}

TEST_F(EdidExportTest, BinaryExportCreatesFoldersAndPassesEdidDecode)
{
    OverrideService s;
    QTemporaryDir dir;
    for (uint32_t id : world().displayIDs()) {
        DisplayInfo d = display(1, 2);
        d.edidData = world().display(id)->edid;
        // The a/b folders do not exist yet, so the export must create them. Each file is written
        // twice to show that a second export replaces the first.
        const QString path = dir.filePath(QStringLiteral("a/b/display-%1.bin").arg(id));
        s.exportEDIDBinary(d, QUrl::fromLocalFile(path));
        s.exportEDIDBinary(d, QUrl::fromLocalFile(path)); // replaces
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        EXPECT_EQ(bytes, *d.edidData);
        QString report;
        const auto accepted = externalcheck::edidDecodeAccepts(bytes, &report);
        // When edid-decode is missing, only its check is skipped for this display; the byte
        // comparison above still ran.
        if (!accepted) {
            std::cout << "edid-decode is not installed (CI installs it); skipping its check\n";
            continue;
        }
        EXPECT_TRUE(*accepted) << "display " << id << ":\n" << report.toStdString();
    }

    // A file where the folder should be: the file system's error, unwrapped.
    DisplayInfo d = display(1, 2);
    d.edidData = QByteArray(128, '\0');
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // An existing file where a folder is needed makes creation fail with the file system's
    // NSError. A URL that is not a local file fails with NSError too.
    EXPECT_THROW(s.exportEDIDBinary(d, QUrl::fromLocalFile(dir.filePath(QStringLiteral("blocker/x.bin")))),
                 platform::foundation::NSError);
    EXPECT_THROW(s.exportEDIDBinary(d, QUrl(QStringLiteral("https://example.com/x.bin"))), platform::foundation::NSError);
}

} // namespace

namespace {

TEST(OverrideWorldFile, TheAdministratorsAnswerComesFromTheWorldFile)
{
    const QByteArray base = R"({"displays": [{"id": 1, "modes": [{"width": 1920, "height": 1080}]}])";
    QString error;
    // Without the key, the administrator approves.
    auto defaulted = sim::worldFromJson(base + "}", &error);
    ASSERT_TRUE(defaulted) << error.toStdString();
    EXPECT_TRUE(sim::administratorApproval(*defaulted));

    auto refused = sim::worldFromJson(base + R"(, "administratorApproval": "refused"})", &error);
    ASSERT_TRUE(refused) << error.toStdString();
    EXPECT_FALSE(sim::administratorApproval(*refused));
    // The scope makes the refused world active, so a default-built service installs through it and
    // gets OverrideError.
    simtest::ScopedSimWorld scope(refused);
    EXPECT_THROW(OverrideService().installOverride(display(1, 2), {}, std::nullopt), OverrideError);

    // Any value other than the accepted ones fails the parse, with an error that names the key.
    EXPECT_FALSE(sim::worldFromJson(base + R"(, "administratorApproval": "maybe"})", &error));
    EXPECT_TRUE(error.contains(QStringLiteral("administratorApproval"))) << error.toStdString();
}

} // namespace

namespace {

TEST(OverrideWorldFile, InstalledFilesPersistWithTheWorldsState)
{
    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("state/sim-state.json"));
    const DisplayInfo d = display(0x10AC, 0xA0C4);
    {
        auto first = sim::World::createDefault();
        // With persistence on, the simulated system folder lives beside the state file, under the
        // state path plus ".root".
        first->enablePersistence(state);
        simtest::ScopedSimWorld scope(first);
        OverrideService().installOverride(d, {}, std::nullopt);
        EXPECT_TRUE(QFileInfo::exists(state + QStringLiteral(".root") + OverrideService().overridePlistPath(d)));
    }
    // The first world's scope has ended, so only this one is active; it reads the same state and
    // sees the installed file and its recorded owner.
    auto next = sim::World::createDefault(); // the next process
    next->enablePersistence(state);
    simtest::ScopedSimWorld scope(next);
    OverrideService service;
    EXPECT_TRUE(service.isOverrideInstalled(d));
    EXPECT_EQ(sim::recordedOwner(*next, service.overridePlistPath(d)), QStringLiteral("root:wheel"));
    service.uninstallOverride(d);
    EXPECT_FALSE(service.isOverrideInstalled(d));
}

} // namespace
