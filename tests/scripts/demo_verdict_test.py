#!/usr/bin/env python3
"""scripts/demo-verdict on small runs made by hand: qavplay's lines, its record, the device's
capture and log, as they look for outputs in any order, more outputs than the device has, and
several streams in one run; and the faults the verdict must catch."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

VERDICT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo-verdict")
SAMPLES = 4  # 32-bit words per buffer half


def half(seed):
    return b"".join(struct.pack("<I", (seed << 8) + i + 1) for i in range(SAMPLES))


class Run:
    def __init__(self):
        self.output, self.sent, self.capture, self.log = [], b"", b"", []
        self.us = 0

    def stream(self, outputs, blocks, rate=44100, dsd=False, device=None, extra_blocks=0):
        """One stream of `blocks` blocks to `outputs`; `device` makes the capture (default:
        what a correct driver sends)."""
        kind = "DSDInt8MSB1" if dsd else "Int32LSB"
        samples = SAMPLES * 32 if dsd else SAMPLES  # a half of 16 bytes either way
        self.output.append(f"outputs {' '.join(map(str, outputs))} as {kind}, {rate} Hz, buffer {samples} samples (1 ms)")
        record = [[half(10 * b + c) for c in range(len(outputs))] for b in range(blocks)]
        for block in record + [[half(99)] * len(outputs)] * extra_blocks:
            self.sent += b"".join(block)
        self.output.append(f"stream {len(self.log) + 1}: {blocks} blocks played")
        silence = b"\xaa" * 4 if dsd else b"\0" * 4
        data = device(record, outputs, silence) if device else routed(record, outputs, silence)
        data = b"".join(w[::-1] if dsd else w for w in data)
        data = silence * (2 * SAMPLES) + data  # the half left silent before start goes first
        data += silence * (2 * SAMPLES)  # the drain
        lines = [{"kind": "CreatePin", "result": 0, "rate": rate // 64 if dsd else rate, "us": self.tick()}]
        for at in range(0, len(data), 2 * 4 * SAMPLES):
            chunk = len(data[at:at + 2 * 4 * SAMPLES])
            lines.append({"kind": "WriteStream", "result": 997, "dataUsed": chunk, "us": self.tick()})
            lines.append({"kind": "Completion", "result": 0, "dataUsed": chunk, "us": self.tick()})
        self.capture += data
        self.log.append(lines)
        return self

    def tick(self):
        self.us += 100
        return self.us

    def verdict(self):
        with tempfile.TemporaryDirectory() as d:
            paths = [os.path.join(d, n) for n in ("out.txt", "sent", "raw", "log.jsonl")]
            open(paths[0], "w").write("\n".join(self.output + ["stop took 1.0 ms"]) + "\n")
            open(paths[1], "wb").write(self.sent)
            open(paths[2], "wb").write(self.capture)
            open(paths[3], "w").write("".join(json.dumps(e) + "\n" for s in self.log for e in s))
            r = subprocess.run([sys.executable, VERDICT, "t"] + paths, capture_output=True, text=True)
            return r.returncode, r.stdout


def words(h):
    return [h[i:i + 4] for i in range(0, len(h), 4)]


def routed(record, outputs, silence):
    """Device word 0 is output 0, word 1 output 1; an output not played is silence."""
    out = []
    for block in record:
        for j in range(SAMPLES):
            for c in (0, 1):
                out.append(words(block[outputs.index(c)])[j] if c in outputs else silence)
    return out


def in_buffer_order(record, outputs, silence):
    """A driver that sends the first two buffers in the order the host created them."""
    return [words(block[k])[j] for block in record for j in range(SAMPLES) for k in (0, 1)]


class Verdict(unittest.TestCase):
    def assertExact(self, run, streams=1):
        code, text = run.verdict()
        self.assertEqual(code, 0, text)
        self.assertEqual(text.count("bit-exact yes"), streams, text)

    def assertNotExact(self, run, why):
        code, text = run.verdict()
        self.assertEqual(code, 1, text)
        self.assertIn(why, text)

    def test_outputs_in_any_order_are_compared_as_routed(self):
        for outputs in ([0, 1], [1, 0], [0, 1, 2], [2, 1, 0], [1], [3, 4]):
            with self.subTest(outputs=outputs):
                self.assertExact(Run().stream(outputs, 3))

    def test_a_device_fed_in_buffer_order_fails_when_the_order_is_not_0_1(self):
        self.assertNotExact(Run().stream([1, 0], 3, device=in_buffer_order), "bit-exact NO")

    def test_each_stream_of_a_playlist_is_judged_on_its_own(self):
        run = Run().stream([0, 1], 3).stream([0, 1], 2, rate=96000).stream([0, 1], 4, dsd=True, rate=2822400)
        code, text = run.verdict()
        self.assertEqual(code, 0, text)
        self.assertEqual(text.count("bit-exact yes"), 3, text)
        self.assertIn("stream 2 of 3 (96000 Hz)", text)

    def test_blocks_in_the_record_that_never_went_to_the_driver_are_found(self):
        self.assertNotExact(Run().stream([0, 1], 3, extra_blocks=2), "that no stream accounts for")

    def test_a_lost_frame_is_found(self):
        def lose_one(record, outputs, silence):
            out = routed(record, outputs, silence)
            return out[:5] + out[6:] + [silence]
        self.assertNotExact(Run().stream([0, 1], 3, device=lose_one), "bit-exact NO")


if __name__ == "__main__":
    unittest.main()
