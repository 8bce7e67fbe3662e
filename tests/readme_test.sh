#!/bin/bash
# SPDX-License-Identifier: MIT
# The README's own commands, taken from it as they stand (the fenced sh
# blocks after each "<!-- tested: tests/readme_test.sh" mark) and run:
#   ROOT ONLY: the quick start on this machine (a copy of the tree built
#   with make and without GoogleTest, installed under /usr/local, run as
#   the list account), then the removal of the list from /etc/aliases,
#   which ends as it began, and the undo of the install.
#   readme_test.sh <source dir> <scratch dir>
set -u
source=$1 scratch=$2
readme=$source/README.md
rm -rf "$scratch" && mkdir -p "$scratch"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The n-th tested block of the README.
block() {
  awk -v n="$1" '/<!-- tested: tests\/readme_test.sh/ { seen++; next }
    seen == n && /^```sh$/ { on = 1; next } on && /^```$/ { exit } on' "$readme"
}
quick_start=$(block 1) undo=$(block 2) removal=$(block 3)
for name in quick_start undo removal; do
  [ -n "${!name}" ] || fail "no $name block in the README"
done

# The block the program appends for list L with wrapper W.
alias_block() {
  printf '\n\n#-- %s -- mailing list aliases:\n' "$1"
  printf '%s: \t|"%s post %s"\n%s-admin: \t|"%s mailowner %s"\n%s-request: \t|"%s mailcmd %s"\n' \
    "$1" "$2" "$1" "$1" "$2" "$1" "$1" "$2" "$1"
  printf "# I think we don't want this one... it'll change the unix from line...\n"
  printf '#owner-%s: \t%s-admin\n#%s-owner: \t%s-admin\n\n' "$1" "$1" "$1" "$1"
}

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP (needs root): the quick start, the removal of its list and the install's undo"
  exit $((failures > 0 ? 1 : 0))
fi

# The quick start, in a copy of the tree, line by line: what postfix
# does with it is the agents' tests' to check, so its lines are left out.
tree=$scratch/tree
mkdir -p "$tree"
tar -C "$source" --exclude='./build*' -cf - . | tar -C "$tree" -xf -
cp -p /etc/aliases "$scratch/etc-aliases" 2>/dev/null; had_aliases=$?
made_account=0
getent passwd lists >/dev/null || made_account=1
[ -e /usr/local/lib/lists ] && had_wrapper_dir=1 || had_wrapper_dir=0

while IFS= read -r line; do
  command=${line%%   #*}
  case $command in
    apt-get\ update) continue ;;
    apt-get\ install*)
      # Checked, not installed: .ci/run installs what the tests need.
      for package in build-essential cmake; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
          fail "the quick start needs $package, which is not installed"
      done
      continue ;;
    postalias*|*sendmail*) continue ;;
    cmake\ -S*)
      # GoogleTest hidden, as on a machine that lacks it.
      command="$command -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON" ;;
  esac
  output=$(cd "$tree" && bash -c "$command" 2>&1); status=$?
  case $command in
    stat*)
      [ "$output" = "root lists 4754 /usr/local/libexec/alias-wrapper" ] || fail "installed as: $output" ;;
    runuser*)
      # The rebuild is the machine's sendmail, if any: 255 where none is.
      expected=0; [ -x /usr/sbin/sendmail ] || expected=255
      [[ $output == *"status $expected" ]] || fail "the list account's run: $output" ;;
    *)
      [ $status -eq 0 ] || fail "$command: status $status: $output" ;;
  esac
done <<<"$quick_start"

expected_aliases=$(cat "$scratch/etc-aliases" 2>/dev/null; alias_block test /usr/local/lib/lists/wrapper; echo .)
[ "$(cat /etc/aliases; echo .)" = "$expected_aliases" ] || fail "/etc/aliases did not gain exactly the block of test"

# The removal, then the undo, as they stand. The rebuild is the
# machine's sendmail, if any: 255 where none is.
output=$(cd "$tree" && bash -c "$removal" 2>&1)
expected=0; [ -x /usr/sbin/sendmail ] || expected=255
[[ $output == *"status $expected" ]] || fail "the removal of test: $output"
[ "$(cat /etc/aliases; echo .)" = "$(cat "$scratch/etc-aliases" 2>/dev/null; echo .)" ] || fail "/etc/aliases is not as it was"
installed=$(cat "$tree/build/install_manifest.txt")
grep -qx /usr/local/sbin/alias-wrapper-remove <<<"$installed" || fail "the install did not put alias-wrapper-remove in /usr/local/sbin"
(cd "$tree" && bash -c "$undo") || fail "the undo failed"
while IFS= read -r file; do
  [ ! -e "$file" ] || fail "the undo left $file"
done <<<"$installed"

# The machine as it was.
if [ $had_aliases -eq 0 ]; then cp -p "$scratch/etc-aliases" /etc/aliases; else rm -f /etc/aliases; fi
[ $made_account -eq 1 ] && { deluser --system lists >/dev/null 2>&1 || fail "deluser lists"; }
getent group lists >/dev/null && [ $made_account -eq 1 ] && delgroup --system lists >/dev/null 2>&1
rm -f /usr/local/lib/lists/wrapper /tmp/list-mail
[ $had_wrapper_dir -eq 1 ] || rmdir /usr/local/lib/lists 2>/dev/null

[ $failures -eq 0 ] && echo "the README's quick start, the removal of its list and the install's undo work as written"
exit $((failures > 0 ? 1 : 0))
