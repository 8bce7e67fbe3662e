// SPDX-License-Identifier: MIT
#include "signals.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "audit.h"
#include "output.h"

bool SetAction(int signal, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    return sigemptyset(&action.sa_mask) == 0 && sigaction(signal, &action, nullptr) == 0;
}

namespace {

// The run whose line a signal that ends it sends, and what that line says
// of the run's progress. Set once the line's caller part is written.
const AuditLine *volatile g_run = nullptr;
const char *volatile g_ended_before = "";

// Only async-signal-safe calls: the line is put together in a copy, from
// the caller part that no longer changes. The handler runs with every
// signal held, and the signal raised again is taken, with its default
// action, as soon as it returns.
void LogAndEnd(int signal)
{
    const AuditLine *run = g_run;
    if (run != nullptr) {
        run->SendEndedBy(signal, g_ended_before);
    }
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    (void)sigaction(signal, &action, nullptr);
    (void)raise(signal);
}

bool SetLoggingAction(int signal)
{
    struct sigaction action = {};
    action.sa_handler = LogAndEnd;
    return sigfillset(&action.sa_mask) == 0 && sigaction(signal, &action, nullptr) == 0;
}

// Every signal whose action can be set: not SIGKILL or SIGSTOP, nor the
// C library's own real-time signals below SIGRTMIN.
template<typename Step> bool ForEachSignal(Step step)
{
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP || (signal > SIGSYS && signal < SIGRTMIN)) {
            continue;
        }
        if (!step(signal)) {
            ReportFailure("sigaction", errno);
            return false;
        }
    }
    return true;
}

// The C library's own real-time signals (32 and 33) refuse its sigaction,
// but a caller can ignore them through the kernel (make does), and an
// ignored signal stays ignored across exec into the rebuild. They are put
// back to the default through the kernel too, unless the C library has a
// handler there (it installs one only once a thread exists). An ignored
// signal cannot be pending.
bool ResetLibrarySignals()
{
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
    // The kernel's own record of an action, on these processors; the
    // kernel reads and writes every field.
    struct KernelAction {
        void (*handler)(int);
        // cppcheck-suppress unusedStructMember
        unsigned long flags;
        // cppcheck-suppress unusedStructMember
        void (*restorer)();
        unsigned long mask;
    };
    for (int signal = SIGSYS + 1; signal < SIGRTMIN; ++signal) {
        KernelAction current = {};
        if (syscall(SYS_rt_sigaction, signal, nullptr, &current, sizeof current.mask) != 0) {
            ReportFailure("rt_sigaction", errno);
            return false;
        }
        KernelAction reset = {};
        reset.handler = SIG_DFL;
        if (current.handler == SIG_IGN && syscall(SYS_rt_sigaction, signal, &reset, nullptr, sizeof reset.mask) != 0) {
            ReportFailure("rt_sigaction", errno);
            return false;
        }
    }
#endif
    return true;
}

bool IsWriteSignal(int signal)
{
    return signal == SIGPIPE || signal == SIGXFSZ;
}

bool IsTerminalSignal(int signal)
{
    return signal == SIGHUP || signal == SIGINT || signal == SIGQUIT || signal == SIGTSTP || signal == SIGTTIN ||
        signal == SIGTTOU;
}

// The signals whose default action leaves the run going.
bool DefaultIsToGoOn(int signal)
{
    return signal == SIGCHLD || signal == SIGCONT || signal == SIGURG || signal == SIGWINCH;
}

// The signals that may end a run until the lock is held: nothing has
// been written yet.
bool UnblockEndingSignals()
{
    MarkRunStage("before the alias file was changed");
    sigset_t ending;
    if (!SetLoggingAction(SIGHUP) || !SetLoggingAction(SIGINT) || !SetLoggingAction(SIGQUIT) ||
        !SetLoggingAction(SIGTERM) || sigemptyset(&ending) != 0 || sigaddset(&ending, SIGHUP) != 0 ||
        sigaddset(&ending, SIGINT) != 0 || sigaddset(&ending, SIGQUIT) != 0 || sigaddset(&ending, SIGTERM) != 0 ||
        sigprocmask(SIG_UNBLOCK, &ending, nullptr) != 0) {
        ReportFailure("sigprocmask", errno);
        return false;
    }
    return true;
}

bool BlockAllSignals()
{
    sigset_t all;
    if (sigfillset(&all) != 0 || sigprocmask(SIG_SETMASK, &all, nullptr) != 0) {
        ReportFailure("sigprocmask", errno);
        return false;
    }
    return true;
}

} // namespace

void MarkRunStage(const char *stage)
{
    g_ended_before = stage;
}

bool ResetSignals(const AuditLine *run)
{
    // Held while the actions change, so that none runs half-set.
    if (!BlockAllSignals()) {
        return false;
    }
    g_run = run;
    // Setting a signal to be ignored discards it if it is pending.
    bool reset = ForEachSignal([](int signal) {
        return SetAction(signal, SIG_IGN) && SetAction(signal, IsWriteSignal(signal) ? SIG_IGN : SIG_DFL);
    });
    return reset && ResetLibrarySignals() && UnblockEndingSignals();
}

int RaiseSignalShield()
{
    sigset_t all;
    if (sigfillset(&all) != 0 || sigprocmask(SIG_SETMASK, &all, nullptr) != 0) {
        return errno;
    }
    return 0;
}

bool ActOnPendingSignals()
{
    // Ignoring a pending signal discards it: the terminal's, and the
    // SIGPIPE or SIGXFSZ that a write of ours raised while all was held.
    // What else is pending ends the run, and says so.
    bool set = ForEachSignal([](int signal) {
        if (IsTerminalSignal(signal) || IsWriteSignal(signal)) {
            return SetAction(signal, SIG_IGN);
        }
        return DefaultIsToGoOn(signal) ? SetAction(signal, SIG_DFL) : SetLoggingAction(signal);
    });
    if (!set) {
        return false;
    }
    // What is left pending was sent by root, and ends the run here.
    sigset_t none;
    if (sigemptyset(&none) != 0 || sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
        ReportFailure("sigprocmask", errno);
        return false;
    }
    return BlockAllSignals();
}

bool PrepareRebuildSignals()
{
    bool set =
        ForEachSignal([](int signal) { return SetAction(signal, IsTerminalSignal(signal) ? SIG_IGN : SIG_DFL); });
    sigset_t none;
    if (!set || sigemptyset(&none) != 0 || sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
        ReportFailure("signals", errno);
        return false;
    }
    return true;
}
