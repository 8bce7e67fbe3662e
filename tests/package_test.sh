#!/bin/bash
# SPDX-License-Identifier: MIT
# ROOT ONLY. The Debian package, the way an administrator uses it: built by
# tools/package for a private alias file and a stand-in rebuild (this
# machine's /etc/aliases is never touched), installed with apt, run as the
# list account, upgraded by a second build and by a build for another
# group, removed, purged; built twice to the same bytes; an administrator's
# own mode override kept through all of it. Refused first while the list
# system's group does not exist.
#   package_test.sh <source dir>
set -u
source=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "package test: needs root (it installs the package)"
  [ -n "${CI:-}" ] && exit 1
  exit 77
fi

failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

program=/usr/libexec/alias-wrapper
list_uid=200001 list_gid=200004 group=alias-wrapper-pkgtest
other_uid=200005 other_gid=200006 other_group=alias-wrapper-pkgtest2
site=$(mktemp -d /tmp/alias-wrapper-package.XXXXXX)
chmod 755 "$site"
cleanup() {
  apt-get purge -y alias-wrapper > /dev/null 2>&1
  dpkg-statoverride --list "$program" > /dev/null 2>&1 && dpkg-statoverride --remove "$program"
  getent group "$group" > /dev/null && groupdel "$group"
  getent group "$other_group" > /dev/null && groupdel "$other_group"
  rm -rf "$site"
}
trap cleanup EXIT
cleanup_first() { dpkg-query -W alias-wrapper > /dev/null 2>&1 && apt-get purge -y alias-wrapper > /dev/null 2>&1; }
cleanup_first
for gid in $list_gid $other_gid; do
  getent group "$gid" > /dev/null && { echo "FAIL: gid $gid is taken on this machine"; exit 1; }
done

# The stand-in rebuild writes down that it ran, and as whom.
cat > "$site/rebuild" <<SCRIPT
#!/bin/sh
echo "ran as \$(id -u) with \$*" > $site/rebuild.ran
SCRIPT
chmod 755 "$site/rebuild"
printf 'postmaster: root\n' > "$site/aliases"

# The first build runs the build's tests, as a package build does unless
# told nocheck; the others are told.
checks=
build() {  # build <version> [-D...]: the package's path, or nothing
  local version=$1; shift
  (cd "$source" && DEB_BUILD_OPTIONS=$checks PACKAGE_VERSION=$version tools/package -DLEGAL_PARENT_UID=$list_uid \
    -DLEGAL_PARENT_GID=$list_gid -DALIAS_FILE="$site/aliases" -DSENDMAIL_CMD="$site/rebuild" "$@" 2>"$site/package.err" |
    tail -n 1) || true
}
install_deb() { apt-get install -y --no-install-recommends "$1" > "$site/apt.log" 2>&1; }
stat_of() { stat -c '%U %G %a' "$program" 2>/dev/null; }

first=$(build 1.0.0)
[ -f "$first" ] || { cat "$site/package.err"; echo "FAIL: tools/package built nothing"; exit 1; }
cp "$first" "$site/first.deb"
pass "tools/package built $(basename "$first"), lintian clean (the .deb, the .changes and the .dsc)"
# ctest's own summary in the package build's log: every test passed, a
# case that needs root skipped although root builds here, no root test run.
log=$source/build-package/build.log
if grep -q '^100% tests passed, 0 tests failed out of [1-9]' "$log" &&
  grep -q 'AsRoot/RootCallerIdentity.*(Skipped)' "$log" && ! grep -qE 'Test +#[0-9]+: (SetUidCopy|Installed|mta_|readme|try|benchmark)\b' "$log"; then
  pass "the package build ran its tests: $(grep -o '0 tests failed out of [0-9]*' "$log"), none that needs root"
else
  fail "the package build did not run its tests as it should: $(grep -E 'tests passed|tests failed|dh_auto_test' "$log" | head -n 5)"
fi
checks=nocheck

# The same commit and settings, built again, without the tests this time:
# the same bytes.
again=$(build 1.0.0)
cmp -s "$again" "$site/first.deb" && pass "a second build of the same commit, with nocheck, is byte for byte the same .deb" ||
  fail "two builds of one commit differ: $(sha256sum "$site/first.deb" "$again" 2>&1)"
grep -q 'tests passed' "$source/build-package/build.log" && fail "DEB_BUILD_OPTIONS=nocheck: the package build ran tests anyway"

# Without the group, the install stops before anything is unpacked.
if install_deb "$site/first.deb"; then
  fail "installed although group $list_gid does not exist"
elif ! grep -q "the list system's group $list_gid (LEGAL_PARENT_GID of this build) does not exist" "$site/apt.log"; then
  fail "the refused install does not name the group: $(tail -n 5 "$site/apt.log")"
elif [ -e "$program" ]; then
  fail "the refused install left $program"
else
  pass "without group $list_gid the install is refused, naming it, and leaves nothing"
fi
cleanup_first

groupadd -g "$list_gid" "$group"
install_deb "$site/first.deb" || { cat "$site/apt.log"; fail "apt install of the first build failed"; exit 1; }
[ "$(stat_of)" = "root $group 4754" ] && pass "installed $program: root $group 4754" ||
  fail "installed $program is $(stat_of), not root $group 4754"
[ -f /usr/share/man/man8/alias-wrapper.8.gz ] && [ -f /usr/share/man/man8/alias-wrapper-remove.8.gz ] &&
  pass "the manual pages are installed" || fail "no manual page"
[ "$(stat -c '%U %a' /usr/sbin/alias-wrapper-remove 2>&1)" = "root 755" ] &&
  pass "the removal is /usr/sbin/alias-wrapper-remove, root 755" ||
  fail "the removal is $(stat -c '%U %a' /usr/sbin/alias-wrapper-remove 2>&1)"
grep -qx "ALIAS_FILE = $site/aliases" /usr/share/doc/alias-wrapper/SETTINGS &&
  dpkg -s alias-wrapper | grep -qF "alias file $site/aliases" &&
  pass "SETTINGS and dpkg -s name the alias file" || fail "the package does not tell its settings"
grep -qxF "file='$site/aliases'" /usr/lib/alias-wrapper/rebuild-opensmtpd && [ -x /usr/lib/alias-wrapper/rebuild-exim ] &&
  [ -x /usr/lib/alias-wrapper/check-agent ] &&
  grep -qxF "sbin='/usr/sbin'" /usr/lib/alias-wrapper/rebuild-opensmtpd &&
  grep -qF -- "-oA\$file" /usr/lib/alias-wrapper/rebuild-sendmail && grep -qxF "file='$site/aliases'" /usr/lib/alias-wrapper/rebuild-sendmail &&
  pass "the agents' rebuild commands are in /usr/lib/alias-wrapper" || fail "the agents' rebuild commands are missing"
# The postinst's check of the agent: silent with the build's rebuild
# command there, a warning that names it where it is not.
grep -q "alias-wrapper: warning" "$site/apt.log" && fail "the install warned: $(grep 'alias-wrapper: warning' "$site/apt.log")"
mv "$site/rebuild" "$site/rebuild.away"
warned=$(/var/lib/dpkg/info/alias-wrapper.postinst configure 1.0.0 2>&1)
mv "$site/rebuild.away" "$site/rebuild"
[ "$warned" = "alias-wrapper: warning: SENDMAIL_CMD $site/rebuild is not an executable on this machine: every registration would end 255 with its list in the alias file and no database rebuilt" ] &&
  pass "the postinst warns of a SENDMAIL_CMD that is not there" || fail "the postinst, SENDMAIL_CMD missing: $warned"
[[ "$(dpkg-statoverride --list "$program")" == *"4754 $program" ]] && pass "dpkg-statoverride holds the mode" ||
  fail "no statoverride: $(dpkg-statoverride --list "$program")"

# Debian's own test of the installed package (debian/tests), on this
# machine as it is (the null testbed): the mode, the override and a table
# of runs, with the alias file put back.
cp /etc/passwd "$site/passwd.before"
if autopkgtest "$site/first.deb" "$source/build-package/alias-wrapper-1.0.0/" -- null > "$site/autopkgtest.log" 2>&1; then
  pass "autopkgtest: $(grep -c '^PASS:' "$site/autopkgtest.log") checks of the installed package passed"
else
  fail "autopkgtest failed: $(grep -E 'FAIL|error|installed ' "$site/autopkgtest.log" | tail -n 12)"
fi
cmp -s /etc/passwd "$site/passwd.before" || fail "autopkgtest left accounts behind: $(diff "$site/passwd.before" /etc/passwd)"

# One real run as the list account; one by a caller outside its group.
rm -f "$site/rebuild.ran"
out=$(setpriv --reuid=$list_uid --regid=$list_gid --clear-groups "$program" pkgtest 2>&1); status=$?
w=/home/corvane/corvane/mail/wrapper
expected=$(printf 'postmaster: root\n\n\n#-- pkgtest -- mailing list aliases:\npkgtest: \t|"%s post pkgtest"\npkgtest-admin: \t|"%s mailowner pkgtest"\npkgtest-request: \t|"%s mailcmd pkgtest"\n# I think we don'"'"'t want this one... it'"'"'ll change the unix from line...\n#owner-pkgtest: \tpkgtest-admin\n#pkgtest-owner: \tpkgtest-admin\n\nx' "$w" "$w" "$w")
if [ "$status" -eq 0 ] && [ "$out" = "Rebuilding alias database..." ] && [ "$(cat "$site/aliases"; echo x)" = "$expected" ] &&
   [ "$(cat "$site/rebuild.ran" 2>/dev/null)" = "ran as 0 with -bi" ]; then
  pass "the list account's run appended the block and started the rebuild as root"
else
  fail "the list account's run: status $status, output: $out; rebuild: $(cat "$site/rebuild.ran" 2>&1)"
fi
# Root's removal of that list: the file as it was before it.
rm -f "$site/rebuild.ran"
out=$(/usr/sbin/alias-wrapper-remove pkgtest 2>&1); status=$?
[ "$status" -eq 0 ] && [ "$(cat "$site/aliases")" = "postmaster: root" ] &&
  [ "$(cat "$site/rebuild.ran" 2>/dev/null)" = "ran as 0 with -bi" ] &&
  pass "root's alias-wrapper-remove took the block out and rebuilt" ||
  fail "alias-wrapper-remove: status $status, output: $out; file: $(cat "$site/aliases")"
cp "$site/aliases" "$site/before"
# (setpriv keeps root's capabilities until its exec, so the caller's own
# exec is made here, by a process that is the caller already.)
err=$(python3 -c 'import os, sys
os.setgroups([]); os.setgid(int(sys.argv[2])); os.setuid(int(sys.argv[1])); os.execv(sys.argv[3], sys.argv[3:])' \
  $list_uid $((list_gid + 1)) "$program" other 2>&1 > /dev/null); status=$?
[ "$status" -ne 0 ] && [[ "$err" == *"Permission denied"* ]] && cmp -s "$site/aliases" "$site/before" &&
  pass "a caller outside the group cannot start it" || fail "a caller outside the group: status $status: $err"

# An upgrade: a second build, new version, in place set-user-ID as dpkg
# unpacks it.
inode=$(stat -c %i "$program") sum=$(sha256sum < "$program")
second=$(build 1.0.0+2 -DLOCK_TIMEOUT=61)
[ -f "$second" ] || { cat "$site/package.err"; fail "the second build failed"; exit 1; }
cp "$second" "$site/second.deb"  # the next build replaces it
install_deb "$second" || { cat "$site/apt.log"; fail "the upgrade failed"; }
[ "$(dpkg-query -W -f='${Version}' alias-wrapper)" = 1.0.0+2 ] && [ "$(stat_of)" = "root $group 4754" ] &&
  [ "$(stat -c %i "$program")" != "$inode" ] && [ "$(sha256sum < "$program")" != "$sum" ] &&
  pass "the upgrade replaced the file, still root $group 4754" ||
  fail "after the upgrade: version $(dpkg-query -W -f='${Version}' alias-wrapper), $(stat_of), inode $inode -> $(stat -c %i "$program")"

# An upgrade to a build for another list account and group: the
# override the package set follows it, and the new account runs it.
third=$(build 1.0.0+3 -DLEGAL_PARENT_UID=$other_uid -DLEGAL_PARENT_GID=$other_gid)
[ -f "$third" ] || { cat "$site/package.err"; fail "the build for another group failed"; exit 1; }
cp "$third" "$site/third.deb"
groupadd -g "$other_gid" "$other_group"
install_deb "$site/third.deb" || { cat "$site/apt.log"; fail "the upgrade to another group's build failed"; }
out=$(setpriv --reuid=$other_uid --regid=$other_gid --clear-groups "$program" pkgtest3 2>&1); status=$?
[ "$(stat_of)" = "root $other_group 4754" ] && [ "$status" -eq 0 ] && grep -qx "#-- pkgtest3 -- mailing list aliases:" "$site/aliases" &&
  pass "an upgrade to another group's build: root $other_group 4754, and its list account registers" ||
  fail "after the upgrade to another group's build: $(stat_of); the new account's run: status $status: $out"

# Remove: the files go, the override stays, and dpkg still knows the
# package until it is purged.
apt-get remove -y alias-wrapper > "$site/apt.log" 2>&1 || fail "apt remove failed: $(tail -n 5 "$site/apt.log")"
removed_status=$(dpkg-query -W -f='${Status}' alias-wrapper 2>&1)
[ ! -e "$program" ] && [ "$removed_status" = "deinstall ok config-files" ] &&
  [[ "$(dpkg-statoverride --list "$program")" == *"4754 $program" ]] &&
  pass "apt remove took the files and kept the override (deinstall ok config-files)" ||
  fail "after apt remove: status $removed_status, override $(dpkg-statoverride --list "$program"), program $(ls -l "$program" 2>&1)"

# Purge: nothing left.
apt-get purge -y alias-wrapper > "$site/apt.log" 2>&1 || fail "apt purge failed: $(tail -n 5 "$site/apt.log")"
left=()
dpkg -L alias-wrapper > /dev/null 2>&1 && left+=("dpkg -L still lists it")
[ -n "$(dpkg-statoverride --list "$program")" ] && left+=("the statoverride")
for path in "$program" /usr/sbin/alias-wrapper-remove /usr/lib/alias-wrapper /usr/share/doc/alias-wrapper /usr/share/man/man8/alias-wrapper.8.gz; do
  [ -e "$path" ] && left+=("$path")
done
[ ${#left[@]} -eq 0 ] && pass "apt purge left nothing" || fail "apt purge left: ${left[*]}"

# An administrator's own override, set before the first install: kept
# by the install, the upgrade to another group's build and the purge.
dpkg-statoverride --add root "$group" 4750 "$program"
admins=$(dpkg-statoverride --list "$program")
install_deb "$site/first.deb" || { cat "$site/apt.log"; fail "the install beside an administrator's override failed"; }
kept_install=$(stat_of) said=$(grep -c "keeping the administrator's dpkg-statoverride" "$site/apt.log")
install_deb "$site/third.deb" || { cat "$site/apt.log"; fail "the upgrade beside an administrator's override failed"; }
kept_upgrade=$(stat_of)
apt-get purge -y alias-wrapper > "$site/apt.log" 2>&1 || fail "apt purge failed: $(tail -n 5 "$site/apt.log")"
[ "$kept_install" = "root $group 4750" ] && [ "$kept_upgrade" = "root $group 4750" ] && [ "$said" -ge 1 ] &&
  [ "$(dpkg-statoverride --list "$program")" = "$admins" ] &&
  pass "an administrator's override (root $group 4750) is kept through install, upgrade and purge, and said so" ||
  fail "an administrator's override: after install $kept_install, after upgrade $kept_upgrade, after purge: $(dpkg-statoverride --list "$program")"
dpkg-statoverride --remove "$program"

# An override the package set, changed by an administrator after the
# install: kept by the upgrade and by the purge, and said so.
install_deb "$site/first.deb" || { cat "$site/apt.log"; fail "the install before an administrator's change failed"; }
dpkg-statoverride --remove "$program"
dpkg-statoverride --update --add root "$group" 4750 "$program"
admins=$(dpkg-statoverride --list "$program")
install_deb "$site/second.deb" || { cat "$site/apt.log"; fail "the upgrade after an administrator's change failed"; }
kept_upgrade=$(stat_of) said=$(grep -c "keeping the administrator's dpkg-statoverride" "$site/apt.log")
apt-get purge -y alias-wrapper > "$site/apt.log" 2>&1 || fail "apt purge failed: $(tail -n 5 "$site/apt.log")"
said=$((said + $(grep -c "keeping the administrator's dpkg-statoverride" "$site/apt.log")))
[ "$kept_upgrade" = "root $group 4750" ] && [ "$said" -ge 2 ] && [ "$(dpkg-statoverride --list "$program")" = "$admins" ] &&
  pass "an override the administrator changed after the install (root $group 4750) is kept through the upgrade and the purge, and said so" ||
  fail "an override changed after the install: after the upgrade $kept_upgrade, said $said times, after purge: $(dpkg-statoverride --list "$program")"
dpkg-statoverride --remove "$program"

echo "package test: $failures failure(s)"
[ "$failures" -eq 0 ]
