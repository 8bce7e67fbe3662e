# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the tests that install Debian packages (the agents' tests, the
# benchmark's postfix): the packages, accounts and files a package leaves
# behind when purged (the packages it brought, Debian-exim, postfix, smmsp,
# opensmtpd, /etc/mailname, /etc/aliases) are noted before the install and
# put back after the purge, and what could not be is said.
#   note_machine <dir>              notes the machine in <dir>
#   restore_machine <dir> <who>     puts it back; prints MEASURED lines for
#                                   what the system keeps, FAIL lines for
#                                   what is left; fails if anything is

MACHINE_FILES=(/etc/mailname /etc/aliases /etc/aliases.db)

installed_packages() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 ~ /^.i/ {print $2}' | sort; }

note_machine() {
  local before=$1 file
  installed_packages > "$before/packages"
  cp -p /etc/passwd /etc/group "$before/"
  for file in "${MACHINE_FILES[@]}"; do
    if [ -e "$file" ]; then cp -p "$file" "$before/$(basename "$file")"; fi
  done
}

restore_machine() {
  local before=$1 who=$2 left=0 brought removable kept in_use lost name file
  # What came with the package goes too, but for what apt keeps for the
  # system's sake (e2fsprogs and cron, which a minimal Debian lacks and
  # postfix and exim need, are marked important): marked automatic, so
  # that apt says which can go.
  brought=$(comm -13 "$before/packages" <(installed_packages))
  if [ -n "$brought" ]; then
    # shellcheck disable=SC2086 # one package name a word
    apt-mark auto $brought > /dev/null
    removable=$(comm -12 <(echo "$brought") \
      <(apt-get -s autoremove --purge 2> /dev/null | awk '$1 == "Purg" {print $2}' | sort))
    # shellcheck disable=SC2086
    if [ -n "$removable" ] && ! apt-get purge -y $removable > /dev/null 2>&1; then
      echo "FAIL: $who: cannot purge what it brought: ${removable//$'\n'/ }"
      left=1
    fi
  fi
  kept=$(comm -13 "$before/packages" <(installed_packages))
  [ -z "$kept" ] || echo "MEASURED: $who: kept, as the system needs them: ${kept//$'\n'/ }"
  # Accounts that a kept package still names in dpkg's overrides stay.
  in_use=$(dpkg-statoverride --list | awk '{print $2; print $3}' | sort -u)
  for name in $(comm -13 <(cut -d: -f1 "$before/passwd" | sort) <(cut -d: -f1 /etc/passwd | sort)); do
    grep -qxF "$name" <<<"$in_use" || userdel "$name"
  done
  for name in $(comm -13 <(cut -d: -f1 "$before/group" | sort) <(cut -d: -f1 /etc/group | sort)); do
    grep -qxF "$name" <<<"$in_use" || groupdel "$name"
  done
  for file in "${MACHINE_FILES[@]}"; do
    if [ -e "$before/$(basename "$file")" ]; then cp -p "$before/$(basename "$file")" "$file"; else rm -f "$file"; fi
  done

  for file in passwd group; do
    for name in $(comm -13 <(cut -d: -f1 "$before/$file" | sort) <(cut -d: -f1 "/etc/$file" | sort)); do
      if grep -qxF "$name" <<<"$in_use"; then
        echo "MEASURED: $who: $name kept in /etc/$file, as a kept package names it"
      else
        echo "FAIL: $who: $name is left in /etc/$file"
        left=1
      fi
    done
    lost=$(comm -23 <(sort "$before/$file") <(sort "/etc/$file"))
    if [ -n "$lost" ]; then
      echo "FAIL: $who: /etc/$file lost or changed lines: ${lost//$'\n'/ }"
      left=1
    fi
  done
  for file in "${MACHINE_FILES[@]}"; do
    if [ -e "$before/$(basename "$file")" ]; then
      cmp -s "$before/$(basename "$file")" "$file" || { echo "FAIL: $who: $file differs from before"; left=1; }
    elif [ -e "$file" ]; then
      echo "FAIL: $who: $file is left"
      left=1
    fi
  done
  rm -rf "$before"
  return $left
}
