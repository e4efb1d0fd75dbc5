#!/usr/bin/python3
"""A loopback stand-in for the platform's ingress, for development and tests.

In production the platform's ingress sits in front of the backup service: it
forwards every browser request and sets the gateway identity header
"X-ZR-User-ID" to the signed-in platform user and "X-Forwarded-Proto" to the
scheme the browser used. This program does the same for one configured user
on 127.0.0.1. Whatever the client sends in those two headers is dropped.

Each request gets its own upstream connection with "Connection: close", and
the answer is streamed back byte for byte (event streams included); the
client connection is closed after the answer, so every request it sends
passes through the header rewrite.

    ingress.py --listen PORT --upstream PORT --user UID [--proto http]
"""

import argparse
import asyncio
import signal
import sys

MAX_HEAD = 64 * 1024
DROPPED = {b"x-zr-user-id", b"x-forwarded-proto", b"connection", b"keep-alive", b"proxy-connection"}


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass


def answer(writer, status, text):
    body = text.encode()
    writer.write(b"HTTP/1.1 %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                 % (status.encode(), len(body), body))


async def handle(client_reader, client_writer, args):
    upstream_writer = None
    try:
        try:
            head = await client_reader.readuntil(b"\r\n\r\n")
        except asyncio.LimitOverrunError:
            answer(client_writer, "431 Request Header Fields Too Large", "request head too large")
            return
        except asyncio.IncompleteReadError:
            return
        lines = head[:-4].split(b"\r\n")
        request_line, fields = lines[0], lines[1:]
        kept = []
        length = 0
        for field in fields:
            name, sep, val = field.partition(b":")
            if not sep:
                answer(client_writer, "400 Bad Request", "malformed header")
                return
            key = name.strip().lower()
            if key == b"transfer-encoding":
                # Browsers send request bodies with a length; a chunked body
                # would need decoding to know where the request ends.
                answer(client_writer, "411 Length Required", "chunked request bodies are not supported")
                return
            if key == b"content-length":
                try:
                    length = int(val.strip())
                except ValueError:
                    answer(client_writer, "400 Bad Request", "bad content length")
                    return
                if length < 0:
                    answer(client_writer, "400 Bad Request", "bad content length")
                    return
            if key in DROPPED:
                continue
            kept.append(field)
        kept.append(b"X-ZR-User-ID: " + args.user.encode())
        kept.append(b"X-Forwarded-Proto: " + args.proto.encode())
        kept.append(b"Connection: close")
        try:
            upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", args.upstream)
        except OSError:
            answer(client_writer, "502 Bad Gateway", "the backup service is not reachable")
            return
        upstream_writer.write(b"\r\n".join([request_line] + kept) + b"\r\n\r\n")
        remaining = length
        while remaining > 0:
            chunk = await client_reader.read(min(remaining, 65536))
            if not chunk:
                break
            upstream_writer.write(chunk)
            remaining -= len(chunk)
        await upstream_writer.drain()
        # The answer ends when the service closes its side. A client that went
        # away makes the next write fail, which ends an open event stream too.
        await pipe(upstream_reader, client_writer)
    except ConnectionError:
        pass
    finally:
        for w in (upstream_writer, client_writer):
            if w is not None:
                try:
                    w.close()
                except Exception:
                    pass


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", type=int, required=True)
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--proto", default="http", choices=["http", "https"])
    args = parser.parse_args()
    server = await asyncio.start_server(lambda r, w: handle(r, w, args), "127.0.0.1", args.listen, limit=MAX_HEAD)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    print("ingress listening on 127.0.0.1:%d, forwarding to 127.0.0.1:%d as %s" % (args.listen, args.upstream, args.user),
          file=sys.stderr, flush=True)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
