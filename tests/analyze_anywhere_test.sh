#!/bin/bash
# SPDX-License-Identifier: MIT
# tools/analyze gives the same answer wherever the checkout lives: one copy
# of the tree under a directory named src/ (the common ~/src/<project>
# layout), one under a path without src/. Both must pass as the tree is,
# and both must report the same finding, in the generated settings.h, when
# one is planted in its template.
#   analyze_anywhere_test.sh <source dir>
set -uo pipefail
source_dir=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

for tool in clang-tidy cppcheck clang-format git; do
  if ! command -v "$tool" > /dev/null; then
    # CI installs them (tools/deps): there a missing tool is a failure.
    [ "${CI:-}" = true ] && fail "$tool is not installed"
    echo "SKIP: needs $tool (tools/deps installs it)"
    exit 77
  fi
done

scratch=$(mktemp -d /tmp/analyze-anywhere.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
with_src="$scratch/home/src/project"
without_src="$scratch/home/work/project"
case $without_src in */src/*) fail "scratch path $without_src holds src/ itself" ;; esac

# The tree as it stands, uncommitted changes included, builds left out.
copy_tree() {
  mkdir -p "$1"
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard | grep -zv '^build' |
    xargs -0 tar -cf - --no-recursion) | tar -xf - -C "$1" || fail "cannot copy the tree to $1"
}

# Runs tools/analyze in a copy; prints its status and output, the copy's
# own path written as <top>.
analyze() {
  local output status
  output=$(cd "$1" && tools/analyze 2>&1)
  status=$?
  printf 'status %s\n%s\n' "$status" "${output//$1/<top>}"
}

copy_tree "$with_src"
copy_tree "$without_src"

clean_src=$(analyze "$with_src")
clean_plain=$(analyze "$without_src")
[ "$clean_src" = "$clean_plain" ] || fail "the tree as it is: under src/:
$clean_src
elsewhere:
$clean_plain"
[[ $clean_src == "status 0"* ]] || fail "the tree as it is does not pass: $clean_src"
pass "the tree as it is passes in both places"

# A lower-case literal suffix in the generated header.
for top in "$with_src" "$without_src"; do
  sed -i 's/@AW_LOCK_TIMEOUT@U;/@AW_LOCK_TIMEOUT@u;/' "$top/src/settings.h.in"
  grep -q '@AW_LOCK_TIMEOUT@u;' "$top/src/settings.h.in" || fail "could not plant the finding in $top"
done
planted_src=$(analyze "$with_src")
planted_plain=$(analyze "$without_src")
[ "$planted_src" = "$planted_plain" ] || fail "a finding in settings.h: under src/:
$planted_src
elsewhere:
$planted_plain"
[[ $planted_src != "status 0"* ]] || fail "a finding in settings.h is not reported: $planted_src"
grep -q 'settings.h:[0-9]*:[0-9]*: error: .*readability-uppercase-literal-suffix' <<< "$planted_src" ||
  fail "the report does not name the finding: $planted_src"
pass "a finding in the generated settings.h is reported in both places"
