// SPDX-License-Identifier: MIT
// The floor for the benchmark: a set-user-ID program that does nothing but
// replace itself with the same stand-in rebuild that alias-wrapper runs,
// with the same clean environment.
#include <unistd.h>

int main()
{
    char arg0[] = "/bin/true", arg1[] = "-bi", path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *const argv[] = {arg0, arg1, nullptr};
    char *const envp[] = {path, nullptr};
    execve(arg0, argv, envp);
    return 255;
}
