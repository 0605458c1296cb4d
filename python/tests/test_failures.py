"""Each way an operation fails raises its own exception, with the reason."""
import os
import threading
import time

import kvcmu
from simulator import SimulatorCase


class Failures(SimulatorCase):
    def test_missing_tty(self):
        missing = self.path("no-such-tty")
        with self.assertRaises(kvcmu.OpenError) as cm:
            kvcmu.open("COM1", device=missing)
        self.assertEqual(cm.exception.code, kvcmu.ERR_OPEN)
        self.assertIn(missing, str(cm.exception))
        self.assertIn("No such file or directory", str(cm.exception))

    def test_missing_usb_portable(self):
        with self.assertRaises(kvcmu.OpenError) as cm:
            kvcmu.open("USB9")
        self.assertIn("USB9", str(cm.exception))
        self.assertIn("no USB portable with index 9", str(cm.exception))

    def test_nothing_answers(self):
        master, slave = os.openpty()
        try:
            with self.assertRaises(kvcmu.NoPortableError) as cm:
                kvcmu.open("COM1", device=os.ttyname(slave))
            self.assertIn("COM1", str(cm.exception))
            self.assertEqual(cm.exception.reason, "no-portable")
        finally:
            os.close(master)
            os.close(slave)

    def test_arguments(self):
        device = self.start_sim()
        with kvcmu.open("COM1", device=device) as p:
            cases = [
                (kvcmu.TooLongError, lambda: p.download(self.path("x"), "A::\\" + "N" * 300)),
                (kvcmu.TooLongError, lambda: p.upload(r"A::\X.DAT", self.path("y" * 300))),
                (kvcmu.TooLongError, lambda: p.download(self.path("x"), r"A::\X.DAT", options="O" * 300)),
                (kvcmu.ArgumentError, lambda: p.download(self.path("x"), "not a portable path")),
                (kvcmu.ArgumentError, lambda: p.download(self.path("absent.dat"), r"A::\X.DAT")),
                (kvcmu.ArgumentError, lambda: p.set_time("20261301000000")),
                (kvcmu.ArgumentError, lambda: p.disk_info("AB")),
            ]
            self.write("x", b"x")
            for kind, call in cases:
                with self.assertRaises(kind) as cm:
                    call()
                self.assertIn(cm.exception.code, (kvcmu.ERR_ARGUMENT, kvcmu.ERR_TOO_LONG))
            self.assertEqual(os.listdir(self.disk), [])  # nothing reached the portable

    def check_reason(self, kind, reason, call):
        with self.assertRaises(kind) as cm:
            call()
        e = cm.exception
        self.assertIsInstance(e, kvcmu.TaskError)
        self.assertEqual((e.outcome, e.reason), ("failed", reason), e.text)
        self.assertTrue(e.text)
        return e

    def test_failure_reasons_on_a_kv510(self):
        device = self.start_sim("--free", "0")
        self.write(os.path.join(self.disk, "S.DAT"), b"s\r\n")
        self.write("x.dat", b"x" * 5000)
        with kvcmu.open("COM1", device=device) as p:
            e = self.check_reason(kvcmu.PortableRefusedError, "portable-refused",
                                  lambda: p.download(self.path("x.dat"), r"A::\X.DAT"))
            self.assertIn("space", e.text)
            self.check_reason(kvcmu.PortableAnswerError, "portable-answer",
                              lambda: p.upload(r"A::\ABSENT.DAT", self.path("absent.dat")))
            self.assertFalse(os.path.exists(self.path("absent.dat")))
            e = self.check_reason(kvcmu.PcFileError, "pc-file",
                                  lambda: p.upload(r"A::\S.DAT", self.path("no-folder/s.dat")))
            self.assertIn(self.path("no-folder/s.dat"), e.text)
            self.check_reason(kvcmu.InvalidRequestError, "invalid-request", lambda: p.set_line_speed(12345))
            # The portable goes away: the line breaks under the next task.
            self.sims[0].kill()
            self.sims[0].wait()
            self.check_reason(kvcmu.LineBrokenError, "line-broken", lambda: p.list())

    def test_failure_reasons_on_a_kv715(self):
        device = self.start_sim("--model", "KV-715")
        with kvcmu.open("COM1", device=device) as p:
            self.check_reason(kvcmu.NotSupportedError, "not-supported", lambda: p.mkdir(r"A::\D"))
            self.check_reason(kvcmu.NotSupportedError, "not-supported", lambda: p.poll(self.path("p.dat")))

    def test_failed_checks_and_time_outs(self):
        # (exception, reason, simulator options, RETRY, operation on the channel, text of the reason)
        cases = [
            # Every packet of an upload fails its checksum until the retries are spent.
            (kvcmu.CheckFailedError, "check-failed", ["--fault", "bad-sum-after=8"], 3,
             lambda p: p.upload(r"A::\U.DAT", self.path("u.dat")), "Receive data failed after"),
            # A lost acknowledgement: the checksum form's packets carry no number, so the
            # portable stores the one sent again twice; the stored length tells.
            (kvcmu.CheckFailedError, "check-failed", ["--proto", "0", "--fault", "drop-reply=8"], 3,
             lambda p: p.download(self.path("x.dat"), r"A::\TWICE.DAT"), "Stored bytes not equal to the file length"),
            # The portable falls silent in the middle of a download.
            (kvcmu.PortableTimeoutError, "time-out", ["--fault", "silent-after=8"], 1,
             lambda p: p.download(self.path("x.dat"), r"A::\SILENT.DAT"), "Send data failed after"),
            (kvcmu.PortableTimeoutError, "time-out", ["--model", "KV-715", "--fault", "silent-after=3"], 1,
             lambda p: p.download(self.path("x.dat"), r"A::\XMODEM.DAT", options="Xmodem"), "Timeout"),
        ]
        self.write("x.dat", b"x" * 5000)
        self.write(os.path.join(self.disk, "U.DAT"), b"u" * 5000)
        for kind, reason, options, retry, call, text in cases:
            with self.subTest(options=options):
                kvcmu.set_setting("Protocol\\Multipoint\\COM", "RETRY", retry)
                with kvcmu.open("COM1", device=self.start_sim(*options)) as p:
                    e = self.check_reason(kind, reason, lambda: call(p))
                self.assertIs(type(e), kind)
                self.assertEqual(e.reason_code, {"check-failed": 6, "time-out": 7}[reason])  # outcome.h
                self.assertIn(text, e.text)
        self.assertFalse(os.path.exists(self.path("u.dat")))  # no partial upload left behind

    def test_declined_overwrite_is_skipped(self):
        device = self.start_sim()
        self.write(os.path.join(self.disk, "KEEP.DAT"), b"old\r\n")
        self.write("new.dat", b"new\r\n")
        with kvcmu.open("COM1", device=device) as p:
            r = p.download(self.path("new.dat"), r"A::\KEEP.DAT")
            self.assertEqual((r.outcome, r.skip), ("skipped", "declined"))
            self.assertTrue(r.skipped)
            r = p.download(self.path("new.dat"), r"A::\KEEP.DAT", overwrite=True)
            self.assertEqual(r.outcome, "done")
        self.assertEqual(self.read(os.path.join(self.disk, "KEEP.DAT")), b"new\r\n")

    def test_canceled(self):
        device = self.start_sim("--pace", "1200")
        self.write("big.dat", b"x" * 20000)
        with kvcmu.open("COM1", device=device) as p:
            started = threading.Event()

            def progress(done, total):
                if done > 0:
                    started.set()

            stopper = threading.Thread(target=lambda: started.wait(120) and p.stop())
            stopper.start()
            try:
                with self.assertRaises(kvcmu.CanceledError) as cm:
                    p.download(self.path("big.dat"), r"A::\BIG.DAT", progress=progress)
                self.assertEqual(cm.exception.outcome, "canceled")
            finally:
                started.set()
                stopper.join()

    def test_batch_with_failures(self):
        device = self.start_sim()
        batch = self.path("job.bat")
        self.write(batch, b"DIRECTION: download\r\nDESTDIR: A::\\\r\nFILE(OVERWRITE): gone.dat <> GONE.DAT\r\n")
        with kvcmu.open("COM1", device=device) as p:
            failed = []
            with self.assertRaises(kvcmu.BatchError) as cm:
                p.batch(batch, on_statement=lambda s: s.outcome == "failed" and failed.append(s))
            self.assertEqual([s.line for s in failed], [3])
            self.assertEqual(cm.exception.reason_code, failed[0].errors)  # the batch's error count

    def test_closed_channel(self):
        device = self.start_sim()
        p = kvcmu.open("COM1", device=device)
        p.close()
        p.close()  # a second close does nothing
        with self.assertRaises(kvcmu.HandleError):
            p.list()

    def test_set_home_with_a_channel_open(self):
        device = self.start_sim()
        with kvcmu.open("COM1", device=device):
            with self.assertRaises(kvcmu.BusyError):
                kvcmu.set_home(self.path("other"))
