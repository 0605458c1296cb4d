// A kvcomm session: the library on the chosen settings store, a host window
// owned by the main thread, one thread channel on the chosen port, and the
// pump that hands every notification to the Output until the channel's
// tasks have run. The port is checked and locked before anything is sent;
// --device holds for the run only. The first Ctrl-C stops the running task
// the way the library stops it (a transfer is cancelled on the portable), a
// second one breaks the line off at once; --timeout bounds the connection
// and any silence of the portable. Overwrite questions are answered through
// the library's question hook.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvcmu/kvcmu.h"
#include "output.h"

namespace kvcomm {

struct GlobalOptions {
  std::string port = "COM1";
  std::string device;
  std::string portable = "A::\\";
  std::string home;
  std::string options;
  int answer = 0;  // 0 ask on a terminal (else No), 1 yes, 2 no
  bool json = false;
  bool log = false;
  bool quiet = false;          // -q: errors only
  bool verbose = false;        // -v: the library's own texts too
  int timeoutMs = 0;           // --timeout; 0: the protocol's own time-outs only
  bool portableGiven = false;  // --portable was on the command line
  bool force = false;          // --force: settings set/unset of a key the library does not read
  bool check = false;          // --check: batch checks its file and transfers nothing
};

// Installed once by main: SIGINT, SIGTERM and SIGHUP raise a count the pump
// polls; a third one ends the program at once (after flushing its output
// and releasing the port). SIGWINCH fits the progress bar again.
void InstallInterruptHandler();
bool Interrupted();
// The signals counted so far.
int InterruptCount();
// The exit status after an interrupt: 128 + the signal's number.
int InterruptStatus();

class Session {
 public:
  Session(const GlobalOptions& options, Output& out);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  using Submit = std::function<bool(TAG_CMUPARAMS*)>;
  // Maps --device, creates the window and the thread channel, and waits
  // for the connection task. True when the portable was found. With early,
  // the command's first operation is queued at once behind the connection
  // task: the worker runs it right after the connection, without checking
  // the connection a second time, and the next Run takes its outcome
  // instead of queueing anew (its submit is not called). The caller gives
  // early only for a portable the settings know at the address asked.
  bool Connect(const Submit& early = nullptr);
  // After a failed Connect: the exit status that says why (port unusable,
  // no portable, interrupted).
  int failStatus() const { return failStatus_; }
  // The tty of the session ("/dev/ttyS0"), and how it is named in messages
  // ("/dev/ttyS0 (COM1)").
  const std::string& device() const { return device_; }
  std::string where() const;
  // Queues work with submit (which returns false when nothing was queued)
  // and pumps until the channel is idle again. False when nothing was
  // queued or Ctrl-C stopped the work.
  bool Run(const Submit& submit);
  // Forgets an operation queued behind the connection that was made for
  // another model than the one connected (a KV510-family download that
  // reached a KV-715 runs no protocol and sends nothing): the next Run
  // queues anew.
  void DiscardEarly() { earlyPending_ = false; }
  // When the last Run's operation began: its queueing, or for one queued
  // behind the connection the connection's end.
  // (The time spent waiting for an answer to a question is not counted.)
  unsigned long long runStartMs() const;

  TAG_CMUPARAMS* params() const { return params_; }
  TAG_CMUCHANNEL* channel() const { return params_ ? params_->pChannel : nullptr; }
  bool interrupted() const { return interrupted_; }
  bool timedOut() const { return timedOut_; }  // --timeout ran out
  // The last Run moved file data in checksum frames (not CRC frames).
  bool checksumFrames() const { return checksumFrames_; }
  bool declined() const { return declined_; }  // an overwrite question was answered No
  // The last Run's library call queued its work (false: the call returned
  // 0, the library refused the request before anything ran).
  bool queued() const { return queued_; }
  // The outcomes of the tasks that ended since the last Run began (for an
  // operation queued behind the connection: since the connection began), in
  // the order they ended, as the library handed them over with each
  // task-end notification.
  const std::vector<TAG_TASKOUTCOME>& outcomes() const { return outcomes_; }
  // The outcome of the last Run's operation: a connection check ahead of it
  // that failed or was canceled, else the first task that is neither a
  // connection check nor a refresh of the host's view. nEnd is KV_END_NONE
  // when no task of the operation ran.
  TAG_TASKOUTCOME Outcome() const;
  Output& out() { return out_; }

 private:
  static LRESULT Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
  static int Question(const char* text, UINT type, void* user);
  void PumpUntilIdle(bool connecting);
  void NoteRate();
  // On a terminal: what the connection tries now, on the status line.
  void ShowSeek(unsigned long long sinceMs);

  GlobalOptions opt_;
  Output& out_;
  HWND hwnd_ = nullptr;
  std::unique_ptr<CAppLogfile> log_;
  TAG_CMUPARAMS* params_ = nullptr;
  bool interrupted_ = false;
  bool timedOut_ = false;
  bool checksumFrames_ = false;
  bool earlyPending_ = false;  // an operation queued behind the connection, not yet taken by Run
  bool earlyQueued_ = false;
  bool queued_ = true;
  unsigned long long runStartMs_ = 0;
  int failStatus_ = 1;
  std::string device_;
  std::vector<unsigned> rates_;  // line rates seen while connecting
  unsigned rate_ = 0;            // the line's rate when last looked at
  bool dispatching_ = false;     // a posted message is being handled
  mutable std::mutex m_;         // the fields below: written by the question hook
  bool declined_ = false;
  unsigned long long askedMs_ = 0;         // waited for answers during the last Run
  std::vector<TAG_TASKOUTCOME> outcomes_;  // main thread only (the pump)
};

}  // namespace kvcomm
