#pragma once
// Stand-in for Foundation's child process with a pipe for its standard error
// (standard input and output are inherited). On this system "/usr/bin/osascript"
// is the simulated system's script runner; any other path starts that program.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

namespace platform::foundation {

class Process {
public:
    Process();
    ~Process(); // waits for a started process
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void setExecutablePath(const QString& path) { executable_ = path; }
    void setArguments(const QStringList& arguments) { arguments_ = arguments; }

    // Starts the process; throws NSError when it cannot be started.
    void run();
    // Reads the standard-error pipe until the process closes it (call before waiting,
    // so a chatty process never blocks on a full pipe).
    QByteArray readStandardErrorToEndOfFile();
    void waitUntilExit();
    // The exit status once the process has exited.
    int terminationStatus() const { return status_; }

    struct Impl;

private:
    QString executable_;
    QStringList arguments_;
    int status_ = 0;
    std::unique_ptr<Impl> d_;
};

} // namespace platform::foundation
