#!/bin/bash
# SPDX-License-Identifier: MIT
# The manual page renders with no warning at all, with every section it
# must have.
#   man_test.sh <page> [section...]
set -u
warnings=$(groff -man -ww -z "$1" 2>&1)
status=$?
if [ $status -ne 0 ] || [ -n "$warnings" ]; then
  echo "FAIL: groff -man -ww -z $1 (status $status):"
  echo "$warnings"
  exit 1
fi
# Every section the page must have.
sections=("${@:2}")
[ ${#sections[@]} -gt 0 ] || sections=(NAME SYNOPSIS DESCRIPTION SETTINGS "EXIT STATUS" FILES LOGGING SECURITY \
  "REPORTING BUGS" COPYRIGHT "SEE ALSO")
for section in "${sections[@]}"; do
  grep -qx "\.SH \"\?$section\"\?" "$1" || { echo "FAIL: no $section section"; exit 1; }
done
echo "the manual page renders cleanly"
