"""Inbound TLS through the headless host: a SOCKS and an HTTP proxy service with
Secure=3 make the certificate in the working directory at start and take TLS and plain
clients on the same port (curl with an https:// proxy, openssl s_client)."""
import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless_util import Headless, Origin, curl, free_port, log_texts  # noqa: E402


class HeadlessTls(unittest.TestCase):
    def setUp(self):
        self.origin = Origin()
        self.http_port = free_port()
        self.socks_port = free_port()
        ini = ("[Quillmor]\nStart=1\nUpdate=0\nLog=1\n"
               "[Tls]\nType=Proxy\nHost=127.0.0.1\nPort=%d\nHTTP=1\nSecure=3\n"
               "[Socks]\nType=Proxy\nHost=127.0.0.1\nPort=%d\nSecure=4\n" % (self.http_port, self.socks_port))
        self.host = Headless(ini.encode())
        self.assertTrue(self.host.wait_output("[Socks] Started", timeout=30), self.host.stdout() + self.host.stderr())

    def tearDown(self):
        self.host.close()
        self.origin.close()

    def test_tls_and_plain_clients_on_one_port(self):
        url = "http://127.0.0.1:%d/x" % self.origin.port
        crt = os.path.join(self.host.dir, "QuillmorDemo.crt")
        key = os.path.join(self.host.dir, "QuillmorDemo.key")
        self.assertTrue(os.path.exists(crt))
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)

        # The certificate is self-signed: the client is told not to verify it.
        for proxy in ("https://127.0.0.1:%d" % self.http_port, "http://127.0.0.1:%d" % self.http_port):
            rc, body, err = curl(["-x", proxy, "--proxy-insecure", url])
            self.assertEqual((rc, body), (0, b"hello from the origin"), proxy + ": " + err)
        rc, body, err = curl(["--socks5-hostname", "127.0.0.1:%d" % self.socks_port, url])
        self.assertEqual((rc, body), (0, b"hello from the origin"), err)

        # Security level 4 takes TLS 1.3 only.
        r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.socks_port, "-tls1_2"],
                           input=b"", capture_output=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.socks_port, "-tls1_3"],
                           input=b"", capture_output=True, timeout=30)
        self.assertIn(b"TLSv1.3", r.stdout)
        self.assertIn(b"CN = QuillmorDemo", r.stdout)

        self.assertEqual(self.host.stop(), 0, self.host.stderr())
        texts = log_texts(self.host.log)
        self.assertEqual(texts[:3], ["[Main] Settings loaded", "[Tls] Started", "[Socks] Started"])
        self.assertEqual(texts[-1], "[Main] Settings saved")
        self.assertNotIn("encryption disabled", " ".join(texts))


if __name__ == "__main__":
    unittest.main()
