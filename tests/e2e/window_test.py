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
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless_util import BOM, Origin, curl, free_port, listening, minimal_rules, wait_until  # noqa: E402

BUILD = os.environ.get("QUILLMOR_BUILD", "")
WINDOW_BIN = os.path.join(BUILD, "quillmor")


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



class WindowLongLoad(unittest.TestCase):
    """SIGTERM while the window is still loading a large settings file ends the program
    at once, and the file is not written over with what was loaded so far."""

    def setUp(self):
        self.assertTrue(os.environ.get("DISPLAY"), "the window test needs a display (DISPLAY, e.g. Xvfb)")
        self.dir = tempfile.mkdtemp(prefix="quillmor-window-")
        self.ini = os.path.join(self.dir, "Quillmor.ini")
        self.content = ("[Quillmor]\nUpdate=0\nLog=1\n" + minimal_rules(100000)).encode()
        with open(self.ini, "wb") as f:
            f.write(self.content)
        self.proc = subprocess.Popen([WINDOW_BIN], cwd=self.dir, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_sigterm_during_the_load_ends_without_saving(self):
        time.sleep(0.5)  # the load of 100,000 rows into the window's grids takes seconds
        sent = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        self.assertLess(time.monotonic() - sent, 2.0)
        with open(self.ini, "rb") as f:
            self.assertEqual(f.read(), self.content)
        log = os.path.join(self.dir, "Quillmor.log")
        if os.path.exists(log):
            with open(log, "rb") as f:
                self.assertNotIn(b"Settings saved", f.read())

if __name__ == "__main__":
    unittest.main()
