#pragma once
// Another process writing the same configuration file: the test program runs itself
// with a filter that selects only StoreWriterChild.Run, which opens its own store on
// the folder and acts as told through the environment. Include this header in one
// source file of a test program.
//
//   add  : waits for a line on stdin (so several writers start together), then makes
//          `count` changes, alternately a display record "<name>-<i>" and one hotkey
//          binding with key code i appended to the shared list; prints "done".
//   hold : makes one change whose closure prints "locked" and then waits on stdin, so
//          the store's lock stays held until the process ends.
#include "Core/PersistenceStore.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <iostream>
#include <memory>
#include <string>

namespace storewriter {

inline std::unique_ptr<QProcess> start(const QString& folder, const QString& mode, const QString& name = {},
                                       int count = 0)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORA_STORE_WRITER_DIR"), folder);
    env.insert(QStringLiteral("VELMORA_STORE_WRITER_MODE"), mode);
    env.insert(QStringLiteral("VELMORA_STORE_WRITER_NAME"), name);
    env.insert(QStringLiteral("VELMORA_STORE_WRITER_COUNT"), QString::number(count));
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--gtest_filter=StoreWriterChild.Run"), QStringLiteral("--gtest_brief=1")});
    return process;
}

// Reads the child's stdout until it has printed the line (or ended, or the bound passed).
inline bool waitForLine(QProcess& process, const QByteArray& line, int timeoutMs = 30000)
{
    QByteArray seen;
    for (;;) {
        while (process.canReadLine()) {
            seen = process.readLine().trimmed();
            if (seen == line)
                return true;
        }
        if (process.state() == QProcess::NotRunning || !process.waitForReadyRead(timeoutMs))
            return false;
    }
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
    velmora::PersistenceStore store(folder);
    std::string line;
    if (mode == QStringLiteral("add")) {
        std::getline(std::cin, line);
        for (int i = 0; i < count; ++i) {
            if (i % 2 == 0)
                ASSERT_TRUE(store.updateDisplaySettings(name + QStringLiteral("-%1").arg(i),
                                                        [](velmora::PerDisplaySettings& s) { s.brightness = 0.25; }));
            else
                ASSERT_TRUE(store.update([i](velmora::AppConfig& c) {
                    c.hotkeyBindings.push_back(velmora::HotkeyBinding{velmora::HotkeyAction::muteToggle,
                                                                      static_cast<uint32_t>(i), 0, true});
                }));
        }
        std::cout << "done" << std::endl;
    } else if (mode == QStringLiteral("hold")) {
        store.update([&](velmora::AppConfig& c) {
            c.showOSD = false;
            std::cout << "locked" << std::endl;
            std::getline(std::cin, line);
        });
    } else {
        FAIL() << "unknown writer mode " << mode.toStdString();
    }
}
