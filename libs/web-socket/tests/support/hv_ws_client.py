"""An independent WebSocket client for the tests and the benchmark.

Connects with Debian's python3-websockets, sends the --send texts, prints every
message it receives as "received: <text>", and exits 0; a refused or failed
opening handshake prints "refused: <reason>" and exits 2, any other failure
exits 3. Benchmark modes print "<name>: <value>" lines.
"""

import argparse
import asyncio
import ssl
import sys
import time

import websockets


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--origin")
    parser.add_argument("--local-address")
    parser.add_argument("--ca", help="trusted server certificates; without it the server is not checked")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--tls-version", choices=["1.2", "1.3"])
    parser.add_argument("--send", action="append", default=[])
    parser.add_argument("--expect", type=int, help="messages to receive (default: one per --send)")
    parser.add_argument("--wait-close", action="store_true", help="wait until the server closes")
    parser.add_argument("--round-trips", type=int, default=0)
    parser.add_argument("--burst", type=int, default=0)
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--connects", type=int, default=0)
    parser.add_argument("--requests", type=int, default=0, help="property reads one at a time on --channel")
    parser.add_argument("--channel", default="bench")
    parser.add_argument("--floor-url", help="with --requests: the same reads, in alternating blocks, at this server too")
    parser.add_argument("--timeout", type=float, default=10.0)
    return parser.parse_args()


def tls_context(args):
    if not args.url.startswith("wss:"):
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    if args.ca:
        context.load_verify_locations(args.ca)
    else:
        context.verify_mode = ssl.CERT_NONE
    if args.cert:
        context.load_cert_chain(args.cert, args.key)
    if args.tls_version:
        version = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}[args.tls_version]
        context.minimum_version = version
        context.maximum_version = version
    return context


def connection(args):
    options = dict(max_size=None, compression=None, open_timeout=args.timeout, close_timeout=args.timeout)
    if args.origin is not None:
        options["origin"] = args.origin
    if args.local_address:
        options["local_addr"] = (args.local_address, 0)
    context = tls_context(args)
    if context:
        options["ssl"] = context
    return websockets.connect(args.url, **options)


async def open_connection(args):
    try:
        return await connection(args)
    except Exception as error:  # every way an opening can fail
        print("refused:", repr(error), flush=True)
        sys.exit(2)


async def exchange(args):
    ws = await open_connection(args)
    print("open", flush=True)
    for text in args.send:
        await ws.send(text)
    expected = len(args.send) if args.expect is None else args.expect
    for _ in range(expected):
        message = await asyncio.wait_for(ws.recv(), args.timeout)
        print("received:", message, flush=True)
    if args.wait_close:
        await asyncio.wait_for(ws.wait_closed(), args.timeout)
        print("closed", ws.close_code, flush=True)
    else:
        await ws.close()


async def round_trips(args):
    ws = await open_connection(args)
    message = "bench|" + "x" * args.size
    start = time.perf_counter()
    for _ in range(args.round_trips):
        await ws.send(message)
        await asyncio.wait_for(ws.recv(), args.timeout)
    elapsed = time.perf_counter() - start
    print("round-trips-per-second: %.0f" % (args.round_trips / elapsed), flush=True)
    await ws.close()


async def burst(args):
    ws = await open_connection(args)
    message = "bench|" + "x" * args.size

    async def send_all():
        for _ in range(args.burst):
            await ws.send(message)

    start = time.perf_counter()
    sender = asyncio.ensure_future(send_all())
    for _ in range(args.burst):
        await asyncio.wait_for(ws.recv(), args.timeout)
    await sender
    elapsed = time.perf_counter() - start
    print("messages-per-second: %.0f" % (args.burst / elapsed), flush=True)
    await ws.close()


def percentile(samples, fraction):
    samples = sorted(samples)
    return 1e6 * samples[int(fraction * (len(samples) - 1))]


async def timed_requests(ws, channel, first, count, samples):
    for number in range(first, first + count):
        marker = '"id":"%d"' % number
        text = channel + '|{"id":"%d","hostId":"h1","request":{"objectId":"softphone","attrName":"version","verb":"get"}}' % number
        start = time.perf_counter()
        await ws.send(text)
        while True:
            answer = await ws.recv()
            if marker in answer and '"event"' not in answer:
                break
        samples.append(time.perf_counter() - start)


async def requests(args):
    # With a floor server, blocks of reads alternate between the two
    # connections, so that both see the same machine.
    ws = await open_connection(args)
    floor = await websockets.connect(args.floor_url, max_size=None, compression=None) if args.floor_url else None
    samples = []
    floor_samples = []
    block = 50 if floor else args.requests
    done = 0
    while done < args.requests:
        count = min(block, args.requests - done)
        await timed_requests(ws, args.channel, done, count, samples)
        if floor:
            await timed_requests(floor, args.channel, done, count, floor_samples)
        done += count
    print("request-p50-us: %.1f" % percentile(samples, 0.5), flush=True)
    print("request-p99-us: %.1f" % percentile(samples, 0.99), flush=True)
    if floor:
        print("floor-request-p50-us: %.1f" % percentile(floor_samples, 0.5), flush=True)
        print("floor-request-p99-us: %.1f" % percentile(floor_samples, 0.99), flush=True)
        await floor.close()
    await ws.close()


async def connects(args):
    start = time.perf_counter()
    for _ in range(args.connects):
        ws = await open_connection(args)
        await ws.close()
    elapsed = time.perf_counter() - start
    print("connect-and-upgrade-ms: %.3f" % (1000.0 * elapsed / args.connects), flush=True)


def main():
    args = parse_arguments()
    if args.round_trips:
        job = round_trips(args)
    elif args.burst:
        job = burst(args)
    elif args.connects:
        job = connects(args)
    elif args.requests:
        job = requests(args)
    else:
        job = exchange(args)
    try:
        asyncio.run(job)
    except SystemExit:
        raise
    except Exception as error:
        print("failed:", repr(error), flush=True)
        sys.exit(3)


main()
