// SPDX-License-Identifier: MIT
// Starts a program with one system call made to fail: a seccomp filter,
// installed just before the exec, makes every call of it (or only those
// on one descriptor) return the given errno. For the failures a test
// cannot otherwise stage: an fsync, a setuid, a close of standard error.
//   fail_call <call> <errno> <descriptor or -1> <program> [argument...]
// The program's argument vector is everything from <program> on. As
// anyone but root the filter needs no_new_privs, so a set-user-ID program
// gains nothing: use it on plain builds.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Call {
    const char *name;
    int number;
};
const Call kCalls[] = {
    {"close", SYS_close}, {"fsync", SYS_fsync}, {"setuid", SYS_setuid}, {"writev", SYS_writev},
    {"write", SYS_write}, {"flock", SYS_flock}, {"ftruncate", SYS_ftruncate}, {"pread64", SYS_pread64},
    {"fsopen", SYS_fsopen},
};

}  // namespace

int main(int argc, char *argv[])
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: fail_call <call> <errno> <descriptor or -1> <program> [argument...]\n");
        return 2;
    }
    int number = -1;
    for (const Call &call : kCalls)
        if (std::strcmp(call.name, argv[1]) == 0)
            number = call.number;
    if (number < 0) {
        std::fprintf(stderr, "fail_call: unknown call %s\n", argv[1]);
        return 2;
    }
    const auto error = static_cast<unsigned>(std::atoi(argv[2]));
    const int descriptor = std::atoi(argv[3]);
    const auto fd = static_cast<unsigned>(descriptor);
    // Any descriptor: the comparison below jumps to the failure either way.
    const unsigned char on_other_fd = descriptor < 0 ? 0 : 1;

    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fd, 0, on_other_fd),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (geteuid() != 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        std::perror("fail_call: no_new_privs");
        return 125;
    }
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("fail_call: seccomp");
        return 125;
    }
    execv(argv[4], argv + 4);
    std::perror("fail_call: exec");
    return 125;
}
