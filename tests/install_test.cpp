// SPDX-License-Identifier: MIT
// ROOT ONLY. `cmake --install` of a build with a list account's IDs, into a
// scratch prefix, and the installed copy run the way callers would run it.
// Elsewhere these tests say that they need root (and fail in CI).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "process.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace {

// Everything lives under the root sandbox, which an unprivileged caller
// can reach: a copy of the sources, the build, the prefix.
const std::string kTop = std::string(kRootSandbox) + "/Install";
const std::string kSource = kTop + "/source";
const std::string kBuild = kTop + "/build";
const std::string kPrefix = kTop + "/prefix";
const std::string kFiles = kTop + "/files";  // alias file and rebuild
const std::string kInstalled = kPrefix + "/libexec/alias-wrapper";
const std::string kBefore = "postmaster: root\n";

RunResult Command(const std::vector<std::string> &argv, std::optional<uid_t> uid = std::nullopt,
                  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"})
{
    RunOptions options;
    options.argv = argv;
    options.env = env;
    if (uid) {
        options.uid = *uid;
        options.gid = kListGid;
    }
    options.stdout_is_pipe = options.stderr_is_pipe = true;
    return RunProgram(argv[0], options);
}

mode_t ModeOf(const std::string &path, struct stat *st)
{
    if (stat(path.c_str(), st) != 0)
        return 0;
    return st->st_mode & 07777;
}

class Installed : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!IsRoot())
            return;
        RemoveTree(kTop);
        MakeDirs(kSource);
        for (const char *part : {"CMakeLists.txt", "cmake", "src", "man", "rebuild"})
            fs::copy(std::string(kSourceDir) + "/" + part, kSource + "/" + part, fs::copy_options::recursive);
        MakeDirs(kFiles);
        RunResult configure = Command({kCMake, "-S", kSource, "-B", kBuild, "-DBUILD_TESTING=OFF",
                                       "-DLEGAL_PARENT_UID=" + std::to_string(kListUid),
                                       "-DLEGAL_PARENT_GID=" + std::to_string(kListGid),
                                       "-DALIAS_FILE=" + kFiles + "/aliases",
                                       "-DSENDMAIL_CMD=" + kFiles + "/rebuild"});
        ASSERT_EQ(configure.ExitCode(), 0) << configure.Describe();
        RunResult build = Command({kCMake, "--build", kBuild});
        ASSERT_EQ(build.ExitCode(), 0) << build.Describe();
        install_ = new RunResult(Command({kCMake, "--install", kBuild, "--prefix", kPrefix}));
    }

    static void TearDownTestSuite() { delete install_; }

    void SetUp() override
    {
        REQUIRE_ROOT();
        ASSERT_NE(install_, nullptr);
        ASSERT_EQ(install_->ExitCode(), 0) << install_->Describe();
        WriteFile(kFiles + "/aliases", kBefore, 0644);
        CopyFile(kRecorder, kFiles + "/rebuild", 0755);
        RemoveTree(kFiles + "/rebuild.record");
    }

    RunResult AsCaller(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) const
    {
        RunOptions options;
        options.argv = {kInstalled, "test"};
        options.uid = uid;
        options.gid = gid;
        options.groups = groups;
        return RunProgram(kInstalled, options);
    }

    static void ExpectNothingChanged()
    {
        EXPECT_EQ(ReadFile(kFiles + "/aliases"), kBefore);
        EXPECT_FALSE(Exists(kFiles + "/rebuild.record"));
    }

    static RunResult *install_;
};

RunResult *Installed::install_ = nullptr;

TEST_F(Installed, IsOwnedByRootWithTheListGroupAndMode4754)
{
    struct stat st;
    EXPECT_EQ(ModeOf(kInstalled, &st), 04754u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, kListGid);
    EXPECT_TRUE(Exists(kPrefix + "/share/man/man8/alias-wrapper.8"));
    std::string manifest = ReadFile(kBuild + "/install_manifest.txt");
    EXPECT_NE(manifest.find(kInstalled + "\n"), std::string::npos) << manifest;
}

// The removal beside it: root's alone, not set-user-ID, and it undoes
// what the installed program registered.
TEST_F(Installed, TheRemovalUndoesARegistrationForRootOnly)
{
    const std::string remover = kPrefix + "/sbin/alias-wrapper-remove";
    struct stat st;
    EXPECT_EQ(ModeOf(remover, &st), 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(Exists(kPrefix + "/share/man/man8/alias-wrapper-remove.8"));
    ASSERT_EQ(AsCaller(kListUid, kListGid).ExitCode(), 0);
    const std::string registered = ReadFile(kFiles + "/aliases");
    ASSERT_NE(registered, kBefore);

    RunOptions as_list;
    as_list.argv = {remover, "test"};
    as_list.uid = kListUid;
    as_list.gid = kListGid;
    RunResult refused = RunProgram(remover, as_list);
    EXPECT_EQ(refused.ExitCode(), 77) << refused.Describe();
    EXPECT_EQ(ReadFile(kFiles + "/aliases"), registered);

    RunResult removed = RunProgram(remover, {remover, "test"});
    EXPECT_EQ(removed.ExitCode(), 0) << removed.Describe();
    EXPECT_EQ(ReadFile(kFiles + "/aliases"), kBefore);
}

TEST_F(Installed, TheListAccountAppendsAndRebuildsAsRoot)
{
    RunResult run = AsCaller(kListUid, kListGid);

    ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(ReadFile(kFiles + "/aliases"), kBefore + ExpectedBlock("test", "/home/corvane/corvane/mail/wrapper"));
    std::string record = ReadFile(kFiles + "/rebuild.record");
    EXPECT_EQ(RecordLines(record, "Uid:"), "Uid:\t0\t0\t0\t0\n");
}

struct CallerCase {
    std::string label;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    int status;
    std::string out;  // for 125, what standard error must hold instead
    friend void PrintTo(const CallerCase &c, std::ostream *os) { *os << c.label; }
};

class InstalledCaller : public Installed, public testing::WithParamInterface<CallerCase> {};

// Mode 4754: a caller outside the group cannot even start it (the test
// child's exec fails, status 125). In the group only as a supplementary
// group, it starts, and the caller check refuses the real group ID; the
// superuser is refused on its user ID.
TEST_P(InstalledCaller, IsRefusedAndChangesNothing)
{
    const CallerCase &c = GetParam();
    RunResult run = AsCaller(c.uid, c.gid, c.groups);

    EXPECT_EQ(run.ExitCode(), c.status) << run.Describe();
    if (c.status == 125)
        EXPECT_NE(run.err.find(kInstalled + ": Permission denied"), std::string::npos) << run.err;
    else
        EXPECT_EQ(run.out, c.out);
    ExpectNothingChanged();
}

INSTANTIATE_TEST_SUITE_P(
    Callers, InstalledCaller,
    testing::Values(CallerCase{"OutsideTheGroup", kListUid, kListGid + 1, {}, 125, ""},
                    CallerCase{"GroupOnlySupplementary", kListUid, kListGid + 1, {kListGid}, 77,
                               "GOT GID " + std::to_string(kListGid + 1) + ".\nIllegal caller!\n"},
                    CallerCase{"Superuser", 0, 0, {}, 77, "GOT UID 0.\nIllegal caller!\n"}),
    [](const testing::TestParamInfo<CallerCase> &info) { return info.param.label; });

// A new install is a new file renamed over the old one: a process that
// has the old copy open still sees it whole, and no temporary is left.
TEST_F(Installed, ReinstallReplacesTheFileByRename)
{
    struct stat before, after;
    ASSERT_EQ(stat(kInstalled.c_str(), &before), 0);
    std::string old_bytes = ReadFile(kInstalled);

    RunResult again = Command({kCMake, "--install", kBuild, "--prefix", kPrefix});

    ASSERT_EQ(again.ExitCode(), 0) << again.Describe();
    ASSERT_EQ(ModeOf(kInstalled, &after), 04754u);
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(ReadFile(kInstalled), old_bytes);
    for (const auto &entry : fs::directory_iterator(kPrefix + "/libexec"))
        EXPECT_EQ(entry.path().filename(), "alias-wrapper");
}

// A packager's staging install, as a user who is not root: no set-id bit,
// no failure, and the commands that finish the job.
TEST_F(Installed, StagingInstallAsAnotherUserHasNoSetIdBit)
{
    std::string stage = kTop + "/stage";
    MakeDirs(stage);
    ASSERT_EQ(chown(stage.c_str(), kListUid, kListGid), 0);
    // The staging user installs from a build of its own copy.
    std::string build = kTop + "/stage-build";
    RemoveTree(build);
    RunResult configure = Command({kCMake, "-S", kSource, "-B", build, "-DBUILD_TESTING=OFF",
                                   "-DLEGAL_PARENT_UID=" + std::to_string(kListUid),
                                   "-DLEGAL_PARENT_GID=" + std::to_string(kListGid)});
    ASSERT_EQ(configure.ExitCode(), 0) << configure.Describe();
    ASSERT_EQ(Command({kCMake, "--build", build}).ExitCode(), 0);
    for (const auto &entry : fs::recursive_directory_iterator(build))
        ASSERT_EQ(lchown(entry.path().c_str(), kListUid, kListGid), 0);
    ASSERT_EQ(chown(build.c_str(), kListUid, kListGid), 0);

    RunResult staged = Command({kCMake, "--install", build, "--prefix", "/usr"}, kListUid,
                               {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "DESTDIR=" + stage});

    ASSERT_EQ(staged.ExitCode(), 0) << staged.Describe();
    struct stat st;
    EXPECT_EQ(ModeOf(stage + "/usr/libexec/alias-wrapper", &st), 0755u);
    EXPECT_NE(staged.out.find("    chown root:" + std::to_string(kListGid) + " /usr/libexec/alias-wrapper\n"
                              "    chmod 4754 /usr/libexec/alias-wrapper\n"),
              std::string::npos)
        << staged.out;
}

}  // namespace
