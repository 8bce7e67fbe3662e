#!/bin/bash
# SPDX-License-Identifier: MIT
# What the built program loads and runs as root: the C library and nothing
# else, no allocator or stdio of its own, nothing run before main.
#   binary_test.sh <program>
set -u
program=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ "$needed" = "libc.so.6" ] || fail "NEEDED entries are: $needed"

imports=$(nm -D --undefined-only "$program" | awk '{print $NF}' | sed 's/@.*//')
for symbol in malloc calloc realloc free _Znwm _Znam printf fprintf fopen fwrite fputs puts \
              getenv secure_getenv setlocale system popen execvp execlp; do
  if grep -qx "$symbol" <<<"$imports"; then fail "imports $symbol"; fi
done

# One pointer in .init_array: the C runtime's own frame_dummy, no
# constructor of ours.
init_size=$(readelf -S -W "$program" | awk '$2 == ".init_array" {print $6}')
[ "$init_size" = "000008" ] || fail ".init_array holds $init_size bytes"

[ $failures -eq 0 ] && echo "the program loads only libc.so.6, allocates nothing and runs nothing before main"
exit $((failures > 0))
