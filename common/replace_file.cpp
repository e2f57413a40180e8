// SPDX-License-Identifier: GPL-3.0-or-later
#include "replace_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kMaxLinkHops = 40; // as the kernel's own limit (ELOOP)
constexpr int kTempAttempts = 100; // names tried before a temporary file is given up

// The file that a write to path really replaces: the end of its chain of symbolic links,
// into out[PATH_MAX]. False when the path is to be written straight: a loop, a name too
// long, or a link on /proc (as /dev/stdout's), which stands for an open descriptor whatever
// file that descriptor has open.
bool resolve_links(const char *path, char *out) {
    char link[PATH_MAX];
    if (!copy_bounded(out, PATH_MAX, path, std::strlen(path)))
        return false;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (lstat(out, &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        const char *slash = std::strrchr(out, '/');
        const size_t dir_len = slash == nullptr ? 0 : static_cast<size_t>(slash - out) + 1;
        char dir[PATH_MAX];
        copy_bounded(dir, sizeof dir, dir_len == 0 ? "." : out, dir_len == 0 ? 1 : dir_len);
        struct statfs fs {};
        if (statfs(dir, &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC)
            return false;
        const ssize_t n = readlink(out, link, sizeof link);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof link)
            return false;
        // A relative target is relative to the link's directory: keep "dir/" before it.
        const size_t keep = link[0] == '/' ? 0 : dir_len;
        if (keep + static_cast<size_t>(n) >= PATH_MAX)
            return false;
        std::memcpy(out + keep, link, static_cast<size_t>(n));
        out[keep + static_cast<size_t>(n)] = '\0';
    }
    return false;
}

} // namespace

bool copy_bounded(char *dst, size_t size, const char *src, size_t len) {
    if (len >= size)
        return false;
    std::memcpy(dst, src, len);
    dst[len] = '\0';
    return true;
}

bool replace_file::begin(const char *path, bool sweep) {
    discard();
    char resolved[PATH_MAX];
    if (path[0] == '\0' || !resolve_links(path, resolved))
        return false;
    char *slash = std::strrchr(resolved, '/');
    const char *name = slash == nullptr ? resolved : slash + 1;
    if (*name == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
        !copy_bounded(name_, sizeof name_, name, std::strlen(name)))
        return false;
    if (slash == resolved)
        slash[1] = '\0'; // in "/"
    else if (slash != nullptr)
        *slash = '\0';
    const int dir_fd =
        ::open(slash == nullptr ? "." : resolved, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return false;

    struct stat target {};
    const bool exists = fstatat(dir_fd, name_, &target, AT_SYMLINK_NOFOLLOW) == 0;
    bool straight = !exists && errno != ENOENT;
    if (exists) {
        struct stat dir {};
        const uid_t me = geteuid();
        // A file that may not be opened for writing is refused as fopen would refuse it;
        // a file in a sticky directory that is neither ours nor in our directory cannot be
        // renamed over.
        straight = !S_ISREG(target.st_mode) ||
                   faccessat(dir_fd, name_, W_OK, AT_EACCESS) != 0 ||
                   fstat(dir_fd, &dir) != 0 ||
                   ((dir.st_mode & S_ISVTX) && me != 0 && me != target.st_uid && me != dir.st_uid);
    }
    if (straight) {
        ::close(dir_fd);
        return false;
    }

    // Temporaries that killed writers to this name left behind go first.
    if (sweep)
        temp_sweep(dir_fd, name_);
    int fd = -1;
    for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
        if (!temp_name(name_, tmp_name_))
            break;
        // A new file gets 0666 less the umask (and the directory's default ACL), as with
        // fopen; a replacement starts private and gets the old file's mode below.
        fd = openat(dir_fd, tmp_name_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    exists ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        ::close(dir_fd);
        return false; // a directory we may not write, a read-only file system, ...
    }
    if (exists) {
        // The owner where permitted (else the group alone where permitted), then the mode,
        // which a change of owner may have cut.
        if ((target.st_uid != geteuid() || target.st_gid != getegid()) &&
            fchown(fd, target.st_uid, target.st_gid) != 0)
            (void)!fchown(fd, static_cast<uid_t>(-1), target.st_gid);
        (void)!fchmod(fd, target.st_mode & 07777);
    }
    fd_ = fd;
    dir_fd_ = dir_fd;
    return true;
}

int replace_file::commit(bool sync) {
    int err = 0;
    if (sync && ::fsync(fd_) != 0)
        err = errno;
    // close() reports what a network file system could not store.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR && err == 0)
        err = errno;
    if (err == 0 && renameat(dir_fd_, tmp_name_, dir_fd_, name_) != 0)
        err = errno;
    if (err != 0) {
        discard();
        return err;
    }
    ::close(dir_fd_);
    dir_fd_ = -1;
    return 0;
}

int replace_file::discard() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (dir_fd_ < 0)
        return 0;
    const int err = unlinkat(dir_fd_, tmp_name_, 0) != 0 && errno != ENOENT ? errno : 0;
    ::close(dir_fd_);
    dir_fd_ = -1;
    return err;
}
