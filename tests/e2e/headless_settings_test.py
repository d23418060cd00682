"""The settings loader and writer through the headless host: refused sections logged in
file order before "Settings loaded" and gone after the save; no file at all; a save that
cannot replace the file fails without "Settings saved" and leaves the old content; a file
of 200,000 minimal rules survives two starts."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless_util import BOM, Headless, free_port, log_texts, minimal_rules, stdout_texts  # noqa: E402


class HeadlessSettings(unittest.TestCase):
    def setUp(self):
        self.host = None

    def tearDown(self):
        if self.host:
            self.host.close()

    def test_refused_sections_are_logged_and_dropped(self):
        port = free_port()
        ini = (
            "[Quillmor]\nLog=1\nUpdate=0\nTime=hh:nn:ss.zzz\n"
            "[Web]\nType=Proxy\nHost=127.0.0.1\nPort=%d\nEnable=0\n"
            "[web]\nType=Proxy\nHost=127.0.0.1\nPort=1\n"
            "[Map]\nType=Mapper\nOwnHost=0.0.0.0\nOwnPort=%d\nMapHost=127.0.0.1\nMapPort=9\n"
            "[Odd]\nType=proxy\n"
            # The options section once more, in other letter case: ignored whole.
            "[quillmor]\nType=Access\nOwnHost=::\nOwnPort=0\nRemHost=::\nRemPort=0\n"
            "[NoPort]\nType=Proxy\nHost=127.0.0.1\n"
            "[BadPort]\nType=Proxy\nHost=127.0.0.1\nPort=abc\n"
        ) % (port, port)
        self.host = Headless(ini.encode())
        self.assertTrue(self.host.wait_output("[Main] Settings loaded"), self.host.stderr())
        self.assertEqual(self.host.stop(), 0, self.host.stderr())
        expected_log = [
            "[Main] Specified port conflicts with existing proxy server: Web",
            "[Main] Unknown settings section type detected: proxy",
            "[Main] Invalid proxy server port number specified: abc",
            "[Main] Settings loaded",
            "[Main] Settings saved",
        ]
        self.assertEqual(log_texts(self.host.log), expected_log)
        self.assertEqual(stdout_texts(self.host.stdout()), expected_log)
        with open(self.host.ini, "rb") as f:
            self.assertEqual(f.read(), BOM + (
                "[Quillmor]\nTop=0\nLeft=0\nPage=0\nTime=hh:nn:ss.zzz\nStart=0\nExit=1\nDelete=1\nMinimize=0\n"
                "Update=0\nLog=1\nHTTPS=0\nError=0\n\n"
                "[Web]\nType=Proxy\nHost=127.0.0.1\nPort=%d\nUser=\nPass=\nQueue=15\nLimit=0\nBuffer=64\nWait=5\n"
                "Five=1\nFour=1\nHTTP=0\nSecure=0\nEnable=0\n\n" % port).encode())

    def test_no_file_logs_nothing_until_the_save(self):
        self.host = Headless(None)
        self.assertTrue(self.host.wait_ready(), self.host.stderr())
        self.assertFalse(os.path.exists(self.host.log))
        self.assertEqual(stdout_texts(self.host.stdout()), [])
        self.assertEqual(self.host.stop(), 0, self.host.stderr())
        self.assertEqual(stdout_texts(self.host.stdout()), ["[Main] Settings saved"])
        with open(self.host.ini, "rb") as f:
            self.assertTrue(f.read().startswith(BOM + b"[Quillmor]\nTop=0\n"))

    def test_a_save_that_cannot_replace_the_file_fails(self):
        self.host = Headless(b"[Quillmor]\nLog=1\nUpdate=0\n")
        self.assertTrue(self.host.wait_output("[Main] Settings loaded"))
        os.remove(self.host.ini)
        os.mkdir(self.host.ini)  # a directory cannot be replaced by the new file
        with open(os.path.join(self.host.ini, "keep"), "w") as f:
            f.write("x")
        self.assertNotEqual(self.host.stop(), 0)
        self.assertIn("Unable to write settings file", self.host.stderr())
        # The failure is logged too, before the log is closed.
        self.assertEqual(log_texts(self.host.log),
                         ["[Main] Settings loaded",
                          "[Main] Unable to write settings file %s: Is a directory" % self.host.ini])
        self.assertTrue(os.path.isdir(self.host.ini))
        self.assertEqual(sorted(os.listdir(self.host.dir)),
                         ["Quillmor.ini", "Quillmor.log", "stderr.txt", "stdout.txt"])
        shutil.rmtree(self.host.ini)

    def test_two_hundred_thousand_minimal_rules_survive_two_starts(self):
        # About 15 MiB as a user writes them; the save adds Allow, Enable and an empty line
        # to each (about 18 MiB), and that file loads again.
        content = ("[Quillmor]\nUpdate=0\n" + minimal_rules(200000)).encode()
        self.assertGreater(len(content), 14 * 1024 * 1024)
        saved = None
        for start in (1, 2):
            self.host = Headless(content if saved is None else saved)
            self.assertTrue(self.host.wait_output("[Main] Settings loaded", timeout=120), self.host.stderr())
            self.assertEqual(self.host.stop(timeout=120), 0, self.host.stderr())
            self.assertEqual(stdout_texts(self.host.stdout()), ["[Main] Settings loaded", "[Main] Settings saved"],
                             "start %d" % start)
            with open(self.host.ini, "rb") as f:
                now = f.read()
            self.assertEqual(now.count(b"\nType=Access\n"), 200000)
            if saved is not None:
                self.assertEqual(now, saved)
            saved = now
            self.host.close()
            self.host = None
        self.assertGreater(len(saved), 18 * 1024 * 1024)


if __name__ == "__main__":
    unittest.main()
