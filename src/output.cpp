// SPDX-License-Identifier: MIT
#include "output.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "settings.h"

namespace {

// Moves the views of pieces past written bytes; drops the pieces that are
// all written.
void Advance(struct iovec **pieces, int *count, std::size_t written)
{
    while (*count > 0 && written >= (*pieces)->iov_len) {
        written -= (*pieces)->iov_len;
        ++*pieces;
        --*count;
    }
    if (*count > 0) {
        (*pieces)->iov_base = static_cast<char *>((*pieces)->iov_base) + written;
        (*pieces)->iov_len -= written;
    }
}

long long NowInMilliseconds()
{
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Whether a write to the caller's standard output (1) or error (2) has
// given up: the caller does not read it, and no later write waits for it.
bool g_caller_stopped_reading[3] = {};

// At most this much in one write: so much always goes at once into a
// pipe that polls writable (it has a free page).
constexpr std::size_t kOneWrite = PIPE_BUF;

static_assert(kLongestRelayRecord == PIPE_BUF);

// The relay's pipe, once the caller's output goes through it.
int g_relay = -1;

int SendRecord(int fd, const char *bytes, std::size_t length)
{
    char record[kLongestRelayRecord];
    record[0] = static_cast<char>(fd);
    record[1] = 0;
    record[2] = static_cast<char>(length & 0xff);
    record[3] = static_cast<char>(length >> 8);
    memcpy(record + kRelayHeader, bytes, length);
    ssize_t written;
    do {
        written = write(g_relay, record, kRelayHeader + length);
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        return errno == EAGAIN ? ETIMEDOUT : errno; // the relay takes no more: the rest is dropped
    }
    // A pipe takes a write of PIPE_BUF bytes or fewer whole, or not at all.
    return static_cast<std::size_t>(written) == kRelayHeader + length ? 0 : EIO;
}

// What WriteToCaller does once the relay is up: pieces in records, each
// as full as it can be.
int SendToRelay(int fd, struct iovec *pieces, int count)
{
    char bytes[kLongestRelayRecord - kRelayHeader];
    Advance(&pieces, &count, 0);
    while (count > 0) {
        std::size_t length = 0;
        while (count > 0 && length < sizeof bytes) {
            const std::size_t room = sizeof bytes - length;
            const std::size_t take = pieces->iov_len < room ? pieces->iov_len : room;
            memcpy(bytes + length, pieces->iov_base, take);
            length += take;
            Advance(&pieces, &count, take);
        }
        const int error = SendRecord(fd, bytes, length);
        if (error != 0) {
            return error;
        }
    }
    return 0;
}

} // namespace

void SendCallerOutputThrough(int relay)
{
    g_relay = relay;
}

int SendRelayGreeting()
{
    return SendRecord(0, "", 0);
}

struct iovec Piece(const char *bytes, std::size_t length)
{
    // writev never writes through iov_base; the cast only meets its type.
    return {const_cast<char *>(bytes), length};
}

struct iovec Piece(const char *text)
{
    return Piece(text, strlen(text));
}

int WriteFully(int fd, struct iovec *pieces, int count)
{
    while (count > 0 && pieces->iov_len == 0) {
        ++pieces;
        --count;
    }
    while (count > 0) {
        int batch = count < IOV_MAX ? count : IOV_MAX;
        ssize_t written = writev(fd, pieces, batch);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (written == 0) {
            return EIO; // no progress and no reason: never loop on it
        }
        Advance(&pieces, &count, static_cast<std::size_t>(written));
    }
    return 0;
}

int WriteToCaller(int fd, struct iovec *pieces, int count)
{
    if (g_relay >= 0 && (fd == 1 || fd == 2)) {
        return SendToRelay(fd, pieces, count);
    }
    const bool waits = !(fd >= 0 && fd <= 2 && g_caller_stopped_reading[fd]);
    const long long deadline = NowInMilliseconds() + (waits ? LOCK_TIMEOUT * 1000LL : 0);
    // While it waits, root's SIGTERM ends the run (signals.h).
    sigset_t waiting;
    if (sigprocmask(SIG_BLOCK, nullptr, &waiting) != 0 || sigdelset(&waiting, SIGTERM) != 0) {
        return errno;
    }
    Advance(&pieces, &count, 0);
    bool polled_writable = false;
    while (count > 0) {
        // What the descriptor takes at once; a terminal or a file that
        // cannot say so takes a write of kOneWrite once it polls writable.
        int batch = count < IOV_MAX ? count : IOV_MAX;
        ssize_t written = pwritev2(fd, pieces, batch, -1, RWF_NOWAIT);
        if (written < 0 && (errno == EOPNOTSUPP || errno == EAGAIN) && polled_writable) {
            struct iovec one[16];
            int used = 0;
            std::size_t total = 0;
            for (; used < count && used < 16 && total < kOneWrite; ++used) {
                one[used] = pieces[used];
                if (one[used].iov_len > kOneWrite - total) {
                    one[used].iov_len = kOneWrite - total;
                }
                total += one[used].iov_len;
            }
            written = writev(fd, one, used);
        }
        polled_writable = false;
        if (written > 0) {
            Advance(&pieces, &count, static_cast<std::size_t>(written));
            continue;
        }
        if (written == 0) {
            return EIO; // no progress and no reason: never loop on it
        }
        if (errno != EAGAIN && errno != EOPNOTSUPP && errno != EINTR) {
            return errno;
        }
        long long left = deadline - NowInMilliseconds();
        left = left < 0 ? 0 : left;
        const struct timespec timeout = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
        struct pollfd descriptor = {fd, POLLOUT, 0};
        int ready = ppoll(&descriptor, 1, &timeout, &waiting);
        if (ready < 0 && errno != EINTR) {
            return errno;
        }
        if (ready == 0) {
            if (waits) {
                g_caller_stopped_reading[fd] = true;
            }
            return ETIMEDOUT; // the rest is dropped
        }
        polled_writable = ready > 0;
    }
    return 0;
}

void ReportFailure(const char *what, int error)
{
    struct iovec line[] = {
        Piece(kProgramName),
        Piece(": "),
        Piece(what),
        Piece(": "),
        Piece(strerror(error)),
        Piece("\n"),
    };
    // Nothing is left to tell if standard error itself fails.
    (void)WriteToCaller(2, line, sizeof line / sizeof line[0]);
}

SignedDecimal FormatSigned(std::int32_t value)
{
    SignedDecimal out {};
    char reversed[11];
    std::size_t count = 0;
    // Widen first: the magnitude of INT32_MIN does not fit in 32 bits.
    std::int64_t magnitude = value < 0 ? -static_cast<std::int64_t>(value) : value;
    do {
        reversed[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        out.digits[out.length++] = '-';
    }
    while (count > 0) {
        out.digits[out.length++] = reversed[--count];
    }
    return out;
}

UnsignedDecimal FormatUnsigned(std::uint64_t value)
{
    UnsignedDecimal out {};
    char reversed[20];
    std::size_t count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        out.digits[out.length++] = reversed[--count];
    }
    return out;
}

std::size_t EscapeByte(unsigned char byte, char (&shown)[4])
{
    static constexpr char kHex[] = "0123456789abcdef";
    if (byte >= 0x20 && byte <= 0x7e && byte != '"' && byte != '\\') {
        shown[0] = static_cast<char>(byte);
        return 1;
    }
    shown[0] = '\\';
    shown[1] = 'x';
    shown[2] = kHex[byte >> 4];
    shown[3] = kHex[byte & 0xf];
    return 4;
}
