#pragma once
// Another process writing the same configuration file: the test program runs itself
// with a filter that selects only StoreWriterChild.Run, which opens its own store on
// the folder and acts as told through the environment. Include this header in one
// source file of a test program.
//
//   add  : waits for a line on stdin (so several writers start together), then tries
//          `count` changes, alternately a display record "<name>-<i>" and one hotkey
//          binding with key code i appended to the shared list. With `meetHalfway`
//          it prints "half" after half of them and waits for another line, so the
//          test can release every writer into its second half at the same moment.
//          It prints "changed <i> ok" or "changed <i> refused" after each change, so a
//          test knows which changes the store said it kept, and a test waiting for its
//          next line bounds the silence of one change, not of a whole run that load
//          may slow down. At the end it prints "applied <changes the store took>", then
//          "span <first> <last>" (the monotonic clock in ns, shared by all processes,
//          before its first change and after its last) and "done".
//   hold : makes one change whose closure prints "locked" and then waits on stdin, so
//          the store's lock stays held until the process ends.
//   set  : after a line on stdin, sets osdDurationSeconds to the number `name` (waiting
//          for the lock up to 60 s) and prints "set ok" or "set refused"; after another
//          line, "holds <the value its store holds then>" and "done".
//   later: the same with background saving ("set ok" once the change is made, saved or
//          pending); after the second line it first waits for its pending saves.
#include "Core/PersistenceStore.h"

#include "ReachableProgram.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace storewriter {

// Exit status of a writer that could not take on the user it was asked to run as.
constexpr int kCannotSwitchUser = 77;

struct Options {
    bool meetHalfway = false;
    // Run as this user and group instead of the test's own.
    std::optional<std::pair<uid_t, gid_t>> user;
    // Keep the writer's standard error for the test instead of passing it through.
    bool keepErrors = false;
};

// A user other than root for writers that must not bypass file permissions.
inline std::optional<std::pair<uid_t, gid_t>> unprivilegedUser()
{
    const passwd* entry = ::getpwnam("nobody");
    if (!entry || entry->pw_uid == 0)
        return std::nullopt;
    return std::make_pair(entry->pw_uid, entry->pw_gid);
}

// This test program as a writer running as another user can start it: a copy outside a
// build folder that user may not enter. Its path() is empty (and why() says why) when
// no such copy can be made.
inline const testsupport::ReachableProgram& programForOtherUsers()
{
    static const testsupport::ReachableProgram copy(QCoreApplication::applicationFilePath());
    return copy;
}

inline std::unique_ptr<QProcess> start(const QString& folder, const QString& mode, const QString& name = {},
                                       int count = 0, const Options& options = {})
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORA_STORE_WRITER_DIR"), folder);
    env.insert(QStringLiteral("VELMORA_STORE_WRITER_MODE"), mode);
    env.insert(QStringLiteral("VELMORA_STORE_WRITER_NAME"), name);
    env.insert(QStringLiteral("VELMORA_STORE_WRITER_COUNT"), QString::number(count));
    env.insert(QStringLiteral("VELMORA_STORE_WRITER_HALFWAY"), options.meetHalfway ? QStringLiteral("1") : QString());
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(options.keepErrors ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
    if (const auto user = options.user) {
        process->setChildProcessModifier([user] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(user->second) != 0 || ::setuid(user->first) != 0)
                ::_exit(kCannotSwitchUser);
        });
    }
    process->start(options.user ? programForOtherUsers().path() : QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--gtest_filter=StoreWriterChild.Run"), QStringLiteral("--gtest_brief=1")});
    return process;
}

// Sends one line to the writer now: QProcess would otherwise keep it in its buffer until
// the test next waits on that process.
inline bool send(QProcess& process, const QByteArray& line)
{
    process.write(line + '\n');
    while (process.bytesToWrite() > 0) {
        if (!process.waitForBytesWritten(30000))
            return false;
    }
    return true;
}

// Reads the child's stdout until it has printed a line that starts with `start` (or
// ended, or the bound passed); returns that line, or nothing. Every line read on the way
// is added to `read` when given.
inline std::optional<QByteArray> lineStartingWith(QProcess& process, const QByteArray& start, int timeoutMs = 30000,
                                                  QList<QByteArray>* read = nullptr)
{
    for (;;) {
        while (process.canReadLine()) {
            const QByteArray seen = process.readLine().trimmed();
            if (read)
                read->append(seen);
            if (seen.startsWith(start))
                return seen;
        }
        if (process.state() == QProcess::NotRunning || !process.waitForReadyRead(timeoutMs))
            return std::nullopt;
    }
}

inline bool waitForLine(QProcess& process, const QByteArray& line, int timeoutMs = 30000)
{
    const std::optional<QByteArray> seen = lineStartingWith(process, line, timeoutMs);
    return seen && *seen == line;
}

} // namespace storewriter

TEST(StoreWriterChild, Run)
{
    const QString folder = qEnvironmentVariable("VELMORA_STORE_WRITER_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "only runs as a writer process started by a test";
    const QString mode = qEnvironmentVariable("VELMORA_STORE_WRITER_MODE");
    const QString name = qEnvironmentVariable("VELMORA_STORE_WRITER_NAME");
    const int count = qEnvironmentVariable("VELMORA_STORE_WRITER_COUNT").toInt();
    const bool meetHalfway = !qEnvironmentVariableIsEmpty("VELMORA_STORE_WRITER_HALFWAY");
    velmora::PersistenceStore store(folder);
    std::string line;
    if (mode == QStringLiteral("add")) {
        std::getline(std::cin, line);
        const auto now = [] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
        const long long first = now();
        int applied = 0;
        for (int i = 0; i < count; ++i) {
            if (meetHalfway && i == count / 2) {
                std::cout << "half" << std::endl;
                std::getline(std::cin, line);
            }
            const bool kept =
                i % 2 == 0 ? store.updateDisplaySettings(name + QStringLiteral("-%1").arg(i),
                                                         [](velmora::PerDisplaySettings& s) { s.brightness = 0.25; })
                           : store.update([i](velmora::AppConfig& c) {
                                 c.hotkeyBindings.push_back(velmora::HotkeyBinding{velmora::HotkeyAction::muteToggle,
                                                                                   static_cast<uint32_t>(i), 0, true});
                             });
            applied += kept;
            std::cout << "changed " << i << (kept ? " ok" : " refused") << std::endl;
        }
        const long long last = now();
        std::cout << "applied " << applied << std::endl;
        std::cout << "span " << first << ' ' << last << std::endl;
        std::cout << "done" << std::endl;
    } else if (mode == QStringLiteral("hold")) {
        store.update([&](velmora::AppConfig& c) {
            c.showOSD = false;
            std::cout << "locked" << std::endl;
            std::getline(std::cin, line);
        });
    } else if (mode == QStringLiteral("set") || mode == QStringLiteral("later")) {
        const bool background = mode == QStringLiteral("later");
        store.setBackgroundSaving(background);
        store.setLockTimeout(std::chrono::seconds(60));
        std::getline(std::cin, line);
        const double value = name.toDouble();
        const bool kept = store.update([value](velmora::AppConfig& c) { c.osdDurationSeconds = value; });
        std::cout << "set " << (kept ? "ok" : "refused") << std::endl;
        std::getline(std::cin, line);
        if (background)
            store.finishPendingChanges(std::chrono::seconds(60));
        std::cout << "holds " << store.config().osdDurationSeconds << std::endl;
        std::cout << "done" << std::endl;
    } else {
        FAIL() << "unknown writer mode " << mode.toStdString();
    }
}
