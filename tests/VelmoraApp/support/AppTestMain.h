#pragma once
// The main of every app test program: hermetic folders (home, data, state, config in a
// temporary folder, so neither the user's configuration nor the simulated system's saved
// state is touched), the offscreen platform unless one is set, then the QtTest class.
#include <QApplication>
#include <QTemporaryDir>
#include <QtTest>

#define VELMORA_APP_TEST_MAIN(TestClass)                                              \
    int main(int argc, char** argv)                                                   \
    {                                                                                 \
        QTemporaryDir sandbox;                                                        \
        if (sandbox.isValid()) {                                                      \
            const QByteArray root = sandbox.path().toLocal8Bit();                     \
            qputenv("HOME", root);                                                    \
            qputenv("XDG_DATA_HOME", root + "/data");                                 \
            qputenv("XDG_STATE_HOME", root + "/state");                               \
            qputenv("XDG_CONFIG_HOME", root + "/config");                             \
        }                                                                             \
        qunsetenv("VELMORA_SIM_WORLD");                                               \
        qunsetenv("VELMORA_SIM_STATE");                                               \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))                           \
            qputenv("QT_QPA_PLATFORM", "offscreen");                                  \
        QApplication app(argc, argv);                                                 \
        TestClass test;                                                               \
        return QTest::qExec(&test, argc, argv);                                       \
    }
