// SPDX-License-Identifier: MIT
#include "alias_file_rewrite.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h> // renameat
#include <stdlib.h> // realpath
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>

#include "settings.h"

namespace {

// The new file's name, beside the one it replaces. A file of that name
// is one a run that failed or was killed left behind.
constexpr char kNewSuffix[] = ".alias-wrapper-remove.new";

struct Target {
    char path[PATH_MAX];
    char *name = nullptr; // the last part of path, after its directory's
    int directory = -1;
};

// The file the path names after its links, and its directory, opened.
int FindTarget(int fd, Target *target, const char **what)
{
    *what = "cannot find the file that the path names";
    if (realpath(ALIAS_FILE, target->path) == nullptr) {
        return errno;
    }
    struct stat named;
    struct stat open_file;
    if (stat(target->path, &named) != 0 || fstat(fd, &open_file) != 0) {
        return errno;
    }
    if (named.st_dev != open_file.st_dev || named.st_ino != open_file.st_ino) {
        return ESTALE;
    }
    char *slash = strrchr(target->path, '/');
    target->name = slash + 1; // realpath's answer is absolute
    *slash = '\0';
    target->directory = open(slash == target->path ? "/" : target->path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    *slash = '/';
    return target->directory < 0 ? errno : 0;
}

int WriteAll(int to, const char *bytes, std::size_t length)
{
    while (length > 0) {
        ssize_t wrote = write(to, bytes, length);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote < 0) {
            return errno;
        }
        bytes += wrote;
        length -= static_cast<std::size_t>(wrote);
    }
    return 0;
}

// Copies the bytes [from, to) of fd to the end of copy.
int CopyRange(int fd, off_t from, off_t to, int copy)
{
    char chunk[64 * 1024];
    while (from < to) {
        const std::size_t want =
            to - from < static_cast<off_t>(sizeof chunk) ? static_cast<std::size_t>(to - from) : sizeof chunk;
        ssize_t got = pread(fd, chunk, want, from);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got < 0 ? errno : EIO; // the file got shorter under us
        }
        int error = WriteAll(copy, chunk, static_cast<std::size_t>(got));
        if (error != 0) {
            return error;
        }
        from += got;
    }
    return 0;
}

// A new file of the name, opened for writing, owned and moded as the
// original; one left behind is replaced.
int CreateNewFile(const Target &target, const char *new_name, const struct stat &original, int *copy)
{
    for (int tries = 0; tries < 2; ++tries) {
        *copy = openat(target.directory, new_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (*copy >= 0) {
            break;
        }
        if (errno != EEXIST || unlinkat(target.directory, new_name, 0) != 0) {
            return errno;
        }
    }
    if (*copy < 0) {
        return EEXIST;
    }
    if (fchown(*copy, original.st_uid, original.st_gid) != 0 || fchmod(*copy, original.st_mode & 07777) != 0) {
        return errno;
    }
    return 0;
}

int WriteCopy(int fd, off_t offset, off_t length, const struct stat &original, int copy)
{
    int error = CopyRange(fd, 0, offset, copy);
    if (error == 0) {
        error = CopyRange(fd, offset + length, original.st_size, copy);
    }
    if (error == 0 && fsync(copy) != 0) {
        error = errno;
    }
    return error;
}

} // namespace

int RewriteWithout(int fd, off_t offset, off_t length, const char **what)
{
    Target target;
    int error = FindTarget(fd, &target, what);
    if (error != 0) {
        return error;
    }
    char new_name[NAME_MAX + sizeof kNewSuffix];
    if (strlen(target.name) + sizeof kNewSuffix > sizeof new_name) {
        (void)close(target.directory);
        return ENAMETOOLONG;
    }
    memcpy(new_name, target.name, strlen(target.name));
    memcpy(new_name + strlen(target.name), kNewSuffix, sizeof kNewSuffix);

    struct stat original;
    int copy = -1;
    *what = "cannot write the new file";
    error = fstat(fd, &original) == 0 ? CreateNewFile(target, new_name, original, &copy) : errno;
    if (error == 0) {
        error = WriteCopy(fd, offset, length, original, copy);
    }
    if (copy >= 0 && close(copy) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0) {
        *what = "cannot put the new file in place";
        if (renameat(target.directory, new_name, target.directory, target.name) != 0) {
            error = errno;
        }
    }
    if (error != 0) {
        if (copy >= 0) {
            (void)unlinkat(target.directory, new_name, 0);
        }
        (void)close(target.directory);
        return error;
    }
    *what = "the new file is in place, but its directory cannot be synced";
    error = fsync(target.directory) == 0 ? 0 : errno;
    if (close(target.directory) != 0 && error == 0) {
        error = errno;
    }
    return error;
}
