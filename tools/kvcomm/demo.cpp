// kvcomm demo: the library's main job against a simulated KV-510, with
// nothing but the built tree.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "commands.h"
#include "kvsim.h"

namespace kvcomm {

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, just like an empty file. The comparisons
// below still catch it, because none of them expects empty content. Binary mode keeps the CR LF
// pairs as they are.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

// A day's orders as a PC application would leave them for the portable.
std::string SampleOrders() {
  std::ostringstream s;
  static const char* items[] = {"BOLT M8", "NUT M8", "WASHER 8", "SCREW 4x30", "DOWEL 6", "HINGE 40"};
  // For i = 1 the line is ORD10001;NUT M8;8;37.50 and for i = 100 it is ORD10100;DOWEL
  // 6;71;700.50. The values depend on i alone, so each run transfers the same bytes, and the third
  // field stays within 1 to 90.
  for (int i = 1; i <= 100; ++i)
    s << "ORD" << 10000 + i << ';' << items[i % 6] << ';' << (i * 7) % 90 + 1 << ';' << (i * 37) % 1000 << ".50\r\n";
  return s.str();
}

// The blank line that sets steps apart is for readers of plain text only; with --json the text
// starts at the "==".
void Step(Output& out, int n, const std::string& what) {
  out.Say(std::string(out.json() ? "" : "\n") + "== " + std::to_string(n) + ". " + what, "step", Json{{"step", n}});
}

// Monotonic time, so that a change of the system clock during a transfer cannot distort its
// duration. Only differences between two calls mean anything.
unsigned long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000ull +
         static_cast<unsigned long long>(ts.tv_nsec) / 1000000ull;
}

// What a transfer's figures mean on the demo's line.
std::string Explain(size_t bytes, unsigned long long ms) {
  char buf[400];
  // A transfer too short to measure (0 ms) gives rate 0 instead of a division by zero. As an
  // example, 3000 bytes in 4000 ms give 750 bytes/s, shown as 78% of 960.
  const double rate = ms ? bytes * 1000.0 / ms : 0;
  snprintf(buf, sizeof buf,
           "%zu bytes in %.1f s: %.0f bytes/s, %.0f%% of the 960 bytes/s that 9600 baud carries (ten bits a byte); "
           "packet frames, acknowledgements and the pauses between packets take the rest",
           bytes, ms / 1000.0, rate, rate * 100 / 960);
  return buf;
}

// Returns the exit status so that a failing step can report and leave in one statement.
int Stop(Output& out, const std::string& why) {
  out.Fail("demo: " + why);
  return kExitFailed;
}

}  // namespace

int CmdDemo(const GlobalOptions& global, const Args&, Output& out) {
  // main() runs the demo in a temporary home of its own (KVCOMM_DEMO_HOME)
  // unless --home was given; the portable's disk and the PC files go there.
  const char* demoHome = getenv("KVCOMM_DEMO_HOME");
  std::string work;
  if (demoHome && *demoHome) {
    work = demoHome;
  } else {
    work = MakeTempDir("kvcomm-demo");
    if (work.empty()) return Stop(out, "cannot make a temporary directory");
  }
  const std::string disk = work + "/portable-disk", pc = work + "/pc";
  std::error_code ec;
  fs::create_directories(disk, ec);
  fs::create_directories(pc, ec);
  // These two files give the first listing something to show; step 3 adds ORDERS.DAT beside them.
  WriteAll(disk + "/PRICES.DAT", "BOLT M8;0.12\r\nNUT M8;0.05\r\nWASHER 8;0.02\r\n");
  WriteAll(disk + "/SCAN.EXE", std::string(1500, 'x'));
  const std::string orders = SampleOrders();
  const std::string ordersPc = pc + "/ORDERS.DAT", backPc = pc + "/ORDERS-BACK.DAT", polledPc = pc + "/POLLED.DAT";
  WriteAll(ordersPc, orders);

  // The simulated portable: a KV-510 that announces CRC data packets of
  // 512 bytes and holds three records of collected data.
  kvsim::Config cfg;
  cfg.model = "KV-510";
  cfg.disk_dir = disk;
  cfg.proto = 1;
  cfg.packet = 512;
  // Step 6 searches the polled file for these exact strings, so the check follows whatever is
  // listed here.
  cfg.poll_records = {"0001;4006381333931;3", "0002;4006381333948;12", "0003;9002490100070;1"};
  // A real line's speed: 9600 baud, ten bits a byte.
  cfg.pace = 9600;
  // Declared before the session, so that on an early return from a step the session is destroyed
  // first and the simulator after it.
  kvsim::Simulator sim(cfg);
  std::string error;
  if (!sim.Start(&error)) return Stop(out, "simulator: " + error);

  // Short timings and the known model for the demo's port, so that the
  // connection takes a moment instead of seconds.
  GlobalOptions opt = global;
  // From here on the copy replaces the user's port, device and portable prefix, so the demo talks
  // to the simulator whatever the command line named; the other global options stay in force.
  opt.port = "COM1";
  opt.device = sim.SlavePath();
  opt.portable = "A::\\";
  opt.answer = 1;
  const std::string timings = GetComPortSettingPath(opt.port.c_str());
  const struct {
    const char* key;
    DWORD value;
  } shortTimings[] = {{"TIMING_WAKEUP", 50}, {"TIMING_BETWEENPACKAGES", 0}, {"TIMING_REPLYACK", 0},
                      {"TIMING_RETRY", 20},  {"TIMING_POLLEOT", 50},        {"TIMING_TIMEOUT", 5000}};
  // Stored under the path of opt.port, so the port must be set first, and written before the
  // session exists, so that the values are in place when it connects.
  for (const auto& t : shortTimings) theReg->WriteInt(timings.c_str(), t.key, t.value);
  const std::string seek = GetAutoSeekSettingPath(opt.port.c_str());
  // Model and baud rate repeat cfg.model and cfg.pace. With detection switched off they have to
  // agree with the simulator, so change them together.
  theReg->WriteString(seek.c_str(), "PORTABLE_MODEL", "KV-510");
  theReg->WriteInt(seek.c_str(), "PORTABLE_BAUD", 9600);
  theReg->WriteInt(seek.c_str(), "AUTODETECTPORTABLE", 0);

  out.Say("kvcomm demo: a simulated KV-510 on " + opt.device + " (a line paced at 9600 baud), its disk in " + disk,
          "demo", Json{{"device", opt.device}, {"work", work}});
  int result = kExitOk;
  std::string summary;
  {
    // The session lives in a block of its own so that it is gone before sim.Stop(); result and
    // summary are declared outside because they are needed afterwards.
    Session s(opt, out);
    Step(out, 1, "Connect");
    if (!s.Connect()) return Stop(out, "no connection to the simulated portable");
    PrintConnection(s);

    Step(out, 2, "List the portable's directory");
    if (DoDir(s, "A::\\") != kExitOk) return Stop(out, "listing failed");
    // Taken before step 4 lists again. Both counts go into the summary only; no step fails because
    // of them.
    const size_t before = s.out().listing().entries.size();

    Step(out, 3, "Download ORDERS.DAT (" + std::to_string(orders.size()) + " bytes) to the portable");
    unsigned long long t0 = NowMs();
    if (DoDownload(s, ordersPc, "A::\\ORDERS.DAT", "OVERWRITE") != kExitOk) return Stop(out, "download failed");
    // Read before the comparison below, so that checking the file does not count as transfer time.
    const unsigned long long downMs = NowMs() - t0;
    // Reads the simulator's disk folder directly, so the check does not rest on the status the
    // transfer itself reported.
    if (ReadAll(disk + "/ORDERS.DAT") != orders) return Stop(out, "the portable's copy differs from the PC file");
    out.Say("downloaded " + Explain(orders.size(), downMs));

    Step(out, 4, "List again");
    if (DoDir(s, "A::\\") != kExitOk) return Stop(out, "listing failed");
    const size_t after = s.out().listing().entries.size();

    Step(out, 5, "Upload it back as ORDERS-BACK.DAT and compare");
    t0 = NowMs();
    if (DoUpload(s, "A::\\ORDERS.DAT", backPc, "OVERWRITE") != kExitOk) return Stop(out, "upload failed");
    const unsigned long long upMs = NowMs() - t0;
    out.Say("uploaded " + Explain(orders.size(), upMs));
    if (s.checksumFrames())
      out.Say(
          "the upload is slower: the portable sends checksum frames, and each one waits 100 ms plus "
          "TIMING_REPLYACK after its acknowledgement");
    const bool same = ReadAll(backPc) == orders;
    out.Say(same ? "identical: " + std::to_string(orders.size()) + " bytes" : "DIFFERENT from the original");
    if (!same) return Stop(out, "the uploaded copy differs from the original");

    Step(out, 6, "Poll collected data");
    if (DoPoll(s, polledPc, "OVERWRITE") != kExitOk) return Stop(out, "polling failed");
    const std::string polled = ReadAll(polledPc);
    size_t records = 0;
    // A plain substring search: what surrounds the records in the file and the order they arrived
    // in do not matter, only that each one is there.
    for (const std::string& r : cfg.poll_records)
      if (polled.find(r) != std::string::npos) ++records;
    out.Say(std::to_string(records) + " of " + std::to_string(cfg.poll_records.size()) + " records in " + polledPc);
    if (records != cfg.poll_records.size()) return Stop(out, "polled records are missing");

    Step(out, 7, "Set the portable's clock");
    // Kept in a variable because the same text is sent and later compared; a second call to
    // NowText() could already be a second further on.
    const std::string now = NowText();
    if (DoSetTime(s, now) != kExitOk) return Stop(out, "setting the clock failed");
    // Asked of the simulator itself, not over the line, so it shows what actually arrived.
    const std::string clock = sim.GetStatus().clock;
    out.Say("portable clock: " + clock);

    // Built inside the block because the model and baud rate come from the session's channel.
    summary = std::string("connected to a ") + GetPortableModelName(KvModelGet(*s.channel())) + " at " +
              std::to_string(s.channel()->dwBaud) + " baud; " + std::to_string(before) + " files listed, " +
              std::to_string(after) + " after the download; " + std::to_string(orders.size()) +
              " bytes down and back up, identical; " + std::to_string(records) + " records polled; clock set to " +
              clock;
    // Unlike the checks above, this one stores the status instead of returning, so the code below
    // still stops the simulator and tidies up.
    if (clock != now) result = Stop(out, "the portable's clock was not set");
  }
  sim.Stop();
  if (result == kExitOk) {
    out.Say("", "summary", Json{{"text", summary}, {"ok", true}});
    if (!out.json()) out.Say("\nSummary: " + summary + "\ndemo passed");
  }
  // A folder handed in through KVCOMM_DEMO_HOME is left to whoever set it.
  if (!demoHome) fs::remove_all(work, ec);
  return result;
}

}  // namespace kvcomm
