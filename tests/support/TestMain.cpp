#include <gtest/gtest.h>

#include <QCoreApplication>
#ifdef VELMORA_TEST_GUI
#include <QApplication>
#endif
#include <QDir>

#include "ShortFolder.h"

// Every test program runs hermetically: home, data, state and runtime folders point into
// a folder of its own (so neither the user's configuration, the simulated system's saved
// state nor a folder shared by the machine is read or written), and a Qt application
// object exists on the main thread before any test runs. The folder's path is a plain
// one whatever the temporary folder holds (a space, say): paths the tests derive from
// it (launcher entries, links) then need quoting only where a test makes them so.
int main(int argc, char** argv)
{
    testsupport::ShortFolder sandbox(testsupport::ShortFolder::kDefaultRoom, testsupport::ShortFolder::Reach::owner,
                                     testsupport::ShortFolder::Spelling::plain);
    if (sandbox.isValid() &&
        QDir().mkdir(sandbox.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        const QByteArray root = QFile::encodeName(sandbox.path());
        qputenv("HOME", root);
        qputenv("XDG_DATA_HOME", root + "/data");
        qputenv("XDG_STATE_HOME", root + "/state");
        qputenv("XDG_CONFIG_HOME", root + "/config");
        qputenv("XDG_RUNTIME_DIR", root + "/run");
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
