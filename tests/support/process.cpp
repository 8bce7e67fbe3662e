// SPDX-License-Identifier: MIT
#include "process.h"
#include "sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

[[noreturn]] void ChildFails(const char *what)
{
    char line[256];
    int length = std::snprintf(line, sizeof line, "test child: %s: %s\n", what, std::strerror(errno));
    (void)!write(2, line, static_cast<std::size_t>(length));
    _exit(125);
}

// Through the kernel, as a caller can: the C library's sigaction refuses
// its own signals (32 and 33), which a caller such as make ignores.
void IgnoreThroughTheKernel(int signal)
{
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } action = {SIG_IGN, 0, nullptr, 0};
    if (syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask) != 0)
        ChildFails("rt_sigaction");
}

// What a test keeps of each of the program's outputs, whatever the
// program does: a fault that makes it write without end fails the test,
// never the machine.
constexpr std::size_t kMostOutput = 64 << 20;

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[65536];
    ssize_t got;
    lseek(fd, 0, SEEK_SET);
    while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() < kMostOutput)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// An anonymous file of kMostOutput bytes that cannot grow: a write past
// its end fails in the program. Its used part ends at the offset that
// the program's writes, through the same open file, have reached.
int AnonymousFile(const char *name)
{
    int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
    if (ftruncate(fd, kMostOutput) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK) != 0)
        throw std::runtime_error(std::string("sealing the capture: ") + std::strerror(errno));
    return fd;
}

// What the program wrote to a capture file.
std::string ReadCapture(int fd, const char *name)
{
    off_t written = lseek(fd, 0, SEEK_CUR);
    if (written < 0)
        throw std::runtime_error(std::string("lseek: ") + std::strerror(errno));
    if (static_cast<std::size_t>(written) >= kMostOutput)
        ADD_FAILURE() << "the program wrote " << kMostOutput << " bytes or more to its standard " << name
                      << ": the rest is not kept";
    std::string text(static_cast<std::size_t>(written), '\0');
    for (std::size_t done = 0; done < text.size();) {
        ssize_t got = pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (got <= 0)
            throw std::runtime_error(std::string("pread: ") + std::strerror(errno));
        done += static_cast<std::size_t>(got);
    }
    return text;
}

void SetLimit(int resource, rlim_t value, const char *what)
{
    struct rlimit limit = {value, value};
    if (setrlimit(resource, &limit) != 0)
        ChildFails(what);
}

// A capture is an anonymous file, or a pipe that is read as the child
// writes. *keep is ours, *give the child's end.
void OpenCapture(bool as_pipe, const char *name, int *keep, int *give)
{
    if (as_pipe) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        *keep = ends[0];
        *give = ends[1];
    } else {
        *keep = AnonymousFile(name);
        *give = dup(*keep);
    }
}

// Fills the pipe whose write end is fd until only room bytes (less than
// a page) fit; returns how many it left in it. A pipe is a ring of pages
// and a write fills up the last one: all pages full, one page taken back,
// and that page filled again but for room bytes.
std::size_t FillPipe(int read_end, int fd, std::size_t room)
{
    const std::size_t page = 4096;
    if (room >= page)
        throw std::runtime_error("a pipe's room is less than a page");
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::size_t filled = 0;
    std::string bytes(page, '.');
    while (write(fd, bytes.data(), page) == static_cast<ssize_t>(page))
        filled += page;
    if (room > 0) {
        if (read(read_end, bytes.data(), page) != static_cast<ssize_t>(page) ||
            write(fd, bytes.data(), page - room) != static_cast<ssize_t>(page - room))
            throw std::runtime_error("cannot leave room in the pipe");
        filled += page - room;
        filled -= page;
    }
    fcntl(fd, F_SETFL, flags);
    return filled;
}

// Reads both pipes until every writer has closed them.
void DrainPipes(const Started &child, std::string *out, std::string *err)
{
    struct pollfd fds[2] = {{child.out_is_pipe ? child.out_fd : -1, POLLIN, 0},
                            {child.err_is_pipe ? child.err_fd : -1, POLLIN, 0}};
    std::string *texts[2] = {out, err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[65536];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                fds[i].fd = -1;
            } else if (texts[i]->size() < kMostOutput) {
                texts[i]->append(buffer, static_cast<std::size_t>(got));
                if (texts[i]->size() >= kMostOutput)
                    ADD_FAILURE() << "the program wrote " << kMostOutput << " bytes or more to a pipe: the rest is "
                                  << "read and dropped";
            }
        }
    }
}

}  // namespace

bool RunResult::Exited() const { return WIFEXITED(wait_status); }
int RunResult::ExitCode() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }
int RunResult::Signal() const { return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0; }

std::string RunResult::Describe() const
{
    std::string how = Exited() ? "exit " + std::to_string(ExitCode()) : "signal " + std::to_string(Signal());
    return how + "\n--- stdout:\n" + out + "\n--- stderr:\n" + err;
}

Started StartProgram(const std::string &program, const RunOptions &options)
{
    Started child;
    int out_in = -1, err_in = -1;
    child.out_is_pipe = options.stdout_is_pipe || options.stdout_room || options.stdout_reader_gone;
    child.err_is_pipe = options.stderr_is_pipe || options.stderr_room;
    if (options.output_descriptor) {
        out_in = dup(*options.output_descriptor);
        err_in = dup(*options.output_descriptor);
        if (out_in < 0 || err_in < 0)
            throw std::runtime_error(std::string("dup: ") + std::strerror(errno));
    } else {
        OpenCapture(child.out_is_pipe, "stdout", &child.out_fd, &out_in);
        OpenCapture(child.err_is_pipe, "stderr", &child.err_fd, &err_in);
    }
    // The read end is ours and the write end the child's; a pipe's two
    // ends share one buffer, so filling through a dup of the write end works.
    if (options.stdout_room)
        child.out_filler = FillPipe(child.out_fd, out_in, *options.stdout_room);
    if (options.stderr_room)
        child.err_filler = FillPipe(child.err_fd, err_in, *options.stderr_room);
    if (options.stdout_reader_gone) {
        close(child.out_fd);
        child.out_fd = -1;
    }

    std::vector<char *> argv;
    for (const std::string &arg : options.argv)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &variable : options.env)
        envp.push_back(const_cast<char *>(variable.c_str()));
    envp.push_back(nullptr);

    // The test itself is the caller's parent: its slack, for the fork.
    const long own_slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (options.parent_timer_slack && prctl(PR_SET_TIMERSLACK, *options.parent_timer_slack, 0, 0, 0) != 0)
        throw std::runtime_error(std::string("prctl PR_SET_TIMERSLACK: ") + std::strerror(errno));
    child.pid = fork();
    if (options.parent_timer_slack)
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(own_slack), 0, 0, 0);
    if (child.pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child.pid > 0) {
        close(out_in);
        close(err_in);
        return child;
    }

    // In the child: become the caller that the test describes.
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(out_in, 1) < 0 || dup2(err_in, 2) < 0)
        ChildFails("standard descriptors");
    // The caller passes on its standard descriptors and nothing else, or
    // the one the test names as 3.
    if (options.passed_descriptor && dup2(*options.passed_descriptor, 3) != 3)
        ChildFails("dup2");
    if (close_range(options.passed_descriptor ? 4 : 3, ~0u, 0) != 0)
        ChildFails("close_range");
    for (const std::string &cgroup : options.cgroups) {
        int fd = OpenLongPath(cgroup + "/cgroup.procs", O_WRONLY);
        if (fd < 0 || write(fd, "0", 1) != 1 || close(fd) != 0)
            ChildFails("joining the cgroup");
    }
    if (!options.bind_mounts.empty() || options.dev_log) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ChildFails("a private mount namespace");
        for (const auto &[file, over] : options.bind_mounts) {
            if (mount(file.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0)
                ChildFails("bind mount");
        }
    }
    if (options.dev_log) {
        const std::string null = *options.dev_log + "/null";
        struct stat st;
        if (stat("/dev/log", &st) != 0) {
            int fd = -1;
            if (mount("/dev/null", null.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0 ||
                (fd = open("/dev/null", O_WRONLY | O_CREAT | O_CLOEXEC, 0666)) < 0 || close(fd) != 0 ||
                mount(null.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0 ||
                (fd = open("/dev/log", O_WRONLY | O_CREAT | O_CLOEXEC, 0666)) < 0 || close(fd) != 0)
                ChildFails("a /dev of its own");
        }
        if (mount((*options.dev_log + "/log").c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0)
            ChildFails("the log socket at /dev/log");
    }
    if (options.working_directory && chdir(options.working_directory->c_str()) != 0)
        ChildFails("chdir");
    if (options.umask)
        umask(*options.umask);
    if (options.file_size_limit)
        SetLimit(RLIMIT_FSIZE, *options.file_size_limit, "RLIMIT_FSIZE");
    // Before the identity changes, which leaves /proc/self to root.
    if (options.oom_score_adj) {
        std::string value = std::to_string(*options.oom_score_adj);
        int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size()) || close(fd) != 0)
            ChildFails("oom_score_adj");
    }
    if (options.gid || options.uid) {
        if (setgroups(options.groups.size(), options.groups.data()) != 0)
            ChildFails("setgroups");
    }
    if (options.gid && setgid(*options.gid) != 0)
        ChildFails("setgid");
    if (options.uid && setuid(*options.uid) != 0)
        ChildFails("setuid");
    if (options.cpus) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : *options.cpus)
            CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0)
            ChildFails("sched_setaffinity");
    }
    if (options.personality && personality(*options.personality) == -1)
        ChildFails("personality");
    if (options.transparent_huge_pages_disabled && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0)
        ChildFails("prctl PR_SET_THP_DISABLE");
    if (options.timer_slack && prctl(PR_SET_TIMERSLACK, *options.timer_slack, 0, 0, 0) != 0)
        ChildFails("PR_SET_TIMERSLACK");
    if (options.nice && setpriority(PRIO_PROCESS, 0, *options.nice) != 0)
        ChildFails("setpriority");
    if (options.scheduling_policy) {
        struct sched_param param = {};
        if (sched_setscheduler(0, *options.scheduling_policy, &param) != 0)
            ChildFails("sched_setscheduler");
    }
    if (options.io_priority && syscall(SYS_ioprio_set, 1, 0, *options.io_priority) != 0)
        ChildFails("ioprio_set");
    for (const auto &[resource, value] : options.limits) {
        if (setrlimit(static_cast<__rlimit_resource>(resource), &value) != 0)
            ChildFails("setrlimit");
    }
    for (int fd = 3; fd < 3 + options.extra_descriptors; ++fd) {
        if (open("/dev/null", O_RDONLY) != fd)
            ChildFails("extra descriptor");
    }
    if (options.locked_file) {
        int fd = open(options.locked_file->c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            ChildFails("the caller's lock");
    }
    for (int signal : options.ignored_signals)
        IgnoreThroughTheKernel(signal);
    sigset_t mask;
    sigemptyset(&mask);
    for (int signal : options.blocked_signals)
        sigaddset(&mask, signal);
    for (int signal : options.pending_signals)
        sigaddset(&mask, signal);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    for (int signal : options.pending_signals)
        kill(getpid(), signal);
    if (options.close_stdin)
        close(0);
    if (options.close_stdout)
        close(1);
    if (options.close_stderr)
        close(2);
    if (options.open_files_limit)
        SetLimit(RLIMIT_NOFILE, *options.open_files_limit, "RLIMIT_NOFILE");
    for (const auto &[which, value] : options.timers) {
        if (setitimer(static_cast<__itimer_which>(which), &value, nullptr) != 0)
            ChildFails("setitimer");
    }
    execve(program.c_str(), argv.data(), envp.data());
    ChildFails(program.c_str());
}

RunResult WaitFor(const Started &child)
{
    RunResult result;
    DrainPipes(child, &result.out, &result.err);
    while (waitpid(child.pid, &result.wait_status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    if (!child.out_is_pipe && child.out_fd >= 0)
        result.out = ReadCapture(child.out_fd, "output");
    if (!child.err_is_pipe && child.err_fd >= 0)
        result.err = ReadCapture(child.err_fd, "error");
    result.out.erase(0, child.out_filler);
    result.err.erase(0, child.err_filler);
    if (child.out_fd >= 0)
        close(child.out_fd);
    if (child.err_fd >= 0)
        close(child.err_fd);
    return result;
}

// The system call pid sleeps in, or -1 when it is not asleep in one.
long SleepingIn(pid_t pid)
{
    int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::string stat = ReadAll(fd);
    close(fd);
    std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S')
        return -1;
    long call = -1;
    if (std::FILE *file = std::fopen(("/proc/" + std::to_string(pid) + "/syscall").c_str(), "r")) {
        if (std::fscanf(file, "%ld", &call) != 1)
            call = -1;
        std::fclose(file);
    }
    return call;
}

bool WaitsToWrite(pid_t pid)
{
    // Asleep in one for three looks in a row: not a write that a
    // preemption caught in passing.
    int seen = 0;
    for (int tries = 0; tries < 1000 && seen < 3; ++tries) {
        long call = SleepingIn(pid);
        seen = call == SYS_write || call == SYS_writev || call == SYS_ppoll ? seen + 1 : 0;
        usleep(10000);
    }
    return seen == 3;
}

RunResult RunProgram(const std::string &program, const RunOptions &options)
{
    return WaitFor(StartProgram(program, options));
}

RunResult RunProgram(const std::string &program, const std::vector<std::string> &argv)
{
    RunOptions options;
    options.argv = argv;
    return RunProgram(program, options);
}
