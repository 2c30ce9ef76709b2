#pragma once
// A copy of a program that another user can run. Tests that switch to an unprivileged
// user cannot start a program inside the build folder when that folder sits where only
// its owner may enter (a checkout in root's home, mode 0700). The copy goes to a fresh
// folder, readable and searchable by everyone, in the first temporary folder whose
// every parent others may enter, and is removed with this object. The programs copied
// this way need nothing else from the build folder.
#include "ShortFolder.h"

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <memory>

#include <sys/stat.h>

namespace testsupport {

class ReachableProgram {
public:
    explicit ReachableProgram(const QString& program)
        : folder_(std::make_unique<ShortFolder>(0, ShortFolder::Reach::everyone))
    {
        const QString copy = folder_->filePath(QFileInfo(program).fileName());
        if (folder_->isValid() && ::chmod(QFile::encodeName(folder_->path()).constData(), 0755) == 0 &&
            QFile::copy(program, copy) && ::chmod(QFile::encodeName(copy).constData(), 0755) == 0) {
            path_ = copy;
            return;
        }
        why_ = QStringLiteral("no temporary folder that other users may enter to copy %1 to%2")
                   .arg(program, folder_->isValid() ? QString() : QStringLiteral(" (%1)").arg(folder_->why()));
        folder_.reset();
    }
    ReachableProgram(const ReachableProgram&) = delete;
    ReachableProgram& operator=(const ReachableProgram&) = delete;

    // The copy to run; empty when none could be made, and why() says why.
    QString path() const { return path_; }
    QString why() const { return why_; }

private:
    std::unique_ptr<ShortFolder> folder_;
    QString path_;
    QString why_;
};

} // namespace testsupport
