// SPDX-License-Identifier: MIT
// The rebuild that replaces the process, and the fallback when the alias
// file cannot be opened.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <ostream>
#include <string>

#include "process.h"
#include "sandbox.h"

namespace {

const std::string kNotice = "Rebuilding alias database...\n";

RunResult RunFor(const Sandbox &box, const std::string &name)
{
    return RunProgram(box.Program(), {box.Program(), name});
}

TEST(Rebuild, RunsInPlaceWithTwoArgumentsAndACleanEnvironment)
{
    Sandbox box(kRebuild);
    RunOptions options;
    options.argv = {box.Program(), "test"};
    options.env = {"PATH=/tmp/elsewhere", "MAIL_CONFIG=/tmp/evil", "IFS=/", "HOME=/tmp", "SHELL=/tmp/sh"};

    RunResult run = RunProgram(box.Program(), options);

    ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.out, kNotice);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(box.Aliases(), ExpectedBlock("test", kRebuild.wrapper));
    std::optional<std::string> record = box.RebuildRecord();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(RecordLines(*record, "arg"), "argc 2\nargv " + box.Rebuild() + "\nargv -bi\n");
    EXPECT_EQ(RecordLines(*record, "env "), "env PATH=/usr/sbin:/usr/bin:/sbin:/bin\n");
}

// The descriptor of the alias file, and its lock, end before the rebuild
// starts; the rebuild has the caller's standard input, pipes of the run's
// own for its output and error, and no other descriptor.
TEST(Rebuild, InheritsOnlyTheStandardDescriptors)
{
    Sandbox box(kRebuild);
    RunResult run = RunFor(box, "test");
    ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
    std::string record = box.RebuildRecord().value();
    std::string fds = record.substr(record.find("fds\n") + 4);
    EXPECT_EQ(fds.find(box.AliasFile()), std::string::npos) << fds;
    EXPECT_EQ(RecordLines(fds, "0="), "0=/dev/null\n");
    EXPECT_EQ(std::count(fds.begin(), fds.end(), '\n'), 3) << fds;
}

class RebuildStatus : public testing::TestWithParam<int> {};

TEST_P(RebuildStatus, IsTheRunsStatus)
{
    Sandbox box(kRebuild);
    box.SetRebuildStatus(GetParam());
    RunResult run = RunFor(box, "test");
    EXPECT_EQ(run.ExitCode(), GetParam()) << run.Describe();
    EXPECT_EQ(box.Aliases(), ExpectedBlock("test", kRebuild.wrapper));
    EXPECT_TRUE(box.RebuildRecord().has_value());
}

INSTANTIATE_TEST_SUITE_P(Statuses, RebuildStatus, testing::Values(0, 1, 3, 75, 200));

// A rebuild that a signal ends failed: the run's status is 128 + the
// signal, as a shell gives it, never 0.
class RebuildEndedBySignal : public testing::TestWithParam<int> {};

TEST_P(RebuildEndedBySignal, Is128PlusTheSignal)
{
    Sandbox box(kRebuild);
    WriteFile(box.Rebuild(), "#!/bin/sh\nkill -" + std::to_string(GetParam()) + " $$\nexit 0\n", 0755);
    RunResult run = RunFor(box, "test");
    EXPECT_EQ(run.ExitCode(), 128 + GetParam()) << run.Describe();
    EXPECT_EQ(box.Aliases(), ExpectedBlock("test", kRebuild.wrapper));
}

INSTANTIATE_TEST_SUITE_P(Signals, RebuildEndedBySignal, testing::Values(SIGTERM, SIGKILL, SIGSEGV, SIGABRT, SIGUSR1));

// A rebuild that leaves a process of its own holding its output and
// error: the run ends when the rebuild has, not when that process does.
TEST(Rebuild, EndsWhenTheRebuildDoesNotWhenItsDescendantsDo)
{
    Sandbox box(kRebuild);
    WriteFile(box.Rebuild(), "#!/bin/sh\n(sleep 4; echo late) &\necho done\nexit 3\n", 0755);
    auto start = std::chrono::steady_clock::now();
    RunResult run = RunFor(box, "test");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_LT(took, 1.5) << "the run waited for the rebuild's descendant";
    EXPECT_EQ(run.ExitCode(), 3) << run.Describe();
    EXPECT_EQ(run.out, "Rebuilding alias database...\ndone\n");
}

// A rebuild that never ends (sendmail -bi spins on some files) is ended
// REBUILD_TIMEOUT seconds after its start: SIGTERM to its process group,
// SIGKILL 2 s later to whatever is left of it; the run ends 75 with what
// it wrote, says so, and keeps the block.
TEST(Rebuild, ARebuildPastItsTimeIsEnded)
{
    struct Forever {
        const char *label;
        const char *script; // @P@: where it writes the pid of a process it started
        double at_least, at_most;
    };
    // Each ends of itself after 30 s, so that a fault leaves no process
    // behind for longer.
    const Forever cases[] = {
        {"one that spins", "#!/bin/sh\necho started\nend=$(($(date +%s) + 30))\nwhile [ $(date +%s) -lt $end ]; do :; done\n",
            0.9, 2.0},
        {"one that ignores SIGTERM, with a child that does too",
            "#!/bin/sh\ntrap '' TERM\n(trap '' TERM; for i in $(seq 300); do sleep 0.1; done) &\necho $! > '@P@'\n"
            "echo started\nfor i in $(seq 300); do sleep 0.1; done\n",
            2.9, 4.5},
        {"one whose child holds its output", "#!/bin/sh\nsleep 30 &\necho $! > '@P@'\necho started\nwait\n", 0.9, 2.0},
    };
    for (const Forever &c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox box(kRebuildShortTimeout);
        const std::string pid_file = box.Dir() + "/descendant";
        std::string script = c.script;
        if (script.find("@P@") != std::string::npos)
            script.replace(script.find("@P@"), 3, pid_file);
        WriteFile(box.Rebuild(), script, 0755);
        auto start = std::chrono::steady_clock::now();
        RunOptions options;
        options.argv = {box.Program(), "test"};

        // Bounded here too: a run that does not end fails the test.
        Started child = StartProgram(box.Program(), options);
        const bool ended = EndsWithin(child.pid, static_cast<int>(c.at_most * 1000) + 2000);
        if (!ended)
            kill(child.pid, SIGKILL);
        RunResult run = WaitFor(child);

        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(ended) << "the run did not end";
        EXPECT_EQ(run.ExitCode(), 75) << run.Describe();
        EXPECT_EQ(run.out, kNotice + "started\n");
        EXPECT_EQ(run.err, "alias-wrapper: " + box.Rebuild() + " -bi: ran past 1 s, ended\n");
        EXPECT_EQ(box.Aliases(), ExpectedBlock("test", kRebuildShortTimeout.wrapper));
        EXPECT_GE(took, c.at_least);
        EXPECT_LE(took, c.at_most);
        if (std::string(c.script).find("@P@") != std::string::npos) {
            ASSERT_TRUE(Exists(pid_file)) << "the rebuild wrote no pid to " << pid_file;
            const pid_t descendant = std::stoi(ReadFile(pid_file));
            usleep(100000); // SIGKILL is delivered, the process a zombie of init's or gone
            const std::string state = Exists("/proc/" + std::to_string(descendant) + "/stat")
                ? ReadFile("/proc/" + std::to_string(descendant) + "/stat")
                : "";
            EXPECT_TRUE(state.empty() || state.find(") Z ") != std::string::npos)
                << "the rebuild's descendant lives on: " << state;
        }
    }
}

// Root's signals while the rebuild runs are held: the run waits for the
// rebuild, passes on what it wrote and ends with its status.
TEST(Rebuild, SignalsToTheRunWhileItRunsAreHeld)
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        SCOPED_TRACE(signal);
        Sandbox box(kRebuild);
        WriteFile(box.Rebuild(), "#!/bin/sh\nsleep 1\necho rebuilt\nexit 3\n", 0755);
        RunOptions options;
        options.argv = {box.Program(), "test"};
        Started child = StartProgram(box.Program(), options);
        usleep(500000);
        kill(child.pid, signal);
        RunResult run = WaitFor(child);

        EXPECT_EQ(run.ExitCode(), 3) << run.Describe();
        EXPECT_EQ(run.out, "Rebuilding alias database...\nrebuilt\n");
    }
}

// Nothing is left in a buffer when the process is replaced.
TEST(Rebuild, NoticeReachesAPipe)
{
    Sandbox box(kRebuild);
    RunOptions options;
    options.argv = {box.Program(), "test"};
    options.stdout_is_pipe = true;
    RunResult run = RunProgram(box.Program(), options);
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.out, kNotice);
}

struct MissingCase {
    std::string label;
    bool present;
    mode_t mode;
    std::string reason;
    friend void PrintTo(const MissingCase &c, std::ostream *os) { *os << c.label; }
};

class RebuildCannotStart : public testing::TestWithParam<MissingCase> {};

// Status 255, the block stays, and after the notice the reason.
TEST_P(RebuildCannotStart, EndsWith255AndKeepsTheBlock)
{
    Sandbox box(kRebuild);
    RemoveTree(box.Rebuild());
    if (GetParam().present)
        WriteFile(box.Rebuild(), "#!/bin/sh\nexit 0\n", GetParam().mode);

    RunResult run = RunFor(box, "test");

    EXPECT_EQ(run.ExitCode(), 255) << run.Describe();
    EXPECT_EQ(run.out, kNotice);
    EXPECT_EQ(run.err, "alias-wrapper: " + box.Rebuild() + ": " + GetParam().reason + "\n");
    EXPECT_EQ(box.Aliases(), ExpectedBlock("test", kRebuild.wrapper));
}

INSTANTIATE_TEST_SUITE_P(Rebuilds, RebuildCannotStart,
    testing::Values(MissingCase{"Missing", false, 0, "No such file or directory"},
                    MissingCase{"NotExecutable", true, 0644, "Permission denied"}),
    [](const testing::TestParamInfo<MissingCase> &info) { return info.param.label; });

// The shipped rebuild commands check that the agent reads the database
// they rebuild: where its configuration names another file they rebuild
// nothing and end 78, naming the setting; otherwise they run the agent's
// own command (stand-ins here, which write down how they were run).
struct AgentConfigCase {
    const char *label;
    const char *script;
    const char *config; // the file's name in the sandbox, or nullptr for none
    std::string text; // "@F@" stands for the alias file's path
    std::string refusal; // after "rebuild-<agent>: <config> ", or empty for none
    std::string ran; // what the agent's stand-ins wrote down, "@F@" the alias file
    friend void PrintTo(const AgentConfigCase &c, std::ostream *os) { *os << c.label; }
};

std::string WithAliasFile(std::string text, const std::string &file)
{
    for (std::size_t at; (at = text.find("@F@")) != std::string::npos;)
        text.replace(at, 3, file);
    return text;
}

class ShippedRebuild : public testing::TestWithParam<AgentConfigCase> {};

// The agent's programs, each writing its name and arguments to sbin/ran.
void PutInStandIns(const Sandbox &box)
{
    MakeDirs(box.Dir() + "/sbin");
    for (const char *name : {"sendmail", "makemap", "smtpctl"}) {
        WriteFile(box.Dir() + "/sbin/" + name,
            std::string("#!/bin/sh\necho \"") + name + " $*\" >> \"" + box.Dir() + "/sbin/ran\"\n" +
                (std::string(name) == "smtpctl" ? "exit 1\n" : "exit 0\n"),
            0755);
    }
}

TEST_P(ShippedRebuild, RefusesWhereTheAgentReadsAnotherFile)
{
    const AgentConfigCase &c = GetParam();
    Sandbox box(kShippedRebuild);
    const std::string config = box.Dir() + "/" + (c.config ? c.config : "none");
    if (c.config)
        WriteFile(config, WithAliasFile(c.text, box.AliasFile()));
    PutInStandIns(box);
    const std::string ran = box.Dir() + "/sbin/ran";
    const std::string script = std::string(kShippedRebuild.program).substr(0, std::string(kShippedRebuild.program).rfind('/')) + "/" + c.script;

    // The check alone, as the package's postinst runs it: its verdict, and
    // nothing of the agent's run.
    RunResult checked = RunProgram(script, {script, "--check"});
    EXPECT_EQ(checked.ExitCode(), c.refusal.empty() ? 0 : 78) << checked.Describe();
    EXPECT_FALSE(Exists(ran)) << ReadFile(ran);

    RunResult run = RunProgram(script, {script, "-bi"});

    if (c.refusal.empty()) {
        EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(Exists(ran) ? ReadFile(ran) : "", WithAliasFile(c.ran, box.AliasFile()));
    } else {
        EXPECT_EQ(run.ExitCode(), 78) << run.Describe();
        EXPECT_EQ(run.err, std::string(c.script) + ": " + config + " " + WithAliasFile(c.refusal, box.AliasFile()) + "\n");
        EXPECT_FALSE(Exists(ran)) << ReadFile(ran);
    }
}

const std::string kSendmailElsewhere = "reads its aliases from /etc/mail/aliases, not @F@: sendmail would never read "
                                       "the database rebuilt here; build alias-wrapper with -DALIAS_FILE=/etc/mail/aliases";

const std::string kSendmailRan = "sendmail -Am -oA@F@ -bi\n";
// smtpctl says no smtpd runs: nothing to tell.
const std::string kMakemapRan = "makemap -t aliases @F@\nsmtpctl show status\n";

INSTANTIATE_TEST_SUITE_P(Configurations, ShippedRebuild,
    testing::Values(
        AgentConfigCase{"sendmail: Debian's", "rebuild-sendmail", "sendmail.cf", "O AliasFile=/etc/mail/aliases\n",
            kSendmailElsewhere},
        AgentConfigCase{"sendmail: a longer name", "rebuild-sendmail", "sendmail.cf", "O AliasFile=@F@.old\n",
            "reads its aliases from @F@.old, not @F@: sendmail would never read the database rebuilt here; build "
            "alias-wrapper with -DALIAS_FILE=@F@.old"},
        AgentConfigCase{"sendmail: none", "rebuild-sendmail", "sendmail.cf", "# O AliasFile=@F@\nO Timeout=1\n",
            "names no alias file (AliasFile): sendmail reads none, and would never read the database rebuilt from @F@"},
        AgentConfigCase{"sendmail: it", "rebuild-sendmail", "sendmail.cf", "O AliasFile=@F@\n", "", kSendmailRan},
        AgentConfigCase{"sendmail: among others, typed", "rebuild-sendmail", "sendmail.cf",
            "O AliasFile=/etc/mail/aliases, hash:@F@\n", "", kSendmailRan},
        AgentConfigCase{"sendmail: the old form", "rebuild-sendmail", "sendmail.cf", "OA@F@\n", "", kSendmailRan},
        AgentConfigCase{"sendmail: no configuration", "rebuild-sendmail", nullptr, "", "", kSendmailRan},
        AgentConfigCase{"OpenSMTPD: Debian's", "rebuild-opensmtpd", "smtpd.conf",
            "table aliases file:/etc/aliases\naction \"local\" mbox alias <aliases>\n",
            "reads its table aliases from file:/etc/aliases, not @F@: smtpd would never read what is rebuilt here; "
            "build alias-wrapper with -DALIAS_FILE=/etc/aliases"},
        AgentConfigCase{"OpenSMTPD: another table", "rebuild-opensmtpd", "smtpd.conf", "table other \"file:@F@\"\n",
            "has no table aliases: smtpd would never read what is rebuilt from @F@"},
        AgentConfigCase{"OpenSMTPD: it", "rebuild-opensmtpd", "smtpd.conf", "table aliases \"file:@F@\"\n", "", kMakemapRan},
        AgentConfigCase{"OpenSMTPD: its database", "rebuild-opensmtpd", "smtpd.conf", "  table  aliases \"db:@F@.db\"\n",
            "", kMakemapRan},
        AgentConfigCase{"OpenSMTPD: no configuration", "rebuild-opensmtpd", nullptr, "", "", kMakemapRan}));

// The agent's own command refuses a file that a reader holds locked (as
// any reader may): sendmail's says so and exits 0, OpenSMTPD's makemap
// exits 1. The shipped commands try again until it is not, and give up
// with 75 after LOCK_TIMEOUT.
struct LockedCase {
    const TestBuild *build;
    const char *script;
    const char *agent;
    const char *locked_status;
    int locked_runs;
    int status;
    const char *gave_up; // the last line on standard error, or ""
};

TEST(ShippedRebuild, TriesAgainWhileTheFileIsLocked)
{
    const LockedCase cases[] = {
        {&kShippedRebuild, "rebuild-sendmail", "sendmail", "0", 2, 0, ""},
        {&kShippedRebuild, "rebuild-opensmtpd", "makemap", "1", 2, 0, ""},
        {&kShippedRebuildShortLock, "rebuild-sendmail", "sendmail", "0", 1000, 75, "stayed locked for 1 seconds"},
        {&kShippedRebuildShortLock, "rebuild-opensmtpd", "makemap", "1", 1000, 75, "stayed locked for 1 seconds"},
    };
    for (const LockedCase &c : cases) {
        SCOPED_TRACE(std::string(c.script) + " " + std::to_string(c.locked_runs));
        Sandbox box(*c.build);
        PutInStandIns(box);
        const std::string count = box.Dir() + "/count";
        WriteFile(box.Dir() + "/sbin/" + c.agent,
            "#!/bin/sh\nn=$(cat '" + count + "' 2>/dev/null || echo 0)\necho $((n + 1)) > '" + count + "'\n" +
                "if [ \"$n\" -lt " + std::to_string(c.locked_runs) + " ]; then echo \"" + c.agent + ": " +
                box.AliasFile() + " is locked\"; exit " + c.locked_status + "; fi\nexit 0\n",
            0755);
        const std::string program = c.build->program;
        const std::string script = program.substr(0, program.rfind('/')) + "/" + c.script;

        const auto started = std::chrono::steady_clock::now();
        RunResult run = RunProgram(script, {script, "-bi"});
        const auto took = std::chrono::steady_clock::now() - started;

        EXPECT_EQ(run.ExitCode(), c.status) << run.Describe();
        const int runs = std::stoi(ReadFile(count));
        if (c.status == 0) {
            EXPECT_EQ(runs, c.locked_runs + 1);
            EXPECT_EQ(run.err, "");
        } else {
            // The whole LOCK_TIMEOUT (1 s here), wherever in a second it began.
            EXPECT_GE(took, std::chrono::milliseconds(990)) << "gave up early, after " << runs << " tries";
            EXPECT_GE(runs, 2) << "tried once only";
            EXPECT_NE(run.err.find(box.AliasFile() + " " + c.gave_up + ": nothing rebuilt\n"), std::string::npos)
                << run.err;
        }
    }
}

// The agent's own tools have the last word: a tool that fails fails the
// shipped command, with the tool's status and what it said, and
// OpenSMTPD's running smtpd is told to read the table again (no smtpd:
// nothing to tell), that telling's status the command's.
struct ToolCase {
    const char *label;
    const char *script;
    const char *agent; // the stand-in given the body below ("@F@": the alias file)
    const char *body;
    const char *smtpctl; // smtpctl's body
    int status;
    const char *out;
    const char *err;
    const char *ran;
};

TEST(ShippedRebuild, EndsAsTheAgentsToolsDo)
{
    const char *const kSmtpdRuns = "exit 0\n";
    const char *const kNoSmtpd = "exit 1\n";
    const char *const kUpdateFails =
        "[ \"$1\" = show ] && exit 0\necho 'smtpctl: table aliases: update failed' >&2\nexit 1\n";
    const ToolCase cases[] = {
        {"sendmail fails", "rebuild-sendmail", "sendmail", "echo 'sendmail: cannot open @F@'\nexit 71\n", kNoSmtpd, 71,
            "sendmail: cannot open @F@\n", "", "sendmail -Am -oA@F@ -bi\n"},
        {"sendmail rebuilds", "rebuild-sendmail", "sendmail", "echo '@F@: 1 aliases, longest 9 bytes, 12 bytes total'\n",
            kNoSmtpd, 0, "@F@: 1 aliases, longest 9 bytes, 12 bytes total\n", "", "sendmail -Am -oA@F@ -bi\n"},
        {"makemap fails", "rebuild-opensmtpd", "makemap", "echo 'makemap: @F@:2: duplicate entry' >&2\nexit 1\n",
            kSmtpdRuns, 1, "", "makemap: @F@:2: duplicate entry\n", "makemap -t aliases @F@\n"},
        {"makemap fails oddly", "rebuild-opensmtpd", "makemap", "exit 3\n", kSmtpdRuns, 3, "", "",
            "makemap -t aliases @F@\n"},
        {"smtpd runs", "rebuild-opensmtpd", "makemap", "exit 0\n", kSmtpdRuns, 0, "", "",
            "makemap -t aliases @F@\nsmtpctl show status\nsmtpctl update table aliases\n"},
        {"smtpd runs, and its update fails", "rebuild-opensmtpd", "makemap", "exit 0\n", kUpdateFails, 1, "",
            "smtpctl: table aliases: update failed\n",
            "makemap -t aliases @F@\nsmtpctl show status\nsmtpctl update table aliases\n"},
        {"no smtpd", "rebuild-opensmtpd", "makemap", "exit 0\n", kNoSmtpd, 0, "", "",
            "makemap -t aliases @F@\nsmtpctl show status\n"},
    };
    for (const ToolCase &c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox box(kShippedRebuild);
        PutInStandIns(box);
        const std::string sbin = box.Dir() + "/sbin/";
        const std::string record = "echo \"$(basename \"$0\") $*\" >> '" + sbin + "ran'\n";
        WriteFile(sbin + c.agent, "#!/bin/sh\n" + record + WithAliasFile(c.body, box.AliasFile()), 0755);
        WriteFile(sbin + "smtpctl", "#!/bin/sh\n" + record + c.smtpctl, 0755);
        const std::string program = kShippedRebuild.program;
        const std::string script = program.substr(0, program.rfind('/')) + "/" + c.script;

        RunResult run = RunProgram(script, {script, "-bi"});

        EXPECT_EQ(run.ExitCode(), c.status) << run.Describe();
        EXPECT_EQ(run.out, WithAliasFile(c.out, box.AliasFile()));
        EXPECT_EQ(run.err, WithAliasFile(c.err, box.AliasFile()));
        EXPECT_EQ(ReadFile(sbin + "ran"), WithAliasFile(c.ran, box.AliasFile()));
    }
}

// check-agent, which the package's postinst runs on the target: silent
// where the agent reads what the rebuild makes, a warning where it does
// not or where the rebuild command is not there; never a failure.
TEST(ShippedRebuild, CheckAgentWarnsAndNeverFails)
{
    Sandbox box(kShippedRebuild);
    PutInStandIns(box);
    const std::string program = kShippedRebuild.program;
    const std::string check = program.substr(0, program.rfind('/')) + "/check-agent";
    const std::string rebuild = kShippedRebuild.sendmail_cmd;
    WriteFile(box.Dir() + "/sendmail.cf", "O AliasFile=" + box.AliasFile() + "\n");
    RunResult quiet = RunProgram(check, {check});
    WriteFile(box.Dir() + "/sendmail.cf", "O AliasFile=/etc/mail/aliases\n");
    RunResult elsewhere = RunProgram(check, {check});

    EXPECT_EQ(quiet.ExitCode(), 0) << quiet.Describe();
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(elsewhere.ExitCode(), 0) << elsewhere.Describe();
    EXPECT_EQ(elsewhere.err, "rebuild-sendmail: " + box.Dir() + "/sendmail.cf " +
                                 WithAliasFile(kSendmailElsewhere, box.AliasFile()) +
                                 "\nalias-wrapper: warning: the agent on this machine would never read the database that " +
                                 rebuild + " rebuilds (above)\n");
    EXPECT_FALSE(Exists(box.Dir() + "/sbin/ran")) << "the check ran the agent";

    Sandbox missing(kRebuild);
    RemoveTree(missing.Rebuild());
    const std::string other = std::string(kRebuild.program).substr(0, std::string(kRebuild.program).rfind('/')) +
                              "/check-agent";
    RunResult absent = RunProgram(other, {other});
    EXPECT_EQ(absent.ExitCode(), 0) << absent.Describe();
    EXPECT_EQ(absent.err, "alias-wrapper: warning: SENDMAIL_CMD " + missing.Rebuild() +
                              " is not an executable on this machine: every registration would end 255 with its list "
                              "in the alias file and no database rebuilt\n");
}

// Through the program: the block is in, and the run ends with the
// rebuild's 78 and its reason, not with a success the agent cannot see.
TEST(ShippedRebuild, ARegistrationTheAgentCannotSeeIsNotDone)
{
    Sandbox box(kShippedRebuild);
    WriteFile(box.Dir() + "/sendmail.cf", "O AliasFile=/etc/mail/aliases\n");
    PutInStandIns(box);

    RunResult run = RunFor(box, "test");

    EXPECT_EQ(run.ExitCode(), 78) << run.Describe();
    EXPECT_EQ(run.out, kNotice);
    EXPECT_EQ(run.err, "rebuild-sendmail: " + box.Dir() + "/sendmail.cf " + WithAliasFile(kSendmailElsewhere, box.AliasFile()) + "\n");
    EXPECT_EQ(box.Aliases(), ExpectedBlock("test", kShippedRebuild.wrapper));
}

struct FallbackCase {
    std::string label;
    const TestBuild *build;
    std::string name;
    bool alias_file_is_a_directory;
    friend void PrintTo(const FallbackCase &c, std::ostream *os) { *os << c.label; }
};

class Fallback : public testing::TestWithParam<FallbackCase> {};

// An alias file that cannot be opened: the notice, which names the build's
// rebuild command but always /etc/aliases, and the block on standard
// error; nothing on standard output, nothing changed, nothing run.
TEST_P(Fallback, ShowsTheNoticeAndTheBlock)
{
    const FallbackCase &c = GetParam();
    Sandbox box(*c.build);
    if (c.alias_file_is_a_directory)
        MakeDirs(c.build->alias_file);
    ASSERT_EQ(Exists(c.build->alias_file), c.alias_file_is_a_directory);

    RunResult run = RunFor(box, c.name);

    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, FallbackNotice(c.build->sendmail_cmd) + ExpectedBlock(c.name, c.build->wrapper));
    EXPECT_EQ(Exists(c.build->alias_file), c.alias_file_is_a_directory);
    EXPECT_FALSE(box.RebuildRecord().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Fallback,
    testing::Values(FallbackCase{"DirectoryMissing", &kDefaults, "test", false},
                    FallbackCase{"AliasFileIsADirectory", &kRebuild, "Some.List", true}),
    [](const testing::TestParamInfo<FallbackCase> &info) { return info.param.label; });

// With the default rebuild command and wrapper, the fallback for "test" is
// the 178-byte notice and the 345-byte block, 523 bytes in all.
TEST(Fallback, DefaultSettingsGiveTheGoldenBytes)
{
    Sandbox box(kDefaults);
    RunResult run = RunFor(box, "test");
    EXPECT_EQ(run.err, GoldenNotice() + GoldenBlock());
    EXPECT_EQ(run.err.size(), 523u);
}

}  // namespace
