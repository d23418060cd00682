"""The update check through the headless host against a loopback HTTPS server with a
certificate made here: asked once on the first tick after the start, not again on the
following ticks; nothing asked with "Update check" off. Nothing leaves the machine."""
import http.server
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless_util import Headless, log_texts  # noqa: E402

NOTICE = ("[Main] New version 0.0.6.0 is available, please contact developer for update request: "
          "support@tarsyn.example")


class UpdateServer:
    def __init__(self, cert, key, body=b"0.0.6.0"):
        outer = self
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                outer.requests.append((self.requestline, self.headers.get("User-Agent")))
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class HeadlessUpdate(unittest.TestCase):
    def setUp(self):
        self.certdir = tempfile.mkdtemp(prefix="quillmor-e2e-cert-")
        self.cert = os.path.join(self.certdir, "cert.pem")
        key = os.path.join(self.certdir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", self.cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=60)
        self.server = UpdateServer(self.cert, key)
        self.host = None

    def tearDown(self):
        if self.host:
            self.host.close()
        self.server.close()
        shutil.rmtree(self.certdir, ignore_errors=True)

    def run_host(self, update):
        ini = "[Quillmor]\nStart=1\nLog=1\nUpdate=%d\n" % update
        self.host = Headless(ini.encode(), env={"QUILLMOR_UPDATE_HOST": "127.0.0.1:%d" % self.server.port,
                                                "QUILLMOR_UPDATE_CA": self.cert})

    def test_asks_once_on_the_first_tick_and_logs_the_new_version(self):
        self.run_host(1)
        self.assertTrue(self.host.wait_output(NOTICE, timeout=20), self.host.stdout() + self.host.stderr())
        time.sleep(2.5)  # two or three more ticks: no second request
        self.assertEqual(self.host.stop(), 0, self.host.stderr())
        self.assertEqual(self.server.requests, [("GET /version.ver HTTP/1.1", "QuillmorDemo/0.0.5.0")])
        texts = log_texts(self.host.log)
        self.assertEqual(texts, ["[Main] Settings loaded", NOTICE, "[Main] Settings saved"])

    def test_nothing_is_asked_with_update_check_off(self):
        self.run_host(0)
        self.assertTrue(self.host.wait_output("[Main] Settings loaded"))
        time.sleep(2.5)
        self.assertEqual(self.host.stop(), 0, self.host.stderr())
        self.assertEqual(self.server.requests, [])
        self.assertEqual(log_texts(self.host.log), ["[Main] Settings loaded", "[Main] Settings saved"])


if __name__ == "__main__":
    unittest.main()
