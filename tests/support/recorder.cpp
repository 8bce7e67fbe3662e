// SPDX-License-Identifier: MIT
// A stand-in for the alias database rebuild. It writes down how it was
// started, to "<argv[0]>.record", and exits with the status found in
// "<argv[0]>.status" (0 when there is none). It learns nothing from its
// environment, which alias-wrapper replaces. When "<argv[0]>.output"
// holds two numbers, it first writes that many bytes to its standard
// output and error while it holds the lock on the alias file beside it,
// as an agent's rebuild prints its summary while it holds its locks.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Builds one text record of the process in memory and writes it out near the end of main. The
// record starts with the arguments, the environment and chosen lines of /proc/self/status, then
// takes the text of InheritedState and OpenDescriptors. OpenDescriptors also fills access_ as it
// goes, so it has to run before access_ is added. The lock and the record file are opened only
// after that listing, which keeps them out of it. Exit codes 96 to 99 mark failures of the
// recorder itself.
extern char **environ;

namespace {

// A file that is absent, unreadable or empty gives the same empty string, which main takes to mean
// "no output wanted" or "status 0". Reading goes on until fread returns nothing, because files
// under /proc do not report their size.
std::string Slurp(const std::string &path)
{
    std::string text;
    if (FILE *file = std::fopen(path.c_str(), "r")) {
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, got);
        std::fclose(file);
    }
    return text;
}

// How each descriptor is open, filled in by OpenDescriptors.
std::string access_;

// The descriptors open in this process, with what each one names.
std::string OpenDescriptors()
{
    std::string list;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return "?";
    // The directory stream has a descriptor of its own, which exists only because of this listing
    // and is left out. Those that Slurp opens below are closed again before the next readdir.
    int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        // readlink adds no terminating NUL, so the zeroed array and the byte held back supply it.
        char target[4096] = {};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        list += std::string(entry->d_name) + "=" + (length > 0 ? target : "?") + "\n";
        // How it is open: "flags:\t<octal>" in fdinfo; the low two bits.
        std::string info = Slurp(std::string("/proc/self/fdinfo/") + entry->d_name);
        std::size_t flags = info.find("flags:");
        if (flags != std::string::npos) {
            static const char *const kModes[] = {"r", "w", "rw", "?"};
            // strtoul skips the tab and reads octal: "flags:\t0100001" gives 0100001, and its low
            // two bits are 1, so "w".
            unsigned long mode = std::strtoul(info.c_str() + flags + 6, nullptr, 8) & 3;
            access_ += std::string("access ") + entry->d_name + " " + kModes[mode] + "\n";
        }
    }
    closedir(dir);
    return list;
}

std::string LimitValue(rlim_t value)
{
    return value == RLIM_INFINITY ? "unlimited" : std::to_string(value);
}

// The process state that execve carries over: limits, timers, priority,
// working directory, cgroup.
std::string InheritedState()
{
    static const struct {
        int resource;
        const char *name;
    } kLimits[] = {
        {RLIMIT_CPU, "RLIMIT_CPU"}, {RLIMIT_FSIZE, "RLIMIT_FSIZE"}, {RLIMIT_CORE, "RLIMIT_CORE"},
        {RLIMIT_DATA, "RLIMIT_DATA"}, {RLIMIT_AS, "RLIMIT_AS"}, {RLIMIT_RSS, "RLIMIT_RSS"},
        {RLIMIT_STACK, "RLIMIT_STACK"}, {RLIMIT_NOFILE, "RLIMIT_NOFILE"}, {RLIMIT_NPROC, "RLIMIT_NPROC"},
        {RLIMIT_LOCKS, "RLIMIT_LOCKS"}, {RLIMIT_MEMLOCK, "RLIMIT_MEMLOCK"},
        {RLIMIT_SIGPENDING, "RLIMIT_SIGPENDING"}, {RLIMIT_MSGQUEUE, "RLIMIT_MSGQUEUE"},
        {RLIMIT_NICE, "RLIMIT_NICE"}, {RLIMIT_RTPRIO, "RLIMIT_RTPRIO"}, {RLIMIT_RTTIME, "RLIMIT_RTTIME"},
    };
    std::string state;
    for (const auto &limit : kLimits) {
        struct rlimit value;
        // In C++ glibc declares this parameter as an enum, to which an int does not convert by
        // itself.
        getrlimit(static_cast<__rlimit_resource>(limit.resource), &value);
        state += std::string("limit ") + limit.name + " " + LimitValue(value.rlim_cur) + " " +
                 LimitValue(value.rlim_max) + "\n";
    }
    static const struct {
        int which;
        const char *name;
    } kTimers[] = {{ITIMER_REAL, "real"}, {ITIMER_VIRTUAL, "virtual"}, {ITIMER_PROF, "prof"}};
    for (const auto &timer : kTimers) {
        struct itimerval value;
        getitimer(static_cast<__itimer_which>(timer.which), &value);
        // Only armed or off is recorded, as the time left differs from run to run.
        bool armed = value.it_value.tv_sec != 0 || value.it_value.tv_usec != 0 || value.it_interval.tv_sec != 0 ||
                     value.it_interval.tv_usec != 0;
        state += std::string("timer ") + timer.name + (armed ? " armed\n" : " off\n");
    }
    state += "nice " + std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n";
    state += "policy " + std::to_string(sched_getscheduler(0)) + "\n";
    // glibc has no wrapper for this call. The value packs the class above the low 13 bits: 16388
    // is class 2, level 4.
    state += "ioprio " + std::to_string(syscall(SYS_ioprio_get, 1, 0)) + "\n";
    char cwd[4096] = {};
    ssize_t length = readlink("/proc/self/cwd", cwd, sizeof cwd - 1);
    state += std::string("cwd ") + (length > 0 ? cwd : "?") + "\n";
    // Every hierarchy, v1 and v2: "cgroup <id>:<controllers>:<path>".
    std::string cgroups = Slurp("/proc/self/cgroup");
    for (std::size_t at = 0; at < cgroups.size();) {
        std::size_t end = cgroups.find('\n', at);
        state += "cgroup " + cgroups.substr(at, end - at) + "\n";
        // A last line without a newline is taken to the end of the text, and then the loop stops.
        at = end == std::string::npos ? cgroups.size() : end + 1;
    }
    // The file's text brings its own newline.
    state += "oom_score_adj " + Slurp("/proc/self/oom_score_adj");
    state += "timerslack " + std::to_string(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) + "\n";
    // This argument asks for the current personality without changing it.
    state += "personality " + std::to_string(personality(0xffffffff)) + "\n";
    state += "thp_disabled " + std::to_string(prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0)) + "\n";
    return state;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc < 1 || argv[0] == nullptr)
        return 99;
    std::string base = argv[0];
    std::string record = "argc " + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i)
        record += "argv " + std::string(argv[i]) + "\n";
    for (char **variable = environ; *variable != nullptr; ++variable)
        record += "env " + std::string(*variable) + "\n";
    std::string status = Slurp("/proc/self/status");
    for (const char *key :
         {"Umask:", "Uid:", "Gid:", "Groups:", "SigPnd:", "ShdPnd:", "SigBlk:", "SigIgn:", "Cpus_allowed_list:"}) {
        // The newline in front ties the key to the start of a line. The copy begins after it and
        // includes the line's own newline.
        std::size_t at = status.find(std::string("\n") + key);
        if (at != std::string::npos)
            record += status.substr(at + 1, status.find('\n', at + 1) - at);
    }
    record += InheritedState();
    std::string fds = OpenDescriptors();
    record += access_;
    record += "fds\n" + fds;

    std::string output = Slurp(base + ".output");
    int lock = -1;
    if (!output.empty()) {
        std::string aliases = base.substr(0, base.rfind('/') + 1) + "aliases";
        lock = open(aliases.c_str(), O_RDONLY | O_CLOEXEC);
        // flock waits here until any other holder lets go; an exclusive lock needs no write
        // access.
        if (lock < 0 || flock(lock, LOCK_EX) != 0)
            return 97;
        std::size_t out_bytes = std::strtoul(output.c_str(), nullptr, 10);
        // With "3 5" the first call stops at the space and gives 3; this one starts at the space,
        // skips it and gives 5.
        std::size_t err_bytes = std::strtoul(output.c_str() + output.find(' '), nullptr, 10);
        for (int fd = 1; fd <= 2; ++fd) {
            std::string text(fd == 1 ? out_bytes : err_bytes, fd == 1 ? 'o' : 'e');
            for (std::size_t done = 0; done < text.size();) {
                // A pipe may take only part of the text, so the rest is tried again. A full one
                // blocks here with the lock still held.
                ssize_t wrote = write(fd, text.data() + done, text.size() - done);
                if (wrote <= 0)
                    return 96;
                done += static_cast<std::size_t>(wrote);
            }
        }
    }

    std::string path = base + ".record";
    // Written after the output, so a new record means that all of the output was accepted.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()) || close(fd) != 0)
        return 98;
    if (lock >= 0)
        close(lock);
    std::string exit_status = Slurp(base + ".status");
    // Text that is not a number counts as 0, and the caller sees only the low eight bits.
    return exit_status.empty() ? 0 : std::atoi(exit_status.c_str());
}
