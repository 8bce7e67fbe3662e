// SPDX-License-Identifier: MIT
// The floor for the benchmark: a set-user-ID program that does nothing but
// what every run must: start the same stand-in rebuild that alias-wrapper
// runs, as a child with the same clean environment, and wait for it.
#include <sys/wait.h>
#include <unistd.h>

int main()
{
    char arg0[] = "/bin/true", arg1[] = "-bi", path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *const argv[] = {arg0, arg1, nullptr};
    char *const envp[] = {path, nullptr};
    const pid_t child = fork();
    if (child < 0) {
        return 71;
    }
    if (child == 0) {
        execve(arg0, argv, envp);
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return 70;
    }
    return WEXITSTATUS(status);
}
