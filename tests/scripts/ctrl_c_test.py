#!/usr/bin/env python3
"""Ctrl+C as an owner presses it in a terminal: SIGINT to qavplay's process group while it
plays through the simulator-backed driver. qavplay must stop the stream, print its figures and
exit with 130, and its --record must hold exactly what the device captured (the reader had
queued more), which scripts/demo-verdict then finds bit-exact.

usage: ctrl_c_test.py QAVPLAY_EXE SIM_DLL DEMO_VERDICT  (WINEPREFIX from the environment)"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

QAVPLAY, SIM_DLL, VERDICT = sys.argv[1:4]
DRIVER_KEY = r"HKLM\SOFTWARE\ASIO\ASIO QAV_DAC Driver"


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine(*args, **kw):
    return subprocess.run(["wine"] + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


class CtrlC(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Registered as an installer does; one left by the demo or another test stays.
        cls.was_registered = wine("reg", "query", DRIVER_KEY, "/reg:32").returncode == 0
        if wine("regsvr32", "/s", winpath(SIM_DLL)).returncode != 0:
            raise unittest.SkipTest("regsvr32 of the simulator-backed driver failed")

    @classmethod
    def tearDownClass(cls):
        if not cls.was_registered:
            wine("regsvr32", "/s", "/u", winpath(SIM_DLL))

    def test_qavplay_stops_with_its_figures_and_the_record_is_what_the_device_got(self):
        with tempfile.TemporaryDirectory() as d:
            files = {n: os.path.join(d, n) for n in ("sent", "raw", "log.jsonl", "out.txt")}
            env = dict(os.environ, QAV_SIM_CAPTURE=winpath(files["raw"]), QAV_SIM_LOG=winpath(files["log.jsonl"]),
                       WINEDEBUG="-all")
            # Its own process group, as a terminal's foreground job is: SIGINT goes to all of it.
            with subprocess.Popen(["wine", QAVPLAY, "play", "--driver", "ASIO QAV_DAC Driver", "--tone", "1000",
                                   "--record", winpath(files["sent"])],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, start_new_session=True) as p:
                lines = []
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    line = p.stdout.readline().decode("utf-8", "replace").replace("\r", "")
                    if not line:
                        break
                    lines.append(line)
                    if line.startswith("playing: 1."):  # a second of playing
                        os.killpg(p.pid, signal.SIGINT)
                        break
                rest, _ = p.communicate(timeout=60)
            output = "".join(lines) + rest.decode("utf-8", "replace").replace("\r", "")
            open(files["out.txt"], "w").write(output)
            self.assertEqual(p.returncode, 130, output)
            self.assertIn("stopped by Ctrl+C", output)
            self.assertIn("blocks played: ", output)
            self.assertGreater(os.path.getsize(files["sent"]), 0, output)
            v = subprocess.run([sys.executable, VERDICT, "ctrl-c", files["out.txt"], files["sent"], files["raw"],
                                files["log.jsonl"]], capture_output=True, text=True)
            self.assertEqual(v.returncode, 0, v.stdout + "\n" + output)
            self.assertIn("bit-exact yes", v.stdout)
            print(v.stdout, end="")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
