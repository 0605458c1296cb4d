// The C interface (kvcmu_c.h) against a simulated KV-510: a channel that
// connects, lists, downloads and uploads with every notification handed
// over as a plain record; the poll function's three answers; a stop; the
// outcome at each task's end; the reasons of a failed open; two threads
// reading one channel; and the misuse table (NULL and closed handles, a
// second close, texts longer than their fields, other threads).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kvcmu/kvcmu_c.h"
#include "support/simhost.h"
#include "support/tempdir.h"

namespace {

// Every notification until the channel is idle and nothing is left.
std::vector<kvcmu_notification> Drain(kvcmu_channel* ch) {
  std::vector<kvcmu_notification> all;
  kvcmu_notification n;
  int got;
  while ((got = kvcmu_next(ch, &n, 60000)) >= 0)
    if (got == 1) all.push_back(n);
  return all;
}

std::vector<std::string> TextsOf(const std::vector<kvcmu_notification>& all, int code) {
  std::vector<std::string> texts;
  for (const auto& n : all)
    if (n.code == code) texts.push_back(n.text);
  return texts;
}

class CInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvsim::Config cfg;
    cfg.disk_dir = disk_;
    cfg.pace = pace_;
    kvtest::WriteFile(disk_ + "/STOCK.DAT", "item;1\r\nitem;2\r\n");
    port_ = host_.AddPortable(cfg);
  }
  kvtest::SimHost host_;
  std::string disk_ = host_.MakeDir("disk");
  uint32_t pace_ = 0;
  std::string port_;
};

TEST_F(CInterfaceTest, ConnectsListsDownloadsAndUploads) {
  kvcmu_channel* ch = kvcmu_open(port_.c_str(), "A::\\");
  ASSERT_NE(ch, nullptr);
  std::vector<kvcmu_notification> all = Drain(ch);
  ASSERT_EQ(kvcmu_connected(ch), 1) << testing::PrintToString(TextsOf(all, 3205));
  EXPECT_EQ(kvcmu_model(ch), 151);
  EXPECT_STREQ(kvcmu_model_name(kvcmu_model(ch)), "KV-510");
  ASSERT_EQ(TextsOf(all, 300).size(), 1u);
  EXPECT_NE(TextsOf(all, 300)[0].find("KV-510"), std::string::npos);

  ASSERT_EQ(kvcmu_list_dir(ch, "A::\\"), 1);
  all = Drain(ch);
  bool listed = false;
  for (const std::string& line : TextsOf(all, 105)) listed = listed || line.find("STOCK.DAT") != std::string::npos;
  EXPECT_TRUE(listed) << testing::PrintToString(TextsOf(all, 105));
  for (const auto& n : all) {
    if (n.code == 105) {
      EXPECT_EQ(n.sent, 1);
    }  // listing lines are sent, the worker waits for them
  }

  const std::string pcFile = host_.Dir() + "/orders.dat";
  kvtest::WriteFile(pcFile, "order;1;42\r\n");
  ASSERT_EQ(kvcmu_download(ch, pcFile.c_str(), "A::\\ORDERS.DAT", "OVERWRITE"), 1);
  all = Drain(ch);
  EXPECT_TRUE(TextsOf(all, 3205).empty()) << TextsOf(all, 3205)[0];
  EXPECT_EQ(kvtest::ReadFile(disk_ + "/ORDERS.DAT"), "order;1;42\r\n");
  long long range = -1;
  for (const auto& n : all)
    if (n.code == 3212) range = n.value;
  EXPECT_EQ(range, 12);  // the file's size
  EXPECT_EQ(TextsOf(all, 217), std::vector<std::string>{"A::\\ORDERS.DAT"});

  const std::string back = host_.Dir() + "/stock.dat";
  ASSERT_EQ(kvcmu_upload(ch, "A::\\STOCK.DAT", back.c_str(), nullptr), 1);
  all = Drain(ch);
  EXPECT_EQ(kvtest::ReadFile(back), "item;1\r\nitem;2\r\n");
  kvcmu_notification n;
  EXPECT_EQ(kvcmu_next(ch, &n, 0), -1);  // idle and drained
  kvcmu_close(ch);
}

class CInterfacePacedTest : public CInterfaceTest {
 protected:
  CInterfacePacedTest() { pace_ = 1200; }  // about 120 bytes a second
};

TEST_F(CInterfacePacedTest, PollsWithoutWaitingAndStops) {
  kvcmu_channel* ch = kvcmu_open(port_.c_str(), "A::\\");
  ASSERT_NE(ch, nullptr);
  Drain(ch);
  ASSERT_EQ(kvcmu_connected(ch), 1);
  const std::string pcFile = host_.Dir() + "/big.dat";
  kvtest::WriteFile(pcFile, std::string(20000, 'x'));  // minutes on this line
  ASSERT_EQ(kvcmu_download(ch, pcFile.c_str(), "A::\\BIG.DAT", "OVERWRITE"), 1);
  // With no time to wait, the poll hands over what has come and then says
  // "nothing yet" while the channel works.
  kvcmu_notification n;
  int got;
  bool progress = false;
  while ((got = kvcmu_next(ch, &n, 0)) == 1 || !progress) {
    ASSERT_GE(got, 0) << "the download ended early";
    progress = progress || (got == 1 && n.code == 3213);
  }
  EXPECT_EQ(got, 0);
  EXPECT_EQ(kvcmu_busy(ch), 1);
  ASSERT_EQ(kvcmu_stop(ch), 1);
  Drain(ch);  // ends: the stop ends the task
  EXPECT_EQ(kvcmu_busy(ch), 0);
  kvcmu_close(ch);
}

TEST_F(CInterfaceTest, APortDeviceOfTheRunComesBeforeTheSetting) {
  const std::string device = host_.Sim(port_).SlavePath();
  const std::string missing = host_.Dir() + "/no-such-tty";
  ASSERT_EQ(kvcmu_set_setting("Ports", port_.c_str(), missing.c_str()), 1);
  ASSERT_EQ(kvcmu_set_port_device(port_.c_str(), device.c_str()), 1);
  kvcmu_channel* ch = kvcmu_open(port_.c_str(), "A::\\");
  ASSERT_NE(ch, nullptr);
  Drain(ch);
  EXPECT_EQ(kvcmu_connected(ch), 1);
  kvcmu_close(ch);
  char value[256];
  kvcmu_get_setting("Ports", port_.c_str(), "", value, sizeof value);
  EXPECT_EQ(std::string(value), missing);  // the store keeps its own
  // Without the mapping the setting names the tty again, which is not there.
  ASSERT_EQ(kvcmu_set_port_device(port_.c_str(), nullptr), 1);
  EXPECT_EQ(kvcmu_open(port_.c_str(), "A::\\"), nullptr);
  EXPECT_EQ(kvcmu_set_port_device("USB0", device.c_str()), 0);
}

TEST(CInterface, Refuses) {
  EXPECT_EQ(kvcmu_open("COM1", "not a portable path"), nullptr);
  EXPECT_EQ(kvcmu_open(nullptr, "A::\\"), nullptr);
  kvcmu_notification n;
  EXPECT_EQ(kvcmu_next(nullptr, &n, 0), -1);
  EXPECT_EQ(kvcmu_download(nullptr, "/x", "A::\\X", nullptr), 0);
  EXPECT_EQ(kvcmu_list_dir(nullptr, "A::\\"), 0);
  EXPECT_EQ(kvcmu_busy(nullptr), 0);
  EXPECT_EQ(kvcmu_set_home(""), 0);
  EXPECT_EQ(kvcmu_close(nullptr), 0);
  EXPECT_STREQ(kvcmu_code_name(3205), "error");
  char value[8];
  EXPECT_EQ(kvcmu_get_setting("CInterface", "ABSENT", "a default", value, sizeof value), 9);
  EXPECT_STREQ(value, "a defau");  // cut to the buffer, NUL-terminated
}

// ---------------------------------------------------------------------------
// Outcomes and reasons
// ---------------------------------------------------------------------------
std::vector<kvcmu_notification> Ends(const std::vector<kvcmu_notification>& all) {
  std::vector<kvcmu_notification> ends;
  for (const auto& n : all)
    if (n.code == 2) ends.push_back(n);
  return ends;
}

TEST_F(CInterfaceTest, TaskEndsCarryTheOutcomeAndItsReason) {
  kvcmu_channel* ch = kvcmu_open(port_.c_str(), "A::\\");
  ASSERT_NE(ch, nullptr) << kvcmu_last_error();
  Drain(ch);
  const std::string back = host_.Dir() + "/absent.dat";
  ASSERT_EQ(kvcmu_upload(ch, "A::\\ABSENT.DAT", back.c_str(), nullptr), 1);
  std::vector<kvcmu_notification> ends = Ends(Drain(ch));
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.back().outcome, KVCMU_OUTCOME_FAILED);
  EXPECT_STRNE(ends.back().text, "");  // the reason text
  EXPECT_STREQ(kvcmu_outcome_name(ends.back().outcome), "failed");
  EXPECT_NE(ends.back().reason, KVCMU_REASON_NONE);
  EXPECT_EQ(ends.back().detail.reason, ends.back().reason);
  EXPECT_STRNE(kvcmu_reason_name(ends.back().reason), "");
  EXPECT_STRNE(ends.back().detail.task, "");

  // A declined overwrite is a skip, with why.
  const std::string pcFile = host_.Dir() + "/new.dat";
  kvtest::WriteFile(pcFile, "new\r\n");
  ASSERT_EQ(kvcmu_download(ch, pcFile.c_str(), "A::\\STOCK.DAT", nullptr), 1);
  ends = Ends(Drain(ch));
  int skipped = 0;
  for (const auto& e : ends) {
    EXPECT_NE(e.outcome, KVCMU_OUTCOME_FAILED) << e.detail.task << ": " << e.text;
    if (e.outcome == KVCMU_OUTCOME_SKIPPED) {
      ++skipped;
      EXPECT_EQ(e.detail.skip, KVCMU_SKIP_DECLINED) << e.detail.task;
    }
  }
  EXPECT_EQ(skipped, 1);
  EXPECT_EQ(kvtest::ReadFile(disk_ + "/STOCK.DAT"), "item;1\r\nitem;2\r\n");

  ASSERT_EQ(kvcmu_upload(ch, "A::\\STOCK.DAT", back.c_str(), nullptr), 1);
  ends = Ends(Drain(ch));
  ASSERT_FALSE(ends.empty());
  for (const auto& e : ends) EXPECT_EQ(e.outcome, KVCMU_OUTCOME_DONE) << e.text;
  EXPECT_EQ(kvtest::ReadFile(back), "item;1\r\nitem;2\r\n");
  EXPECT_EQ(kvcmu_close(ch), 1);
}

TEST_F(CInterfacePacedTest, AStoppedTaskEndsCanceled) {
  kvcmu_channel* ch = kvcmu_open(port_.c_str(), "A::\\");
  ASSERT_NE(ch, nullptr);
  Drain(ch);
  const std::string pcFile = host_.Dir() + "/big.dat";
  kvtest::WriteFile(pcFile, std::string(20000, 'x'));
  ASSERT_EQ(kvcmu_download(ch, pcFile.c_str(), "A::\\BIG.DAT", "OVERWRITE"), 1);
  kvcmu_notification n;
  std::vector<kvcmu_notification> all;
  while (kvcmu_next(ch, &n, -1) == 1) {
    all.push_back(n);
    if (n.code == 3213) break;  // under way
  }
  ASSERT_EQ(kvcmu_stop(ch), 1);
  for (const auto& e : Drain(ch)) all.push_back(e);
  // The download's end says canceled; no task failed.
  int canceled = 0;
  for (const auto& e : Ends(all)) {
    EXPECT_NE(e.outcome, KVCMU_OUTCOME_FAILED) << e.text;
    canceled += e.outcome == KVCMU_OUTCOME_CANCELED;
  }
  EXPECT_EQ(canceled, 1);
  kvcmu_close(ch);
}

TEST_F(CInterfaceTest, AFailedOpenSaysWhy) {
  const std::string missing = host_.Dir() + "/no-such-tty";
  ASSERT_EQ(kvcmu_set_port_device("COM7", missing.c_str()), 1);
  EXPECT_EQ(kvcmu_open("COM7", "A::\\"), nullptr);
  EXPECT_EQ(kvcmu_last_error_code(), KVCMU_ERR_OPEN);
  const std::string why = kvcmu_last_error();
  EXPECT_NE(why.find("COM7"), std::string::npos) << why;
  EXPECT_NE(why.find(missing), std::string::npos) << why;
  EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
  kvcmu_set_port_device("COM7", nullptr);

  setenv("KVCMU_USB_TESTDIR", host_.MakeDir("usb").c_str(), 1);  // no USB portable at all
  EXPECT_EQ(kvcmu_open("USB9", "A::\\"), nullptr);
  unsetenv("KVCMU_USB_TESTDIR");
  EXPECT_EQ(kvcmu_last_error_code(), KVCMU_ERR_OPEN);
  EXPECT_NE(std::string(kvcmu_last_error()).find("USB9: no USB portable with index 9"), std::string::npos)
      << kvcmu_last_error();

  EXPECT_EQ(kvcmu_open("LPT1", "A::\\"), nullptr);
  EXPECT_EQ(kvcmu_last_error_code(), KVCMU_ERR_ARGUMENT) << kvcmu_last_error();
}

// ---------------------------------------------------------------------------
// Two threads reading one channel
// ---------------------------------------------------------------------------
// Each round opens a channel and lets two threads take the notifications
// of the connection, then of a listing and a download: every one of them
// reaches exactly one thread. Every fourth round a third thread closes the
// channel while the two wait. Run under the thread and address sanitizers
// by CI. (The work is queued once the connection is over: the library's
// queueing calls read the channel's model, which the connection writes.)
TEST_F(CInterfaceTest, TwoThreadsReadOneChannel) {
  const std::string pcFile = host_.Dir() + "/orders.dat";
  kvtest::WriteFile(pcFile, "order;1;42\r\n");
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    kvcmu_channel* ch = kvcmu_open(port_.c_str(), "A::\\");
    ASSERT_NE(ch, nullptr) << kvcmu_last_error();
    const bool closeEarly = round % 4 == 3;
    std::vector<kvcmu_notification> got[2];
    int last[2] = {0, 0}, lastError[2] = {0, 0};
    std::atomic<int> waiting{0};
    auto reader = [&](int i) {
      kvcmu_notification n;
      for (;;) {
        ++waiting;
        last[i] = kvcmu_next(ch, &n, -1);
        if (last[i] != 1) break;
        got[i].push_back(n);
      }
      lastError[i] = kvcmu_last_error_code();
    };
    // Two readers until the work queued so far is done.
    auto readTogether = [&] {
      waiting = 0;
      std::thread a(reader, 0), b(reader, 1);
      if (closeEarly) {
        std::thread closer([&] {
          while (waiting.load() < 2) std::this_thread::yield();
          EXPECT_EQ(kvcmu_close(ch), 1);
        });
        closer.join();
      }
      a.join();
      b.join();
    };
    readTogether();
    if (closeEarly) {
      // A reader ends because the channel closed under it, having found
      // the work done before the close, or closed before its first look.
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(last[i], -1);
        EXPECT_TRUE(lastError[i] == KVCMU_ERR_CLOSED || lastError[i] == KVCMU_OK || lastError[i] == KVCMU_ERR_HANDLE)
            << lastError[i];
      }
      EXPECT_EQ(kvcmu_close(ch), 0);  // refused, nothing touched
      EXPECT_EQ(kvcmu_last_error_code(), KVCMU_ERR_HANDLE);
      continue;
    }
    ASSERT_EQ(kvcmu_connected(ch), 1);
    ASSERT_EQ(kvcmu_list_dir(ch, "A::\\"), 1);
    ASSERT_EQ(kvcmu_download(ch, pcFile.c_str(), "A::\\ORDERS.DAT", "OVERWRITE"), 1);
    readTogether();
    std::map<int, int> codes;
    for (const auto& list : got)
      for (const auto& n : list) ++codes[n.code];
    EXPECT_EQ(last[0], -1);
    EXPECT_EQ(last[1], -1);
    EXPECT_EQ(codes[300], 1);       // connected, once
    EXPECT_EQ(codes[1], codes[2]);  // every task start has its end
    EXPECT_GE(codes[2], 3);         // connection, listing, download
    EXPECT_EQ(codes[3212], 1);      // one progress range
    int stock = 0;
    for (const auto& list : got)
      for (const auto& n : list) stock += n.code == 105 && std::string(n.text).find("STOCK.DAT") == 0;
    EXPECT_EQ(stock, 1);
    EXPECT_EQ(kvcmu_close(ch), 1);
  }
  EXPECT_EQ(kvtest::ReadFile(disk_ + "/ORDERS.DAT"), "order;1;42\r\n");
}

// ---------------------------------------------------------------------------
// Misuse
// ---------------------------------------------------------------------------
struct Misuse {
  const char* name;
  std::function<int(kvcmu_channel*)> call;
  int failed;     // what the call gives on failure
  int errorCode;  // KVCMU_ERR_...
};

std::vector<Misuse> HandleCalls() {
  static kvcmu_notification n;
  static kvcmu_info info;
  return {
      {"download", [](kvcmu_channel* c) { return kvcmu_download(c, "/x", "A::\\X", nullptr); }, 0, KVCMU_ERR_HANDLE},
      {"upload", [](kvcmu_channel* c) { return kvcmu_upload(c, "A::\\X", "/x", nullptr); }, 0, KVCMU_ERR_HANDLE},
      {"list", [](kvcmu_channel* c) { return kvcmu_list_dir(c, "A::\\"); }, 0, KVCMU_ERR_HANDLE},
      {"delete", [](kvcmu_channel* c) { return kvcmu_delete_file(c, "A::\\X"); }, 0, KVCMU_ERR_HANDLE},
      {"run", [](kvcmu_channel* c) { return kvcmu_run(c, "A::\\X"); }, 0, KVCMU_ERR_HANDLE},
      {"poll", [](kvcmu_channel* c) { return kvcmu_poll(c, "/x", nullptr); }, 0, KVCMU_ERR_HANDLE},
      {"disk", [](kvcmu_channel* c) { return kvcmu_disk_info(c, nullptr); }, 0, KVCMU_ERR_HANDLE},
      {"program", [](kvcmu_channel* c) { return kvcmu_program_info(c, "MAIN.EXE"); }, 0, KVCMU_ERR_HANDLE},
      {"settime", [](kvcmu_channel* c) { return kvcmu_set_time(c, "20261231120000"); }, 0, KVCMU_ERR_HANDLE},
      {"speed", [](kvcmu_channel* c) { return kvcmu_set_line_speed(c, 19200); }, 0, KVCMU_ERR_HANDLE},
      {"mkdir", [](kvcmu_channel* c) { return kvcmu_make_dir(c, "A::\\D"); }, 0, KVCMU_ERR_HANDLE},
      {"rmdir", [](kvcmu_channel* c) { return kvcmu_remove_dir(c, "A::\\D"); }, 0, KVCMU_ERR_HANDLE},
      {"seek", [](kvcmu_channel* c) { return kvcmu_seek(c); }, 0, KVCMU_ERR_HANDLE},
      {"stop", [](kvcmu_channel* c) { return kvcmu_stop(c); }, 0, KVCMU_ERR_HANDLE},
      {"busy", [](kvcmu_channel* c) { return kvcmu_busy(c); }, 0, KVCMU_ERR_HANDLE},
      {"connected", [](kvcmu_channel* c) { return kvcmu_connected(c); }, 0, KVCMU_ERR_HANDLE},
      {"model", [](kvcmu_channel* c) { return kvcmu_model(c); }, 0, KVCMU_ERR_HANDLE},
      {"info", [](kvcmu_channel* c) { return kvcmu_info_of(c, &info); }, 0, KVCMU_ERR_HANDLE},
      {"next", [](kvcmu_channel* c) { return kvcmu_next(c, &n, 0); }, -1, KVCMU_ERR_HANDLE},
      {"close", [](kvcmu_channel* c) { return kvcmu_close(c); }, 0, KVCMU_ERR_HANDLE},
  };
}

TEST_F(CInterfaceTest, MisuseIsRefusedWithAReason) {
  kvcmu_channel* closed = kvcmu_open(port_.c_str(), "A::\\");
  ASSERT_NE(closed, nullptr);
  ASSERT_EQ(kvcmu_close(closed), 1);
  kvcmu_channel* never = reinterpret_cast<kvcmu_channel*>(static_cast<uintptr_t>(0x1234));
  // Every call on a NULL handle, a closed one (a second close among them)
  // and one never given out.
  for (kvcmu_channel* h : {static_cast<kvcmu_channel*>(nullptr), closed, never}) {
    for (const Misuse& m : HandleCalls()) {
      SCOPED_TRACE(std::string(m.name) + (h == closed ? " on a closed handle"
                                          : h         ? " on a foreign handle"
                                                      : " on NULL"));
      EXPECT_EQ(m.call(h), m.failed);
      EXPECT_EQ(kvcmu_last_error_code(), m.errorCode);
      EXPECT_STRNE(kvcmu_last_error(), "");
    }
  }

  // Texts longer than their fields are refused, never cut; nothing is
  // queued.
  kvcmu_channel* ch = kvcmu_open(port_.c_str(), "A::\\");
  ASSERT_NE(ch, nullptr);
  Drain(ch);
  const std::string pcFile = host_.Dir() + "/x.dat";
  kvtest::WriteFile(pcFile, "x");
  const std::string longPortable = "A::\\" + std::string(300, 'N');
  const std::string longPc = host_.Dir() + "/" + std::string(300, 'p');
  const std::string longOptions(300, 'O');
  struct TextCase {
    const char* name;
    std::function<int()> call;
    int errorCode;
  };
  const std::vector<TextCase> texts = {
      {"download portable path", [&] { return kvcmu_download(ch, pcFile.c_str(), longPortable.c_str(), nullptr); },
       KVCMU_ERR_TOO_LONG},
      {"download options", [&] { return kvcmu_download(ch, pcFile.c_str(), "A::\\X.DAT", longOptions.c_str()); },
       KVCMU_ERR_TOO_LONG},
      {"download PC file", [&] { return kvcmu_download(ch, longPc.c_str(), "A::\\X.DAT", nullptr); },
       KVCMU_ERR_TOO_LONG},
      {"upload PC file", [&] { return kvcmu_upload(ch, "A::\\STOCK.DAT", longPc.c_str(), nullptr); },
       KVCMU_ERR_TOO_LONG},
      {"list folder", [&] { return kvcmu_list_dir(ch, (longPortable + "\\").c_str()); }, KVCMU_ERR_TOO_LONG},
      {"poll options", [&] { return kvcmu_poll(ch, pcFile.c_str(), longOptions.c_str()); }, KVCMU_ERR_TOO_LONG},
      {"batch file", [&] { return kvcmu_batch(ch, longPc.c_str()); }, KVCMU_ERR_TOO_LONG},
      {"mkdir", [&] { return kvcmu_make_dir(ch, longPortable.c_str()); }, KVCMU_ERR_TOO_LONG},
      {"set time", [&] { return kvcmu_set_time(ch, "202612311200001"); }, KVCMU_ERR_TOO_LONG},
      {"port device", [&] { return kvcmu_set_port_device("COM3", longPc.c_str()); }, KVCMU_ERR_TOO_LONG},
      {"open port", [&] { return kvcmu_open(longOptions.c_str(), "A::\\") ? 1 : 0; }, KVCMU_ERR_TOO_LONG},
      {"not a portable path", [&] { return kvcmu_download(ch, pcFile.c_str(), "X:\\A", nullptr); }, KVCMU_ERR_ARGUMENT},
      {"NULL path", [&] { return kvcmu_delete_file(ch, nullptr); }, KVCMU_ERR_ARGUMENT},
      {"no such PC file", [&] { return kvcmu_download(ch, longPc.substr(0, 200).c_str(), "A::\\X.DAT", nullptr); },
       KVCMU_ERR_ARGUMENT},
      {"bad time", [&] { return kvcmu_set_time(ch, "20260230120000"); }, KVCMU_ERR_ARGUMENT},
      {"NULL record", [&] { return kvcmu_next(ch, nullptr, 0) + 1; }, KVCMU_ERR_ARGUMENT},
  };
  for (const TextCase& t : texts) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.call(), 0);
    EXPECT_EQ(kvcmu_last_error_code(), t.errorCode) << kvcmu_last_error();
    if (t.errorCode == KVCMU_ERR_TOO_LONG) {
      EXPECT_NE(std::string(kvcmu_last_error()).find("too long"), std::string::npos);
    }
  }
  EXPECT_EQ(kvcmu_busy(ch), 0);  // nothing was queued
  EXPECT_EQ(kvcmu_last_error_code(), KVCMU_OK);

  // Other threads: the last error is the calling thread's own; the
  // notifications reach a thread other than the opener; a channel open
  // keeps the library's home where it is.
  ASSERT_EQ(kvcmu_list_dir(nullptr, "A::\\"), 0);
  std::thread([&] {
    EXPECT_EQ(kvcmu_last_error_code(), KVCMU_OK);
    EXPECT_EQ(kvcmu_list_dir(ch, "A::\\"), 1);
    EXPECT_EQ(kvcmu_set_home(host_.Dir().c_str()), 0);
    EXPECT_EQ(kvcmu_last_error_code(), KVCMU_ERR_BUSY);
  }).join();
  EXPECT_EQ(kvcmu_last_error_code(), KVCMU_ERR_HANDLE);
  std::vector<kvcmu_notification> all;
  std::thread([&] { all = Drain(ch); }).join();
  EXPECT_FALSE(TextsOf(all, 105).empty());
  EXPECT_EQ(kvcmu_close(ch), 1);
  EXPECT_EQ(kvcmu_close(ch), 0);
}

TEST_F(CInterfaceTest, AWaitOnAnotherThreadEndsWhenTheChannelCloses) {
  kvcmu_channel* ch = kvcmu_open(port_.c_str(), "A::\\");
  ASSERT_NE(ch, nullptr);
  Drain(ch);
  std::atomic<bool> inWait{false};
  int got = 0, code = 0;
  const std::string pcFile = host_.Dir() + "/big.dat";
  kvtest::WriteFile(pcFile, std::string(2000, 'x'));
  // A task that keeps the channel busy, so that the wait sleeps.
  ASSERT_EQ(kvcmu_download(ch, pcFile.c_str(), "A::\\BIG.DAT", "OVERWRITE"), 1);
  std::thread waiter([&] {
    kvcmu_notification n;
    inWait = true;
    while ((got = kvcmu_next(ch, &n, -1)) == 1) {
    }
    code = kvcmu_last_error_code();
  });
  while (!inWait.load()) std::this_thread::yield();
  EXPECT_EQ(kvcmu_close(ch), 1);
  waiter.join();
  EXPECT_EQ(got, -1);
  // Closed under the wait, done just before, or closed before the first look.
  EXPECT_TRUE(code == KVCMU_ERR_CLOSED || code == KVCMU_OK || code == KVCMU_ERR_HANDLE) << code;
}

TEST(CInterfaceEntries, ListingLinesBecomeRecords) {
  struct Case {
    int code;
    int flags;
    const char* text;
    const char* name;
    long long size;
    const char* time;
    int directory, rom;
  };
  const Case cases[] = {
      {105, 0, "STOCK.DAT\t16\t", "STOCK.DAT", 16, "", 0, 0},
      {105, KVCMU_ENTRY_ROM, "MAIN.EXE\t4096\t", "MAIN.EXE", 4096, "", 0, 1},
      {105, 0, "DATA.TXT\t512\t2026-12-31 10:00\t", "DATA.TXT", 512, "2026-12-31 10:00", 0, 0},
      {105, 0, "FORM1\t", "FORM1", -1, "", 0, 0},
      {104, KVCMU_ENTRY_DIR, "FORMS", "FORMS", -1, "", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kvcmu_notification n{};
    n.code = c.code;
    n.flags = c.flags;
    snprintf(n.text, sizeof n.text, "%s", c.text);
    kvcmu_entry e;
    ASSERT_EQ(kvcmu_entry_of(&n, &e), 1);
    EXPECT_STREQ(e.name, c.name);
    EXPECT_EQ(e.size, c.size);
    EXPECT_STREQ(e.time, c.time);
    EXPECT_EQ(e.directory, c.directory);
    EXPECT_EQ(e.rom, c.rom);
  }
  kvcmu_notification other{};
  other.code = 3205;
  kvcmu_entry e;
  EXPECT_EQ(kvcmu_entry_of(&other, &e), 0);
}

}  // namespace
