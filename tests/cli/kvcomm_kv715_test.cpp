// kvcomm against a simulated KV-715 and KV-705: finding it with nothing
// stored, the protocol a download takes, the forms listing, upload and
// delete; and mkdir and rmdir against a KV-610.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kvsim.h"
#include "support/kvcomm_process.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

using kvtest::Result;

// Waits for kvcomm to end before handing back its exit status and both output streams, so a test
// can look at the disk folders as soon as this returns.
Result RunKvcomm(const std::vector<std::string>& args, const std::string& home, int timeoutMs = 60000) {
  kvtest::Process p(args, home);
  return p.Wait(timeoutMs);
}

std::string Show(const Result& r) {
  return "exit " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// Binary mode keeps "\r\n" and NUL padding as stored. A file that cannot be opened reads as an
// empty string, so a comparison with expected content fails instead of throwing.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class KvcommKv715 : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    disk_ = dir_.Join("disk");
    pc_ = dir_.Join("pc");
    fs::create_directories(home_);
    fs::create_directories(disk_);
    fs::create_directories(pc_);
    const std::vector<std::vector<std::string>> settings = {
        {"Protocol\\Multipoint\\COM1", "TIMING_WAKEUP", "50"},
        {"Protocol\\Multipoint\\COM1", "TIMING_BETWEENPACKAGES", "0"},
        {"Protocol\\Formix", "TIMING_START", "10"},
        {"Protocol\\Formix", "TIMING_BETWEENBLOCKS", "0"},
    };
    for (const auto& s : settings) {
      const Result r = RunKvcomm({"settings", "set", s[0], s[1], s[2]}, home_);
      ASSERT_EQ(r.status, 0) << Show(r);
    }
  }
  void TearDown() override {
    if (sim_) sim_->Stop();
  }
  void StartSim(const char* model) {
    kvsim::Config cfg;
    cfg.model = model;
    cfg.disk_dir = disk_;
    sim_ = std::make_unique<kvsim::Simulator>(cfg);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
  }
  Result Kv(std::vector<std::string> args) {
    std::vector<std::string> all = {"--device", sim_->SlavePath()};
    all.insert(all.end(), args.begin(), args.end());
    return RunKvcomm(all, home_, 120000);
  }
  void PcFile(const std::string& name, const std::string& data) {
    std::ofstream(pc_ + "/" + name, std::ios::binary) << data;
  }

  kvtest::TempDir dir_{"kvcomm-kv715"};
  std::string home_, disk_, pc_;
  std::unique_ptr<kvsim::Simulator> sim_;
};

TEST_F(KvcommKv715, SeekDirDownloadUploadDelete) {
  StartSim("KV-715");
  // Nothing stored: found by the seek.
  Result r = Kv({"seek"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_TRUE(Has(r.out, "Model:      KV-715 (208)")) << r.out;

  // A file of form frames goes by the form stream; the listing shows its forms.
  PcFile("forms.frm", "\x02\x1dMAIN\x80hello\x03\x02\x1dSub\x80\x03");
  r = Kv({"download", pc_ + "/forms.frm", "A::\\"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_TRUE(Has(r.err, "by the form stream)")) << r.err;
  r = Kv({"dir"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_TRUE(Has(r.out, "Directory of A::\\\n  NAME  TYPE\n  MAIN  file\n  SUB   file\n  ROP   file\n3 files\n"))
      << r.out;

  // Any other file by XMODEM, which names no file: the portable stores it
  // as XMODEM.DAT, and the summary and the listing say so.
  PcFile("plain.bin", std::string(300, 'p'));
  r = Kv({"download", pc_ + "/plain.bin", "A::\\Plain.bin"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_TRUE(Has(r.err, "by XMODEM")) << r.err;
  EXPECT_TRUE(Has(r.err, "A::\\XMODEM.DAT")) << r.err;
  EXPECT_EQ(Read(disk_ + "/XMODEM.DAT"), std::string(300, 'p') + std::string(84, '\0'));
  r = Kv({"dir"});
  EXPECT_TRUE(Has(r.out, "  XMODEM.DAT  file\n1 file\n")) << r.out;
  // The listed name comes back by an upload.
  r = Kv({"upload", "A::\\XMODEM.DAT", pc_ + "/back.dat"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_EQ(Read(pc_ + "/back.dat").substr(0, 300), std::string(300, 'p'));

  // The protocol named by the options wins over the file's content.
  r = Kv({"download", "--options", "Formix", pc_ + "/plain.bin", "A::\\P.BIN"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_FALSE(Has(r.err, "XMODEM")) << r.err;
  EXPECT_EQ(Read(disk_ + "/FORMIX.DAT"), std::string(300, 'p'));

  std::ofstream(disk_ + "/NOTES", std::ios::binary) << "line one\r\nline two\r\n";
  r = Kv({"-v", "upload", "A::\\NOTES", pc_ + "/"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_EQ(Read(pc_ + "/NOTES.TXT"), "line one\r\nline two\r\n");
  EXPECT_TRUE(Has(r.err, "Header: NOTES, ")) << r.err;

  r = Kv({"-v", "delete", "A::\\NOTES"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_TRUE(Has(r.err, "File deleted")) << r.err;
  EXPECT_FALSE(fs::exists(disk_ + "/NOTES"));

  r = Kv({"mkdir", "A::\\FORMS"});
  EXPECT_EQ(r.status, 1) << Show(r);
  EXPECT_TRUE(Has(r.err, "a KV-715 has no folders to make or remove")) << r.err;
}

// The family keeps its files in one folder: a path with a folder is refused
// before the line is used, and the portable never sees it.
TEST_F(KvcommKv715, APathWithAFolderIsRefused) {
  StartSim("KV-715");
  fs::create_directories(disk_ + "/SUB");
  std::ofstream(disk_ + "/SUB/X.TXT", std::ios::binary) << "x";
  const Result seek = Kv({"seek"});
  ASSERT_EQ(seek.status, 0) << Show(seek);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"delete", "A::\\SUB\\X.TXT"},
                                               std::vector<std::string>{"upload", "A::\\SUB\\X.TXT", pc_ + "/"}}) {
    SCOPED_TRACE(args[0]);
    const Result r = Kv(args);
    EXPECT_NE(r.status, 0) << Show(r);
    EXPECT_TRUE(Has(r.err, "kvcomm: A::\\SUB\\X.TXT: a KV-715 has no folders")) << Show(r);
  }
  EXPECT_TRUE(fs::exists(disk_ + "/SUB/X.TXT"));
  EXPECT_FALSE(fs::exists(pc_ + "/X.TXT"));
  EXPECT_EQ(sim_->GetCounters().bad_frames, 0u);
}

// A kvcomm killed in the middle of a form stream leaves the portable inside
// the stream, where it takes every probe for the stream's bytes. The next
// run ends the stream on the portable and finds it with its first probe (no
// wake-up, no look at other rates); nothing of the killed stream is kept.
TEST_F(KvcommKv715, TheRunAfterAKilledFormStreamFindsThePortableAtOnce) {
  kvsim::Config cfg;
  cfg.model = "KV-715";
  cfg.disk_dir = disk_;
  cfg.pace = 9600;
  cfg.abandon_ms = -1;  // the portable never gives the stream up itself
  sim_ = std::make_unique<kvsim::Simulator>(cfg);
  std::string error;
  ASSERT_TRUE(sim_->Start(&error)) << error;
  ASSERT_EQ(Kv({"seek"}).status, 0);  // the model and its rate are stored
  std::string frames;
  for (int i = 0; i < 3000; ++i) frames += "\x02\x1d" + ("F" + std::to_string(i)) + '\x80' + "form data\x03";
  PcFile("many.frm", frames);

  kvtest::Process download({"--device", sim_->SlavePath(), "download", pc_ + "/many.frm", "A::\\"}, home_);
  const bool streaming = sim_->WaitFor(
      [](const std::vector<kvsim::TranscriptEntry>& t) {
        int n = 0;
        for (const auto& e : t) n += e.from_host && e.summary.rfind("formix frame", 0) == 0;
        return n >= 5;
      },
      120000);
  download.Signal(SIGKILL);
  const Result killed = download.Wait(60000);
  ASSERT_TRUE(streaming) << Show(killed);
  ASSERT_EQ(killed.status, 128 + SIGKILL) << Show(killed);
  // The exclusive mode the killed run held the line in ends with it (the
  // simulator ends it, as the last close of a port does, soon after).
  for (int i = 0; i < 600 && sim_->GetStatus().line_exclusive; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(sim_->GetStatus().line_exclusive);

  sim_->ClearTranscript();
  const Result r = Kv({"dir"});
  ASSERT_EQ(r.status, 0) << Show(r);
  int cancels = 0, titles = 0, otherRates = 0;
  for (const auto& e : sim_->Transcript()) {
    cancels += e.from_host && e.summary == "formix cancel";
    titles += !e.from_host && e.summary.rfind("title", 0) == 0;
    otherRates += e.from_host && e.summary.rfind("ignored", 0) == 0;
  }
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(titles, 1);
  EXPECT_EQ(otherRates, 0) << "the portable was woken or looked for at other rates";
  EXPECT_FALSE(fs::exists(disk_ + "/FORMIX.DAT")) << "the killed stream was kept as a whole file";
}

TEST_F(KvcommKv715, Kv705HasNoXmodem) {
  StartSim("KV-705");
  PcFile("plain.bin", "no frames here");
  // The first case leaves the choice to the file's content, which has no form frames; the second
  // names Xmodem outright. Both must end in the same refusal.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"download", pc_ + "/plain.bin", "A::\\P.BIN"},
        std::vector<std::string>{"download", "--options", "Xmodem", pc_ + "/plain.bin", "A::\\P.BIN"}}) {
    const Result r = Kv(args);
    EXPECT_EQ(r.status, 1) << Show(r);
    EXPECT_TRUE(Has(r.err, "KV-705 has no XMODEM")) << r.err;
  }
  // The refusal has to come before any transfer: the simulator has counted no download after both
  // runs.
  EXPECT_EQ(sim_->GetCounters().downloads, 0u);
}

TEST_F(KvcommKv715, MkdirAndRmdirOnAKv610) {
  StartSim("KV-610");
  Result r = Kv({"-v", "mkdir", "A::\\FORMS"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_TRUE(Has(r.err, "Created new directory: \"FORMS\"")) << r.err;
  EXPECT_TRUE(fs::is_directory(disk_ + "/FORMS"));
  std::ofstream(disk_ + "/FORMS/X.DAT") << "x";
  r = Kv({"rmdir", "FORMS"});
  EXPECT_EQ(r.status, 1) << Show(r);
  EXPECT_TRUE(Has(r.err, "Directory must be empty to remove.")) << r.err;
  fs::remove(disk_ + "/FORMS/X.DAT");
  r = Kv({"rmdir", "A::\\FORMS\\"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_FALSE(fs::exists(disk_ + "/FORMS"));
  // The root of the drive is refused with status 2, apart from the status 1 of a directory that is
  // not empty.
  r = Kv({"rmdir", "A::\\"});
  EXPECT_EQ(r.status, 2) << Show(r);
}

}  // namespace

// The store remembers a KV-510 on the port, and a KV-715 now answers: the
// download still takes a KV715 protocol, chosen on the connected model.
TEST_F(KvcommKv715, ADownloadAfterTheStoredModelChanged) {
  StartSim("KV-510");
  ASSERT_EQ(Kv({"seek"}).status, 0);
  sim_->Stop();
  StartSim("KV-715");
  PcFile("plain.bin", std::string(200, 'q'));
  const Result r = Kv({"download", pc_ + "/plain.bin", "A::\\PLAIN.BIN"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_TRUE(Has(r.err, "by XMODEM")) << r.err;
  EXPECT_EQ(Read(disk_ + "/XMODEM.DAT").substr(0, 200), std::string(200, 'q'));
}
