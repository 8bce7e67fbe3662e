#!/bin/bash
# SPDX-License-Identifier: MIT
# The characters whose full Unicode case folding is ASCII letters, which
# the key reader folds as postfix does, are exactly those of this
# machine's Unicode data (Python's unicodedata): none missing, none more.
#   ascii_folds_test.sh <src/key_syntax.h>
set -u
ours=$(sed -n 's/^ *{{\(0x[0-9a-f]*\)\(, 0x[0-9a-f]*\)*}, [0-9], "\([a-z]*\)"},.*/&/p' "$1" |
  sed 's/^ *{{\([^}]*\)}, [0-9], "\([a-z]*\)"},.*/\1 \2/; s/0x//g; s/, //g')
theirs=$(python3 -c '
import sys
for cp in range(0x80, 0x110000):
    folded = chr(cp).casefold()
    if folded.isascii():
        print(chr(cp).encode("utf-8").hex(), folded)
')
if [ "$ours" = "$theirs" ]; then
  echo "the $(wc -l <<<"$ours") characters that fold into ASCII are the Unicode data's ($(python3 -c 'import unicodedata; print(unicodedata.unidata_version)'))"
  exit 0
fi
echo "FAIL: the key reader's folds differ from the Unicode data:"
diff <(echo "$ours") <(echo "$theirs")
exit 1
