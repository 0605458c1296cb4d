// A complete host program: finds the portable on a tty, downloads one file
// to it, prints every notification the library sends, and ends cleanly.
//
//   host_download DEVICE PC-FILE PORTABLE-PATH
//   host_download /dev/ttyUSB0 orders.dat 'A::\ORDERS.DAT'
//
// The settings store and the logs are in KVCOMM_HOME when it is set (else
// in ~/.config/kvcomm and ~/.local/state/kvcomm). Exit status 0 when the
// portable was found and the download raised no error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kvcmu/kvcmu.h"

namespace {

int gErrors = 0;
bool gConnected = false;

// The texts of the notifications that carry one.
const char* TextOf(WPARAM code, LPARAM lParam) {
  if (!lParam) return "";
  if (code >= KVN_ERROR && code <= KVN_STATUS) return reinterpret_cast<const TAG_HOSTRECORD*>(lParam)->szText;
  if (code == KVN_CONNECTED) return reinterpret_cast<const TAG_HOSTRECORD*>(lParam)->szText;  // the title
  if (code == KVN_REFRESH_DIR) return reinterpret_cast<const TAG_CMUTASK*>(lParam)->szFirstName;
  return "";
}

// The host window's procedure: every notification arrives here, posted ones
// through the pump below, sent ones (the worker waits for the answer) while
// the pump waits.
LRESULT HostProc(HWND, UINT message, WPARAM code, LPARAM lParam) {
  if (message != WM_KVCMU) return 0;
  if (code >= KVN_PROGRESS_RANGE && code <= KVN_ACTIVITY_UPDATE) {  // progress and line activity: a number
    printf("notification %4lu: %ld\n", static_cast<unsigned long>(code), static_cast<long>(lParam));
  } else {
    printf("notification %4lu: %s\n", static_cast<unsigned long>(code), TextOf(code, lParam));
  }
  if (code == KVN_ERROR) ++gErrors;
  if (code == KVN_CONNECTED) gConnected = true;
  return 1;
}

// Dispatches one posted message and releases the record it carries.
void Dispatch(const MSG& m) {
  DispatchHostMessage(&m);
  if (m.message != WM_KVCMU || !m.lParam) return;
  if ((m.wParam >= KVN_ERROR && m.wParam <= KVN_STATUS) || m.wParam == KVN_CONNECTED || m.wParam == KVN_ADDRESS_FOUND)
    ReleaseHostRecord(m.lParam);
  else if (m.wParam == KVN_DIR_CHAIN)
    ReleaseDirChain(m.lParam);
}

// Pumps the window until the channel has nothing left to do, then takes
// what the worker posted just before.
void PumpUntilIdle(HWND w, TAG_CMUPARAMS* cps) {
  MSG m;
  while (IsChannelBusy(cps))
    if (GetHostMessage(&m, w, 100)) Dispatch(m);
  while (GetHostMessage(&m, w, 50)) Dispatch(m);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: host_download DEVICE PC-FILE PORTABLE-PATH\n");
    return 2;
  }
  // COM1 is the tty the command line names, for this run only: the store's
  // "Ports"/"COM1" setting stays as it is.
  SetComPortDevice("COM1", argv[1]);

  HWND w = CreateHostWindow("host_download", HostProc, nullptr);
  CAppLogfile log(GetLogFileName("com1").c_str());
  TAG_CMUPARAMS* cps = CreateThreadChannel(w, "COM1", "A::\\", &log);
  if (!cps) {
    fprintf(stderr, "host_download: cannot open COM1 (%s)\n", argv[1]);
    DestroyHostWindow(w);
    return 1;
  }
  PumpUntilIdle(w, cps);  // the connection (AutoSeek) queued by CreateThreadChannel
  if (gConnected) {
    printf("connected to a %s\n", GetPortableModelName(static_cast<unsigned>(cps->pChannel->nModel)));
    if (!DownloadFile(cps, argv[2], argv[3], "OVERWRITE", nullptr)) ++gErrors;
    PumpUntilIdle(w, cps);
  }
  DeleteThreadChannel(cps);
  MSG m;
  while (GetHostMessage(&m, w, 0)) Dispatch(m);
  DestroyHostWindow(w);
  printf("%s\n", gConnected && gErrors == 0 ? "done" : "failed");
  return gConnected && gErrors == 0 ? 0 : 1;
}
