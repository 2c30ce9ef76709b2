/*
 * Routes each alert through the installed presenter when one is set and otherwise builds a warning
 * message box that deletes itself on close. The presenter sits in a function-local static, so
 * setPresenter and present share one slot for the whole process.
 */
#include "Shell/AlertPresenter.h"

#include <QMessageBox>
#include <QLabel>

namespace velmora::app {

namespace {
AlertPresenter::Presenter& presenter()
{
    static AlertPresenter::Presenter instance;
    return instance;
}

void showMessageBox(QWidget* parent, const QString& title, const QString& message)
{
    // Non-blocking: a nested event loop would let the widget that asked be deleted
    // under its own handler.
    auto* box = new QMessageBox(parent ? parent->window() : nullptr);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("alert"));
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(message);
    box->setTextFormat(Qt::PlainText);
    // setTextFormat on the box covers only the main text, so the informative label is found by
    // Qt's object name and set to plain text too; if that lookup fails, the label keeps its
    // default format.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::Warning);
    box->addButton(QStringLiteral("确定"), QMessageBox::RejectRole);
    // With a parent only that window is blocked; without one the whole application is.
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->open();
}
} // namespace

void AlertPresenter::present(QWidget* parent, const QString& title, const QString& message)
{
    if (presenter()) {
        presenter()(parent, title, message);
        return;
    }
    showMessageBox(parent, title, message);
}

void AlertPresenter::setPresenter(Presenter newPresenter)
{
    presenter() = std::move(newPresenter);
}

} // namespace velmora::app
