// SPDX-License-Identifier: MIT
// alias-wrapper-remove: takes a mailing list's aliases out again.
//
// Root runs it, by hand or from the list system's removal, with the
// list's name. Under the alias file's lock (the one every registration
// takes) it finds the list's block exactly as this build writes it
// (list_block.h), writes the file again without those bytes, so that it
// is what it was before the list was registered (alias_file_rewrite.h),
// and runs the agent's rebuild of the alias database (rebuild.h), whose
// status becomes its own. Where the block is not there exactly as
// written (absent, edited, there twice) it changes nothing and says what
// it found. It is not set-user-ID, and refuses any caller but root.

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <time.h>
#include <unistd.h>

#include "alias_block.h"
#include "alias_file.h"
#include "alias_file_rewrite.h"
#include "audit.h"
#include "caller_state.h"
#include "list_block.h"
#include "list_name_report.h"
#include "output.h"
#include "rebuild.h"
#include "settings.h"
#include "signals.h"

extern const char kProgramName[] = "alias-wrapper-remove";

namespace {

int ShowUsage()
{
    struct iovec line[] = {Piece("Usage: "), Piece(kProgramName), Piece(" list-name\n")};
    (void)WriteToCaller(2, line, 3);
    return EX_USAGE;
}

// "alias-wrapper-remove: <ALIAS_FILE>: <pieces>\n" on standard error.
template<typename... Texts> void Tell(Texts... texts)
{
    struct iovec line[] = {
        Piece(kProgramName), Piece(": "), Piece(ALIAS_FILE), Piece(": "), Piece(texts)..., Piece("\n")};
    (void)WriteToCaller(2, line, sizeof line / sizeof line[0]);
}

int RefuseCaller(AuditLine *audit)
{
    struct iovec line[] = {Piece(kProgramName), Piece(": only root may remove a list\n")};
    (void)WriteToCaller(2, line, 2);
    audit->Outcome("refused", "not root");
    return EX_NOPERM;
}

// Returns 0, or the status that refuses the name.
int RefuseListName(const char *name, AuditLine *audit)
{
    if (!LegalListName(name)) {
        ReportIllegalListName(name);
        audit->Outcome("refused", "illegal list name");
        return EX_DATAERR;
    }
    if (strlen(name) > LONGEST_LIST_NAME) {
        ReportTooLongListName(name);
        audit->Outcome("refused", "list name too long");
        return EX_DATAERR;
    }
    return 0;
}

// The alias file, open and locked with the same bounded wait as a
// registration's; or -1, and *status ends the run.
int OpenAndLock(AuditLine *audit, int *status)
{
    struct timespec start;
    if (clock_gettime(CLOCK_MONOTONIC, &start) != 0) {
        ReportFailure("clock_gettime", errno);
        *status = EX_OSERR;
        return -1;
    }
    const LockedAliasFile locked = OpenLockedAliasFile(start, IfMissing::kFail);
    switch (locked.outcome) {
    case LockedAliasFile::kLocked:
        return locked.fd;
    case LockedAliasFile::kCannotOpen:
        Tell(strerror(locked.error));
        audit->Outcome("failed", ALIAS_FILE, ": ", strerror(locked.error));
        *status = EX_NOINPUT;
        return -1;
    case LockedAliasFile::kNotRegularFile:
        Tell("not a regular file");
        audit->Outcome("failed", ALIAS_FILE, ": not a regular file");
        *status = EX_NOINPUT;
        return -1;
    case LockedAliasFile::kStillLocked: {
        char digits[21];
        const char *seconds = AuditLine::Number(LOCK_TIMEOUT, digits);
        Tell("still locked after ", seconds, " seconds");
        audit->Outcome("failed", ALIAS_FILE, ": still locked after ", seconds, " seconds");
        *status = EX_TEMPFAIL;
        return -1;
    }
    case LockedAliasFile::kLockFailed:
        break;
    }
    Tell("cannot lock it: ", strerror(locked.error));
    audit->Outcome("failed", ALIAS_FILE, ": cannot lock it: ", strerror(locked.error));
    *status = EX_OSERR;
    return -1;
}

// Why the block cannot be taken out exactly; the file is left as it is.
int RefuseInexactBlock(const ListBlockSearch &search, const char *name, AuditLine *audit)
{
    char line[21];
    char second_line[21];
    (void)AuditLine::Number(static_cast<unsigned long long>(search.line), line);
    (void)AuditLine::Number(static_cast<unsigned long long>(search.second_line), second_line);
    switch (search.kind) {
    case ListBlockSearch::kAbsent:
        Tell("no block of the list \"", name, "\"; nothing was changed");
        audit->Outcome("not removed", "no block in ", ALIAS_FILE);
        return EX_NOUSER;
    case ListBlockSearch::kEdited:
        Tell("the block of the list \"", name, "\" differs from this build's at line ", line, "; nothing was changed");
        audit->Outcome("not removed", "the block in ", ALIAS_FILE, " differs at line ", line);
        return EX_DATAERR;
    case ListBlockSearch::kTwice:
        Tell("the list \"", name, "\" has a block at line ", line, " and another at line ", second_line,
            "; nothing was changed");
        audit->Outcome("not removed", "blocks in ", ALIAS_FILE, " at lines ", line, " and ", second_line);
        return EX_DATAERR;
    case ListBlockSearch::kFound:
    case ListBlockSearch::kReadFailed:
        break;
    }
    Tell("cannot read it: ", strerror(search.error));
    audit->Outcome("failed", ALIAS_FILE, ": cannot read it: ", strerror(search.error));
    return EX_IOERR;
}

// Under the lock: the block found and taken out. Returns 0, or the status
// that ends the run.
int RemoveListAliases(int fd, const char *name, AuditLine *audit)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        Tell("cannot read it: ", strerror(errno));
        audit->Outcome("failed", ALIAS_FILE, ": cannot read it: ", strerror(errno));
        return EX_IOERR;
    }
    const ListBlockSearch search = FindListBlock(fd, st.st_size, name);
    if (search.kind != ListBlockSearch::kFound) {
        return RefuseInexactBlock(search, name, audit);
    }
    const char *what = "";
    int error = RewriteWithout(fd, search.offset, search.length, &what);
    if (error != 0) {
        Tell(what, ": ", strerror(error));
        audit->Outcome("failed", ALIAS_FILE, ": ", what, ": ", strerror(error));
        return EX_IOERR;
    }
    char digits[21];
    audit->Outcome("removed", AuditLine::Number(static_cast<unsigned long long>(search.length), digits), " bytes from ",
        ALIAS_FILE);
    return 0;
}

// The caller and the name checked, the block taken out under the lock,
// the lock released. Returns 0, or the status that ends the run.
int RemoveList(const char *name, AuditLine *audit)
{
    // Not set-user-ID: a caller who is not root could change nothing, but
    // is told so before anything is looked at.
    if (getuid() != REMOVER_UID || geteuid() != REMOVER_UID) {
        return RefuseCaller(audit);
    }
    int status = RefuseListName(name, audit);
    if (status != 0) {
        return status;
    }
    int fd = OpenAndLock(audit, &status);
    if (fd < 0) {
        return status;
    }
    status = RemoveListAliases(fd, name, audit);
    if (close(fd) != 0 && status == 0) {
        ReportFailure(ALIAS_FILE, errno); // the new file is in place already
    }
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    umask(022);
    if (!OpenStandardDescriptors()) {
        return EX_OSERR;
    }
    if (argc != 2) {
        return ShowUsage();
    }
    // A file size limit of the shell's fails a write of the new file,
    // which leaves the alias file as it was, rather than killing the run
    // with half a new file beside it.
    if (!SetAction(SIGXFSZ, SIG_IGN)) {
        ReportFailure("sigaction", errno);
        return EX_OSERR;
    }
    AuditLine audit;
    audit.Caller(getuid(), getgid(), argv[1]);
    int status = RemoveList(argv[1], &audit);
    // One line in the system log, now that the lock is released.
    audit.Send();
    if (status != 0) {
        return status;
    }

    struct iovec notice[] = {Piece("Rebuilding alias database...\n")};
    (void)WriteToCaller(1, notice, 1);
    const RebuildResult rebuild = RunRebuild();
    if (rebuild.status != 0) {
        LogRebuildFailure(&audit, rebuild);
    }
    return rebuild.status;
}
