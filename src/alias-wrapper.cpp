// SPDX-License-Identifier: MIT
// alias-wrapper: installs a new mailing list's aliases.
//
// The list system's own account runs this program, installed set-user-ID
// root, with the new list's name. It checks that the caller is that
// account, appends the list's block of aliases to the mail transfer
// agent's alias file and runs the agent's rebuild of the alias database
// (rebuild.h), whose status becomes its own. Everything it trusts is
// compiled in (settings.h); from the caller it takes one argument, and
// neither the run nor the rebuild keeps anything else of the process
// state the caller handed over (caller_state.h).

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <time.h>
#include <unistd.h>

#include "addresses.h"
#include "alias_block.h"
#include "alias_scan.h"
#include "audit.h"
#include "caller_state.h"
#include "output.h"
#include "rebuild.h"
#include "settings.h"

namespace {

constexpr char kProgramName[] = "alias-wrapper";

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

// The refused name is shown between quotes, escaped (EscapeByte).
void ReportIllegalListName(const char *name)
{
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
        char byte[4];
        std::size_t width = EscapeByte(*p, byte);
        memcpy(shown + used, byte, width);
        used += width;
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

// Why a name is refused: its address is taken by what why and detail say.
// The name passed the name rule, so it is shown as it is.
void ReportTakenAddress(
    AuditLine *audit, const char *name, int address, const char *why, const char *detail = "", const char *closing = "")
{
    audit->Outcome("refused", "the address \"", name, kListAddressSuffixes[address], "\" already receives mail here (",
        why, detail, closing, ")");
    struct iovec line[] = {
        Piece(kProgramName),
        Piece(": \""),
        Piece(name),
        Piece("\": the address \""),
        Piece(name),
        Piece(kListAddressSuffixes[address]),
        Piece("\" already receives mail here ("),
        Piece(why),
        Piece(detail),
        Piece(closing),
        Piece(")\n"),
    };
    (void)WriteFully(2, line, sizeof line / sizeof line[0]);
}

// The mail system's own names and the local accounts: an alias for one
// would take mail that already reaches someone. Looked up before the
// lock, so that a slow directory service never holds it. Returns 0, or
// the status that refuses the run.
int RefuseAddressTakenHere(const char *name, AuditLine *audit)
{
    TakenAddress taken = FindAddressTakenHere(name);
    switch (taken.kind) {
    case TakenAddress::kFree:
        return 0;
    case TakenAddress::kMailSystem:
        ReportTakenAddress(audit, name, taken.address, "the mail system's own");
        return EX_CANTCREAT;
    case TakenAddress::kDeliveryErrors:
        ReportTakenAddress(audit, name, taken.address, "the mail system's own: the delivery errors of \"",
            name + strlen("owner-"), "\"");
        return EX_CANTCREAT;
    case TakenAddress::kAccount:
        ReportTakenAddress(audit, name, taken.address, "a local account");
        return EX_CANTCREAT;
    case TakenAddress::kUnknown:
        break;
    }
    struct iovec line[] = {
        Piece(kProgramName),
        Piece(": cannot tell whether \""),
        Piece(name),
        Piece(kListAddressSuffixes[taken.address]),
        Piece("\" is a local account: "),
        Piece(strerror(taken.error)),
        Piece("\n"),
    };
    (void)WriteFully(2, line, sizeof line / sizeof line[0]);
    audit->Outcome("failed", "cannot tell whether \"", name, kListAddressSuffixes[taken.address],
        "\" is a local account: ", strerror(taken.error));
    return EX_TEMPFAIL;
}

// A FIFO or a device in the alias file's place must neither block the
// run (the open does not wait) nor take the block.
bool IsRegularFile(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Cuts the file back to what it was before our write; a reader must never
// be left with half a block. Returns 0, or the errno value of the failure,
// told once the lock is released.
int RestoreSize(int fd, off_t original_size)
{
    struct stat now;
    if (fstat(fd, &now) == 0 && now.st_size == original_size) {
        return 0;
    }
    if (ftruncate(fd, original_size) != 0 || fsync(fd) != 0) {
        return errno;
    }
    return 0;
}

// Appends the whole block, durably, or leaves the file at original_size.
// Returns 0, or the errno value of the failure; *cut_back_error is that
// of a file that could not be cut back.
int AppendBlock(int fd, off_t original_size, const char *name, int *cut_back_error)
{
    int error = WriteListAliases(fd, name);
    if (error == 0 && fsync(fd) != 0) {
        error = errno;
    }
    if (error != 0) {
        *cut_back_error = RestoreSize(fd, original_size);
    }
    return error;
}

// Under the lock: what the file already says about the list's addresses,
// and the size to append at (and to cut back to). Returns 0, or the errno
// value of the failure.
int ReadAliasFile(int fd, const char *name, AliasFileVerdict *verdict, off_t *size)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    *size = st.st_size;
    return ScanAliasFile(fd, st.st_size, name, verdict);
}

// Ends our hold on the alias file, and with it the lock. Every message of
// a run comes after this: a caller's descriptor that takes no more (a
// full pipe, a terminal stopped with XOFF) must never keep root holding
// the lock that every registration and the agent's own rebuild wait for.
// Returns 0, or the errno value of the close.
int ReleaseAliasFile(int fd)
{
    return close(fd) == 0 ? 0 : errno;
}

void ReportCutBackFailure(int error)
{
    struct iovec line[] = {Piece(kProgramName), Piece(": "), Piece(ALIAS_FILE), Piece(": cut back: "),
        Piece(strerror(error)), Piece("\n")};
    (void)WriteFully(2, line, sizeof line / sizeof line[0]);
}

// A failure that leaves the file as it was: the cause, then what an
// administrator needs to finish by hand. The file is closed already.
int FailWithFallback(const char *why, const char *name, AuditLine *audit)
{
    audit->Outcome("failed", ALIAS_FILE, ": ", why, "; the lines to add by hand were shown");
    struct iovec line[] = {Piece(kProgramName), Piece(": "), Piece(ALIAS_FILE), Piece(": "), Piece(why), Piece("\n")};
    (void)WriteFully(2, line, sizeof line / sizeof line[0]);
    ShowFallback(name);
    return EX_IOERR;
}

void ReportStillLocked(AuditLine *audit)
{
    SignedDecimal seconds = FormatSigned(static_cast<std::int32_t>(LOCK_TIMEOUT));
    char digits[21];
    audit->Outcome("failed", ALIAS_FILE, ": still locked after ", AuditLine::Number(LOCK_TIMEOUT, digits), " seconds");
    struct iovec line[] = {Piece(kProgramName), Piece(": "), Piece(ALIAS_FILE), Piece(": still locked after "),
        Piece(seconds.digits, seconds.length), Piece(" seconds\n")};
    (void)WriteFully(2, line, sizeof line / sizeof line[0]);
}

// True while the path still names the file that fd is open on, following
// a symbolic link as the open did. An administrator who replaces the
// alias file (a copy edited, then renamed over it) while we wait for its
// lock has left us a file that no agent will ever read again.
bool StillTheAliasFile(int fd)
{
    struct stat open_file;
    struct stat named;
    return fstat(fd, &open_file) == 0 && stat(ALIAS_FILE, &named) == 0 && open_file.st_dev == named.st_dev &&
        open_file.st_ino == named.st_ino;
}

// How opening the alias file for the append ended.
struct OpenedAliasFile {
    int fd = -1; // open and locked, or -1 and status ends the run
    int status = 0;
};

// Opens the alias file and waits, for LOCK_TIMEOUT at most, for its lock,
// until the file locked is the one the path names. Whatever ends the run
// here is told after the file is closed.
OpenedAliasFile OpenLockedAliasFile(const char *name, AuditLine *audit)
{
    struct timespec start;
    if (clock_gettime(CLOCK_MONOTONIC, &start) != 0) {
        ReportFailure("clock_gettime", errno);
        audit->Outcome("failed", "clock_gettime: ", strerror(errno));
        return {-1, EX_OSERR};
    }
    for (;;) {
        int fd = open(ALIAS_FILE, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
        if (fd < 0) {
            audit->Outcome("failed", ALIAS_FILE, ": ", strerror(errno), "; the lines to add by hand were shown");
            ShowFallback(name);
            return {-1, close(2) == 0 ? 0 : -1};
        }
        if (!IsRegularFile(fd)) {
            (void)close(fd);
            return {-1, FailWithFallback("not a regular file", name, audit)};
        }
        // Overlapping runs take turns, and so do we and an agent that
        // rebuilds its database under the same lock; but a lock that
        // anyone who can read the file may hold must not keep us for ever.
        int error = LockWithin(fd, start, LOCK_TIMEOUT);
        if (error != 0) {
            (void)close(fd);
            if (error == ETIMEDOUT) {
                ReportStillLocked(audit);
                return {-1, EX_TEMPFAIL};
            }
            return {-1, FailWithFallback(strerror(error), name, audit)};
        }
        if (StillTheAliasFile(fd)) {
            return {fd, 0};
        }
        (void)close(fd); // replaced while we waited: the new file, from the start
    }
}

// What AddListAliases returns when the block is in the file, or was
// there already: the rebuild is next. Not an exit status.
constexpr int kRebuildNext = 1000;

// The name checked, the block appended under the lock, the lock
// released. Returns kRebuildNext, or the status that ends the run; the
// audit line says which, and why.
int AddListAliases(const char *name, AuditLine *audit)
{
    if (!LegalListName(name)) {
        ReportIllegalListName(name);
        audit->Outcome("refused", "illegal list name");
        return EX_DATAERR;
    }

    int refused = RefuseAddressTakenHere(name, audit);
    if (refused != 0) {
        return refused;
    }

    OpenedAliasFile opened = OpenLockedAliasFile(name, audit);
    if (opened.fd < 0) {
        return opened.status;
    }
    int fd = opened.fd;

    int error = RaiseSignalShield();
    if (error != 0) {
        (void)ReleaseAliasFile(fd);
        ReportFailure("sigprocmask", error);
        audit->Outcome("failed", "sigprocmask: ", strerror(error));
        return EX_OSERR;
    }

    // Read under the lock, so that no other run adds a name between the
    // check and the append.
    AliasFileVerdict verdict;
    off_t size = 0;
    error = ReadAliasFile(fd, name, &verdict, &size);
    if (error != 0) {
        (void)ReleaseAliasFile(fd);
        return FailWithFallback(strerror(error), name, audit);
    }
    if (verdict.kind == AliasFileVerdict::kTaken) {
        (void)ReleaseAliasFile(fd);
        ReportTakenAddress(audit, name, verdict.address, "an alias in ", ALIAS_FILE);
        return EX_CANTCREAT;
    }

    // The same list again is one block: a caller may retry a failed
    // rebuild, and some agents refuse a file with a name twice.
    if (verdict.kind == AliasFileVerdict::kFree) {
        int cut_back_error = 0;
        error = AppendBlock(fd, size, name, &cut_back_error);
        if (error != 0) {
            (void)ReleaseAliasFile(fd);
            if (cut_back_error != 0) {
                ReportCutBackFailure(cut_back_error);
            }
            return FailWithFallback(strerror(error), name, audit);
        }
        char digits[21];
        audit->Outcome(
            "registered", AuditLine::Number(AliasBlockLength(strlen(name)), digits), " bytes appended to ", ALIAS_FILE);
    } else {
        audit->Outcome("already registered", "nothing appended to ", ALIAS_FILE);
    }
    error = ReleaseAliasFile(fd);
    if (error != 0) {
        // The fsync has put the block on the disk already: a late error
        // from the close is reported, and changes nothing of that.
        ReportFailure(ALIAS_FILE, error);
    }
    return kRebuildNext;
}

// The notice, then the rebuild, whose status becomes the run's.
int RebuildAliasDatabase()
{
    // Written straight to the descriptor, so it reaches a pipe or a log
    // before the rebuild's output. A caller that closed its output still
    // gets its rebuild.
    struct iovec notice[] = {Piece("Rebuilding alias database...\n")};
    (void)WriteFully(1, notice, 1);

    if (!ActOnPendingSignals()) {
        return EX_OSERR;
    }
    return RunRebuild();
}

// Ends a run that failed before the name was looked at.
int FailedToForget(AuditLine *audit, const char *what)
{
    audit->Outcome("failed", "cannot ", what);
    audit->Send();
    return EX_OSERR;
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

    // Who called, for the system log, before the IDs change.
    AuditLine audit;
    audit.Caller(getuid(), getgid(), argv[1]);

    if (!LegalCaller()) {
        audit.Outcome("refused", "not the list account");
        audit.Send();
        return RefuseCaller();
    }

    if (!SwitchToEffectiveUser()) {
        return FailedToForget(&audit, "switch to the effective user ID (setuid)");
    }

    // We are root now, in a process the caller set up, and so is the
    // rebuild that we start: forget all of it before the name is looked
    // at.
    if (!LiftLimits()) {
        return FailedToForget(&audit, "lift the caller's limits");
    }
    if (!DisarmTimers()) {
        return FailedToForget(&audit, "disarm the caller's timers");
    }
    if (!ResetSignals()) {
        return FailedToForget(&audit, "reset the caller's signals");
    }
    if (!ResetPriority()) {
        return FailedToForget(&audit, "reset the caller's priority");
    }
    ResetOomScore();
    if (!EnterRootDirectory()) {
        return FailedToForget(&audit, "leave the caller's directory");
    }
    if (!CloseInheritedDescriptors()) {
        return FailedToForget(&audit, "close the caller's descriptors");
    }
    ClearEnvironment();
    LeaveCallersCgroups();
    if (!ResetCpuAffinity()) {
        return FailedToForget(&audit, "reset the caller's CPU affinity");
    }
    if (!ResetTimerSlack()) {
        return FailedToForget(&audit, "reset the caller's timer slack");
    }

    int status = AddListAliases(argv[1], &audit);
    // One line in the system log, now that the lock is released.
    audit.Send();
    if (status != kRebuildNext) {
        return status;
    }
    return RebuildAliasDatabase();
}
