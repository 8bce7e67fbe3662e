# SPDX-License-Identifier: MIT
# postfix: a private instance in $D/pf with its own main.cf and
# master.cf, listening on 127.0.0.1:2525, its alias database hash:$D/aliases.
PACKAGE=postfix
FILE_SIZE_CHECK=yes
SMTP_PORT=2525

agent_install() {
  echo "postfix postfix/main_mailer_type select Local only" | debconf-set-selections
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends postfix
}
agent_version() { postconf -h mail_version; }
AGENT_SETTINGS=(-DALIAS_FILE=/etc/aliases -DSENDMAIL_CMD=/usr/sbin/sendmail)
WRONG_SETTINGS=(-DALIAS_FILE=/etc/mail/aliases -DSENDMAIL_CMD=/usr/sbin/sendmail)
WRONG_WARNING="alias-wrapper: postfix's alias_database is hash:/etc/aliases, not ALIAS_FILE = /etc/mail/aliases: newaliases would never rebuild it. Set -DALIAS_FILE=/etc/aliases"
# The benchmark's run on 30,000 lists against postalias of the same file,
# which the benchmark itself measures only where postfix is installed.
agent_measure() {
  local output status
  output=$(bash "$MTA_DIR/../../bench/run.sh" --postalias-only 2>&1)
  status=$?
  measured "postfix: the benchmark against postalias: $(grep -F 'postalias' <<<"$output" | tr '\n' ' ')"
  [ "$status" -eq 0 ] || fail "postfix: the benchmark against postalias: status $status: $output"
}

# With recipient_delimiter = -, postfix delivers mail for staff-x, which
# no alias names, to staff: the agent shows it, then a build for that
# delimiter refuses the list staff-x and registers sales-x, whose part
# before the delimiter is free, and whose mail then reaches the wrapper.
agent_checks() {
  FORM=bar-outside BUILD=$1 D=$2
  WRAPPER="$D/wrapper"
  echo "=== $AGENT, recipient delimiter -"
  reset_sandbox
  write_rebuild
  echo "recipient_delimiter = -" >> "$D/pf/etc/main.cf"
  printf 'staff: %s/deliveries/staff.mbox\n' "$D" >> "$D/aliases"
  rebuild_by_hand > /dev/null 2>&1 || { fail "postfix: recipient delimiter: the rebuild by hand failed"; return; }
  agent_start || { fail "postfix: recipient delimiter: the private instance did not start"; return; }
  local token="t$RANDOM$RANDOM"
  /usr/bin/python3 "$MTA_DIR/send.py" "$SMTP_PORT" "$token" staff-x@localhost | sed 's/^/  smtp: /'
  if wait_for_deliveries 1 && grep -q -F "token $token for staff-x@localhost" "$D/deliveries/staff.mbox" 2>/dev/null; then
    pass "postfix: with recipient_delimiter = -, mail for staff-x reaches staff"
  else
    fail "postfix: with recipient_delimiter = -, mail for staff-x did not reach staff"
    agent_diagnose
  fi
  cp "$D/aliases" "$D/before"
  run_as_list_account staff-x
  local expected="alias-wrapper: \"staff-x\": the address \"staff-x\" already receives mail here (through the recipient delimiter, \"staff\": an alias in $D/aliases, line 2)"
  if [ "$RUN_STATUS" -eq 73 ] && [ "$RUN_ERR" = "$expected" ] && cmp -s "$D/aliases" "$D/before"; then
    pass "postfix: the list staff-x is refused, staff's mail stays staff's"
  else
    fail "postfix: the list staff-x: status $RUN_STATUS: $RUN_OUT $RUN_ERR"
  fi
  # The running smtpd tells a rebuilt table by its time stamp, in whole
  # seconds: a rebuild within the second it opened the table goes unseen.
  sleep 1
  run_as_list_account sales-x
  [ "$RUN_STATUS" -eq 0 ] || fail "postfix: the list sales-x: status $RUN_STATUS: $RUN_OUT $RUN_ERR"
  rm -f "$D/deliveries/staff.mbox"
  token="t$RANDOM$RANDOM"
  /usr/bin/python3 "$MTA_DIR/send.py" "$SMTP_PORT" "$token" sales-x@localhost sales-x-admin@localhost \
    sales-x-request@localhost | sed 's/^/  smtp: /'
  wait_for_deliveries 3 || { fail "postfix: sales-x: only $(ls "$D/deliveries" | wc -l) of 3 deliveries arrived"; agent_diagnose; }
  check_deliveries "$token" sales-x
  agent_stop
}

write_rebuild() {
  local conf="$D/pf/etc"
  mkdir -p "$conf" "$D/pf/spool" "$D/pf/data"
  chown postfix "$D/pf/data"
  cat > "$conf/main.cf" <<CF
compatibility_level = 3.6
queue_directory = $D/pf/spool
data_directory = $D/pf/data
myhostname = lab.localdomain
mydestination = localhost
inet_interfaces = loopback-only
inet_protocols = ipv4
alias_maps = hash:$D/aliases
alias_database = hash:$D/aliases
default_transport = error
maillog_file = $D/pf/maillog
maillog_file_prefixes = /var, $D
CF
  cat > "$conf/master.cf" <<CF
127.0.0.1:$SMTP_PORT inet n - n - - smtpd
pickup    unix  n - n 60   1 pickup
cleanup   unix  n - n -    0 cleanup
qmgr      unix  n - n 300  1 qmgr
rewrite   unix  - - n -    - trivial-rewrite
bounce    unix  - - n -    0 bounce
defer     unix  - - n -    0 bounce
trace     unix  - - n -    0 bounce
verify    unix  - - n -    1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n -    - proxymap
showq     unix  n - n -    - showq
error     unix  - - n -    - error
retry     unix  - - n -    - error
discard   unix  - - n -    - discard
local     unix  - n n -    - local
anvil     unix  - - n -    1 anvil
scache    unix  - - n -    1 scache
postlog   unix-dgram n - n - 1 postlogd
CF
  # The real rebuild, for this instance: alias-wrapper hands it a clean
  # environment, so the configuration directory is named here.
  cat > "$D/rebuild" <<SCRIPT
#!/bin/sh
exec /usr/sbin/sendmail -C $conf "\$@"
SCRIPT
  chmod 755 "$D/rebuild"
}
rebuild_by_hand() { "$D/rebuild" -bi; }

# Debian's own: postalias on /etc/aliases, as newaliases builds it.
debian_resolve() { postalias -q "$1" hash:/etc/aliases; }
debian_rebuild() { newaliases; }
# The README's command for the test mail (unless the package started it).
debian_start() { postfix status > /dev/null 2>&1 || postfix start; }
debian_stop() { postfix stop; }
debian_diagnose() { postqueue -p; }
resolve() { postalias -c "$D/pf/etc" -q "$(tr 'A-Z' 'a-z' <<<"$1")" "hash:$D/aliases"; }
resolves() { resolve "$1" >/dev/null 2>&1; }
# defined_keys <dir>: the keys postalias reads in <dir>/all, of the three
# addresses of each list in <dir>/names (folded as postfix folds them).
defined_keys() {
  postalias -c "$D/pf/etc" "hash:$1/all" > /dev/null 2>&1
  sed 's/.*/&\n&-admin\n&-request/' "$1/names" | postalias -c "$D/pf/etc" -q - "hash:$1/all" 2>/dev/null |
    cut -f1 | sed 's/:$//'
}

agent_start() {
  script -qc "postfix -c $D/pf/etc check && postfix -c $D/pf/etc start" /dev/null && wait_for_port "$SMTP_PORT"
}
agent_stop() { script -qc "postfix -c $D/pf/etc stop" /dev/null >/dev/null; }
agent_diagnose() { tail -n 20 "$D/pf/maillog" | sed 's/^/  maillog: /'; }
