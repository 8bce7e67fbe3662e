#!/bin/bash
# SPDX-License-Identifier: MIT
# ROOT ONLY. tools/try in one checkout by root, then by an ordinary user,
# then by root again: each works, with a build of its own, shows the
# command it ran as a shell takes it, and prints no configure warning.
#   try_test.sh <source dir> <uid> <gid>
set -u
source=$1 uid=$2 gid=$3
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP (needs root): tools/try as root and as another user in one checkout"
  exit 77
fi
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A path without a space: the sandbox's wrapper stands in a pipe alias.
scratch=$(mktemp -d /tmp/alias-wrapper-try.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
tree=$scratch/tree
mkdir -p "$tree" "$scratch/home"
tar -C "$source" --exclude='./build*' -cf - . | tar -C "$tree" -xf -
chown -R "$uid:$gid" "$tree" "$scratch/home"
chmod 755 "$scratch"

as_root() { (cd "$tree" && tools/try "$@" 2>&1); }
as_user() {
  (cd "$tree" && HOME=$scratch/home setpriv --reuid="$uid" --regid="$gid" --clear-groups tools/try "$@" 2>&1)
}

# try <who> <expected status> <expected lines...> -- <list>
check() {
  local who=$1 expected=$2; shift 2
  local lines=()
  while [ "$1" != -- ]; do lines+=("$1"); shift; done
  shift
  local output status
  output=$("as_$who" "$@"); status=$?
  [ $status -eq "$expected" ] || fail "$who, tools/try $*: status $status, not $expected: $output"
  for line in "${lines[@]}"; do
    grep -qxF -- "$line" <<<"$output" || fail "$who, tools/try $*: no line \"$line\" in: $output"
  done
  if grep -q "CMake Warning\|WRAPPER is left" <<<"$output"; then fail "$who, tools/try $*: a warning: $output"; fi
}

# The user's build is named for its account, or its uid without one.
user=$(getent passwd "$uid" | cut -d: -f1)
user=${user:-$uid}

check root 0 '$ build-try-root/alias-wrapper test' '(exit status 0)' -- test
check user 0 "\$ build-try-$user/alias-wrapper test" '(exit status 0)' -- test
check root 0 '$ build-try-root/alias-wrapper test' \
  'The alias file, build-try-root/sandbox/aliases, gained nothing: the list is already registered, nothing appended.' -- test
check user 65 "\$ build-try-$user/alias-wrapper 'bad name'" '(exit status 65)' -- 'bad name'
check root 65 "\$ build-try-root/alias-wrapper 'it'\\''s'" -- "it's"

wrapper_line="test: 	|\"$tree/build-try-$user/sandbox/wrapper post test\""
grep -qxF -- "$wrapper_line" "$tree/build-try-$user/sandbox/aliases" ||
  fail "the user's block does not pipe into its sandbox's wrapper: $(cat "$tree/build-try-$user/sandbox/aliases")"
[ "$(stat -c %u "$tree/build-try-$user")" = "$uid" ] || fail "the user's build is not the user's"

[ $failures -eq 0 ] && echo "tools/try works for root and a user in either order"
exit $((failures > 0 ? 1 : 0))
