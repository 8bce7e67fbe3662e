// SPDX-License-Identifier: MIT
// No fatal signal and no failed call midway leaves part of a block: the
// crash matrix. A run is traced once; then, for every system call it made
// before the rebuild, in order, it runs again with that call turned into
// a SIGKILL, and each call that reads, writes, locks or closes also into
// an I/O error and a full disk. After each, the alias file holds its old
// bytes, or its old bytes and the whole block, and no rebuild ran after a
// write that failed. The name is a few thousand bytes, so that the block
// spans pages. Needs strace.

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
const std::string kName = "crash" + std::string(3000, 'x');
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

// The names of the system calls of one run, in order, up to the clone
// that starts the rebuild (strace follows no child).
std::vector<std::string> CallsOfARun(const Sandbox &box)
{
    Reset(box);
    RunResult run = UnderStrace(box, {});
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    std::vector<std::string> calls;
    std::istringstream trace(ReadFile(box.Dir() + "/trace"));
    bool started = false;
    for (std::string line; std::getline(trace, line);) {
        std::size_t paren = line.find('(');
        if (line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0 || paren == std::string::npos)
            continue;
        std::string call = line.substr(0, paren);
        calls.push_back(call);
        if (call == "clone" || call == "clone3" || call == "fork") {
            started = true;
            break;
        }
    }
    EXPECT_TRUE(started) << "the traced run never started its rebuild";
    return calls;
}

// The file after one run with a fault: all or nothing, and no rebuild
// after a write that left nothing. Counts each outcome.
void ExpectWholeOrNothing(const Sandbox &box, const std::string &fault, const RunResult &run,
                          std::map<std::string, int> *outcomes)
{
    std::string after = box.Aliases();
    bool nothing = after == kBefore;
    bool whole = after == kBefore + ExpectedBlock(kName, kCrash.wrapper);
    EXPECT_TRUE(nothing || whole) << fault << ": the file has " << after.size() - kBefore.size()
                                  << " bytes more: " << run.Describe().substr(0, 2000);
    if (nothing) {
        EXPECT_FALSE(box.RebuildRecord().has_value()) << fault << ": a rebuild ran with nothing appended";
    }
    ++(*outcomes)[nothing ? "nothing" : box.RebuildRecord().has_value() ? "whole, rebuilt" : "whole"];
}

TEST(CrashMatrix, EverySystemCallOfARun)
{
    REQUIRE_STRACE();
    Sandbox box(kCrash);
    std::vector<std::string> calls = CallsOfARun(box);
    ASSERT_FALSE(calls.empty());
    const std::vector<std::string> io_calls = {"openat", "newfstatat", "fstat", "flock", "pread64",
                                               "writev", "fsync", "ftruncate", "close"};
    std::map<std::string, int> seen, outcomes;
    int faults = 0;
    for (const std::string &call : calls) {
        std::string when = std::to_string(++seen[call]);
        std::vector<std::string> injections = {call + ":signal=SIGKILL:when=" + when};
        if (std::find(io_calls.begin(), io_calls.end(), call) != io_calls.end()) {
            injections.push_back(call + ":error=EIO:when=" + when);
            injections.push_back(call + ":error=ENOSPC:when=" + when);
        }
        for (const std::string &injection : injections) {
            Reset(box);
            RunResult run = UnderStrace(box, {"--inject=" + injection});
            ExpectWholeOrNothing(box, injection, run, &outcomes);
            ++faults;
        }
    }
    // Every call of the run, the dynamic loader's included, was a fault,
    // and the faults reached every outcome: killed before the block, after
    // it, and after the rebuild had started.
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
