// A kvcomm session: the library on the chosen settings store, a host window
// owned by the main thread, one thread channel on the chosen port, and the
// pump that hands every notification to the Output until the channel's
// tasks have run. Ctrl-C stops the running task the way the library stops
// it; overwrite questions are answered through the library's question hook.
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
};

// Installed once by main: SIGINT raises a flag the pump polls.
void InstallInterruptHandler();
bool Interrupted();

class Session {
 public:
  Session(const GlobalOptions& options, Output& out);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Maps --device, creates the window and the thread channel, and waits
  // for the connection task. True when the portable was found.
  bool Connect();
  // Queues work with submit (which returns false when nothing was queued)
  // and pumps until the channel is idle again. False when nothing was
  // queued or Ctrl-C stopped the work.
  bool Run(const std::function<bool(TAG_CMUPARAMS*)>& submit);

  TAG_CMUPARAMS* params() const { return params_; }
  TAG_CMUCHANNEL* channel() const { return params_ ? params_->pChannel : nullptr; }
  bool interrupted() const { return interrupted_; }
  bool declined() const { return declined_; }  // an overwrite question was answered No
  // The library's error texts of the last Run (notifications and message
  // boxes); empty when none came.
  std::vector<std::string> Errors() const;
  Output& out() { return out_; }

 private:
  static LRESULT Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
  static int Question(const char* text, UINT type, void* user);
  void PumpUntilIdle();

  GlobalOptions opt_;
  Output& out_;
  HWND hwnd_ = nullptr;
  std::unique_ptr<CAppLogfile> log_;
  TAG_CMUPARAMS* params_ = nullptr;
  bool interrupted_ = false;
  bool dispatching_ = false;  // a posted message is being handled
  mutable std::mutex m_;      // the fields below: written by the question hook
  bool declined_ = false;
  std::vector<std::string> boxErrors_;
};

}  // namespace kvcomm
