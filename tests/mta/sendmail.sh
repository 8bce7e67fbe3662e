# SPDX-License-Identifier: MIT
# sendmail: the machine's sendmail with its Debian configuration, pointed
# at our alias file with -oA, its queue in $D/sm, a daemon on
# 127.0.0.1:2526. Each start runs in a private UTS namespace with a
# qualified host name, which spares the 60-second wait that an unqualified
# one costs, without touching /etc/hosts.
PACKAGE=sendmail-bin
FILE_SIZE_CHECK=yes
LOCKED_REBUILD_CHECK=yes
SMTP_PORT=2526

agent_install() { DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends sendmail-bin; }
AGENT_SETTINGS=(-DALIAS_FILE=/etc/mail/aliases -DSENDMAIL_CMD=/usr/local/lib/alias-wrapper/rebuild-sendmail)
WRONG_SETTINGS=(-DALIAS_FILE=/etc/aliases -DSENDMAIL_CMD=/usr/local/lib/alias-wrapper/rebuild-sendmail)
WRONG_WARNING="alias-wrapper: sendmail (/etc/mail/sendmail.cf) reads its aliases from /etc/mail/aliases, not from ALIAS_FILE = /etc/aliases: it would never read the database rebuilt from it. Set -DALIAS_FILE=/etc/mail/aliases"
agent_version() { /usr/sbin/sendmail -d0.1 -bt </dev/null 2>/dev/null | sed -n 's/^Version //p' | head -n 1; }
# sendmail-bin brings sendmail-base and sendmail-cf; purging it alone
# leaves them installed.
agent_purge() { apt-get purge -y sendmail-bin sendmail-base sendmail-cf; }

sm() {
  unshare --uts sh -c 'hostname lab.localdomain; exec /usr/sbin/sendmail "$@"' sh \
    -Am "-oA$D/aliases" "-oQ$D/sm/mqueue" "$@"
}

write_rebuild() {
  mkdir -p "$D/sm/mqueue"
  chmod 700 "$D/sm/mqueue"
  # The real rebuild: the shipped rebuild-sendmail (sendmail -bi on our
  # file, again while it is locked), which alias-wrapper starts in its
  # place, as root, with a clean environment; in a UTS namespace of its
  # own, for the host name.
  install -m 755 "$(dirname "$BUILD")/rebuild-sendmail" "$D/rebuild-sendmail"
  # The configuration it checks (the build's SENDMAIL_CF): Debian's, but
  # for the alias file, which -oA gives the private instance.
  sed "s|^O AliasFile=.*|O AliasFile=$D/aliases|" /etc/mail/sendmail.cf > "$D/sm/sendmail.cf"
  cat > "$D/rebuild" <<SCRIPT
#!/bin/sh
exec unshare --uts sh -c 'hostname lab.localdomain; exec "\$0" "\$@"' "$D/rebuild-sendmail" "\$@"
SCRIPT
  chmod 755 "$D/rebuild"
}
rebuild_by_hand() { "$D/rebuild" -bi; }
# The configuration as Debian installs it, naming /etc/mail/aliases.
point_config_elsewhere() { cp /etc/mail/sendmail.cf "$D/sm/sendmail.cf"; }

resolve() { sm -bv "$1" 2>&1; }
# Debian's own sendmail.cf, which reads /etc/mail/aliases.db.
debian_resolve() { unshare --uts sh -c 'hostname lab.localdomain; exec /usr/sbin/sendmail -bv "$0"' "$1"; }
debian_rebuild() { unshare --uts sh -c 'hostname lab.localdomain; exec /usr/sbin/sendmail -bi'; }
# The README's command for the test mail; the mail submitted as the
# README's is, through the submission program to the daemon.
debian_start() { unshare --uts sh -c 'hostname lab.localdomain; exec /etc/init.d/sendmail start'; }
debian_stop() { unshare --uts sh -c 'hostname lab.localdomain; exec /etc/init.d/sendmail stop'; }
debian_submit() { timeout 60 unshare --uts sh -c 'hostname lab.localdomain; exec /usr/sbin/sendmail -oi "$0"' "$1"; }
debian_diagnose() { mailq; }
# The build's SENDMAIL_CMD: the shipped rebuild-sendmail, with a qualified
# host name (an unqualified one costs sendmail a minute).
debian_rebuild_command() {
  cat > "$D/rebuild" <<SCRIPT
#!/bin/sh
exec unshare --uts sh -c 'hostname lab.localdomain; exec "\$0" "\$@"' "$(dirname "$BUILD")/rebuild-sendmail" "\$@"
SCRIPT
  chmod 755 "$D/rebuild"
}
resolves() { resolve "$1" | grep -q "deliverable"; }
# defined_keys <dir>: the keys of the database sendmail -bi builds from
# <dir>/all (each left-hand side parsed as an address first).
defined_keys() {
  unshare --uts sh -c 'hostname lab.localdomain; exec /usr/sbin/sendmail -Am "-oA$0" -bi' "$1/all" > /dev/null 2>&1
  /usr/sbin/makemap -u hash "$1/all.db" 2>/dev/null | cut -f1
}

agent_start() {
  sm -bd "-ODaemonPortOptions=Name=lab,Addr=127.0.0.1,Port=$SMTP_PORT" "-OPidFile=$D/sm/pid" -OQueueLA=99 \
     -ORefuseLA=99 || return 1
  wait_for_port "$SMTP_PORT"
}
agent_stop() { [ -f "$D/sm/pid" ] && kill "$(head -n 1 "$D/sm/pid")"; sleep 1; }
agent_diagnose() {
  ls -la "$D/sm/mqueue" | sed 's/^/  queue: /'
  grep -h sendmail /var/log/mail.log 2>/dev/null | tail -n 10 | sed 's/^/  log: /'
}
