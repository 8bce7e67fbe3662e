// SPDX-License-Identifier: MIT
// ROOT ONLY. The lines each run leaves in the system log: staged in a
// private mount namespace, where a socket of the test's own stands at
// /dev/log and receives what the run sends, one datagram a line, facility
// authpriv. A log that reads nothing never holds a run.

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "process.h"
#include "sandbox.h"

namespace {

const std::string kBefore = "postmaster: root\nstaff: root\n";

// A socket bound at <dir>/log, as a log daemon's /dev/log is, and the
// empty file that a /dev of the child's own needs for its null device.
class LogSocket {
public:
    explicit LogSocket(const std::string &dir)
        : dir_(dir)
    {
        WriteFile(dir + "/null", "");
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::string path = dir + "/log";
        unlink(path.c_str());
        EXPECT_LT(path.size(), sizeof address.sun_path);
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0) << strerror(errno);
        chmod(path.c_str(), 0666);
    }
    ~LogSocket() { close(fd_); }
    LogSocket(const LogSocket &) = delete;
    LogSocket &operator=(const LogSocket &) = delete;

    const std::string &Dir() const { return dir_; }

    // Every datagram that has arrived.
    std::vector<std::string> Received() const
    {
        std::vector<std::string> lines;
        char buffer[65536];
        for (ssize_t got; (got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;)
            lines.emplace_back(buffer, static_cast<std::size_t>(got));
        return lines;
    }

    // Reads one datagram, if there is one.
    void ReceiveOne() const
    {
        char buffer[65536];
        (void)recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    }
    // Sends to itself until no more fits: a log daemon that reads nothing.
    int Fill() const
    {
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::string path = dir_ + "/log";
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        std::string filler(1000, 'f');
        int sent = 0;
        while (sendto(sender, filler.data(), filler.size(), 0, reinterpret_cast<struct sockaddr *>(&address),
                      sizeof address) >= 0)
            ++sent;
        close(sender);
        return sent;
    }

private:
    std::string dir_;
    int fd_ = -1;
};

struct AuditCase {
    std::string label;
    const TestBuild *build;
    std::string name;
    std::function<void(const Sandbox &)> set_up;
    int status;
    // Each line the run sends: its priority, authpriv (10) with info (6)
    // for a list registered, notice (5) for a refusal, err (3) for a
    // failure, then what follows "alias-wrapper[pid]: uid=0 gid=0 ".
    std::function<std::vector<std::string>(const Sandbox &)> lines;
    friend void PrintTo(const AuditCase &c, std::ostream *os) { *os << c.label; }
};

// The lines as the run sends them, with its pid put in.
std::vector<std::string> Sent(const std::vector<std::string> &lines, pid_t pid)
{
    std::vector<std::string> sent;
    for (const std::string &line : lines) {
        std::size_t priority_end = line.find('>') + 1;
        sent.push_back(line.substr(0, priority_end) + "alias-wrapper[" + std::to_string(pid) +
                       "]: uid=0 gid=0 " + line.substr(priority_end));
    }
    return sent;
}

class AuditLine : public testing::TestWithParam<AuditCase> {};

TEST_P(AuditLine, EachRunInTheSystemLog)
{
    REQUIRE_ROOT();
    const AuditCase &c = GetParam();
    Sandbox box(*c.build);
    WriteFile(box.AliasFile(), kBefore);
    c.set_up(box);
    LogSocket log(box.Dir());
    RunOptions options;
    options.argv = {box.Program(), c.name};
    options.dev_log = box.Dir();

    Started child = StartProgram(box.Program(), options);
    RunResult run = WaitFor(child);

    EXPECT_EQ(run.ExitCode(), c.status) << run.Describe();
    EXPECT_EQ(log.Received(), Sent(c.lines(box), child.pid));
}

// A rebuild that ends as the shell line says.
void RebuildThat(const Sandbox &box, const std::string &shell_line)
{
    WriteFile(box.Rebuild(), "#!/bin/sh\n" + shell_line + "\n", 0755);
}

std::string Registered(const Sandbox &box)
{
    return "<86>list=\"test\": registered: " + std::to_string(ExpectedBlock("test", kAudit.wrapper).size()) +
           " bytes appended to " + box.AliasFile();
}

const auto kNothing = [](const Sandbox &) {};

INSTANTIATE_TEST_SUITE_P(
    Outcomes, AuditLine,
    testing::Values(
        AuditCase{"Registered", &kAudit, "test", kNothing, 0,
                  [](const Sandbox &box) { return std::vector<std::string>{Registered(box)}; }},
        AuditCase{"AlreadyRegistered", &kAudit, "test",
                  [](const Sandbox &box) { AppendToFile(box.AliasFile(), ExpectedBlock("test", kAudit.wrapper)); }, 0,
                  [](const Sandbox &box) {
                      return std::vector<std::string>{"<86>list=\"test\": already registered: nothing appended to " +
                                                      box.AliasFile()};
                  }},
        AuditCase{"TakenAddress", &kAudit, "Staff", kNothing, 73,
                  [](const Sandbox &box) {
                      return std::vector<std::string>{
                          "<85>list=\"Staff\": refused: the address \"Staff\" already receives mail here (an alias in " +
                          box.AliasFile() + ", line 2)"};
                  }},
        AuditCase{"IllegalNameShownEscaped", &kAudit, "a\nb\"c\x1b[2J", kNothing, 65,
                  [](const Sandbox &) {
                      return std::vector<std::string>{"<85>list=\"a\\x0ab\\x22c\\x1b[2J\": refused: illegal list name"};
                  }},
        AuditCase{"NotARegularFile", &kAudit, "test",
                  [](const Sandbox &box) {
                      RemoveTree(box.AliasFile());
                      ASSERT_EQ(mkfifo(box.AliasFile().c_str(), 0644), 0);
                  },
                  74,
                  [](const Sandbox &box) {
                      return std::vector<std::string>{"<83>list=\"test\": failed: " + box.AliasFile() +
                                                      ": not a regular file; the lines to add by hand were shown"};
                  }},
        AuditCase{"NotTheListAccount", &kAuditOtherUid, "test", kNothing, 77,
                  [](const Sandbox &) {
                      return std::vector<std::string>{"<85>list=\"test\": refused: not the list account"};
                  }},
        // A rebuild that fails: a second line, at err, says how.
        AuditCase{"RebuildExitsNonZero", &kAudit, "test", [](const Sandbox &box) { RebuildThat(box, "exit 75"); }, 75,
                  [](const Sandbox &box) {
                      return std::vector<std::string>{
                          Registered(box), "<83>list=\"test\": failed: " + box.Rebuild() + " -bi: exited with status 75"};
                  }},
        AuditCase{"RebuildKilledBySigkill", &kAudit, "test", [](const Sandbox &box) { RebuildThat(box, "kill -KILL $$"); },
                  128 + SIGKILL,
                  [](const Sandbox &box) {
                      return std::vector<std::string>{
                          Registered(box), "<83>list=\"test\": failed: " + box.Rebuild() + " -bi: ended by SIGKILL"};
                  }},
        AuditCase{"RebuildKilledBySigsegv", &kAudit, "test", [](const Sandbox &box) { RebuildThat(box, "kill -SEGV $$"); },
                  128 + SIGSEGV,
                  [](const Sandbox &box) {
                      return std::vector<std::string>{
                          Registered(box), "<83>list=\"test\": failed: " + box.Rebuild() + " -bi: ended by SIGSEGV"};
                  }},
        AuditCase{"RebuildRunsPastItsTime", &kAuditShortRebuild, "test",
                  [](const Sandbox &box) { RebuildThat(box, "sleep 100"); }, 75,
                  [](const Sandbox &box) {
                      return std::vector<std::string>{
                          Registered(box), "<83>list=\"test\": failed: " + box.Rebuild() + " -bi: ran past 1 s, ended"};
                  }},
        AuditCase{"RebuildCannotStart", &kAudit, "test", [](const Sandbox &box) { RemoveTree(box.Rebuild()); }, 255,
                  [](const Sandbox &box) {
                      return std::vector<std::string>{Registered(box), "<83>list=\"test\": failed: " + box.Rebuild() +
                                                                           " -bi: could not start: No such file or directory"};
                  }},
        AuditCase{"RebuildOfAListAlreadyThereFails", &kAudit, "test",
                  [](const Sandbox &box) {
                      AppendToFile(box.AliasFile(), ExpectedBlock("test", kAudit.wrapper));
                      RebuildThat(box, "exit 1");
                  },
                  1,
                  [](const Sandbox &box) {
                      return std::vector<std::string>{
                          "<86>list=\"test\": already registered: nothing appended to " + box.AliasFile(),
                          "<83>list=\"test\": failed: " + box.Rebuild() + " -bi: exited with status 1"};
                  }}),
    [](const testing::TestParamInfo<AuditCase> &info) { return info.param.label; });

// Root's signal that ends a run while it waits for the lock: the run dies
// by it, as before, and leaves a line at err that says so.
TEST(AuditLine, ASignalThatEndsTheWaitForTheLockIsLogged)
{
    REQUIRE_ROOT();
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(signal);
        Sandbox box(kAudit);
        WriteFile(box.AliasFile(), kBefore);
        LogSocket log(box.Dir());
        LockHolder holder(box.AliasFile());
        RunOptions options;
        options.argv = {box.Program(), "test"};
        options.dev_log = box.Dir();

        Started child = StartProgram(box.Program(), options);
        ASSERT_TRUE(WaitsForALock(child.pid));
        kill(child.pid, signal);
        bool ended = EndsWithin(child.pid, 5000);
        if (!ended)
            kill(child.pid, SIGKILL);
        RunResult run = WaitFor(child);

        ASSERT_TRUE(ended) << "the signal did not end the wait";
        EXPECT_EQ(run.Signal(), signal) << run.Describe();
        EXPECT_EQ(run.err, "");
        std::string name = signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "SIGINT";
        EXPECT_EQ(log.Received(),
                  Sent({"<83>list=\"test\": failed: ended by " + name + " before the alias file was changed"}, child.pid));
        EXPECT_EQ(box.Aliases(), kBefore);
    }
}

// Root's SIGTERM while the block goes in is held until the block is in,
// then ends the run before its rebuild: a second line says so. strace
// sends it at the block's fsync.
TEST(AuditLine, ASignalThatEndsTheRunBeforeItsRebuildIsLogged)
{
    REQUIRE_ROOT();
    const char strace[] = "/usr/bin/strace";
    if (access(strace, X_OK) != 0) {
        if (std::getenv("CI") != nullptr)
            FAIL() << "this test needs strace, and CI runs every test";
        GTEST_SKIP() << "needs strace (apt-get install strace)";
    }
    Sandbox box(kAudit);
    WriteFile(box.AliasFile(), kBefore);
    LogSocket log(box.Dir());
    RunOptions options;
    options.argv = {strace, "-qq", "-o", "/dev/null", "--inject=fsync:signal=" + std::to_string(SIGTERM) + ":when=1",
                    box.Program(), "test"};
    options.dev_log = box.Dir();

    RunResult run = RunProgram(strace, options);
    std::vector<std::string> lines = log.Received();

    EXPECT_EQ(run.Signal(), SIGTERM) << run.Describe();
    EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kAudit.wrapper));
    EXPECT_FALSE(box.RebuildRecord().has_value());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("]: uid=0 gid=0 list=\"test\": registered: "), std::string::npos) << lines[0];
    std::string ended = "<83>alias-wrapper[";
    EXPECT_EQ(lines[1].substr(0, ended.size()), ended);
    EXPECT_EQ(lines[1].substr(lines[1].find("]: ")),
              "]: uid=0 gid=0 list=\"test\": failed: ended by SIGTERM before the rebuild started");
}

// The line goes out before the rebuild starts: it is there while a slow
// rebuild still runs, and a rebuild that kills the run cannot take it.
TEST(AuditLine, IsSentBeforeTheRebuild)
{
    REQUIRE_ROOT();
    for (const char *rebuild : {"sleep 2", "kill -KILL $PPID; sleep 1"}) {
        SCOPED_TRACE(rebuild);
        Sandbox box(kAudit);
        WriteFile(box.AliasFile(), kBefore);
        RebuildThat(box, rebuild);
        LogSocket log(box.Dir());
        RunOptions options;
        options.argv = {box.Program(), "test"};
        options.dev_log = box.Dir();

        Started child = StartProgram(box.Program(), options);
        std::vector<std::string> lines;
        for (int i = 0; i < 100 && lines.empty(); ++i) {
            usleep(10000);
            lines = log.Received();
        }
        bool still_running = !EndsWithin(child.pid, 0);
        RunResult run = WaitFor(child);

        EXPECT_EQ(lines, Sent({Registered(box)}, child.pid)) << "no line within a second";
        if (std::string(rebuild) == "sleep 2")
            EXPECT_TRUE(still_running) << "the line came only after the rebuild";
        else
            EXPECT_EQ(run.Signal(), SIGKILL) << run.Describe();
    }
}

// Whether pid sleeps in the poll that waits for room in the log: the one
// of one descriptor (the rebuild's wait has more).
bool WaitsForRoomInTheLog(pid_t pid)
{
    std::string call;
    try {
        call = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
    } catch (const std::exception &) {
        return false;
    }
    const std::string poll_of_one = std::to_string(SYS_poll) + " ";
    return call.rfind(poll_of_one, 0) == 0 && call.find(" 0x1 ", poll_of_one.size()) != std::string::npos;
}

// The signals whose default is to go on (a child's end, a resized
// terminal, urgent data, a continue), held while the run waits for the
// lock, leave it going: the one line says the list was registered, and
// none says the run was ended.
TEST(AuditLine, SignalsWhoseDefaultIsToGoOnEndNothing)
{
    REQUIRE_ROOT();
    for (int signal : {SIGCHLD, SIGCONT, SIGURG, SIGWINCH}) {
        SCOPED_TRACE(strsignal(signal));
        Sandbox box(kAudit);
        WriteFile(box.AliasFile(), kBefore);
        LogSocket log(box.Dir());
        std::optional<LockHolder> holder(std::in_place, box.AliasFile());
        RunOptions options;
        options.argv = {box.Program(), "test"};
        options.dev_log = box.Dir();

        Started child = StartProgram(box.Program(), options);
        ASSERT_TRUE(WaitsForALock(child.pid));
        ASSERT_EQ(kill(child.pid, signal), 0);
        holder.reset();
        RunResult run = WaitFor(child);

        EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
        EXPECT_EQ(log.Received(), Sent({Registered(box)}, child.pid));
        EXPECT_TRUE(box.RebuildRecord().has_value());
    }
}

// A name far longer than a log line is cut in the line, never the
// outcome after it: whatever the name, the line says what came of it.
TEST(AuditLine, ALongNameIsCutAndTheOutcomeKept)
{
    REQUIRE_ROOT();
    for (const std::string &name : {std::string(2000, '%'), std::string(2000, '\x1b'), std::string(120000, 'x')}) {
        SCOPED_TRACE(name.size());
        Sandbox box(kAudit);
        WriteFile(box.AliasFile(), kBefore);
        LogSocket log(box.Dir());
        RunOptions options;
        options.argv = {box.Program(), name};
        options.dev_log = box.Dir();

        RunResult run = RunProgram(box.Program(), options);
        std::vector<std::string> lines = log.Received();

        const std::string outcome = name[0] == 'x' ? "...\": refused: list name too long" : "...\": refused: illegal list name";
        EXPECT_EQ(run.ExitCode(), 65) << run.Describe().substr(0, 300);
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_LE(lines[0].size(), 1100U);
        ASSERT_GE(lines[0].size(), outcome.size());
        EXPECT_EQ(lines[0].substr(lines[0].size() - outcome.size()), outcome);
    }
}

// A log daemon that is behind, its queue full when the line goes out, and
// that catches up while the run waits for room: the line arrives. The
// wait is short, and a test that is not scheduled in time misses it: then
// it tries again, twice at most.
TEST(AuditLine, ALogThatIsBehindStillGetsTheLine)
{
    REQUIRE_ROOT();
    bool waited = false;
    for (int attempt = 0; attempt < 3 && !waited; ++attempt) {
        Sandbox box(kAudit);
        WriteFile(box.AliasFile(), kBefore);
        LogSocket log(box.Dir());
        ASSERT_GT(log.Fill(), 0);
        RunOptions options;
        options.argv = {box.Program(), "test"};
        options.dev_log = box.Dir();

        Started child = StartProgram(box.Program(), options);
        const auto start = std::chrono::steady_clock::now();
        while (!waited && !EndsWithin(child.pid, 0) && std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
            waited = WaitsForRoomInTheLog(child.pid);
        log.ReceiveOne();  // the daemon catches up with a line
        RunResult run = WaitFor(child);
        std::vector<std::string> lines = log.Received();

        EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
        if (waited) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), Sent({Registered(box)}, child.pid)[0]) << "the line is not behind the others";
        }
    }
    EXPECT_TRUE(waited) << "the run never waited for room in the log";
}

// A log daemon that reads nothing, its socket full: the run waits a
// moment for it at most, and ends as it would have.
TEST(AuditLine, AFullLogHoldsNoRun)
{
    REQUIRE_ROOT();
    Sandbox box(kAudit);
    WriteFile(box.AliasFile(), kBefore);
    LogSocket log(box.Dir());
    ASSERT_GT(log.Fill(), 0);
    RunOptions options;
    options.argv = {box.Program(), "test"};
    options.dev_log = box.Dir();

    auto start = std::chrono::steady_clock::now();
    Started child = StartProgram(box.Program(), options);
    bool ended = EndsWithin(child.pid, 5000);
    if (!ended)
        kill(child.pid, SIGKILL);
    RunResult run = WaitFor(child);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    ASSERT_TRUE(ended) << "the run waited for the log";
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kAudit.wrapper));
}

}  // namespace
