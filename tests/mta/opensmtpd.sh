# SPDX-License-Identifier: MIT
# OpenSMTPD: a private smtpd with its own smtpd.conf, listening on
# 127.0.0.1:2528, its alias table file:$D/aliases compiled by makemap.
# Its "sendmail -bi" always rebuilds /etc/aliases, so the rebuild here is
# the shipped rebuild-opensmtpd: makemap on our file, then a reload of the
# running daemon's table.
PACKAGE=opensmtpd
SMTP_PORT=2528
DELIVERING_FORMS="bar-inside"
# makemap refuses a file that a reader holds locked: the shipped rebuild
# waits it out.
LOCKED_REBUILD_CHECK=yes
LOCKED_REBUILD_LOCK=-x
LOCKED_REBUILD_WAITS=yes
# Many rebuilds at once each wait for the others' makemap.
CONCURRENT_CHECK=yes
# The rebuild has the running smtpd load the table again.
REFUSES_REMOVED_AT_RCPT=yes

agent_install() { DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends opensmtpd; }
agent_version() { dpkg-query -W -f='${Version}' opensmtpd; }
AGENT_SETTINGS=(-DALIAS_PIPE_FORM=bar-inside -DSENDMAIL_CMD=/usr/local/lib/alias-wrapper/rebuild-opensmtpd)
WRONG_SETTINGS=(-DALIAS_PIPE_FORM=bar-inside -DSENDMAIL_CMD=/usr/sbin/sendmail)
WRONG_WARNING="alias-wrapper: OpenSMTPD is installed, and its own sendmail -bi always rebuilds /etc/aliases and tells no running smtpd: set -DSENDMAIL_CMD=/usr/local/lib/alias-wrapper/rebuild-opensmtpd"

write_rebuild() {
  mkdir -p "$D/os"
  cat > "$D/os/smtpd.conf" <<CONF
table aliases file:$D/aliases
listen on 127.0.0.1 port $SMTP_PORT
action "local" mbox alias <aliases>
match from any for domain "localhost" action "local"
CONF
  # The rebuild command the project ships for OpenSMTPD, made by the build
  # for this sandbox's alias file.
  install -m 755 "$(dirname "$BUILD")/rebuild-opensmtpd" "$D/rebuild"
}
rebuild_by_hand() { "$D/rebuild" -bi; }
# The table as Debian's smtpd.conf names it.
point_config_elsewhere() { sed -i "s|^table aliases .*|table aliases file:/etc/aliases|" "$D/os/smtpd.conf"; }

# The compiled table, as makemap dumps it: "key value".
resolve() {
  local key; key=$(tr 'A-Z' 'a-z' <<<"$1")
  /usr/sbin/makemap -U "$D/aliases.db" 2>/dev/null | awk -v k="$key" '$1 == k { $1 = ""; print substr($0, 2) }'
}
resolves() { [ -n "$(resolve "$1")" ]; }
# Debian's smtpd.conf reads file:/etc/aliases itself: the table smtpd
# loads with that configuration (its -T tables dump), as the daemon would;
# listening elsewhere than the daemon the package started.
debian_resolve() {
  local key; key=$(tr 'A-Z' 'a-z' <<<"$1")
  sed "s/^listen on .*/listen on 127.0.0.1 port $((SMTP_PORT + 2))/" /etc/smtpd.conf > "$D/debian-smtpd.conf"
  unshare --uts sh -c 'hostname lab.localdomain; exec timeout 5 /usr/sbin/smtpd -d -v -T tables -f "$0"' \
    "$D/debian-smtpd.conf" 2>&1 |
    awk -v k="\"$key\"" '/^TABLE "aliases"/ { p = 1; next } /^TABLE / { p = 0 } p && index($0, "\t" k " -> ") == 1'
}
debian_rebuild() { makemap -t aliases /etc/aliases; }
# The README's command for the test mail, with a qualified host name as
# for the table dump above; its sendmail hands the mail to that smtpd.
# The init script returns before smtpd takes mail: its control socket is
# waited for, as the administrator would wait a moment.
debian_start() {
  unshare --uts sh -c 'hostname lab.localdomain; exec /etc/init.d/opensmtpd start' || return
  local i
  for i in $(seq 1 40); do smtpctl show status > /dev/null 2>&1 && return 0; sleep 0.25; done
  return 1
}
debian_stop() { /etc/init.d/opensmtpd stop; }
debian_diagnose() { smtpctl show queue; }
# defined_keys <dir>: the keys of the table makemap compiles from each
# case alone (a file makemap refuses, "invalid entry", defines nothing),
# and of the table smtpd itself loads from a file (loaded_keys). In a UTS
# namespace with a qualified host name: with an unqualified one, one
# makemap in fifty or so waits 5 s for the resolver.
defined_keys() {
  makemap_keys "$1"
  loaded_keys "$1"
}

# The keys of the table that smtpd loads from <dir>/all, as "smtpd -d -T
# tables" prints it: smtpd reads each line alone, so all the cases are
# read at once. A line it cannot read ("invalid map entry line N") keeps
# the whole table from loading: it is made a comment, and the rest read
# again, so that every line smtpd would read as a key is seen.
loaded_keys() {
  local conf="$1/loaded.conf" line tries=0
  cp "$1/all" "$1/loaded"
  cat > "$conf" <<CONF
table aliases file:$1/loaded
listen on 127.0.0.1 port $((SMTP_PORT + 1))
action "local" mbox alias <aliases>
match from any for domain "localhost" action "local"
CONF
  while line=$(unshare --uts sh -c 'hostname lab.localdomain; exec /usr/sbin/smtpd -n -f "$0"' "$conf" 2>&1 |
      sed -n 's/.*invalid map entry line \([0-9]*\)$/\1/p' | head -n 1) && [ -n "$line" ] && [ "$tries" -lt 4000 ]; do
    sed -i "${line}s/^/#/" "$1/loaded"
    tries=$((tries + 1))
  done
  # The daemon's processes print at once: the table's lines are those that
  # begin with a tab and a quote, between its heading and the next table's.
  unshare --uts sh -c 'hostname lab.localdomain; exec timeout 5 /usr/sbin/smtpd -d -v -T tables -f "$0"' "$conf" 2>&1 |
    awk '/^TABLE "aliases"/ { p = 1; next } /^TABLE / { p = 0 }
         p && /^\t"/ { i = index($0, "\" -> \""); print substr($0, 3, i - 3) }'
}

makemap_keys() {
  unshare --uts bash -c '
    hostname lab.localdomain
    n=0
    while read -r name; do
      { printf "postmaster: root\n"; cat "$1/$n"; } > "$1/one"
      rm -f "$1/one.db"
      /usr/sbin/makemap -t aliases -o "$1/one.db" "$1/one" < /dev/null > /dev/null 2>&1 &&
        /usr/sbin/makemap -U "$1/one.db" < /dev/null 2>/dev/null | cut -f1
      n=$((n + 1))
    done < "$1/names"' sh "$1"
}

agent_start() {
  smtpd -n -f "$D/os/smtpd.conf" > "$D/os/check.log" 2>&1 || { cat "$D/os/check.log"; return 1; }
  smtpd -d -v -f "$D/os/smtpd.conf" > "$D/os/smtpd.log" 2>&1 &
  echo $! > "$D/os/smtpd.pid"
  wait_for_port "$SMTP_PORT"
}
agent_stop() { [ -f "$D/os/smtpd.pid" ] && kill "$(cat "$D/os/smtpd.pid")"; rm -f "$D/os/smtpd.pid"; sleep 1; }
agent_diagnose() { tail -n 20 "$D/os/smtpd.log" | sed 's/^/  smtpd: /'; }
failure_for() { grep -F "mda delivery" "$D/os/smtpd.log" | grep -F "$1@localhost" | tail -n 1; }
