#!/usr/bin/python3
"""The test SMTP server that mailservers.py starts: smtp_server.py <config.json>.

Three listeners on 127.0.0.1, all requiring AUTH against the test accounts: PLAIN or LOGIN with the
password, or XOAUTH2 whose bearer token is the account's password (a stand-in for a provider's
access token; any other token gets the 334 error challenge, then 535):
  starttls  plain connection that offers STARTTLS; AUTH only after it (a submission port)
  tls       TLS from the first byte (a submissions port)
  plain     no TLS at all; AUTH in the clear (for the no-TLS variants)

Every accepted message is written to the spool as NNNNNN.eml (the DATA exactly as received, dots
unstuffed) with NNNNNN.json beside it (envelope, listener, login), the .json last so that its
presence means the entry is complete. A copy goes to each local recipient's INBOX in the main
Dovecot through `doveadm save` before the server answers 250, so a client that sent a message can
look for it over IMAP at once. Local recipients are the test accounts and "test*" users at the
test domain or localhost; other addresses are only spooled.

Recipients whose local part starts with "reject" get a permanent 550 at RCPT, "defer" a 451, so
clients can be tested against refused recipients without a fake server.
"""

import asyncio
import datetime
import json
import logging
import os
import signal
import ssl
import sys

from base64 import b64decode

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

log = logging.getLogger("tolvane.smtp")

DATA_SIZE_LIMIT = 25 * 1024 * 1024

# What providers send in the XOAUTH2 error challenge (base64 of this JSON), and their final refusal.
XOAUTH2_ERROR = '{"status":"401","schemes":"bearer","scope":"https://mail.tolvane.test/"}'
XOAUTH2_REFUSED = "535 5.7.8 Username and Password not accepted"


class Accounts:
    def __init__(self, config):
        self.users = config["users"]
        self.prefix = config["test_user_prefix"]
        self.password = config["test_password"]
        self.domains = {config["domain"].lower(), "localhost"}

    @staticmethod
    def canonical(login):
        """The same folding as Dovecot's auth_username_format %Ln."""
        return login.split("@", 1)[0].lower()

    def exists(self, user):
        return user in self.users or user.startswith(self.prefix)

    def check(self, login, password):
        user = self.canonical(login)
        if user in self.users:
            return self.users[user] == password
        return user.startswith(self.prefix) and password == self.password

    def local_user(self, address):
        local, _, domain = address.rpartition("@")
        if not local or domain.lower() not in self.domains:
            return None
        user = local.lower()
        return user if self.exists(user) else None


class TestSMTP(SMTP):
    # What common servers send; the library's own defaults end in a NUL byte.
    AuthLoginUsernameChallenge = "Username:"
    AuthLoginPasswordChallenge = "Password:"


class Handler:
    def __init__(self, config, accounts):
        self.config = config
        self.accounts = accounts
        self.spool = config["spool"]
        self.sequence = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.rpartition("@")[0].lower()
        if local.startswith("reject"):
            return f"550 5.1.1 <{address}>: Recipient address rejected"
        if local.startswith("defer"):
            return f"451 4.2.0 <{address}>: Mailbox temporarily unavailable"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 2.1.5 OK"

    async def auth_XOAUTH2(self, server, args):
        """SASL XOAUTH2: "user=<login>^Aauth=Bearer <token>^A^A", as the initial response or
        after an empty 334. A refused token gets the error challenge; the client's (empty)
        answer to it ends the exchange with 535."""
        if len(args) == 2:
            try:
                blob = b64decode(args[1].encode(), validate=True)
            except ValueError:
                await server.push("501 5.5.2 Can't decode base64")
                return AuthResult(success=False, handled=True)
        else:
            blob = await server.challenge_auth("")
            if not isinstance(blob, bytes):
                return AuthResult(success=False, handled=True)
        fields = {}
        for part in blob.split(b"\x01"):
            key, _, value = part.partition(b"=")
            if key:
                fields[key.decode("utf-8", "replace")] = value.decode("utf-8", "replace")
        login = fields.get("user", "")
        auth = fields.get("auth", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        ok = bool(login) and token is not None and self.accounts.check(login, token)
        log.info("AUTH XOAUTH2 for %r %s", login, "accepted" if ok else "refused")
        if ok:
            server.session.auth_mechanism = "XOAUTH2"
            return AuthResult(success=True, handled=False,
                              auth_data=LoginPassword(login.encode(), token.encode()))
        answer = await server.challenge_auth(XOAUTH2_ERROR)
        if not isinstance(answer, bytes):
            return AuthResult(success=False, handled=True)  # "*" or bad base64: already answered
        return AuthResult(success=False, handled=False, message=XOAUTH2_REFUSED)

    async def handle_DATA(self, server, session, envelope):
        self.sequence += 1
        entry_id = f"{self.sequence:06d}"
        data = envelope.original_content or envelope.content or b""
        login = session.login_data
        if isinstance(login, bytes):
            login = login.decode("utf-8", "replace")
        record = {
            "id": entry_id,
            "received": datetime.datetime.now(datetime.timezone.utc).isoformat(),
            "listener": server.listener,
            "tls": server.listener == "tls" or session.ssl is not None,
            "auth_user": Accounts.canonical(login) if login else None,
            "auth_mechanism": getattr(session, "auth_mechanism", None),
            "helo": session.host_name,
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_to": envelope.rcpt_tos,
            "rcpt_options": envelope.rcpt_options,
            "size": len(data),
            "file": f"{entry_id}.eml",
            "delivered": {},
        }
        with open(os.path.join(self.spool, record["file"]), "wb") as f:
            f.write(data)

        failure = None
        for rcpt in envelope.rcpt_tos:
            user = self.accounts.local_user(rcpt)
            if user is None:
                continue
            error = await self.deliver(user, data)
            if error:
                failure = error
                record["delivery_error"] = error
                break
            record["delivered"][rcpt] = user

        tmp = os.path.join(self.spool, f".{entry_id}.json.tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(record, f, indent=2, ensure_ascii=False)
        os.replace(tmp, os.path.join(self.spool, f"{entry_id}.json"))
        log.info("message %s from %s to %s (%d bytes) via %s%s", entry_id, envelope.mail_from,
                 ",".join(envelope.rcpt_tos), len(data), server.listener,
                 f": delivery failed: {failure}" if failure else "")
        if failure:
            return "451 4.3.0 Local delivery failed"
        return f"250 2.0.0 Ok: queued as {entry_id}"

    async def deliver(self, user, data):
        process = await asyncio.create_subprocess_exec(
            self.config["doveadm"], "-c", self.config["dovecot_config"], "save", "-u", user,
            "-m", "INBOX", stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE)
        _, stderr = await process.communicate(data)
        if process.returncode != 0:
            return f"doveadm save for {user} exited {process.returncode}: " \
                   f"{stderr.decode('utf-8', 'replace').strip()}"
        return None


def make_authenticator(accounts):
    def authenticate(server, session, envelope, mechanism, auth_data):
        try:
            login = auth_data.login.decode("utf-8")
            password = auth_data.password.decode("utf-8")
        except (AttributeError, UnicodeDecodeError):
            return AuthResult(success=False, handled=False)
        ok = accounts.check(login, password)
        log.info("AUTH %s for %r %s", mechanism, login, "accepted" if ok else "refused")
        if ok:
            session.auth_mechanism = mechanism
        return AuthResult(success=ok, handled=False, auth_data=auth_data)
    return authenticate


async def serve(config):
    loop = asyncio.get_running_loop()
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(config["cert"], config["key"])
    accounts = Accounts(config)
    handler = Handler(config, accounts)
    authenticator = make_authenticator(accounts)

    def factory(listener):
        def make():
            smtp = TestSMTP(
                handler, hostname="localhost", ident="Tolvane test SMTP", enable_SMTPUTF8=True,
                data_size_limit=DATA_SIZE_LIMIT, auth_required=True, authenticator=authenticator,
                tls_context=context if listener == "starttls" else None,
                # Implicit TLS is already encrypted; aiosmtpd only counts STARTTLS as TLS.
                auth_require_tls=listener == "starttls", loop=loop)
            smtp.listener = listener
            return smtp
        return make

    servers = []
    for listener in ("starttls", "tls", "plain"):
        servers.append(await loop.create_server(
            factory(listener), host=config["host"], port=config["ports"][listener],
            ssl=context if listener == "tls" else None))
    log.info("listening on %s", config["ports"])

    stopped = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stopped.set)
    await stopped.wait()
    for server in servers:
        server.close()
    log.info("stopped")


def main():
    logging.basicConfig(level=logging.INFO, stream=sys.stdout,
                        format="%(asctime)s %(name)s %(message)s")
    with open(sys.argv[1], encoding="utf-8") as f:
        config = json.load(f)
    asyncio.run(serve(config))


if __name__ == "__main__":
    main()
