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

#include <memory>
#include <string>
#include <vector>

#include "kvcmu/kvcmu.h"
#include "kvsim.h"
#include "support/hostrecorder.h"
#include "support/library_env.h"

namespace kvtest {

// Timings written into the store for every test (milliseconds).
struct Timings {
  int wakeup = 50;     // TIMING_WAKEUP
  int between = 0;     // TIMING_BETWEENPACKAGES
  int replyAck = 0;    // TIMING_REPLYACK
  int retry = 20;      // TIMING_RETRY
  int pollEot = 50;    // TIMING_POLLEOT
  int timeout = 5000;  // TIMING_TIMEOUT (the library uses at least 5000)
};

class SimHost {
 public:
  explicit SimHost(const Timings& timings = Timings{});
  ~SimHost();
  SimHost(const SimHost&) = delete;
  SimHost& operator=(const SimHost&) = delete;

  // The test's temporary directory; MakeDir creates a folder inside it.
  const std::string& Dir() const { return home_.path(); }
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
  // Waits until the thread channel has no running or queued task and the
  // host window has handled everything posted until then.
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

  LibraryHome home_;  // first: the library is unloaded after everything else has gone
  Timings timings_;
  std::unique_ptr<HostRecorder> host_;
  std::vector<Port> ports_;
  std::vector<Channel> channels_;
};

}  // namespace kvtest
