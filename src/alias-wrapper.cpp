// alias-wrapper: installs a new mailing list's aliases.
//
// The list system's own account runs this program, installed set-user-ID
// root, with the new list's name. It checks that the caller is that
// account, appends the list's block of aliases to the mail transfer
// agent's alias file and replaces itself with the agent's rebuild of the
// alias database. Everything it trusts is compiled in (settings.h); from
// the caller it takes one argument, and it hands the rebuild nothing of the
// caller's environment.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "alias_block.h"
#include "output.h"
#include "settings.h"

namespace {

constexpr char kProgramName[] = "alias-wrapper";

// The whole environment of the rebuild, which runs as root.
constexpr char kRebuildPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// A caller may start us with descriptor 0, 1 or 2 closed. Fill each gap
// with /dev/null, so that the alias file can never take one of those
// numbers and our messages can never land in it.
bool OpenStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            continue;
        }
        if (errno != EBADF) {
            return false;
        }
        // open returns the lowest free number, which is fd itself.
        if (open("/dev/null", O_RDWR | O_NOCTTY) != fd) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void ShowUsageAndExit(const char *invoked_as)
{
    struct iovec line[] = {Piece("Usage: "), Piece(invoked_as), Piece(" [list-name]\n")};
    (void)WriteFully(1, line, 3);
    _exit(0);
}

void ShowCallerId(const char *label, std::uint32_t id)
{
    // Printed as "%d" prints it: an ID of 2^31 or more shows negative.
    SignedDecimal number = FormatSigned(static_cast<std::int32_t>(id));
    struct iovec line[] = {Piece(label), Piece(number.digits, number.length), Piece(".\n")};
    (void)WriteFully(1, line, 3);
}

// Only the real IDs say who started us; the effective ones are ours.
int LegalCaller()
{
    if (getuid() != LEGAL_PARENT_UID) {
        ShowCallerId("GOT UID ", getuid());
        return 0;
    }
    if (getgid() != LEGAL_PARENT_GID) {
        ShowCallerId("GOT GID ", getgid());
        return 0;
    }
    return 1;
}

int RefuseCaller()
{
    struct iovec line[] = {Piece("Illegal caller!\n")};
    (void)WriteFully(1, line, 1);
    return EX_NOPERM;
}

// Makes the real (and saved) user ID the effective one, so that the
// rebuild runs as root for real and not as the caller with root's rights.
bool SwitchToEffectiveUser()
{
    if (setuid(geteuid()) != 0) {
        ReportFailure("setuid", errno);
        return false;
    }
    return true;
}

// The refused name is shown between quotes with every byte that could
// upset a terminal, and the quote and backslash that would make the
// quoting unclear, written as \xNN.
void ReportIllegalListName(const char *name)
{
    static constexpr char kHex[] = "0123456789abcdef";
    char shown[4096];
    std::size_t used = 0;
    struct iovec head[] = {Piece(kProgramName), Piece(": illegal list name \"")};
    (void)WriteFully(2, head, 2);
    for (const auto *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; ++p) {
        if (used + 4 > sizeof shown) {
            struct iovec chunk[] = {Piece(shown, used)};
            (void)WriteFully(2, chunk, 1);
            used = 0;
        }
        if (*p >= 0x20 && *p <= 0x7e && *p != '"' && *p != '\\') {
            shown[used++] = static_cast<char>(*p);
        } else {
            shown[used++] = '\\';
            shown[used++] = 'x';
            shown[used++] = kHex[*p >> 4];
            shown[used++] = kHex[*p & 0xf];
        }
    }
    struct iovec tail[] = {
        Piece(shown, used),
        Piece("\": a list name is one or more ASCII letters, digits, '-', '_' and '.', "
              "and begins with a letter or a digit\n"),
    };
    (void)WriteFully(2, tail, 2);
}

// What an administrator needs to finish by hand: the notice, whose last
// line names the rebuild command, and then the block.
void ShowFallback(const char *name)
{
    constexpr int kNoticePieces = 6;
    struct iovec all[kNoticePieces + kAliasBlockPieces] = {
        Piece("\n\n***********ERROR!!!!***********\n"),
        Piece("Could not write to the /etc/aliases file.\n"),
        Piece("Please become root, add the lines below to that file,\n"),
        Piece("And then run the command "),
        Piece(SENDMAIL_CMD, sizeof SENDMAIL_CMD - 1),
        Piece(" -bi\n"),
    };
    struct iovec block[kAliasBlockPieces];
    AliasBlockPieces(name, block);
    memcpy(all + kNoticePieces, block, sizeof block);
    // Standard error is all there is; a failure here has nowhere to go.
    (void)WriteFully(2, all, kNoticePieces + kAliasBlockPieces);
}

// The caller can still signal us from its terminal until the block is in.
// Hold every signal that can be held until the rebuild takes over, and
// ignore the two that a write raises (a file-size limit, a closed pipe),
// so that each turns into an error that we handle.
struct SignalShield {
    sigset_t caller_mask;
    struct sigaction caller_on_file_size;
    struct sigaction caller_on_pipe;
};

bool RaiseSignalShield(SignalShield *shield)
{
    sigset_t held;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    return sigfillset(&held) == 0 && sigdelset(&held, SIGXFSZ) == 0 && sigdelset(&held, SIGPIPE) == 0 &&
        sigemptyset(&ignore.sa_mask) == 0 && sigprocmask(SIG_BLOCK, &held, &shield->caller_mask) == 0 &&
        sigaction(SIGXFSZ, &ignore, &shield->caller_on_file_size) == 0 &&
        sigaction(SIGPIPE, &ignore, &shield->caller_on_pipe) == 0;
}

// The rebuild gets back the caller's signal state, as if started by it.
bool LowerSignalShield(const SignalShield *shield)
{
    return sigaction(SIGXFSZ, &shield->caller_on_file_size, nullptr) == 0 &&
        sigaction(SIGPIPE, &shield->caller_on_pipe, nullptr) == 0 &&
        sigprocmask(SIG_SETMASK, &shield->caller_mask, nullptr) == 0;
}

// Overlapping runs take turns, and so do we and an agent that rebuilds
// its database from the file under the same lock.
int LockExclusive(int fd)
{
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Cuts the file back to what it was before our write; a reader must never
// be left with half a block.
void RestoreSize(int fd, off_t original_size)
{
    struct stat now;
    if (fstat(fd, &now) == 0 && now.st_size == original_size) {
        return;
    }
    if (ftruncate(fd, original_size) != 0 || fsync(fd) != 0) {
        ReportFailure(ALIAS_FILE, errno);
    }
}

// Appends the whole block, durably, or leaves the file as it was. The
// lock is held from before the size is taken until the close, and the
// descriptor is closed before anything else runs. Returns 0, or the errno
// value of the failure that left the file as it was.
int AppendBlock(int fd, const char *name)
{
    int error = LockExclusive(fd);
    struct stat before;
    if (error == 0 && fstat(fd, &before) != 0) {
        error = errno;
    }
    if (error == 0) {
        error = WriteListAliases(fd, name);
        if (error == 0 && fsync(fd) != 0) {
            error = errno;
        }
        if (error != 0) {
            RestoreSize(fd, before.st_size);
        }
    }
    if (close(fd) != 0 && error == 0) {
        // The fsync has put the block on the disk already: a late error
        // from the close is reported, and changes nothing of that.
        ReportFailure(ALIAS_FILE, errno);
    }
    return error;
}

int RunRebuild()
{
    char *const argv[] = {const_cast<char *>(SENDMAIL_CMD), const_cast<char *>("-bi"), nullptr};
    char *const envp[] = {const_cast<char *>(kRebuildPath), nullptr};
    execve(SENDMAIL_CMD, argv, envp);
    return -1;
}

int AddListAliases(const char *name)
{
    if (!LegalListName(name)) {
        ReportIllegalListName(name);
        return EX_DATAERR;
    }

    SignalShield shield;
    if (!RaiseSignalShield(&shield)) {
        ReportFailure("signals", errno);
        return EX_OSERR;
    }

    int fd = open(ALIAS_FILE, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        ShowFallback(name);
        return close(2) == 0 ? 0 : -1;
    }

    int error = AppendBlock(fd, name);
    if (error != 0) {
        ReportFailure(ALIAS_FILE, error);
        ShowFallback(name);
        return EX_IOERR;
    }

    // Written straight to the descriptor, so it reaches a pipe or a log
    // before the rebuild replaces us. A caller that closed its output
    // still gets its rebuild.
    struct iovec notice[] = {Piece("Rebuilding alias database...\n")};
    (void)WriteFully(1, notice, 1);

    if (!LowerSignalShield(&shield)) {
        ReportFailure("signals", errno);
        return EX_OSERR;
    }
    return RunRebuild();
}

} // namespace

int main(int argc, char *argv[])
{
    // Root creates the alias file, and the rebuild its database: the
    // caller's umask must not make them group- or world-writable.
    umask(022);

    if (!OpenStandardDescriptors()) {
        return EX_OSERR;
    }

    if (argc != 2) {
        ShowUsageAndExit(argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : kProgramName);
    }

    if (!LegalCaller()) {
        return RefuseCaller();
    }

    if (!SwitchToEffectiveUser()) {
        return EX_OSERR;
    }

    return AddListAliases(argv[1]);
}
