"""The real program with its GTK window (on the display the test run provides, e.g.
Xvfb): started in a temporary directory with "Start on run", reached by curl through its
SOCKS service, ended by SIGTERM like a session's end, which stops the services and
rewrites the settings file."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless_util import BOM, Origin, curl, free_port, wait_until  # noqa: E402

BUILD = os.environ.get("QUILLMOR_BUILD", "")
WINDOW_BIN = os.path.join(BUILD, "quillmor")


def listening(port):
    import socket
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


class Window(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.environ.get("DISPLAY"), "the window test needs a display (DISPLAY, e.g. Xvfb)")
        self.assertTrue(os.access(WINDOW_BIN, os.X_OK), WINDOW_BIN + " was not built")
        self.dir = tempfile.mkdtemp(prefix="quillmor-window-")
        self.origin = Origin(b"through the window's proxy")
        self.port = free_port()
        with open(os.path.join(self.dir, "Quillmor.ini"), "wb") as f:
            f.write(("[Quillmor]\nPage=3\nStart=1\nExit=1\nUpdate=0\nLog=1\n\n"
                     "[Socks]\nType=Proxy\nHost=127.0.0.1\nPort=%d\nFour=0\n" % self.port).encode())
        self.out = open(os.path.join(self.dir, "out.txt"), "wb")
        self.proc = subprocess.Popen([WINDOW_BIN], cwd=self.dir, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.out.close()
        self.origin.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def output(self):
        with open(os.path.join(self.dir, "out.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_start_on_run_serve_and_end_of_session(self):
        self.assertTrue(wait_until(lambda: listening(self.port), 15), self.output())
        code, body, err = curl(["--socks5", "127.0.0.1:%d" % self.port,
                                "http://127.0.0.1:%d/" % self.origin.port])
        self.assertEqual(code, 0, err)
        self.assertEqual(body, b"through the window's proxy")

        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=30), 0, self.output())
        self.assertFalse(listening(self.port))

        with open(os.path.join(self.dir, "Quillmor.ini"), "rb") as f:
            ini = f.read()
        self.assertTrue(ini.startswith(BOM + b"[Quillmor]\n"), ini)
        self.assertIn(b"\nPage=3\n", ini)
        self.assertIn(b"[Socks]\nType=Proxy\nHost=127.0.0.1\nPort=%d\n" % self.port, ini)
        with open(os.path.join(self.dir, "Quillmor.log"), "rb") as f:
            log = f.read().decode()
        for text in ("[Main] Settings loaded", "[Socks] ", "[Main] Settings saved"):
            self.assertIn(text, log)
        # The stop comes before the save, and the toolkit had nothing to complain about.
        self.assertLess(log.rindex("[Socks] "), log.index("[Main] Settings saved"))
        out = self.output()
        self.assertNotIn("CRITICAL", out)
        self.assertNotIn("WARNING", out)


if __name__ == "__main__":
    unittest.main()
