#pragma once
// When a stored setting was changed, so that of two processes changing the same
// setting the one that changed it later wins, whichever of them writes first. A change
// is stamped when it is made (not when it reaches the file, which may be much later,
// after a wait for another process's lock), and each file keeps the stamp of every
// setting written beside its value. A writer puts a setting of its own into the file
// only when its stamp is later than the file's for that setting; otherwise the file's
// value is the later change and the writer takes it over.
//
// Stamps are milliseconds since the epoch on the UI clock, which stays the system clock
// in the programs (the hardware clock runs ahead there). A process never issues a stamp
// at or before one it issued or read already, so a change it makes after taking over
// another's is later even within the same millisecond.
//
// Every process of one boot of the machine shares its boot clock: one line of time that
// no setting of the wall clock and no suspend moves. A change's moment on it is known
// for the stamps this process issued (next(), carried through waits and retries by
// CarriedDate), and a file gives it beside the date of every change made on a known boot
// (kBootNode, with the boot's ID). Two changes of the same boot compare by those moments
// alone, exactly, whatever the wall clock did between them and while they waited, in
// every process alike: such a date is read as where the clock as it is now puts its
// moment, and the date read stays known as that moment wherever this process carries
// it. The stamps this process issues rise on that line after every moment of this boot
// it issued or saw, also across the jumps. The last 16384 stamps issued and as many
// dates read are kept so; older ones are read by their dates alone.
//
// A date without a moment of this boot (written on another boot, by an older build, or
// long forgotten) is read from the history of this process's clock:
// - A date within kAheadMarginMs of this clock, or behind it, is taken as it reads:
//   the other process dated its change on the same clock, and wrote a change made
//   before a jump of the clock with the date the clock gave it when written.
// - A date this clock showed before it was set back: the change was made when the
//   clock showed it, which the clock now dates that much earlier (for as long as the
//   date is ahead of the clock: once the clock shows it again, it may be a date made
//   after the set-back). How far it was set back is told by the boot clock.
// - A stamp ahead by more than kAheadMarginMs otherwise came from a clock that ran
//   ahead: it is read as this process's now at the moment it first read that stamp (a
//   moment on the boot clock), and stays so for as long as the process runs. So a
//   change made after that read is later than it (rather than every process dating its
//   changes just past the stamp, where they tie), while a change that was waiting for
//   the lock when the stamp was written still gives way to it.
// A clock of another boot (a virtual clock, each its own boot) starts the history afresh:
// this process's earlier stamps are then read by their dates.
// Comparisons of a change with a file's stamp read both as of now, and a file is given
// the date as of now (put), so other processes read it as this one does.
//
// The stamps of a file form a tree that mirrors the paths of the settings: an object per
// step, a number for a setting, and the member kWholeNode for a stamp on a step that
// also has stamps below it (a record written whole, then one of its members). A date
// with its moment is an object, {kWholeNode: date, kBootNode: ["<boot ID>", ms]}, and in
// any object kBootNode belongs to its kWholeNode: a reader that knows no moments takes
// the date, and one that writes a date whole replaces both.
#include <QJsonObject>
#include <QStringList>

#include <cstdint>

namespace platform::changestamps {

inline constexpr char kWholeNode[] = "*";
// Beside a kWholeNode date: the boot it was made on and its moment on that boot's clock,
// ["<boot ID>", <ms>].
inline constexpr char kBootNode[] = "*boot";

// Processes on one machine share its clock; the margin only covers the moments between
// a clock reading and the write that carries it.
inline constexpr int64_t kAheadMarginMs = 2000;

// The stamp for a change made now.
int64_t next();

// `stamp`, which this process issued or read, as a date on the clock as it is now: what
// a change's own stamp is compared as.
int64_t asOfNow(int64_t stamp);

// The stamp of the change this thread carries out: the one a CarriedDate in force on
// it gives, else next(). The system side dates what reaches it with this, so a request
// made earlier and carried out (or sent again) now keeps the date it was made at.
int64_t current();

// The date a CarriedDate in force on this thread gives, or 0 when none is.
int64_t carried();

// Carries the date of a change from where it was made to where it is carried out (a
// queue, a lock wait, every retry and re-send) on the thread it lives on.
class CarriedDate {
public:
    explicit CarriedDate(int64_t madeAt);
    ~CarriedDate();
    CarriedDate(const CarriedDate&) = delete;
    CarriedDate& operator=(const CarriedDate&) = delete;

private:
    int64_t outer_;
};

// Raises the floor of next() to every stamp in `stamps`.
void noteSeen(const QJsonObject& stamps);
// The latest stamp that covers the setting at `path`: its own, those of the steps on the
// way (a record written whole) and those below it (members of it written since). Zero
// when there is none: a file written without stamps counts as changed at time 0.
int64_t at(const QJsonObject& stamps, const QStringList& path);
// Records `stamp` (as of now) for the setting at `path`, replacing the stamps below it.
void put(QJsonObject& stamps, const QStringList& path, int64_t stamp);

} // namespace platform::changestamps
