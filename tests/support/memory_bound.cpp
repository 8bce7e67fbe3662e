// SPDX-License-Identifier: MIT
// A bound on the memory of every test process, set before its tests run:
// a fault that makes a test (or what it reads) grow without end fails
// that test with a message that names the bound, and never takes the
// machine down. The program under test lifts its soft limits, so its runs
// are not changed by it. Left out under the sanitizers, which reserve
// more address space than any bound a test would want.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "memory_bound.h"

namespace {

void OutOfTheBound()
{
    std::fprintf(stderr, "test memory bound: an allocation passed the %llu MiB that a test process may use\n",
                 static_cast<unsigned long long>(kTestMemoryBound >> 20));
    std::abort();
}

struct MemoryBound {
    MemoryBound()
    {
#ifndef ALIAS_WRAPPER_SANITIZED
        struct rlimit limit;
        if (getrlimit(RLIMIT_DATA, &limit) == 0 && (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kTestMemoryBound)) {
            limit.rlim_cur = kTestMemoryBound;
            if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur)
                limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_DATA, &limit);
        }
#endif
        std::set_new_handler(OutOfTheBound);
    }
};

const MemoryBound kBound;

}  // namespace
