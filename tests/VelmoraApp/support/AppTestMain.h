#pragma once
// The main of every app test program: hermetic folders (home, data, state, config and the
// runtime folder where the app's launches meet, in a folder of the program's own, so
// neither the user's configuration, the simulated system's saved state nor a folder
// shared by the machine is touched; a plain path whatever the temporary folder holds, so
// only the tests that mean to meet paths that need quoting meet them), the offscreen
// platform unless one is set, then the QtTest class.
#include "ShortFolder.h"

#include <QApplication>
#include <QDir>
#include <QtTest>

#include <cstdio>

#define VELMORA_APP_TEST_MAIN(TestClass)                                              \
    int main(int argc, char** argv)                                                   \
    {                                                                                 \
        testsupport::ShortFolder sandbox(testsupport::ShortFolder::kDefaultRoom,      \
                                         testsupport::ShortFolder::Reach::owner,      \
                                         testsupport::ShortFolder::Spelling::plain);  \
        if (!sandbox.isValid() ||                                                     \
            !QDir().mkdir(sandbox.filePath(QStringLiteral("run")),                    \
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {  \
            std::fprintf(stderr, "no sandbox for the tests: %s\n",                    \
                         qPrintable(sandbox.why()));                                  \
            return 1;                                                                 \
        }                                                                             \
        const QByteArray root = QFile::encodeName(sandbox.path());                    \
        qputenv("HOME", root);                                                        \
        qputenv("XDG_DATA_HOME", root + "/data");                                     \
        qputenv("XDG_STATE_HOME", root + "/state");                                   \
        qputenv("XDG_CONFIG_HOME", root + "/config");                                 \
        qputenv("XDG_RUNTIME_DIR", root + "/run");                                    \
        qunsetenv("VELMORA_SIM_WORLD");                                               \
        qunsetenv("VELMORA_SIM_STATE");                                               \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))                           \
            qputenv("QT_QPA_PLATFORM", "offscreen");                                  \
        QApplication app(argc, argv);                                                 \
        TestClass test;                                                               \
        return QTest::qExec(&test, argc, argv);                                       \
    }
