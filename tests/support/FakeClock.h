#pragma once
// A wall clock that tests set for the programs they start, as a person or a time sync
// sets the machine's clock: libfaketime preloaded, reading its offset from a file on
// every clock reading, so the programs' clocks move together when the file changes. The
// monotonic clock stays real, as on a machine whose clock is set.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QString>

#include <utility>

namespace testsupport {

class FakeClock {
public:
    // `offsetFile`: where the offset is kept (it need not exist yet).
    explicit FakeClock(QString offsetFile) : offsetFile_(std::move(offsetFile))
    {
        const QDir lib(QStringLiteral("/usr/lib"));
        for (const QString& arch : lib.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString candidate = lib.filePath(arch + QStringLiteral("/faketime/libfaketime.so.1"));
            if (QFileInfo(candidate).isFile()) {
                library_ = candidate;
                break;
            }
        }
    }

    // Empty when libfaketime is not installed (Debian's libfaketime package).
    const QString& library() const { return library_; }

    // Sets the clock of every program started with environment() to the real time moved
    // by `offset` ("+1h", "+1d", "+0": libfaketime's relative offsets).
    bool set(const QByteArray& offset) const
    {
        QFile file(offsetFile_);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(offset + '\n') == offset.size() + 1;
    }

    // `env` for a program that runs on this clock.
    void apply(QProcessEnvironment& env) const
    {
        env.insert(QStringLiteral("LD_PRELOAD"), library_);
        env.insert(QStringLiteral("FAKETIME_TIMESTAMP_FILE"), offsetFile_);
        env.insert(QStringLiteral("FAKETIME_NO_CACHE"), QStringLiteral("1"));
        // Both spellings: libfaketime's releases read one or the other.
        env.insert(QStringLiteral("DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
        env.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
        // A sanitizer build otherwise refuses to start with a library loaded before its
        // runtime.
        const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   asan + (asan.isEmpty() ? QString() : QStringLiteral(":")) + QStringLiteral("verify_asan_link_order=0"));
    }

private:
    QString offsetFile_;
    QString library_;
};

} // namespace testsupport
