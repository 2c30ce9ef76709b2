/*
 * Sends alerts to the installed presenter, or to a function-local QMessageBox presenter when none
 * is installed; installing nullptr brings that fallback back. The default box is non-blocking,
 * deletes itself once closed and reports the close through onClosed.
 */
#include "Theme/AlertPresenter.h"

#include <QMessageBox>
#include <QPushButton>

namespace velmora::app {

namespace {

class MessageBoxPresenter final : public AlertPresenter {
public:
    void present(QWidget* parent, const QString& title, const QString& message,
                 std::function<void()> onClosed) override
    {
        auto* box = new QMessageBox(parent);
        // Deleted on close, so each alert's box does not stay alive under its parent until the
        // parent itself goes.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowTitle(title);
        // The message is data (display names, error texts): never read as markup.
        box->setTextFormat(Qt::PlainText);
        box->setText(message);
        box->setIcon(QMessageBox::Warning);
        box->addButton(QStringLiteral("确定"), QMessageBox::RejectRole);
        if (onClosed)
            QObject::connect(box, &QMessageBox::finished, box, [onClosed] { onClosed(); });
        box->open();
    }
};

AlertPresenter* installed = nullptr;

} // namespace

AlertPresenter& alertPresenter()
{
    static MessageBoxPresenter fallback;
    return installed ? *installed : fallback;
}

void setAlertPresenter(AlertPresenter* presenter)
{
    installed = presenter;
}

} // namespace velmora::app
