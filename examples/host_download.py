#!/usr/bin/env python3
"""A host program in Python over the kvcmu module: finds the portable on a
tty, downloads one file to it, lists the folder it went to and uploads the
file back beside the original (PC-FILE.back), telling every failure with
its reason.

    host_download.py DEVICE PC-FILE PORTABLE-PATH

The module is installed with the library (cmake --install); with a prefix
the interpreter does not search, PYTHONPATH=PREFIX/lib/python3.X/site-packages."""
import sys

import kvcmu


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: host_download.py DEVICE PC-FILE PORTABLE-PATH")
    device, pc_file, portable_path = sys.argv[1:]
    print("kvcmu", kvcmu.version())
    progress = lambda done, total: print("notification progress %d of %d" % (done, total))
    try:
        with kvcmu.open("COM1", device=device) as p:
            print("connected to a", p.info.model_name)
            r = p.download(pc_file, portable_path, overwrite=True, progress=progress)
            print("download:", r.outcome)
            folder = portable_path[:portable_path.rindex("\\") + 1]
            for e in p.list(folder):
                print("notification entry %-12s %s %s" % (e.name, "<dir>" if e.directory else "     ",
                                                          "" if e.size is None else e.size))
            r = p.upload(portable_path, pc_file + ".back", overwrite=True, progress=progress)
            print("upload:", r.outcome)
    except kvcmu.OpenError as e:  # the port: a missing tty, no such USB portable
        sys.exit("host_download.py: %s" % e)
    except kvcmu.TaskError as e:  # the portable's side, with the reason ("pc-file", "no-portable", ...)
        sys.exit("host_download.py: %s (%s)" % (e, e.reason))
    except kvcmu.Error as e:  # refused at once: a bad path, a name too long, ...
        sys.exit("host_download.py: %s" % e)
    print("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
