#!/bin/bash
# SPDX-License-Identifier: MIT
# The build's settings: good values reach the generated header exactly;
# bad ones stop the configure step with a message that names the setting
# and its rule.
#   build_settings_test.sh <cmake> <source dir> <scratch dir>
set -u
cmake=$1 source=$2 scratch=$3
rm -rf "$scratch" && mkdir -p "$scratch"
failures=0

# Every setting given, so that each case depends on its own values only.
configure() {
  "$cmake" -S "$source" -B "$scratch/build" -DBUILD_TESTING=OFF \
    -DLIST_ACCOUNT=no-such-account-here -DLEGAL_PARENT_UID=1001 -DLEGAL_PARENT_GID=1002 \
    -DSENDMAIL_CMD=/usr/sbin/sendmail -DALIAS_FILE=/etc/aliases \
    -DWRAPPER=/home/corvane/corvane/mail/wrapper -DALIAS_PIPE_FORM=bar-outside -DLOCK_TIMEOUT=60 -DREBUILD_TIMEOUT=300 \
    -DRECIPIENT_DELIMITER= -DSENDMAIL_CF="$scratch/absent/sendmail.cf" -DSMTPD_CONF="$scratch/absent/smtpd.conf" \
    "$@" 2>&1
}

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Refused: the arguments, then the message (CMake rewraps it; compared
# with runs of white space made one space).
refused() {
  local expected=$1; shift
  local output status
  output=$(configure "$@"); status=$?
  local flat; flat=$(printf '%s' "$output" | tr -s ' \n' '  ')
  if [ $status -eq 0 ]; then
    fail "configure accepted $*"
  elif [[ "$flat" != *"$expected"* ]]; then
    fail "configure $*: expected \"$expected\", got: $output"
  fi
}

id_rule="it must be a decimal number below 4294967295"
for bad in abc -1 1.5 4294967295 4294967296 99999999999 " 7"; do
  refused "LEGAL_PARENT_UID = \"$bad\" is refused: $id_rule" "-DLEGAL_PARENT_UID=$bad"
  refused "LEGAL_PARENT_GID = \"$bad\" is refused: $id_rule" "-DLEGAL_PARENT_GID=$bad"
done
for setting in SENDMAIL_CMD ALIAS_FILE WRAPPER; do
  refused "$setting = \"relative/path\" is refused: it must be an absolute path" "-D$setting=relative/path"
  refused "$setting = \"\" is refused: it must be an absolute path" "-D$setting="
done
refused "ALIAS_FILE = \"/etc/ali"$'\t'"ases\" is refused: it must hold no control character" \
  "-DALIAS_FILE=/etc/ali"$'\t'"ases"
wrapper_rule="it must be printable ASCII with no space, tab, double quote or backslash"
for bad in "/opt/my wrapper" "/opt/a"$'\t'"b" '/opt/a"b' '/opt/a\b' "/opt/caf"$'\xc3\xa9'; do
  refused "is refused: $wrapper_rule" "-DWRAPPER=$bad"
done
# 241 bytes: the -admin alias's pipe command would pass 255 bytes even for
# a one-byte name.
long_wrapper=/$(printf 'w%.0s' $(seq 1 240))
refused "WRAPPER = \"$long_wrapper\" is refused: it is 241 bytes long, and may be at most 240, so that the pipe command of a list's -admin alias stays within the 255 bytes that sendmail takes" \
  "-DWRAPPER=$long_wrapper"
refused "ALIAS_PIPE_FORM = \"sideways\" is refused: it must be bar-outside or bar-inside" -DALIAS_PIPE_FORM=sideways
for bad in 0 3601 abc -5 1.5 ""; do
  refused "LOCK_TIMEOUT = \"$bad\" is refused: it must be a whole number of seconds from 1 to 3600" "-DLOCK_TIMEOUT=$bad"
done
for bad in 0 86401 abc -5 ""; do
  refused "REBUILD_TIMEOUT = \"$bad\" is refused: it must be a whole number of seconds from 1 to 86400" "-DREBUILD_TIMEOUT=$bad"
done
delimiter_rule="it must be printable ASCII with no space, double quote or backslash, each byte one delimiter"
for bad in "+ -" '+"' '\' "+"$'\t'"-" "-"$'\xc3\xa9'; do
  refused "is refused: $delimiter_rule" "-DRECIPIENT_DELIMITER=$bad"
done
refused "LEGAL_PARENT_UID is not set and the list account \"no-such-account-here\" does not exist on this machine. Name the list system's account with -DLIST_ACCOUNT=<name>, or give both IDs: -DLEGAL_PARENT_UID=<uid> -DLEGAL_PARENT_GID=<gid>." \
  -DLEGAL_PARENT_UID=

# The agents' configurations against the settings, at configure time: a
# warning that names the setting to use, or none.
warns() {
  local expected=$1; shift
  local flat; flat=$(configure "$@" | tr -s ' \n' '  ')
  [[ "$flat" == *"$expected"* ]] || fail "configure $*: no warning \"$expected\": $flat"
}
warns_not() {
  local unexpected=$1; shift
  local flat; flat=$(configure "$@" | tr -s ' \n' '  ')
  [[ "$flat" != *"$unexpected"* ]] || fail "configure $*: a warning \"$unexpected\": $flat"
}
mkdir -p "$scratch/agents"
printf 'O Timeout.queuereturn=5d\nO AliasFile=/etc/mail/aliases\n' > "$scratch/agents/sendmail.cf"
printf 'table aliases file:/etc/aliases\nlisten on localhost\n' > "$scratch/agents/smtpd.conf"
touch "$scratch/agents/rebuild"; chmod 755 "$scratch/agents/rebuild"
sendmail_cf=-DSENDMAIL_CF="$scratch/agents/sendmail.cf" smtpd_conf=-DSMTPD_CONF="$scratch/agents/smtpd.conf"
warns "alias-wrapper: sendmail ($scratch/agents/sendmail.cf) reads its aliases from /etc/mail/aliases, not from ALIAS_FILE = /etc/aliases: it would never read the database rebuilt from it. Set -DALIAS_FILE=/etc/mail/aliases and -DSENDMAIL_CMD=/usr/local/lib/alias-wrapper/rebuild-sendmail" \
  "$sendmail_cf"
warns_not "reads its aliases from" "$sendmail_cf" -DALIAS_FILE=/etc/mail/aliases
warns "alias-wrapper: OpenSMTPD ($scratch/agents/smtpd.conf) reads its table aliases from file:/etc/aliases, not from ALIAS_FILE = /etc/mail/aliases: set -DALIAS_FILE to that file" \
  "$smtpd_conf" -DALIAS_FILE=/etc/mail/aliases
warns "alias-wrapper: OpenSMTPD is installed, and its own sendmail -bi always rebuilds /etc/aliases and tells no running smtpd: set -DSENDMAIL_CMD=/usr/local/lib/alias-wrapper/rebuild-opensmtpd" \
  "$smtpd_conf"
warns_not "OpenSMTPD" "$smtpd_conf" -DSENDMAIL_CMD=/usr/local/lib/alias-wrapper/rebuild-opensmtpd
warns "alias-wrapper: SENDMAIL_CMD = /usr/lib/alias-wrapper/rebuild-opensmtpd does not exist, and this install puts the shipped rebuild commands in /usr/local/lib/alias-wrapper: set -DSENDMAIL_CMD=/usr/local/lib/alias-wrapper/rebuild-opensmtpd, or install with --prefix /usr" \
  -DSENDMAIL_CMD=/usr/lib/alias-wrapper/rebuild-opensmtpd
warns_not "SENDMAIL_CMD =" -DSENDMAIL_CMD=/usr/lib/alias-wrapper/rebuild-opensmtpd -DCMAKE_INSTALL_PREFIX=/usr
warns "alias-wrapper: SENDMAIL_CMD = $scratch/agents/none does not exist on this machine" -DSENDMAIL_CMD="$scratch/agents/none"
warns_not "SENDMAIL_CMD =" -DSENDMAIL_CMD="$scratch/agents/rebuild"
warns_not "SENDMAIL_CMD =" -DSENDMAIL_CMD="$scratch/agents/none" -DALIAS_WRAPPER_CHECK_AGENT=OFF

# Accepted: the header holds the values as given, the IDs normalised.
check_header() {
  local label=$1 expected=$2
  local header="$scratch/build/alias-wrapper.generated/settings.h"
  local got; got=$(grep -E '^inline constexpr' "$header")
  [ "$got" = "$expected" ] || fail "$label: generated settings are
$got
expected
$expected"
}
output=$(configure -DLEGAL_PARENT_UID=0042 -DLEGAL_PARENT_GID=4294967294 -DALIAS_FILE='/etc/mail/"odd"\aliases' \
  -DSENDMAIL_CMD=/usr/lib/sendmail -DWRAPPER='/srv/lists/mail/wrapper~1' -DALIAS_PIPE_FORM=bar-inside -DLOCK_TIMEOUT=0090 -DREBUILD_TIMEOUT=86400 \
  -DRECIPIENT_DELIMITER='+-.') ||
  fail "configure refused good settings: $output"
check_header "site settings" 'inline constexpr std::uint32_t LEGAL_PARENT_UID = 42U;
inline constexpr std::uint32_t LEGAL_PARENT_GID = 4294967294U;
inline constexpr std::uint32_t REMOVER_UID = 0U;
inline constexpr char SENDMAIL_CMD[] = "/usr/lib/sendmail";
inline constexpr char ALIAS_FILE[] = "/etc/mail/\"odd\"\\aliases";
inline constexpr char WRAPPER[] = "/srv/lists/mail/wrapper~1";
inline constexpr unsigned LONGEST_LIST_NAME = 216U;
inline constexpr bool ALIAS_PIPE_BAR_INSIDE_QUOTES = true;
inline constexpr unsigned LOCK_TIMEOUT = 90U;
inline constexpr unsigned REBUILD_TIMEOUT = 86400U;
inline constexpr char RECIPIENT_DELIMITER[] = "+-.";'

# The IDs of the list account, looked up when they are not given.
output=$(configure -DLIST_ACCOUNT=root -DLEGAL_PARENT_UID= -DLEGAL_PARENT_GID=) ||
  fail "configure with LIST_ACCOUNT=root failed: $output"
check_header "account lookup" 'inline constexpr std::uint32_t LEGAL_PARENT_UID = 0U;
inline constexpr std::uint32_t LEGAL_PARENT_GID = 0U;
inline constexpr std::uint32_t REMOVER_UID = 0U;
inline constexpr char SENDMAIL_CMD[] = "/usr/sbin/sendmail";
inline constexpr char ALIAS_FILE[] = "/etc/aliases";
inline constexpr char WRAPPER[] = "/home/corvane/corvane/mail/wrapper";
inline constexpr unsigned LONGEST_LIST_NAME = 207U;
inline constexpr bool ALIAS_PIPE_BAR_INSIDE_QUOTES = false;
inline constexpr unsigned LOCK_TIMEOUT = 60U;
inline constexpr unsigned REBUILD_TIMEOUT = 300U;
inline constexpr char RECIPIENT_DELIMITER[] = "";'

# The longest wrapper leaves one byte for a name, the shortest 239.
for pair in "$(printf '%240s' | tr ' ' w | sed 's|^w|/|'):1" "/w:239"; do
  output=$(configure "-DWRAPPER=${pair%:*}") || fail "configure refused WRAPPER of ${#pair} bytes: $output"
  grep -qx "inline constexpr unsigned LONGEST_LIST_NAME = ${pair##*:}U;" "$scratch/build/alias-wrapper.generated/settings.h" ||
    fail "WRAPPER ${pair:0:20}...: LONGEST_LIST_NAME is not ${pair##*:}"
done

# WRAPPER left at its default is accepted, with a warning that says so;
# a site's own wrapper gives none.
output=$(configure -DLIST_ACCOUNT=root -DLEGAL_PARENT_UID= -DLEGAL_PARENT_GID=)
flat=$(printf '%s' "$output" | tr -s ' \n' '  ')
[[ "$flat" == *"CMake Warning"*"alias-wrapper: WRAPPER is left at its default, /home/corvane/corvane/mail/wrapper: every list's aliases will pipe into that program."* ]] ||
  fail "no warning for the default WRAPPER: $output"
output=$(configure -DWRAPPER=/srv/lists/mail/wrapper)
[[ "$output" != *"WRAPPER is left at its default"* ]] || fail "a warning for a site's own WRAPPER: $output"

[ $failures -eq 0 ] && echo "all build setting cases passed"
exit $((failures > 0))
