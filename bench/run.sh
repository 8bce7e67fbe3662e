#!/bin/bash
# SPDX-License-Identifier: MIT
# ROOT ONLY. What one run of the installed set-user-ID copy costs, started
# by the list account. Every command is timed by bench/turns: each round
# runs every case once, in turns, in an order shuffled each round, and
# every case is started the same way (forked, given the list account's
# identity, executed), so that a change in the machine's load falls on
# both sides of a ratio. Each ratio is the median of its rounds' ratios,
# shown with the quartiles of those:
#   - the run on an empty alias file against the floor: a set-user-ID
#     program that only starts the same stand-in rebuild (/bin/true) as a
#     child and waits for it, as a run does. The difference is the run's
#     own fixed work: the account lookups through the name service, the
#     move out of the caller's cgroups, the lock, the fsync (stated, not
#     bounded); back to back, and lone: each run after a pause of 0.2 s, as
#     real registrations come, the floor paused the same (target 2.5);
#   - the marginal cost of a file: what it adds to a run (the run on it
#     less the run on an empty file) against what it adds to `wc -l` (the
#     same for `wc -l`), which reads every byte once too, on the same
#     file: an alias file of 30,000 lists (about 12 MB; target 0.75), one
#     of 30,000 lists that all begin with the new list's first five bytes,
#     team-N (target 1.0), one of 14 MB of short aliases, `lNNNNNNN-x:
#     root`, for a list whose name begins with their letter (target 1.5),
#     and one of short aliases that begin with the new name's first three
#     bytes, `lbeNNNNNNN: root` for the list lbench (target 1.5);
#   - the run on the 30,000 lists against the agent's own rebuild of the
#     same file (postfix's postalias; target 0.05), when postalias is
#     installed: this installs nothing. The postfix agent's test
#     (tests/mta/postfix.sh) measures it with --postalias-only.
# A shared machine swings, so the benchmark fails only past a margin that
# noise does not reach (the median of one benchmark run on the 30,000 lists
# has been seen from 0.81 to 0.99 on one machine, its quartiles from 0.54
# to 1.15); each row shows its own.
#   bench/run.sh [rounds]                  (default 200)
#   bench/run.sh --postalias-only [rounds] (default 25)
set -euo pipefail
cd "$(dirname "$0")/.."
postalias_only=
if [ "${1:-}" = --postalias-only ]; then
  postalias_only=yes
  shift
fi
rounds=${1:-$([ -n "$postalias_only" ] && echo 25 || echo 200)}
if [ "$(id -u)" -ne 0 ]; then
  echo "bench/run.sh: needs root (it installs set-user-ID copies)" >&2
  exit 77
fi
postalias=$(command -v postalias || true)
if [ -n "$postalias_only" ] && [ -z "$postalias" ]; then
  echo "bench/run.sh: --postalias-only needs postalias (postfix)" >&2
  exit 77
fi

list_uid=200001 list_gid=200002
work=$(mktemp -d /tmp/alias-wrapper-bench.XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

# One installed copy for each alias file: the file is compiled in.
files=(empty lists team short prefix3)
[ -n "$postalias_only" ] && files=(lists)
for file in "${files[@]}"; do
  cmake -S . -B "$work/build-$file" -G Ninja -DBUILD_TESTING=OFF -DLEGAL_PARENT_UID=$list_uid \
    -DLEGAL_PARENT_GID=$list_gid -DALIAS_FILE="$work/aliases-$file" -DSENDMAIL_CMD=/bin/true > /dev/null 2>&1
  cmake --build "$work/build-$file" > /dev/null
  cmake --install "$work/build-$file" --prefix "$work/prefix-$file" > /dev/null
done
c++ -O2 -o "$work/floor" bench/floor.cpp
chown root:$list_gid "$work/floor" && chmod 4754 "$work/floor"
c++ -O2 -o "$work/turns" bench/turns.cpp

# 30,000 lists, as this program writes them, the same for team-N, and the
# two files of short aliases, each written in one go, as an editor saves a
# file (how a file was written shapes its pages in the page cache, and so
# what reading it costs).
python3 - "$work" "${files[@]}" <<'PY'
import sys
work, wanted = sys.argv[1], sys.argv[2:]
w = "/home/corvane/corvane/mail/wrapper"
def blocks(prefix):
    lists = ["postmaster: root\n"]
    for i in range(30000):
        l = f"{prefix}{i}"
        lists.append(f"\n\n#-- {l} -- mailing list aliases:\n{l}: \t|\"{w} post {l}\"\n"
                     f"{l}-admin: \t|\"{w} mailowner {l}\"\n{l}-request: \t|\"{w} mailcmd {l}\"\n"
                     "# I think we don't want this one... it'll change the unix from line...\n"
                     f"#owner-{l}: \t{l}-admin\n#{l}-owner: \t{l}-admin\n\n")
    return lists
size = 14 * 1024 * 1024
files = {"lists": blocks("list"), "team": blocks("team-"),
         "short": [f"l{i:07d}-x: root\n" for i in range(size // 17)],
         "prefix3": [f"lbe{i:07d}: root\n" for i in range(size // 17)]}
for name, lines in files.items():
    if name not in wanted:
        continue
    with open(f"{work}/aliases-{name}", "wb", buffering=0) as f:
        f.write("".join(lines).encode())
PY
: > "$work/aliases-empty"
chmod 644 "$work"/aliases-*
size() { stat -c %s "$work/aliases-$1"; }

# name, what to do before each run (as root, not timed), the command. A
# run appends its block; the preparation cuts it off again, so that the
# run and `wc -l` read the same file, in the same pages.
tab=$'\t'
wrapper() { echo "$work/prefix-$1/libexec/alias-wrapper"; }
cut_back() { echo "truncate -s $(size "$1") $work/aliases-$1"; }
if [ -z "$postalias_only" ]; then
  {
    printf 'floor\t\t%s\n' "$work/floor"
    for file_list in empty:bench lists:bench team:team-bench short:lbench prefix3:lbench; do
      file=${file_list%%:*} list=${file_list#*:}
      printf '%s\t%s\t%s %s\n' "$file" "$(cut_back "$file")" "$(wrapper "$file")" "$list"
      printf 'wc-%s\t%s\t/usr/bin/wc -l %s\n' "$file" "$(cut_back "$file")" "$work/aliases-$file"
    done
  } > "$work/cases"
  printf 'floor\t\t%s\nempty\t%s\t%s bench\n' "$work/floor" "$(cut_back empty)" "$(wrapper empty)" > "$work/lone-cases"
  "$work/turns" 10 $list_uid $list_gid "$work/cases" > /dev/null # warm-up
  "$work/turns" "$rounds" $list_uid $list_gid "$work/cases" > "$work/times"
  lone_rounds=$(( rounds / 4 > 20 ? rounds / 4 : 20 ))
  "$work/turns" "$lone_rounds" $list_uid $list_gid "$work/lone-cases" 0.2 | sed 's/^/lone-/' > "$work/lone-times"
else
  : > "$work/times"
  : > "$work/lone-times"
fi

if [ -n "$postalias" ]; then
  # postalias writes its database beside the file: a directory of the
  # list account's own.
  mkdir "$work/postalias" && cp "$work/aliases-lists" "$work/postalias/aliases" &&
    chown -R $list_uid:$list_gid "$work/postalias"
  printf 'lists\t%s\t%s bench\npostalias\trm -f %s\t%s %s\n' "$(cut_back lists)" "$(wrapper lists)" \
    "$work/postalias/aliases.db" "$postalias" "$work/postalias/aliases" > "$work/postalias-cases"
  "$work/turns" $(( rounds < 25 ? rounds : 25 )) $list_uid $list_gid "$work/postalias-cases" |
    sed 's/^/pa-/' > "$work/postalias-times"
else
  echo "postalias is not installed: the run against it is measured by the postfix agent's test"
  : > "$work/postalias-times"
fi

python3 - "$work" <<'PY'
import statistics, sys
work = sys.argv[1]
t = {}
for name in ("times", "lone-times", "postalias-times"):
    t.update({line.split()[0]: [float(x) for x in line.split()[1:]] for line in open(f"{work}/{name}")})
def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return statistics.median(values), q[0], q[2]
print("medians, ms: " + ", ".join(f"{k} {statistics.median(v) * 1e3:.3f}" for k, v in t.items()))
def marginal(run, run_empty, wc, wc_empty):
    return (run - run_empty) / (wc - wc_empty)
# label, the times it is made of, how one round's times make the ratio, target, limit
rows = [
    ("run on an empty file / floor", ["empty", "floor"], lambda empty, floor: empty / floor, None, None),
    ("lone run / lone floor", ["lone-empty", "lone-floor"], lambda empty, floor: empty / floor, 2.5, 10),
    ("marginal: 30,000 lists / wc -l", ["lists", "empty", "wc-lists", "wc-empty"], marginal, 0.75, 1.25),
    ("marginal: team- lists / wc -l", ["team", "empty", "wc-team", "wc-empty"], marginal, 1.0, 2.5),
    ("marginal: short aliases / wc -l", ["short", "empty", "wc-short", "wc-empty"], marginal, 1.5, 2.5),
    ("marginal: 3 bytes shared / wc -l", ["prefix3", "empty", "wc-prefix3", "wc-empty"], marginal, 1.5, 6),
    ("run on 30,000 lists / postalias", ["pa-lists", "pa-postalias"], lambda run, postalias: run / postalias,
     0.05, 0.1),
]
failed = False
for label, keys, ratio, target, limit in rows:
    if not all(k in t for k in keys):
        continue
    median, low, high = quartiles([ratio(*round_times) for round_times in zip(*(t[k] for k in keys))])
    line = f"{label + ':':36} {median:6.3f}  [{low:.3f}, {high:.3f}]"
    if target is not None:
        over = median > limit
        failed |= over
        line += f"  target {target}, fails past {limit}" + ("  FAILED" if over else "  (met)" if median <= target else "  (over the target)")
    print(line)
sys.exit(1 if failed else 0)
PY
