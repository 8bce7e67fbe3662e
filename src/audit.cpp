// SPDX-License-Identifier: MIT
#include "audit.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "output.h"

namespace {

// authpriv (10), as the other tools that act as root for a caller log.
constexpr int kAuthpriv = 10 << 3;
constexpr int kErr = 3;
constexpr int kNotice = 5;
constexpr int kInfo = 6;

constexpr char kLogSocket[] = "/dev/log";
// How long a line waits for room in the log daemon's queue.
constexpr long long kLogWaitMilliseconds = 100;

// Facility and severity share one number: "failed" gives 80 | 3 = 83, "refused" 85, and every
// other verdict falls through to 86. The result is never 0, which Send relies on.
int PriorityOf(const char *verdict)
{
    if (strcmp(verdict, "failed") == 0) {
        return kAuthpriv | kErr;
    }
    if (strcmp(verdict, "refused") == 0) {
        return kAuthpriv | kNotice;
    }
    return kAuthpriv | kInfo;
}

} // namespace

// Keeps length_ at most 1023, so the room left never wraps below zero and the terminator always
// fits: with length_ at 1000, 23 more bytes go in.
void AuditLine::Add(const char *text)
{
    std::size_t length = strlen(text);
    if (length > sizeof line_ - 1 - length_) {
        length = sizeof line_ - 1 - length_; // cut short rather than lost
    }
    memcpy(line_ + length_, text, length);
    length_ += length;
    line_[length_] = '\0';
}

// Stops before an escaped byte would take the line past 624 of its 1024 bytes, so a long name
// can't crowd out the outcome. An escape is copied whole or not at all.
void AuditLine::AddEscaped(const char *name)
{
    // Room for the closing quote and the outcome after the name.
    constexpr std::size_t kRoomAfter = 400;
    for (const auto *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; ++p) {
        char shown[4];
        std::size_t width = EscapeByte(*p, shown);
        if (length_ + width + kRoomAfter > sizeof line_) {
            Add("...");
            return;
        }
        memcpy(line_ + length_, shown, width);
        length_ += width;
    }
    line_[length_] = '\0';
}

void AuditLine::Caller(unsigned uid, unsigned gid, const char *name)
{
    length_ = 0;
    UnsignedDecimal u = FormatUnsigned(uid);
    UnsignedDecimal g = FormatUnsigned(gid);
    // Add measures its text with strlen, so the digits need a terminator first.
    u.digits[u.length] = '\0';
    g.digits[g.length] = '\0';
    Add("uid=");
    Add(u.digits);
    Add(" gid=");
    Add(g.digits);
    if (name != nullptr) {
        Add(" list=\"");
        AddEscaped(name);
        Add("\"");
    }
    Add(": ");
    caller_length_ = length_;
}

// Goes back to the end of the caller part, so a later outcome replaces an earlier one instead of
// following it.
void AuditLine::Begin(const char *verdict, bool more)
{
    length_ = caller_length_;
    priority_ = PriorityOf(verdict);
    Add(verdict);
    if (more) {
        Add(": ");
    }
}

// The 20 digits of the largest 64-bit value and the terminator fill the buffer exactly.
const char *AuditLine::Number(unsigned long long value, char (&digits)[21])
{
    UnsignedDecimal decimal = FormatUnsigned(value);
    memcpy(digits, decimal.digits, decimal.length);
    digits[decimal.length] = '\0';
    return digits;
}

void AuditLine::Send() const
{
    if (priority_ == 0) {
        return; // nothing happened that is worth a line
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return;
    }
    // "<priority>program[pid]: line"; the log daemon adds the time.
    UnsignedDecimal priority = FormatUnsigned(static_cast<unsigned>(priority_));
    UnsignedDecimal pid = FormatUnsigned(static_cast<unsigned>(getpid()));
    struct iovec pieces[] = {Piece("<"), Piece(priority.digits, priority.length), Piece(">"), Piece(kProgramName),
        Piece("["), Piece(pid.digits, pid.length), Piece("]: "), Piece(line_, length_)};
    struct sockaddr_un log = {};
    log.sun_family = AF_UNIX;
    memcpy(log.sun_path, kLogSocket, sizeof kLogSocket);
    // Connected, so that poll says when the log daemon has room again.
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(&log), sizeof log) != 0) {
        (void)close(fd);
        return;
    }
    struct msghdr message = {};
    message.msg_iov = pieces;
    message.msg_iovlen = sizeof pieces / sizeof pieces[0];
    // A log daemon that is behind (other users can flood it) gets a short
    // wait for room, never a long one: the line is dropped after it.
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    const long long deadline = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + kLogWaitMilliseconds;
    while (sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && (errno == EAGAIN || errno == EINTR)) {
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left = deadline - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
        if (left <= 0) {
            break;
        }
        struct pollfd room = {fd, POLLOUT, 0};
        (void)poll(&room, 1, static_cast<int>(left));
    }
    (void)close(fd);
}

const char *AuditLine::SignalName(int signal, char (&name)[24])
{
    const char *abbreviation = sigabbrev_np(signal);
    // At most 20 characters pass, which with "SIG" and the terminator make 24.
    if (abbreviation != nullptr && strlen(abbreviation) < sizeof name - 3) {
        memcpy(name, "SIG", 3);
        memcpy(name + 3, abbreviation, strlen(abbreviation) + 1);
        return name;
    }
    char digits[21];
    Number(static_cast<unsigned>(signal), digits);
    memcpy(name, "signal ", 7);
    memcpy(name + 7, digits, strlen(digits) + 1);
    return name;
}

void AuditLine::SendEndedBy(int signal, const char *before) const
{
    // Working on a copy leaves the interrupted object as it was, and Begin drops any half-written
    // outcome from the copy.
    AuditLine ended = *this;
    char name[24];
    ended.Outcome("failed", "ended by ", SignalName(signal, name), " ", before);
    ended.Send();
}
