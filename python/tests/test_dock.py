"""kvcmu.dock against the simulator program in a cradle of the test
enumerator: the events of one docking, from the arrival to its end done, and
the dock's faults as exceptions."""
import os
import unittest

import kvcmu
from simulator import SimulatorCase


class Dock(SimulatorCase):
    def setUp(self):
        super().setUp()
        kvcmu.set_setting("Protocol\\Multipoint\\USB", "TIMING_WAKEUP", 50)
        kvcmu.set_setting("Protocol\\Multipoint\\USB", "TIMING_TIMEOUT", 1000)
        self.state = self.path("state")
        os.mkdir(self.state)
        os.mkdir(self.path("in"))
        self.write("prices.dat", b"p" * 900)
        self.write(os.path.join(self.disk, "ORDERS.DAT"), b"o" * 1800)
        self.write("day.bat", ("FILE(OVERWRITE): %s <> PRICES.DAT\nDIRECTION: upload\nDESTDIR: %s\n"
                               "FILE: ORDERS.DAT <> orders.dat\n" % (self.path("prices.dat"), self.path("in"))).encode())
        self.config = self.path("dock.ini")
        self.write(self.config, b"[dock]\nsettle = 100\nanswer = 20\n[model]\nWinCE = day.bat\n")

    def test_one_docking_from_arrival_to_its_end(self):
        device = self.start_sim("--model", "WinCE", "--baud", "0", "--id", "P0007")
        with kvcmu.dock(self.config, self.state) as d:
            self.assertIsNone(d.next_event(timeout=0))
            self.write(os.path.join(self.usb_dir, "1-3"), ("tty=%s\nid=1209:4B56\n" % device).encode())
            events = []
            for e in d:
                events.append(e)
                if e.kind == "ended":
                    break
        kinds = [e.kind for e in events]
        self.assertEqual(kinds[0], "arrived")
        self.assertEqual(events[0].device.tty, device)
        self.assertEqual(kinds[-1], "ended")
        self.assertEqual(kinds.count("started"), 1)
        started = events[kinds.index("started")].docking
        self.assertEqual((started.cradle, started.model, started.portable_id, started.chosen_by),
                         ("1-3", "WinCE", "P0007", "model WinCE"))
        self.assertEqual(started.batch, self.path("day.bat"))
        statements = [e.statement for e in events if e.kind == "statement"]
        self.assertEqual([(s.line, s.outcome) for s in statements], [(1, "ok"), (2, "ok"), (3, "ok"), (4, "ok")])
        self.assertEqual((statements[0].direction, statements[0].bytes), ("download", 900))
        self.assertEqual((statements[3].direction, statements[3].bytes, statements[3].end), ("upload", 1800, "done"))
        ended = events[-1].docking
        self.assertEqual((ended.outcome, ended.reason, ended.bytes_down, ended.bytes_up), ("done", "", 900, 1800))
        self.assertEqual(self.read(os.path.join(self.disk, "PRICES.DAT")), self.read("prices.dat"))
        self.assertEqual(self.read(os.path.join(self.path("in"), "orders.dat")), b"o" * 1800)
        reports = os.listdir(os.path.join(self.state, "reports"))
        self.assertEqual(len(reports), 1)
        self.assertIn('"outcome":"done"', self.read(os.path.join(self.state, "reports", reports[0])).decode())

    def test_a_stopped_dock_ends_its_iteration(self):
        with kvcmu.dock(self.config, self.state) as d:
            d.stop()
            self.assertEqual(list(d), [])
            d.close()
            with self.assertRaises(kvcmu.HandleError):
                d.next_event(timeout=0)
            d.close()

    def test_faults_are_exceptions_with_the_reason(self):
        self.write("bad.ini", b"[dock]\nwhat = 1\n")
        with self.assertRaises(kvcmu.ArgumentError) as cm:
            kvcmu.dock(self.path("bad.ini"), self.state)
        self.assertIn("bad.ini:2: unknown key what in [dock]", str(cm.exception))
        with self.assertRaises(kvcmu.TooLongError):
            kvcmu.dock(self.config, "x" * 5000)
        with kvcmu.dock(self.config, self.state) as d:
            self.write(self.config, b"[dock]\nconcurrent = 99\n")
            with self.assertRaises(kvcmu.ArgumentError) as cm:
                d.reload()
            self.assertIn("concurrent is not 1 to 64: 99", str(cm.exception))


if __name__ == "__main__":
    unittest.main()
