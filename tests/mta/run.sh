#!/bin/bash
# SPDX-License-Identifier: MIT
# ROOT ONLY. One mail transfer agent against alias-wrapper's blocks: the
# agent's Debian package is installed, a private instance of it (never the
# machine's own configuration or /etc/aliases) reads an alias file that
# alias-wrapper, installed set-user-ID root and run as the list account,
# writes; then the package is purged again, since the agents conflict.
#   run.sh <agent> <list uid> <list gid> <build bar-outside> <sandbox> <build bar-inside> <sandbox>
#          <build with the recipient delimiter -> <sandbox>
#          <build with the README's settings for the agent as Debian installs it> <sandbox>
# Prints PASS, FAIL and MEASURED lines; exits 0 when every check passed,
# 77 when it cannot run here (no root), 1 otherwise.
set -u
AGENT=$1 LIST_UID=$2 LIST_GID=$3
MTA_DIR=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "$AGENT conformance: needs root (it installs $AGENT and runs a set-user-ID copy)"
  [ -n "${CI:-}" ] && exit 1
  exit 77
fi

source "$MTA_DIR/common.sh"
source "$MTA_DIR/$AGENT.sh"

export DEBIAN_FRONTEND=noninteractive
# The machine as it was before the install, put back after the purge.
source "$MTA_DIR/../support/machine_state.sh"
BEFORE=$(mktemp -d /tmp/mta-before.XXXXXX)
note_machine "$BEFORE"
# Installing one agent removes whichever other provides mail-transport-agent.
if ! agent_install > "/tmp/mta-install-$AGENT.log" 2>&1; then
  apt-get update > /dev/null 2>&1
  agent_install > "/tmp/mta-install-$AGENT.log" 2>&1 ||
    { cat "/tmp/mta-install-$AGENT.log"; echo "FAIL: cannot install $PACKAGE"; restore_machine "$BEFORE" "$AGENT"; exit 1; }
fi
measured "$AGENT version: $(agent_version)"
check_configure_step

forms=(bar-outside bar-inside)
[ -n "${AGENT_FORMS:-}" ] && forms=($AGENT_FORMS)
for form in "${forms[@]}"; do
  if [ "$form" = bar-outside ]; then run_form bar-outside "$4" "$5"; else run_form bar-inside "$6" "$7"; fi
done

# The agent as Debian installs it, its own files, the README's settings.
check_debian_configuration "${10}" "${11}"
# What only some agents do (postfix's recipient delimiter).
declare -F agent_checks > /dev/null && agent_checks "$8" "$9"
# What only an installed agent can measure (the benchmark's run against
# the agent's own rebuild).
declare -F agent_measure > /dev/null && agent_measure
agent_purge > /dev/null 2>&1 || apt-get purge -y "$PACKAGE" > /dev/null 2>&1
restore_machine "$BEFORE" "$AGENT" || failures=$((failures + 1))
echo "$AGENT: $failures failure(s)"
[ "$failures" -eq 0 ]
