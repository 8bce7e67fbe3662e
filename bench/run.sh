#!/bin/bash
# SPDX-License-Identifier: MIT
# ROOT ONLY. What one run of the installed set-user-ID copy costs, started
# by the list account. Every command is timed by bench/turns: each round
# runs every case once, in turns, and every case is started the same way
# (forked, given the list account's identity, executed), so that a change
# in the machine's load falls on both sides of a ratio. Each ratio is the
# median of its rounds' ratios, shown with the quartiles of those:
#   - the run on an empty alias file against the floor: a set-user-ID
#     program that only replaces itself with the same stand-in rebuild
#     (/bin/true). The difference is the run's own fixed work: the account
#     lookups through the name service, the lock, the fsync, the rebuild
#     started as a child (stated, not bounded);
#   - the marginal cost of a file: what it adds to a run (the run on it
#     less the run on an empty file) against what it adds to `wc -l` (the
#     same for `wc -l`), which reads every byte once too, on the same
#     file: an alias file of 30,000 lists (about 12 MB; target 0.75), and
#     one of 14 MB of short aliases, `lNNNNNNN-x: root`, for a list whose
#     name begins with their letter (target 1.5);
#   - the run on the 30,000 lists against the agent's own rebuild of the
#     same file (postfix's postalias, installed for the measurement if it
#     is not there, and purged again; target 0.05).
# A shared machine swings, so the benchmark fails only past a margin that
# noise does not reach: 1.25 and 2.5 for the marginal ratios, 0.1 against
# postalias (the median of one benchmark run on the 30,000 lists has been
# seen from 0.81 to 0.99 on one machine, its quartiles from 0.54 to 1.15).
#   bench/run.sh [rounds]      (default 200)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-200}
if [ "$(id -u)" -ne 0 ]; then
  echo "bench/run.sh: needs root (it installs set-user-ID copies)" >&2
  exit 77
fi

list_uid=200001 list_gid=200002
work=$(mktemp -d /tmp/alias-wrapper-bench.XXXXXX)
chmod 755 "$work"
installed_postfix=
cleanup() {
  rm -rf "$work"
  [ -z "$installed_postfix" ] || apt-get purge -y postfix > /dev/null 2>&1 || true
}
trap cleanup EXIT

# One installed copy for each alias file: the file is compiled in.
for file in empty lists short; do
  cmake -S . -B "$work/build-$file" -G Ninja -DBUILD_TESTING=OFF -DLEGAL_PARENT_UID=$list_uid \
    -DLEGAL_PARENT_GID=$list_gid -DALIAS_FILE="$work/aliases-$file" -DSENDMAIL_CMD=/bin/true > /dev/null 2>&1
  cmake --build "$work/build-$file" > /dev/null
  cmake --install "$work/build-$file" --prefix "$work/prefix-$file" > /dev/null
done
c++ -O2 -o "$work/floor" bench/floor.cpp
chown root:$list_gid "$work/floor" && chmod 4754 "$work/floor"
c++ -O2 -o "$work/turns" bench/turns.cpp

# 30,000 lists, as this program writes them, and the short aliases, each
# written in one go, as an editor saves a file (how a file was written
# shapes its pages in the page cache, and so what reading it costs).
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
w = "/home/corvane/corvane/mail/wrapper"
lists = ["postmaster: root\n"]
for i in range(30000):
    l = f"list{i}"
    lists.append(f"\n\n#-- {l} -- mailing list aliases:\n{l}: \t|\"{w} post {l}\"\n"
                 f"{l}-admin: \t|\"{w} mailowner {l}\"\n{l}-request: \t|\"{w} mailcmd {l}\"\n"
                 "# I think we don't want this one... it'll change the unix from line...\n"
                 f"#owner-{l}: \t{l}-admin\n#{l}-owner: \t{l}-admin\n\n")
short = [f"l{i:07d}-x: root\n" for i in range(14 * 1024 * 1024 // 17)]
for name, lines in (("lists", lists), ("short", short)):
    with open(f"{work}/aliases-{name}", "wb", buffering=0) as f:
        f.write("".join(lines).encode())
PY
: > "$work/aliases-empty"
chmod 644 "$work"/aliases-*
lists_size=$(stat -c %s "$work/aliases-lists")
short_size=$(stat -c %s "$work/aliases-short")

# name, what to do before each run (as root, not timed), the command. A
# run appends its block; the preparation cuts it off again, so that the
# run and `wc -l` read the same file, in the same pages.
tab=$'\t'
cat > "$work/cases" <<CASES
floor${tab}${tab}$work/floor
empty${tab}truncate -s 0 $work/aliases-empty${tab}$work/prefix-empty/libexec/alias-wrapper bench
lists${tab}truncate -s $lists_size $work/aliases-lists${tab}$work/prefix-lists/libexec/alias-wrapper bench
short${tab}truncate -s $short_size $work/aliases-short${tab}$work/prefix-short/libexec/alias-wrapper lbench
wc-empty${tab}truncate -s 0 $work/aliases-empty${tab}/usr/bin/wc -l $work/aliases-empty
wc-lists${tab}truncate -s $lists_size $work/aliases-lists${tab}/usr/bin/wc -l $work/aliases-lists
wc-short${tab}truncate -s $short_size $work/aliases-short${tab}/usr/bin/wc -l $work/aliases-short
CASES
"$work/turns" 10 $list_uid $list_gid "$work/cases" > /dev/null # warm-up
"$work/turns" "$rounds" $list_uid $list_gid "$work/cases" > "$work/times"

if ! command -v postalias > /dev/null; then
  echo "postfix postfix/main_mailer_type select Local only" | debconf-set-selections
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends postfix > "$work/postfix.log" 2>&1 ||
    { cat "$work/postfix.log"; exit 1; }
  installed_postfix=yes
fi
# postalias writes its database beside the file: a directory of the list
# account's own.
mkdir "$work/postalias" && cp "$work/aliases-lists" "$work/postalias/aliases" && chown -R $list_uid:$list_gid "$work/postalias"
cat > "$work/postalias-cases" <<CASES
lists${tab}truncate -s $lists_size $work/aliases-lists${tab}$work/prefix-lists/libexec/alias-wrapper bench
postalias${tab}rm -f $work/postalias/aliases.db${tab}$(command -v postalias) $work/postalias/aliases
CASES
"$work/turns" 7 $list_uid $list_gid "$work/postalias-cases" > "$work/postalias-times"

python3 - "$work" "$lists_size" "$short_size" <<'PY'
import statistics, sys
work, lists_size, short_size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def load(name):
    return {line.split()[0]: [float(t) for t in line.split()[1:]] for line in open(f"{work}/{name}")}
t, p = load("times"), load("postalias-times")
def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return statistics.median(values), q[0], q[2]
ms = {k: statistics.median(v) * 1e3 for k, v in {**t, **{"postalias": p["postalias"]}}.items()}
print(f"medians, ms: floor {ms['floor']:.3f}, empty file {ms['empty']:.3f}, 30,000 lists ({lists_size} bytes) "
      f"{ms['lists']:.3f}, short aliases ({short_size} bytes) {ms['short']:.3f}; wc -l: empty {ms['wc-empty']:.3f}, "
      f"lists {ms['wc-lists']:.3f}, short {ms['wc-short']:.3f}; postalias {ms['postalias']:.1f}")
# label, the times it is made of, how one round's times make the ratio, target, limit
rows = [
    ("run on an empty file / floor", t, ["empty", "floor"], lambda empty, floor: empty / floor, None, None),
    ("marginal: 30,000 lists / wc -l", t, ["lists", "empty", "wc-lists", "wc-empty"],
     lambda run, run_empty, wc, wc_empty: (run - run_empty) / (wc - wc_empty), 0.75, 1.25),
    ("marginal: short aliases / wc -l", t, ["short", "empty", "wc-short", "wc-empty"],
     lambda run, run_empty, wc, wc_empty: (run - run_empty) / (wc - wc_empty), 1.5, 2.5),
    ("run on 30,000 lists / postalias", p, ["lists", "postalias"], lambda run, postalias: run / postalias, 0.05, 0.1),
]
failed = False
for label, times, keys, ratio, target, limit in rows:
    median, low, high = quartiles([ratio(*round_times) for round_times in zip(*(times[k] for k in keys))])
    line = f"{label + ':':36} {median:6.3f}  [{low:.3f}, {high:.3f}]"
    if target is not None:
        over = median > limit
        failed |= over
        line += f"  target {target}, fails past {limit}" + ("  FAILED" if over else "  (met)" if median <= target else "  (over the target)")
    print(line)
sys.exit(1 if failed else 0)
PY
