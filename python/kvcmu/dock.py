"""The dock service (kvcmu_dock_* of kvcmu_c.h): each portable put into a
USB cradle is docked on a channel of its own, its configured batch runs and
the docking's report goes to the day's report file.

    with kvcmu.dock("/etc/kvcomm/dock.ini", "/var/lib/kvcomm-dock") as d:
        for e in d:
            if e.kind == "ended":
                print(e.docking.cradle, e.docking.portable_id, e.docking.outcome, e.docking.reason)

Iterating over a Dock gives its events as they come, until the dock has
stopped (Dock.stop(), from any thread) and every event was taken; leaving
the with block stops the dock and waits for the dockings to end.
"""
import collections
import ctypes

from . import ERR_HANDLE, PATH_MAX, TEXT_SIZE, HandleError, UsbDevice, _UsbDevice, _c, _check, _pc, _raise_last, _str

__all__ = ["dock", "Dock", "DockEvent", "Docking", "DockStatement"]

KINDS = {1: "arrived", 2: "left", 3: "started", 4: "statement", 5: "ended", 6: "notice"}
_BATCH_OUTCOMES = {0: "running", 1: "ok", 2: "failed", 3: "skipped", 4: "ignored"}
_DIRECTIONS = {0: "", 1: "download", 2: "upload"}


class _DockStatement(ctypes.Structure):
    _fields_ = [("line", ctypes.c_int), ("text", ctypes.c_char * TEXT_SIZE), ("outcome", ctypes.c_int),
                ("errors", ctypes.c_int), ("direction", ctypes.c_int), ("bytes", ctypes.c_longlong),
                ("end", ctypes.c_int), ("skip", ctypes.c_int), ("reason", ctypes.c_int),
                ("reason_text", ctypes.c_char * TEXT_SIZE)]


class _DockEvent(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("device", _UsbDevice), ("docking", ctypes.c_char * (PATH_MAX + 64)),
                ("cradle", ctypes.c_char * PATH_MAX), ("tty", ctypes.c_char * PATH_MAX), ("port", ctypes.c_char * 16),
                ("model", ctypes.c_char * 64), ("portable_id", ctypes.c_char * 64),
                ("batch", ctypes.c_char * PATH_MAX), ("chosen_by", ctypes.c_char * 128),
                ("outcome", ctypes.c_char * 16), ("reason", ctypes.c_char * TEXT_SIZE),
                ("bytes_down", ctypes.c_longlong), ("bytes_up", ctypes.c_longlong), ("statements", ctypes.c_int),
                ("failed", ctypes.c_int), ("error", ctypes.c_int), ("statement", _DockStatement)]


DockEvent = collections.namedtuple("DockEvent", "kind device docking statement text error")
DockEvent.__doc__ = ("One event of a dock: kind 'arrived', 'left' (device), 'started', 'statement' (docking, "
                     "statement), 'ended' (docking: the whole report) or 'notice' (text; error for a fault).")
Docking = collections.namedtuple("Docking", "id cradle tty port model portable_id batch chosen_by outcome reason "
                                 "bytes_down bytes_up statements failed")
Docking.__doc__ = ("A docking: outcome (at its end) 'done', 'failed', 'removed', 'no-answer', 'no-batch', "
                   "'bad-batch', 'gone' or 'stopped'; reason one line when not done.")
DockStatement = collections.namedtuple("DockStatement", "line text outcome errors direction bytes end reason")
DockStatement.__doc__ = ("A statement of a docking's batch as it ended: outcome 'ok', 'failed', 'skipped' or "
                         "'ignored'; direction 'download', 'upload' or ''; end the library's outcome name.")

_bound = False


def _lib():
    global _bound
    lib = _c()
    if not _bound:
        p, s, i = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int
        for name, res, args in [("kvcmu_dock_open", p, [s, s]),
                                ("kvcmu_dock_next", i, [p, ctypes.POINTER(_DockEvent), i]),
                                ("kvcmu_dock_reload", i, [p]), ("kvcmu_dock_stop", i, [p]),
                                ("kvcmu_dock_close", i, [p])]:
            f = getattr(lib, name)
            f.restype, f.argtypes = res, args
        _bound = True
    return lib


def _event(raw):
    d = raw.device
    device = UsbDevice(_str(d.port), _str(d.tty), _str(d.usb_path), d.vendor, d.product, _str(d.serial))
    kind = KINDS.get(raw.kind, "other")
    docking = statement = None
    if kind in ("started", "statement", "ended"):
        docking = Docking(_str(raw.docking), _str(raw.cradle), _str(raw.tty), _str(raw.port), _str(raw.model),
                          _str(raw.portable_id), _str(raw.batch), _str(raw.chosen_by), _str(raw.outcome),
                          _str(raw.reason), raw.bytes_down, raw.bytes_up, raw.statements, raw.failed)
    if kind == "statement":
        s = raw.statement
        statement = DockStatement(s.line, _str(s.text), _BATCH_OUTCOMES.get(s.outcome, "other"), s.errors,
                                  _DIRECTIONS.get(s.direction, ""), s.bytes,
                                  _str(_c().kvcmu_outcome_name(s.end)), _str(s.reason_text))
    text = _str(raw.reason) if kind == "notice" else ""
    return DockEvent(kind, device, docking, statement, text, bool(raw.error))


class Dock:
    """A running dock service; see the module's text. Its calls may come
    from any thread."""

    def __init__(self, config, state):
        self._h = _lib().kvcmu_dock_open(_pc(config), _pc(state))
        if not self._h:
            _raise_last()

    def _handle(self):
        if not self._h:
            raise HandleError("kvcmu: the dock is closed", code=ERR_HANDLE, outcome="")
        return self._h

    def next_event(self, timeout=None):
        """The next event, waiting up to timeout seconds (None: no limit):
        None after the time, StopIteration once the dock has stopped and
        every event was taken."""
        raw = _DockEvent()
        got = _lib().kvcmu_dock_next(self._handle(), ctypes.byref(raw), -1 if timeout is None else int(timeout * 1000))
        if got == 1:
            return _event(raw)
        if got == 0:
            return None
        if _c().kvcmu_last_error_code():
            _raise_last()
        raise StopIteration

    def __iter__(self):
        return self

    def __next__(self):
        return self.next_event()

    def reload(self):
        """Reads the configuration again for the dockings that begin
        afterwards; ArgumentError for a file with a fault (the configuration
        in force stays)."""
        _check(_lib().kvcmu_dock_reload(self._handle()))

    def stop(self):
        """Stops serving: the running dockings cancel their transfers and end
        'stopped'; the iteration ends after their ends."""
        _check(_lib().kvcmu_dock_stop(self._handle()))

    def close(self):
        """Stops the dock and waits for the dockings to end; events not taken
        are dropped. A second close does nothing."""
        h, self._h = self._h, None
        if h:
            _check(_lib().kvcmu_dock_close(h))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def dock(config, state):
    """Starts the dock service with the configuration file config, keeping its
    state (and by default its reports) in the folder state. ArgumentError
    with the file, line and fault when the file cannot be used."""
    return Dock(config, state)
