#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Sends one message to each recipient over SMTP on loopback, each on a
connection of its own, and prints for each recipient the server's answer:
    send.py <port> <token> <recipient>...
Each message's body holds the token and the recipient, so that a
delivery can be traced back to the address it was sent to."""
import smtplib
import sys
import time


def connect(port):
    """A connection. A daemon may refuse one for a moment (sendmail did,
    once, on a loaded machine with 2 cores): a refused connection is tried
    again, for up to 30 s."""
    for _ in range(30):
        try:
            return smtplib.SMTP("127.0.0.1", port, timeout=60)
        except ConnectionRefusedError:
            time.sleep(1)
    return smtplib.SMTP("127.0.0.1", port, timeout=60)


port, token, recipients = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
for rcpt in recipients:
    body = f"From: tester@localhost\r\nTo: {rcpt}\r\nSubject: {token}\r\n\r\ntoken {token} for {rcpt}\r\n"
    with connect(port) as smtp:
        try:
            smtp.sendmail("tester@localhost", [rcpt], body)
            print(f"accepted {rcpt}")
        except smtplib.SMTPRecipientsRefused as refused:
            code, _ = refused.recipients[rcpt]
            print(f"refused {rcpt} {code}")
