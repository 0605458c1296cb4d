"""Every operation of the module against the simulator, as a host program
uses them."""
import os
import threading

import kvcmu
from simulator import SimulatorCase


class KV510Operations(SimulatorCase):
    def test_download_list_upload_delete_run(self):
        device = self.start_sim()
        self.write(os.path.join(self.disk, "STOCK.DAT"), b"item;1\r\nitem;2\r\n")
        self.write("orders.dat", b"order;1;42\r\n")
        seen = []
        with kvcmu.open("COM1", device=device) as p:
            info = p.info
            self.assertTrue(info.connected)
            self.assertEqual(info.model_name, "KV-510")
            self.assertEqual(info.device, device)

            r = p.download(self.path("orders.dat"), r"A::\ORDERS.DAT", progress=lambda d, t: seen.append((d, t)))
            self.assertEqual(r.outcome, "done")
            self.assertEqual(self.read(os.path.join(self.disk, "ORDERS.DAT")), b"order;1;42\r\n")
            self.assertEqual(seen[-1], (12, 12))

            entries = {e.name: e for e in p.list()}
            self.assertEqual(entries["STOCK.DAT"].size, 16)
            self.assertEqual(entries["ORDERS.DAT"].size, 12)
            self.assertFalse(entries["STOCK.DAT"].directory)

            r = p.upload(r"A::\STOCK.DAT", self.path("stock.dat"))
            self.assertEqual(r.outcome, "done")
            self.assertEqual(self.read("stock.dat"), b"item;1\r\nitem;2\r\n")

            p.delete(r"A::\ORDERS.DAT")
            self.assertFalse(os.path.exists(os.path.join(self.disk, "ORDERS.DAT")))
            self.assertNotIn("ORDERS.DAT", [e.name for e in p.list()])

            self.assertEqual(p.run(r"A::\STOCK.DAT").outcome, "done")

    def test_events_iterator_and_callback(self):
        device = self.start_sim()
        self.write("a.dat", b"x" * 300)
        events = []
        with kvcmu.open("COM1", device=device) as p:
            p.download(self.path("a.dat"), r"A::\A.DAT", events=events.append)
            names = [e.name for e in events]
            self.assertIn("task-start", names)
            self.assertEqual(names.count("progress-range"), 1)
            ends = [e for e in events if e.name == "task-end"]
            self.assertTrue(ends and all(e.outcome == kvcmu.OUTCOME_DONE for e in ends))
            # The raw iterator: nothing is left once the work is done.
            self.assertEqual(list(p.events(timeout=0)), [])
            self.assertIs(p.next_event(0), kvcmu.IDLE)

    def test_poll(self):
        device = self.start_sim("--poll", "REC;1", "--poll", "REC;2")
        with kvcmu.open("COM1", device=device) as p:
            self.assertEqual(p.poll(self.path("polled.dat")).outcome, "done")
        data = self.read("polled.dat")
        self.assertLess(data.index(b"REC;1"), data.index(b"REC;2"))

    def test_set_time_and_line_speed(self):
        device = self.start_sim("--max-baud", "19200")
        with kvcmu.open("COM1", device=device) as p:
            r = p.set_time("20261231235900")
            self.assertEqual(r.outcome, "done")
            self.assertIn("Set time to 2026/12/31 23:59:00\n", [e.text for e in r.events])
            self.assertEqual(p.set_line_speed(19200).outcome, "done")
            self.assertEqual(p.info.baud, 19200)
            # The line still works at the new speed.
            self.write("b.dat", b"after the change\r\n")
            p.download(self.path("b.dat"), r"A::\B.DAT")
        self.assertEqual(self.read(os.path.join(self.disk, "B.DAT")), b"after the change\r\n")

    def test_seek_disk_and_program_info(self):
        device = self.start_sim("--free", "777")
        with kvcmu.open("COM1", device=device) as p:
            self.assertEqual(p.seek().model_name, "KV-510")
            self.assertEqual(p.disk_info(), [kvcmu.DiskLine("*", ["", "777", "", "", ""])])
            self.assertEqual(p.program_info("MAIN.EXE"), [])  # a KV-510 has nothing to tell


    def test_batch_events(self):
        device = self.start_sim()
        self.write("one.dat", b"1\r\n")
        self.write("two.dat", b"22\r\n")
        batch = self.path("job.bat")
        self.write(batch, b"DIRECTION: download\r\nDESTDIR: A::\\\r\n"
                          b"FILE(OVERWRITE): one.dat <> ONE.DAT\r\nFILE(OVERWRITE): two.dat <> TWO.DAT\r\n")
        with kvcmu.open("COM1", device=device) as p:
            items = list(p.batch_events(batch))
            self.assertEqual(items[-1], 0)  # the error count
            files = [s for s in items[:-1] if s.line in (3, 4)]
            self.assertEqual([(s.line, s.outcome) for s in files],
                             [(3, "running"), (3, "ok"), (4, "running"), (4, "ok")])
            self.assertEqual(files[1].bytes, 3)
            self.assertEqual([s.line for s in p.batch(batch) if s.direction == 1], [3, 4])
        self.assertEqual(self.read(os.path.join(self.disk, "TWO.DAT")), b"22\r\n")

    def test_one_channel_from_two_threads(self):
        device = self.start_sim()
        self.write("t.dat", b"t" * 100)
        with kvcmu.open("COM1", device=device) as p:
            errors = []

            def work(name):
                try:
                    p.download(self.path("t.dat"), "A::\\%s.DAT" % name, overwrite=True)
                except Exception as e:  # noqa: BLE001 - reported below
                    errors.append(e)

            threads = [threading.Thread(target=work, args=(n,)) for n in ("T1", "T2")]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(errors, [])
        for n in ("T1", "T2"):
            self.assertEqual(self.read(os.path.join(self.disk, n + ".DAT")), b"t" * 100)


class KV310Operations(SimulatorCase):
    def test_program_info_after_the_main_program(self):
        device = self.start_sim("--model", "KV-310", "--info", "SHOP MAIN V3.02")
        with kvcmu.open("COM1", device=device) as p:
            self.assertIn("Portable info: MAIN V3.02\n", p.program_info("/home/shop/prog/main.exe"))

class KV610Operations(SimulatorCase):
    def test_folders_disks_and_listing_records(self):
        device = self.start_sim("--model", "KV-610", "--kv610-disk", "C=RAM,2048,1024,12,3")
        with kvcmu.open("COM1", device=device) as p:
            self.assertEqual(p.info.model_name, "KV-610")
            p.mkdir(r"A::\FORMS")
            self.assertTrue(os.path.isdir(os.path.join(self.disk, "FORMS")))
            self.write("f.dat", b"form\r\n")
            p.download(self.path("f.dat"), r"A::\FORMS\F.DAT")
            entries = {e.name: e for e in p.list(r"A::\FORMS")}
            self.assertIn("F.DAT", entries)
            self.assertFalse(entries["F.DAT"].directory)
            self.assertTrue(any(e.directory and e.name == "FORMS" for e in p.list(r"A::\\")))
            p.delete(r"A::\FORMS\F.DAT")
            p.rmdir(r"A::\FORMS")
            self.assertFalse(os.path.exists(os.path.join(self.disk, "FORMS")))
            self.assertEqual(p.disk_info("C"), [kvcmu.DiskLine("C", ["RAM", "2048", "1024", "12", "3"])])


class Usb(SimulatorCase):
    def test_list_and_watch(self):
        device = self.start_sim("--model", "WinCE", "--baud", "0")
        self.assertEqual(kvcmu.usb_devices(), [])
        with kvcmu.usb_watch() as w:
            self.assertIsNone(w.next(timeout=0))
            self.write(os.path.join(self.usb_dir, "1-2"), ("tty=%s\nid=1209:4B56\n" % device).encode())
            change = w.next(timeout=30)
            self.assertTrue(change.arrived)
            self.assertEqual(change.device.tty, device)
            self.assertEqual(change.device.port, "USB0")
        devices = kvcmu.usb_devices()
        self.assertEqual([(d.port, d.tty, d.vendor, d.product) for d in devices], [("USB0", device, 0x1209, 0x4B56)])
        with kvcmu.open("USB0") as p:
            self.assertTrue(p.info.connected)
            self.assertEqual(p.info.device, device)
