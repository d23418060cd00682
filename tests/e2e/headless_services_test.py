"""One service of each kind plus access rules, started by the headless host from a
hand-written Quillmor.ini, each reached by a real client; then SIGTERM, and the log and
the rewritten settings file checked byte for byte."""
import os
import socket
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless_util import BOM, Echo, Headless, Origin, curl, free_port, log_texts, stdout_texts, wait_until  # noqa: E402

PASSWORD = "s3cr=t;pw"


class HeadlessServices(unittest.TestCase):
    def setUp(self):
        self.origin = Origin()
        self.echo = Echo()
        self.socks_port = free_port()
        self.http_port = free_port()
        self.relay_port = free_port()
        # Hand-written: no BOM, CR LF, a comment, keys in other letter case, an unknown
        # key, optional keys left out; the rewrite must be the canonical form.
        text = (
            "; written by hand\r\n"
            "[Quillmor]\r\nTop=40\r\nLeft=50\r\nPage=3\r\nStart=1\r\nUpdate=0\r\nLog=1\r\nHTTPS=1\r\n\r\n"
            "[Socks]\r\nType=Proxy\r\nhost=127.0.0.1\r\nPORT=%d\r\nUser=alice\r\nPass=%s\r\nFour=0\r\n"
            "Colour=blue\r\n\r\n"
            "[Http]\r\nType=Proxy\r\nHost=127.0.0.1\r\nPort=%d\r\nHTTP=1\r\n\r\n"
            "[Relay]\r\nType=Mapper\r\nOwnHost=127.0.0.1\r\nOwnPort=%d\r\nMapHost=127.0.0.1\r\nMapPort=%d\r\n\r\n"
            "[Block2]\r\nType=Access\r\nOwnHost=127.0.0.1\r\nOwnPort=%d\r\nRemHost=127.0.0.2\r\nRemPort=0\r\n"
            "Allow=0\r\n\r\n"
            "[Spare]\r\nType=Access\r\nOwnHost=::\r\nOwnPort=0\r\nRemHost=::\r\nRemPort=0\r\nEnable=0\r\n"
        ) % (self.socks_port, PASSWORD, self.http_port, self.relay_port, self.echo.port, self.relay_port)
        self.host = Headless(text.encode())
        self.assertTrue(self.host.wait_output("[Relay] Started"), self.host.stdout() + self.host.stderr())

    def tearDown(self):
        self.host.close()
        self.origin.close()
        self.echo.close()

    def url(self):
        return "http://127.0.0.1:%d/hello" % self.origin.port

    def test_every_service_serves_a_real_client(self):
        # SOCKS 5 with credentials, host name resolved by the proxy and by curl.
        for flag in ("--socks5-hostname", "--socks5"):
            rc, body, err = curl([flag, "127.0.0.1:%d" % self.socks_port, "--proxy-user", "alice:" + PASSWORD,
                                  self.url()])
            self.assertEqual((rc, body), (0, b"hello from the origin"), flag + ": " + err)
        # A wrong password is refused.
        rc, body, _ = curl(["--socks5-hostname", "127.0.0.1:%d" % self.socks_port, "--proxy-user", "alice:wrong",
                            self.url()])
        self.assertNotEqual(rc, 0)
        # SOCKS 4 is off for this service (and refused anyway while credentials are set).
        rc, _, _ = curl(["--socks4a", "127.0.0.1:%d" % self.socks_port, self.url()])
        self.assertNotEqual(rc, 0)

        # HTTP proxy: a forwarded GET and a CONNECT tunnel.
        rc, body, err = curl(["-x", "http://127.0.0.1:%d" % self.http_port, self.url()])
        self.assertEqual((rc, body), (0, b"hello from the origin"), err)
        rc, body, err = curl(["-x", "http://127.0.0.1:%d" % self.http_port, "--proxytunnel", self.url()])
        self.assertEqual((rc, body), (0, b"hello from the origin"), err)

        # Port mapper: TCP relayed both ways, a UDP datagram forwarded.
        with socket.create_connection(("127.0.0.1", self.relay_port), timeout=5) as s:
            s.sendall(b"ping through the mapper")
            got = b""
            while len(got) < 23:
                chunk = s.recv(100)
                if not chunk:
                    break
                got += chunk
        self.assertEqual(got, b"ping through the mapper")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.sendto(b"datagram", ("127.0.0.1", self.relay_port))
        self.assertTrue(wait_until(lambda: b"datagram" in self.echo.datagrams), self.echo.datagrams)

        # The rule refuses 127.0.0.2; 127.0.0.1 is the service's own host and passes.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.bind(("127.0.0.2", 0))
            denied_port = s.getsockname()[1]
            s.connect(("127.0.0.1", self.relay_port))
            try:
                s.sendall(b"should not pass")
                data = s.recv(100)
            except OSError:
                data = b""
        self.assertEqual(data, b"")
        denied = "[Relay] Denied: 127.0.0.2:%d" % denied_port
        self.assertTrue(self.host.wait_output(denied), self.host.stdout())

        self.assertEqual(self.host.stop(), 0, self.host.stderr())

        texts = log_texts(self.host.log)
        self.assertEqual(texts[:4], ["[Main] Settings loaded", "[Socks] Started", "[Http] Started",
                                     "[Relay] Started"])
        self.assertEqual(texts[-4:], ["[Socks] Stopped", "[Http] Stopped", "[Relay] Stopped",
                                      "[Main] Settings saved"])
        self.assertIn(denied, texts)
        self.assertTrue(any(t.startswith("[Socks] Authentication failed: 127.0.0.1:") and t.endswith(" @ alice")
                            for t in texts), texts)
        self.assertTrue(any(t.startswith("[Http] Connected: 127.0.0.1:") for t in texts), texts)
        self.assertTrue(any(t.startswith("[Relay] Connected: 127.0.0.1:") for t in texts), texts)
        self.assertNotIn("127.0.0.2", " ".join(t for t in texts if t != denied and "Denied" not in t))
        # The password reaches no log line.
        with open(self.host.log, "rb") as f:
            self.assertNotIn(PASSWORD.encode(), f.read())
        self.assertNotIn(PASSWORD, self.host.stdout())
        # The log view saw the same lines as the file.
        self.assertEqual(stdout_texts(self.host.stdout()), texts)

        with open(self.host.ini, "rb") as f:
            written = f.read()
        self.assertEqual(written, BOM + (
            "[Quillmor]\nTop=40\nLeft=50\nPage=3\nTime=hh:nn:ss.zzz\nStart=1\nExit=1\nDelete=1\nMinimize=0\n"
            "Update=0\nLog=1\nHTTPS=1\nError=0\n\n"
            "[Socks]\nType=Proxy\nHost=127.0.0.1\nPort=%d\nUser=alice\nPass=%s\nQueue=15\nLimit=0\nBuffer=64\n"
            "Wait=5\nFive=1\nFour=0\nHTTP=0\nSecure=0\nEnable=1\n\n"
            "[Http]\nType=Proxy\nHost=127.0.0.1\nPort=%d\nUser=\nPass=\nQueue=15\nLimit=0\nBuffer=64\nWait=5\n"
            "Five=1\nFour=1\nHTTP=1\nSecure=0\nEnable=1\n\n"
            "[Relay]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=%d\nMapHost=127.0.0.1\nMapPort=%d\nQueue=15\n"
            "Limit=0\nBuffer=64\nWait=5\nTCP=1\nUDP=1\nSecure=0\nEnable=1\n\n"
            "[Block2]\nType=Access\nOwnHost=127.0.0.1\nOwnPort=%d\nRemHost=127.0.0.2\nRemPort=0\nAllow=0\n"
            "Enable=1\n\n"
            "[Spare]\nType=Access\nOwnHost=::\nOwnPort=0\nRemHost=::\nRemPort=0\nAllow=1\nEnable=0\n\n"
            % (self.socks_port, PASSWORD, self.http_port, self.relay_port, self.echo.port, self.relay_port)
        ).encode())
        self.assertEqual(stat.S_IMODE(os.stat(self.host.ini).st_mode), 0o600)
        # Nothing but the three files the program writes is left in the directory.
        self.assertEqual(sorted(os.listdir(self.host.dir)),
                         ["Quillmor.ini", "Quillmor.log", "stderr.txt", "stdout.txt"])


if __name__ == "__main__":
    unittest.main()
