// KvCmu records that cross the library's boundary. Every record is
// byte-packed and keeps the field order below; fields that carry a pointer
// (message parameters, caller values, owner and queue pointers) are
// pointer-sized.
//
// Stop flags (bCancel, bAbort, bStopTask, bCancelBatch, bShutdown, bRunning,
// bInvalid, bSkipRefresh) are single bytes raised by one thread and polled by
// another: read and write them with KvFlagGet / KvFlagSet. bCrcProtocol,
// the frame form a transfer uses, is written the same way, since a host may
// read it while the transfer runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvcmu/outcome.h"
#include "kvcmu/platform.h"

struct TAG_CMUCHANNEL;
struct TAG_CMUPARAMS;
struct TAG_CMUTASK;
struct TAG_BATCHDEFN;
struct KvEvent;     // auto-reset event that wakes a worker
struct KvLock;      // recursive critical section
struct KvThread;    // worker thread object
struct KvTaskList;  // queue of task records, earliest first

inline uint8_t KvFlagGet(const uint8_t& flag) { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE); }
inline void KvFlagSet(uint8_t& flag, uint8_t value) { __atomic_store_n(&flag, value, __ATOMIC_RELEASE); }

#pragma pack(push, 1)

// ---------------------------------------------------------------------------
// Serial line settings: the 28-byte device control block, kept in this layout
// so that values stored as "COMMDCB" stay exchangeable.
// ---------------------------------------------------------------------------
enum : BYTE { NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4 };
enum : BYTE { ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2 };
enum : DWORD { DTR_CONTROL_DISABLE = 0, DTR_CONTROL_ENABLE = 1, DTR_CONTROL_HANDSHAKE = 2 };
enum : DWORD { RTS_CONTROL_DISABLE = 0, RTS_CONTROL_ENABLE = 1, RTS_CONTROL_HANDSHAKE = 2, RTS_CONTROL_TOGGLE = 3 };

struct DCB {
  DWORD DCBlength;  // 28
  DWORD BaudRate;
  DWORD fBinary : 1;
  DWORD fParity : 1;
  DWORD fOutxCtsFlow : 1;
  DWORD fOutxDsrFlow : 1;
  DWORD fDtrControl : 2;
  DWORD fDsrSensitivity : 1;
  DWORD fTXContinueOnXoff : 1;
  DWORD fOutX : 1;
  DWORD fInX : 1;
  DWORD fErrorChar : 1;
  DWORD fNull : 1;
  DWORD fRtsControl : 2;
  DWORD fAbortOnError : 1;
  DWORD fDummy2 : 17;
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;  // 5 to 8
  BYTE Parity;    // NOPARITY ...
  BYTE StopBits;  // ONESTOPBIT ...
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};
static_assert(sizeof(DCB) == 28, "DCB is 28 bytes");

struct COMMPROP {
  WORD wPacketLength;
  WORD wPacketVersion;
  DWORD dwMaxTxQueue;
  DWORD dwMaxRxQueue;
  DWORD dwMaxBaud;
  DWORD dwSettableBaud;
  DWORD dwCurrentTxQueue;
  DWORD dwCurrentRxQueue;
};

struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};

// ---------------------------------------------------------------------------
// The channel: everything known about one connection to one portable.
// Zero-filled when created by OpenChannel.
// ---------------------------------------------------------------------------
enum : int { KV_RXBUF_WINDOW = 4096, KV_RXBUF_SIZE = 4096 + 16, KV_TXBUF_SIZE = 4112, KV_DATABUF_SIZE = 65552 };

struct TAG_CMUCHANNEL {
  HWND hWnd;
  TAG_CMUPARAMS* pParams;
  TAG_CMUTASK* pCurTask;
  CAppLogfile* pLog;
  DWORD dwLastError;
  int nModel;
  int nSeekModel;
  char cSeekAddress;
  float fVersion;
  BYTE bIdMatched;
  BYTE bTaskOk;
  int nCmd;
  char szCmdCode[256];
  char szReplyCode[256];
  char szPortableID[49];
  char szTitle[65];
  char szPortable[260];
  // transfer names
  char szSource[260];
  char szPortableName[260];
  char szShownName[260];
  char szDestination[260];  // later holds the option text
  uint8_t bCancel;
  uint8_t bAbort;
  uint8_t bStopTask;
  uint8_t bCancelBatch;
  BYTE bUnknownCmd;
  intptr_t hModem;  // a line the host connected: its descriptor as KvFdHandle(fd), 0 for none
  int nMedia;       // 0 none, 1 serial line, 2 USB
  BYTE bNoErrorReport;
  BYTE bLogAll;
  BYTE bLogSeek;
  BYTE bLogPacket;
  BYTE bLogDir;
  BYTE bReportCtrl;
  int nDataTaken;
  BYTE nBlock;
  int nBytesSent;
  int nBytesReceived;
  DWORD dwReplyTime;
  BYTE bCrcProtocol;
  // exchange state
  int nPacketNo;
  int nSlot;
  DWORD dwPaceDelay;
  int nTimingRetry;
  int nTimingBetween;
  int nTimingReplyAck;
  int nTimeout;
  int nConcThreshold;
  int bPacing;
  int nRetry;
  int nAttempt;
  DWORD dwExchStart;
  BYTE bReplied;
  BYTE bBadReply;
  char szPort[260];
  char szDevice[260];
  BYTE bComPort;
  BYTE bUsb;
  BYTE bFixedBaud;
  BYTE bQuietOpen;
  DWORD dwBaud;
  BYTE bModemOnline;
  intptr_t hPort;  // open descriptor, or 0 when none (see KvPortFd)
  DCB dcb;
  COMMPROP commProp;
  COMMTIMEOUTS timeouts;
  // exchange statistics
  int nRetriesTotal;
  DWORD dwAvgExchange;
  int nSoloRatioBase;
  int nSoloRatio;
  int nPaced;
  DWORD dwCrc;
  char szNakText[256];
  char szText[2048];
  int nPacketSize;
  int nMaxData;
  int nReplyLen;
  int nPacketLen;
  BYTE cReplyEnd;
  BYTE rxBuf[KV_RXBUF_SIZE];
  BYTE txBuf[KV_TXBUF_SIZE];
  BYTE dataBuf[KV_DATABUF_SIZE];
  // Linux: wake-up descriptor that raising bCancel/bStopTask/bAbort signals,
  // so that a waiting channel sleeps in poll() and still sees a stop at once.
  // An eventfd created by OpenChannel (never descriptor 0) and closed by
  // CloseChannel; 0 in a record that OpenChannel did not make means none, and
  // the waits then look at the stop flags every few milliseconds.
  int nWakeFd;
  // Linux: line-error counters last read, for deltas.
  DWORD dwIcountErrors[5];
};

// Descriptors are kept as value + 1 so that a zero-filled record means "none".
inline int KvPortFd(const TAG_CMUCHANNEL* ch) { return ch->hPort ? (int)(ch->hPort - 1) : -1; }
inline intptr_t KvFdHandle(int fd) { return fd >= 0 ? (intptr_t)fd + 1 : 0; }

// ---------------------------------------------------------------------------
// Task record: one queued unit of work. Allocated and zero-filled by
// SubmitTask, freed by the worker.
// ---------------------------------------------------------------------------
typedef int (*KvTaskRoutine)(TAG_CMUCHANNEL* channel);

enum : int { KV_TASK_OPTIONS_SIZE = 260, KV_TASK_NAME_SIZE = 128 };

struct TAG_CMUTASK {
  int nId;
  int nCode;
  DWORD dwSubmitted;
  BYTE bNeedsPrevious;
  BYTE bDeleteFlag;
  KvTaskRoutine pRoutine;
  LPARAM lCompletion;   // posted with code 51; batch tasks keep their TAG_BATCHDEFN here
  LPARAM lCallerValue;  // value given by the host; merge key of refresh tasks
  int nTaskState;       // 0, KV_TASK_COMPLETED, KV_TASK_CANCELED, KV_TASK_FAILED
  char szPortablePath[260];
  char szBatchFile[260];
  char szFirstName[260];
  char szSecondName[260];
  BYTE options[KV_TASK_OPTIONS_SIZE];
  char szName[KV_TASK_NAME_SIZE];
};

// ---------------------------------------------------------------------------
// The thread channel: one port, one portable, a worker thread and a queue.
// ---------------------------------------------------------------------------
struct TAG_CMUPARAMS {
  HWND hWnd;
  KvThread* pWorker;
  TAG_CMUCHANNEL* pChannel;
  TAG_BATCHDEFN* pBatch;
  CAppLogfile* pLog;
  KvTaskList* pQueue;
  uint8_t bInvalid;
  uint8_t bSkipRefresh;
  KvEvent* hEvent;
  uint8_t bRunning;
  uint8_t bShutdown;
  KvLock* csQueue;
  char szPort[260];
  char szPortable[260];
  char szAutoSeekPath[260];
  char szComPortPath[260];
};

// ---------------------------------------------------------------------------
// Set-portable request.
// ---------------------------------------------------------------------------
struct TAG_SETPORTABLEDATA {
  BYTE bSetComm;
  DWORD dwBaud;
  BYTE bSetTime;
  char szTime[20];  // "YYYYMMDDhhmmss"
};

// ---------------------------------------------------------------------------
// Text record posted with codes 3205 to 3209 (and the 1040-byte blocks of
// the other codes that carry a record). Allocated by the library; the host
// releases it with ReleaseHostRecord after handling the message.
// ---------------------------------------------------------------------------
struct TAG_HOSTRECORD {
  int32_t nCode;
  BYTE reserved[12];
  char szText[1024];
};
static_assert(sizeof(TAG_HOSTRECORD) == 1040, "host record is 1040 bytes");

// ---------------------------------------------------------------------------
// Directory listing block: lParam of the listing messages (109, 111, 112,
// 104, 105, 106 and 151 of a listing, and 3140). The disk lines (103) that
// a KV-610 listing of a root sends come from the disk enumeration in a
// TAG_HOSTRECORD instead; its first 32 bits hold the message code where a
// synchronous listing block holds 0, which tells the two apart.
//
// Blocks sent synchronously carry code 0, the channel in lChannel and the
// host's value of GetPortableDir in lUser; they live only while the host
// handles the message. The WCE810 listing posts one chain instead (code
// 3140): the head holds the listing result (1 or 0) in lChannel and the
// host's value in lUser, and links through pNext one block per entry (code
// 104 for a subdirectory, 105 for a file, lChannel and lUser 0). The host
// releases the whole chain with ReleaseDirChain.
// ---------------------------------------------------------------------------
struct TAG_DIRBLOCK {
  uint32_t nCode;
  intptr_t lChannel;  // the channel, or the result in a chain's head
  intptr_t lUser;
  TAG_DIRBLOCK* pNext;
  char szText[1024];  // tab-separated columns, NUL-terminated
};

// ---------------------------------------------------------------------------
// Batch transfer.
//
// TAG_BATCHDEFN: a batch handed to BatchTransfer. The host raises bCancel
// (KvFlagSet) to cancel the batch between statements; nErrors counts the
// statements that failed, starting from what the record holds. The host
// releases the record once notification 51 carrying it has arrived (a
// record made by the file-name form of BatchTransfer with ReleaseBatchDefn).
// hostData is the host's own: the library neither reads nor writes it.
// ---------------------------------------------------------------------------
enum : int { KV_BATCH_NAME_SIZE = 260, KV_BATCH_HOSTDATA_SIZE = 256 };

struct TAG_BATCHDEFN {
  TAG_CMUPARAMS* pOwner;  // set by the file-name form of BatchTransfer
  int32_t nErrors;
  uint8_t bCancel;
  char szFileName[KV_BATCH_NAME_SIZE];  // the batch file, NUL-terminated
  BYTE hostData[KV_BATCH_HOSTDATA_SIZE];
};

// One statement of a running batch, as the statement hook sees it: once
// with nOutcome KV_BATCH_RUNNING before the statement runs, once with its
// outcome afterwards. Lives only during the hook's call. outcome is the
// whole outcome of what the statement ran (outcome.h): nEnd KV_END_NONE
// while it runs; afterwards nEnd agrees with nOutcome (done: KV_BATCH_OK,
// failed: KV_BATCH_FAILED, skipped: KV_BATCH_SKIPPED, a statement that does
// nothing: KV_BATCH_IGNORED with KV_END_DONE; a transfer stopped on
// request adds to the error count: KV_BATCH_FAILED with KV_END_CANCELED),
// and a transfer declined at the overwrite question or left by "UPDATE" is
// KV_BATCH_SKIPPED.
enum : int {
  KV_BATCH_RUNNING = 0,
  KV_BATCH_OK = 1,      // done
  KV_BATCH_FAILED = 2,  // it added to the batch's error count
  KV_BATCH_SKIPPED =
      3,  // nothing done on purpose: a transfer declined or left by "UPDATE", a DELETE not run after a failed transfer
  KV_BATCH_IGNORED = 4,  // a statement that does nothing (PORT:, PROTOCOL:, ...)
};
enum : int { KV_BATCH_DOWNLOAD = 1, KV_BATCH_UPLOAD = 2 };

struct TAG_BATCHSTATEMENT {
  TAG_CMUPARAMS* pParams;  // the thread channel the batch runs on
  TAG_BATCHDEFN* pBatch;
  int32_t nLine;            // line of the batch file, from 1
  int32_t nOutcome;         // KV_BATCH_RUNNING, then the outcome
  int32_t nErrors;          // what the statement added to the error count
  int32_t nDirection;       // a FILE statement's direction (KV_BATCH_DOWNLOAD, KV_BATCH_UPLOAD), else 0
  int64_t nBytes;           // file bytes the statement's transfer moved (its last progress position)
  char szText[1024];        // the statement without leading blanks and line end
  TAG_TASKOUTCOME outcome;  // how the statement ended, in full (outcome.h)
};

#pragma pack(pop)

// The channel's model (nModel) is set by its worker while it seeks and read
// by the host's thread when it queues work (a listing asks for a full seek
// while no model is known): across threads read it with KvModelGet and the
// worker writes it with KvModelSet. The field keeps its packed place, which
// is aligned for an int in every channel the library creates.
static_assert(offsetof(TAG_CMUCHANNEL, nModel) % alignof(int) == 0, "nModel is read atomically");
inline int KvModelGet(const TAG_CMUCHANNEL& ch) {
  return __atomic_load_n(
      reinterpret_cast<const int*>(reinterpret_cast<const char*>(&ch) + offsetof(TAG_CMUCHANNEL, nModel)),
      __ATOMIC_ACQUIRE);
}
inline void KvModelSet(TAG_CMUCHANNEL& ch, int model) {
  __atomic_store_n(reinterpret_cast<int*>(reinterpret_cast<char*>(&ch) + offsetof(TAG_CMUCHANNEL, nModel)), model,
                   __ATOMIC_RELEASE);
}
