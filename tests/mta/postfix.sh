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
# The benchmark's run on 30,000 lists against postalias of the same file,
# which the benchmark itself measures only where postfix is installed.
agent_measure() {
  local output status
  output=$(bash "$MTA_DIR/../../bench/run.sh" --postalias-only 2>&1)
  status=$?
  measured "postfix: the benchmark against postalias: $(grep -F 'postalias' <<<"$output" | tr '\n' ' ')"
  [ "$status" -eq 0 ] || fail "postfix: the benchmark against postalias: status $status: $output"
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
