#include <gtest/gtest.h>

#include <QCoreApplication>
#ifdef VELMORA_TEST_GUI
#include <QApplication>
#endif
#include <QTemporaryDir>

// Every test program runs hermetically: home, data and state folders point into a
// temporary folder (so neither the user's configuration nor the simulated system's
// saved state is read or written), and a Qt application object exists on the main
// thread before any test runs.
int main(int argc, char** argv)
{
    QTemporaryDir sandbox;
    if (sandbox.isValid()) {
        const QByteArray root = sandbox.path().toLocal8Bit();
        qputenv("HOME", root);
        qputenv("XDG_DATA_HOME", root + "/data");
        qputenv("XDG_STATE_HOME", root + "/state");
        qputenv("XDG_CONFIG_HOME", root + "/config");
    }
    qunsetenv("VELMORA_SIM_WORLD");
    qunsetenv("VELMORA_SIM_STATE");
    ::testing::InitGoogleTest(&argc, argv);
#ifdef VELMORA_TEST_GUI
    // Window-owning services need a GUI application; without a display they draw offscreen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    return RUN_ALL_TESTS();
}
