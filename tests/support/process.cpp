#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

[[noreturn]] void ChildFails(const char *what)
{
    char line[256];
    int length = std::snprintf(line, sizeof line, "test child: %s: %s\n", what, std::strerror(errno));
    (void)!write(2, line, static_cast<std::size_t>(length));
    _exit(125);
}

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[65536];
    ssize_t got;
    lseek(fd, 0, SEEK_SET);
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

int AnonymousFile(const char *name)
{
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
    return fd;
}

void SetLimit(int resource, rlim_t value, const char *what)
{
    struct rlimit limit = {value, value};
    if (setrlimit(resource, &limit) != 0)
        ChildFails(what);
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
    int pipe_in = -1;
    if (options.stdout_is_pipe) {
        // Read only after the child has ended: enough for the short
        // messages on standard output, and what a buffer left unflushed
        // at exec would lose.
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        child.out_fd = ends[0];
        pipe_in = ends[1];
    } else {
        child.out_fd = AnonymousFile("stdout");
    }
    child.err_fd = AnonymousFile("stderr");

    std::vector<char *> argv;
    for (const std::string &arg : options.argv)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &variable : options.env)
        envp.push_back(const_cast<char *>(variable.c_str()));
    envp.push_back(nullptr);

    child.pid = fork();
    if (child.pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child.pid > 0) {
        if (pipe_in >= 0)
            close(pipe_in);
        return child;
    }

    // In the child: become the caller that the test describes.
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(pipe_in >= 0 ? pipe_in : child.out_fd, 1) < 0 || dup2(child.err_fd, 2) < 0)
        ChildFails("standard descriptors");
    close(null);
    if (options.umask)
        umask(*options.umask);
    if (options.file_size_limit)
        SetLimit(RLIMIT_FSIZE, *options.file_size_limit, "RLIMIT_FSIZE");
    if (options.gid || options.uid) {
        if (setgroups(options.groups.size(), options.groups.data()) != 0)
            ChildFails("setgroups");
    }
    if (options.gid && setgid(*options.gid) != 0)
        ChildFails("setgid");
    if (options.uid && setuid(*options.uid) != 0)
        ChildFails("setuid");
    sigset_t mask;
    sigemptyset(&mask);
    for (int signal : options.blocked_signals)
        sigaddset(&mask, signal);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (options.close_stdin)
        close(0);
    if (options.close_stdout)
        close(1);
    if (options.close_stderr)
        close(2);
    if (options.open_files_limit)
        SetLimit(RLIMIT_NOFILE, *options.open_files_limit, "RLIMIT_NOFILE");
    execve(program.c_str(), argv.data(), envp.data());
    ChildFails(program.c_str());
}

RunResult WaitFor(const Started &child)
{
    RunResult result;
    while (waitpid(child.pid, &result.wait_status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    result.out = ReadAll(child.out_fd);
    result.err = ReadAll(child.err_fd);
    close(child.out_fd);
    close(child.err_fd);
    return result;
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
