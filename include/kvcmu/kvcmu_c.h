/* KvCmu for C and foreign-function interfaces: plain functions over the
 * same library as kvcmu.h, with an opaque channel handle and a poll
 * function for the notifications. No C++ type appears in a signature, so
 * C programs and, for one, Python's ctypes can use libkvcmu.so directly.
 *
 *   kvcmu_channel* ch = kvcmu_open("COM1", "A::\\");
 *   kvcmu_download(ch, "/home/me/ORDERS.DAT", "A::\\ORDERS.DAT", "OVERWRITE");
 *   kvcmu_notification n;
 *   while (kvcmu_next(ch, &n, 1000) >= 0) printf("%d %s\n", n.code, n.text);
 *   kvcmu_close(ch);
 *
 * A channel is one thread channel of kvcmu.h (CreateThreadChannel) with a
 * host window of its own, both owned by the thread that called kvcmu_open:
 * call kvcmu_next and kvcmu_close on that thread. The operations only queue
 * work and return at once; what happens arrives through kvcmu_next, which
 * copies every notification (posted or sent) into a plain record and
 * releases whatever the library allocated for it. Overwrite questions are
 * answered No unless the option text says "OVERWRITE".
 *
 * Functions that act return 1 for success and 0 for failure.
 */
#ifndef KVCMU_KVCMU_C_H
#define KVCMU_KVCMU_C_H

#include "kvcmu/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvcmu_channel kvcmu_channel;

enum { KVCMU_TEXT_SIZE = 1024 };

/* One notification: the code (the wParam of message WM_KVCMU 1056 in
 * kvcmu.h, with the names of codes.h: 3205 error, 3206 report, 3207 to
 * 3209 status lines, 3212 and 3213 progress range and position, 300
 * connected, 1 and 2 task start and end, 104 to 112 and 151 listing lines,
 * 217 and 218 refreshed directories, ...). */
typedef struct kvcmu_notification {
  int code;
  /* 1 when the library sent it synchronously (it waited for the host). */
  int sent;
  /* The number of codes that carry one: progress (3212, 3213), activity
   * (3215 to 3217), the model ID (300), the address letter (204), the
   * listing result (3140), the caller value (216, 217, 218, 51); 0
   * otherwise. */
  long long value;
  /* The text of codes that carry one (errors, reports, status lines, the
   * portable's title with 300, listing and disk lines, the transfer's
   * file name with 217 and 218), NUL-terminated; empty otherwise. */
  char text[KVCMU_TEXT_SIZE];
} kvcmu_notification;

/* "0.1.0": the version of the library. */
KVCMU_API const char* kvcmu_version(void);

/* Points the library at the folder dir for its settings store and logs
 * (as KVCOMM_HOME does) and starts it there afresh. Call it before the
 * first channel, with no channel open. */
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
 * /dev/ttyS(n-1)) for the portable at the address of
 * portable_path ("A::\\"), and queues the connection (AutoSeek). NULL when
 * the path is invalid or the port cannot be opened. */
KVCMU_API kvcmu_channel* kvcmu_open(const char* port, const char* portable_path);

/* Queue an operation (see DownloadFile, UploadFile, GetPortableDir,
 * DeletePortableFile, RunPortableApp in kvcmu.h); 1 when queued. options
 * may be NULL. A directory path ends with a backslash ("A::\\"). */
KVCMU_API int kvcmu_download(kvcmu_channel* ch, const char* pc_file, const char* portable_path, const char* options);
KVCMU_API int kvcmu_upload(kvcmu_channel* ch, const char* portable_path, const char* pc_file, const char* options);
KVCMU_API int kvcmu_list_dir(kvcmu_channel* ch, const char* portable_dir);
KVCMU_API int kvcmu_delete_file(kvcmu_channel* ch, const char* portable_path);
KVCMU_API int kvcmu_run(kvcmu_channel* ch, const char* portable_path);
/* Stops the running task the way a user's stop does. */
KVCMU_API int kvcmu_stop(kvcmu_channel* ch);

/* 1 while a task runs or tasks wait. */
KVCMU_API int kvcmu_busy(kvcmu_channel* ch);
/* 1 when the portable was found and the line is usable. */
KVCMU_API int kvcmu_connected(kvcmu_channel* ch);
/* The model ID of the portable found (0 before), see GetPortableModelName. */
KVCMU_API int kvcmu_model(kvcmu_channel* ch);
/* The display name of a model ID ("KV-510"). */
KVCMU_API const char* kvcmu_model_name(int model);
/* A short name of a notification code ("error", "progress-pos", ...). */
KVCMU_API const char* kvcmu_code_name(int code);

/* The next notification of the channel, waiting up to timeout_ms (-1:
 * without limit) while the channel is busy. 1 with a notification in *out;
 * 0 when none came within the time although the channel is still busy; -1
 * when the channel is idle and nothing is left (the work queued so far is
 * done). */
KVCMU_API int kvcmu_next(kvcmu_channel* ch, kvcmu_notification* out, int timeout_ms);

/* Stops the channel, waits for its worker, frees it, drops what is left
 * of its notifications and destroys its window. NULL is ignored. */
KVCMU_API void kvcmu_close(kvcmu_channel* ch);

#ifdef __cplusplus
}
#endif

#endif /* KVCMU_KVCMU_C_H */
