// SPDX-License-Identifier: MIT
#include "held_fuse_file.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <new>
#include <vector>

namespace {

// Speaks the kernel side's FUSE protocol by hand, so that a write to one file blocks until the
// connection ends. The constructor opens the device, mounts it, maps a counter and forks, in that
// order, because the child inherits both the descriptor and the mapping. From then on the child
// loops in Serve, sending its answers through Reply, while the test reads the counter it raises.
// The destructor relies on the child's death to release whoever is still blocked.
constexpr std::uint64_t kRoot = 1;
constexpr std::uint64_t kOut = 2;

// Header and body go out in a single write, since the kernel takes each write as one whole reply
// and checks len against its size. The error is sent negated: ENOENT (2) without a body becomes 16
// bytes with error -2.
void Reply(int device, std::uint64_t unique, int error, const void *body, std::size_t length)
{
    std::vector<char> reply(sizeof(fuse_out_header) + length);
    fuse_out_header header = {};
    header.len = static_cast<std::uint32_t>(reply.size());
    header.error = -error;
    header.unique = unique;
    std::memcpy(reply.data(), &header, sizeof header);
    if (length > 0)
        std::memcpy(reply.data() + sizeof header, body, length);
    (void)!write(device, reply.data(), reply.size());
}

// The size stays 0 whatever is written.
fuse_attr AttrOf(std::uint64_t node)
{
    fuse_attr attr = {};
    attr.ino = node;
    attr.mode = node == kRoot ? (S_IFDIR | 0755) : (S_IFREG | 0666);
    attr.nlink = node == kRoot ? 2 : 1;
    attr.blksize = 4096;
    return attr;
}

// The server: answers the kernel's requests on device until the test
// process (its parent, test) has ended, then ends the file system.
[[noreturn]] void Serve(int device, pid_t test, const std::string &directory, std::atomic<int> *held_writes)
{
    // The shift binds first: 1048576 | 4096 is 1052672 bytes. The kernel refuses a read into a
    // buffer too small for its largest request.
    std::vector<char> buffer(1 << 20 | 4096);
    while (getppid() == test) {
        struct pollfd polled = {device, POLLIN, 0};
        // The timeout brings the loop back to the parent check every 100 ms, even when no request
        // comes.
        if (poll(&polled, 1, 100) <= 0)
            continue;
        const ssize_t got = read(device, buffer.data(), buffer.size());
        // The cast keeps the comparison signed, so a failed read's -1 counts as too short.
        if (got < static_cast<ssize_t>(sizeof(fuse_in_header)))
            continue;
        fuse_in_header in;
        std::memcpy(&in, buffer.data(), sizeof in);
        const char *body = buffer.data() + sizeof in;
        switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_in init;
            std::memcpy(&init, body, sizeof init);
            fuse_init_out out = {};
            out.major = FUSE_KERNEL_VERSION;
            // The lower of the two minor versions, so that both sides know every structure used.
            out.minor = init.minor < FUSE_KERNEL_MINOR_VERSION ? init.minor : FUSE_KERNEL_MINOR_VERSION;
            out.max_readahead = init.max_readahead;
            out.max_background = 16;
            out.congestion_threshold = 12;
            out.max_write = 4096;
            out.time_gran = 1;
            Reply(device, in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_LOOKUP:
            if (std::strcmp(body, "out") == 0) {
                fuse_entry_out entry = {};
                entry.nodeid = kOut;
                entry.attr = AttrOf(kOut);
                Reply(device, in.unique, 0, &entry, sizeof entry);
            } else {
                Reply(device, in.unique, ENOENT, nullptr, 0);
            }
            break;
        case FUSE_GETATTR:
        // A requested change, such as a truncation, is accepted but not applied.
        case FUSE_SETATTR: {
            fuse_attr_out out = {};
            out.attr = AttrOf(in.nodeid);
            Reply(device, in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_OPEN: {
            fuse_open_out out = {};
            out.fh = 1;
            out.open_flags = FOPEN_DIRECT_IO;  // every write reaches us
            Reply(device, in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_WRITE:
            ++*held_writes;  // never answered
            break;
        case FUSE_FLUSH:
            // A program that closes the file before any write is let go.
            if (*held_writes == 0 || in.pid == static_cast<std::uint32_t>(test))
                Reply(device, in.unique, 0, nullptr, 0);
            break;
        case FUSE_RELEASE:
            Reply(device, in.unique, 0, nullptr, 0);
            break;
        // Ignoring an interrupt also keeps a write held when its writer catches a signal.
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            break;  // no answer is expected
        default:
            Reply(device, in.unique, ENOSYS, nullptr, 0);
            break;
        }
    }
    // The test has ended: so does the file system, and whatever waits on it.
    umount2(directory.c_str(), MNT_DETACH);
    // Skips the exit handlers and stdio buffers inherited from the test process.
    _exit(0);
}

}  // namespace

HeldFuseFile::HeldFuseFile(const std::string &directory) : directory_(directory)
{
    const int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) {
        error_ = std::string("/dev/fuse: ") + std::strerror(errno);
        return;
    }
    // Without allow_other, a caller under another user ID could not reach the file.
    const std::string options = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (mount("held", directory.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        error_ = std::string("mount fuse: ") + std::strerror(errno);
        close(device);
        return;
    }
    // Shared, because after the fork an ordinary member would be a separate copy in each process.
    void *shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        error_ = std::string("mmap: ") + std::strerror(errno);
        umount2(directory.c_str(), MNT_DETACH);
        close(device);
        return;
    }
    held_writes_ = new (shared) std::atomic<int>(0);
    // Taken before the fork, for the server to compare with its parent.
    const pid_t test = getpid();
    server_ = fork();
    if (server_ == 0)
        Serve(device, test, directory, held_writes_);
    // Only the server holds the device: the connection ends with it.
    close(device);
    if (server_ < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        umount2(directory.c_str(), MNT_DETACH);
    }
}

HeldFuseFile::~HeldFuseFile()
{
    // The server goes first: closing our descriptor sends a flush, which fails at once when the
    // connection is gone.
    if (server_ > 0) {
        kill(server_, SIGKILL);  // every request held now fails
        waitpid(server_, nullptr, 0);
        umount2(directory_.c_str(), MNT_DETACH);
    }
    if (opened_ >= 0)
        close(opened_);
    if (held_writes_ != nullptr)
        munmap(held_writes_, sizeof(std::atomic<int>));
}

int HeldFuseFile::OpenForWriting()
{
    // Blocks until the server has answered the lookup and the open. On failure it is -1, which the
    // destructor skips.
    opened_ = open(Path().c_str(), O_WRONLY | O_CLOEXEC);
    return opened_;
}
