#!/usr/bin/env python3
"""A TCP link with a round-trip delay, for benchmarks that should see what a
connection to a distant server costs.

Listens on a socket it is handed (already bound and listening, so nothing
that connects early is refused) and forwards every connection to
127.0.0.1:<--to>, holding each chunk for half the round trip in either
direction. A new connection's first bytes towards the server also wait for
the TCP handshake the local accept() skipped: they arrive 1.5 round trips
after the connect, as a client's first segment does on a real link. So a TLS
1.3 connection and one request cost four round trips, as they would over the
internet; bandwidth, loss and slow start are not modelled (the pages the
benchmarks load fit in the first flight).

The kernel's netem queueing discipline would do this per packet, but kernels
built without it are common in virtual machines; this needs nothing but
Python and runs as any user.

    delaylink.py --listen-fd FD --to PORT --rtt MS
"""

import argparse
import asyncio
import signal
import socket
import sys


async def pump(reader, writer, delay, not_before):
    """Copies reader to writer, each chunk `delay` seconds after it was read
    and none before the loop time `not_before`, in order."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def send():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.create_task(send())
    try:
        while True:
            data = await reader.read(65536)
            queue.put_nowait((max(loop.time() + delay, not_before), data or None))
            if not data:
                break
        await sender
    except (ConnectionError, OSError):
        sender.cancel()


async def handle(client_reader, client_writer, port, rtt):
    loop = asyncio.get_running_loop()
    accepted = loop.time()
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        client_writer.close()
        return
    half = rtt / 2
    try:
        await asyncio.gather(
            pump(client_reader, server_writer, half, accepted + rtt + half),
            pump(server_reader, client_writer, half, 0.0))
    except asyncio.CancelledError:
        pass  # the link is being taken down
    finally:
        for writer in (server_writer, client_writer):
            writer.close()


async def serve(sock, port, rtt):
    server = await asyncio.start_server(lambda r, w: handle(r, w, port, rtt), sock=sock)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen-fd", type=int, required=True,
                        help="a bound, listening TCP socket")
    parser.add_argument("--to", type=int, required=True, help="port on 127.0.0.1 to forward to")
    parser.add_argument("--rtt", type=float, required=True, help="round-trip delay in ms")
    args = parser.parse_args()
    if args.rtt < 0:
        parser.error("--rtt must not be negative")
    sock = socket.socket(fileno=args.listen_fd)
    asyncio.run(serve(sock, args.to, args.rtt / 1000.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
