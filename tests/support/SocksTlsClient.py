#!/usr/bin/env python3
"""SOCKS 5 over TLS to a proxy on loopback, then an echo round trip through it.

Usage: SocksTlsClient.py PROXY_PORT ECHO_PORT [--max-tls 1.2] [--delay SECONDS] [--bytes N]
                         [--first-byte-alone SECONDS]
--first-byte-alone sends the ClientHello's first byte in a segment of its own and the rest
that many seconds later.
Exit 0 and "OK <version>" when the echoed bytes match; 2 when the TLS handshake fails;
1 on any other failure.
"""
import argparse
import socket
import ssl
import sys
import time


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


class SplitHandshake:
    """TLS over memory buffers, so that the ClientHello's first byte can go out alone."""

    def __init__(self, ctx, raw, pause):
        self.raw = raw
        self.inc = ssl.MemoryBIO()
        self.out = ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inc, self.out)
        first = True
        while True:
            try:
                self.obj.do_handshake()
                self.flush()
                return
            except ssl.SSLWantReadError:
                if first:
                    hello = self.out.read()
                    raw.sendall(hello[:1])
                    time.sleep(pause)
                    raw.sendall(hello[1:])
                    first = False
                self.flush()
                self.fill()

    def flush(self):
        data = self.out.read()
        if data:
            self.raw.sendall(data)

    def fill(self):
        data = self.raw.recv(65536)
        if not data:
            raise OSError("closed during the handshake")
        self.inc.write(data)

    def sendall(self, data):
        self.obj.write(data)
        self.flush()

    def recv(self, n):
        while True:
            try:
                return self.obj.read(n)
            except ssl.SSLWantReadError:
                self.fill()

    def version(self):
        return self.obj.version()

    def close(self):
        self.raw.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("proxy", type=int)
    p.add_argument("echo", type=int)
    p.add_argument("--max-tls", default="")
    p.add_argument("--delay", type=float, default=0.0)
    p.add_argument("--bytes", type=int, default=200000)
    p.add_argument("--first-byte-alone", type=float, default=0.0)
    a = p.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if a.max_tls == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    raw = socket.create_connection(("127.0.0.1", a.proxy), timeout=10)
    if a.delay:
        time.sleep(a.delay)
    try:
        if a.first_byte_alone:
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s = SplitHandshake(ctx, raw, a.first_byte_alone)
        else:
            s = ctx.wrap_socket(raw)
    except (ssl.SSLError, OSError) as e:
        print("handshake failed:", e)
        return 2
    s.sendall(b"\x05\x01\x00")
    if recv_exact(s, 2) != b"\x05\x00":
        print("bad method reply")
        return 1
    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + a.echo.to_bytes(2, "big"))
    reply = recv_exact(s, 10)
    if reply[:2] != b"\x05\x00":
        print("bad reply", reply)
        return 1
    data = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(a.bytes))
    s.sendall(data)
    got = recv_exact(s, len(data))
    if got != data:
        print("echo mismatch", len(got))
        return 1
    print("OK", s.version())
    s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
