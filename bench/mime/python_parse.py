"""The same work as bench_mime_parse, done by Python's email package, for the side-by-side rate.

Usage: python_parse.py ROUNDS FILE...   Prints "rate <messages per second>" (best round) and
"plain <messages with a text/plain body>".
"""
import email
import email.policy
import sys
import time


def main():
    rounds = int(sys.argv[1])
    data = []
    for name in sys.argv[2:]:
        with open(name, "rb") as f:
            data.append(f.read())
    best = None
    plain = 0
    for _ in range(rounds):
        plain = 0
        start = time.perf_counter()
        for raw in data:
            try:
                message = email.message_from_bytes(raw, policy=email.policy.default)
                body = message.get_body(("plain",))
                if body is not None and body.get_content():
                    plain += 1
            except Exception:  # a message Python cannot read still counts as done
                pass
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    print("rate %.1f" % (len(data) / best))
    print("plain %d" % plain)


if __name__ == "__main__":
    main()
