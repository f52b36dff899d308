"""Python's imaplib on the same FETCH: prints the best time in seconds of `rounds` runs."""
import imaplib
import ssl
import sys
import time

host, port, ca, user, password, items, count, rounds = sys.argv[1:9]
context = ssl.create_default_context(cafile=ca)
best = None
for _ in range(int(rounds)):
    conn = imaplib.IMAP4_SSL(host, int(port), ssl_context=context)
    conn.login(user, password)
    conn.select("INBOX")
    start = time.perf_counter()
    status, data = conn.fetch("1:%s" % count, items)
    elapsed = time.perf_counter() - start
    assert status == "OK", status
    conn.logout()
    best = elapsed if best is None else min(best, elapsed)
print(best)
