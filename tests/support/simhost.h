// SimHost: the shared setting of the integration tests. It gives a test
//  - its own temporary directory as KVCOMM_HOME, with the library reloaded
//    on that store and short timings written into it;
//  - simulated portables (kvsim::Simulator) on pseudo-terminals, each mapped
//    to a port name "COMn" through "Ports"/"COMn";
//  - a host window pumped on its own thread that records every notification
//    (texts of the records decoded, the records released);
//  - thread channels on those ports, deleted at the end.
//
//   kvtest::SimHost host;
//   kvsim::Config cfg; cfg.disk_dir = host.MakeDir("disk");
//   std::string port = host.AddPortable(cfg);        // "COM1"
//   TAG_CMUPARAMS* cps = host.Connect(port);         // waits for AutoSeek
//   ASSERT_TRUE(cps && host.Connected(cps)) << kvtest::Join(host.Errors());
//   GetPortableDir(cps, "A::\\", nullptr);
//   ASSERT_TRUE(host.WaitIdle(cps));
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvcmu/kvcmu.h"
#include "kvsim.h"

namespace kvtest {

// One notification as the host window saw it.
struct Note {
  UINT message = 0;
  int code = 0;        // wParam
  LPARAM lParam = 0;   // as posted (records are released after recording)
  std::string text;    // text of a record (3205..3209, 204, 300), else empty
  uint32_t value = 0;  // the 32-bit value of a 204 or 300 record
  bool sent = false;   // delivered synchronously (SendMessageA)
};

// A host window owned by a thread of its own, recording what arrives.
class HostRecorder {
 public:
  // Answers synchronous messages; without one they are answered 0.
  using SendHandler = std::function<LRESULT(const Note&)>;

  explicit HostRecorder(const char* title = "kvtest host");
  ~HostRecorder();
  HostRecorder(const HostRecorder&) = delete;
  HostRecorder& operator=(const HostRecorder&) = delete;

  HWND Window() const { return hwnd_; }
  void SetSendHandler(SendHandler handler);

  std::vector<Note> Notes() const;
  void Clear();
  // Waits until pred holds for the notes so far; the last outcome.
  bool WaitFor(const std::function<bool(const std::vector<Note>&)>& pred, int timeoutMs) const;
  // Waits for a notification with this code (and, if given, a text holding
  // fragment).
  bool WaitForCode(int code, int timeoutMs, const std::string& fragment = "") const;
  // Texts of the notifications with this code, in order.
  std::vector<std::string> Texts(int code) const;
  int Count(int code) const;

 private:
  static LRESULT Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
  void Pump();
  void Record(Note note);

  HWND hwnd_ = nullptr;
  std::thread pump_;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Note> notes_;
  SendHandler handler_;
};

// Timings written into the store for every test (milliseconds).
struct Timings {
  int wakeup = 50;          // TIMING_WAKEUP
  int between = 0;          // TIMING_BETWEENPACKAGES
  int replyAck = 0;         // TIMING_REPLYACK
  int retry = 20;           // TIMING_RETRY
  int pollEot = 50;         // TIMING_POLLEOT
  int timeout = 5000;       // TIMING_TIMEOUT (the library uses at least 5000)
};

class SimHost {
 public:
  explicit SimHost(const Timings& timings = Timings{});
  ~SimHost();
  SimHost(const SimHost&) = delete;
  SimHost& operator=(const SimHost&) = delete;

  // The test's temporary directory; MakeDir creates a folder inside it.
  const std::string& Dir() const { return dir_; }
  std::string MakeDir(const std::string& name) const;

  // Writes the short timings again (for example after the test changed
  // them) and reloads the library on the same store, so that settings read
  // at load ("USB_MAXCONCURRENTS") take effect. Only while no thread
  // channel exists.
  void ReloadLibrary();

  // Starts a simulator with cfg on a pseudo-terminal and maps the next free
  // "COMn" to it; the port name. With storeModel, AutoSeek\COMn gets the
  // simulator's model and rate so that AutoSeek connects by its fast test.
  std::string AddPortable(const kvsim::Config& cfg, bool storeModel = true);
  kvsim::Simulator& Sim(const std::string& port);

  // Creates a thread channel on port (its log in Dir()/port.log) and, with
  // waitIdle, waits until the connection task has ended; null only when the
  // creation failed. Whether the portable was found: Connected().
  TAG_CMUPARAMS* Connect(const std::string& port, bool waitIdle = true, const char* portablePath = "A::\\",
                         int timeoutMs = 60000);
  // The channel has a model, a sound line and a running worker.
  static bool Connected(TAG_CMUPARAMS* params);
  // Deletes a thread channel made by Connect (the destructor deletes the rest).
  void Disconnect(TAG_CMUPARAMS* params);

  HostRecorder& Host() { return *host_; }
  bool WaitForCode(int code, int timeoutMs = 20000, const std::string& fragment = "") const {
    return host_->WaitForCode(code, timeoutMs, fragment);
  }
  // Waits until the thread channel has no running or queued task.
  bool WaitIdle(TAG_CMUPARAMS* params, int timeoutMs = 60000) const;
  std::vector<std::string> Texts(int code) const { return host_->Texts(code); }
  std::vector<std::string> Errors() const { return Texts(KVN_ERROR); }
  std::vector<std::string> Reports() const { return Texts(KVN_REPORT); }
  // The thread channel's log so far (flushed first).
  std::string LogText(TAG_CMUPARAMS* params) const;

 private:
  struct Port {
    std::string name;
    std::unique_ptr<kvsim::Simulator> sim;
  };
  struct Channel {
    TAG_CMUPARAMS* params;
    std::unique_ptr<CAppLogfile> log;
  };
  void WriteTimings();

  Timings timings_;
  std::string dir_;
  std::unique_ptr<HostRecorder> host_;
  std::vector<Port> ports_;
  std::vector<Channel> channels_;
};

// Joins texts for failure messages: "a | b | c".
std::string Join(const std::vector<std::string>& texts);

}  // namespace kvtest
