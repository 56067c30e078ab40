#!/usr/bin/env python3
"""SMTP peer for the mail tests (aiosmtpd).

Modes: "smtps" (TLS from the first byte), "starttls" (plain, STARTTLS required
before AUTH and mail), "plain" (no TLS offered at all, AUTH allowed in the
clear: a client must refuse it) and "silent" (accepts TCP connections and
never says a word).

Listens on 127.0.0.1 at a free port and prints "READY <port>" once it accepts
connections. Every accepted message is stored in --out as <n>.eml (the raw
bytes) plus <n>.json (envelope and the message as Python's email package reads
it); events.jsonl gets one line per login attempt or silent connection. Each
file is complete before the client sees the server's reply. The server ends
when its standard input closes.
"""

import argparse
import asyncio
import base64
import email
import email.policy
import json
import logging
import os
import socket
import ssl
import sys
import threading
import warnings

from aiosmtpd.controller import UnthreadedController
from aiosmtpd.smtp import AuthResult, LoginPassword


class Recorder:
    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.count = 0
        self.lock = threading.Lock()

    def _write_atomic(self, name, data):
        tmp = os.path.join(self.out_dir, name + ".tmp")
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, os.path.join(self.out_dir, name))

    def event(self, **fields):
        with self.lock:
            with open(os.path.join(self.out_dir, "events.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(fields, ensure_ascii=False) + "\n")

    def message(self, raw, summary):
        with self.lock:
            self.count += 1
            n = self.count
        self._write_atomic("%d.json" % n, json.dumps(summary, ensure_ascii=False, indent=2).encode("utf-8"))
        self._write_atomic("%d.eml" % n, raw)


def summarize(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    defects = [type(d).__name__ for d in msg.defects]
    parts = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        defects += [type(d).__name__ for d in part.defects]
        payload = part.get_payload(decode=True) or b""
        entry = {
            "content_type": part.get_content_type(),
            "charset": part.get_content_charset(),
            "transfer_encoding": part.get("Content-Transfer-Encoding"),
            "disposition": part.get_content_disposition(),
            "filename": part.get_filename(),
            "data_base64": base64.b64encode(payload).decode("ascii"),
        }
        if part.get_content_maintype() == "text":
            entry["text"] = payload.decode(part.get_content_charset() or "ascii")
        parts.append(entry)
    return {
        "content_type": msg.get_content_type(),
        "from": str(msg.get("From", "")),
        "to": str(msg.get("To", "")),
        "subject": str(msg.get("Subject", "")),
        "date": str(msg.get("Date", "")),
        "message_id": str(msg.get("Message-ID", "")),
        "mime_version": str(msg.get("MIME-Version", "")),
        "defects": defects,
        "parts": parts,
    }


class Handler:
    def __init__(self, recorder, reject):
        self.recorder = recorder
        self.reject = set(reject)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.reject:
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or envelope.content
        summary = summarize(raw)
        summary["mail_from"] = envelope.mail_from
        summary["rcpt_tos"] = list(envelope.rcpt_tos)
        auth = session.auth_data
        summary["login"] = auth.login.decode("utf-8", "replace") if isinstance(auth, LoginPassword) else None
        summary["tls"] = server.transport.get_extra_info("ssl_object") is not None
        self.recorder.message(raw, summary)
        return "250 Message accepted for delivery"


class Authenticator:
    def __init__(self, recorder, user, password):
        self.recorder = recorder
        self.user = user.encode("utf-8")
        self.password = password.encode("utf-8")

    def __call__(self, server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            self.recorder.event(event="auth", mechanism=mechanism, login=None, ok=False)
            return AuthResult(success=False, handled=False)
        ok = auth_data.login == self.user and auth_data.password == self.password
        self.recorder.event(event="auth", mechanism=mechanism,
                            login=auth_data.login.decode("utf-8", "replace"), ok=ok)
        return AuthResult(success=ok, handled=False, auth_data=auth_data)


class BoundController(UnthreadedController):
    """The aiosmtpd controller on a socket bound beforehand (port 0: a free one)."""

    def __init__(self, handler, sock, **kwargs):
        super().__init__(handler, hostname="127.0.0.1", port=sock.getsockname()[1], **kwargs)
        self.sock = sock

    def _create_server(self):
        return self.loop.create_server(self._factory_invoker, sock=self.sock, ssl=self.ssl_context)


def server_tls_context(cert, key):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    return ctx


def watch_stdin(loop):
    """Ends the server when the launching test goes away."""
    def run():
        try:
            sys.stdin.buffer.read()
        finally:
            loop.call_soon_threadsafe(loop.stop)
    threading.Thread(target=run, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["smtps", "starttls", "plain", "silent"], required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--reject", action="append", default=[], help="recipient refused with 550")
    args = ap.parse_args()
    # The "plain" and "smtps" modes allow AUTH without STARTTLS on purpose.
    warnings.filterwarnings("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)

    os.makedirs(args.out, exist_ok=True)
    recorder = Recorder(args.out)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    sock.setblocking(False)
    port = sock.getsockname()[1]

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    held = []

    if args.mode == "silent":
        async def on_connect(reader, writer):
            recorder.event(event="connect")
            held.append(writer)
            await reader.read()  # until the client gives up
            writer.close()

        loop.run_until_complete(asyncio.start_server(on_connect, sock=sock))
    else:
        tls = server_tls_context(args.cert, args.key) if args.mode in ("smtps", "starttls") else None
        kwargs = dict(
            server_hostname="kavori-test-smtp",
            authenticator=Authenticator(recorder, args.user, args.password),
            auth_required=True,
        )
        if args.mode == "smtps":
            # aiosmtpd counts only STARTTLS as TLS for AUTH; here every byte is encrypted.
            kwargs.update(ssl_context=tls, auth_require_tls=False)
        elif args.mode == "starttls":
            kwargs.update(tls_context=tls, require_starttls=True)
        else:
            kwargs.update(auth_require_tls=False)
        controller = BoundController(Handler(recorder, args.reject), sock, loop=loop, **kwargs)
        controller.begin()

    watch_stdin(loop)
    print("READY %d" % port, flush=True)
    loop.run_forever()


if __name__ == "__main__":
    main()
