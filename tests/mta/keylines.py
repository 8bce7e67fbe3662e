#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Draws alias file lines that an agent may read as a list's address, the
same every run (a fixed seed), for the agents' differential test:
    keylines.py <dir> <count>
writes <dir>/<n> (the lines of case n, bytes), <dir>/names (case n's
list name on line n+1) and <dir>/kept (the first kept case's number).
Each case is about one list, v<n>k (the k is a letter that Unicode
folds into from the Kelvin sign): its name, -admin
or -request spelt some way in a line or a few; a tenth more, after them,
hold a backslash before a line feed inside or after the key; and after
those, the kept cases: forms that an agent's reader was once found to
read as a list's address where no drawn case had one, and forms that
none reads so, each for a list of its own."""
import os
import random
import sys

SPACE = [b" ", b"\t", b"\v", b"\f", b"\r"]
PIECES = [b"@", b"%", b"!", b";", b",", b":", b".", b"+", b"-", b'"', b"\\", b"(", b")", b"<", b">", b" ",
          b"\t", b"#", b"\r", b"\xc5\xbf", b"\xe2\x84\xaa", b"\xff"]
TAILS = [b": root", b":root", b" : root", b"\t:\troot", b" root", b"", b": \"|/bin/x\""]


def spelt(rng, key):
    """The key with pieces worked in, bytes replaced, cases flipped."""
    out = bytearray()
    for byte in key:
        roll = rng.random()
        if roll < 0.06:
            out += rng.choice(PIECES)
        if roll > 0.97:
            out += rng.choice(PIECES)
            continue
        out.append(byte ^ 0x20 if chr(byte).isalpha() and rng.random() < 0.2 else byte)
    return bytes(out)


def case(rng, name):
    key = (name + rng.choice(["", "-admin", "-request"])).encode()
    kind = rng.randrange(12)
    if kind == 0:  # a continuation line after a key alone
        between = rng.choice([b"\n", b"\n#c\n", b"\n\n", b"\r\n"])
        return key + between + rng.choice(SPACE[:3] + [b"\r"]) + b": root\n"
    if kind == 1:  # a key that white space ends
        return key + rng.choice(SPACE) + rng.choice([b"root", b"x: root", b"#x: root", b'"x": root', b"()root",
                                                       b"admin: root"]) + b"\n"
    if kind == 2:
        return rng.choice([b'"' + key + b'"root\n', key + b"\n", key + b" ()root\n"])
    if kind == 3:  # white space before the key
        return rng.choice(SPACE[:2]) + key + b": root\n"
    if kind == 4:  # sendmail's address forms
        form = rng.choice([b"K;: root", b"K%vm: root", b"K%localhost: root", b"vm!K: root", b"localhost!K: root",
                           b"xyz <K>: root", b"<K> xyz: root", b"a b <K>: root", b'"o"<K>: root', b'"<K>": root',
                           b"<@m:K>root", b"K,x: root"])
        return form.replace(b"K", key) + b"\n"
    if kind == 5:  # a letter Unicode folds into ASCII
        at = key.rfind(b"k")
        return key[:at] + b"\xe2\x84\xaa" + key[at + 1:] + b": root\n"
    # The rest: the key spelt some way, a tail, lines around it.
    line = spelt(rng, key)
    if rng.random() < 0.1:
        line = rng.choice([b'"', b"<", b"("]) + line + rng.choice([b'"', b">", b")"])
    line += rng.choice(TAILS)
    end = b"\r\n" if rng.random() < 0.1 else b"\n"
    if rng.random() < 0.15:
        line = rng.choice([b"#c: x\n", b"\n", b"x: y,\n"]) + line
    if rng.random() < 0.15:
        line += end + rng.choice([b"\t: root", b" more", b"#c", b""])
    return line + end


def joined_case(rng, name):
    """A key that a backslash before a line feed runs on into the next
    line, which sendmail and OpenSMTPD's makemap join to it."""
    key = (name + rng.choice(["", "-admin", "-request"])).encode()
    at = rng.randrange(len(key) + 1)
    join = rng.choice([b"\\\n", b"\\\n", b"\\\n\n", b"\\\n \\\n", b"\\\\\n", b"\\\\\\\n"])
    rest = key[at:] + rng.choice(TAILS)
    if at == len(key):
        rest = rng.choice([b"\t", b" ", b"", b"x"]) + rng.choice(TAILS)
    line = key[:at] + join + rest
    form = rng.randrange(6)
    if form == 1:
        line = b'"' + key[:at] + join + key[at:] + b'": root'
    elif form == 2:
        line = b"x <" + key[:at] + join + key[at:] + b">: root"
    elif form == 3:
        line = b"x: y, " + key[:at] + join + key[at:] + b": root"
    return line + b"\n"


def kept_cases(name):
    """The kept forms, spelt for the list name."""
    k = name.encode()
    return [
        # exim's string reading in a quoted key: \xHH, \ooo and the
        # other escapes stand for the byte they name.
        b'"' + k[:3] + b"\\x%02x" % k[3] + k[4:] + b'": root\n',
        b'"\\%03o' % k[0] + k[1:] + b'-admin" root\n',
        b'"' + k + b'\\55request": root\n',
        b'"\\x%02x' % (k[0] ^ 0x20) + k[1:].upper() + b'": root\n',
        # A NUL byte ends exim's key (and sendmail's line).
        k + b"\0: root\n", k + b"\0-admin: root\n", k + b"-request\0\n", k + b"\0\n\t: root\n",
        # A backslash before a line feed joins the lines (sendmail;
        # OpenSMTPD's makemap).
        k + b"\\\n\t: root\n", k + b"-request\\\n : root\n", k + b"\\\n\n\t: root\n",
        k + b"-admin\\\n \\\n : root\n",
        # sendmail's key ends at the first ':', escaped or not.
        k + b"\\:: root\n",
        # None of the agents reads these as the list's.
        k[:1] + b" " + k[1:] + b": root\n", b"<" + k + b"> root\n", k + b"\\\r: root\n",
    ]


def main():
    directory, count = sys.argv[1], int(sys.argv[2])
    rng = random.Random(25)
    names = []
    for n in range(count):
        name = f"v{n:04d}k"
        names.append(name)
        with open(os.path.join(directory, str(n)), "wb") as out:
            out.write(case(rng, name))
    # Joined lines drawn apart, so that the cases above stay as they were.
    joined = random.Random(38)
    for n in range(count, count + count // 10):
        name = f"v{n:04d}k"
        names.append(name)
        with open(os.path.join(directory, str(n)), "wb") as out:
            out.write(joined_case(joined, name))
    # The kept cases, one list each, after all the drawn ones (<dir>/kept:
    # the first one's number).
    with open(os.path.join(directory, "kept"), "w", encoding="ascii") as out:
        out.write(f"{len(names)}\n")
    for form in range(len(kept_cases("v0000k"))):
        n = len(names)
        names.append(f"v{n:04d}k")
        with open(os.path.join(directory, str(n)), "wb") as out:
            out.write(kept_cases(names[n])[form])
    with open(os.path.join(directory, "names"), "w", encoding="ascii") as out:
        out.write("\n".join(names) + "\n")


main()
