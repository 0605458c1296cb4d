"""The portable simulator program (KVSIM_BIN) on a pseudo-terminal, with its
disk in a temporary folder, and a library home of the test's own."""
import os
import subprocess
import tempfile
import unittest

import kvcmu


class SimulatorCase(unittest.TestCase):
    """Each test gets a folder, a library home in it and, from start_sim(), a
    simulator that tearDown ends."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="kvcmu-py-")
        self.dir = self._tmp.name
        self.disk = os.path.join(self.dir, "disk")
        os.mkdir(self.disk)
        # No USB device of this machine is ever looked at.
        self.usb_dir = os.path.join(self.dir, "usb")
        os.mkdir(self.usb_dir)
        os.environ["KVCMU_USB_TESTDIR"] = self.usb_dir
        kvcmu.set_home(os.path.join(self.dir, "home"))
        self.sims = []

    def tearDown(self):
        for sim in self.sims:
            sim.terminate()
            try:
                sim.wait(30)
            except subprocess.TimeoutExpired:
                sim.kill()
                sim.wait()
            sim.stdout.close()
        self._tmp.cleanup()

    def start_sim(self, *args):
        """Starts the simulator with the disk folder and args; its tty."""
        sim = subprocess.Popen([os.environ["KVSIM_BIN"], "--disk", self.disk, *args], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        self.sims.append(sim)
        device = sim.stdout.readline().decode().strip()
        self.assertTrue(device, "the simulator printed no device")
        return device

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(name if os.path.isabs(name) else self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(name if os.path.isabs(name) else self.path(name), "rb") as f:
            return f.read()
