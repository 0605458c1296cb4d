/* KvCmu for C and foreign-function interfaces: plain functions over the
 * same library as kvcmu.h, with a channel handle and a wait function for
 * the notifications. No C++ type appears in a signature, so C programs and
 * Python's ctypes (the kvcmu module) can use libkvcmu.so directly.
 *
 *   kvcmu_channel* ch = kvcmu_open("COM1", "A::\\");
 *   if (!ch) { fprintf(stderr, "%s\n", kvcmu_last_error()); return 1; }
 *   kvcmu_download(ch, "/home/me/ORDERS.DAT", "A::\\ORDERS.DAT", "OVERWRITE");
 *   kvcmu_notification n;
 *   while (kvcmu_next(ch, &n, 1000) >= 0) printf("%d %s\n", n.code, n.text);
 *   kvcmu_close(ch);
 *
 * A channel is one thread channel of kvcmu.h (CreateThreadChannel) with a
 * host window of its own, which a pump thread of the channel owns. The
 * operations only queue work and return at once; what happens arrives
 * through kvcmu_next, which hands over every notification (posted or sent)
 * as a plain record; whatever the library allocated for it is already
 * released. Overwrite questions are answered No unless the option text says
 * "OVERWRITE".
 *
 * Results: functions that act return 1 for success and 0 for failure;
 * those that give a handle return NULL on failure. A call that fails at
 * once says why in kvcmu_last_error() and kvcmu_last_error_code() of the
 * calling thread; a call that succeeds sets the code to KVCMU_OK. What goes
 * wrong later, on the channel's worker, arrives as notifications: error
 * texts (3205) and, at each task's end (code 2), the task's outcome with a
 * reason code and text.
 *
 * Strings: every text argument is NUL-terminated and must fit the field it
 * goes to (KVCMU_PATH_MAX - 1 characters for a path or option text); a
 * longer one is refused with KVCMU_ERR_TOO_LONG, never cut. Texts the
 * library hands back that do not fit a buffer the caller gives are cut to
 * the buffer and the function returns the whole length (kvcmu_get_setting).
 *
 * Threads: a handle may be used from any thread, by several at a time.
 * Every notification goes to exactly one kvcmu_next call. kvcmu_next
 * sleeps while it waits (on a condition, never spinning). kvcmu_close may
 * come from any thread: waits in kvcmu_next on the same channel end with
 * -1 and KVCMU_ERR_CLOSED. Handles are numbers in a guarded table, never
 * pointers into memory: a closed handle (or one that was never open) is
 * refused with KVCMU_ERR_HANDLE, a second kvcmu_close included, and no
 * handle number is given out twice in a process. kvcmu_set_home is
 * refused while a channel or a dock is open.
 */
#ifndef KVCMU_KVCMU_C_H
#define KVCMU_KVCMU_C_H

#include "kvcmu/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvcmu_channel kvcmu_channel;
typedef struct kvcmu_usb_watch kvcmu_usb_watch;

enum { KVCMU_TEXT_SIZE = 1024, KVCMU_PATH_MAX = 260 };

/* kvcmu_last_error_code(). */
enum {
  KVCMU_OK = 0,
  KVCMU_ERR_ARGUMENT = 1, /* a NULL or invalid argument (not a portable path, ...) */
  KVCMU_ERR_TOO_LONG = 2, /* a text longer than its field */
  KVCMU_ERR_HANDLE = 3,   /* a handle that is closed or was never open */
  KVCMU_ERR_OPEN = 4,     /* the port (tty, USB device) cannot be opened */
  KVCMU_ERR_REFUSED = 5,  /* the library did not queue the work (shut down, broken line, ...) */
  KVCMU_ERR_BUSY = 6,     /* not now: a batch runs already, a channel is open, ... */
  KVCMU_ERR_CLOSED = 7,   /* the channel was closed while the call waited */
  KVCMU_ERR_USB = 8,      /* the USB devices cannot be read or watched */
  KVCMU_ERR_SYSTEM = 9    /* memory, threads */
};

/* The outcome of a task (notification code 2, field outcome). */
enum {
  KVCMU_OUTCOME_NONE = 0, /* not a task end */
  KVCMU_OUTCOME_DONE = 1,
  KVCMU_OUTCOME_SKIPPED = 2,  /* nothing was wrong, nothing was done (a declined overwrite, "UPDATE") */
  KVCMU_OUTCOME_CANCELED = 3, /* stopped on request */
  KVCMU_OUTCOME_FAILED = 4
};

/* Why a task was skipped (kvcmu_outcome.skip; the KV_SKIP_ values of
 * outcome.h). */
enum {
  KVCMU_SKIP_NONE = 0,
  KVCMU_SKIP_DECLINED = 1,    /* the overwrite question was answered No */
  KVCMU_SKIP_UPDATE = 2,      /* "UPDATE": the destination is not older */
  KVCMU_SKIP_SAME_LENGTH = 3, /* the destination holds a file of the same length */
  KVCMU_SKIP_NOTHING = 4      /* nothing to do */
};

/* Why a task failed (the reason code; the KV_REASON_ values of outcome.h). */
enum {
  KVCMU_REASON_NONE = 0,
  KVCMU_REASON_NO_PORTABLE = 1,      /* no portable answered, or not the one expected */
  KVCMU_REASON_LINE_BROKEN = 2,      /* the port or line failed */
  KVCMU_REASON_PORTABLE_REFUSED = 3, /* the portable refused the command */
  KVCMU_REASON_PORTABLE_ANSWER = 4,  /* the portable's answer says it was not done */
  KVCMU_REASON_PC_FILE = 5,          /* a PC file cannot be opened, read or written */
  KVCMU_REASON_CHECK_FAILED = 6,     /* what came fails its check */
  KVCMU_REASON_TIMEOUT = 7,          /* the portable stopped answering */
  KVCMU_REASON_NOT_SUPPORTED = 8,    /* the model has no such operation or option */
  KVCMU_REASON_INVALID_REQUEST = 9,  /* refused before anything was sent */
  KVCMU_REASON_OTHER = 10
};

/* How a task (or a batch statement) ended, as the library's task outcome
 * (TAG_TASKOUTCOME of outcome.h) tells it. Texts are NUL-terminated, empty
 * when there is none. */
typedef struct kvcmu_outcome {
  int end;    /* KVCMU_OUTCOME_DONE ... FAILED; 0 when the library kept none */
  int skip;   /* with SKIPPED: KVCMU_SKIP_... */
  int reason; /* with FAILED: KVCMU_REASON_... */
  int task_code;
  long long bytes;           /* file bytes the task moved */
  char task[128];            /* the task's name ("download file") */
  char name[KVCMU_PATH_MAX]; /* the file or folder the outcome is about */
  char reason_text[512];     /* the reason in words */
  char answer[512];          /* the portable's own answer text */
  char warning[512];         /* warnings, one per line */
  char protocol[32];         /* "Formix", "Xmodem" or empty */
} kvcmu_outcome;

/* Notification codes of this interface beside those of codes.h. */
enum {
  /* One statement of a batch of kvcmu_batch: before it runs (outcome
   * KVCMU_BATCH_RUNNING) and after (its outcome); line, direction and the
   * bytes moved in value; the statement in text. */
  KVCMU_CODE_BATCH_STATEMENT = 9001
};
/* Outcomes of a batch statement (the KV_BATCH_ values of records.h). */
enum {
  KVCMU_BATCH_RUNNING = 0,
  KVCMU_BATCH_OK = 1,
  KVCMU_BATCH_FAILED = 2,
  KVCMU_BATCH_SKIPPED = 3,
  KVCMU_BATCH_IGNORED = 4
};

/* Flags of a listing entry (codes 104 and 105). */
enum { KVCMU_ENTRY_DIR = 1, KVCMU_ENTRY_ROM = 2 };

/* One notification: the code (the wParam of message WM_KVCMU 1056 in
 * kvcmu.h, with the names of codes.h: 3205 error, 3206 report, 3207 to
 * 3209 status lines, 3212 and 3213 progress range and position, 300
 * connected, 1 and 2 task start and end, 104 to 112 and 151 listing lines,
 * 217 and 218 refreshed directories, 50 and 51 batch start and end, ...;
 * KVCMU_CODE_BATCH_STATEMENT). */
typedef struct kvcmu_notification {
  int code;
  /* 1 when the library sent it synchronously (it waited for the host). */
  int sent;
  /* The number of codes that carry one: progress (3212, 3213), activity
   * (3215 to 3217), the model ID (300), the address letter (204), the
   * listing result (3140), the caller value (216, 217, 218), the batch's
   * error count (51), the bytes of a batch statement; 0 otherwise. */
  long long value;
  /* Task end (2): KVCMU_OUTCOME_DONE ... FAILED (detail.end). Batch
   * statement: its KVCMU_BATCH_ outcome. 0 otherwise. */
  int outcome;
  /* Task end: the reason code of a failure (detail.reason), 0 otherwise.
   * Batch statement: the errors it added. */
  int reason;
  /* Listing entries: KVCMU_ENTRY_ flags. Batch statement: the direction of
   * a FILE statement (1 download, 2 upload, else 0). */
  int flags;
  /* Batch statement: its line in the batch file, from 1. */
  int line;
  /* The text of codes that carry one (errors, reports, status lines, the
   * portable's title with 300, listing and disk lines, the transfer's file
   * name with 217 and 218, the reason text of a task end, the statement of
   * a batch statement), NUL-terminated; empty otherwise. */
  char text[KVCMU_TEXT_SIZE];
  /* Task end and a batch statement's end: the whole outcome. */
  kvcmu_outcome detail;
} kvcmu_notification;

/* One entry of a listing (from a notification 104 or 105). */
typedef struct kvcmu_entry {
  char name[KVCMU_TEXT_SIZE];
  /* The length in bytes, -1 when the portable gives none. */
  long long size;
  /* The time column as the portable gives it, empty when it gives none. */
  char time[64];
  int directory;
  int rom;
} kvcmu_entry;

/* What kvcmu_info tells of the portable found. */
typedef struct kvcmu_info {
  int connected;
  int model;
  char model_name[64];
  char title[128];
  char address; /* the multipoint address letter, 'A' ... */
  char port[KVCMU_PATH_MAX];
  char device[KVCMU_PATH_MAX]; /* the tty the channel uses */
  unsigned int baud;           /* the line speed (0 on USB) */
} kvcmu_info;

/* One USB portable. */
typedef struct kvcmu_usb_device {
  char port[16]; /* "USB0", ... */
  char tty[KVCMU_PATH_MAX];
  char usb_path[KVCMU_PATH_MAX];
  unsigned int vendor, product;
  char serial[128];
} kvcmu_usb_device;

/* A USB portable that arrived (arrived 1) or left (0). */
typedef struct kvcmu_usb_change {
  int arrived;
  kvcmu_usb_device device;
} kvcmu_usb_change;

/* "0.1.0": the version of the library. */
KVCMU_API const char* kvcmu_version(void);

/* Why the calling thread's last call of this interface failed, in one line
 * that names the port, file or argument ("" after a success); and its code
 * (KVCMU_ERR_...). Thread-local: valid until the thread's next call. */
KVCMU_API const char* kvcmu_last_error(void);
KVCMU_API int kvcmu_last_error_code(void);

/* Points the library at the folder dir for its settings store and logs
 * (as KVCOMM_HOME does) and starts it there afresh. Refused
 * (KVCMU_ERR_BUSY) while a channel or a dock is open. */
KVCMU_API int kvcmu_set_home(const char* dir);

/* A string or integer setting of the store (section "Ports", key "COM1",
 * ...). kvcmu_get_setting copies at most size - 1 bytes and a NUL into
 * buffer and returns the length of the whole value (def when absent). */
KVCMU_API int kvcmu_set_setting(const char* section, const char* key, const char* value);
KVCMU_API int kvcmu_set_setting_int(const char* section, const char* key, unsigned int value);
KVCMU_API int kvcmu_get_setting(const char* section, const char* key, const char* def, char* buffer, int size);
KVCMU_API unsigned int kvcmu_get_setting_int(const char* section, const char* key, unsigned int def);

/* Names the tty device of port ("COMn") for this process only, ahead of
 * the setting "Ports"/"COMn", which stays as it is (SetComPortDevice); a
 * NULL or empty device removes the name. 0 for a port that is not COMn. */
KVCMU_API int kvcmu_set_port_device(const char* port, const char* device);

/* Opens a channel on port ("COM1", ...; its tty is the one
 * kvcmu_set_port_device named, else the setting "Ports"/"COMn", else
 * /dev/ttyS(n-1); "USBn" is the USB portable of that index) for the
 * portable at the address of portable_path ("A::\\"), and queues the
 * connection (AutoSeek). NULL when the path is invalid or the port cannot
 * be opened: kvcmu_last_error() names the port, its device and why
 * ("COM1: /dev/ttyUSB7: No such file or directory"). */
KVCMU_API kvcmu_channel* kvcmu_open(const char* port, const char* portable_path);

/* Stops the channel, waits for its worker, frees it and drops what is left
 * of its notifications. 1 when it closed the channel; 0 (KVCMU_ERR_HANDLE)
 * for NULL, a handle closed before or one never open. */
KVCMU_API int kvcmu_close(kvcmu_channel* ch);

/* Queue an operation; 1 when queued. What it does arrives as notifications,
 * ending with a task end (code 2) that carries the outcome. options may be
 * NULL. A directory path ends with a backslash ("A::\\"). */
/* DownloadFile: the PC file to the portable ("OVERWRITE", "UPDATE",
 * "CHECKROM"; a KV715-family portable needs its protocol named). */
KVCMU_API int kvcmu_download(kvcmu_channel* ch, const char* pc_file, const char* portable_path, const char* options);
/* UploadFile: the portable file to the PC ("OVERWRITE", "APPEND", "ADDR-PREFIX"). */
KVCMU_API int kvcmu_upload(kvcmu_channel* ch, const char* portable_path, const char* pc_file, const char* options);
/* GetPortableDir: entries arrive as 104 (folder) and 105 (file); see kvcmu_entry_of. */
KVCMU_API int kvcmu_list_dir(kvcmu_channel* ch, const char* portable_dir);
KVCMU_API int kvcmu_delete_file(kvcmu_channel* ch, const char* portable_path);
KVCMU_API int kvcmu_run(kvcmu_channel* ch, const char* portable_path);
/* PollData: the portable's polled data into pc_file ("APPEND", "OVERWRITE"). */
KVCMU_API int kvcmu_poll(kvcmu_channel* ch, const char* pc_file, const char* options);
/* GetPortableDeviceInfo: the disk line of drive ("" or NULL: the portable's
 * own) arrives as notification 151. */
KVCMU_API int kvcmu_disk_info(kvcmu_channel* ch, const char* drive);
/* GetPortableInfo: after the main program file (MAIN.EXE) went to a KV-310
 * or LX-380, its program information arrives as a report; for any other
 * model or file there is nothing to ask and nothing is queued (still 1). */
KVCMU_API int kvcmu_program_info(kvcmu_channel* ch, const char* file);
/* SetPortable: the portable's clock to time ("YYYYMMDDhhmmss", a valid
 * date and time). */
KVCMU_API int kvcmu_set_time(kvcmu_channel* ch, const char* time);
/* SetPortable: the line speed of portable and host to baud. */
KVCMU_API int kvcmu_set_line_speed(kvcmu_channel* ch, unsigned int baud);
KVCMU_API int kvcmu_make_dir(kvcmu_channel* ch, const char* portable_path);
KVCMU_API int kvcmu_remove_dir(kvcmu_channel* ch, const char* portable_path);
/* BatchTransfer: runs the batch file; notification 50 when it starts, one
 * KVCMU_CODE_BATCH_STATEMENT before and after each statement, 51 with the
 * error count when it is over. One batch at a time per channel
 * (KVCMU_ERR_BUSY otherwise). */
KVCMU_API int kvcmu_batch(kvcmu_channel* ch, const char* batch_file);
/* AutoSeek again: finds the portable anew (300 when found). */
KVCMU_API int kvcmu_seek(kvcmu_channel* ch);
/* Stops the running task the way a user's stop does, and a running batch
 * between its statements. */
KVCMU_API int kvcmu_stop(kvcmu_channel* ch);

/* 1 while a task runs or tasks wait. */
KVCMU_API int kvcmu_busy(kvcmu_channel* ch);
/* 1 when the portable was found and the line is usable. */
KVCMU_API int kvcmu_connected(kvcmu_channel* ch);
/* The model ID of the portable found (0 before), see GetPortableModelName. */
KVCMU_API int kvcmu_model(kvcmu_channel* ch);
/* The portable found and the line; 1, or 0 for a bad handle. */
KVCMU_API int kvcmu_info_of(kvcmu_channel* ch, kvcmu_info* out);
/* The display name of a model ID ("KV-510"). */
KVCMU_API const char* kvcmu_model_name(int model);
/* A short name of a notification code ("error", "progress-pos", ...). */
KVCMU_API const char* kvcmu_code_name(int code);
/* "done", "skipped", "canceled", "failed" or "" for KVCMU_OUTCOME_NONE;
 * "declined", "update", "same-length", "nothing" for a skip; "no-portable",
 * "line-broken", "portable-refused", "portable-answer", "pc-file",
 * "check-failed", "time-out", "not-supported", "invalid-request", "other"
 * for a reason; "" for 0 and values outside the set. */
KVCMU_API const char* kvcmu_outcome_name(int outcome);
KVCMU_API const char* kvcmu_skip_name(int skip);
KVCMU_API const char* kvcmu_reason_name(int reason);
/* A listing entry from a notification 104 or 105; 0 for another code. */
KVCMU_API int kvcmu_entry_of(const kvcmu_notification* n, kvcmu_entry* out);

/* The next notification of the channel, waiting up to timeout_ms (-1:
 * without limit) while the channel is busy. 1 with a notification in *out;
 * 0 when none came within the time although the channel is still busy; -1
 * when the channel is idle and nothing is left (the work queued so far is
 * done; KVCMU_OK), or for a bad handle or one closed meanwhile
 * (KVCMU_ERR_HANDLE, KVCMU_ERR_CLOSED). */
KVCMU_API int kvcmu_next(kvcmu_channel* ch, kvcmu_notification* out, int timeout_ms);

/* The USB portables present, in index order: fills up to max records and
 * returns how many are present (which may be more than max), or -1
 * (KVCMU_ERR_USB) when the devices cannot be read. */
KVCMU_API int kvcmu_usb_list(kvcmu_usb_device* out, int max);
/* A watch of USB portables arriving and leaving, from the devices present
 * now on. NULL (KVCMU_ERR_USB) when no event source can be opened. */
KVCMU_API kvcmu_usb_watch* kvcmu_usb_watch_open(void);
/* The next change, waiting up to timeout_ms (-1: without limit): 1 with a
 * change, 0 after the time, -1 for a bad handle or one closed meanwhile. */
KVCMU_API int kvcmu_usb_watch_next(kvcmu_usb_watch* w, kvcmu_usb_change* out, int timeout_ms);
/* 1 when it closed the watch; 0 (KVCMU_ERR_HANDLE) otherwise. */
KVCMU_API int kvcmu_usb_watch_close(kvcmu_usb_watch* w);

/* The dock service (kvcmu/dock.h): each portable put into a USB cradle is
 * docked on a channel of its own, its configured batch runs, and the
 * docking's report is appended to the day's report file.
 *
 *   kvcmu_dock* d = kvcmu_dock_open("/etc/kvcomm/dock.ini", "/var/lib/kvcomm-dock");
 *   if (!d) { fprintf(stderr, "%s\n", kvcmu_last_error()); return 1; }
 *   kvcmu_dock_event e;
 *   while (kvcmu_dock_next(d, &e, -1) > 0)
 *     if (e.kind == KVCMU_DOCK_ENDED) printf("%s %s: %s\n", e.cradle, e.portable_id, e.outcome);
 *   kvcmu_dock_close(d);
 *
 * Threads: a dock handle may be used from any thread, by several at a time;
 * every event goes to exactly one kvcmu_dock_next call, which sleeps while
 * it waits. kvcmu_dock_close may come from any thread: waits in
 * kvcmu_dock_next on the same dock end with -1 and KVCMU_ERR_CLOSED. A
 * closed handle (a second close included) is refused with KVCMU_ERR_HANDLE.
 * kvcmu_set_home is refused (KVCMU_ERR_BUSY) while a dock is open. */
typedef struct kvcmu_dock kvcmu_dock;

/* kvcmu_dock_event.kind */
enum {
  KVCMU_DOCK_ARRIVED = 1,   /* a cradle arrived (device) */
  KVCMU_DOCK_LEFT = 2,      /* a cradle left (device) */
  KVCMU_DOCK_STARTED = 3,   /* a docking's batch starts: portable, model, ID, cradle, batch */
  KVCMU_DOCK_STATEMENT = 4, /* a statement of its batch ended (statement) */
  KVCMU_DOCK_ENDED = 5,     /* a docking ended: outcome, reason, bytes each way */
  KVCMU_DOCK_NOTICE = 6     /* the dock's own word in reason (error 1: a fault, such as a report not written) */
};

/* A statement of a docking's batch as it ended. */
typedef struct kvcmu_dock_statement {
  int line;
  char text[KVCMU_TEXT_SIZE];
  int outcome; /* KVCMU_BATCH_OK, _FAILED, _SKIPPED or _IGNORED */
  int errors;
  int direction; /* 1 download (PC to portable), 2 upload, 0 none */
  long long bytes;
  int end, skip, reason;             /* the library's outcome: KVCMU_OUTCOME_..., KVCMU_SKIP_..., KVCMU_REASON_... */
  char reason_text[KVCMU_TEXT_SIZE]; /* one line when it failed or was skipped */
} kvcmu_dock_statement;

typedef struct kvcmu_dock_event {
  int kind;
  kvcmu_usb_device device; /* the cradle's device (its port is "") */
  /* The docking (STARTED, STATEMENT, ENDED): */
  char docking[KVCMU_PATH_MAX + 64]; /* its name: the bus path and the start */
  char cradle[KVCMU_PATH_MAX];       /* the bus path */
  char tty[KVCMU_PATH_MAX];
  char port[16];
  char model[64];
  char portable_id[64];
  char batch[KVCMU_PATH_MAX];
  char chosen_by[128]; /* "portable P0042", "model KV-510" or "default" */
  char outcome[16];    /* ENDED: "done", "failed", "removed", "no-answer", "no-batch", "bad-batch", "gone", "stopped" */
  char reason[KVCMU_TEXT_SIZE]; /* ENDED: one line when not done; NOTICE: the text */
  long long bytes_down, bytes_up;
  int statements, failed;         /* ENDED: the statements that ran, and failed */
  int error;                      /* NOTICE: 1 for a fault */
  kvcmu_dock_statement statement; /* STATEMENT */
} kvcmu_dock_event;

/* Reads the configuration file and starts serving the cradles (those
 * present now arrive first); state_dir is the folder the dock keeps its
 * reports (unless the file names another folder) and what a rerun needs.
 * NULL with the reason in one line (KVCMU_ERR_ARGUMENT: the file, its
 * line and fault, or why the cradles cannot be watched). */
KVCMU_API kvcmu_dock* kvcmu_dock_open(const char* config_file, const char* state_dir);
/* The next event, waiting up to timeout_ms (-1: without limit): 1 with an
 * event, 0 after the time, -1 once the dock has stopped and every event was
 * taken (KVCMU_OK), or for a bad handle or one closed meanwhile. */
KVCMU_API int kvcmu_dock_next(kvcmu_dock* d, kvcmu_dock_event* out, int timeout_ms);
/* Reads the configuration again for the dockings that begin afterwards; 0
 * with the reason when the file has a fault (the configuration in force
 * stays). */
KVCMU_API int kvcmu_dock_reload(kvcmu_dock* d);
/* Stops serving and returns at once: the running dockings cancel their
 * transfers on the portables (PC files stay as they were) and end
 * "stopped"; a second call breaks their lines off. kvcmu_dock_next tells
 * their ends, then -1. */
KVCMU_API int kvcmu_dock_stop(kvcmu_dock* d);
/* Stops the dock, waits until every docking has ended and its report is
 * written, and frees it; events not taken are dropped. 1, or 0
 * (KVCMU_ERR_HANDLE). */
KVCMU_API int kvcmu_dock_close(kvcmu_dock* d);

#ifdef __cplusplus
}
#endif

#endif /* KVCMU_KVCMU_C_H */
