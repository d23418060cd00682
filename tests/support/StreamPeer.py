#!/usr/bin/env python3
"""One end of a long stream through a relay on loopback, plain or TLS.

Usage: StreamPeer.py (--connect PORT | --listen PORT) [--tls] [--cert F --key F]
                     [--socks HOST:PORT] [--http-connect HOST:PORT] ACTION
ACTION is one of
  --send N         send N pattern bytes, shut the sending side at once (TLS: close_notify
                   first), then drop what comes until the peer closes
  --chatty RATE    read at most RATE bytes per 5 ms tick and send one byte every tick,
                   until the peer closes; then "got <count> <fnv1a-hex>"
  --fill-reset     send until the path stalls for 0.5 s ("filled <count>"), then reset
--listen serves one connection and prints "ready" once it listens. --socks asks the proxy
for a SOCKS 5 CONNECT to HOST:PORT, --http-connect for an HTTP CONNECT tunnel. Exit 0 when
the action ran to its end; "reset <count>" and exit 1 when the peer reset the stream.
"""
import argparse
import select
import socket
import ssl
import struct
import sys
import time


def pattern(n):
    # The same bytes as PatternBytes in tests/support/Origin.cpp.
    return bytes((i * 131 + (i >> 9) * 7 + 3) & 0xFF for i in range(n))


def fnv1a(data):
    # The same digest as Fnv1aHex in tests/support/Origin.cpp (its offset basis included).
    h = 1469598103934665603
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise OSError("closed during the handshake")
        out += chunk
    return out


def socks_connect(s, target):
    host, port = target.rsplit(":", 1)
    s.sendall(b"\x05\x01\x00")
    if recv_exact(s, 2) != b"\x05\x00":
        raise OSError("method refused")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack(">H", int(port)))
    reply = recv_exact(s, 10)
    if reply[1] != 0:
        raise OSError("connect refused: %d" % reply[1])


def http_connect(s, target):
    s.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += recv_exact(s, 1)
    if b" 200 " not in head.split(b"\r\n")[0]:
        raise OSError("tunnel refused: %r" % head)


def close_sending(s, tls):
    """Shuts the sending side (TLS: close_notify first, not waiting for the answer), then
    reads and drops what still comes until the peer closes: a close with unread bytes
    would reset the stream."""
    if tls:
        try:
            s.setblocking(False)
            s.unwrap()
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, OSError, ValueError):
            pass
    s.shutdown(socket.SHUT_WR)
    s.setblocking(True)
    s.settimeout(30)
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass
    s.close()


def send_all(s, n):
    data = pattern(n)
    view = memoryview(data)
    while view:
        k = s.send(view[:65536])
        view = view[k:]


def chatty(s, rate, tls):
    s.setblocking(False)
    got = bytearray()
    tick = time.monotonic()
    try:
        while True:
            budget = rate
            while budget > 0:
                try:
                    d = s.recv(min(budget, 16384))
                except (ssl.SSLWantReadError, BlockingIOError):
                    break
                except ssl.SSLZeroReturnError:
                    d = b""
                except ssl.SSLEOFError:
                    print("no close_notify", flush=True)
                    d = b""
                if not d:
                    print("got", len(got), fnv1a(got), flush=True)
                    s.close()
                    return 0
                got += d
                budget -= len(d)
            try:
                s.send(b"x")
            except (ssl.SSLWantWriteError, BlockingIOError):
                pass
            tick += 0.005
            wait = tick - time.monotonic()
            if wait > 0:
                select.select([s], [], [], wait)
            pending = s.pending() if tls else 0
            if pending == 0:
                time.sleep(max(0, tick - time.monotonic()))
    except (ConnectionResetError, BrokenPipeError, ssl.SSLError) as e:
        print("reset", len(got), type(e).__name__, flush=True)
        return 1


def fill_reset(s):
    s.settimeout(0.5)
    chunk = pattern(65536)
    sent = 0
    try:
        while True:
            sent += s.send(chunk)
    except (socket.timeout, ssl.SSLWantWriteError, BlockingIOError):
        pass
    print("filled", sent, flush=True)
    raw = s
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    raw.close()
    print("reset", flush=True)
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--connect", type=int)
    p.add_argument("--listen", type=int)
    p.add_argument("--tls", action="store_true")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--socks")
    p.add_argument("--http-connect")
    p.add_argument("--send", type=int)
    p.add_argument("--chatty", type=int)
    p.add_argument("--fill-reset", action="store_true")
    a = p.parse_args()

    if a.listen:
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", a.listen))
        ls.listen(1)
        print("ready", flush=True)
        s, _ = ls.accept()
        ls.close()
        if a.tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(a.cert, a.key)
            s = ctx.wrap_socket(s, server_side=True)
    else:
        s = socket.create_connection(("127.0.0.1", a.connect), timeout=10)
        if a.tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(s)
        if a.socks:
            socks_connect(s, a.socks)
        if a.http_connect:
            http_connect(s, a.http_connect)
        s.settimeout(None)
        print("connected", flush=True)

    if a.send is not None:
        send_all(s, a.send)
        close_sending(s, a.tls)
        print("sent", a.send, flush=True)
        return 0
    if a.chatty:
        return chatty(s, a.chatty, a.tls)
    if a.fill_reset:
        return fill_reset(s)
    return 2


if __name__ == "__main__":
    sys.exit(main())
