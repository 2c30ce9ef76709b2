#pragma once
// Virtual screens as displays of the whole simulated system. A process that makes a
// screen keeps it in the state file (`virtualScreens`, by the screen's UUID) for as
// long as it lives, so every other process lists it and lays the desk out around it.
// How long that is, only the kernel knows: the owner holds an flock on a lock file of
// its own beside the state file, which goes with the process however it ends. A reader
// tries that lock without waiting; when it gets it, the owner is gone and the screen
// with it. Not for use outside src/Platform/Sim.
#include "Platform/Sim/World.h"

#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

namespace sim::shared {

// The member of the state file that holds the live screens.
inline const QString kScreensMember = QStringLiteral("virtualScreens");

// This process's (this world's) hold on its liveness: made before its first record is
// written, released (and its file removed) when the world goes; the kernel releases it
// when the process ends first.
class Ownership {
public:
    // None, and `problem` says why, when no lock file can be made and held beside the
    // state file: the world's screens then stay its own.
    static std::unique_ptr<Ownership> take(const QString& statePath, QString* problem);
    ~Ownership();
    Ownership(const Ownership&) = delete;
    Ownership& operator=(const Ownership&) = delete;

    const QString& token() const { return token_; }
    // Whether the lock file at its path is still the one this process holds: anyone may
    // remove it (a cleaner of the folder), and readers then take the owner for gone.
    bool heldAtItsPath() const;
    // Makes the lock file again under the same token and holds it, when the one at its
    // path is no longer this process's (false, and `problem` says why, when it cannot).
    // Caller holds the state file's lock, as every reader that removes a gone owner's
    // lock file does, so none of them removes the new one.
    bool holdAgain(QString* problem);
    // Lets go as the kernel does when the process ends, leaving the file (tests).
    void releaseAsAtExit();
    bool releasedAsAtExit() const { return fd_ < 0; }

private:
    Ownership(QString token, QString path, int fd) : token_(std::move(token)), path_(std::move(path)), fd_(fd) {}
    QString token_;
    QString path_;
    int fd_ = -1;
};

// What a reader can tell of the process that wrote records under a token.
enum class Liveness {
    lives,   // it holds its lock
    gone,    // its lock was free; or no lock file of its is there (nor can be: no token)
    unknown, // its lock file cannot be looked at now (no access to it, no descriptor
             // left): the owner may well live, so its screens stay listed
};
// Never waits.
Liveness ownerLiveness(const QString& statePath, const QString& token);
// Removes the lock file a gone owner left behind (its records were just dropped), only
// while its lock is obtained once more here: a file that is held, or that is no regular
// file, stays. Caller holds the state file's lock.
void forgetOwner(const QString& statePath, const QString& token);

// The record of a live screen of this process.
QJsonObject recordOf(const DisplaySpec& spec, const QString& ownerToken);
// The owner of a record (empty when it has none that could be a token).
QString ownerOf(const QJsonObject& record);
// The display a record describes, keyed `key`; none when the record is not one a
// process of ours writes.
std::optional<DisplaySpec> displayOf(const QString& key, const QJsonObject& record);

} // namespace sim::shared
