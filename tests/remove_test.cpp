// SPDX-License-Identifier: MIT
// alias-wrapper-remove: a list's block taken out exactly, or nothing
// changed and the reason told; each case compares the whole file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>

#include "process.h"
#include "sandbox.h"

namespace {

const std::string kNotice = "Rebuilding alias database...\n";

std::string RemoverOf(const TestBuild &build)
{
    std::string program = build.program;
    return program.substr(0, program.rfind('/')) + "/alias-wrapper-remove";
}

std::string BlockOf(const std::string &name)
{
    return ExpectedBlock(name, kRemove.wrapper);
}

RunResult Remove(const TestBuild &build, const std::string &name)
{
    return RunProgram(RemoverOf(build), {RemoverOf(build), name});
}

std::string Told(const TestBuild &build, const std::string &what)
{
    return std::string("alias-wrapper-remove: ") + build.alias_file + ": " + what + "\n";
}

struct ExactCase {
    const char *label;
    std::string before; // the file before the list's block
    std::string after; // and after it
    friend void PrintTo(const ExactCase &c, std::ostream *os) { *os << c.label; }
};

class RemoveExactly : public testing::TestWithParam<ExactCase> {};

// The block's bytes and only those go: the file is what it was before
// the registration, whatever stands either side.
TEST_P(RemoveExactly, LeavesTheFileAsItWasWithoutTheBlock)
{
    const ExactCase &c = GetParam();
    Sandbox box(kRemove);
    WriteFile(box.AliasFile(), c.before + BlockOf("test") + c.after, 0640);

    RunResult run = Remove(kRemove, "test");

    ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.out, kNotice);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(box.Aliases(), c.before + c.after);
    struct stat st = {};
    ASSERT_EQ(stat(box.AliasFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the mode is kept";
    EXPECT_EQ(RecordLines(box.RebuildRecord().value_or(""), "argv "), "argv " + box.Rebuild() + "\nargv -bi\n");
    EXPECT_FALSE(Exists(box.AliasFile() + ".alias-wrapper-remove.new"));
}

INSTANTIATE_TEST_SUITE_P(Places, RemoveExactly,
    testing::Values(ExactCase{"alone", "", ""}, ExactCase{"at the start", "", "root: admin\n"},
        ExactCase{"in the middle", "postmaster: root\n", "other: root\n"},
        ExactCase{"at the end", "postmaster: root\n", ""},
        ExactCase{"after a last line without line feed", "postmaster: root", ""},
        ExactCase{"after an empty line", "postmaster: root\n\n", ""},
        ExactCase{"between other lists", BlockOf("a"), BlockOf("b")},
        ExactCase{"beside lists whose names it begins or ends", BlockOf("test2") + BlockOf("my.test"),
            BlockOf("test-x")},
        ExactCase{"before a line that repeats its heading inside", "", "x: y # #-- test -- mailing list aliases:\n"}));

// What the program itself appended, taken out: the registration undone.
TEST(Remove, UndoesARegistrationByte_for_byte)
{
    for (const std::string &before : {std::string(""), std::string("postmaster: root"),
             std::string("postmaster: root\n")}) {
        SCOPED_TRACE(before);
        Sandbox box(kRemove);
        WriteFile(box.AliasFile(), before);
        RunResult registered = RunProgram(box.Program(), {box.Program(), "team.x"});
        ASSERT_EQ(registered.ExitCode(), 0) << registered.Describe();
        ASSERT_NE(box.Aliases(), before);

        RunResult run = Remove(kRemove, "team.x");

        ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
        EXPECT_EQ(box.Aliases(), before);
    }
}

std::string WithLineChanged(std::string block, const std::string &from, const std::string &to)
{
    return block.replace(block.find(from), from.size(), to);
}

// Comment lines of n bytes in all, the last one ending with a line feed.
std::string FillerOf(std::size_t n)
{
    std::string filler;
    while (filler.size() + 82 < n) {
        filler += "# " + std::string(77, 'f') + "\n";
    }
    filler += "#" + std::string(n - filler.size() - 2, 'g') + "\n";
    return filler;
}

// The file is read in pieces of 64 KiB and a little more: a heading that
// one piece begins and the next ends is found whole, at every offset
// around the first edges; and a line number counts the lines of every
// piece before it.
TEST(Remove, AHeadingAcrossTheEdgeOfAPieceIsFound)
{
    Sandbox box(kRemove);
    for (std::size_t at = 65536 - 96; at < 65536 + 512; at += 3) {
        SCOPED_TRACE(at);
        const std::string before = FillerOf(at - 2); // the heading's '#' at offset at
        WriteFile(box.AliasFile(), before + BlockOf("test") + "tail: x\n");

        RunResult run = Remove(kRemove, "test");

        ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
        ASSERT_EQ(box.Aliases(), before + "tail: x\n");
    }
    std::string lines;
    for (int i = 0; i < 30000; ++i) {
        lines += "a" + std::to_string(i) + ": b\n";
    }
    const std::string edited = lines + WithLineChanged(BlockOf("test"), "mailcmd", "mailcommand");
    WriteFile(box.AliasFile(), edited);
    RunResult run = Remove(kRemove, "test");
    EXPECT_EQ(run.ExitCode(), 65) << run.Describe();
    EXPECT_EQ(run.err, Told(kRemove, "the block of the list \"test\" differs from this build's at line 30006; nothing was "
                                     "changed"));
    EXPECT_EQ(box.Aliases(), edited);
}

struct InexactCase {
    const char *label;
    std::string file;
    int status;
    std::string told;
    friend void PrintTo(const InexactCase &c, std::ostream *os) { *os << c.label; }
};

class RemoveNothing : public testing::TestWithParam<InexactCase> {};

// Where the block is not there exactly as written, nothing changes, no
// rebuild runs, and the message says what was found, and where.
TEST_P(RemoveNothing, TellsWhatItFoundAndChangesNothing)
{
    const InexactCase &c = GetParam();
    Sandbox box(kRemove);
    WriteFile(box.AliasFile(), c.file);

    RunResult run = Remove(kRemove, "test");

    EXPECT_EQ(run.ExitCode(), c.status) << run.Describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, Told(kRemove, c.told));
    EXPECT_EQ(box.Aliases(), c.file);
    EXPECT_FALSE(box.RebuildRecord().has_value());
}

INSTANTIATE_TEST_SUITE_P(Files, RemoveNothing,
    testing::Values(InexactCase{"empty", "", 67, "no block of the list \"test\"; nothing was changed"},
        InexactCase{"other lists only", "root: x\n" + BlockOf("test2") + BlockOf("Test"), 67,
            "no block of the list \"test\"; nothing was changed"},
        InexactCase{"an alias edited", "root: x\n" + WithLineChanged(BlockOf("test"), "mailowner", "mailownr"), 65,
            "the block of the list \"test\" differs from this build's at line 6; nothing was changed"},
        InexactCase{"a comment line taken out", WithLineChanged(BlockOf("test"), "#test-owner: \ttest-admin\n", ""),
            65, "the block of the list \"test\" differs from this build's at line 9; nothing was changed"},
        InexactCase{"its empty lines before taken out", "root: x\n" + BlockOf("test").substr(2), 65,
            "the block of the list \"test\" differs from this build's at line 1; nothing was changed"},
        InexactCase{"on the first line", BlockOf("test").substr(2), 65,
            "the block of the list \"test\" differs from this build's at line 1; nothing was changed"},
        InexactCase{"cut short at the file's end", BlockOf("test").substr(0, BlockOf("test").size() - 1), 65,
            "the block of the list \"test\" differs from this build's at line 10; nothing was changed"},
        InexactCase{"the other pipe form", ExpectedBlock("test", kRemove.wrapper, true), 65,
            "the block of the list \"test\" differs from this build's at line 4; nothing was changed"},
        InexactCase{"there twice", "root: x\n" + BlockOf("test") + BlockOf("test"), 65,
            "the list \"test\" has a block at line 4 and another at line 14; nothing was changed"}));

// The path a symbolic link: the link stays, and the file it names gets
// the new bytes with its owner, group and mode.
TEST(Remove, ASymbolicLinkStaysALink)
{
    Sandbox box(kRemove);
    MakeDirs(box.Dir() + "/real");
    const std::string real = box.Dir() + "/real/aliases";
    WriteFile(real, "postmaster: root\n" + BlockOf("test"), 0604);
    ASSERT_EQ(symlink("real/aliases", box.AliasFile().c_str()), 0);

    RunResult run = Remove(kRemove, "test");

    ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
    struct stat st = {};
    ASSERT_EQ(lstat(box.AliasFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(real), "postmaster: root\n");
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_FALSE(Exists(real + ".alias-wrapper-remove.new"));
}

// A new file that a killed run left behind is replaced, not trusted.
TEST(Remove, ALeftoverNewFileIsReplaced)
{
    Sandbox box(kRemove);
    WriteFile(box.AliasFile(), "a: b\n" + BlockOf("test"));
    WriteFile(box.AliasFile() + ".alias-wrapper-remove.new", "stale: bytes\n", 0666);

    RunResult run = Remove(kRemove, "test");

    ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(box.Aliases(), "a: b\n");
    EXPECT_FALSE(Exists(box.AliasFile() + ".alias-wrapper-remove.new"));
}

// A registration that waits for the lock while the removal holds it
// lands in the new file, not in the old one that the rename let go.
TEST(Remove, ARegistrationWaitingMeanwhileLandsAfterIt)
{
    Sandbox box(kRemove);
    const std::string before = "postmaster: root\n";
    WriteFile(box.AliasFile(), before + BlockOf("test"));
    std::optional<LockHolder> holder(std::in_place, box.AliasFile());

    RunOptions removal;
    removal.argv = {RemoverOf(kRemove), "test"};
    Started remover = StartProgram(RemoverOf(kRemove), removal);
    ASSERT_TRUE(WaitsForALock(remover.pid));
    RunOptions registration;
    registration.argv = {box.Program(), "next"};
    Started registrar = StartProgram(box.Program(), registration);
    ASSERT_TRUE(WaitsForALock(registrar.pid));
    holder.reset();
    RunResult removed = WaitFor(remover);
    RunResult registered = WaitFor(registrar);

    EXPECT_EQ(removed.ExitCode(), 0) << removed.Describe();
    EXPECT_EQ(registered.ExitCode(), 0) << registered.Describe();
    EXPECT_EQ(box.Aliases(), before + BlockOf("next"));
}

// A write of the new file that fails (here past the shell's file size
// limit) leaves the alias file as it was and no new file beside it.
TEST(Remove, AFailedWriteLeavesTheFileAsItWas)
{
    Sandbox box(kRemove);
    const std::string file = FillerOf(20000) + BlockOf("test") + FillerOf(20000);
    WriteFile(box.AliasFile(), file);
    RunOptions options;
    options.argv = {RemoverOf(kRemove), "test"};
    options.file_size_limit = 8192;

    RunResult run = RunProgram(RemoverOf(kRemove), options);

    EXPECT_EQ(run.ExitCode(), 74) << run.Describe();
    EXPECT_EQ(run.err, Told(kRemove, "cannot write the new file: File too large"));
    EXPECT_EQ(box.Aliases(), file);
    EXPECT_FALSE(Exists(box.AliasFile() + ".alias-wrapper-remove.new"));
    EXPECT_FALSE(box.RebuildRecord().has_value());
}

// The rebuild's status is the run's; the block is out all the same.
TEST(Remove, TheRebuildsStatusIsTheRuns)
{
    Sandbox box(kRemove);
    WriteFile(box.AliasFile(), BlockOf("test"));
    box.SetRebuildStatus(3);

    RunResult run = Remove(kRemove, "test");

    EXPECT_EQ(run.ExitCode(), 3) << run.Describe();
    EXPECT_EQ(box.Aliases(), "");
}

// Refused before the file is looked at: each with its status and words,
// the file as it was (or still missing), no rebuild.
TEST(Remove, RefusalsChangeNothing)
{
    struct Refusal {
        const TestBuild *build;
        std::vector<std::string> arguments;
        bool file_there;
        int status;
        std::string err;
    };
    const std::string rule = "\": a list name is one or more ASCII letters, digits, '-', '_' and '.', and begins "
                             "with a letter or a digit\n";
    const Refusal refusals[] = {
        {&kRemove, {}, true, 64, "Usage: alias-wrapper-remove list-name\n"},
        {&kRemove, {"a", "b"}, true, 64, "Usage: alias-wrapper-remove list-name\n"},
        {&kRemoveOtherUid, {"test"}, true, 77, "alias-wrapper-remove: only root may remove a list\n"},
        {&kRemove, {"-test"}, true, 65, "alias-wrapper-remove: illegal list name \"-test" + rule},
        {&kRemove, {"te\nst"}, true, 65, "alias-wrapper-remove: illegal list name \"te\\x0ast" + rule},
        {&kRemove, {"test"}, false, 66, Told(kRemove, "No such file or directory")},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.err);
        Sandbox box(*r.build);
        const std::string file = "root: x\n" + BlockOf("test");
        if (r.file_there) {
            WriteFile(box.AliasFile(), file);
        }
        std::vector<std::string> argv = {RemoverOf(*r.build)};
        argv.insert(argv.end(), r.arguments.begin(), r.arguments.end());

        RunResult run = RunProgram(RemoverOf(*r.build), argv);

        EXPECT_EQ(run.ExitCode(), r.status) << run.Describe();
        EXPECT_EQ(run.err, r.err);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(Exists(box.AliasFile()), r.file_there);
        if (r.file_there) {
            EXPECT_EQ(box.Aliases(), file);
        }
        EXPECT_FALSE(box.RebuildRecord().has_value());
    }
}

// ROOT ONLY. Installed set-user-ID root by mistake and run by the list
// account: its effective user ID is root's, its real one is not, and it
// still refuses.
TEST(Remove, ASetUserIdCopyRefusesTheListAccount)
{
    REQUIRE_ROOT();
    Sandbox box(kRemoveSetUid);
    ASSERT_EQ(chmod(box.Dir().c_str(), 0755), 0);
    const std::string file = "root: x\n" + BlockOf("test");
    WriteFile(box.AliasFile(), file);
    const std::string copy = box.Dir() + "/alias-wrapper-remove";
    CopyFile(RemoverOf(kRemoveSetUid), copy, 0700);
    ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    RunOptions options;
    options.argv = {copy, "test"};
    options.uid = kListUid;
    options.gid = kListGid;

    RunResult run = RunProgram(copy, options);

    EXPECT_EQ(run.ExitCode(), 77) << run.Describe();
    EXPECT_EQ(run.err, "alias-wrapper-remove: only root may remove a list\n");
    EXPECT_EQ(box.Aliases(), file);
    EXPECT_FALSE(box.RebuildRecord().has_value());
}

// A lock held past LOCK_TIMEOUT: 75, and nothing changed.
TEST(Remove, ALockHeldTooLongIsTemporary)
{
    Sandbox box(kRemoveShortLock);
    const std::string file = BlockOf("test");
    WriteFile(box.AliasFile(), file);
    LockHolder holder(box.AliasFile());

    RunResult run = Remove(kRemoveShortLock, "test");

    EXPECT_EQ(run.ExitCode(), 75) << run.Describe();
    EXPECT_EQ(run.err, Told(kRemoveShortLock, "still locked after 1 seconds"));
    EXPECT_EQ(box.Aliases(), file);
}

} // namespace
