#!/usr/bin/env python3
"""The host program of host_download.c in Python, through ctypes: finds the
portable on a tty, downloads one file and prints every notification.

    KVCMU_LIBRARY=/usr/local/lib/libkvcmu.so.0 host_download.py DEVICE PC-FILE PORTABLE-PATH

Without KVCMU_LIBRARY the library is looked for as libkvcmu.so.0 on the
loader's path."""
import ctypes
import os
import sys


class Notification(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("sent", ctypes.c_int), ("value", ctypes.c_longlong),
                ("text", ctypes.c_char * 1024)]


def load():
    name = os.environ.get("KVCMU_LIBRARY", "libkvcmu.so.0")
    try:
        lib = ctypes.CDLL(name)
    except OSError as e:
        sys.exit("host_download.py: cannot load the library (%s); set KVCMU_LIBRARY to its path, "
                 "such as PREFIX/lib/libkvcmu.so.0" % e)
    lib.kvcmu_version.restype = ctypes.c_char_p
    lib.kvcmu_code_name.restype = ctypes.c_char_p
    lib.kvcmu_model_name.restype = ctypes.c_char_p
    lib.kvcmu_open.restype = ctypes.c_void_p
    lib.kvcmu_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    for name in ("kvcmu_connected", "kvcmu_model", "kvcmu_close"):
        getattr(lib, name).argtypes = [ctypes.c_void_p]
    lib.kvcmu_next.argtypes = [ctypes.c_void_p, ctypes.POINTER(Notification), ctypes.c_int]
    lib.kvcmu_download.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
    lib.kvcmu_set_port_device.argtypes = [ctypes.c_char_p] * 2
    return lib


def drain(lib, ch):
    """Prints notifications until the queued work is done; the error count."""
    n, errors = Notification(), 0
    while True:
        got = lib.kvcmu_next(ch, ctypes.byref(n), 1000)
        if got < 0:
            return errors
        if got == 0:
            continue
        print("notification %4d %-16s %d %s" % (n.code, lib.kvcmu_code_name(n.code).decode(), n.value,
                                                n.text.decode("latin-1")))
        errors += n.code == 3205


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: host_download.py DEVICE PC-FILE PORTABLE-PATH")
    device, pc_file, portable_path = (a.encode() for a in sys.argv[1:])
    lib = load()
    print("kvcmu", lib.kvcmu_version().decode())
    lib.kvcmu_set_port_device(b"COM1", device)  # for this run; the store keeps its own
    ch = lib.kvcmu_open(b"COM1", b"A::\\")
    if not ch:
        sys.exit("host_download.py: cannot open COM1")
    errors = drain(lib, ch)
    ok = lib.kvcmu_connected(ch)
    if ok:
        print("connected to a", lib.kvcmu_model_name(lib.kvcmu_model(ch)).decode())
        errors += not lib.kvcmu_download(ch, pc_file, portable_path, b"OVERWRITE")
        errors += drain(lib, ch)
    lib.kvcmu_close(ch)
    print("done" if ok and not errors else "failed")
    return 0 if ok and not errors else 1


if __name__ == "__main__":
    sys.exit(main())
