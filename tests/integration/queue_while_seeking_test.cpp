// Work queued from a thread of the host while the channel's worker is still
// seeking the portable: the queueing calls decide on the model the worker is
// learning at that moment (a listing asks for a full seek while none is
// known), so they must read it as the worker writes it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kvcmu/kvcmu.h"
#include "kvsim.h"
#include "support/simhost.h"
#include "support/tempdir.h"

namespace kvtest {
namespace {

TEST(QueueWhileSeeking, ListingsQueuedDuringTheConnectionAllRun) {
  SimHost host;
  kvsim::Config cfg;
  cfg.disk_dir = host.MakeDir("disk");
  cfg.turnaround_ms = 10;  // a seek that lasts while the other thread queues
  ASSERT_TRUE(WriteFile(cfg.disk_dir + "/ONLY.DAT", "x"));
  // No model stored: the connection seeks and learns it.
  const std::string port = host.AddPortable(cfg, false);
  TAG_CMUPARAMS* cps = host.Connect(port, false);
  ASSERT_NE(cps, nullptr);

  std::atomic<bool> connected{false};
  std::atomic<int> listings{0};
  std::atomic<int> infoQueued{0};
  std::thread queuer([&] {
    // Until the connection has ended, and a few rounds at least.
    for (int round = 0; round < 200 && (round < 5 || !connected.load()); ++round) {
      GetPortableDir(cps, "A::\\", nullptr);
      ++listings;
      // A KV-510 has no program information: nothing is queued, whatever
      // the model read at that moment.
      if (GetPortableInfo(cps, "MAIN.EXE") != 1) ++infoQueued;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const bool sawConnection = host.WaitForCode(KVN_CONNECTED, 60000);
  connected = true;
  queuer.join();
  ASSERT_TRUE(sawConnection) << Join(host.Errors());
  ASSERT_TRUE(host.WaitIdle(cps, 120000));
  EXPECT_TRUE(SimHost::Connected(cps)) << Join(host.Errors());
  EXPECT_EQ(0, infoQueued.load());
  // Every listing ran and found the one file.
  EXPECT_EQ(listings.load(), host.Host().Count(KVN_DIR_105)) << Join(host.Errors());
}

}  // namespace
}  // namespace kvtest
