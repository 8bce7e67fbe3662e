// SPDX-License-Identifier: MIT
// alias-wrapper: installs a new mailing list's aliases.
//
// The list system's own account runs this program, installed set-user-ID
// root, with the new list's name. It checks that the caller is that
// account, appends the list's block of aliases to the mail transfer
// agent's alias file (alias_file.h) and runs the agent's rebuild of the
// alias database (rebuild.h), whose status becomes its own. Everything it
// trusts is compiled in (settings.h); from the caller it takes one
// argument, and neither the run nor the rebuild keeps anything else of
// the process state the caller handed over (caller_state.h, signals.h,
// cgroups.h).

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <time.h>
#include <unistd.h>

#include "addresses.h"
#include "alias_block.h"
#include "alias_file.h"
#include "alias_scan.h"
#include "audit.h"
#include "caller_relay.h"
#include "caller_state.h"
#include "cgroups.h"
#include "list_addresses.h"
#include "list_name_report.h"
#include "output.h"
#include "rebuild.h"
#include "run_slots.h"
#include "settings.h"
#include "signals.h"

extern const char kProgramName[] = "alias-wrapper";

namespace {

int ShowUsage(const char *invoked_as)
{
    struct iovec line[] = {Piece("Usage: "), Piece(invoked_as), Piece(" [list-name]\n")};
    (void)WriteToCaller(1, line, 3);
    return 0;
}

void ShowCallerId(const char *label, std::uint32_t id)
{
    // Printed as "%d" prints it: an ID of 2^31 or more shows negative.
    SignedDecimal number = FormatSigned(static_cast<std::int32_t>(id));
    struct iovec line[] = {Piece(label), Piece(number.digits, number.length), Piece(".\n")};
    (void)WriteToCaller(1, line, 3);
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
    (void)WriteToCaller(1, line, 1);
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
    (void)WriteToCaller(2, all, kNoticePieces + kAliasBlockPieces);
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
    (void)WriteToCaller(2, line, sizeof line / sizeof line[0]);
}

// The name service could not say whether address (and suffix) is a
// local account; one that may exist is not taken.
int ReportUnknownAccount(AuditLine *audit, const char *address, const char *suffix, int error)
{
    struct iovec line[] = {
        Piece(kProgramName),
        Piece(": cannot tell whether \""),
        Piece(address),
        Piece(suffix),
        Piece("\" is a local account: "),
        Piece(strerror(error)),
        Piece("\n"),
    };
    (void)WriteToCaller(2, line, sizeof line / sizeof line[0]);
    audit->Outcome("failed", "cannot tell whether \"", address, suffix, "\" is a local account: ", strerror(error));
    return EX_TEMPFAIL;
}

// How a refusal says that the address is taken by the part of the name
// before a recipient delimiter.
constexpr char kThroughTheDelimiter[] = "through the recipient delimiter, \"";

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
    return ReportUnknownAccount(audit, name, kListAddressSuffixes[taken.address], taken.error);
}

// The part of the name before a recipient delimiter, looked up as the
// name's addresses are: the agent delivers mail for every address of the
// list that no alias names yet to that part. Returns 0, or the status
// that refuses the run.
int RefusePartTakenHere(const char *name, const char *part, AuditLine *audit)
{
    TakenAddress taken = FindAddressAloneTakenHere(part);
    switch (taken.kind) {
    case TakenAddress::kFree:
    case TakenAddress::kDeliveryErrors: // said of a whole name only
        return 0;
    case TakenAddress::kMailSystem:
        ReportTakenAddress(audit, name, 0, kThroughTheDelimiter, part, "\": the mail system's own");
        return EX_CANTCREAT;
    case TakenAddress::kAccount:
        ReportTakenAddress(audit, name, 0, kThroughTheDelimiter, part, "\": a local account");
        return EX_CANTCREAT;
    case TakenAddress::kUnknown:
        break;
    }
    return ReportUnknownAccount(audit, part, "", taken.error);
}

void ReportCutBackFailure(int error)
{
    struct iovec line[] = {Piece(kProgramName), Piece(": "), Piece(ALIAS_FILE), Piece(": cut back: "),
        Piece(strerror(error)), Piece("\n")};
    (void)WriteToCaller(2, line, sizeof line / sizeof line[0]);
}

// A failure that leaves the file as it was: the cause, then what an
// administrator needs to finish by hand. The file is closed already.
int FailWithFallback(const char *why, const char *name, AuditLine *audit)
{
    audit->Outcome("failed", ALIAS_FILE, ": ", why, "; the lines to add by hand were shown");
    struct iovec line[] = {Piece(kProgramName), Piece(": "), Piece(ALIAS_FILE), Piece(": "), Piece(why), Piece("\n")};
    (void)WriteToCaller(2, line, sizeof line / sizeof line[0]);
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
    (void)WriteToCaller(2, line, sizeof line / sizeof line[0]);
}

// The line number written after the text in where, which has room for
// 20 more digits.
void AppendLineNumber(char *where, off_t line)
{
    const UnsignedDecimal digits = FormatUnsigned(static_cast<std::uint64_t>(line));
    memcpy(where + strlen(where), digits.digits, digits.length + 1);
}

// The part of the name before a recipient delimiter is an alias of the
// file, at line.
void ReportPartTakenInTheFile(AuditLine *audit, const char *name, const char *part, off_t line)
{
    char where[sizeof "\": an alias in " + sizeof ALIAS_FILE + sizeof ", line " + 20] = "\": an alias in ";
    memcpy(where + strlen(where), ALIAS_FILE, sizeof ALIAS_FILE);
    memcpy(where + strlen(where), ", line ", sizeof ", line ");
    AppendLineNumber(where, line);
    ReportTakenAddress(audit, name, 0, kThroughTheDelimiter, part, where);
}

// How opening the alias file for the append ended.
struct OpenedAliasFile {
    int fd = -1; // open and locked, or -1 and status ends the run
    int status = 0;
};

// Opens the alias file and waits, for LOCK_TIMEOUT at most, for its lock
// (alias_file.h). Whatever ends the run here is told after the file is
// closed.
OpenedAliasFile OpenAliasFileForTheBlock(const char *name, AuditLine *audit)
{
    struct timespec start;
    if (clock_gettime(CLOCK_MONOTONIC, &start) != 0) {
        ReportFailure("clock_gettime", errno);
        audit->Outcome("failed", "clock_gettime: ", strerror(errno));
        return {-1, EX_OSERR};
    }
    const LockedAliasFile locked = OpenLockedAliasFile(start, IfMissing::kCreate);
    switch (locked.outcome) {
    case LockedAliasFile::kLocked:
        return {locked.fd, 0};
    case LockedAliasFile::kCannotOpen:
        audit->Outcome("failed", ALIAS_FILE, ": ", strerror(locked.error), "; the lines to add by hand were shown");
        ShowFallback(name);
        return {-1, close(2) == 0 ? 0 : -1};
    case LockedAliasFile::kNotRegularFile:
        return {-1, FailWithFallback("not a regular file", name, audit)};
    case LockedAliasFile::kStillLocked:
        ReportStillLocked(audit);
        return {-1, EX_TEMPFAIL};
    case LockedAliasFile::kLockFailed:
        break;
    }
    return {-1, FailWithFallback(strerror(locked.error), name, audit)};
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

    if (strlen(name) > LONGEST_LIST_NAME) {
        ReportTooLongListName(name);
        audit->Outcome("refused", "list name too long");
        return EX_DATAERR;
    }

    int refused = RefuseAddressTakenHere(name, audit);
    if (refused != 0) {
        return refused;
    }

    // Where the agent splits addresses at a recipient delimiter, mail for
    // the list's addresses reaches the part of the name before one today.
    char part[LONGEST_LIST_NAME + 1] = "";
    const std::size_t part_length = PartBeforeDelimiter(name, RECIPIENT_DELIMITER);
    memcpy(part, name, part_length);
    part[part_length] = '\0';
    if (part[0] != '\0') {
        refused = RefusePartTakenHere(name, part, audit);
        if (refused != 0) {
            return refused;
        }
    }

    OpenedAliasFile opened = OpenAliasFileForTheBlock(name, audit);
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
        char where[32] = ", line ";
        AppendLineNumber(where, verdict.line);
        ReportTakenAddress(audit, name, verdict.address, "an alias in ", ALIAS_FILE, where);
        return EX_CANTCREAT;
    }
    // A block of the list's own is in already: its aliases take the mail.
    if (verdict.kind == AliasFileVerdict::kFree && part[0] != '\0') {
        AliasFileVerdict part_verdict;
        error = ScanAliasFileForAddress(fd, size, part, &part_verdict);
        if (error != 0) {
            (void)ReleaseAliasFile(fd);
            return FailWithFallback(strerror(error), name, audit);
        }
        if (part_verdict.kind != AliasFileVerdict::kFree) {
            (void)ReleaseAliasFile(fd);
            ReportPartTakenInTheFile(audit, name, part, part_verdict.line);
            return EX_CANTCREAT;
        }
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
    MarkRunStage("before the rebuild started");
    error = ReleaseAliasFile(fd);
    if (error != 0) {
        // The fsync has put the block on the disk already: a late error
        // from the close is reported, and changes nothing of that.
        ReportFailure(ALIAS_FILE, error);
    }
    return kRebuildNext;
}

// The notice, then the rebuild, whose status becomes the run's.
int RebuildAliasDatabase(AuditLine *audit)
{
    // Sent before the rebuild starts, so it reaches a pipe or a log before
    // the rebuild's output; the relay passes it on, and a caller whose
    // output takes nothing holds up nothing of the rebuild.
    struct iovec notice[] = {Piece("Rebuilding alias database...\n")};
    (void)WriteToCaller(1, notice, 1);

    if (!ActOnPendingSignals()) {
        audit->Outcome("failed", "cannot act on the pending signals before the rebuild");
        audit->Send();
        return EX_OSERR;
    }
    RebuildResult rebuild = RunRebuild();
    if (rebuild.status != 0) {
        LogRebuildFailure(audit, rebuild);
    }
    return rebuild.status;
}

// However many runs a caller starts, only kMostRunsAtOnce of them are
// root processes past this point at once; the others end here, with
// nothing done. A caller that is root itself needs no bound, and a run
// that is not root has nothing of root's to guard. Returns 0, or the
// status that ends the run.
int TakeAPlaceAmongTheRuns(unsigned caller_uid, AuditLine *audit)
{
    if (caller_uid == 0 || geteuid() != 0) {
        return 0;
    }
    switch (TakeRunSlot()) {
    case RunSlot::kTaken:
        return 0;
    case RunSlot::kAllTaken: {
        SignedDecimal most = FormatSigned(kMostRunsAtOnce);
        char digits[21];
        audit->Outcome("failed", AuditLine::Number(kMostRunsAtOnce, digits), " runs are under way already");
        struct iovec line[] = {Piece(kProgramName), Piece(": "), Piece(most.digits, most.length),
            Piece(" runs are under way already: try again later\n")};
        (void)WriteToCaller(2, line, sizeof line / sizeof line[0]);
        return EX_TEMPFAIL;
    }
    case RunSlot::kFailed:
        break;
    }
    audit->Outcome("failed", "cannot count the runs under way");
    return EX_OSERR;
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

    // From here on the run holds no descriptor the caller chose: what it
    // writes for the caller, a process of the caller's passes on, and
    // whatever that waits on, it waits alone.
    CallerRelay relay;
    if (!relay.Start()) {
        return EX_OSERR;
    }

    if (argc != 2) {
        return ShowUsage(argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : kProgramName);
    }

    // Who called, for the system log, before the IDs change.
    const uid_t caller_uid = getuid();
    AuditLine audit;
    audit.Caller(caller_uid, getgid(), argv[1]);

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
    if (!ResetSignals(&audit)) {
        return FailedToForget(&audit, "reset the caller's signals");
    }
    if (!ResetPriority()) {
        return FailedToForget(&audit, "reset the caller's priority");
    }
    ResetOomScore();
    if (!EnterRootDirectory()) {
        return FailedToForget(&audit, "leave the caller's directory");
    }
    ClearEnvironment();
    if (!LeaveCallersCgroups()) {
        return FailedToForget(&audit, "leave the caller's cgroups");
    }
    if (!ResetCpuAffinity()) {
        return FailedToForget(&audit, "reset the caller's CPU affinity");
    }
    if (!ResetTimerSlack()) {
        return FailedToForget(&audit, "reset the caller's timer slack");
    }
    if (!ResetPersonality()) {
        return FailedToForget(&audit, "reset the caller's personality");
    }
    if (!AllowTransparentHugePages()) {
        return FailedToForget(&audit, "allow transparent huge pages");
    }
    int crowded = TakeAPlaceAmongTheRuns(caller_uid, &audit);
    if (crowded != 0) {
        audit.Send();
        return crowded;
    }

    int status = AddListAliases(argv[1], &audit);
    // One line in the system log, now that the lock is released.
    audit.Send();
    if (status != kRebuildNext) {
        return status;
    }
    return RebuildAliasDatabase(&audit);
}
