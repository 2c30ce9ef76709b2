#pragma once
// A folder whose file system refuses more data, for tests of what a failed write leaves
// behind. As root it is a small tmpfs mounted on a fresh folder; `fill()` takes its
// last free block, so writes fail with ENOSPC as on a full disk. Where no file system
// can be mounted, it is a plain folder and `fill()` lowers this process's file-size
// limit to 0 with SIGXFSZ ignored, so every write that would grow a file fails with
// EFBIG; child processes started after it inherit both. Either way a write fails the
// way a real one does, inside the kernel. A test that needs the limit whatever the user
// (a store whose folder is fixed elsewhere) asks for it by `FileSizeLimit`; one that
// needs room for exactly one more small file fills the tmpfs and gives a page back.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <csignal>
#include <optional>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

class FullDisk {
public:
    // The tmpfs holds `sizeKiB` kibibytes (whole pages).
    explicit FullDisk(int sizeKiB = 512)
    {
        path_ = folder_.path() + QStringLiteral("/disk");
        QDir().mkpath(path_);
        if (::geteuid() == 0)
            mounted_ = ::mount("tmpfs", QFile::encodeName(path_).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                               QStringLiteral("size=%1k,mode=0755").arg(sizeKiB).toLatin1().constData()) == 0;
    }
    // Always the file-size limit, also for root: for a store whose folder is fixed
    // elsewhere (the process-wide one), since the limit holds for every file.
    struct FileSizeLimit {};
    explicit FullDisk(FileSizeLimit)
    {
        path_ = folder_.path() + QStringLiteral("/disk");
        QDir().mkpath(path_);
    }
    ~FullDisk()
    {
        if (limited_)
            ::setrlimit(RLIMIT_FSIZE, &previousLimit_);
        if (previousHandler_)
            std::signal(SIGXFSZ, *previousHandler_);
        if (mounted_)
            ::umount2(QFile::encodeName(path_).constData(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool valid() const { return folder_.isValid(); }
    // The folder on the file system that fills up.
    QString path() const { return path_; }
    // Whether the folder is a tmpfs of its own (else writes are limited by size).
    bool isTmpfs() const { return mounted_; }
    QString how() const { return mounted_ ? QStringLiteral("full tmpfs") : QStringLiteral("file-size limit"); }

    // From now on, writes that need more room fail.
    void fill()
    {
        if (mounted_) {
            const int fd = ::open(QFile::encodeName(path_ + QStringLiteral("/filler")).constData(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0)
                return;
            const QByteArray block(4096, 'x');
            while (::write(fd, block.constData(), size_t(block.size())) > 0) {
            }
            // The last bytes that still fit a partly used page.
            while (::write(fd, "x", 1) > 0) {
            }
            ::close(fd);
            return;
        }
        if (limited_)
            return;
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previousLimit_);
        rlimit none = previousLimit_;
        none.rlim_cur = 0;
        limited_ = ::setrlimit(RLIMIT_FSIZE, &none) == 0;
    }

    // Undoes fill(): writes that need room succeed again.
    void makeRoomAgain()
    {
        if (mounted_)
            QFile::remove(path_ + QStringLiteral("/filler"));
        if (limited_)
            limited_ = ::setrlimit(RLIMIT_FSIZE, &previousLimit_) != 0;
    }

    // On a filled tmpfs: gives one page of the filler back, so one file of up to a page
    // can still be written, once (a save that replaces no file), and then nothing more.
    bool releasePage()
    {
        if (!mounted_)
            return false;
        const QByteArray filler = QFile::encodeName(path_ + QStringLiteral("/filler"));
        struct stat info {};
        return ::stat(filler.constData(), &info) == 0 && info.st_size >= 4096 &&
               ::truncate(filler.constData(), info.st_size - 4096) == 0;
    }

private:
    QTemporaryDir folder_;
    QString path_;
    bool mounted_ = false;
    bool limited_ = false;
    rlimit previousLimit_{};
    std::optional<void (*)(int)> previousHandler_;
};

} // namespace testsupport
