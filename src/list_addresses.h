// SPDX-License-Identifier: MIT
// The addresses of a list L, the active aliases of its block: L, L-admin
// and L-request.
#pragma once

inline constexpr int kListAddresses = 3;
inline constexpr const char *kListAddressSuffixes[kListAddresses] = {"", "-admin", "-request"};
