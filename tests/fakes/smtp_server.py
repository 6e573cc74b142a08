"""A loopback SMTP server for tests, on Debian's aiosmtpd.

Prints "PORT <n>" once listening, then one JSON line per received message:
  {"mail_from", "rcpt_tos", "data" (the DATA bytes after dot-unstuffing, ASCII), "ehlo", "tls",
   "auth": null or {"mechanism", "login", "password"}}
Modes: implicit (TLS from the first byte), starttls (STARTTLS offered and required), plain (no TLS at
all), silent (accepts connections and never says a word).
"""

import argparse
import asyncio
import json
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Handler:
    def __init__(self, offer_auth, reject_rcpt, implicit):
        self.offer_auth = offer_auth
        self.implicit = implicit
        self.reject_rcpt = reject_rcpt

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if not self.offer_auth:
            responses = [r for r in responses if not r[4:].startswith("AUTH")]
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.reject_rcpt:
            return "550 5.1.1 no such mailbox"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        emit({
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": envelope.original_content.decode("ascii", errors="backslashreplace"),
            "ehlo": session.host_name,
            "tls": self.implicit or session.ssl is not None,
            "auth": getattr(session, "test_auth", None),
        })
        return "250 Message accepted for delivery"


def authenticator(expected):
    def check(server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        login = auth_data.login.decode("utf-8", errors="replace")
        password = auth_data.password.decode("utf-8", errors="replace")
        session.test_auth = {"mechanism": mechanism, "login": login, "password": password}
        return AuthResult(success=(expected is None or (login, password) == expected), handled=False)
    return check


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=["implicit", "starttls", "plain", "silent"], required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--auth", default="", help="user:password the server accepts; empty offers no AUTH")
    p.add_argument("--any-auth", action="store_true", help="offer AUTH and accept any credentials")
    p.add_argument("--exclude-mechanism", action="append", default=[])
    p.add_argument("--reject-rcpt", action="append", default=[])
    a = p.parse_args()

    loop = asyncio.get_running_loop()
    if a.mode == "silent":
        held = []

        def silent(reader, writer):
            held.append(writer)

        server = await asyncio.start_server(silent, "127.0.0.1", 0)
    else:
        ctx = None
        if a.mode in ("implicit", "starttls"):
            ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ctx.load_cert_chain(a.cert, a.key)
        expected = None
        offer_auth = a.any_auth or bool(a.auth)
        if a.auth:
            user, _, password = a.auth.partition(":")
            expected = (user, password)
        handler = Handler(offer_auth, set(a.reject_rcpt), a.mode == "implicit")

        def factory():
            return SMTP(handler,
                        hostname="fake.smtp.test",
                        tls_context=ctx if a.mode == "starttls" else None,
                        require_starttls=a.mode == "starttls",
                        auth_required=bool(a.auth),
                        auth_require_tls=a.mode == "starttls",
                        authenticator=authenticator(expected) if offer_auth else None,
                        auth_exclude_mechanism=a.exclude_mechanism,
                        loop=loop)

        server = await loop.create_server(factory, "127.0.0.1", 0, ssl=ctx if a.mode == "implicit" else None)

    emit_port = server.sockets[0].getsockname()[1]
    sys.stdout.write(f"PORT {emit_port}\n")
    sys.stdout.flush()
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
