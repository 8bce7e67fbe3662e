# SPDX-License-Identifier: MIT
# Shared by the agent scripts: a private sandbox for one pipe form, the
# recording mail wrapper, alias-wrapper installed set-user-ID root and run
# as the list account, and the checks. Sourced, not run.
#
# The caller sets: BUILD (the test build of alias-wrapper for the form),
# D (its sandbox, where its settings point), FORM (bar-outside or
# bar-inside), LIST_UID, LIST_GID.

failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
note() { echo "  $*"; }
# Measured facts, one per line, for the compatibility table.
measured() { echo "MEASURED: $*"; }

# The last name is the longest the build takes, set for the sandbox's
# wrapper path in run_form. sendmail takes no address of more than 255
# bytes: neither an alias name, which fails its rebuild, nor the quoted
# pipe command, which fails the delivery; the longest name keeps
# |"W mailowner L" at 255.
NAMES=(test BigList a.b-c_d)

NOTICE="Rebuilding alias database..."

# A fresh sandbox, every directory 755 down from /, since the agents run
# the wrapper as an unprivileged user.
reset_sandbox() {
  rm -rf "$D"
  mkdir -p "$D/bin" "$D/deliveries"
  chmod 755 "$D" "$D/bin"
  chmod 1777 "$D/deliveries"
  printf 'postmaster: root\n' > "$D/aliases"
  chmod 644 "$D/aliases"
  # The wrapper writes down its argument vector, who ran it, and the
  # message, one file a delivery.
  cat > "$WRAPPER" <<SCRIPT
#!/bin/sh
out="$D/deliveries/\$\$.\$(date +%s%N)"
{ for arg in "\$0" "\$@"; do printf 'arg %s\n' "\$arg"; done
  printf 'user %s\n\n' "\$(id -un)"; cat; } > "\$out.part" && mv "\$out.part" "\$out"
SCRIPT
  chmod 755 "$WRAPPER"
  install -o root -g root -m 4755 "$BUILD" "$D/bin/alias-wrapper"
}

# The block, as alias-wrapper writes it in this form.
expected_block() {
  local l=$1 open
  if [ "$FORM" = bar-inside ]; then open=': \t"|'; else open=': \t|"'; fi
  printf "\n\n#-- %s -- mailing list aliases:\n" "$l"
  printf "%s$open%s post %s\"\n" "$l" "$WRAPPER" "$l"
  printf "%s-admin$open%s mailowner %s\"\n" "$l" "$WRAPPER" "$l"
  printf "%s-request$open%s mailcmd %s\"\n" "$l" "$WRAPPER" "$l"
  printf "# I think we don't want this one... it'll change the unix from line...\n"
  printf "#owner-%s: \t%s-admin\n#%s-owner: \t%s-admin\n\n" "$l" "$l" "$l" "$l"
}

# Runs the installed copy as the list account; the rebuild it starts is
# the agent's. Sets RUN_OUT, RUN_ERR, RUN_STATUS.
run_as_list_account() {
  RUN_OUT=$(setpriv --reuid="$LIST_UID" --regid="$LIST_GID" --clear-groups \
    "$D/bin/alias-wrapper" "$1" 2>"$D/run.err")
  RUN_STATUS=$?
  RUN_ERR=$(cat "$D/run.err")
}

# Appends every list's block through alias-wrapper; each run's rebuild
# must succeed without a word of warning or error.
add_lists() {
  local name
  cp "$D/aliases" "$D/expected"
  for name in "${NAMES[@]}"; do
    run_as_list_account "$name"
    expected_block "$name" >> "$D/expected"
    local label="${name:0:12}"
    [ "$RUN_STATUS" -eq 0 ] || fail "$AGENT $FORM: run for $label ended with status $RUN_STATUS: $RUN_OUT $RUN_ERR"
    [ -z "$RUN_ERR" ] || fail "$AGENT $FORM: run for $label wrote on standard error: $RUN_ERR"
    [ "${RUN_OUT%%$'\n'*}" = "$NOTICE" ] || fail "$AGENT $FORM: run for $label: no rebuild notice: $RUN_OUT"
    if grep -qiE 'warn|error|duplicate|fatal|locked' <<<"$RUN_OUT"; then
      fail "$AGENT $FORM: the rebuild for $label complained: $RUN_OUT"
    fi
  done
  cmp -s "$D/aliases" "$D/expected" && pass "$AGENT $FORM: the alias file holds every block, exactly" ||
    fail "$AGENT $FORM: the alias file is not the blocks appended"
  [ "$failures" -eq 0 ] && pass "$AGENT $FORM: every rebuild accepted the file with no warning"
  measured "$AGENT rebuild output: $(tr '\n' ' ' <<<"$RUN_OUT")"
}

# A byte past the longest name: refused 65, nothing written, no rebuild.
check_too_long() {
  cp "$D/aliases" "$D/before"
  run_as_list_account "${LONGEST}x"
  if [ "$RUN_STATUS" -eq 65 ] && [[ "$RUN_ERR" == *"the longest this build takes is ${#LONGEST} bytes"* ]] &&
    cmp -s "$D/aliases" "$D/before"; then
    pass "$AGENT $FORM: a name of $((${#LONGEST} + 1)) bytes is refused, the longest being ${#LONGEST}"
  else
    fail "$AGENT $FORM: a name of $((${#LONGEST} + 1)) bytes: status $RUN_STATUS: $RUN_ERR"
  fi
}

# resolve <address>: the agent's own answer for what the address becomes
# (defined by each agent's script). Each list's three addresses must give
# the pipe command; the two commented owner aliases must not resolve.
check_resolution() {
  local name word suffix l got
  for name in "${NAMES[@]}"; do
    for pair in ":post" "-admin:mailowner" "-request:mailcmd"; do
      suffix=${pair%%:*}; word=${pair#*:}
      got=$(resolve "$name$suffix")
      if [[ "$got" == *"$WRAPPER $word $name"* ]]; then
        :
      else
        fail "$AGENT $FORM: $name$suffix resolves to: $got"
      fi
    done
    for owner in "owner-$name" "$name-owner"; do
      if resolves "$owner"; then fail "$AGENT $FORM: $owner resolves: $(resolve "$owner")"; fi
    done
  done
  measured "$AGENT $FORM: test resolves to $(resolve test)"
  [ "$failures" -eq 0 ] && pass "$AGENT $FORM: every list address resolves to its pipe, owner aliases do not"
}

# wait_for_port <port>: waits up to 10 s for a listener on 127.0.0.1.
wait_for_port() {
  local i
  for i in $(seq 1 40); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.25
  done
  return 1
}

# wait_for_deliveries <count> [seconds]: waits (60 s) for that many files.
wait_for_deliveries() {
  local i
  for i in $(seq 1 $((${2:-60} * 2))); do
    [ "$(find "$D/deliveries" -type f ! -name '*.part' | wc -l)" -ge "$1" ] && return 0
    sleep 0.5
  done
  return 1
}

# check_deliveries <token> <name>...: for each list, the three deliveries
# with the right argument vectors and the messages, and none for owner-L.
check_deliveries() {
  local token=$1; shift
  local name file args
  for name in "$@"; do
    for pair in ":post" "-admin:mailowner" "-request:mailcmd"; do
      suffix=${pair%%:*}; word=${pair#*:}
      file=$(grep -l -F "token $token for $name$suffix@localhost" "$D"/deliveries/* 2>/dev/null | head -n 1)
      if [ -z "$file" ]; then
        fail "$AGENT $FORM: no delivery for $name$suffix"
        continue
      fi
      args=$(grep '^arg ' "$file")
      [ "$args" = "arg $WRAPPER"$'\n'"arg $word"$'\n'"arg $name" ] ||
        fail "$AGENT $FORM: $name$suffix ran the wrapper with: $args"
    done
    if grep -q -F "for owner-$name@localhost" "$D"/deliveries/* 2>/dev/null; then
      fail "$AGENT $FORM: mail for owner-$name reached the wrapper"
    fi
  done
  local user; user=$(sed -n 's/^user //p' "$(ls "$D"/deliveries/* | head -n 1)")
  measured "$AGENT $FORM: delivery works; the wrapper runs as $user"
  [ "$failures" -eq 0 ] && pass "$AGENT $FORM: mail for each list address reached the wrapper with its argument vector"
}

# A list added twice is one block: the second run appends nothing and
# its rebuild still works (OpenSMTPD's refuses a file with a name twice).
# Then, by hand, what the agent does with two entries for one name.
measure_duplicate() {
  cp "$D/aliases" "$D/before-twice"
  run_as_list_account test
  if [ "$RUN_STATUS" -eq 0 ] && cmp -s "$D/aliases" "$D/before-twice"; then
    pass "$AGENT $FORM: test registered twice: one block, the rebuild ran again (status 0)"
  else
    fail "$AGENT $FORM: test registered twice: status $RUN_STATUS, file changed: $(cmp "$D/aliases" "$D/before-twice")"
  fi
  printf 'test: \t"|%s second test"\n' "$WRAPPER" >> "$D/aliases"
  local got status
  rebuild_by_hand >/dev/null 2>&1
  status=$?
  got=$(resolve test)
  if [ "$status" -ne 0 ]; then
    measured "$AGENT $FORM: with two entries for test, the rebuild fails (status $status) and the old database stays"
  elif [[ "$got" == *"second"* ]]; then
    measured "$AGENT $FORM: of two entries for test, the last wins"
  elif [[ "$got" == *"post test"* ]]; then
    measured "$AGENT $FORM: of two entries for test, the first wins"
  else
    measured "$AGENT $FORM: with two entries for test, test resolves to: $got"
  fi
}

# Names that would take mail that already reaches someone are refused
# (status 73), and that mail still goes where it went.
check_refusals() {
  local name address before=()
  local addresses=(root postmaster test-admin)
  for address in "${addresses[@]}"; do before+=("$(resolve "$address")"); done
  for name in root Postmaster test-admin; do
    run_as_list_account "$name"
    [ "$RUN_STATUS" -eq 73 ] && [[ "$RUN_ERR" == *"already receives mail here"* ]] ||
      fail "$AGENT $FORM: registering $name: status $RUN_STATUS: $RUN_OUT $RUN_ERR"
  done
  local i
  for i in "${!addresses[@]}"; do
    [ "$(resolve "${addresses[$i]}")" = "${before[$i]}" ] ||
      fail "$AGENT $FORM: ${addresses[$i]} resolved to \"${before[$i]}\", now to \"$(resolve "${addresses[$i]}")\""
  done
  [ "$failures" -eq 0 ] && pass "$AGENT $FORM: root, Postmaster and test-admin refused, their mail unchanged"
}

# An existing entry for victim or victim-admin, however the agent lets its
# key be written (quoted, a comment, brackets, a CR, FF or VT before the
# colon, a domain part), keeps its address: the list victim is refused
# (73), the file is unchanged, and victim resolves where it did. And the
# list owner-foo, which would take the delivery errors of foo, is refused
# whatever the file holds.
check_key_spellings() {
  # Each is a key for victim or victim-admin to some agent: quoted,
  # commented, bracketed, blanks before the colon, a domain part; a key
  # whose colon is on a continuation line; a word that white space ends;
  # a line that begins with white space; sendmail's % and ;; a line that
  # begins with FF or CR after an open key, an entry of its own to sendmail;
  # sendmail's routing through angle brackets, a source route and host!.
  local spellings=('"victim": root' $'victim\r: root' 'victim(c): root' 'victim (c): root' '<victim>: root'
                   $'victim\f: root' $'victim\v: root' 'victim@localhost: root' '"victim-admin": root'
                   $'victim\n\t: root' $'victim-admin\r\n\t: root\r' $'(c)victim\n#x\n : root' 'victim root'
                   'victim x: root' '"victim"root' 'victim' ' victim: root' $'\tvictim-admin: root' 'victim;: root'
                   'victim%localhost: root' $'vic\n\f<victim>: root' $'vic\n\rvictim@localhost: root'
                   'xyz <victim>: root' '<@m:victim-admin>root' 'localhost!victim: root' $'xyz\n\t<victim>: root')
  local spelling before after
  cp "$D/aliases" "$D/before-spellings"
  for spelling in "${spellings[@]}"; do
    cp "$D/before-spellings" "$D/aliases"
    printf '%s\n' "$spelling" >> "$D/aliases"
    cp "$D/aliases" "$D/with-spelling"
    rebuild_by_hand > /dev/null 2>&1
    before="$(resolve victim) / $(resolve victim-admin)"
    run_as_list_account victim
    rebuild_by_hand > /dev/null 2>&1
    after="$(resolve victim) / $(resolve victim-admin)"
    local shown; shown=$(printf '%q' "$spelling")
    if [ "$RUN_STATUS" -ne 73 ] || [[ "$RUN_ERR" != *"already receives mail here"* ]]; then
      fail "$AGENT $FORM: with $shown, registering victim: status $RUN_STATUS: $RUN_OUT $RUN_ERR"
    elif ! cmp -s "$D/aliases" "$D/with-spelling"; then
      fail "$AGENT $FORM: with $shown, the refused run changed the alias file"
    elif [ "$before" != "$after" ]; then
      fail "$AGENT $FORM: with $shown, victim resolved to \"$before\", now to \"$after\""
    fi
    measured "$AGENT $FORM: with $shown, victim / victim-admin resolve to: $(tr '\n' ' ' <<<"$before")"
  done
  cp "$D/before-spellings" "$D/aliases"
  printf 'foo: nosuchuser\n' >> "$D/aliases"
  cp "$D/aliases" "$D/with-foo"
  rebuild_by_hand > /dev/null 2>&1
  before=$(resolve owner-foo)
  run_as_list_account owner-foo
  rebuild_by_hand > /dev/null 2>&1
  after=$(resolve owner-foo)
  if [ "$RUN_STATUS" -ne 73 ] || [[ "$RUN_ERR" != *'the delivery errors of "foo"'* ]]; then
    fail "$AGENT $FORM: registering owner-foo: status $RUN_STATUS: $RUN_OUT $RUN_ERR"
  elif ! cmp -s "$D/aliases" "$D/with-foo"; then
    fail "$AGENT $FORM: the refused owner-foo changed the alias file"
  elif [ "$before" != "$after" ]; then
    fail "$AGENT $FORM: owner-foo resolved to \"$before\", now to \"$after\""
  fi
  cp "$D/before-spellings" "$D/aliases"
  rebuild_by_hand > /dev/null 2>&1
  [ "$failures" -eq 0 ] && pass "$AGENT $FORM: every spelling of victim and victim-admin kept its address; owner-foo refused"
}

# A caller whose file-size limit lets the block into the alias file but
# would cut the rebuilt database: the limit is lifted, so the database is
# whole (an old alias and the new list both resolve).
check_file_size_limit() {
  local kb=$(( ($(stat -c %s "$D/aliases") + 1500) / 1024 + 1 ))
  RUN_OUT=$(setpriv --reuid="$LIST_UID" --regid="$LIST_GID" --clear-groups \
    bash -c "ulimit -S -f $kb; exec '$D/bin/alias-wrapper' Limited.List" 2>"$D/run.err")
  RUN_STATUS=$?
  local db_size; db_size=$(stat -c %s "$D/aliases.db" 2>/dev/null || echo 0)
  if [ "$RUN_STATUS" -ne 0 ]; then
    fail "$AGENT $FORM: under a file-size limit of $kb KB: status $RUN_STATUS: $RUN_OUT $(cat "$D/run.err")"
  elif [ "$db_size" -le $((kb * 1024)) ]; then
    fail "$AGENT $FORM: the database ($db_size bytes) fits the limit of $kb KB: the check proves nothing"
  elif resolves postmaster && [[ "$(resolve limited.list)" == *"$WRAPPER post Limited.List"* ]]; then
    pass "$AGENT $FORM: a caller's file-size limit of $kb KB: the $db_size-byte database is whole"
  else
    fail "$AGENT $FORM: after a run under a $kb KB file-size limit: postmaster: $(resolve postmaster); Limited.List: $(resolve Limited.List)"
  fi
}

# sendmail's -bi rebuilds nothing, and exits 0, when someone holds the
# alias file locked (any reader of it can). Here a reader takes a shared
# flock on it for half a second just as each rebuild starts (the test's
# rebuild starts the reader, then the shipped one): each run must end 0
# with its list in the database, or non-zero; never 0 without it.
# LOCKED_REBUILD_LOCK is the reader's lock (-s shared, -x exclusive);
# with LOCKED_REBUILD_WAITS the rebuild must wait it out, so that every
# registration ends 0.
check_locked_rebuild() {
  cp "$D/rebuild" "$D/rebuild.unlocked"
  cat > "$D/rebuild" <<SCRIPT
#!/bin/sh
flock ${LOCKED_REBUILD_LOCK:--s} "$D/aliases" sleep 0.5 &
sleep 0.1
exec "$D/rebuild.unlocked" "\$@"
SCRIPT
  local i registered=0 refused=0 missing=()
  for i in 1 2 3; do
    run_as_list_account "Locked$i"
    if [ "$RUN_STATUS" -eq 0 ]; then
      registered=$((registered + 1))
      [[ "$(resolve "locked$i")" == *"$WRAPPER post Locked$i"* ]] || missing+=("Locked$i")
    else
      refused=$((refused + 1))
    fi
  done
  mv "$D/rebuild.unlocked" "$D/rebuild"
  if [ -n "${LOCKED_REBUILD_WAITS:-}" ] && [ "$registered" -ne 3 ]; then
    fail "$AGENT $FORM: with the alias file locked by a reader as each rebuild starts, only $registered of 3 registrations ended 0"
  fi
  if [ ${#missing[@]} -eq 0 ]; then
    pass "$AGENT $FORM: with the alias file locked by a reader as each rebuild starts, $registered registrations in the database, $refused reported non-zero, none 0 without its keys"
  else
    fail "$AGENT $FORM: with the alias file locked by a reader as the rebuild starts, status 0 without the keys for: ${missing[*]}"
  fi
}

# The agent itself as the oracle of what a line defines: 2,000 drawn cases
# (tests/mta/keylines.py, the same every run), each of a few lines about
# one list v<n>k, 200 drawn apart with joined lines, and the kept forms
# after them; the agent's own reader says which of its three addresses
# each case defines (defined_keys, by each agent's script), and
# alias-wrapper is run for v<n>k on a file of that case alone (its rebuild
# a no-op for the while). A case that the agent reads as one of the
# list's addresses and that the program registers is a failure. How many
# cases the program refuses that the agent does not read as the list's is
# measured.
check_agents_reading() {
  local dir="$D/readings" n name status
  rm -rf "$dir"; mkdir -p "$dir"
  python3 "$MTA_DIR/keylines.py" "$dir" 2000
  : > "$dir/all"
  n=0
  while read -r name; do
    printf 'sep%04d: root\n' "$n" >> "$dir/all"
    cat "$dir/$n" >> "$dir/all"
    printf '\n' >> "$dir/all"
    n=$((n + 1))
  done < "$dir/names"
  defined_keys "$dir" | grep -aoE '^v[0-9]{4}k(-admin|-request)?$' | sed -E 's/^v0*([0-9]+)k.*/\1/' | sort -un > "$dir/defined"
  mv "$D/rebuild" "$D/rebuild.real"
  printf '#!/bin/sh\nexit 0\n' > "$D/rebuild"
  chmod 755 "$D/rebuild"
  cp "$D/aliases" "$D/aliases.before-readings"
  : > "$dir/verdicts"
  n=0
  while read -r name; do
    { printf 'postmaster: root\n'; cat "$dir/$n"; } > "$D/aliases"
    setpriv --reuid="$LIST_UID" --regid="$LIST_GID" --clear-groups "$D/bin/alias-wrapper" "$name" > /dev/null 2>&1
    status=$?
    echo "$n $status" >> "$dir/verdicts"
    n=$((n + 1))
  done < "$dir/names"
  mv "$D/rebuild.real" "$D/rebuild"
  cp "$D/aliases.before-readings" "$D/aliases"
  local defined missed=0 over=0 other
  defined=$(wc -l < "$dir/defined")
  while read -r n status; do
    if grep -qx "$n" "$dir/defined"; then
      [ "$status" -eq 0 ] || continue
      missed=$((missed + 1))
      [ "$missed" -le 10 ] && fail "$AGENT: it reads case $n as the list v$(printf '%04d' "$n")k's, and alias-wrapper registered it: $(od -An -c "$dir/$n" | tr -s ' ' | tr -d '\n')"
    elif [ "$status" -eq 73 ]; then
      over=$((over + 1))
    fi
  done < "$dir/verdicts"
  other=$(awk '$2 != 0 && $2 != 73' "$dir/verdicts" | wc -l)
  [ "$other" -eq 0 ] || fail "$AGENT: $other runs of the readings ended with neither 0 nor 73"
  local total first_kept
  total=$(wc -l < "$dir/names") first_kept=$(cat "$dir/kept")
  [ "$defined" -ge 100 ] || fail "$AGENT: its reader defined only $defined of the $total cases: the oracle did not answer"
  measured "$AGENT reads $defined of $total cases as the list's; of those, alias-wrapper registered $missed;" \
    "it refused $over that $AGENT does not read as the list's"
  measured "$AGENT reads these of the kept forms (keylines.py's kept_cases, from 0) as the list's:" \
    "$(awk -v k="$first_kept" '$1 >= k { printf "%s ", $1 - k }' "$dir/defined")"
  [ "$missed" -eq 0 ] && pass "$AGENT: every drawn case it reads as a list's address is refused"
}

# Root's removal of Late.List while the agent runs: the file is what it
# was before that list, the agent's own lookup finds none of its three
# addresses, and the running daemon refuses them at RCPT where its
# script says it must (REFUSES_REMOVED_AT_RCPT); elsewhere its answer is
# measured.
check_removal() {
  local remover out status suffix answers
  remover="$(dirname "$BUILD")/alias-wrapper-remove"
  out=$("$remover" Late.List 2>&1); status=$?
  [ "$status" -eq 0 ] || fail "$AGENT $FORM: alias-wrapper-remove Late.List: status $status: $out"
  cmp -s "$D/aliases" "$D/before-late" && pass "$AGENT $FORM: the removal left the file as it was before Late.List" ||
    fail "$AGENT $FORM: after the removal the file is not what it was before Late.List"
  for suffix in "" -admin -request; do
    if resolves "Late.List$suffix"; then fail "$AGENT $FORM: Late.List$suffix still resolves: $(resolve "Late.List$suffix")"; fi
  done
  answers=$(/usr/bin/python3 "$MTA_DIR/send.py" "$SMTP_PORT" "gone$RANDOM" Late.List@localhost \
    Late.List-admin@localhost Late.List-request@localhost | tr '\n' ' ')
  if [ -n "${REFUSES_REMOVED_AT_RCPT:-}" ]; then
    [ "$(grep -o 'refused [^ ]* 550' <<<"$answers" | wc -l)" -eq 3 ] ||
      fail "$AGENT $FORM: the running daemon still takes a removed address: $answers"
  else
    measured "$AGENT $FORM: after the removal, the daemon answers: $answers"
  fi
  [ "$failures" -eq 0 ] && pass "$AGENT $FORM: after the removal the agent resolves none of Late.List's addresses"
}

# Where the shipped rebuild checks the agent's configuration: with one
# that names another file, a registration ends 78 with the reason (the
# block is in), no database is made of it, and once the configuration
# names the file again root's removal takes the block out and rebuilds.
check_rebuild_reads_agents_file() {
  declare -F point_config_elsewhere > /dev/null || return 0
  local saved="$D/config.saved" config
  config=$(ls "$D/sm/sendmail.cf" "$D/os/smtpd.conf" 2>/dev/null | head -n 1)
  cp "$config" "$saved"
  cp "$D/aliases" "$D/before-elsewhere"
  point_config_elsewhere
  run_as_list_account Elsewhere
  if [ "$RUN_STATUS" -eq 78 ] && [[ "$RUN_ERR" == *"not $D/aliases"*"-DALIAS_FILE="* ]] && ! resolves Elsewhere; then
    pass "$AGENT $FORM: with the agent's configuration naming another file the registration ends 78: $RUN_ERR"
  else
    fail "$AGENT $FORM: with the agent's configuration naming another file: status $RUN_STATUS: $RUN_OUT $RUN_ERR"
  fi
  cp "$saved" "$config"
  local out status
  out=$("$(dirname "$BUILD")/alias-wrapper-remove" Elsewhere 2>&1); status=$?
  [ "$status" -eq 0 ] && cmp -s "$D/aliases" "$D/before-elsewhere" ||
    fail "$AGENT $FORM: removing Elsewhere again: status $status: $out"
}

# The configure step with this agent installed as Debian installs it:
# the README's settings for it (AGENT_SETTINGS, after agent_configure if
# the agent needs a change of its own) draw no warning about the agent;
# WRONG_SETTINGS draw WRONG_WARNING, which names the setting to use.
check_configure_step() {
  local source scratch flat
  source=$(cd "$MTA_DIR/../.." && pwd)
  scratch=$(mktemp -d /tmp/alias-wrapper-configure.XXXXXX)
  configure_for() {
    cmake -S "$source" -B "$scratch/build" -DBUILD_TESTING=OFF -DLEGAL_PARENT_UID=1 -DLEGAL_PARENT_GID=1 \
      -DWRAPPER=/usr/local/lib/lists/wrapper "$@" 2>&1 | tr -s ' \n' '  '
    rm -rf "$scratch/build"
  }
  flat=$(configure_for "${WRONG_SETTINGS[@]}")
  [[ "$flat" == *"$WRONG_WARNING"* ]] && pass "$AGENT: configured with ${WRONG_SETTINGS[*]}, the build is told: $WRONG_WARNING" ||
    fail "$AGENT: configured with ${WRONG_SETTINGS[*]}: no warning \"$WRONG_WARNING\": $flat"
  declare -F agent_configure > /dev/null && agent_configure
  flat=$(configure_for "${AGENT_SETTINGS[@]}")
  [[ "$flat" != *"CheckAgent.cmake"* ]] && pass "$AGENT: the README's settings (${AGENT_SETTINGS[*]}) draw no warning" ||
    fail "$AGENT: the README's settings (${AGENT_SETTINGS[*]}) draw a warning: $flat"
  declare -F agent_unconfigure > /dev/null && agent_unconfigure
  rm -rf "$scratch"
}

# The agent as Debian installs it, configuration and alias file its own
# (the README's change for exim made first), and a build with the
# README's settings for it: a registration that the agent's own lookup of
# the machine's configuration resolves (debian_resolve, defined by each
# agent's script), the README's test mail through the daemon as Debian
# starts it, and root's removal, after which the alias file is byte for
# byte what it was and the agent resolves nothing of the list. The
# machine's alias file is put back whatever happens.
check_debian_configuration() {
  FORM=debian BUILD=$1 D=$2
  WRAPPER="$D/wrapper"
  echo "=== $AGENT, as Debian installs it"
  reset_sandbox
  local file; file=$(sed -n 's/^ALIAS_FILE = //p' "$(dirname "$BUILD")/SETTINGS")
  local saved="$D/machine-aliases"
  cp -a "$(readlink -f "$file")" "$saved"
  declare -F agent_configure > /dev/null && agent_configure > /dev/null 2>&1
  declare -F debian_rebuild_command > /dev/null && debian_rebuild_command
  run_as_list_account awdebian
  local got suffix word missing=0
  [ "$RUN_STATUS" -eq 0 ] || fail "$AGENT as Debian installs it: the registration: status $RUN_STATUS: $RUN_OUT $RUN_ERR"
  for pair in ":post" "-admin:mailowner" "-request:mailcmd"; do
    suffix=${pair%%:*}; word=${pair#*:}
    got=$(debian_resolve "awdebian$suffix" 2>&1)
    [[ "$got" == *"$WRAPPER $word awdebian"* ]] || { missing=1; fail "$AGENT as Debian installs it: awdebian$suffix resolves to: $got"; }
  done
  [ "$missing" -eq 0 ] && pass "$AGENT as Debian installs it: with the README's settings, its own lookup resolves the three addresses"
  check_debian_delivery
  local out status
  out=$("$(dirname "$BUILD")/alias-wrapper-remove" awdebian 2>&1); status=$?
  if [ "$status" -eq 0 ] && cmp -s "$(readlink -f "$file")" "$saved" && [[ "$(debian_resolve awdebian 2>&1)" != *"$WRAPPER"* ]]; then
    pass "$AGENT as Debian installs it: the removal leaves $file as it was, and the agent resolves the list no more"
  else
    fail "$AGENT as Debian installs it: the removal: status $status: $out; now resolves to: $(debian_resolve awdebian 2>&1)"
  fi
  cp -a "$saved" "$(readlink -f "$file")"
  declare -F agent_unconfigure > /dev/null && agent_unconfigure > /dev/null 2>&1
  declare -F debian_rebuild > /dev/null && debian_rebuild > /dev/null 2>&1
  return 0
}

# The README's test mail on the agent as Debian installs it: the daemon
# started with the README's command for it (debian_start), one message to
# each of the three addresses through the agent's own sendmail
# (debian_submit); each reaches the wrapper with its argument vector.
check_debian_delivery() {
  local token="t$RANDOM$RANDOM" suffix rcpt
  if ! debian_start > "$D/debian-start.log" 2>&1; then
    fail "$AGENT as Debian installs it: the README's command did not start it: $(tail -n 3 "$D/debian-start.log" | tr '\n' ' ')"
    return
  fi
  for suffix in "" -admin -request; do
    rcpt="awdebian$suffix@localhost"
    printf 'Subject: %s\n\ntoken %s for %s\n' "$token" "$token" "$rcpt" |
      debian_submit "$rcpt" > "$D/debian-submit.log" 2>&1 ||
      fail "$AGENT as Debian installs it: its sendmail did not take the test mail for $rcpt: status ${PIPESTATUS[1]}: $(tr '\n' ' ' < "$D/debian-submit.log")"
  done
  if wait_for_deliveries 3; then
    check_deliveries "$token" awdebian
  else
    fail "$AGENT as Debian installs it: $(find "$D/deliveries" -type f | wc -l) of 3 test mails reached the wrapper"
    debian_diagnose 2>&1 | tail -n 20 | sed 's/^/  queue: /'
  fi
  debian_stop > /dev/null 2>&1
}
# The agent's own sendmail, as the README's test mail uses it.
debian_submit() { timeout 60 /usr/sbin/sendmail -oi "$1"; }

# As many registrations as a build lets run at once (16), each of a
# list of its own, started together: each must end 0 with its list in the
# agent's table (the rebuilds wait for one another's locks).
check_concurrent_registrations() {
  local i status pids=() failed=()
  for i in $(seq 1 16); do
    (
      setpriv --reuid="$LIST_UID" --regid="$LIST_GID" --clear-groups "$D/bin/alias-wrapper" "Many$i" \
        > "$D/many$i.out" 2>&1
      echo $? > "$D/many$i.status"
    ) &
    pids+=($!)
  done
  wait "${pids[@]}"
  for i in $(seq 1 16); do
    status=$(cat "$D/many$i.status")
    if [ "$status" != 0 ] || [[ "$(resolve "many$i")" != *"$WRAPPER post Many$i"* ]]; then
      failed+=("Many$i (status $status: $(tr '\n' ' ' < "$D/many$i.out" | cut -c1-200))")
    fi
  done
  if [ ${#failed[@]} -eq 0 ]; then
    pass "$AGENT $FORM: 16 registrations at once all ended 0 with their lists in the table"
  else
    fail "$AGENT $FORM: of 16 registrations at once, these did not end 0 with their list in the table: ${failed[*]}"
  fi
}

# The whole of one agent's cases, for one pipe form.
run_form() {
  FORM=$1 BUILD=$2 D=$3
  WRAPPER="$D/wrapper"
  LONGEST="long$(printf 'x%.0s' $(seq 1 $((241 - ${#WRAPPER} - 4))))"
  NAMES=(test BigList a.b-c_d "$LONGEST")
  echo "=== $AGENT, pipe form $FORM"
  reset_sandbox
  write_rebuild
  check_too_long
  [ "$FORM" = "${READINGS_FORM:-bar-outside}" ] && check_agents_reading
  add_lists
  check_resolution
  check_refusals
  check_rebuild_reads_agents_file
  check_key_spellings
  [ -n "${FILE_SIZE_CHECK:-}" ] && check_file_size_limit
  [ -n "${LOCKED_REBUILD_CHECK:-}" ] && check_locked_rebuild
  [ -n "${CONCURRENT_CHECK:-}" ] && check_concurrent_registrations
  agent_start || { fail "$AGENT $FORM: the private instance did not start"; return; }
  # A list added while the agent runs must get its mail too.
  cp "$D/aliases" "$D/before-late"
  run_as_list_account Late.List
  [ "$RUN_STATUS" -eq 0 ] || fail "$AGENT $FORM: adding Late.List to the running agent: status $RUN_STATUS: $RUN_OUT $RUN_ERR"
  local token="t$RANDOM$RANDOM" rcpts=() name live=("${NAMES[@]:0:3}" Late.List)
  for name in "${live[@]}"; do
    rcpts+=("$name@localhost" "$name-admin@localhost" "$name-request@localhost" "owner-$name@localhost")
  done
  /usr/bin/python3 "$MTA_DIR/send.py" "$SMTP_PORT" "$token" "${rcpts[@]}" | sed 's/^/  smtp: /'
  if [[ " ${DELIVERING_FORMS:-bar-outside bar-inside} " == *" $FORM "* ]]; then
    if ! wait_for_deliveries 12; then
      fail "$AGENT $FORM: only $(ls "$D/deliveries" | wc -l) of 12 deliveries arrived"
      agent_diagnose
    fi
    sleep 2  # any delivery for owner-L would have arrived by now too
    check_deliveries "$token" "${live[@]}"
  else
    # Known not to deliver in this form: measured, not required.
    wait_for_deliveries 12 15 || true
    measured "$AGENT $FORM: delivery fails: $(ls "$D/deliveries" | wc -l) of 12 messages reached the wrapper;" \
      "for test: $(failure_for test | tail -n 1)"
  fi
  check_removal
  agent_stop
  measure_duplicate
}

agent_purge() { apt-get purge -y "$PACKAGE"; }
# What the agent logged about the delivery to one address (overridden).
failure_for() { agent_diagnose | grep -F "$1" | tail -n 1; }
