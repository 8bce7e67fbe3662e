#!/bin/bash
# ROOT ONLY. What one run of the installed set-user-ID copy costs, started
# by the list account, against
#   - the floor: a set-user-ID program that only replaces itself with the
#     same stand-in rebuild (/bin/true), and
#   - itself appending to a 1 GiB (sparse) alias file instead of an empty
#     one: the file is never read, so its size must not matter.
# Prints the times and the ratios; fails if a run on the 1 GiB file costs
# more than twice a run on the empty one (reading the file would cost
# a hundred times more).
#   bench/run.sh [runs]      (default 300 runs a case)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-300}
if [ "$(id -u)" -ne 0 ]; then
  echo "bench/run.sh: needs root (it installs set-user-ID copies)" >&2
  exit 77
fi
command -v hyperfine >/dev/null || { echo "bench/run.sh: needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }

list_uid=200001 list_gid=200002
work=$(mktemp -d /tmp/alias-wrapper-bench.XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

cmake -S . -B "$work/build" -G Ninja -DBUILD_TESTING=OFF -DLEGAL_PARENT_UID=$list_uid -DLEGAL_PARENT_GID=$list_gid \
  -DALIAS_FILE="$work/aliases" -DSENDMAIL_CMD=/bin/true > /dev/null
cmake --build "$work/build" > /dev/null
cmake --install "$work/build" --prefix "$work/prefix" > /dev/null
program=$work/prefix/libexec/alias-wrapper
c++ -O2 -o "$work/floor" bench/floor.cpp
chown root:$list_gid "$work/floor" && chmod 4754 "$work/floor"

as_list() { echo "setpriv --reuid=$list_uid --regid=$list_gid --clear-groups $*"; }
hyperfine -N --warmup 20 --runs "$runs" --export-json "$work/times.json" \
  --prepare "truncate -s 0 $work/aliases" -n floor "$(as_list "$work/floor")" \
  --prepare "truncate -s 0 $work/aliases" -n "empty alias file" "$(as_list "$program" test)" \
  --prepare "truncate -s 1G $work/aliases" -n "1 GiB alias file" "$(as_list "$program" test)"

python3 - "$work/times.json" <<'PY'
import json, sys
times = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
floor, empty, big = (times[n]["median"] for n in ("floor", "empty alias file", "1 GiB alias file"))
print(f"median: floor {floor*1e3:.3f} ms, empty file {empty*1e3:.3f} ms, 1 GiB file {big*1e3:.3f} ms")
print(f"run on an empty file / floor:      {empty/floor:.2f}")
print(f"run on a 1 GiB file / empty file:  {big/empty:.2f}")
sys.exit(0 if big / empty < 2.0 else 1)
PY
