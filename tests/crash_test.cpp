// SPDX-License-Identifier: MIT
// No fatal signal and no failed call midway leaves part of a block: the
// crash matrix. A run is traced once; then, for every system call it made
// before the rebuild, in order, it runs again with that call turned into
// a SIGKILL, and each call that reads, writes, locks or closes also into
// an I/O error and a full disk. Where the call stands in the run says
// what the file and the rebuild must be after it: before the block is
// written, the old bytes (or, for a failure that the run may go past,
// the whole block and a rebuild); the block's write itself, the old
// bytes; after the write, a kill leaves the whole block and no rebuild; a
// failed fsync, the old bytes; a failure after the fsync, the whole block
// and a rebuild. The block starts near a page's end, so that it spans
// pages. Needs strace.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "sandbox.h"

namespace {

const char kStrace[] = "/usr/bin/strace";
// The longest name the build takes.
const std::string kName = "crash" + std::string(LongestName(kCrash) - 5, 'x');
// Longer than a page less a little, so the block starts near a page's end.
const std::string kBefore = "postmaster: root\n" + std::string(4000, '#') + "\n";

bool HaveStrace()
{
    return access(kStrace, X_OK) == 0;
}

#ifdef ALIAS_WRAPPER_SANITIZED
// The matrix is about the program as it is installed; a sanitized build
// makes thousands of calls of its own before main.
#define SKIP_IF_SANITIZED() GTEST_SKIP() << "the crash matrix runs on the plain build"
#else
#define SKIP_IF_SANITIZED() (void)0
#endif

#define REQUIRE_STRACE()                                                       \
    do {                                                                       \
        SKIP_IF_SANITIZED();                                                   \
        if (!HaveStrace()) {                                                   \
            if (std::getenv("CI") != nullptr)                                  \
                FAIL() << "this test needs strace, and CI runs every test";    \
            GTEST_SKIP() << "needs strace (apt-get install strace)";           \
        }                                                                      \
    } while (0)

RunResult UnderStrace(const Sandbox &box, const std::vector<std::string> &strace_options)
{
    RunOptions options;
    options.argv = {kStrace, "-qq", "-o", box.Dir() + "/trace"};
    options.argv.insert(options.argv.end(), strace_options.begin(), strace_options.end());
    options.argv.push_back(box.Program());
    options.argv.push_back(kName);
    return RunProgram(kStrace, options);
}

void Reset(const Sandbox &box)
{
    WriteFile(box.AliasFile(), kBefore);
    RemoveTree(box.Rebuild() + ".record");
}

struct Call {
    std::string name;
    std::string line;  // as strace wrote it
};

// The system calls of one run, in order, up to the clone that starts the
// rebuild (strace follows no child); the first clone starts the caller's
// relay.
std::vector<Call> CallsOfARun(const Sandbox &box)
{
    Reset(box);
    RunResult run = UnderStrace(box, {});
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    std::vector<Call> calls;
    std::istringstream trace(ReadFile(box.Dir() + "/trace"));
    bool started = false;
    for (std::string line; std::getline(trace, line);) {
        std::size_t paren = line.find('(');
        if (line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0 || paren == std::string::npos)
            continue;
        std::string call = line.substr(0, paren);
        if (calls.empty() && call == "execve")
            continue;  // strace's own start of the program, which it does not fault
        const bool clone = call == "clone" || call == "clone3" || call == "fork";
        const bool relay = clone && std::none_of(calls.begin(), calls.end(), [](const Call &c) {
            return c.name == "clone" || c.name == "clone3" || c.name == "fork";
        });
        calls.push_back({call, line});
        if (clone && !relay) {
            started = true;
            break;
        }
    }
    EXPECT_TRUE(started) << "the traced run never started its rebuild";
    return calls;
}

enum class Outcome { kNothing, kWhole, kWholeRebuilt };

const char *Shown(Outcome outcome)
{
    switch (outcome) {
    case Outcome::kNothing:
        return "nothing";
    case Outcome::kWhole:
        return "whole";
    case Outcome::kWholeRebuilt:
        return "whole, rebuilt";
    }
    return "?";
}

// Where the block's write and its fsync stand among the calls: the first
// writev to the alias file's descriptor after its open, and the fsync
// after it.
struct Landmarks {
    std::size_t write = 0, fsync = 0;
};

Landmarks Find(const std::vector<Call> &calls, const Sandbox &box)
{
    Landmarks at;
    std::size_t open = 0;
    while (open < calls.size() && calls[open].line.find("\"" + box.AliasFile() + "\"") == std::string::npos)
        ++open;
    at.write = open;
    while (at.write < calls.size() && calls[at.write].line.rfind("writev(3,", 0) != 0)
        ++at.write;
    at.fsync = at.write;
    while (at.fsync < calls.size() && calls[at.fsync].line.rfind("fsync(3)", 0) != 0)
        ++at.fsync;
    EXPECT_LT(at.fsync, calls.size()) << "the traced run wrote no block, or did not fsync it";
    return at;
}

// The outcomes that are right for a fault at call i.
std::vector<Outcome> RightAfter(std::size_t i, bool killed, const Landmarks &at)
{
    if (i < at.write)
        return killed ? std::vector{Outcome::kNothing} : std::vector{Outcome::kNothing, Outcome::kWholeRebuilt};
    if (i == at.write)
        return {Outcome::kNothing};
    if (killed)
        return {Outcome::kWhole};
    if (i == at.fsync)
        return {Outcome::kNothing};
    return {Outcome::kWholeRebuilt};
}

Outcome Seen(const Sandbox &box)
{
    std::string after = box.Aliases();
    if (after == kBefore) {
        EXPECT_FALSE(box.RebuildRecord().has_value()) << "a rebuild ran with nothing appended";
        return Outcome::kNothing;
    }
    EXPECT_EQ(after, kBefore + ExpectedBlock(kName, kCrash.wrapper))
        << "the file has " << after.size() - kBefore.size() << " bytes more";
    return box.RebuildRecord().has_value() ? Outcome::kWholeRebuilt : Outcome::kWhole;
}

TEST(CrashMatrix, EverySystemCallOfARun)
{
    REQUIRE_STRACE();
    Sandbox box(kCrash);
    std::vector<Call> calls = CallsOfARun(box);
    ASSERT_FALSE(calls.empty());
    const Landmarks at = Find(calls, box);
    const std::vector<std::string> io_calls = {"openat", "newfstatat", "fstat", "flock", "pread64",
                                               "writev", "fsync", "ftruncate", "close"};
    std::map<std::string, int> seen, outcomes;
    int faults = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::string &call = calls[i].name;
        std::string when = std::to_string(++seen[call]);
        std::vector<std::pair<std::string, bool>> injections = {{call + ":signal=SIGKILL:when=" + when, true}};
        if (std::find(io_calls.begin(), io_calls.end(), call) != io_calls.end()) {
            injections.push_back({call + ":error=EIO:when=" + when, false});
            injections.push_back({call + ":error=ENOSPC:when=" + when, false});
        }
        for (const auto &[injection, killed] : injections) {
            Reset(box);
            RunResult run = UnderStrace(box, {"--inject=" + injection});
            Outcome outcome = Seen(box);
            std::vector<Outcome> right = RightAfter(i, killed, at);
            EXPECT_NE(std::find(right.begin(), right.end(), outcome), right.end())
                << injection << " (" << calls[i].line.substr(0, 80) << "): " << Shown(outcome) << "; "
                << run.Describe().substr(0, 1000);
            ++outcomes[Shown(outcome)];
            ++faults;
        }
    }
    // Every call of the run, the dynamic loader's included, was a fault,
    // and the faults reached every outcome.
    EXPECT_GT(faults, static_cast<int>(calls.size()));
    EXPECT_GT(outcomes["nothing"], 0);
    EXPECT_GT(outcomes["whole"], 0);
    EXPECT_GT(outcomes["whole, rebuilt"], 0);
    std::cout << faults << " faults over " << calls.size() << " calls: " << outcomes["nothing"] << " left nothing, "
              << outcomes["whole"] << " the whole block, " << outcomes["whole, rebuilt"]
              << " the whole block and a rebuild\n";
}

// The block goes into the file in one write (a reader that takes no lock
// sees all of it or none, up to the kernel's page-by-page copy), and
// nothing else is written there.
TEST(CrashMatrix, TheBlockIsOneWrite)
{
    REQUIRE_STRACE();
    Sandbox box(kCrash);
    Reset(box);
    RunResult run = UnderStrace(box, {"-y", "-e", "trace=write,writev,pwrite64,pwritev,pwritev2"});
    ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
    std::istringstream trace(ReadFile(box.Dir() + "/trace"));
    int writes = 0;
    for (std::string line; std::getline(trace, line);)
        writes += line.find("<" + box.AliasFile() + ">") != std::string::npos ? 1 : 0;
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock(kName, kCrash.wrapper));
}

struct HeldSignalCase {
    int signal;
    bool rebuild_runs;
};

// A signal that arrives while the block goes in waits until it is in.
// The terminal's are then ignored and the rebuild runs; SIGTERM ends the
// run before the rebuild.
TEST(CrashMatrix, SignalsDuringTheAppendAreHeld)
{
    REQUIRE_STRACE();
    Sandbox box(kCrash);
    for (HeldSignalCase c : {HeldSignalCase{SIGINT, true}, HeldSignalCase{SIGHUP, true},
                             HeldSignalCase{SIGQUIT, true}, HeldSignalCase{SIGTSTP, true},
                             HeldSignalCase{SIGTERM, false}}) {
        SCOPED_TRACE(strsignal(c.signal));
        for (const char *call : {"writev", "fsync"}) {
            Reset(box);
            RunResult run =
                UnderStrace(box, {std::string("--inject=") + call + ":signal=" + std::to_string(c.signal) + ":when=1"});
            EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock(kName, kCrash.wrapper)) << call;
            EXPECT_EQ(box.RebuildRecord().has_value(), c.rebuild_runs) << call << ": " << run.Describe();
            if (c.rebuild_runs)
                EXPECT_EQ(run.ExitCode(), 0) << call << ": " << run.Describe();
        }
    }
}

}  // namespace
