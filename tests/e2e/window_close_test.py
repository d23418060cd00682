"""The real program with its GTK window, on the display of the test run: its close path
and start-up when things go wrong. The exit question, answered by the end of the session
(SIGTERM), keeps every entry; a log file that cannot be written (a folder, a FIFO) cuts
neither the load nor "Start on run" nor the close; a save that fails does not keep the
window open."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless_util import BOM, free_port, listening, wait_until  # noqa: E402

BUILD = os.environ.get("QUILLMOR_BUILD", "")
WINDOW_BIN = os.path.join(BUILD, "quillmor")
MAIN_TITLE = "Quillmor Demo - by Tarsyn"


class WindowCase(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.environ.get("DISPLAY"), "the window test needs a display (DISPLAY, e.g. Xvfb)")
        self.assertTrue(os.access(WINDOW_BIN, os.X_OK), WINDOW_BIN + " was not built")
        self.dir = tempfile.mkdtemp(prefix="quillmor-window-")
        self.ini = os.path.join(self.dir, "Quillmor.ini")
        self.log = os.path.join(self.dir, "Quillmor.log")
        self.proxy, self.mapper = free_port(), free_port()
        self.proc = None

    def tearDown(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        if self.proc is not None:
            self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def entries(self):
        return ("[P]\nType=Proxy\nHost=127.0.0.1\nPort=%d\nFour=0\n"
                "[M]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=%d\nMapHost=127.0.0.1\nMapPort=9\nUDP=0\n"
                "[A]\nType=Access\nOwnHost=0.0.0.0\nOwnPort=0\nRemHost=10.0.0.5\nRemPort=0\n"
                % (self.proxy, self.mapper))

    def start(self, options):
        with open(self.ini, "wb") as f:
            f.write(("[Quillmor]\nUpdate=0\nStart=1\n" + options + "\n" + self.entries()).encode())
        self.out = open(os.path.join(self.dir, "out.txt"), "wb")
        self.proc = subprocess.Popen([WINDOW_BIN], cwd=self.dir, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.assertTrue(wait_until(lambda: listening(self.proxy) and listening(self.mapper), 15), self.output())
        # The end of the session is the window's once the window is up (before, it ends the
        # program at once, as during a long load).
        self.main_window = self.wait_window(MAIN_TITLE)

    def wait_window(self, title):
        import x11_util
        display = x11_util.Display()
        try:
            found = []
            ok = wait_until(lambda: found.extend(w for w, t, shown in display.windows_of(self.proc.pid)
                                                 if t == title and shown) or found, 15)
            self.assertTrue(ok, "no window " + title + "\n" + self.output())
            return found[0]
        finally:
            display.close()

    def output(self):
        with open(os.path.join(self.dir, "out.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def end_by_signal(self):
        sent = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=20), 0, self.output())
        self.assertLess(time.monotonic() - sent, 10)
        self.assertFalse(listening(self.proxy))
        self.assertFalse(listening(self.mapper))

    def assert_every_entry_saved(self):
        with open(self.ini, "rb") as f:
            ini = f.read()
        self.assertTrue(ini.startswith(BOM + b"[Quillmor]\n"), ini)
        for section in (b"[P]\nType=Proxy\n", b"[M]\nType=Mapper\n", b"[A]\nType=Access\n"):
            self.assertIn(section, ini)


class WindowExitQuestion(WindowCase):
    def test_sigterm_during_the_exit_question_ends_with_every_entry_saved_once(self):
        import x11_util
        self.start("Exit=1\nLog=1\n")
        display = x11_util.Display()
        try:
            display.request_close(self.main_window)  # the close box
        finally:
            display.close()
        self.wait_window("Quillmor")  # "Really exit?"
        self.assertTrue(listening(self.proxy))  # nothing has happened yet
        self.end_by_signal()
        self.assert_every_entry_saved()
        with open(self.log, "rb") as f:
            self.assertEqual(f.read().count(b"] [Main] Settings saved\n"), 1)


class WindowBadLogFile(WindowCase):
    def test_a_folder_as_log_file_cuts_neither_load_nor_start_on_run_nor_close(self):
        os.mkdir(self.log)
        # An unknown section before the entries: the load used to stop at its line.
        self.start("Log=1\n[Odd]\nType=proxy\n")
        self.end_by_signal()
        self.assert_every_entry_saved()
        self.assertTrue(os.path.isdir(self.log))

    def test_a_fifo_as_log_file_neither_holds_the_start_nor_the_end(self):
        os.mkfifo(self.log)
        self.start("Log=1\n")
        self.end_by_signal()
        self.assert_every_entry_saved()
        self.assertTrue(os.path.exists(self.log) and not os.path.isfile(self.log))


class WindowFailedSave(WindowCase):
    def test_a_save_that_fails_at_the_end_of_the_session_still_ends_the_program(self):
        self.start("Log=1\n")
        os.remove(self.ini)
        os.symlink(os.path.join(self.dir, "missing", "Quillmor.ini"), self.ini)  # into a folder that is not there
        self.end_by_signal()
        with open(self.log, "rb") as f:
            log = f.read()
        self.assertIn(b"] [P] Stopped\n", log)
        self.assertIn(b"] [Main] Unable to write settings file " + self.ini.encode(), log)


if __name__ == "__main__":
    unittest.main()
