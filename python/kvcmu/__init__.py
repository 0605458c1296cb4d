"""KvCmu for Python: talk to handheld portable data terminals through
libkvcmu's C interface (kvcmu_c.h), with ctypes and nothing else.

    import kvcmu
    with kvcmu.open("COM1", device="/dev/ttyUSB0") as p:
        p.download("orders.dat", r"A::\\ORDERS.DAT", overwrite=True)
        for entry in p.list():
            print(entry.name, entry.size, entry.time, entry.directory)
        p.upload(r"A::\\STOCK.DAT", "stock.dat")

Every operation waits until the portable has done it and returns a Result
(outcome "done" or "skipped", with the reason); a failure raises an Error
subclass that carries the outcome, the reason code and the reason text.
Progress comes through a callback (progress=lambda done, total: ...) or,
with events=..., as every notification; Portable.events() iterates over
what the channel has to say; Portable.batch_events() over the statements
of a batch as they run; usb_watch() over USB portables arriving and
leaving.

The library is KVCMU_LIBRARY when set, else the one this package was
installed beside, else libkvcmu.so.0 on the loader's path. A Portable may
be used from any thread; its calls are queued on the channel in order.
"""
import collections
import ctypes
import datetime
import os
import threading

__all__ = [
    "open", "IDLE", "Portable", "Result", "Event", "Entry", "Info", "DiskLine", "BatchStatement", "UsbDevice",
    "UsbChange", "usb_devices", "usb_watch", "set_home", "set_port_device", "get_setting", "set_setting",
    "version", "Error", "ArgumentError", "TooLongError", "HandleError", "OpenError", "RefusedError",
    "BusyError", "UsbError", "NotConnectedError", "TaskError", "CanceledError", "BatchError", "Outcome",
    "NoPortableError", "LineBrokenError", "PortableRefusedError", "PortableAnswerError", "PcFileError",
    "CheckFailedError", "PortableTimeoutError", "NotSupportedError", "InvalidRequestError",
]

TEXT_SIZE = 1024
IDLE = "idle"  # Portable.next_event: the work queued so far is done
PATH_MAX = 260

# Error codes (kvcmu_last_error_code) and outcomes, as in kvcmu_c.h.
OK, ERR_ARGUMENT, ERR_TOO_LONG, ERR_HANDLE, ERR_OPEN, ERR_REFUSED, ERR_BUSY, ERR_CLOSED, ERR_USB, ERR_SYSTEM = range(10)
OUTCOME_NONE, OUTCOME_DONE, OUTCOME_SKIPPED, OUTCOME_CANCELED, OUTCOME_FAILED = range(5)
OUTCOMES = {OUTCOME_NONE: "", OUTCOME_DONE: "done", OUTCOME_SKIPPED: "skipped", OUTCOME_CANCELED: "canceled",
            OUTCOME_FAILED: "failed"}
BATCH_OUTCOMES = {0: "running", 1: "ok", 2: "failed", 3: "skipped", 4: "ignored"}

# Notification codes (codes.h, kvcmu_c.h).
TASK_START, TASK_END, BATCH_START, BATCH_END, BATCH_STATEMENT = 1, 2, 50, 51, 9001
ERROR, REPORT, PROGRESS_RANGE, PROGRESS_POS, CONNECTED, DISK_LINE = 3205, 3206, 3212, 3213, 300, 151
DIR_FOLDER, DIR_FILE = 104, 105


class _Outcome(ctypes.Structure):
    _fields_ = [("end", ctypes.c_int), ("skip", ctypes.c_int), ("reason", ctypes.c_int),
                ("task_code", ctypes.c_int), ("bytes", ctypes.c_longlong), ("task", ctypes.c_char * 128),
                ("name", ctypes.c_char * PATH_MAX), ("reason_text", ctypes.c_char * 512),
                ("answer", ctypes.c_char * 512), ("warning", ctypes.c_char * 512), ("protocol", ctypes.c_char * 32)]


class _Notification(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("sent", ctypes.c_int), ("value", ctypes.c_longlong),
                ("outcome", ctypes.c_int), ("reason", ctypes.c_int), ("flags", ctypes.c_int),
                ("line", ctypes.c_int), ("text", ctypes.c_char * TEXT_SIZE), ("detail", _Outcome)]


class _Entry(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char * TEXT_SIZE), ("size", ctypes.c_longlong), ("time", ctypes.c_char * 64),
                ("directory", ctypes.c_int), ("rom", ctypes.c_int)]


class _Info(ctypes.Structure):
    _fields_ = [("connected", ctypes.c_int), ("model", ctypes.c_int), ("model_name", ctypes.c_char * 64),
                ("title", ctypes.c_char * 128), ("address", ctypes.c_char), ("port", ctypes.c_char * PATH_MAX),
                ("device", ctypes.c_char * PATH_MAX), ("baud", ctypes.c_uint)]


class _UsbDevice(ctypes.Structure):
    _fields_ = [("port", ctypes.c_char * 16), ("tty", ctypes.c_char * PATH_MAX),
                ("usb_path", ctypes.c_char * PATH_MAX), ("vendor", ctypes.c_uint), ("product", ctypes.c_uint),
                ("serial", ctypes.c_char * 128)]


class _UsbChange(ctypes.Structure):
    _fields_ = [("arrived", ctypes.c_int), ("device", _UsbDevice)]


Event = collections.namedtuple("Event", "code name sent value outcome reason flags line text detail")
Event.__doc__ = ("One notification of a channel (kvcmu_notification): name is kvcmu_code_name(code); detail the "
                 "Outcome of a task end or a batch statement's end, else None.")
Outcome = collections.namedtuple("Outcome", "outcome skip reason reason_text task task_code name bytes answer "
                                 "warning protocol")
Outcome.__doc__ = ("How a task ended: outcome done/skipped/canceled/failed, skip and reason as names "
                   "('declined', 'pc-file', ...; '' for none), the library's texts.")
Entry = collections.namedtuple("Entry", "name size time directory rom")
Entry.__doc__ = "One listing entry: size in bytes or None, time as the portable gives it or None."
Info = collections.namedtuple("Info", "connected model model_name title address port device baud")
DiskLine = collections.namedtuple("DiskLine", "drive columns")
BatchStatement = collections.namedtuple("BatchStatement", "line outcome errors direction bytes text detail")
BatchStatement.__doc__ = "A statement of a running batch: outcome 'running' before it runs, then its own."
UsbDevice = collections.namedtuple("UsbDevice", "port tty usb_path vendor product serial")
UsbChange = collections.namedtuple("UsbChange", "arrived device")


class Result(collections.namedtuple("Result", "outcome skip text detail events")):
    """What an operation came to: outcome "done" or "skipped", why it was
    skipped ("declined", "update", "same-length", "nothing"; "" when done),
    the text, the Outcome of the task that decided it, and every
    notification (events)."""

    @property
    def skipped(self):
        return self.outcome == "skipped"


class Error(Exception):
    """A failure: code is the C interface's error code (ERR_...) for a call
    refused at once (outcome ""); for a task, outcome ("failed",
    "canceled"), reason (its name: "pc-file", ...; reason_code the number),
    text and the whole Outcome in detail."""

    def __init__(self, text, code=None, outcome="failed", reason="", reason_code=0, detail=None, events=()):
        super().__init__(text)
        self.text, self.code, self.outcome, self.reason = text, code, outcome, reason
        self.reason_code, self.detail, self.events = reason_code, detail, list(events)


class ArgumentError(Error, ValueError):
    """An argument the library refuses (not a portable path, no such file, ...)."""


class TooLongError(ArgumentError):
    """A text longer than the field it goes to (never cut)."""


class HandleError(Error):
    """A channel or watch that is closed."""


class OpenError(Error, OSError):
    """The port cannot be opened (a missing tty, no such USB portable, ...)."""


class RefusedError(Error):
    """The channel did not take the work."""


class BusyError(Error):
    """Not now: a batch runs already, a channel is open (set_home)."""


class UsbError(Error):
    """The USB devices cannot be read or watched."""


class TaskError(Error):
    """The portable's side of an operation failed (outcome "failed"); the
    subclasses tell the reason."""


class NoPortableError(TaskError):
    """No portable answered, or not the one expected (reason "no-portable")."""


NotConnectedError = NoPortableError


class LineBrokenError(TaskError):
    """The port or line failed (reason "line-broken")."""


class PortableRefusedError(TaskError):
    """The portable refused the command (reason "portable-refused")."""


class PortableAnswerError(TaskError):
    """The portable's answer says it was not done (reason "portable-answer")."""


class PcFileError(TaskError):
    """A PC file cannot be opened, read or written (reason "pc-file")."""


class CheckFailedError(TaskError):
    """What came fails its check (reason "check-failed")."""


class PortableTimeoutError(TaskError):
    """The portable stopped answering (reason "time-out")."""


class NotSupportedError(TaskError):
    """The model has no such operation or option (reason "not-supported")."""


class InvalidRequestError(TaskError):
    """Refused before anything was sent (reason "invalid-request")."""


class CanceledError(Error):
    """The operation was stopped on request (outcome "canceled")."""


class BatchError(Error):
    """A batch ended with statements that failed (reason: their number)."""


_REASONS = {1: NoPortableError, 2: LineBrokenError, 3: PortableRefusedError, 4: PortableAnswerError,
            5: PcFileError, 6: CheckFailedError, 7: PortableTimeoutError, 8: NotSupportedError,
            9: InvalidRequestError}

_ERRORS = {ERR_ARGUMENT: ArgumentError, ERR_TOO_LONG: TooLongError, ERR_HANDLE: HandleError,
           ERR_CLOSED: HandleError, ERR_OPEN: OpenError, ERR_REFUSED: RefusedError, ERR_BUSY: BusyError,
           ERR_USB: UsbError}


def _library_path():
    given = os.environ.get("KVCMU_LIBRARY")
    if given:
        return given
    try:
        from . import _installed  # written by cmake --install
        path = os.path.join(os.path.dirname(__file__), _installed.LIBRARY)
        if os.path.exists(path):
            return path
    except ImportError:
        pass
    return "libkvcmu.so.0"


_lib = None
_lib_lock = threading.Lock()


def _c():
    global _lib
    with _lib_lock:
        if _lib is None:
            _lib = _bind(ctypes.CDLL(_library_path()))
        return _lib


def _bind(lib):
    p, s, i, u = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_uint
    sigs = {
        "kvcmu_version": (s, []), "kvcmu_last_error": (s, []), "kvcmu_last_error_code": (i, []),
        "kvcmu_set_home": (i, [s]), "kvcmu_set_setting": (i, [s, s, s]), "kvcmu_set_setting_int": (i, [s, s, u]),
        "kvcmu_get_setting": (i, [s, s, s, ctypes.c_char_p, i]), "kvcmu_get_setting_int": (u, [s, s, u]),
        "kvcmu_set_port_device": (i, [s, s]), "kvcmu_open": (p, [s, s]), "kvcmu_close": (i, [p]),
        "kvcmu_download": (i, [p, s, s, s]), "kvcmu_upload": (i, [p, s, s, s]), "kvcmu_list_dir": (i, [p, s]),
        "kvcmu_delete_file": (i, [p, s]), "kvcmu_run": (i, [p, s]), "kvcmu_poll": (i, [p, s, s]),
        "kvcmu_disk_info": (i, [p, s]), "kvcmu_program_info": (i, [p, s]), "kvcmu_set_time": (i, [p, s]),
        "kvcmu_set_line_speed": (i, [p, u]), "kvcmu_make_dir": (i, [p, s]), "kvcmu_remove_dir": (i, [p, s]),
        "kvcmu_batch": (i, [p, s]), "kvcmu_seek": (i, [p]), "kvcmu_stop": (i, [p]), "kvcmu_busy": (i, [p]),
        "kvcmu_connected": (i, [p]), "kvcmu_model": (i, [p]),
        "kvcmu_info_of": (i, [p, ctypes.POINTER(_Info)]), "kvcmu_model_name": (s, [i]),
        "kvcmu_code_name": (s, [i]), "kvcmu_outcome_name": (s, [i]), "kvcmu_skip_name": (s, [i]),
        "kvcmu_reason_name": (s, [i]),
        "kvcmu_entry_of": (i, [ctypes.POINTER(_Notification), ctypes.POINTER(_Entry)]),
        "kvcmu_next": (i, [p, ctypes.POINTER(_Notification), i]),
        "kvcmu_usb_list": (i, [ctypes.POINTER(_UsbDevice), i]), "kvcmu_usb_watch_open": (p, []),
        "kvcmu_usb_watch_next": (i, [p, ctypes.POINTER(_UsbChange), i]), "kvcmu_usb_watch_close": (i, [p]),
    }
    for name, (res, args) in sigs.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = res, args
    return lib


def _pc(path):
    """A PC path as the library takes it (the file system's bytes)."""
    return os.fsencode(path)


def _text(value):
    """A text for the portable or the store: 8-bit, as given."""
    if value is None:
        return None
    return value if isinstance(value, bytes) else str(value).encode("latin-1")


def _str(raw):
    return raw.decode("latin-1")


def _raise_last(what=None):
    lib = _c()
    code = lib.kvcmu_last_error_code()
    text = _str(lib.kvcmu_last_error()) or (what or "kvcmu: failed")
    raise _ERRORS.get(code, Error)(text, code=code, outcome="")


def _check(result):
    if not result:
        _raise_last()
    return result


def version():
    return _str(_c().kvcmu_version())


def set_home(folder):
    """The folder of the library's settings store and logs (KVCOMM_HOME);
    refused (BusyError) while a channel is open."""
    _check(_c().kvcmu_set_home(_pc(folder)))


def set_port_device(port, device):
    """Names the tty of port ("COMn") for this process; None removes it."""
    _check(_c().kvcmu_set_port_device(_text(port), None if device is None else _pc(device)))


def get_setting(section, key, default=""):
    lib, buf = _c(), ctypes.create_string_buffer(TEXT_SIZE)
    n = lib.kvcmu_get_setting(_text(section), _text(key), _text(default), buf, len(buf))
    if n >= len(buf):
        buf = ctypes.create_string_buffer(n + 1)
        lib.kvcmu_get_setting(_text(section), _text(key), _text(default), buf, len(buf))
    return _str(buf.value)


def set_setting(section, key, value):
    if isinstance(value, int):
        _check(_c().kvcmu_set_setting_int(_text(section), _text(key), value))
    else:
        _check(_c().kvcmu_set_setting(_text(section), _text(key), _text(value)))


def _outcome(lib, d):
    return Outcome(_str(lib.kvcmu_outcome_name(d.end)), _str(lib.kvcmu_skip_name(d.skip)),
                   _str(lib.kvcmu_reason_name(d.reason)), _str(d.reason_text), _str(d.task), d.task_code,
                   _str(d.name), d.bytes, _str(d.answer), _str(d.warning), _str(d.protocol))


def _event(lib, n):
    ended = n.code == TASK_END or (n.code == BATCH_STATEMENT and n.outcome != 0)
    return Event(n.code, _str(lib.kvcmu_code_name(n.code)), bool(n.sent), n.value, n.outcome, n.reason, n.flags,
                 n.line, _str(n.text), _outcome(lib, n.detail) if ended else None)


def _usb_device(d):
    return UsbDevice(_str(d.port), os.fsdecode(d.tty), _str(d.usb_path), d.vendor, d.product, _str(d.serial))


def usb_devices():
    """The USB portables present, in index order (USB0 first)."""
    lib = _c()
    n = lib.kvcmu_usb_list(None, 0)
    if n < 0:
        _raise_last()
    records = (_UsbDevice * max(n, 1))()
    n = lib.kvcmu_usb_list(records, n)
    if n < 0:
        _raise_last()
    return [_usb_device(records[k]) for k in range(min(n, len(records)))]


class usb_watch:
    """USB portables arriving and leaving, from those present now on:

        with kvcmu.usb_watch() as w:
            for change in w.changes(timeout=10):
                print("arrived" if change.arrived else "left", change.device.tty)
    """

    def __init__(self):
        self._h = _c().kvcmu_usb_watch_open()
        if not self._h:
            _raise_last()

    def next(self, timeout=None):
        """The next change, or None after timeout seconds (None: no limit)."""
        lib, c = _c(), _UsbChange()
        got = lib.kvcmu_usb_watch_next(self._h, ctypes.byref(c), -1 if timeout is None else int(timeout * 1000))
        if got < 0:
            _raise_last()
        return UsbChange(bool(c.arrived), _usb_device(c.device)) if got else None

    def changes(self, timeout=None):
        """Iterates over the changes until none comes within timeout seconds."""
        while True:
            c = self.next(timeout)
            if c is None:
                return
            yield c

    def close(self):
        if self._h:
            _c().kvcmu_usb_watch_close(self._h)
            self._h = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _worse(a, b):
    order = [OUTCOME_NONE, OUTCOME_DONE, OUTCOME_SKIPPED, OUTCOME_CANCELED, OUTCOME_FAILED]
    return a if order.index(a) >= order.index(b) else b


class Portable:
    """A channel to the portable on one port; see open()."""

    def __init__(self, port, portable="A::\\", device=None, timeout=None, events=None):
        lib = _c()
        self.port = port
        self._portable = portable
        if device is not None:
            set_port_device(port, device)
        self._h = lib.kvcmu_open(_text(port), _text(portable))
        if not self._h:
            _raise_last()
        try:
            got = self._drain(events=events, timeout=timeout)
            if not lib.kvcmu_connected(self._h):
                ends = [e for e in got if e.code == TASK_END and e.outcome == OUTCOME_FAILED]
                errors = [e.text for e in got if e.code == ERROR]
                why = ends[-1].text if ends and ends[-1].text else (errors[0] if errors else "")
                raise NoPortableError("%s: no portable answers%s" % (port, (": " + why) if why else ""),
                                      reason="no-portable", reason_code=1,
                                      detail=ends[-1].detail if ends else None, events=got)
        except BaseException:
            self.close()
            raise

    # -- the channel --------------------------------------------------------
    def close(self):
        """Stops and frees the channel; closing twice does nothing."""
        if self._h:
            h, self._h = self._h, None
            _c().kvcmu_close(h)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def _handle(self):
        if not self._h:
            raise HandleError("%s: the channel is closed" % self.port, code=ERR_HANDLE, outcome="")
        return self._h

    def next_event(self, timeout=None):
        """The next notification (Event); None when none came within timeout
        seconds (None: no limit) while the channel works; IDLE when the work
        queued so far is done and everything it said was taken."""
        lib, n = _c(), _Notification()
        got = lib.kvcmu_next(self._handle(), ctypes.byref(n), -1 if timeout is None else int(timeout * 1000))
        if got < 0 and lib.kvcmu_last_error_code() != OK:
            _raise_last()
        return _event(lib, n) if got == 1 else (None if got == 0 else IDLE)

    def events(self, timeout=None):
        """Every notification until the work queued so far is done (or, with a
        timeout in seconds, until nothing has come for that long)."""
        while True:
            e = self.next_event(timeout)
            if e is None or e is IDLE:
                return
            yield e

    def _drain(self, events=None, progress=None, timeout=None):
        got, total = [], 0
        for e in self.events(timeout):
            got.append(e)
            if events:
                events(e)
            if progress and e.code == PROGRESS_RANGE:
                total = e.value
                progress(0, total)
            elif progress and e.code == PROGRESS_POS:
                progress(e.value, total)
        return got

    def _do(self, what, queue, events=None, progress=None):
        """Queues work with queue(handle), waits until it is done and turns its
        task ends into a Result or an exception."""
        _check(queue(self._handle()))
        got = self._drain(events=events, progress=progress)
        outcome, last = OUTCOME_NONE, None
        for e in got:
            if e.code == TASK_END and _worse(e.outcome, outcome) == e.outcome:
                outcome, last = e.outcome, e
        errors = [e.text for e in got if e.code == ERROR]
        if outcome == OUTCOME_NONE:
            # Nothing ran: the connection check ended the work before it.
            if errors and not _c().kvcmu_connected(self._h):
                raise LineBrokenError("%s: %s: %s" % (what, self.port, errors[-1]), outcome="failed",
                                      reason="line-broken", reason_code=2, events=got)
            if errors:
                raise TaskError("%s: %s" % (what, errors[0]), outcome="failed", reason="other", reason_code=10,
                                events=got)
            if not _c().kvcmu_connected(self._h):
                raise NoPortableError("%s: %s: the portable no longer answers" % (what, self.port),
                                      reason="no-portable", reason_code=1, events=got)
            return Result("done", "", "", None, got)
        d = last.detail
        text = last.text or (errors[0] if errors else "")
        if outcome != OUTCOME_FAILED and errors and not _c().kvcmu_connected(self._h):
            # The line broke under the work: whatever the tasks that ended
            # said, it was not done.
            raise LineBrokenError("%s: %s: %s" % (what, self.port, errors[-1]), outcome="failed",
                                  reason="line-broken", reason_code=2, detail=d, events=got)
        if outcome == OUTCOME_FAILED:
            kind = _REASONS.get(last.reason, TaskError)
            raise kind("%s: %s" % (what, text or "failed"), outcome="failed", reason=d.reason if d else "",
                       reason_code=last.reason, detail=d, events=got)
        if outcome == OUTCOME_CANCELED:
            raise CanceledError("%s: %s" % (what, text or "stopped"), outcome="canceled", detail=d, events=got)
        return Result(OUTCOMES[outcome], d.skip if d else "", text, d, got)

    # -- what the portable is ------------------------------------------------
    @property
    def info(self):
        """The portable found and the line (Info)."""
        i = _Info()
        _check(_c().kvcmu_info_of(self._handle(), ctypes.byref(i)))
        return Info(bool(i.connected), i.model, _str(i.model_name), _str(i.title), _str(i.address), _str(i.port),
                    os.fsdecode(i.device), i.baud)

    def seek(self, events=None):
        """Finds the portable anew (AutoSeek); its Info."""
        self._do("seek", lambda h: _c().kvcmu_seek(h), events)
        if not _c().kvcmu_connected(self._h):
            raise NotConnectedError("%s: no portable answers" % self.port)
        return self.info

    def disk_info(self, drive="", events=None):
        """The disk lines of the portable (its own, or drive's)."""
        r = self._do("disk info", lambda h: _c().kvcmu_disk_info(h, _text(drive)), events)
        lines = []
        for e in r.events:
            if e.code == DISK_LINE:
                cols = e.text.split("\t")
                lines.append(DiskLine(cols[0], cols[1:-1] if cols[-1] == "" else cols[1:]))
        return lines

    def program_info(self, file="MAIN.EXE", events=None):
        """The program information of a KV-310 or LX-380 after its main
        program went to it: the reports (none from other models)."""
        try:
            r = self._do("program info", lambda h: _c().kvcmu_program_info(h, _pc(file)), events)
        except TaskError as e:
            # The library's program-info task always ends failed; what it
            # found is its report.
            found = [x.text for x in e.events if x.code == REPORT and x.text.startswith("Portable info:")]
            if not found or e.reason != "other":
                raise
            return found
        return [e.text for e in r.events if e.code == REPORT]

    # -- files ---------------------------------------------------------------
    def download(self, pc_file, portable_path, overwrite=False, update=False, options=None, progress=None,
                 events=None):
        """Sends the PC file to the portable. Without overwrite an existing
        file is kept (outcome "skipped"); options adds the library's own
        keywords (a KV715-family protocol, "CHECKROM")."""
        opts = " ".join(o for o in ("OVERWRITE" if overwrite else "", "UPDATE" if update else "", options or "") if o)
        return self._do("download %s" % portable_path,
                        lambda h: _c().kvcmu_download(h, _pc(pc_file), _text(portable_path), _text(opts)),
                        events, progress)

    def upload(self, portable_path, pc_file, overwrite=False, append=False, options=None, progress=None,
               events=None):
        """Fetches the portable file into the PC file."""
        opts = " ".join(o for o in ("OVERWRITE" if overwrite else "", "APPEND" if append else "", options or "") if o)
        return self._do("upload %s" % portable_path,
                        lambda h: _c().kvcmu_upload(h, _text(portable_path), _pc(pc_file), _text(opts)),
                        events, progress)

    def list(self, folder=None, events=None):
        """The entries of a portable folder (default the root), as Entry records."""
        folder = folder or self._portable[:4]
        if not folder.endswith("\\"):
            folder += "\\"
        r = self._do("list %s" % folder, lambda h: _c().kvcmu_list_dir(h, _text(folder)), events)
        lib, out = _c(), []
        for e in r.events:
            if e.code in (DIR_FOLDER, DIR_FILE):
                n = _Notification(e.code, int(e.sent), e.value, e.outcome, e.reason, e.flags, e.line,
                                  _text(e.text), _Outcome())
                rec = _Entry()
                if lib.kvcmu_entry_of(ctypes.byref(n), ctypes.byref(rec)):
                    out.append(Entry(_str(rec.name), None if rec.size < 0 else rec.size, _str(rec.time) or None,
                                     bool(rec.directory), bool(rec.rom)))
        return out

    def delete(self, portable_path, events=None):
        return self._do("delete %s" % portable_path, lambda h: _c().kvcmu_delete_file(h, _text(portable_path)),
                        events)

    def run(self, portable_path, events=None):
        """Starts a program on the portable."""
        return self._do("run %s" % portable_path, lambda h: _c().kvcmu_run(h, _text(portable_path)), events)

    def poll(self, pc_file, append=False, overwrite=False, events=None):
        """Collects the portable's polled data into the PC file."""
        opts = " ".join(o for o in ("APPEND" if append else "", "OVERWRITE" if overwrite else "") if o)
        return self._do("poll", lambda h: _c().kvcmu_poll(h, _pc(pc_file), _text(opts)), events)

    def mkdir(self, portable_path, events=None):
        return self._do("mkdir %s" % portable_path, lambda h: _c().kvcmu_make_dir(h, _text(portable_path)), events)

    def rmdir(self, portable_path, events=None):
        return self._do("rmdir %s" % portable_path, lambda h: _c().kvcmu_remove_dir(h, _text(portable_path)),
                        events)

    # -- settings of the portable -----------------------------------------------
    def set_time(self, when=None, events=None):
        """Sets the portable's clock: a datetime, a "YYYYMMDDhhmmss" text, or now."""
        if when is None:
            when = datetime.datetime.now()
        if isinstance(when, datetime.datetime):
            when = when.strftime("%Y%m%d%H%M%S")
        return self._do("set time", lambda h: _c().kvcmu_set_time(h, _text(when)), events)

    def set_line_speed(self, baud, events=None):
        """Sets the line speed of the portable and of this side."""
        return self._do("set line speed", lambda h: _c().kvcmu_set_line_speed(h, int(baud)), events)

    # -- batches -----------------------------------------------------------------
    def batch_events(self, batch_file):
        """Runs the batch file and yields each statement (BatchStatement) as
        it starts and ends; the last item is the batch's error count (int)."""
        _check(_c().kvcmu_batch(self._handle(), _pc(batch_file)))
        errors = 0
        for e in self.events():
            if e.code == BATCH_STATEMENT:
                yield BatchStatement(e.line, BATCH_OUTCOMES.get(e.outcome, str(e.outcome)), e.reason, e.flags,
                                     e.value, e.text, e.detail)
            elif e.code == BATCH_END:
                errors = e.value
        yield errors

    def batch(self, batch_file, on_statement=None):
        """Runs the batch file; the statements that ran. BatchError when any
        of them failed."""
        statements, errors = [], 0
        for item in self.batch_events(batch_file):
            if isinstance(item, BatchStatement):
                if item.outcome != "running":
                    statements.append(item)
                if on_statement:
                    on_statement(item)
            else:
                errors = item
        if errors:
            raise BatchError("batch %s: %d error(s)" % (batch_file, errors), outcome="failed",
                             reason_code=errors, events=())
        return statements

    def stop(self):
        """Stops the running task (from any thread); the waiting call raises
        CanceledError."""
        _check(_c().kvcmu_stop(self._handle()))


def open(port, portable="A::\\", device=None, timeout=None, events=None):
    """Opens a channel on port ("COM1", "USB0", ...; device names the tty of
    a COM port for this process) and finds the portable at the address of
    portable. OpenError when the port cannot be opened, NotConnectedError
    when no portable answers."""
    return Portable(port, portable, device=device, timeout=timeout, events=events)


from .dock import Dock, DockEvent, Docking, DockStatement, dock  # noqa: E402 (it uses what is above)
