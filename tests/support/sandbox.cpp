// SPDX-License-Identifier: MIT
#include "sandbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

// Sets up the directory tree that a test runs in, and gives tests the means to prepare it, read
// results back and time their steps. A Sandbox starts from an emptied directory with the recorder
// installed as its rebuild command; the two talk through files named after that command, so a
// status has to be written before the program runs and the record read afterwards. Expected output
// is derived from two fixed texts by replacement. The lock and process helpers let a test hold a
// file against the program and see it block or end.
Sandbox::Sandbox(const TestBuild &build) : program_(build.program), dir_(build.sandbox)
{
    // The root sandbox sits in /tmp: as root, trust it only if root made it.
    struct stat top;
    // lstat looks at the name itself, so a symbolic link is no directory here even when it points
    // to one of root's, and the link is removed.
    if (IsRoot() && lstat(kRootSandbox, &top) == 0 && (top.st_uid != 0 || !S_ISDIR(top.st_mode)))
        RemoveTree(kRootSandbox);
    // MakeDirs accepts a directory that exists already and would keep what an earlier test left in
    // it.
    RemoveTree(dir_);
    MakeDirs(dir_);
    CopyFile(kRecorder, Rebuild(), 0755);
}

void Sandbox::SetRebuildStatus(int status) const
{
    WriteFile(Rebuild() + ".status", std::to_string(status) + "\n");
}

// No record means that the rebuild did not get as far as writing one: the recorder does so last,
// after its output and its lock.
std::optional<std::string> Sandbox::RebuildRecord() const
{
    std::string path = Rebuild() + ".record";
    if (!Exists(path))
        return std::nullopt;
    return ReadFile(path);
}

std::string Sandbox::Aliases() const { return ReadFile(AliasFile()); }

std::string Sandbox::CopyProgram(mode_t mode) const
{
    std::string bin = dir_ + "/bin";
    MakeDirs(bin);
    std::string copy = bin + "/alias-wrapper";
    // Each call writes to the same path, so a second copy replaces the first.
    CopyFile(program_, copy, 0700);
    // chown clears the set-id bits: the mode comes after it.
    if (IsRoot() && chown(copy.c_str(), 0, 0) != 0)
        throw std::runtime_error("cannot chown " + copy + ": " + std::strerror(errno));
    if (chmod(copy.c_str(), mode) != 0)
        throw std::runtime_error("cannot chmod " + copy + ": " + std::strerror(errno));
    return copy;
}

std::string ReadFile(const std::string &path)
{
    // A fault that makes the program write without end fails the test,
    // not the machine.
    constexpr std::uintmax_t kMostRead = 256 << 20;
    std::error_code error;
    std::uintmax_t size = fs::file_size(path, error);
    // A size that cannot be had is left for the open below to report. Files in /proc report 0 and
    // are still read to their end.
    if (!error && size > kMostRead)
        throw std::runtime_error(path + " holds " + std::to_string(size) + " bytes, more than a test reads");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream bytes;
    // An empty file sets failbit on bytes, but str() still returns the empty string.
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteFile(const std::string &path, const std::string &bytes, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || close(fd) != 0)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    // open applies its mode only to a new file, and less the umask: 0755 under umask 077 gives
    // 0700.
    if (chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot chmod " + path + ": " + std::strerror(errno));
}

// A symbolic link counts as existing even when its target does not.
bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void RemoveTree(const std::string &path) { fs::remove_all(path); }

// Only the last directory gets mode; parents made on the way keep the default less the umask.
void MakeDirs(const std::string &path, mode_t mode)
{
    fs::create_directories(path);
    if (chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot chmod " + path + ": " + std::strerror(errno));
}

void CopyFile(const std::string &from, const std::string &to, mode_t mode)
{
    WriteFile(to, ReadFile(from), mode);
}

namespace {

// The block for the list "test" with the default wrapper, and the notice
// with the default rebuild command, byte for byte as they must be: every
// expectation is derived from these, never built the way the program
// builds its output.
const std::string kGoldenBlock =
    "\n\n#-- test -- mailing list aliases:\n"
    "test: \t|\"/home/corvane/corvane/mail/wrapper post test\"\n"
    "test-admin: \t|\"/home/corvane/corvane/mail/wrapper mailowner test\"\n"
    "test-request: \t|\"/home/corvane/corvane/mail/wrapper mailcmd test\"\n"
    "# I think we don't want this one... it'll change the unix from line...\n"
    "#owner-test: \ttest-admin\n"
    "#test-owner: \ttest-admin\n"
    "\n";
const std::string kGoldenNotice =
    "\n\n***********ERROR!!!!***********\n"
    "Could not write to the /etc/aliases file.\n"
    "Please become root, add the lines below to that file,\n"
    "And then run the command /usr/sbin/sendmail -bi\n";

// The search resumes behind the inserted text, so replacing "test" by "mytest" ends. from must not
// be empty, as it would match forever.
std::string ReplaceAll(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

const std::string &GoldenBlock() { return kGoldenBlock; }
const std::string &GoldenNotice() { return kGoldenNotice; }

std::string ExpectedBlock(const std::string &name, const std::string &wrapper, bool bar_inside_quotes)
{
    // "test" stands nowhere in the golden block but as the list's name; a
    // name holds no '/', '|' or '"', so the later replacements miss it.
    std::string block = ReplaceAll(kGoldenBlock, "test", name);
    // The wrapper goes in after the name: put in first, /srv/test/wrapper would become
    // /srv/staff/wrapper for the list "staff".
    block = ReplaceAll(block, "/home/corvane/corvane/mail/wrapper", wrapper);
    return bar_inside_quotes ? ReplaceAll(block, ": \t|\"", ": \t\"|") : block;
}

std::string FallbackNotice(const std::string &sendmail_cmd)
{
    return ReplaceAll(kGoldenNotice, "/usr/sbin/sendmail", sendmail_cmd);
}

// key is a bare prefix: "timer" also picks up the "timerslack" line, "timer " does not.
std::string RecordLines(const std::string &record, const std::string &key)
{
    std::string lines;
    std::istringstream in(record);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0)
            lines += line + "\n";
    }
    return lines;
}

// Returns only once a child process holds the lock. One pipe reports that, the other keeps the
// child alive until the destructor.
LockHolder::LockHolder(const std::string &path)
{
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // Opened here, so that the holder need not reach the sandbox itself
    // (a build tree may be root's alone); read-only all the same, and
    // without waiting for a writer when it is a FIFO.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    pid_ = fork();
    if (pid_ == 0) {
        if (IsRoot() && setuid(65534) != 0)
            _exit(1);
        if (flock(fd, LOCK_EX) != 0)
            _exit(2);
        char byte = 'x';
        (void)!write(ready[1], &byte, 1);
        // With its own copy of this end open, the child would never see end of file, and the
        // destructor would wait forever.
        close(release[1]);
        (void)!read(release[0], &byte, 1);
        _exit(0);
    }
    // An flock belongs to the open file that both processes share, so closing this copy leaves the
    // child's lock in place.
    close(fd);
    // Leaves the child as the only writer, so its early exit makes the read below return 0 instead
    // of blocking.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char byte;
    ssize_t got = read(ready[0], &byte, 1);
    close(ready[0]);
    if (got != 1)
        throw std::runtime_error("the lock holder did not get the lock on " + path);
}

// The close has to come before the wait, as it ends the child's read; once the child is reaped its
// lock is gone.
LockHolder::~LockHolder()
{
    close(release_);
    waitpid(pid_, nullptr, 0);
}

bool WaitsForALock(pid_t pid)
{
    for (int tries = 0; tries < 1000; ++tries) {
        // "->" marks a waiter in /proc/locks, and the space after the pid keeps 123 from matching
        // 1234.
        if (ReadFile("/proc/locks").find("-> FLOCK  ADVISORY  WRITE " + std::to_string(pid) + " ") !=
            std::string::npos)
            return true;
        usleep(10000);
    }
    return false;
}

// Looks before it checks the time: 0 looks once, 25 looks at 0, 10, 20 and 30.
bool EndsWithin(pid_t pid, int milliseconds)
{
    for (int waited = 0;; waited += 10) {
        siginfo_t info = {};
        // WNOWAIT leaves the child to be reaped by WaitFor. With WNOHANG a running child also
        // returns 0, but with si_pid still 0.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        if (waited >= milliseconds)
            return false;
        usleep(10000);
    }
}

// Without O_CREAT, a missing file is an error.
void AppendToFile(const std::string &path, const std::string &bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || close(fd) != 0)
        throw std::runtime_error("cannot append to " + path + ": " + std::strerror(errno));
}

bool IsRoot() { return geteuid() == 0; }

// A wrapper path of 34 bytes leaves 207 for the name. One longer than 241 would wrap around, the
// result being unsigned.
std::size_t LongestName(const TestBuild &build)
{
    return 241 - std::strlen(build.wrapper);
}

// Opens one component at a time, so the whole path may exceed PATH_MAX. It must be absolute,
// without doubled or trailing slashes, since an empty name fails; flags cannot ask for creation,
// as no mode is passed.
int OpenLongPath(const std::string &path, int flags)
{
    int dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::size_t at = 1;
    while (dir >= 0) {
        std::size_t slash = path.find('/', at);
        std::string name = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        int next = slash == std::string::npos ? openat(dir, name.c_str(), flags | O_CLOEXEC)
                                              : openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // close may change errno, which callers report when the open failed.
        int error = errno;
        close(dir);
        errno = error;
        if (slash == std::string::npos)
            return next;
        dir = next;
        at = slash + 1;
    }
    return -1;
}
