// kvcomm dock under systemd's service manager, as its notifications show
// it: NOTIFY_SOCKET names a datagram socket of the test's own, and the dock
// says READY=1 once it serves, WATCHDOG=1 within the interval WATCHDOG_USEC
// asks for, RELOADING=1 and READY=1 again around a SIGHUP, and STOPPING=1 at
// SIGTERM before it ends with 0. And the journal entry of a docking: its
// fields, as the docking's JSON line carries the record the journal gets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kvsim.h"
#include "support/kvcomm_process.h"
#include "support/tempdir.h"

namespace kvtest {
namespace {

// The socket systemd would listen on.
class NotifySocket {
 public:
  // A constructor cannot fail a test, so failure is kept in bound_ for the caller to check before
  // it starts the dock.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // The length check comes before bind, so a path that snprintf had to cut short is never bound;
    // one as long as sun_path is refused too, as the closing zero needs a byte.
    bound_ = fd_ >= 0 && path.size() < sizeof a.sun_path && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  // Waits for a message holding text; every message read meanwhile is kept.
  bool WaitFor(const std::string& text, int timeoutMs) {
    // Each round counts as 100 ms even if a message comes sooner, so 30000 means at most 300
    // rounds and 300 messages.
    for (int waited = 0; waited < timeoutMs; waited += 100) {
      // The socket blocks, so recv runs only after poll reports something; otherwise a silent dock
      // would hold the test past its timeout.
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      // A datagram socket hands over one whole message per recv, so nothing has to be joined or
      // split.
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      messages.emplace_back(buf, static_cast<size_t>(n));
      // Only the message just read is searched, not the kept ones. Successive calls therefore
      // check the order, and a second wait for READY=1 cannot be met by the first one.
      if (messages.back().find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> messages;

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(DockUnderSystemd, TellsReadyWatchdogReloadingAndStopping) {
  TempDir home("kvnotify");
  const std::string usb = home.Join("usb");
  std::filesystem::create_directories(usb);
  const std::string config = home.Join("dock.ini");
  // No day.bat is written: the cradle folder stays empty, so no docking asks for it.
  ASSERT_TRUE(WriteFile(config, "[dock]\nsettle = 100\n[batches]\ndefault = day.bat\n"));
  // Bound before the dock starts, as a READY=1 sent to a missing socket would be lost.
  NotifySocket sock(home.Join("notify"));
  ASSERT_TRUE(sock.bound()) << strerror(errno);
  Process dock({"dock", config}, home.path(),
               {"NOTIFY_SOCKET=" + home.Join("notify"), "WATCHDOG_USEC=200000", "KVCMU_USB_TESTDIR=" + usb});
  ASSERT_TRUE(sock.WaitFor("READY=1", 30000)) << dock.Snapshot().err;
  ASSERT_TRUE(sock.WaitFor("WATCHDOG=1", 30000)) << testing::PrintToString(sock.messages);
  // Sent only after READY=1: a SIGHUP that arrives before a handler is in place ends a process.
  dock.Signal(SIGHUP);
  ASSERT_TRUE(sock.WaitFor("RELOADING=1", 30000)) << testing::PrintToString(sock.messages);
  ASSERT_TRUE(sock.WaitFor("READY=1", 30000)) << testing::PrintToString(sock.messages);
  dock.Signal(SIGTERM);
  ASSERT_TRUE(sock.WaitFor("STOPPING=1", 30000)) << testing::PrintToString(sock.messages);
  const Result r = dock.Wait(60000);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_THAT(r.err, testing::HasSubstr("kvcomm dock: configuration read again from " + config));
}

TEST(DockUnderSystemd, TheJournalEntryHoldsTheDockingsFields) {
  TempDir home("kvjournal");
  const std::string usb = home.Join("usb"), disk = home.Join("disk"), pc = home.Join("pc");
  for (const std::string& d : {usb, disk, pc}) std::filesystem::create_directories(d);
  // The two files differ in size, 400 and 1200 bytes, so swapped down and up counts would show
  // below.
  ASSERT_TRUE(WriteFile(pc + "/prices.dat", std::string(400, 'p')));
  ASSERT_TRUE(WriteFile(disk + "/ORDERS.DAT", std::string(1200, 'o')));
  // The first FILE goes down, PC name on the left; after DIRECTION: upload the left name is the
  // portable's.
  ASSERT_TRUE(WriteFile(home.Join("day.bat"), "FILE(OVERWRITE): " + pc +
                                                  "/prices.dat <> PRICES.DAT\nDIRECTION: upload\nDESTDIR: " + pc +
                                                  "\nFILE: ORDERS.DAT <> orders.dat\n"));
  const std::string config = home.Join("dock.ini");
  ASSERT_TRUE(WriteFile(config, "[dock]\nsettle = 100\nanswer = 20\n[portable]\nP0077 = day.bat\n"));
  kvsim::Config cfg;
  cfg.model = "WinCE";
  cfg.baud = 0;
  cfg.portable_id = "P0077";
  cfg.disk_dir = disk;
  kvsim::Simulator sim(cfg);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  // These runs use the dock's home folder, and each is waited for, so both values are stored
  // before the dock starts.
  for (const auto& [key, value] :
       {std::pair<const char*, const char*>{"TIMING_WAKEUP", "50"}, {"TIMING_TIMEOUT", "1000"}})
    ASSERT_EQ(0, Process({"settings", "set", "Protocol\\Multipoint\\USB", key, value}, home.path()).Wait(30000).status);
  Process dock({"--json", "dock", config}, home.path(), {"KVCMU_USB_TESTDIR=" + usb});
  ASSERT_TRUE(dock.ReadUntil([](const Result& r) { return r.out.find("\"ready\"") != std::string::npos; }, 30000))
      << dock.Snapshot().err;
  // This file is the arrival: its name, 1-5, comes back as KVCOMM_CRADLE and its tty line as
  // KVCOMM_TTY.
  ASSERT_TRUE(WriteFile(usb + "/1-5", "tty=" + sim.SlavePath() + "\nid=1209:4b56\n"));
  // SIGTERM has to wait for the journal line, or it could stop the docking before its outcome is
  // "done".
  ASSERT_TRUE(dock.ReadUntil([](const Result& r) { return r.out.find("\"journal\"") != std::string::npos; }, 60000))
      << dock.Snapshot().out << dock.Snapshot().err;
  dock.Signal(SIGTERM);
  const Result r = dock.Wait(60000);
  EXPECT_EQ(0, r.status) << r.err;
  nlohmann::json journal;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    // With exceptions off, a line that is not JSON gives a discarded value, which is_object()
    // turns away.
    const nlohmann::json line = nlohmann::json::parse(r.out.substr(at, nl - at), nullptr, false);
    if (line.is_object() && line.contains("journal")) journal = line["journal"];
  }
  ASSERT_TRUE(journal.is_object()) << r.out;
  // Numbers are expected as text, "400" and not 400: value() with a string default throws on a
  // field of another type.
  const std::vector<std::pair<std::string, std::string>> expected = {{"SYSLOG_IDENTIFIER", "kvcomm-dock"},
                                                                     {"PRIORITY", "6"},
                                                                     {"KVCOMM_PORTABLE_ID", "P0077"},
                                                                     {"KVCOMM_MODEL", "WinCE"},
                                                                     {"KVCOMM_CRADLE", "1-5"},
                                                                     {"KVCOMM_TTY", sim.SlavePath()},
                                                                     {"KVCOMM_OUTCOME", "done"},
                                                                     {"KVCOMM_BYTES_DOWN", "400"},
                                                                     {"KVCOMM_BYTES_UP", "1200"},
                                                                     {"KVCOMM_BATCH", home.Join("day.bat")}};
  for (const auto& [name, value] : expected) EXPECT_EQ(value, journal.value(name, "(none)")) << name;
  EXPECT_THAT(journal.value("MESSAGE", ""),
              testing::StartsWith("kvcomm dock: 1-5 " + sim.SlavePath() + ": WinCE P0077: done"));
  // The report is JSON text inside a string field, so it needs a parse of its own.
  const nlohmann::json report = nlohmann::json::parse(journal.value("KVCOMM_REPORT", ""), nullptr, false);
  ASSERT_TRUE(report.is_object()) << journal.dump();
  EXPECT_EQ("done", report.value("outcome", ""));
  // The two defaults differ, so the check fails if both sides lack the field.
  EXPECT_EQ(journal.value("KVCOMM_DOCKING", ""), report.value("docking", "?"));
}

}  // namespace
}  // namespace kvtest
