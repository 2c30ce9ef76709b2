/*
 * Builds StreamingError values through named factories and renders each case's text. The private
 * constructor renders that text once into what_, so what() stays valid for the object's lifetime.
 */
#include "Models/StreamingError.h"

namespace velmora {

StreamingError::StreamingError(Case c, QString message, uint32_t displayID)
    : case_(c), message_(std::move(message)), displayID_(displayID)
{
    // Stored so that what() never has to build a temporary string.
    what_ = errorDescription().toStdString();
}

StreamingError StreamingError::permissionDenied(const QString& message)
{
    return StreamingError(Case::permissionDenied, message, 0);
}

StreamingError StreamingError::displayNotFound(uint32_t displayID)
{
    return StreamingError(Case::displayNotFound, QString(), displayID);
}

StreamingError StreamingError::streamFailed(const QString& message)
{
    return StreamingError(Case::streamFailed, message, 0);
}

QString StreamingError::permissionDeniedMessage()
{
    return QStringLiteral("未获得屏幕录制权限，请在“系统设置 -> 隐私与安全性 -> 录屏与系统录音”中授权 Velmora 后重试。");
}

QString StreamingError::errorDescription() const
{
    switch (case_) {
    case Case::permissionDenied:
        // The permission message is shown exactly as given, usually permissionDeniedMessage(),
        // with no prefix.
        return message_;
    case Case::displayNotFound:
        // A missing display's ID is put into the text, e.g. ID 5 shows "(ID: 5)".
        return QStringLiteral("未找到可用于串流的显示器 (ID: %1)。").arg(displayID_);
    case Case::streamFailed:
        return QStringLiteral("画面串流启动失败：") + message_;
    }
    return message_;
}

} // namespace velmora
