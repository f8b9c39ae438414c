# A real SMTP server for the mail tests (Debian's python3-aiosmtpd): STARTTLS
# or implicit TLS with the test's own certificate, AUTH with one user, and on
# demand a refused recipient or a stall before the reply to DATA. Each message
# received is written as JSON into the spool folder; "ready" appears there once
# the server listens.
import argparse
import asyncio
import json
import os
import ssl
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--spool", required=True)
ap.add_argument("--cert", required=True)
ap.add_argument("--key", required=True)
ap.add_argument("--mode", default="starttls", choices=["starttls", "tls", "plain"])
ap.add_argument("--user", default="")
ap.add_argument("--password", default="")
ap.add_argument("--refuse-rcpt", action="append", default=[])
ap.add_argument("--stall", type=float, default=0)
args = ap.parse_args()

count = [0]


def write(name, obj):
    tmp = os.path.join(args.spool, name + ".tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(obj, f)
    os.replace(tmp, os.path.join(args.spool, name))


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in args.refuse_rcpt:
            return "550 5.1.1 Recipient refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if args.stall:
            await asyncio.sleep(args.stall)
        count[0] += 1
        write("msg-%03d.json" % count[0], {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": envelope.content.decode("utf-8", "replace"),
            "tls": session.ssl is not None or server.transport.get_extra_info("ssl_object") is not None,
        })
        return "250 OK"


logins = [0]


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = False
    rec = {"mechanism": mechanism}
    if isinstance(auth_data, LoginPassword):
        rec["login"] = auth_data.login.decode("utf-8", "replace")
        rec["password"] = auth_data.password.decode("utf-8", "replace")
        ok = rec["login"] == args.user and rec["password"] == args.password
    logins[0] += 1
    write("login-%03d.json" % logins[0], rec)
    return AuthResult(success=ok, handled=False)


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(args.cert, args.key)
kw = dict(authenticator=authenticator, auth_require_tls=True, auth_required=bool(args.user))
if args.mode == "tls":
    c = Controller(Handler(), hostname="127.0.0.1", port=args.port, ssl_context=ctx, **kw)
elif args.mode == "starttls":
    c = Controller(Handler(), hostname="127.0.0.1", port=args.port, tls_context=ctx, require_starttls=True, **kw)
else:
    c = Controller(Handler(), hostname="127.0.0.1", port=args.port, **kw)
c.start()
write("ready", {"port": args.port})
while True:
    time.sleep(3600)
