#!/usr/bin/python3
"""The TLS SMTP server of the delivery benchmark: aiosmtpd on a port-0
loopback listener with STARTTLS required and a log-in required (user
"bench", password "bench-pass"), whose handler counts each mail's bytes and
drops them, so that the disk plays no part in the figures. Prints its port,
then "MAIL n" per accepted mail of n bytes; ends when its standard input
closes.

    tls_server.py CERT KEY
"""
import asyncio, ssl, sys
from aiosmtpd.smtp import SMTP, AuthResult


class Handler:
    async def handle_DATA(self, server, session, envelope):
        print("MAIL %d %s" % (len(envelope.original_content), session.auth_data.login.decode()), flush=True)
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == b"bench" and auth_data.password == b"bench-pass"
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


async def main():
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(Handler(), hostname="bench.test", tls_context=ctx, require_starttls=True,
                     authenticator=authenticator, auth_required=True, data_size_limit=0),
        "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    await reader.read()
    server.close()


asyncio.run(main())
