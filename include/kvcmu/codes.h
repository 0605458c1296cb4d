// KvCmu codes: host-side command codes, control bytes, the host message and
// its notification codes, model IDs and family codes.
#pragma once

// ---------------------------------------------------------------------------
// Command codes (the wire code of each is in the command catalogue).
// ---------------------------------------------------------------------------
enum : int {
  PC_GETDIR = 100,
  PC_GETDISK = 115,
  PC_GETDIR_DIR = 101,
  PC_MAKEDIR = 116,
  PC_REMOVEDIR = 117,
  PC_GETFILELENGTH = 150,
  PC_GETFREESPACE = 151,
  PC_GETFREESPACE2 = 152,
  PC_GETPORTABLEINFO = 160,
  PC_AUTOSEEK_KV510 = 202,
  PC_AUTOSEEK_KV715 = 203,
  PC_GETPORTABLE_ID = 301,
  PC_SETPORTABLE_ID = 302,
  PC_GETVERSION = 300,
  PC_SETCOMM = 311,
  PC_SETTIME = 312,
  PC_DOWNLOAD = 350,
  PC_DOWNLOAD_KV510 = 351,
  PC_DOWNLOAD_KV715 = 352,
  PC_DOWNLOAD_KV715_C = 353,
  PC_UPLOAD = 370,
  PC_UPLOAD_KV510 = 371,
  PC_UPLOAD_KV715 = 372,
  PC_TRANXDATA = 390,
  PC_TRANXDATA_XMODEM = 392,
  PC_ENDTRANX = 395,
  PC_CANCELUPLOAD = 396,
  PC_CANCELDOWNLOAD = 397,
  PC_PAUSE = 399,
  PC_POLLING = 510,
  PC_RUNFILE = 611,
  PC_DELETEFILE = 610,
  PC_ACK = 71,
  PC_NAK = 72,
  PC_WAKEUP = 75,
};

// ---------------------------------------------------------------------------
// Control bytes
// ---------------------------------------------------------------------------
enum : unsigned char {
  KV_SOH = 0x01,
  KV_STX = 0x02,
  KV_ETX = 0x03,
  KV_EOT = 0x04,
  KV_ENQ = 0x05,
  KV_ACK = 0x06,
  KV_XON = 0x11,
  KV_XOFF = 0x13,
  KV_NAK = 0x15,
  KV_SUB = 0x1A,
  KV_ESC = 0x1B,
  KV_DLE = 0x5C,  // escape byte of the data encoding ('\')
};

// ---------------------------------------------------------------------------
// The host message and its notification codes (wParam).
// ---------------------------------------------------------------------------
enum : unsigned int { WM_KVCMU = 1056 };  // WM_USER + 0x20

enum : int {
  KVN_TASK_START = 1,
  KVN_TASK_END = 2,
  KVN_BATCH_SIGNAL = 51,
  KVN_ERROR = 3205,
  KVN_REPORT = 3206,
  KVN_STATUS0 = 3207,
  KVN_STATUS1 = 3208,
  KVN_STATUS = 3209,
  KVN_PROGRESS_RANGE = 3212,
  KVN_PROGRESS_POS = 3213,
  KVN_SEND_ACTIVITY = 3215,
  KVN_RECV_ACTIVITY = 3216,
  KVN_ACTIVITY_UPDATE = 3217,
  KVN_EXCHANGE_END = 3218,
  KVN_PACKET_SENT = 3219,
  KVN_ADDRESS_FOUND = 204,
  KVN_CONNECTED = 300,
  KVN_DIR_CHAIN = 3140,
  // Sent synchronously (TaskSendMessage)
  KVN_BATCH = 50,
  KVN_PORTABLE_INFO = 103,
  KVN_DIR_104 = 104,
  KVN_DIR_105 = 105,
  KVN_DIR_106 = 106,
  KVN_DIR_109 = 109,
  KVN_DIR_111 = 111,
  KVN_DIR_112 = 112,
  KVN_DISK_LINE = 151,
  KVN_FILE_DELETED = 216,
  KVN_REFRESH_DIR = 217,
  KVN_REFRESH_HOST_DIR = 218,
  // USB monitor (usb.h)
  KVN_USB_MONITOR = 220,  // lParam: the monitor thread object, or 0 when it ended
  KVN_USB_REISSUE = 230,  // lParam: a command to pass back as MonitorUSBPort(host, 230, it)
  KVN_USB_ARRIVED = 240,  // lParam: TAG_HOSTRECORD, index at bytes 4-7, device path from byte 16
  KVN_USB_REMOVED = 241,  // lParam: TAG_HOSTRECORD, device path from byte 16
  KVN_USB_LISTING = 245,  // lParam: a device index, -1 after the last
  KVN_USB_DEVLIST = 246,  // lParam: the TAG_USBDEVICELIST
};

// ---------------------------------------------------------------------------
// Model IDs and family codes
// ---------------------------------------------------------------------------
enum : int {
  KV_MODEL_NONE = 0,
  KV_FAM_KV510 = 100,
  KV_FAM_KV715 = 200,
  KV_FAM_QB250 = 300,
  KV_FAM_WCE810 = 800,
  KV_MODEL_KV310 = 131,
  KV_MODEL_LX380 = 138,
  KV_MODEL_KV410 = 141,
  KV_MODEL_KV430 = 143,
  KV_MODEL_LX430 = 146,
  KV_MODEL_KV510 = 151,
  KV_MODEL_POWERKV510 = 152,
  KV_MODEL_KV610 = 161,
  KV_MODEL_WINCE = 190,
  KV_MODEL_KV705 = 207,
  KV_MODEL_KV715 = 208,
  KV_MODEL_NM250 = 250,
  KV_MODEL_XRM3300 = 830,
  KV_MODEL_XRM3300G = 831,
};

// Task states of a task record.
enum : int { KV_TASK_COMPLETED = 1, KV_TASK_CANCELED = 2, KV_TASK_FAILED = 3 };

// WaitForReply / WaitForSerialData results.
enum : int { KV_WAIT_OK = 0, KV_WAIT_STOPPED = 1, KV_WAIT_TIMEOUT = 2, KV_WAIT_FULL = 3 };

// Purge flags of PurgeSerial.
enum : unsigned int {
  PURGE_TXABORT = 0x0001,
  PURGE_RXABORT = 0x0002,
  PURGE_TXCLEAR = 0x0004,
  PURGE_RXCLEAR = 0x0008,
  PURGE_ALL = 0x000F,
};
