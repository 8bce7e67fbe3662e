// SPDX-License-Identifier: MIT
#include "run_slots.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "output.h"
#include "settings.h"

namespace {

// FNV-1a: the alias file's path in a name that fits a socket address.
constexpr std::uint64_t PathHash(const char *path)
{
    std::uint64_t hash = 14695981039346656037ULL;
    for (; *path != '\0'; ++path) {
        hash = (hash ^ static_cast<unsigned char>(*path)) * 1099511628211ULL;
    }
    return hash;
}

// "\0alias-wrapper/<hash of ALIAS_FILE>/<slot>": the builds for other alias
// files keep counts of their own.
socklen_t SlotAddress(int slot, struct sockaddr_un *address)
{
    constexpr char kPrefix[] = "alias-wrapper/";
    constexpr std::uint64_t kHash = PathHash(ALIAS_FILE);
    *address = {};
    address->sun_family = AF_UNIX;
    char *at = address->sun_path + 1; // the leading NUL makes it abstract
    memcpy(at, kPrefix, sizeof kPrefix - 1);
    at += sizeof kPrefix - 1;
    for (int shift = 60; shift >= 0; shift -= 4) {
        *at++ = "0123456789abcdef"[(kHash >> shift) & 0xf];
    }
    *at++ = '/';
    *at++ = static_cast<char>('a' + slot);
    return static_cast<socklen_t>(
        offsetof(struct sockaddr_un, sun_path) + static_cast<std::size_t>(at - address->sun_path));
}

} // namespace

RunSlot TakeRunSlot()
{
    static_assert(kMostRunsAtOnce <= 26, "a slot is named by one letter");
    for (int slot = 0; slot < kMostRunsAtOnce; ++slot) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ReportFailure("socket", errno);
            return RunSlot::kFailed;
        }
        struct sockaddr_un address;
        socklen_t length = SlotAddress(slot, &address);
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), length) == 0) {
            return RunSlot::kTaken; // fd stays open until the run ends
        }
        int error = errno;
        (void)close(fd);
        if (error != EADDRINUSE) {
            ReportFailure("bind", error);
            return RunSlot::kFailed;
        }
    }
    return RunSlot::kAllTaken;
}
