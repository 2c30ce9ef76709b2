// A virtual screen is a display of the whole simulated system while the process that
// made it lives: two worlds sharing one state file stand for two processes.
#include "Platform/CGVirtualDisplay.h"
#include "Platform/CoreGraphics.h"
#include "Platform/Sim/SharedScreens.h"
#include "Platform/Sim/World.h"

#include "FullDisk.h"
#include "SimWorldFixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <climits>
#include <functional>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace cg = platform::cg;

namespace {

std::shared_ptr<sim::World> startProcess(const QString& statePath)
{
    auto w = sim::World::createDefault();
    EXPECT_FALSE(w->enablePersistence(statePath).has_value());
    sim::World::install(w);
    return w;
}

std::shared_ptr<cg::CGVirtualDisplay> makeScreen(const QString& name, uint32_t serial, uint32_t width, uint32_t height)
{
    cg::CGVirtualDisplayDescriptor descriptor;
    descriptor.setName(name);
    descriptor.setMaxPixelsWide(width);
    descriptor.setMaxPixelsHigh(height);
    descriptor.setSizeInMillimeters({300, 170});
    descriptor.setVendorID(0x564C);
    descriptor.setProductID(0x1001);
    descriptor.setSerialNum(serial);
    auto screen = cg::CGVirtualDisplay::initWithDescriptor(descriptor);
    if (!screen)
        return nullptr;
    cg::CGVirtualDisplaySettings settings;
    settings.setModes({std::make_shared<cg::CGVirtualDisplayMode>(width, height, 60.0),
                       std::make_shared<cg::CGVirtualDisplayMode>(width / 2, height / 2, 60.0)});
    return screen->applySettings(settings) ? screen : nullptr;
}

QJsonObject stateFile(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(f.readAll()).object();
}

QString keyOf(sim::World& w, uint32_t id)
{
    return w.display(id)->uuid->toString(QUuid::WithoutBraces).toUpper();
}

// Every display of `a` is where `b` puts it, and the other way round.
void expectSameDesk(sim::World& a, sim::World& b)
{
    EXPECT_EQ(a.displayIDs(), b.displayIDs());
    for (const uint32_t id : a.displayIDs()) {
        const auto x = a.display(id), y = b.display(id);
        ASSERT_TRUE(x && y) << id;
        EXPECT_EQ(std::make_pair(x->x, x->y), std::make_pair(y->x, y->y)) << "display " << id;
        EXPECT_EQ(x->currentMode, y->currentMode) << "display " << id;
    }
}

// The lock file that shows the owner of the screen keyed `key` lives.
QString lockFileOf(const QString& statePath, const QString& key)
{
    const QString owner = stateFile(statePath)
                              .value(QStringLiteral("virtualScreens"))
                              .toObject()
                              .value(key)
                              .toObject()
                              .value(QStringLiteral("owner"))
                              .toString();
    return owner.isEmpty() ? QString() : statePath + QStringLiteral(".screens-") + owner + QStringLiteral(".lock");
}

std::pair<int32_t, int32_t> placeOf(sim::World& w, uint32_t id)
{
    const auto d = w.display(id);
    return d ? std::make_pair(d->x, d->y) : std::make_pair(INT32_MIN, INT32_MIN);
}

// No descriptor is left to this process while it lives (EMFILE for every open).
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft()
    {
        ::getrlimit(RLIMIT_NOFILE, &previous_);
        rlimit lowered = previous_;
        lowered.rlim_cur = std::min<rlim_t>(previous_.rlim_cur, 4096);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held_.push_back(fd);
        exhausted_ = errno == EMFILE;
    }
    ~NoDescriptorsLeft()
    {
        for (const int fd : held_)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &previous_);
    }
    bool exhausted() const { return exhausted_; }

private:
    rlimit previous_{};
    std::vector<int> held_;
    bool exhausted_ = false;
};

} // namespace

class SimSharedScreens : public SimWorldTest {
protected:
    QTemporaryDir dir;
    QString statePath() const { return dir.filePath(QStringLiteral("state/sim-state.json")); }
};

TEST_F(SimSharedScreens, AScreenIsEveryProcessesDisplayUntilItsOwnerIsGone)
{
    auto owner = startProcess(statePath());
    std::shared_ptr<cg::CGVirtualDisplay> pad = makeScreen(QStringLiteral("Pad"), 4242, 1280, 720);
    ASSERT_TRUE(pad);
    const uint32_t padID = pad->displayID();
    const QString padKey = keyOf(*owner, padID);
    ASSERT_TRUE(stateFile(statePath()).value(QStringLiteral("virtualScreens")).toObject().contains(padKey));

    // Another process lists it under its recorded ID and derives the same desk around it.
    auto other = startProcess(statePath());
    ASSERT_TRUE(other->hasDisplay(padID));
    EXPECT_TRUE(other->display(padID)->isVirtual);
    EXPECT_EQ(other->display(padID)->name, QStringLiteral("Pad"));
    expectSameDesk(*owner, *other);

    // Only its owner changes it: another process's mode or switching of it is refused.
    cg::CGDisplayConfigRef config = 0;
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&config), cg::kCGErrorSuccess);
    const auto modes = cg::CGDisplayCopyAllDisplayModes(padID, {}).asArray();
    ASSERT_TRUE(modes && modes->size() == 2);
    EXPECT_EQ(cg::CGConfigureDisplayWithDisplayMode(config, padID, (*modes)[1].asObjectOf<cg::CGDisplayMode>(), {}),
              cg::kCGErrorInvalidOperation);
    EXPECT_EQ(other->cgsConfigureEnabled(config, padID, false, QStringLiteral("test")), cg::kCGErrorInvalidOperation);
    ASSERT_EQ(cg::CGCancelDisplayConfiguration(config), cg::kCGErrorSuccess);

    // The other process's change of its own display moves the screen along in both.
    ASSERT_EQ(cg::CGBeginDisplayConfiguration(&config), cg::kCGErrorSuccess);
    const auto wide = cg::CGDisplayCopyAllDisplayModes(2, {}).asArray();
    ASSERT_TRUE(wide && wide->size() > 1);
    ASSERT_EQ(cg::CGConfigureDisplayWithDisplayMode(config, 2, (*wide)[1].asObjectOf<cg::CGDisplayMode>(), {}), 0);
    ASSERT_EQ(cg::CGCompleteDisplayConfiguration(config, cg::kCGConfigurePermanently), 0);
    ASSERT_TRUE(simtest::reconfigurationDelivered());
    EXPECT_TRUE(owner->syncFromStateFile());
    expectSameDesk(*owner, *other);

    // The owner's new settings of its screen reach the other process.
    sim::World::install(owner);
    cg::CGVirtualDisplaySettings wider;
    wider.setModes({std::make_shared<cg::CGVirtualDisplayMode>(1920, 1080, 60.0)});
    ASSERT_TRUE(pad->applySettings(wider));
    ASSERT_TRUE(simtest::reconfigurationDelivered());
    EXPECT_TRUE(other->syncFromStateFile());
    ASSERT_EQ(other->display(padID)->modes.size(), 1u);
    EXPECT_EQ(other->display(padID)->modes[0].width, 1920u);
    expectSameDesk(*owner, *other);

    // A screen of the other process gets an ID fresh for both; the owner lists it while
    // it lives and forgets it once it is ended.
    sim::World::install(other);
    std::shared_ptr<cg::CGVirtualDisplay> slate = makeScreen(QStringLiteral("Slate"), 777, 1024, 768);
    ASSERT_TRUE(slate);
    const uint32_t slateID = slate->displayID();
    EXPECT_GT(slateID, padID);
    EXPECT_TRUE(owner->syncFromStateFile());
    EXPECT_TRUE(owner->hasDisplay(slateID));
    expectSameDesk(*owner, *other);
    slate.reset();
    EXPECT_TRUE(owner->syncFromStateFile());
    EXPECT_FALSE(owner->hasDisplay(slateID));
    ASSERT_TRUE(simtest::reconfigurationDelivered());

    // The owner ends as a killed process does: nothing written, its lock dropped by the
    // kernel. The other process forgets the screen at its next sync, and that write drops
    // the record, keeping the screen's place for when it is made again.
    owner->releaseScreenLivenessAsAtExit();
    EXPECT_TRUE(other->ownerOfListedScreenGone());
    EXPECT_TRUE(other->syncFromStateFile());
    EXPECT_FALSE(other->hasDisplay(padID));
    const QJsonObject file = stateFile(statePath());
    EXPECT_FALSE(file.value(QStringLiteral("virtualScreens")).toObject().contains(padKey));
    EXPECT_TRUE(file.value(QStringLiteral("displays")).toObject().value(padKey).toObject().contains(QStringLiteral("arranged")));
    auto third = startProcess(statePath());
    EXPECT_FALSE(third->hasDisplay(padID));

    ASSERT_TRUE(simtest::reconfigurationDelivered());
    sim::World::install(owner);
    pad.reset();
}

// Undocked, a screen is made while the monitors are unplugged: it takes none of their
// IDs, in a process that keeps the state file or not, so the monitors plugged back in
// (here, or in a process that has them while the screen lives) clash with nothing.
TEST_F(SimSharedScreens, AScreenMadeWhileTheMonitorsAreAwayTakesNoIDOfTheirs)
{
    for (const bool persist : {true, false}) {
        SCOPED_TRACE(persist ? "keeping the state file" : "without a state file");
        auto w = sim::World::createDefault();
        if (persist) {
            ASSERT_FALSE(w->enablePersistence(statePath()).has_value());
        }
        sim::World::install(w);
        const std::vector<sim::DisplaySpec> monitors = {*w->display(2), *w->display(3)};
        for (const auto& m : monitors)
            w->unplugDisplay(m.id);
        ASSERT_TRUE(simtest::reconfigurationDelivered());
        std::shared_ptr<cg::CGVirtualDisplay> pad = makeScreen(QStringLiteral("Pad"), 5151, 1280, 720);
        ASSERT_TRUE(pad);
        EXPECT_GT(pad->displayID(), 3u);
        if (persist) {
            auto docked = startProcess(statePath());
            EXPECT_TRUE(docked->hasDisplay(2) && docked->hasDisplay(3) && docked->hasDisplay(pad->displayID()));
            sim::World::install(w);
        }
        for (const auto& m : monitors)
            w->plugDisplay(m);
        ASSERT_TRUE(simtest::reconfigurationDelivered());
        EXPECT_EQ(w->displayIDs(), (std::vector<uint32_t>{1, pad->displayID(), 2, 3}));
        pad.reset();
        ASSERT_TRUE(simtest::reconfigurationDelivered());
    }
}

// Anyone may remove a live owner's lock file; every other process then takes the owner
// for gone and drops its screen. The owner's next write of any kind (a brightness level
// here, before it has even read the drop), or its read of the file that lost its
// records, makes the lock file again and shares the screen again, at its place: the
// other process lists it where it was, and leaves it listed.
TEST_F(SimSharedScreens, AnOwnerWhoseLockFileWasRemovedSharesItsScreenAgain)
{
    auto owner = startProcess(statePath());
    std::shared_ptr<cg::CGVirtualDisplay> pad = makeScreen(QStringLiteral("Pad"), 4242, 1280, 720);
    ASSERT_TRUE(pad);
    const uint32_t padID = pad->displayID();
    const QString padKey = keyOf(*owner, padID);
    const QString lockFile = lockFileOf(statePath(), padKey);
    ASSERT_TRUE(QFile::exists(lockFile)) << lockFile.toStdString();
    auto other = startProcess(statePath());
    ASSERT_TRUE(other->hasDisplay(padID));
    const auto place = placeOf(*other, padID);
    ASSERT_EQ(place, placeOf(*owner, padID));

    const std::pair<const char*, std::function<void()>> recoveries[] = {
        {"its next write", [&] { EXPECT_EQ(owner->dsSetBrightness(1, 0.25f), 0); }},
        {"its read of the file", [&] { EXPECT_TRUE(owner->syncFromStateFile()); }},
    };
    for (const auto& [what, recover] : recoveries) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(QFile::remove(lockFile));
        EXPECT_TRUE(other->ownerOfListedScreenGone());
        EXPECT_TRUE(other->syncFromStateFile());
        EXPECT_FALSE(other->hasDisplay(padID));
        ASSERT_FALSE(stateFile(statePath()).value(QStringLiteral("virtualScreens")).toObject().contains(padKey));

        recover();
        EXPECT_TRUE(QFile::exists(lockFile));
        EXPECT_EQ(owner->unsavedChangesReason(), QString());
        EXPECT_TRUE(other->syncFromStateFile());
        ASSERT_TRUE(other->hasDisplay(padID));
        EXPECT_EQ(placeOf(*other, padID), place);
        EXPECT_FALSE(other->ownerOfListedScreenGone());
        // Settled: neither reading the other's write takes the screen away again.
        owner->syncFromStateFile();
        other->syncFromStateFile();
        EXPECT_TRUE(other->hasDisplay(padID));
        EXPECT_TRUE(QFile::exists(lockFile));
        expectSameDesk(*owner, *other);
        EXPECT_TRUE(startProcess(statePath())->hasDisplay(padID));
        sim::World::install(owner);
    }
    ASSERT_TRUE(simtest::reconfigurationDelivered());
    pad.reset();
    EXPECT_FALSE(QFile::exists(lockFile));
}

// A reader that cannot tell whether the owner lives (no descriptor left here; another
// user's reader meets EACCES the same way, see the velmoractl tests) does not take it
// for gone.
TEST_F(SimSharedScreens, AnOwnerThatCannotBeLookedAtIsNotTakenForGone)
{
    auto owner = startProcess(statePath());
    std::shared_ptr<cg::CGVirtualDisplay> pad = makeScreen(QStringLiteral("Pad"), 4242, 1280, 720);
    ASSERT_TRUE(pad);
    auto other = startProcess(statePath());
    ASSERT_TRUE(other->hasDisplay(pad->displayID()));
    {
        NoDescriptorsLeft exhausted;
        ASSERT_TRUE(exhausted.exhausted());
        EXPECT_FALSE(other->ownerOfListedScreenGone());
    }
    EXPECT_TRUE(QFile::exists(lockFileOf(statePath(), keyOf(*owner, pad->displayID()))));
    ASSERT_TRUE(simtest::reconfigurationDelivered());
    sim::World::install(owner);
    pad.reset();
}

// Two processes that made a screen at the same instant may both have taken one ID. Every
// other process lists one display of that ID, the same one, with that record's data whole
// (never one's place with the other's modes), and ignores the other record.
TEST_F(SimSharedScreens, TwoLiveScreensHoldingOneIDAreListedAsOneWhole)
{
    auto first = startProcess(statePath());
    std::shared_ptr<cg::CGVirtualDisplay> pad = makeScreen(QStringLiteral("Pad"), 4242, 1280, 720);
    ASSERT_TRUE(pad);
    auto second = startProcess(statePath());
    std::shared_ptr<cg::CGVirtualDisplay> slate = makeScreen(QStringLiteral("Slate"), 777, 1024, 768);
    ASSERT_TRUE(slate);
    const uint32_t id = pad->displayID();
    const QString padKey = keyOf(*first, id), slateKey = keyOf(*second, slate->displayID());
    ASSERT_TRUE(simtest::reconfigurationDelivered());
    // The second process's record as it would be, had it picked the first one's ID.
    QJsonObject root = stateFile(statePath());
    QJsonObject screens = root.value(QStringLiteral("virtualScreens")).toObject();
    QJsonObject record = screens.value(slateKey).toObject();
    ASSERT_FALSE(record.isEmpty());
    record.insert(QStringLiteral("id"), double(id));
    screens.insert(slateKey, record);
    root.insert(QStringLiteral("virtualScreens"), screens);
    {
        QFile file(statePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(root).toJson());
    }

    const bool padListed = padKey < slateKey;
    const QString name = padListed ? QStringLiteral("Pad") : QStringLiteral("Slate");
    const uint32_t width = padListed ? 1280 : 1024;
    auto reader = startProcess(statePath());
    auto another = startProcess(statePath());
    for (sim::World* w : {reader.get(), another.get()}) {
        ASSERT_TRUE(w->hasDisplay(id));
        const auto listed = w->display(id);
        EXPECT_EQ(listed->name, name);
        EXPECT_EQ(listed->uuid->toString(QUuid::WithoutBraces).toUpper(), padListed ? padKey : slateKey);
        ASSERT_EQ(listed->modes.size(), 2u);
        EXPECT_EQ(listed->modes[0].width, width);
        EXPECT_EQ(listed->modes[listed->currentMode].width, width);
        size_t named = 0;
        for (const uint32_t other : w->displayIDs())
            named += w->display(other)->name == QStringLiteral("Pad") || w->display(other)->name == QStringLiteral("Slate");
        EXPECT_EQ(named, 1u);
    }
    expectSameDesk(*reader, *another);

    // The ignored one's owner changing its screen changes nothing in the listed one.
    sim::World::install(padListed ? second : first);
    cg::CGVirtualDisplaySettings other;
    other.setModes({std::make_shared<cg::CGVirtualDisplayMode>(800, 600, 60.0)});
    ASSERT_TRUE((padListed ? slate : pad)->applySettings(other));
    ASSERT_TRUE(simtest::reconfigurationDelivered());
    EXPECT_TRUE(reader->syncFromStateFile());
    ASSERT_TRUE(reader->hasDisplay(id));
    EXPECT_EQ(reader->display(id)->name, name);
    EXPECT_EQ(reader->display(id)->modes[reader->display(id)->currentMode].width, width);

    ASSERT_TRUE(simtest::reconfigurationDelivered());
    sim::World::install(second);
    slate.reset();
    sim::World::install(first);
    pad.reset();
}

// A screen made while the state file cannot be written (a full disk) has its place stored
// once writing works again, by the next write of anything, whether the world waits for
// the file or saves without waiting (and then went back to what the file keeps).
TEST_F(SimSharedScreens, AScreenMadeWhileTheFileCannotBeWrittenHasItsPlaceStoredLater)
{
    for (const bool withoutWaiting : {false, true}) {
        SCOPED_TRACE(withoutWaiting ? "saving without waiting" : "waiting for the file");
        testsupport::FullDisk disk;
        ASSERT_TRUE(disk.valid());
        SCOPED_TRACE(disk.how().toStdString());
        const QString path = disk.path() + QStringLiteral("/velmora/sim-state.json");
        auto owner = startProcess(path);
        owner->setSavesWithoutWaiting(withoutWaiting);
        ASSERT_EQ(owner->dsSetBrightness(1, 0.5f), 0);
        ASSERT_TRUE(QFile::exists(path));

        disk.fill();
        std::shared_ptr<cg::CGVirtualDisplay> pad = makeScreen(QStringLiteral("Pad"), 4242, 1280, 720);
        ASSERT_TRUE(pad);
        ASSERT_TRUE(simtest::reconfigurationDelivered());
        owner->finishPendingSaves(std::chrono::seconds(30));
        EXPECT_FALSE(owner->unsavedChangesReason().isEmpty());
        const QString padKey = keyOf(*owner, pad->displayID());
        ASSERT_FALSE(stateFile(path).value(QStringLiteral("displays")).toObject().contains(padKey));

        disk.makeRoomAgain();
        ASSERT_EQ(owner->dsSetBrightness(1, 0.75f), 0);
        ASSERT_TRUE(owner->finishPendingSaves(std::chrono::seconds(30)));
        EXPECT_EQ(owner->unsavedChangesReason(), QString());
        const QJsonObject file = stateFile(path);
        const QJsonArray arranged =
            file.value(QStringLiteral("displays")).toObject().value(padKey).toObject().value(QStringLiteral("arranged")).toArray();
        const auto at = placeOf(*owner, pad->displayID());
        EXPECT_EQ(arranged, (QJsonArray{at.first, at.second, 1280, 720}));
        auto other = startProcess(path);
        expectSameDesk(*owner, *other);

        ASSERT_TRUE(simtest::reconfigurationDelivered());
        sim::World::install(owner);
        pad.reset();
        ASSERT_TRUE(simtest::reconfigurationDelivered());
        sim::World::install(sim::World::createDefault());
    }
}

// A link put where an owner's lock file goes is no owner: it is forgotten, the link
// removed and what it names left alone.
TEST_F(SimSharedScreens, ALinkInPlaceOfALockFileGoesAndWhatItNamesStays)
{
    QDir().mkpath(dir.filePath(QStringLiteral("state")));
    const QString token = QUuid::createUuid().toString(QUuid::Id128);
    const QString lock = statePath() + QStringLiteral(".screens-") + token + QStringLiteral(".lock");
    const QString target = dir.filePath(QStringLiteral("precious"));
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep");
    file.close();
    ASSERT_TRUE(QFile::link(target, lock));
    EXPECT_EQ(sim::shared::ownerLiveness(statePath(), token), sim::shared::Liveness::gone);
    sim::shared::forgetOwner(statePath(), token);
    EXPECT_FALSE(QFileInfo(lock).isSymLink());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("keep"));
}
