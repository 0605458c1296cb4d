// KvCmu task outcomes: how each task ended, in a record a host can read
// instead of parsing the library's texts.
//
// Every task that runs (task-start notification 1 was posted) ends with one
// outcome: done, skipped (with why), canceled or failed (with a reason code
// and the library's reason text). The task-end notification keeps its
// meaning: message WM_KVCMU with wParam KVN_TASK_END (2) and lParam the
// thread channel. Just before it is posted, the task's outcome joins the
// thread channel's list of ended tasks; the host that handles a task-end
// notification takes that task's outcome with GetTaskOutcome:
//
//   case KVN_TASK_END: {
//     TAG_TASKOUTCOME o;
//     if (GetTaskOutcome(reinterpret_cast<TAG_CMUPARAMS*>(lParam), &o) && o.nEnd == KV_END_FAILED)
//       printf("%s: %s (%s)\n", o.szTask, o.szReason, GetReasonName(o.nReason));
//   }
//
// The task state of the task record (KV_TASK_COMPLETED 1, KV_TASK_CANCELED 2,
// KV_TASK_FAILED 3) stays as it was for hosts that read it: a skipped
// transfer there still counts as completed; the outcome tells the two apart.
//
// A batch statement carries the outcome of what it ran in its statement
// record (TAG_BATCHSTATEMENT::outcome, records.h); the C interface passes
// the same record (kvcmu_c.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvcmu/export.h"

struct TAG_CMUPARAMS;

// ---------------------------------------------------------------------------
// How a task ended (TAG_TASKOUTCOME::nEnd).
// ---------------------------------------------------------------------------
enum : int32_t {
  KV_END_NONE = 0,      // not ended yet (a statement record before it runs)
  KV_END_DONE = 1,      // it did what was asked
  KV_END_SKIPPED = 2,   // nothing done, on purpose; nSkip says why
  KV_END_CANCELED = 3,  // stopped on request (the host's stop, a canceled batch, a shutdown)
  KV_END_FAILED = 4,    // it could not do what was asked; nReason says why
};

// ---------------------------------------------------------------------------
// Why a task was skipped (TAG_TASKOUTCOME::nSkip; KV_SKIP_NONE otherwise).
// ---------------------------------------------------------------------------
enum : int32_t {
  KV_SKIP_NONE = 0,
  KV_SKIP_DECLINED = 1,     // the overwrite question was answered No
  KV_SKIP_UPDATE = 2,       // "UPDATE": the destination is not older than the source
  KV_SKIP_SAME_LENGTH = 3,  // the destination already holds a file of the same length
  KV_SKIP_NOTHING = 4,      // nothing to do: a batch DELETE after a failed transfer, an empty poll
};

// ---------------------------------------------------------------------------
// Why a task failed (TAG_TASKOUTCOME::nReason; KV_REASON_NONE for any other
// end). The set is small and stable; a host may show szReason, which says it
// in words, and act on the code.
// ---------------------------------------------------------------------------
enum : int32_t {
  KV_REASON_NONE = 0,
  KV_REASON_NO_PORTABLE = 1,       // no portable answered, or not the one expected (the connection check failed)
  KV_REASON_LINE_BROKEN = 2,       // the port or line failed: cannot be opened, a write or line error, a hang-up
  KV_REASON_PORTABLE_REFUSED = 3,  // the portable refused the command (NAK, no room, an invalid name on its side)
  KV_REASON_PORTABLE_ANSWER = 4,   // the portable's answer says it was not done (szAnswer: "File not found")
  KV_REASON_PC_FILE = 5,           // a PC file cannot be opened, read, written, or may not be used (szName)
  KV_REASON_CHECK_FAILED = 6,      // what came fails its check: check byte, checksum, header, byte count
  KV_REASON_TIMEOUT = 7,           // the portable stopped answering within the protocol's time-out
  KV_REASON_NOT_SUPPORTED = 8,     // the portable's model or family has no such operation (or no such option)
  KV_REASON_INVALID_REQUEST = 9,   // refused before anything was sent: a bad rate, name, path or option
  KV_REASON_OTHER = 10,            // any other failure; szReason says what
};

enum : int {
  KV_OUTCOME_TASK_SIZE = 128,
  KV_OUTCOME_NAME_SIZE = 260,
  KV_OUTCOME_TEXT_SIZE = 512,
  KV_OUTCOME_PROTOCOL_SIZE = 32,
};

#pragma pack(push, 1)

// The outcome of one task (or one batch statement). Texts are 8-bit,
// NUL-terminated, without line ends at their ends; an empty text means none.
struct TAG_TASKOUTCOME {
  int32_t nSize;       // sizeof(TAG_TASKOUTCOME) as the library fills it; a later version only appends fields
  int32_t nTaskId;     // the task record's id (0 for a batch statement)
  int32_t nTaskCode;   // the task record's code (for example 200 for the connection check)
  int32_t nTaskState;  // the task record's state as the worker left it: 0, KV_TASK_COMPLETED, _CANCELED, _FAILED
  int32_t nEnd;        // KV_END_DONE, KV_END_SKIPPED, KV_END_CANCELED or KV_END_FAILED
  int32_t nSkip;       // with KV_END_SKIPPED: KV_SKIP_DECLINED, _UPDATE, _SAME_LENGTH or _NOTHING; else 0
  int32_t nReason;     // with KV_END_FAILED: a KV_REASON_ code (never KV_REASON_NONE); else 0
  int32_t nWarnings;   // how many warnings the task raised (szWarning holds them)
  int64_t nBytes;      // file bytes the task moved (its last progress position); 0 when none
  char szTask[KV_OUTCOME_TASK_SIZE];  // the task's name ("download file", "delete file", "batch process")
  // What the outcome is about, as the library used it: the destination file
  // a transfer wrote or would have written (a KV715 upload's PC name with the
  // extension it was given, the name an XMODEM download stored on the
  // portable), the file a failure concerns (a refused include), the folder
  // of a directory task.
  char szName[KV_OUTCOME_NAME_SIZE];
  // The reason in words: the library's own error text that decided the
  // failure ("Error: Data checking (check sum, BCC) failed!"), or for a skip
  // or cancel what happened ("declined at the overwrite question").
  char szReason[KV_OUTCOME_TEXT_SIZE];
  // The portable's own answer text, where it gives one: the text after the
  // first line feed of a KV715-family delete or directory answer ("File not
  // found", "File deleted"); empty otherwise.
  char szAnswer[KV_OUTCOME_TEXT_SIZE];
  // The warnings the task raised while it went on (a KV715 upload that
  // replaced a bad value: "Error: illegal year number"), one per line,
  // separated by '\n'; cut at the field's size.
  char szWarning[KV_OUTCOME_TEXT_SIZE];
  // The protocol a transfer ran: "Formix" (form stream), "Xmodem", or empty
  // for the family's one protocol.
  char szProtocol[KV_OUTCOME_PROTOCOL_SIZE];
};

#pragma pack(pop)

// Takes the outcome of the earliest ended task of the thread channel whose
// outcome the host has not taken yet: call it once while handling each
// task-end notification (the notifications and the outcomes are in the same
// order). 1 and the record filled, 0 when none is waiting (the record is
// then zero-filled with nSize set). The thread channel keeps the outcomes of
// the last 64 ended tasks; older ones that were never taken are dropped.
// Safe on the host's thread while the thread channel exists.
KVCMU_API int GetTaskOutcome(TAG_CMUPARAMS* params, TAG_TASKOUTCOME* outcome);

// Stable short names for logs, JSON and scripts: "done", "skipped",
// "canceled", "failed" (nEnd); "declined", "update", "same-length",
// "nothing" (nSkip); "no-portable", "line-broken", "portable-refused",
// "portable-answer", "pc-file", "check-failed", "time-out",
// "not-supported", "invalid-request", "other" (nReason). "" for 0 and
// for a value outside the set.
KVCMU_API const char* GetOutcomeName(int end);
KVCMU_API const char* GetSkipName(int skip);
KVCMU_API const char* GetReasonName(int reason);

// The outcome of one operation of a host among the outcomes of the tasks that
// ran for it, in the order they ended (the connection task ahead of it
// included): a connection check (task codes 200 and 201) that failed or was
// canceled, else the first task that is neither a check nor a refresh of the
// host's view. nEnd is KV_END_NONE (and nSize set) when none is there.
KVCMU_API TAG_TASKOUTCOME KvOperationOutcome(const TAG_TASKOUTCOME* outcomes, size_t count);
