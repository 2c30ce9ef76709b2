#pragma once
// The app's stand-in for the application-object calls it makes itself: the activation
// policy, activating the app, the window list, opening a scene's window by identifier,
// and terminating. Every request is also recorded, so the switching the views do is
// testable.
//
// On this desktop the accessory policy means "no taskbar entry": the program's own visible
// windows become tool windows; the regular policy turns them back into normal windows.
// Only windows registered with registerOwnWindow() follow the policy. Everything else
// that is a top-level widget is left as it is: Qt's tray icon window (re-flagging it
// re-creates it outside the tray host, and the icon is gone), popups, menus, tooltips,
// the library's panels and overlays, dialogs.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <vector>

namespace velmora::app {

enum class ActivationPolicy { regular, accessory };

// One entry of the application's window list, as the window-walking rules read it.
struct WindowRecord {
    QPointer<QWidget> window;
    QString className; // the platform class ("NSStatusBarWindow" for the menu-bar extra)
    QString title;
    QString identifier; // empty when the window has none
    bool isVisible = false;
    int level = 0; // 0 = normal windows; floating and pop-up windows are above
    bool isOwn = false; // registered as one of the program's own windows
};

class AppShell : public QObject {
    Q_OBJECT

public:
    static AppShell& shared();

    // The class name the menu-bar extra's window reports.
    static constexpr const char* kStatusBarWindowClass = "NSStatusBarWindow";
    static constexpr int kNormalWindowLevel = 0;
    static constexpr int kFloatingWindowLevel = 3;
    static constexpr int kPopUpMenuWindowLevel = 101;

    // Tags a window for the window list.
    static void setWindowIdentifier(QWidget* window, const QString& identifier);
    static void setWindowClassName(QWidget* window, const QString& className);
    // Marks a top-level window as one of the program's own: its taskbar entry follows
    // the activation policy.
    static void registerOwnWindow(QWidget* window);

    // Starts (and stays) regular until asked otherwise.
    ActivationPolicy activationPolicy() const { return policy_; }
    void setActivationPolicy(ActivationPolicy policy);
    // Brings the app's front-most visible normal window forward and gives it focus.
    void activateIgnoringOtherApps();
    // The top-level windows in the application's order. Qt's tray icon window reports
    // the status-bar class, as the menu-bar extra's own windows do.
    std::vector<WindowRecord> windows() const;
    // Shows, raises and focuses the window.
    static void makeKeyAndOrderFront(QWidget* window);

    // Opens the window of a scene by its identifier ("settings"), through the opener the
    // application installed; false when no opener knows the identifier.
    using WindowOpener = std::function<bool(const QString& identifier)>;
    void setWindowOpener(WindowOpener opener) { opener_ = std::move(opener); }
    bool openWindow(const QString& identifier);

    // Opens a system-settings location (the accessibility list of the privacy settings).
    // This desktop has no such pane and its URL handlers know no such links: the request
    // is recorded and answered true, and whether trust was granted meanwhile is for the
    // simulated platform's trust check to answer when the page asks again.
    bool openSystemSettings(const QUrl& url);

    // Ends the event loop with the status (queued, so a request made before the loop
    // runs still ends it once it does).
    void terminate(int status = 0);

    // --- what was asked, for tests -----------------------------------------------------
    struct Requests {
        std::vector<ActivationPolicy> policies; // every setActivationPolicy, in order
        int activations = 0;
        std::vector<QString> openedWindows;
        std::vector<QUrl> openedSystemSettings;
        std::vector<int> terminations;
    };
    const Requests& requests() const { return requests_; }
    void resetRequests() { requests_ = {}; }
    // Tests stop terminate() from ending their own event loop.
    void setTerminationEnabled(bool enabled) { terminationEnabled_ = enabled; }
    // Puts the policy back to regular without recording (test isolation).
    void resetPolicyForTesting() { policy_ = ActivationPolicy::regular; }

signals:
    void activationPolicyChanged();

private:
    AppShell() = default;
    void applyPolicyToWindows();

    ActivationPolicy policy_ = ActivationPolicy::regular;
    WindowOpener opener_;
    Requests requests_;
    bool terminationEnabled_ = true;
};

} // namespace velmora::app
