"""Remote hosts and UDP clients for the port mapper tests (loopback only).

Every mode prints "ready" once it listens, then one line per event, flushed.
  tcp-echo PORT              echo every connection; "conn", then "closed <bytes read>"
  tcp-answer PORT IN OUT [DELAYMS]  read IN bytes, wait DELAYMS, answer OUT bytes, read on
                             until the client closes
  tcp-answer-close PORT IN OUT DELAYMS  the same, but close after the answer
  tcp-send-close PORT N      send N bytes on accept, then close
  tcp-noread PORT            accept and never read (small receive buffer)
  tcp-noaccept PORT          listen with a full backlog and never accept: connects hang
  udp-recv PORT [echo-once]  "dgram <len> <source port> <first bytes hex>" per datagram;
                             with echo-once, send the first datagram back to its source
  udp-send PORT WAITMS SIZE...   send datagrams of these sizes to 127.0.0.1:PORT from one
                             socket, then report "reply <len>" for anything received within WAITMS
  udp-send-from IP PORT WAITMS SIZE...   the same from a socket bound to IP
  udp-rate PORT COUNT RATE SIZE  send COUNT datagrams of SIZE at RATE per second; "sent <count>"
  udp-count PORT IDLEMS      count datagrams until IDLEMS of silence after the first; "count <n>"
"""
import socket
import sys
import threading
import time


_say_lock = threading.Lock()


def say(*parts):
    # One write per line under a lock: handler threads must not interleave their lines.
    with _say_lock:
        sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
        sys.stdout.flush()


def listen_tcp(port, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind(("127.0.0.1", port))
    s.listen(64)
    return s


def serve(s, handler):
    say("ready")
    while True:
        c, _ = s.accept()
        threading.Thread(target=handler, args=(c,), daemon=True).start()


def tcp_echo(port):
    def handle(c):
        say("conn")
        total = 0
        try:
            while True:
                d = c.recv(65536)
                if not d:
                    break
                total += len(d)
                c.sendall(d)
        except OSError:
            pass
        say("closed", total)
        c.close()
    serve(listen_tcp(port), handle)


def read_exact(c, n):
    got = 0
    while got < n:
        d = c.recv(min(65536, n - got))
        if not d:
            break
        got += len(d)
    return got


def tcp_answer(port, n_in, n_out, delay_ms):
    def handle(c):
        say("conn")
        try:
            got = read_exact(c, n_in)
            say("got", got)
            time.sleep(delay_ms / 1000)
            c.sendall(b"a" * n_out)
            while c.recv(65536):
                pass
        except OSError:
            pass
        say("closed")
        c.close()
    serve(listen_tcp(port), handle)


def tcp_answer_close(port, n_in, n_out, delay_ms):
    def handle(c):
        say("conn")
        try:
            say("got", read_exact(c, n_in))
            time.sleep(delay_ms / 1000)
            c.sendall(b"a" * n_out)
        except OSError:
            pass
        c.close()
        say("closed")
    serve(listen_tcp(port), handle)


def tcp_send_close(port, n):
    def handle(c):
        say("conn")
        try:
            c.sendall(b"r" * n)
        except OSError:
            pass
        c.close()
        say("closed")
    serve(listen_tcp(port), handle)


def tcp_noread(port):
    held = []

    def handle(c):
        held.append(c)
        say("conn")
    serve(listen_tcp(port, rcvbuf=4096), handle)


def tcp_noaccept(port):
    s = listen_tcp(port)
    s.listen(0)
    fillers = []
    for _ in range(4):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setblocking(False)
        try:
            c.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(c)
    time.sleep(0.2)
    say("ready")
    while True:
        time.sleep(3600)


def udp_recv(port, echo_once):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
    s.bind(("127.0.0.1", port))
    say("ready")
    while True:
        d, src = s.recvfrom(70000)
        say("dgram", len(d), src[1], d[:8].hex() or "-")
        if echo_once:
            echo_once = False
            s.sendto(d, src)


def udp_send(src, port, wait_ms, sizes):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, 0))
    say("from", s.getsockname()[1])
    for i, n in enumerate(sizes):
        s.sendto(bytes((i + j) % 256 for j in range(n)), ("127.0.0.1", port))
        time.sleep(0.02)
    say("sent", len(sizes))
    s.settimeout(0.05)
    end = time.time() + wait_ms / 1000
    while time.time() < end:
        try:
            d, _ = s.recvfrom(70000)
            say("reply", len(d))
        except socket.timeout:
            pass
    say("done")


def udp_rate(port, count, rate, size):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    payload = b"u" * size
    start = time.perf_counter()
    for i in range(count):
        due = start + i / rate
        while True:
            now = time.perf_counter()
            if now >= due:
                break
            if due - now > 0.002:
                time.sleep(due - now - 0.001)
        s.sendto(payload, ("127.0.0.1", port))
    say("sent", count, "in", round(time.perf_counter() - start, 3))


def udp_count(port, idle_ms):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 24)
    s.bind(("127.0.0.1", port))
    say("ready")
    n = 0
    s.settimeout(None)
    while True:
        try:
            s.recvfrom(70000)
            n += 1
            s.settimeout(idle_ms / 1000)
        except socket.timeout:
            break
    say("count", n)


def main(a):
    mode = a[0]
    if mode == "tcp-echo":
        tcp_echo(int(a[1]))
    elif mode == "tcp-answer":
        tcp_answer(int(a[1]), int(a[2]), int(a[3]), int(a[4]) if len(a) > 4 else 0)
    elif mode == "tcp-answer-close":
        tcp_answer_close(int(a[1]), int(a[2]), int(a[3]), int(a[4]))
    elif mode == "tcp-send-close":
        tcp_send_close(int(a[1]), int(a[2]))
    elif mode == "tcp-noread":
        tcp_noread(int(a[1]))
    elif mode == "tcp-noaccept":
        tcp_noaccept(int(a[1]))
    elif mode == "udp-recv":
        udp_recv(int(a[1]), len(a) > 2 and a[2] == "echo-once")
    elif mode == "udp-send":
        udp_send("127.0.0.1", int(a[1]), int(a[2]), [int(x) for x in a[3:]])
    elif mode == "udp-send-from":
        udp_send(a[1], int(a[2]), int(a[3]), [int(x) for x in a[4:]])
    elif mode == "udp-rate":
        udp_rate(int(a[1]), int(a[2]), int(a[3]), int(a[4]))
    elif mode == "udp-count":
        udp_count(int(a[1]), int(a[2]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv[1:])
