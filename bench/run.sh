#!/bin/bash
# SPDX-License-Identifier: MIT
# ROOT ONLY. What one run of the installed set-user-ID copy costs, started
# by the list account:
#   - on an empty alias file, against the floor: a set-user-ID program that
#     only replaces itself with the same stand-in rebuild (/bin/true). The
#     difference is the run's own work, mostly the account lookups through
#     the name service (stated, not bounded);
#   - on an alias file of 30,000 lists (about 12 MB), against `wc -l` of the
#     same file: a run reads every byte once, so that is its floor. Fails
#     if the ratio exceeds 2.0: the ratio also carries the run's fixed
#     costs (the lookups, the fsync, the rebuild started as a child and its
#     output relayed), and on a shared machine it swings from 1.2 to 1.6;
#   - that run against the agent's own rebuild of the same file (postfix's
#     postalias, installed for the measurement if it is not there, and
#     purged again). Fails if the ratio exceeds 0.05.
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
installed_postfix=
cleanup() {
  rm -rf "$work"
  [ -z "$installed_postfix" ] || apt-get purge -y postfix > /dev/null 2>&1 || true
}
trap cleanup EXIT

cmake -S . -B "$work/build" -G Ninja -DBUILD_TESTING=OFF -DLEGAL_PARENT_UID=$list_uid -DLEGAL_PARENT_GID=$list_gid \
  -DALIAS_FILE="$work/aliases" -DSENDMAIL_CMD=/bin/true > /dev/null
cmake --build "$work/build" > /dev/null
cmake --install "$work/build" --prefix "$work/prefix" > /dev/null
program=$work/prefix/libexec/alias-wrapper
c++ -O2 -o "$work/floor" bench/floor.cpp
chown root:$list_gid "$work/floor" && chmod 4754 "$work/floor"

# 30,000 lists, as this program writes them.
python3 - "$work/lists" <<'PY'
import sys
w = "/home/corvane/corvane/mail/wrapper"
with open(sys.argv[1], "w") as f:
    f.write("postmaster: root\n")
    for i in range(30000):
        l = f"list{i}"
        f.write(f"\n\n#-- {l} -- mailing list aliases:\n{l}: \t|\"{w} post {l}\"\n"
                f"{l}-admin: \t|\"{w} mailowner {l}\"\n{l}-request: \t|\"{w} mailcmd {l}\"\n"
                "# I think we don't want this one... it'll change the unix from line...\n"
                f"#owner-{l}: \t{l}-admin\n#{l}-owner: \t{l}-admin\n\n")
PY
chmod 644 "$work/lists"
size=$(stat -c %s "$work/lists")

as_list() { echo "setpriv --reuid=$list_uid --regid=$list_gid --clear-groups $*"; }
hyperfine -N --warmup 20 --runs "$runs" --export-json "$work/small.json" \
  --prepare "truncate -s 0 $work/aliases" -n floor "$(as_list "$work/floor")" \
  --prepare "truncate -s 0 $work/aliases" -n "empty alias file" "$(as_list "$program" test)"
# The run and its floor in turns, three rounds, so that a change in the
# machine's load falls on both.
cp "$work/lists" "$work/aliases"
for round in 1 2 3; do
  hyperfine -N --warmup 5 --runs "$((runs / 3 + 1))" --export-json "$work/large$round.json" \
    --prepare "truncate -s $size $work/aliases" -n "30,000 lists" "$(as_list "$program" bench)" \
    -n "wc -l" "$(as_list wc -l "$work/lists")"
done

if ! command -v postalias > /dev/null; then
  echo "postfix postfix/main_mailer_type select Local only" | debconf-set-selections
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends postfix > "$work/postfix.log" 2>&1 ||
    { cat "$work/postfix.log"; exit 1; }
  installed_postfix=yes
fi
hyperfine -N --warmup 1 --runs 5 --export-json "$work/postalias.json" \
  --prepare "rm -f $work/lists.db" -n postalias "postalias $work/lists"

python3 - "$work" "$size" <<'PY'
import json, statistics, sys
work, size = sys.argv[1], int(sys.argv[2])
def medians(name):
    return {r["command"]: r["median"] for r in json.load(open(f"{work}/{name}.json"))["results"]}
small = medians("small")
rounds = [medians(f"large{i}") for i in (1, 2, 3)]
large = statistics.median(r["30,000 lists"] for r in rounds)
wc = statistics.median(r["wc -l"] for r in rounds)
postalias = medians("postalias")["postalias"]
floor, empty = small["floor"], small["empty alias file"]
print(f"median: floor {floor*1e3:.3f} ms, empty file {empty*1e3:.3f} ms; "
      f"30,000 lists ({size} bytes) {large*1e3:.3f} ms, wc -l {wc*1e3:.3f} ms, postalias {postalias*1e3:.1f} ms")
print(f"run on an empty file / floor:        {empty/floor:.2f}")
print(f"run on 30,000 lists / wc -l:         {large/wc:.2f}   (at most 2.0)")
print(f"run on 30,000 lists / postalias:     {large/postalias:.3f}  (at most 0.05)")
sys.exit(0 if large / wc <= 2.0 and large / postalias <= 0.05 else 1)
PY
