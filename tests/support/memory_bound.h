// SPDX-License-Identifier: MIT
// The bound on every test process's data (memory_bound.cpp sets it as the
// process starts).
#pragma once

#include <cstdint>

inline constexpr std::uint64_t kTestMemoryBound = std::uint64_t{2} << 30;
