#!/bin/bash
# SPDX-License-Identifier: MIT
# The package's maintainer scripts, each branch: the program's mode
# override set, replaced, kept or removed, and the record of the one the
# package set, against dpkg-statoverride's own database in a root of its
# own (DPKG_ROOT, as dpkg --root gives the scripts). No root needed: no
# file's mode is changed, only the database. The package test runs the
# same scripts through apt for the main paths.
#   maintainer_scripts_test.sh <source dir>
set -u
source_dir=$1
failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
command -v dpkg-statoverride > /dev/null || { echo "maintainer scripts: needs dpkg-statoverride"; exit 77; }

program=/usr/libexec/alias-wrapper
work=$(mktemp -d /tmp/alias-wrapper-maint.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Two groups of this machine: the build's (A) and another (B).
gid_a=$(id -g)
gid_b=$(getent group | awk -F: -v a="$gid_a" '$3 != a { print $3; exit }')
name_of() { getent group "$1" | cut -d: -f1; }
# What dpkg-statoverride --list says of an override: "A 4754".
listing() {
  local gid
  case $1 in A) gid=$gid_a ;; B) gid=$gid_b ;; esac
  echo "root $(name_of "$gid") $2 $program"
}

# run_case <label> <script> <args> <override before> <record before>
#          <override after> <record after> <said>
# An override is "-" (none) or "A 4754"; a record "-" (none), "=" (the
# override before, as the package would have written it) or an override;
# the record after, "-" (gone, its directory too) or an override. <said>:
# the script's own words on standard error ("-": none), "@" standing for
# the override after.
run_case() {
  local label=$1 script=$2 args=$3 before=$4 record=$5 after=$6 record_after=$7 said=$8
  local root="$work/$label" got_record got_said expected_said status
  root=${root// /-}
  mkdir -p "$root/var/lib/dpkg"
  : > "$root/var/lib/dpkg/statoverride"
  sed "s/@LEGAL_PARENT_GID@/$gid_a/" "$source_dir/debian/alias-wrapper.$script" > "$root/script"
  local gid
  if [ "$before" != - ]; then
    case ${before% *} in A) gid=$gid_a ;; B) gid=$gid_b ;; esac
    DPKG_ROOT=$root dpkg-statoverride --add root "#$gid" "${before#* }" "$program"
  fi
  [ "$record" = = ] && record=$before
  if [ "$record" != - ]; then
    mkdir -p "$root/var/lib/alias-wrapper"
    listing $record > "$root/var/lib/alias-wrapper/statoverride"
  fi
  # shellcheck disable=SC2086 # the arguments, one a word ("" for none)
  eval "DPKG_ROOT=\$root sh \"\$root/script\" $args" > "$root/out" 2> "$root/err"
  status=$?
  local got; got=$(DPKG_ROOT=$root dpkg-statoverride --list "$program")
  local expected=; [ "$after" != - ] && expected=$(listing $after)
  got_record=-
  [ -e "$root/var/lib/alias-wrapper/statoverride" ] && got_record=$(cat "$root/var/lib/alias-wrapper/statoverride")
  [ "$record_after" = - ] && [ -d "$root/var/lib/alias-wrapper" ] && got_record="(its directory left)"
  local expected_record=-; [ "$record_after" != - ] && expected_record=$(listing $record_after)
  # dpkg-statoverride's own warnings (no such file to change) aside.
  got_said=$(grep '^alias-wrapper:' "$root/err")
  expected_said=; [ "$said" != - ] && expected_said=${said//@/$expected}
  if [ "$status" -eq 0 ] && [ "$got" = "$expected" ] && [ "$got_record" = "$expected_record" ] &&
    [ "$got_said" = "$expected_said" ]; then
    pass "$script $args: $label"
  else
    fail "$script $args: $label: status $status; override '$got' (expected '$expected'); record '$got_record'" \
      "(expected '$expected_record'); said '$got_said' (expected '$expected_said'); stderr: $(tr '\n' ' ' < "$root/err")"
  fi
}

kept="alias-wrapper: keeping the administrator's dpkg-statoverride for $program: @"
#        label                                              script        args             before    record    after     record after
run_case "a first install sets its own and records it"     postinst.in  'configure ""'    -         -         "A 4754"  "A 4754"  -
run_case "its own, recorded, follows a build for group A"  postinst.in  'configure 1.0'   "B 4754"  =         "A 4754"  "A 4754"  -
run_case "its own, not recorded by an older version"       postinst.in  'configure 1.0'   "B 4754"  -         "A 4754"  "A 4754"  -
run_case "an administrator's, older version, no record"    postinst.in  'configure 1.0'   "B 4750"  -         "B 4750"  -         "$kept"
run_case "an administrator's, set before the install"      postinst.in  'configure ""'    "A 4754"  -         "A 4754"  -         "$kept"
run_case "its own, changed by the administrator after"     postinst.in  'configure 1.0'   "A 4750"  "A 4754"  "A 4750"  "A 4754"  "$kept"
run_case "its own goes with the purge"                     postrm       purge             "A 4754"  =         -         -         -
run_case "an administrator's change stays after the purge" postrm       purge             "A 4750"  "A 4754"  "A 4750"  -         "$kept"
run_case "an administrator's, no record, stays"            postrm       purge             "B 4754"  -         "B 4754"  -         "$kept"
run_case "none left: the record goes"                      postrm       purge             -         "A 4754"  -         -         -
run_case "a removal keeps its own and the record"          postrm       remove            "A 4754"  =         "A 4754"  "A 4754"  -

# The preinst: the install stops while the build's group does not exist.
preinst() {
  sed "s/@LEGAL_PARENT_GID@/$1/" "$source_dir/debian/alias-wrapper.preinst.in" > "$work/preinst"
  sh "$work/preinst" install 2>&1
}
out=$(preinst "$gid_a"); status=$?
[ "$status" -eq 0 ] && [ -z "$out" ] && pass "preinst install: the build's group exists: it goes on" ||
  fail "preinst install, group $gid_a there: status $status: $out"
missing=$(( $(getent group | cut -d: -f3 | sort -n | tail -n 1) + 1 ))
out=$(preinst "$missing"); status=$?
[ "$status" -eq 1 ] && [ "$out" = "alias-wrapper: the list system's group $missing (LEGAL_PARENT_GID of this build) does not exist on this machine: create it, then install the package again" ] &&
  pass "preinst install: no group $missing: refused, naming it" ||
  fail "preinst install, no group $missing: status $status: $out"

echo "maintainer scripts: $failures failure(s)"
[ "$failures" -eq 0 ]
