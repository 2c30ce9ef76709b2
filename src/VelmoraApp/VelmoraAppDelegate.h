#pragma once
// The app's launch and URL callbacks: runs the bootstrap, starts the services or the
// virtual-display self-test, and brings the settings window forward after a
// "--show-settings" launch (building a fallback window when none is visible).
#include "VirtualSelfTest.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWidget>

namespace velmora {
class DisplayCoordinator;
}

namespace velmora::app {

class VelmoraAppDelegate : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kShowSettingsArgument = "--show-settings";
    static constexpr const char* kSelfTestArgument = "--selftest-virtual";

    VelmoraAppDelegate(DisplayCoordinator& coordinator, QStringList arguments, QObject* parent = nullptr);

    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    // The URLs the app was asked to open, in order.
    void openURLs(const QList<QUrl>& urls);
    // SIGTERM, SIGINT or SIGHUP: the app ends as its Quit ends it, with status 0; a
    // self-test run first removes what it made and ends with 128 + signal, whether the
    // test has begun yet or not.
    void quitOnSignal(int signal);

    QWidget* fallbackSettingsWindow() const { return fallbackSettingsWindow_; }
    // Where the self-test prints (standard output unless a test replaces it).
    void setSelfTestOutput(VirtualSelfTest::LineWriter writer) { selfTestOutput_ = std::move(writer); }

private:
    bool hasArgument(const char* argument) const;
    void ensureSettingsWindowFront();
    void runVirtualSelfTest();
    VirtualSelfTest& virtualSelfTest();

    DisplayCoordinator& coordinator_;
    QStringList arguments_;
    QPointer<QWidget> fallbackSettingsWindow_;
    QPointer<VirtualSelfTest> virtualSelfTest_;
    VirtualSelfTest::LineWriter selfTestOutput_ = VirtualSelfTest::standardOutput();
};

} // namespace velmora::app
