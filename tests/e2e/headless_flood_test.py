"""Eight UDP port mappers under a datagram flood: the main loop keeps its turn, so SIGTERM
ends the headless host within 2 s while the flood goes on. Loopback only."""
import os
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless_util import Headless, free_port, stdout_texts  # noqa: E402

MAPPERS = 8
RULES = 10000


class HeadlessFlood(unittest.TestCase):
    def setUp(self):
        self.host = None
        self.running = True
        self.threads = []
        self.sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sink.bind(("127.0.0.1", 0))

    def tearDown(self):
        self.running = False
        for t in self.threads:
            t.join(timeout=5)
        if self.host:
            self.host.close()
        self.sink.close()

    def flood(self, port):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            # From another loopback address: a peer on the service's own address would
            # be admitted without a look at the rules.
            s.bind(("127.0.0.2", 0))
            while self.running:
                try:
                    for _ in range(64):
                        s.sendto(b"x" * 32, ("127.0.0.1", port))
                except OSError:
                    time.sleep(0.001)

    def test_sigterm_ends_the_host_within_two_seconds(self):
        ports = [free_port(socket.SOCK_DGRAM) for _ in range(MAPPERS)]
        ini = "[Quillmor]\nStart=1\nUpdate=0\n"
        for i, port in enumerate(ports):
            ini += ("[Flood%d]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=%d\nMapHost=127.0.0.1\nMapPort=%d\n"
                    "TCP=0\nUDP=1\n" % (i, port, self.sink.getsockname()[1]))
        # Rules that match no datagram: each one is checked against all, so the main
        # thread has work for every datagram and the hand-over queue never runs dry.
        for i in range(RULES):
            ini += ("[Rule%d]\nType=Access\nOwnHost=10.%d.%d.1\nOwnPort=0\nRemHost=0.0.0.0\nRemPort=0\n"
                    % (i, i // 256, i % 256))
        self.host = Headless(ini.encode())
        self.assertTrue(self.host.wait_ready(), self.host.stderr())
        end = time.monotonic() + 15
        while time.monotonic() < end:
            started = [t for t in stdout_texts(self.host.stdout()) if t.endswith("Started")]
            if len(started) == MAPPERS:
                break
            time.sleep(0.05)
        self.assertEqual(len(started), MAPPERS, self.host.stdout())
        for port in ports:
            t = threading.Thread(target=self.flood, args=(port,), daemon=True)
            t.start()
            self.threads.append(t)
        # The flood reaches the mappers: datagrams arrive at the sink.
        self.sink.settimeout(5)
        self.assertTrue(self.sink.recv(64))
        time.sleep(1.5)
        sent = time.monotonic()
        self.host.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.host.proc.wait(timeout=30)
        except Exception:
            self.fail("the host did not end within 30 s of SIGTERM")
        took = time.monotonic() - sent
        self.assertEqual(rc, 0, self.host.stderr())
        self.assertLess(took, 2.0)


if __name__ == "__main__":
    unittest.main()
