#pragma once
// The failures of starting a picture-in-picture stream. Lives beside the service
// protocols so every caller of StreamingManaging can catch it without the window
// library.
#include <QString>

#include <cstdint>
#include <exception>
#include <string>

namespace velmora {

class StreamingError : public std::exception {
public:
    enum class Case { permissionDenied, displayNotFound, streamFailed };

    static StreamingError permissionDenied(const QString& message);
    static StreamingError displayNotFound(uint32_t displayID);
    static StreamingError streamFailed(const QString& message);
    // The fixed message the streaming service uses for a missing permission.
    static QString permissionDeniedMessage();

    Case kind() const { return case_; }
    const QString& message() const { return message_; }
    uint32_t displayID() const { return displayID_; }
    QString errorDescription() const;
    const char* what() const noexcept override { return what_.c_str(); }

    bool operator==(const StreamingError& o) const
    {
        return case_ == o.case_ && message_ == o.message_ && displayID_ == o.displayID_;
    }

private:
    StreamingError(Case c, QString message, uint32_t displayID);
    Case case_;
    QString message_;
    uint32_t displayID_ = 0;
    std::string what_;
};

} // namespace velmora
