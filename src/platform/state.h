// Process-wide state created by the load sequence: the protocol lock, the
// exchange registry, the USB locks, the COM device of a port name, the product
// and state folders, the settings store's lock wait.
#pragma once

#include <memory>
#include <mutex>

#include "kvcmu/kvcmu.h"

namespace kv {

// The protocol lock: serialises packet building and decoding, the exchange
// registry and the status-line arbitration.
std::recursive_mutex& ProtocolLock();

// Counting semaphore of the exchange registry. Copies share one count.
class Semaphore {
 public:
  explicit Semaphore(int count = 10);
  // Sets both the free count and the maximum (a negative count gives 0).
  void Reset(int count);
  // Waits up to ms (-1: without limit) for a slot; true when taken.
  bool Acquire(int ms);
  // Frees a slot; a release that would exceed the maximum is ignored. With
  // threads waiting, the slot goes to the one that has waited longest.
  void Release();
  int Available() const;
  // Threads waiting for a slot.
  int Waiting() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

enum { kMaxActiveChannels = 127 };
struct ExchangeRegistry {
  TAG_CMUCHANNEL* slots[kMaxActiveChannels] = {};
  int activeCount = 0;
  int inFlight = 0;
  int maxConcurrents = 10;
  Semaphore semaphore;
};
ExchangeRegistry& Registry();

std::recursive_mutex& UsbOpenLock();
std::recursive_mutex& UsbMonitorLock();

// The tty device of a COM port name: "Ports"/"COMn" in the settings store,
// else /dev/ttyS(n-1). Empty when the name is not COMn.
CString ResolveComDevice(const char* portName);

// The library loaded by the process leaves opening its store and its log to
// their first use: every operation of CAppProfile and CAppLogfile calls this
// first (cheap once done). Runs the routine the load sequence installed (the
// store and log steps of the load sequence, once, with KVCOMM_HOME as it is
// at that moment); nothing before one is installed.
void StartOnFirstUse();
void SetFirstUseRoutine(void (*routine)());

// Product folder: KVCOMM_HOME, else $XDG_CONFIG_HOME/kvcomm (~/.config/kvcomm).
// An empty variable counts as unset. The settings store lives here. Empty
// when none of them names a folder (no KVCOMM_HOME, no XDG variable, and
// HOME unset or not an existing directory): the store then cannot be opened.
CString ProductFolder();
// Log folder: KVCOMM_HOME, else $XDG_STATE_HOME/kvcomm (~/.local/state/kvcomm).
CString StateFolder();

}  // namespace kv

// How long the store waits for a lock of another process before it gives
// up (default 10000 ms); for tests.
void KvSetStoreLockWait(int ms);
// The milliseconds the store's lock waits have slept in this process, all
// connections together; for tests.
long long KvStoreLockSleptMs();
