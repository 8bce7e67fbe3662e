// SPDX-License-Identifier: MIT
// The bound on every test process (support/memory_bound.cpp) holds: a
// runaway allocation fails fast, naming the bound, instead of growing.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "memory_bound.h"

namespace {

TEST(MemoryBound, ARunawayAllocationFailsFastNamingTheBound)
{
#ifdef ALIAS_WRAPPER_SANITIZED
    GTEST_SKIP() << "the sanitizers' build sets no bound";
#endif
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(pipe_fds[1], 2);
        // Grows a page at a time until something stops it; touched, so
        // that it is memory and not only address space.
        std::vector<std::vector<char> *> held;
        for (;;)
            held.push_back(new std::vector<char>(64 << 20, 'x'));
    }
    close(pipe_fds[1]);
    std::string err;
    char buffer[512];
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        err.append(buffer, static_cast<std::size_t>(got));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
    EXPECT_EQ(err, "test memory bound: an allocation passed the " + std::to_string(kTestMemoryBound >> 20) +
                       " MiB that a test process may use\n");
    EXPECT_LT(took, 20.0);
}

}  // namespace
