// SPDX-License-Identifier: MIT
// What the caller's standard output and error are can never hold a run:
// the run holds none of the caller's descriptors, and a terminal that
// takes no more keeps no run past LOCK_TIMEOUT, nor any process of it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "held_fuse_file.h"
#include "process.h"
#include "sandbox.h"

namespace {

const std::string kBefore = "postmaster: root\n";
// The longest name the default WRAPPER allows: its messages are some
// hundreds of bytes.
const std::string kLongName(207, 'l');

// A pseudo-terminal filled so that not one more byte goes in, whose
// output the test reads a byte at a time now and then: a terminal then
// polls writable, and a write of more than a byte waits in the kernel.
class FullTerminal {
public:
    FullTerminal()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        const char *name = ptsname(master_);
        if (name == nullptr)
            return;
        path_ = name;
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        int filler = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (slave_ < 0 || filler < 0)
            return;
        // The terminal moves what it holds on to the master's side a
        // little later: full once a pause has made no more room. Bounded:
        // a terminal holds some kilobytes at most.
        char bytes[4096];
        std::memset(bytes, 'x', sizeof bytes);
        for (int round = 0; round < 100 && !full_; ++round) {
            std::size_t written = 0;
            for (std::size_t chunk : {sizeof bytes, std::size_t {1}}) {
                while (written < (std::size_t {1} << 24) && write(filler, bytes, chunk) > 0)
                    written += chunk;
            }
            full_ = written == 0 && errno == EAGAIN;
            usleep(20000);
        }
        close(filler);
    }
    ~FullTerminal()
    {
        stop_ = true;
        if (trickle_.joinable())
            trickle_.join();
        if (slave_ >= 0)
            close(slave_);
        if (master_ >= 0)
            close(master_);
    }
    FullTerminal(const FullTerminal &) = delete;
    FullTerminal &operator=(const FullTerminal &) = delete;

    bool Full() const { return full_; }
    // Reads a byte every 100 ms from now on.
    void Trickle()
    {
        trickle_ = std::thread([this] {
            while (!stop_) {
                char byte;
                (void)!read(master_, &byte, 1);
                usleep(100000);
            }
        });
    }
    int Slave() const { return slave_; }
    const std::string &Path() const { return path_; }

private:
    int master_ = -1;
    int slave_ = -1;
    bool full_ = false;
    std::string path_;
    std::atomic<bool> stop_ = false;
    std::thread trickle_;
};

// The processes that hold path open, as /proc shows them (those the test
// may look at: its own user's). Read from the links' text, so that no
// file of another process's is touched (one on a file system that does
// not answer would hold the test).
std::vector<pid_t> HoldersOf(const std::string &path)
{
    std::vector<pid_t> holders;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return holders;
    while (struct dirent *entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0 || pid == getpid())
            continue;
        const std::string fds = "/proc/" + std::string(entry->d_name) + "/fd";
        DIR *dir = opendir(fds.c_str());
        if (dir == nullptr)
            continue;
        while (struct dirent *fd = readdir(dir)) {
            char link[4096];
            const ssize_t length = readlink((fds + "/" + fd->d_name).c_str(), link, sizeof link);
            if (fd->d_name[0] != '.' && length > 0 && std::string(link, static_cast<std::size_t>(length)) == path) {
                holders.push_back(pid);
                break;
            }
        }
        closedir(dir);
    }
    closedir(proc);
    return holders;
}

// Within milliseconds, no process holds path.
bool NoneHoldsWithin(const std::string &path, int milliseconds)
{
    for (int waited = 0; !HoldersOf(path).empty(); waited += 20) {
        if (waited >= milliseconds)
            return false;
        usleep(20000);
    }
    return true;
}

struct TerminalCase {
    std::string label;
    std::string before;
    std::string name;
    int status;
    bool appended;
    friend void PrintTo(const TerminalCase &c, std::ostream *os) { *os << c.label; }
};

class FullTerminalOutput : public testing::TestWithParam<TerminalCase> {};

// The run writes its refusal, its notice or the rebuild's output to a
// terminal that takes nothing: it ends within LOCK_TIMEOUT of its work,
// with its own status, and leaves no process behind on the terminal.
TEST_P(FullTerminalOutput, HoldsNoRunPastTheBound)
{
    const TerminalCase &c = GetParam();
    FullTerminal terminal;
    ASSERT_TRUE(terminal.Full()) << "the test could not fill a pseudo-terminal";
    Sandbox box(kRelay);
    WriteFile(box.AliasFile(), c.before);
    RunOptions options;
    options.argv = {box.Program(), c.name};
    options.output_descriptor = terminal.Slave();

    terminal.Trickle();
    Started child = StartProgram(box.Program(), options);
    const bool ended = EndsWithin(child.pid, static_cast<int>(kRelay.lock_timeout + 1) * 1000);
    if (!ended)
        kill(child.pid, SIGKILL);
    RunResult run = WaitFor(child);
    const std::string terminal_path = terminal.Path();
    const bool left = NoneHoldsWithin(terminal_path, 1000);

    EXPECT_TRUE(ended) << "the run was alive " << kRelay.lock_timeout + 1 << " s on";
    EXPECT_EQ(run.ExitCode(), c.status) << run.Describe();
    EXPECT_TRUE(left) << "a process of the run still holds the terminal";
    EXPECT_EQ(box.Aliases(), c.appended ? c.before + ExpectedBlock(c.name, kRelay.wrapper) : c.before);
    EXPECT_EQ(box.RebuildRecord().has_value(), c.appended);
}

INSTANTIATE_TEST_SUITE_P(Outputs, FullTerminalOutput,
    testing::Values(
        // Its message is some hundreds of kilobytes: the name shown escaped.
        TerminalCase{"IllegalLongNameBeforeTheLock", kBefore, std::string(120000, '%'), 65, false},
        TerminalCase{"TakenInTheFileAfterTheLock", kBefore + kLongName + "-admin: root\n", kLongName, 73, false},
        TerminalCase{"RegisteredAndRebuilt", kBefore, kLongName, 0, true}));

// Root's SIGTERM ends a run that waits for its relay to pass on a long
// refusal to the caller's terminal, at once.
TEST(FullTerminalOutput, SigtermEndsTheWaitForTheRelay)
{
    FullTerminal terminal;
    ASSERT_TRUE(terminal.Full()) << "the test could not fill a pseudo-terminal";
    Sandbox box(kRelay);
    WriteFile(box.AliasFile(), kBefore);
    RunOptions options;
    options.argv = {box.Program(), std::string(120000, '%')};
    options.output_descriptor = terminal.Slave();

    terminal.Trickle();
    Started child = StartProgram(box.Program(), options);
    ASSERT_TRUE(WaitsToWrite(child.pid));
    kill(child.pid, SIGTERM);
    const bool ended = EndsWithin(child.pid, 500);
    if (!ended)
        kill(child.pid, SIGKILL);
    RunResult run = WaitFor(child);

    EXPECT_TRUE(ended) << "SIGTERM did not end the wait";
    EXPECT_EQ(run.Signal(), SIGTERM) << run.Describe();
    EXPECT_EQ(box.Aliases(), kBefore);
}

// A caller that never reads its standard output still gets all that is
// meant for its standard error: the relay gives up on the one after
// LOCK_TIMEOUT, as the run's writes once did, and passes on the other.
TEST(FullPipeOutput, StandardErrorStillGetsItsShare)
{
    Sandbox box(kRelay);
    WriteFile(box.AliasFile(), kBefore);
    WriteFile(box.Rebuild(), "#!/bin/sh\necho rebuilt\necho warned >&2\n", 0755);
    RunOptions options;
    options.argv = {box.Program(), "test"};
    options.stdout_room = 0;

    Started child = StartProgram(box.Program(), options);
    const bool ended = EndsWithin(child.pid, static_cast<int>(kRelay.lock_timeout + 1) * 1000);
    RunResult run = WaitFor(child);

    EXPECT_TRUE(ended) << "the run was alive " << kRelay.lock_timeout + 1 << " s on";
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "warned\n");
    EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kRelay.wrapper));
}

// Root's SIGTERM while the rebuild runs is held, and the run's status is
// the rebuild's, even while the run then waits for its relay (here on a
// pipe that is full and that nobody reads until the run has ended): the
// held signal does not end that wait.
TEST(FullPipeOutput, ASigtermHeldThroughTheRebuildEndsNoWaitAfterIt)
{
    Sandbox box(kRelay);
    WriteFile(box.AliasFile(), kBefore);
    WriteFile(box.Rebuild(), "#!/bin/sh\nsleep 1\nexit 3\n", 0755);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, 'f');
    for (int i = 0; i < 1000 && write(ends[1], filler.data(), filler.size()) > 0; ++i) {
    }
    RunOptions options;
    options.argv = {box.Program(), "test"};
    options.output_descriptor = ends[1];

    Started child = StartProgram(box.Program(), options);
    usleep(500000);
    kill(child.pid, SIGTERM);
    const bool ended = EndsWithin(child.pid, static_cast<int>(kRelay.lock_timeout + 3) * 1000);
    close(ends[0]);
    close(ends[1]);
    if (!ended)
        kill(child.pid, SIGKILL);
    RunResult run = WaitFor(child);

    EXPECT_TRUE(ended);
    EXPECT_EQ(run.ExitCode(), 3) << run.Describe();
    EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kRelay.wrapper));
}

using FileId = std::pair<dev_t, ino_t>;

std::optional<FileId> IdOf(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileId {st.st_dev, st.st_ino};
}

// The files the descriptors of pid stand for.
std::set<FileId> FilesOf(pid_t pid)
{
    std::set<FileId> files;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (dir == nullptr)
        return files;
    while (struct dirent *fd = readdir(dir)) {
        if (fd->d_name[0] == '.')
            continue;
        if (std::optional<FileId> id = IdOf(fds + "/" + fd->d_name))
            files.insert(*id);
    }
    closedir(dir);
    return files;
}

// While the run waits for the lock, it holds none of the files the
// caller handed over (standard output, standard error, a locked file):
// the caller's lock is free, since only the relay had it and let it go.
TEST(CallersDescriptors, NoneIsTheRuns)
{
    Sandbox box(kRelay);
    WriteFile(box.AliasFile(), kBefore);
    const std::string other = box.Dir() + "/other";
    WriteFile(other, "");
    std::optional<LockHolder> holder(std::in_place, box.AliasFile());
    RunOptions options;
    options.argv = {box.Program(), "test"};
    options.stderr_is_pipe = true;
    options.locked_file = other;

    Started child = StartProgram(box.Program(), options);
    ASSERT_TRUE(WaitsForALock(child.pid));
    const std::set<FileId> files = FilesOf(child.pid);
    const std::string self = "/proc/self/fd/";
    const std::optional<FileId> out = IdOf(self + std::to_string(child.out_fd));
    const std::optional<FileId> err = IdOf(self + std::to_string(child.err_fd));
    const std::optional<FileId> locked = IdOf(other);
    // The relay lets the caller's descriptors go as the run goes on: soon.
    bool lock_free = false;
    for (int i = 0; i < 200 && !lock_free; ++i) {
        int fd = open(other.c_str(), O_RDONLY | O_CLOEXEC);
        lock_free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        if (!lock_free)
            usleep(10000);
    }
    holder.reset();
    RunResult run = WaitFor(child);

    ASSERT_TRUE(out && err && locked);
    EXPECT_FALSE(files.empty()) << "the run's descriptors were not seen";
    EXPECT_EQ(files.count(*out), 0U) << "the run holds the caller's standard output";
    EXPECT_EQ(files.count(*err), 0U) << "the run holds the caller's standard error";
    EXPECT_EQ(files.count(*locked), 0U) << "the run holds the caller's locked file";
    EXPECT_TRUE(lock_free) << "the caller's lock is still held";
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.out, "Rebuilding alias database...\n");
    EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kRelay.wrapper));
}

// The caller may kill the relay once it is the caller's: the run's
// messages then meet a pipe without a reader, whose SIGPIPE must not end
// the run between its block and its rebuild.
TEST(CallersRelay, KilledWhileTheRunWaitsLeavesTheRunWhole)
{
    Sandbox box(kRelay);
    WriteFile(box.AliasFile(), kBefore);
    std::optional<LockHolder> holder(std::in_place, box.AliasFile());
    RunOptions options;
    options.argv = {box.Program(), "test"};
    Started child = StartProgram(box.Program(), options);
    ASSERT_TRUE(WaitsForALock(child.pid));
    const std::string task = "/proc/" + std::to_string(child.pid) + "/task/" + std::to_string(child.pid) + "/children";
    std::ifstream children(task);
    int killed = 0;
    for (pid_t relay = 0; children >> relay;)
        killed += kill(relay, SIGKILL) == 0;
    usleep(100000);
    holder.reset();
    RunResult run = WaitFor(child);

    EXPECT_EQ(killed, 1) << "the run's children: " << ReadFile(task);
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kRelay.wrapper));
    EXPECT_TRUE(box.RebuildRecord().has_value()) << "no rebuild";
}

// Standard output and error (and descriptor 3) on a file of the caller's
// FUSE file system that takes no write and, once one has come, lets no
// descriptor of it be closed: the run registers the list, rebuilds and
// ends within the bound, and never closes the file itself.
TEST(FuseOutput, AFileThatNeverAnswersHoldsNoRun)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root: mounts a FUSE file system of its own";
    // One that a run of this test left when it was killed outright.
    umount2((std::string(kRelay.sandbox) + "/fuse").c_str(), MNT_DETACH);
    Sandbox box(kRelay);
    WriteFile(box.AliasFile(), kBefore);
    const std::string directory = box.Dir() + "/fuse";
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    std::optional<HeldFuseFile> file(std::in_place, directory);
    ASSERT_TRUE(file->Ok()) << file->Error();
    const int fd = file->OpenForWriting();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    RunOptions options;
    options.argv = {box.Program(), "test"};
    options.output_descriptor = fd;
    options.passed_descriptor = fd;

    Started child = StartProgram(box.Program(), options);
    const bool ended = EndsWithin(child.pid, static_cast<int>(kRelay.lock_timeout + 1) * 1000);
    const int held_writes = file->HeldWrites();
    // The connection ends: whatever still waits on the file fails now.
    file.reset();
    if (!ended)
        kill(child.pid, SIGKILL);
    RunResult run = WaitFor(child);

    EXPECT_TRUE(ended) << "the run was alive " << kRelay.lock_timeout + 1 << " s on";
    EXPECT_GT(held_writes, 0) << "nothing was written to the file";
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kRelay.wrapper));
    EXPECT_TRUE(box.RebuildRecord().has_value());
}

}  // namespace
