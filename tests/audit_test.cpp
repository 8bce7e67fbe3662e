// SPDX-License-Identifier: MIT
// ROOT ONLY. The line each run leaves in the system log: staged in a
// private mount namespace, where a socket of the test's own stands at
// /dev/log and receives what the run sends, one datagram a run, facility
// authpriv. A log that reads nothing never holds a run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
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
    // authpriv (10) with info (6) for a list registered, notice (5) for a
    // refusal, err (3) for a failure.
    std::string priority;
    // The line after "<priority>alias-wrapper[pid]: uid=0 gid=0 ".
    std::function<std::string(const Sandbox &)> line;
    friend void PrintTo(const AuditCase &c, std::ostream *os) { *os << c.label; }
};

class AuditLine : public testing::TestWithParam<AuditCase> {};

TEST_P(AuditLine, OneLineARunInTheSystemLog)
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
    std::vector<std::string> lines = log.Received();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.priority + "alias-wrapper[" + std::to_string(child.pid) + "]: uid=0 gid=0 " + c.line(box));
}

const auto kNothing = [](const Sandbox &) {};

INSTANTIATE_TEST_SUITE_P(
    Outcomes, AuditLine,
    testing::Values(
        AuditCase{"Registered", &kAudit, "test", kNothing, 0, "<86>",
                  [](const Sandbox &box) {
                      return "list=\"test\": registered: " + std::to_string(ExpectedBlock("test", kAudit.wrapper).size()) +
                             " bytes appended to " + box.AliasFile();
                  }},
        AuditCase{"AlreadyRegistered", &kAudit, "test",
                  [](const Sandbox &box) { AppendToFile(box.AliasFile(), ExpectedBlock("test", kAudit.wrapper)); }, 0, "<86>",
                  [](const Sandbox &box) {
                      return "list=\"test\": already registered: nothing appended to " + box.AliasFile();
                  }},
        AuditCase{"TakenAddress", &kAudit, "Staff", kNothing, 73, "<85>",
                  [](const Sandbox &box) {
                      return "list=\"Staff\": refused: the address \"Staff\" already receives mail here (an alias in " +
                             box.AliasFile() + ")";
                  }},
        AuditCase{"IllegalNameShownEscaped", &kAudit, "a\nb\"c\x1b[2J", kNothing, 65, "<85>",
                  [](const Sandbox &) { return std::string("list=\"a\\x0ab\\x22c\\x1b[2J\": refused: illegal list name"); }},
        AuditCase{"NotARegularFile", &kAudit, "test",
                  [](const Sandbox &box) {
                      RemoveTree(box.AliasFile());
                      ASSERT_EQ(mkfifo(box.AliasFile().c_str(), 0644), 0);
                  },
                  74, "<83>",
                  [](const Sandbox &box) {
                      return "list=\"test\": failed: " + box.AliasFile() +
                             ": not a regular file; the lines to add by hand were shown";
                  }},
        AuditCase{"NotTheListAccount", &kAuditOtherUid, "test", kNothing, 77, "<85>",
                  [](const Sandbox &) { return std::string("list=\"test\": refused: not the list account"); }}),
    [](const testing::TestParamInfo<AuditCase> &info) { return info.param.label; });

// A log daemon that reads nothing, its socket full: the run does not wait
// for it, and ends as it would have.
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
