// SPDX-License-Identifier: MIT
#include "cgroups.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/mount.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include "output.h"

namespace {

// A view of bytes that need not end in a NUL.
struct Text {
    const char *bytes = nullptr;
    std::size_t length = 0;

    bool operator==(const Text &other) const
    {
        return length == other.length && memcmp(bytes, other.bytes, length) == 0;
    }
};

// A field of a line kept as it streams by, up to a capacity: a field that
// is longer is known to be so (whole is false), never taken for a shorter
// one.
template<std::size_t kCapacity> struct Kept {
    char bytes[kCapacity] = {};
    std::size_t length = 0;
    bool whole = true;

    void Clear()
    {
        length = 0;
        whole = true;
    }
    void Add(char byte)
    {
        if (length < kCapacity) {
            bytes[length++] = byte;
        } else {
            whole = false;
        }
    }
    Text View() const { return {bytes, length}; }
};

// The bytes of a file, one at a time, through a buffer of a fixed size:
// lines of any length are read whole.
class ByteReader {
public:
    explicit ByteReader(int fd)
        : fd_(fd)
    {
    }

    // False at the end of the file, and on an error (error() says which).
    bool Next(char *byte)
    {
        if (next_ == end_) {
            ssize_t got;
            do {
                got = read(fd_, buffer_, sizeof buffer_);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                error_ = got < 0 ? errno : 0;
                return false;
            }
            next_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        *byte = buffer_[next_++];
        return true;
    }
    int error() const { return error_; }

private:
    int fd_;
    char buffer_[4096] = {};
    std::size_t next_ = 0;
    std::size_t end_ = 0;
    int error_ = 0;
};

// One line of a process's table of cgroups, "<id>:<controllers>:<path>";
// the path is the rest of the line, colons and all.
struct CgroupLine {
    Kept<16> id;
    Kept<256> controllers;
    Kept<PATH_MAX> path;
};

// Reads the table at path a line at a time, calling each(line) for every
// line, which returns 0 to go on or an errno value to stop with. Returns
// 0, or the errno value of what went wrong: a table that cannot be read,
// or one that does not end in a line feed (cut short), cannot tell where
// a process is.
template<typename Each> int ReadCgroupTable(const char *path, Each each)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    ByteReader reader(fd);
    static CgroupLine line;
    line = {};
    int field = 0;
    bool in_line = false;
    int error = 0;
    for (char byte; reader.Next(&byte);) {
        in_line = byte != '\n';
        if (byte == '\n') {
            error = field != 2 ? EINVAL : each(line);
            if (error != 0) {
                break;
            }
            line.id.Clear();
            line.controllers.Clear();
            line.path.Clear();
            field = 0;
        } else if (byte == ':' && field < 2) {
            ++field;
        } else if (field == 0) {
            line.id.Add(byte);
        } else if (field == 1) {
            line.controllers.Add(byte);
        } else {
            line.path.Add(byte);
        }
    }
    if (error == 0) {
        error = reader.error() != 0 ? reader.error() : (in_line ? EINVAL : 0);
    }
    (void)close(fd);
    return error;
}

// A hierarchy as init's table shows it, and what the run must do in it.
struct Hierarchy {
    Kept<16> id;
    Kept<256> controllers;
    Kept<PATH_MAX> inits_path;
    bool leave = false; // the run is not in init's cgroup here
    bool left = false; // moved into it
    int error = 0; // why the last move into it failed
};

// Every hierarchy there is (the kernel has a few dozen at most).
constexpr int kMostHierarchies = 64;
Hierarchy g_hierarchies[kMostHierarchies];
int g_hierarchy_count = 0;

// A hierarchy that only names a group of processes (name=systemd) has no
// controller: nothing in it can freeze, limit or kill a process.
bool HasController(const Hierarchy &hierarchy)
{
    return hierarchy.id.View() == Text {"0", 1} ||
        (hierarchy.controllers.length > 0 && strncmp(hierarchy.controllers.bytes, "name=", 5) != 0);
}

Hierarchy *Find(Text id)
{
    for (int i = 0; i < g_hierarchy_count; ++i) {
        if (g_hierarchies[i].id.View() == id) {
            return &g_hierarchies[i];
        }
    }
    return nullptr;
}

// Field number index (from 0) of a list separated by separator.
Text Field(Text list, char separator, int index)
{
    std::size_t at = 0;
    for (; index > 0; --index) {
        const auto *next = static_cast<const char *>(memchr(list.bytes + at, separator, list.length - at));
        if (next == nullptr) {
            return {};
        }
        at = static_cast<std::size_t>(next - list.bytes) + 1;
    }
    const auto *end = static_cast<const char *>(memchr(list.bytes + at, separator, list.length - at));
    return {list.bytes + at, end == nullptr ? list.length - at : static_cast<std::size_t>(end - list.bytes) - at};
}

// True when every item of the comma-separated list wanted is an item of
// the comma-separated list of options.
bool HasEveryItem(Text options, Text wanted)
{
    for (int i = 0;; ++i) {
        Text item = Field(wanted, ',', i);
        if (item.bytes == nullptr) {
            return i > 0;
        }
        bool found = false;
        for (int j = 0; !found; ++j) {
            Text option = Field(options, ',', j);
            if (option.bytes == nullptr) {
                return false;
            }
            found = option == item;
        }
    }
}

// The fields of a mountinfo line that say where a hierarchy is mounted:
// "<id> <parent> <dev> <root> <mount point> <options> [tags] - <type>
// <source> <super options>".
struct MountLine {
    Kept<PATH_MAX> root;
    Kept<PATH_MAX> point;
    Kept<16> type;
    Kept<512> super_options;
};

bool Append(char *buffer, std::size_t size, std::size_t *used, Text text)
{
    if (text.length >= size - *used) {
        return false;
    }
    memcpy(buffer + *used, text.bytes, text.length);
    *used += text.length;
    buffer[*used] = '\0';
    return true;
}

// Writes the run into init's cgroup of hierarchy under the mount that
// line shows, when it is init's cgroup that the mount shows. A move takes
// the kernel's cgroup-wide lock, so it is made only where it is needed.
void JoinInitsCgroup(Hierarchy *hierarchy, const MountLine &mount)
{
    Text root = mount.root.View();
    Text path = hierarchy->inits_path.View();
    // A mount of part of the hierarchy shows init's cgroup only when it is
    // under the mount's root; names with escapes (\040) cannot be opened
    // as they stand.
    const bool whole = root == Text {"/", 1};
    if (!whole &&
        (path.length < root.length || memcmp(path.bytes, root.bytes, root.length) != 0 ||
            (path.length > root.length && path.bytes[root.length] != '/'))) {
        return;
    }
    if (memchr(mount.point.bytes, '\\', mount.point.length) != nullptr ||
        memchr(path.bytes, '\\', path.length) != nullptr) {
        return;
    }
    if (!whole) {
        path.bytes += root.length;
        path.length -= root.length;
    }
    // A v1 hierarchy takes the one thread the run has through "tasks":
    // the kernel then takes no lock on the thread group and waits for no
    // grace period, which a write to "cgroup.procs" does (a few ms a run).
    const Text members = mount.type.View() == Text {"cgroup2", 7} ? Text {"/cgroup.procs", strlen("/cgroup.procs")}
                                                                  : Text {"/tasks", strlen("/tasks")};
    char procs[PATH_MAX];
    std::size_t used = 0;
    if (!Append(procs, sizeof procs, &used, mount.point.View()) || !Append(procs, sizeof procs, &used, path) ||
        !Append(procs, sizeof procs, &used, members)) {
        hierarchy->error = ENAMETOOLONG;
        return;
    }
    int fd = open(procs, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        hierarchy->error = errno;
        return;
    }
    // "0" is the writing process (or thread) itself.
    if (write(fd, "0", 1) != 1) {
        hierarchy->error = errno;
    } else {
        hierarchy->left = true;
    }
    (void)close(fd);
}

// The hierarchy a cgroup or cgroup2 mount shows, if the run must leave
// the caller's cgroup there and has not yet.
Hierarchy *StillToLeave(const MountLine &mount)
{
    const bool unified = mount.type.View() == Text {"cgroup2", 7};
    if (!unified && !(mount.type.View() == Text {"cgroup", 6})) {
        return nullptr;
    }
    for (int i = 0; i < g_hierarchy_count; ++i) {
        Hierarchy &hierarchy = g_hierarchies[i];
        if (!hierarchy.leave || hierarchy.left) {
            continue;
        }
        Text controllers = hierarchy.controllers.View();
        bool shown = unified ? hierarchy.id.View() == Text {"0", 1}
                             : controllers.length > 0 && strncmp(controllers.bytes, "name=", 5) != 0 &&
                HasEveryItem(mount.super_options.View(), controllers);
        if (shown) {
            return &hierarchy;
        }
    }
    return nullptr;
}

// Goes through every mount the run sees, and joins init's cgroup in each
// hierarchy it must leave. Returns 0, or the errno value of a mountinfo
// that cannot be read.
int JoinInitsCgroups()
{
    int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    ByteReader reader(fd);
    static MountLine mount;
    mount = {};
    Kept<2> field_text;
    int field = 0;
    int dash = -1; // the field that is "-", once seen
    for (char byte; reader.Next(&byte);) {
        if (byte != ' ' && byte != '\n') {
            field_text.Add(byte);
            if (field == 3) {
                mount.root.Add(byte);
            } else if (field == 4) {
                mount.point.Add(byte);
            } else if (dash >= 0 && field == dash + 1) {
                mount.type.Add(byte);
            } else if (dash >= 0 && field == dash + 3) {
                mount.super_options.Add(byte);
            }
            continue;
        }
        if (dash < 0 && field > 5 && field_text.whole && field_text.View() == Text {"-", 1}) {
            dash = field;
        }
        field_text.Clear();
        ++field;
        if (byte == '\n') {
            // A field cut short is of no use: the move it would have
            // made stays to be done, and so the run is refused.
            Hierarchy *hierarchy = StillToLeave(mount);
            if (hierarchy != nullptr) {
                if (mount.root.whole && mount.point.whole && mount.type.whole && mount.super_options.whole) {
                    JoinInitsCgroup(hierarchy, mount);
                } else {
                    hierarchy->error = ENAMETOOLONG;
                }
            }
            mount.root.Clear();
            mount.point.Clear();
            mount.type.Clear();
            mount.super_options.Clear();
            field = 0;
            dash = -1;
        }
    }
    int error = reader.error();
    (void)close(fd);
    return error;
}

// The hierarchy's controllers as flags of a new mount of it, which
// mounts the hierarchy that has just them ("cpu,cpuacct": cpu, cpuacct).
int SetControllers(int fs, Text controllers)
{
    for (int index = 0;; ++index) {
        Text controller = Field(controllers, ',', index);
        if (controller.length == 0) {
            return 0;
        }
        char flag[64];
        if (controller.length >= sizeof flag) {
            return ENAMETOOLONG;
        }
        memcpy(flag, controller.bytes, controller.length);
        flag[controller.length] = '\0';
        if (syscall(SYS_fsconfig, fs, FSCONFIG_SET_FLAG, flag, nullptr, 0) != 0) {
            return errno;
        }
    }
}

// Where no mount of the hierarchy shows init's cgroup (a chroot, or a
// mount namespace that lacks or covers it), a mount of the run's own:
// made with fsopen and fsmount and never attached, so that nobody else
// sees it. Its root is the root of the run's cgroup namespace, which
// init's path is relative to.
void JoinThroughOwnMount(Hierarchy *hierarchy)
{
    const bool unified = hierarchy->id.View() == Text {"0", 1};
    Text path = hierarchy->inits_path.View();
    if (memchr(path.bytes, '\\', path.length) != nullptr) {
        return; // an escaped name cannot be opened as it stands
    }
    const int fs = static_cast<int>(syscall(SYS_fsopen, unified ? "cgroup2" : "cgroup", FSOPEN_CLOEXEC));
    int error = fs < 0 ? errno : unified ? 0 : SetControllers(fs, hierarchy->controllers.View());
    if (error == 0 && syscall(SYS_fsconfig, fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
        error = errno;
    }
    const int mount = error == 0 ? static_cast<int>(syscall(SYS_fsmount, fs, FSMOUNT_CLOEXEC, 0)) : -1;
    if (error == 0 && mount < 0) {
        error = errno;
    }
    if (fs >= 0) {
        (void)close(fs);
    }
    char members[PATH_MAX];
    std::size_t used = 0;
    // Relative to the mount's root: init's path without its first '/'.
    Text below = path.length > 1 ? Text {path.bytes + 1, path.length - 1} : Text {"", 0};
    const Text name = unified ? Text {"cgroup.procs", strlen("cgroup.procs")} : Text {"tasks", strlen("tasks")};
    if (error == 0 &&
        !(Append(members, sizeof members, &used, below) &&
            Append(members, sizeof members, &used, below.length > 0 ? Text {"/", 1} : Text {"", 0}) &&
            Append(members, sizeof members, &used, name))) {
        error = ENAMETOOLONG;
    }
    const int fd = error == 0 ? openat(mount, members, O_WRONLY | O_CLOEXEC) : -1;
    if (error == 0 && fd < 0) {
        error = errno;
    }
    if (fd >= 0) {
        error = write(fd, "0", 1) == 1 ? 0 : errno;
        (void)close(fd);
    }
    if (mount >= 0) {
        (void)close(mount);
    }
    if (error == 0) {
        hierarchy->left = true;
        hierarchy->error = 0;
    } else if (hierarchy->error == 0) {
        hierarchy->error = error; // the first failure is the one told
    }
}

// "alias-wrapper: the caller's cgroup in hierarchy <id> (<controllers>):
// <why>", or "in the unified hierarchy" for v2.
void ReportHierarchy(const Hierarchy &hierarchy, const char *why)
{
    const bool unified = hierarchy.id.View() == Text {"0", 1};
    struct iovec line[] = {Piece("alias-wrapper: the caller's cgroup in "),
        Piece(unified ? "the unified hierarchy" : "hierarchy "),
        Piece(hierarchy.id.bytes, unified ? 0 : hierarchy.id.length), Piece(unified ? "" : " ("),
        Piece(hierarchy.controllers.bytes, unified ? 0 : hierarchy.controllers.length), Piece(unified ? "" : ")"),
        Piece(": "), Piece(why), Piece("\n")};
    (void)WriteToCaller(2, line, sizeof line / sizeof line[0]);
}

// Init's table, whole, into g_hierarchies.
int ReadInitsHierarchies()
{
    g_hierarchy_count = 0;
    return ReadCgroupTable("/proc/1/cgroup", [](const CgroupLine &line) {
        if (g_hierarchy_count == kMostHierarchies) {
            return E2BIG;
        }
        Hierarchy &hierarchy = g_hierarchies[g_hierarchy_count++];
        hierarchy = {};
        hierarchy.id = line.id;
        hierarchy.controllers = line.controllers;
        hierarchy.inits_path = line.path;
        return 0;
    });
}

// Marks each hierarchy with a controller where our own table puts the run
// elsewhere than init: our path differs from init's, or is longer than
// any path that can be opened. Returns 0, or why it cannot tell.
int FindCgroupsToLeave()
{
    for (int i = 0; i < g_hierarchy_count; ++i) {
        g_hierarchies[i].leave = false;
    }
    return ReadCgroupTable("/proc/self/cgroup", [](const CgroupLine &line) {
        Hierarchy *hierarchy = line.id.whole ? Find(line.id.View()) : nullptr;
        if (hierarchy == nullptr || !hierarchy->inits_path.whole || !hierarchy->controllers.whole) {
            return EINVAL; // a hierarchy that init's table does not show whole
        }
        bool elsewhere = !line.path.whole || !(line.path.View() == hierarchy->inits_path.View());
        hierarchy->leave = HasController(*hierarchy) && elsewhere;
        return 0;
    });
}

} // namespace

// A caller with a cgroup of its own (what a service manager delegates to
// each user, or a container) can freeze everything in it, throttle it,
// or kill it all at once: a run frozen while it holds the lock stops
// every later run and the agents' rebuilds; a rebuild throttled or killed
// midway leaves a truncated database; a run killed in mid-write leaves a
// torn block. In init's cgroup, which only root controls, the caller can
// do none of it, in the unified hierarchy (v2) or in any of the v1
// hierarchies with a controller. A run that cannot tell where it is, or
// cannot leave, goes no further.
bool LeaveCallersCgroups()
{
    if (geteuid() != 0) {
        return true; // not root: nothing of root's is at stake, and no move could be made
    }
    int error = ReadInitsHierarchies();
    if (error != 0) {
        ReportFailure("/proc/1/cgroup", error);
        return false;
    }
    error = FindCgroupsToLeave();
    if (error != 0) {
        ReportFailure("/proc/self/cgroup", error);
        return false;
    }
    bool any = false;
    for (int i = 0; i < g_hierarchy_count; ++i) {
        any = any || g_hierarchies[i].leave;
    }
    if (!any) {
        return true; // in init's cgroups already
    }
    error = JoinInitsCgroups();
    if (error != 0) {
        ReportFailure("/proc/self/mountinfo", error);
        return false;
    }
    for (int i = 0; i < g_hierarchy_count; ++i) {
        if (g_hierarchies[i].leave && !g_hierarchies[i].left) {
            JoinThroughOwnMount(&g_hierarchies[i]);
        }
    }
    // What the kernel now says of each hierarchy, not what the writes said.
    error = FindCgroupsToLeave();
    if (error != 0) {
        ReportFailure("/proc/self/cgroup", error);
        return false;
    }
    for (int i = 0; i < g_hierarchy_count; ++i) {
        const Hierarchy &hierarchy = g_hierarchies[i];
        if (!hierarchy.leave) {
            continue;
        }
        const char *why = hierarchy.error != 0 ? strerror(hierarchy.error) : "still in it after the move";
        ReportHierarchy(hierarchy, why);
        return false;
    }
    return true;
}
