// How an operation ended, as kvcomm tells it, against the simulator: for
// each way a command can end (done, skipped, canceled, each reason of a
// failure) the exit status, the first line on standard error and the JSON
// result all say what the library's outcome of the task says. Each case
// runs twice on a fresh simulator and disk: once as text, once with --json.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kvsim.h"
#include "support/kvcomm_process.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

using kvtest::Result;
using Bytes = std::vector<uint8_t>;

// Every failure message in the cases below prints this dump, so a failing case shows status and
// both streams at once.
std::string Show(const Result& r) {
  return "exit " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// Without a newline, find gives npos and substr then returns the whole text; an empty text gives
// an empty line.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// An empty part is found in every text, so an expectation that may be empty has to be tested
// separately before it comes here.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
// proves that the file exists.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so the data is on disk before a
// simulator or kvcomm starts. An existing file is replaced.
void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// A KV715 upload frame: SOH, the header (name of 8, then the stamp), STX,
// the data, ETX and the check byte (the sum from SOH through ETX), or a bad
// one.
Bytes UploadFrame(const std::string& header, const std::string& data, bool goodCheck = true) {
  // With an empty header both the SOH and the header are left out, and the sum then starts at the
  // STX. Data "A" without a header gives 02 41 03 and the check byte 46 (hex), or 47 for a bad
  // one.
  Bytes f;
  if (!header.empty()) {
    f.push_back(0x01);
    f.insert(f.end(), header.begin(), header.end());
  }
  f.push_back(0x02);
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(0x03);
  unsigned sum = 0;
  // The loop variable is unsigned, so bytes from 0x80 up add their full value instead of a
  // negative one.
  for (uint8_t c : f) sum += c;
  // Only the low 8 bits are kept. One more than the sum still differs after that cut, even where
  // 0xFF wraps to 0x00, so a bad check byte can never match by chance.
  f.push_back(static_cast<uint8_t>(goodCheck ? sum : sum + 1));
  return f;
}

// Where a case's files live; the case's setup fills them.
struct Place {
  // disk is the folder the simulator serves as the portable's disk; pc replaces "{pc}" in the
  // arguments. Each run has its own pair, so a setup must build its paths from these members.
  std::string disk, pc;
};

// One row of the table. Rows are filled by position, and the members with defaults come last so
// that a plain row can stop after firstLine. A row that needs a late member must spell out those
// before it, as the broken line case does with -1 and 0 ahead of its fault.
struct Case {
  const char* name;
  const char* model;
  // Files and the simulator's configuration.
  std::function<void(const Place&, kvsim::Config&)> setup;
  // kvcomm's arguments after the global ones; "{pc}" stands for the PC folder.
  std::vector<std::string> args;
  // The exit status of the text run, and of the --json run unless jsonExit says otherwise. It need
  // not follow from end: a batch with a declined file ends "done" and still exits 3.
  int exit;
  // The outcome of the result object: "end" ("" for no operation that
  // ran), and the reason of a failure or the why of a skip.
  const char* end;
  // Compared with "reason" when end is "failed" and with "skip" when it is "skipped"; for other
  // ends it is not looked at and stays empty.
  const char* why;
  // What the first line on standard error says (empty: no line at all).
  const char* firstLine;
  // A line that must not appear on standard error.
  const char* never = nullptr;
  // A further check of the text run.
  std::function<void(const Place&, const Result&)> check = nullptr;
  // The exit status of the --json run when it differs (it then has no
  // outcome): -1 for the same as the text run.
  int jsonExit = -1;
  // Ctrl-C once the portable has received this many data packets (0: none).
  int interruptAfter = 0;
  // A fault for a simulator run as a program of its own, whose end of the
  // line the kernel closes as a real line goes away (null: the simulator
  // runs in this process).
  const char* ownSimFault = nullptr;
};

// For cases that need an empty disk, an empty PC folder and no change to the configuration, such
// as those about a missing file.
void Nothing(const Place&, kvsim::Config&) {}

// Two complete STX ... ETX frames with only a line end between them, which the case below expects
// to go by the form stream. Text outside the frames would make it another kind of file, as in the
// XMODEM case.
const Bytes kFormFile = {0x02, 'F', 'O', 'R', 'M', '1', 0x03, '\r', '\n', 0x02, 'B', 0x03};

// The table is built once, at the first call. Cases are copied into the test parameters, which is
// sound because the char pointers refer to string literals that live as long as the program.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // ---- KV-715 family --------------------------------------------------
      {"Kv715DeleteOfAMissingFileTellsThePortablesAnswer",
       "KV-715",
       Nothing,
       {"delete", "A::\\NOPE.DAT"},
       1,
       "failed",
       "portable-answer",
       "kvcomm: A::\\NOPE.DAT: delete failed: File not found"},
      {"Kv715DeleteTellsFileDeleted",
       "KV-715",
       [](const Place& p, kvsim::Config&) { Write(p.disk + "/OLD.DAT", "x"); },
       {"delete", "A::\\OLD.DAT"},
       0,
       "done",
       "",
       "kvcomm: A::\\OLD.DAT: the portable answered: File deleted"},
      {"Kv715UploadWithABadCheckByteFails",
       "KV-715",
       [](const Place& p, kvsim::Config& c) {
         // The file has to be on the disk for the upload to have something to name; what reaches
         // the PC is the frame set here, not this "x".
         Write(p.disk + "/INV.DAT", "x");
         // The same stamp with the year 26 as a good frame would carry, so the check byte is the
         // only thing wrong.
         c.kv715_upload_frame = UploadFrame("INV     123126231122", "data", false);
       },
       {"upload", "A::\\INV.DAT", "{pc}/inv.dat"},
       1,
       "failed",
       "check-failed",
       "kvcomm: A::\\INV.DAT: upload failed: Error: Data checking (check sum, BCC) failed!"},
      {"Kv715UploadWithoutHeaderFails",
       "KV-715",
       [](const Place& p, kvsim::Config& c) {
         // UploadFrame does put an STX in, but only after 40 header bytes, where a name of 8 and a
         // full stamp of 12 make 20.
         Write(p.disk + "/INV.DAT", "x");
         // A start of header whose text runs on without the STX.
         c.kv715_upload_frame = UploadFrame(std::string(40, 'H'), "data");
       },
       {"upload", "A::\\INV.DAT", "{pc}/inv.dat"},
       1,
       "failed",
       "check-failed",
       "kvcomm: A::\\INV.DAT: upload failed: Error: Header not found!"},
      {"Kv715UploadWithAnIllegalYearWarnsAndStores",
       "KV-715",
       [](const Place& p, kvsim::Config& c) {
         Write(p.disk + "/INV.DAT", "x");
         // The stamp's third pair is the year, here 50, which the expected warning quotes. The
         // check byte is right, so the data must still be stored and the command exits 0.
         c.kv715_upload_frame = UploadFrame("INV     123150231122", "data");
       },
       {"upload", "A::\\INV.DAT", "{pc}/inv.dat"},
       0,
       "done",
       "",
       "kvcomm: A::\\INV.DAT: warning: Error: illegal year number (2n): 50",
       nullptr,
       [](const Place& p, const Result&) { EXPECT_EQ(Read(p.pc + "/inv.dat"), "data"); }},
      {"Kv715UploadWithAnUnknownHeaderWarnsAndStores",
       "KV-715",
       [](const Place& p, kvsim::Config& c) {
         Write(p.disk + "/INV.DAT", "x");
         // The header stops after four digits of the stamp, 12 characters instead of 20. It costs
         // only a warning: the exit status stays 0.
         c.kv715_upload_frame = UploadFrame("INV     1231", "data");
       },
       {"upload", "A::\\INV.DAT", "{pc}/inv.dat"},
       0,
       "done",
       "",
       "kvcomm: A::\\INV.DAT: warning: Error: Unknown header format!"},
      {"Kv715UploadNamesTheFileTheLibraryWrote",
       "KV-715",
       [](const Place& p, kvsim::Config&) { Write(p.disk + "/INVENTRY", "stock"); },
       {"upload", "A::\\INVENTRY", "{pc}/"},
       0,
       "done",
       "",
       "kvcomm: A::\\INVENTRY -> ",
       "TIMING_CONTROLBYTE",
       [](const Place& p, const Result& r) {
         // The destination was a folder, so the name, extension included, is the library's choice
         // and the line must show that one. The 5 B are the length of "stock"; the time after "in
         // " varies and is left out of the comparison.
         EXPECT_TRUE(Has(FirstLine(r.err), p.pc + "/INVENTRY.TXT: 5 B in ")) << r.err;
         EXPECT_EQ(Read(p.pc + "/INVENTRY.TXT"), "stock");
       }},
      {"Kv715UploadToStandardOutput",
       "KV-715",
       [](const Place& p, kvsim::Config&) { Write(p.disk + "/INVENTRY", "stock"); },
       {"upload", "A::\\INVENTRY", "-"},
       0,
       "done",
       "",
       "kvcomm: A::\\INVENTRY -> standard output: 5 B",
       nullptr,
       [](const Place&, const Result& r) { EXPECT_EQ(r.out, "stock"); },
       /*jsonExit=*/2},
      {"Kv715UploadDeclinedIsASkip",
       "KV-715",
       [](const Place& p, kvsim::Config&) {
         // The PC file must bear the name the library gives to INVENTRY, with .TXT, or there would
         // be nothing to overwrite and --no would have nothing to decline. The contents differ, so
         // reading "mine" afterwards proves the file was left alone.
         Write(p.disk + "/INVENTRY", "stock");
         Write(p.pc + "/INVENTRY.TXT", "mine");
       },
       {"--no", "upload", "A::\\INVENTRY", "{pc}/"},
       3,
       "skipped",
       "declined",
       "/INVENTRY.TXT: exists, not uploaded (declined",
       nullptr,
       [](const Place& p, const Result&) { EXPECT_EQ(Read(p.pc + "/INVENTRY.TXT"), "mine"); }},
      {"Kv715SetTimeIsNotSupported",
       "KV-715",
       Nothing,
       {"settime", "20261231120000"},
       1,
       "failed",
       "not-supported",
       "settime failed: a KV-715 has no line or clock setting"},
      {"Kv715PollIsNotSupported",
       "KV-715",
       Nothing,
       {"poll", "{pc}/polled.txt"},
       1,
       "failed",
       "not-supported",
       "poll failed: a KV-715 has no polling"},
      {"Kv715RunIsNotSupported",
       "KV-715",
       Nothing,
       {"run", "A::\\PROG.EXE"},
       1,
       "failed",
       "not-supported",
       "kvcomm: A::\\PROG.EXE: run failed: a KV-715 has no program start"},
      {"Kv715MkdirIsNotSupported",
       "KV-715",
       Nothing,
       {"mkdir", "A::\\FORMS"},
       1,
       "failed",
       "not-supported",
       "kvcomm: A::\\FORMS: mkdir failed: a KV-715 has no folders"},
      {"Kv715InfoIsNotSupported",
       "KV-715",
       Nothing,
       {"info"},
       1,
       "failed",
       "not-supported",
       "info failed: a KV-715 has no disk information"},
      {"Kv715DirListsWithoutAFault", "KV-715", Nothing, {"dir"}, 0, "done", "", ""},
      {"Kv715FormFileGoesByTheFormStream",
       "KV-715",
       [](const Place& p, kvsim::Config&) {
         Write(p.pc + "/form.dat", std::string(kFormFile.begin(), kFormFile.end()));
       },
       {"download", "{pc}/form.dat", "A::\\FORM.DAT"},
       0,
       "done",
       "",
       "kvcomm: ",
       nullptr,
       [](const Place&, const Result& r) { EXPECT_TRUE(Has(FirstLine(r.err), "by the form stream)")) << r.err; }},
      {"Kv715BinaryWithFramesInsideGoesByXmodem",
       "KV-715",
       [](const Place& p, kvsim::Config&) {
         // The data holds an STX and an ETX, but there is text before and after them, so it is no
         // sequence of frames. Each hex escape is followed by a space, another escape or the end,
         // since a hex digit there would be read as part of the escape.
         std::string data = "binary \x02 data \x03 and more \x01\xff";
         Write(p.pc + "/blob.bin", data);
       },
       {"download", "{pc}/blob.bin", "A::\\BLOB.BIN"},
       0,
       "done",
       "",
       "kvcomm: ",
       nullptr,
       [](const Place& p, const Result& r) {
         EXPECT_TRUE(Has(FirstLine(r.err), "by XMODEM)")) << r.err;
         // The simulator's disk is checked for XMODEM.DAT, not for the BLOB.BIN named in the
         // command.
         EXPECT_TRUE(fs::exists(p.disk + "/XMODEM.DAT"));
       }},
      {"Kv715RefusedIncludeNamesTheFile",
       "KV-715",
       [](const Place& p, kvsim::Config&) {
         // The literal is split after \x17 because the next character, 0, would otherwise be taken
         // as a further digit of the escape.
         static const char kForm[] =
             "\x02X\x17"
             "0x../SECRET.TXT\x80Y\x03";
         // One less than sizeof leaves out the terminating zero, which is not part of the form.
         Write(p.pc + "/form.dat", std::string(kForm, sizeof kForm - 1));
       },
       {"download", "{pc}/form.dat", "A::\\FORM.DAT"},
       1,
       "failed",
       "pc-file",
       "kvcomm: A::\\FORM.DAT: download failed: Error: Included file \"../SECRET.TXT\" is not in the folder of"},
      {"Kv705HasNoXmodemForOtherFiles",
       "KV-705",
       [](const Place& p, kvsim::Config&) { Write(p.pc + "/blob.bin", "plain text"); },
       {"download", "{pc}/blob.bin", "A::\\BLOB.BIN"},
       1,
       "",
       "",
       "is not a sequence of form frames (STX ... ETX), and a KV-705 has no XMODEM for other files"},
      // ---- KV510 family ---------------------------------------------------
      {"Kv510DownloadIsDone",
       "KV-510",
       [](const Place& p, kvsim::Config&) { Write(p.pc + "/a.txt", "hello"); },
       {"download", "{pc}/a.txt", "A::\\A.TXT"},
       0,
       "done",
       "",
       "kvcomm: ",
       nullptr,
       [](const Place& p, const Result&) { EXPECT_EQ(Read(p.disk + "/A.TXT"), "hello"); }},
      {"Kv510DownloadDeclinedIsASkip",
       "KV-510",
       [](const Place& p, kvsim::Config&) {
         // Both files are needed: without A.TXT on the disk there is no question to decline and
         // the download would simply be done.
         Write(p.pc + "/a.txt", "hello");
         Write(p.disk + "/A.TXT", "old");
       },
       {"--no", "download", "{pc}/a.txt", "A::\\A.TXT"},
       3,
       "skipped",
       "declined",
       "kvcomm: A::\\A.TXT: exists, not downloaded (declined"},
      {"Kv510DownloadUpdateOfTheSameLengthIsASkip",
       "KV-510",
       [](const Place& p, kvsim::Config&) {
         // Both texts are 5 bytes long but differ in one letter, so the skip can only come from
         // comparing lengths, not contents.
         Write(p.pc + "/a.txt", "hello");
         Write(p.disk + "/A.TXT", "hullo");
       },
       {"--options", "UPDATE", "download", "{pc}/a.txt", "A::\\A.TXT"},
       3,
       "skipped",
       "update",
       "kvcomm: A::\\A.TXT: exists, not downloaded (UPDATE"},
      {"Kv510UploadOfAMissingFileFails",
       "KV-510",
       Nothing,
       {"upload", "A::\\NOPE.DAT", "{pc}/nope.dat"},
       1,
       "failed",
       "portable-answer",
       "kvcomm: A::\\NOPE.DAT: upload failed: File \"A::\\NOPE.DAT\" not found"},
      {"Kv510DeleteOfAMissingFileIsRefused",
       "KV-510",
       Nothing,
       {"delete", "A::\\NOPE.DAT"},
       1,
       "failed",
       "portable-refused",
       "kvcomm: A::\\NOPE.DAT: delete failed: the portable refused to delete"},
      {"Kv510RunOfAMissingProgramIsRefused",
       "KV-510",
       Nothing,
       {"run", "A::\\NOPE.EXE"},
       1,
       "failed",
       "portable-refused",
       "kvcomm: A::\\NOPE.EXE: run failed: the portable refused to run \"NOPE.EXE\""},
      {"Kv510SetBaudToARateWithoutCode",
       "KV-510",
       Nothing,
       {"setbaud", "12345"},
       2,
       "failed",
       "invalid-request",
       "setbaud failed: a KV-510 cannot be set to 12345 baud"},
      {"Kv510MkdirHasNoFolders",
       "KV-510",
       Nothing,
       {"mkdir", "A::\\NEW"},
       1,
       "failed",
       "not-supported",
       "kvcomm: A::\\NEW: mkdir failed: a KV-510 has no folders"},
      {"Kv510PollDeclinedIsASkip",
       "KV-510",
       [](const Place& p, kvsim::Config& c) {
         // The file is already there and a record is waiting, so the poll has both something to
         // overwrite and something to write; "kept" must survive.
         Write(p.pc + "/polled.txt", "kept");
         c.poll_records = {"R1;111"};
       },
       {"--no", "poll", "{pc}/polled.txt"},
       3,
       "skipped",
       "declined",
       "poll skipped: Cancel the polling, not overwrite the existing file",
       nullptr,
       [](const Place& p, const Result&) { EXPECT_EQ(Read(p.pc + "/polled.txt"), "kept"); }},
      {"Kv510ChecksumUploadNotesTheControlBytePause",
       "KV-510",
       [](const Place& p, kvsim::Config& c) {
         // The note about the pause is searched for in the whole of standard error, because the
         // first line is the one that reports the transfer.
         Write(p.disk + "/B.TXT", std::string(5000, 'b'));
         c.proto = 0;
       },
       {"upload", "A::\\B.TXT", "{pc}/b.txt"},
       0,
       "done",
       "",
       "kvcomm: A::\\B.TXT -> ",
       nullptr,
       [](const Place&, const Result& r) { EXPECT_TRUE(Has(r.err, "TIMING_CONTROLBYTE")) << r.err; }},
      {"Kv510SilentPortableTimesOut",
       "KV-510",
       [](const Place& p, kvsim::Config& c) {
         // The silence must set in after the connection stands. With silent_after at 1, as in the
         // case without a portable, the expected end is "no-portable" and exit 4 instead of
         // "time-out" and exit 1.
         Write(p.pc + "/a.txt", std::string(3000, 'a'));
         c.faults.silent_after = 12;
       },
       {"download", "{pc}/a.txt", "A::\\A.TXT"},
       1,
       "failed",
       "time-out",
       "kvcomm: A::\\A.TXT: download failed: "},
      {"Kv510UploadWhosePacketsFailTheirSumFailsItsCheck",
       "KV-510",
       [](const Place& p, kvsim::Config& c) {
         Write(p.disk + "/B.TXT", std::string(5000, 'b'));
         c.faults.bad_sum_after = 8;  // the replies after the upload's start
       },
       {"upload", "A::\\B.TXT", "{pc}/b.txt"},
       1,
       "failed",
       "check-failed",
       "kvcomm: A::\\B.TXT: upload failed: Receive data failed after "},
      {"Kv510SilenceUnderATransferTimesOut",
       "KV-510",
       [](const Place& p, kvsim::Config& c) {
         // The expected line stops at "failed after " because how many bytes got through is not
         // fixed by the case.
         Write(p.pc + "/z.bin", std::string(5000, 'z'));
         c.faults.silent_after = 8;
       },
       {"download", "{pc}/z.bin", "A::\\Z.BIN"},
       1,
       "failed",
       "time-out",
       "kvcomm: A::\\Z.BIN: download failed: Send data failed after "},
      {"Kv510LineBrokenUnderATransfer",
       "KV-510",
       [](const Place& p, kvsim::Config&) { Write(p.pc + "/z.bin", std::string(5000, 'z')); },
       {"download", "{pc}/z.bin", "A::\\Z.BIN"},
       1,
       "failed",
       "line-broken",
       "kvcomm: A::\\Z.BIN: download failed: Send data failed after ",
       nullptr,
       [](const Place&, const Result& r) { EXPECT_TRUE(Has(FirstLine(r.err), " of 5000 bytes: Communication error")); },
       -1,
       0,
       "close-after=8"},
      {"Kv510CtrlCCancelsTheTransfer",
       "KV-510",
       [](const Place& p, kvsim::Config& c) {
         // The transfer must still be running when the signal arrives after the second data
         // packet. If it finished first, it would end "done" with 0 instead of "canceled" with
         // 130.
         Write(p.pc + "/big.dat", std::string(8000, 'b'));
         c.pace = 1200;
       },
       {"download", "{pc}/big.dat", "A::\\BIG.DAT"},
       130,
       "canceled",
       "",
       "kvcomm: interrupted: cancelling on the portable",
       nullptr,
       nullptr,
       -1,
       /*interruptAfter=*/2},
      {"Kv510NoPortableAnswers",
       "KV-510",
       [](const Place&, kvsim::Config& c) { c.faults.silent_after = 1; },
       {"dir"},
       4,
       "failed",
       "no-portable",
       "kvcomm: ",
       nullptr,
       [](const Place&, const Result& r) { EXPECT_TRUE(Has(FirstLine(r.err), "connection failed: ")) << r.err; }},
      // ---- batches --------------------------------------------------------
      {"BatchDeclinedFileIsASkip",
       "KV-510",
       [](const Place& p, kvsim::Config&) {
         // The batch names a.txt without a folder, so it has to lie beside b.bat, and A.TXT on the
         // disk makes the conflict that --no declines.
         Write(p.pc + "/a.txt", "hello");
         Write(p.disk + "/A.TXT", "old");
         Write(p.pc + "/b.bat", "FILE: a.txt\n");
       },
       {"--no", "batch", "{pc}/b.bat"},
       3,
       "done",
       "",
       "[1] FILE: a.txt",
       nullptr,
       [](const Place&, const Result& r) {
         // The newlines at both ends pin the whole line. The batch's own outcome is "done", so the
         // skip shows only in this line and in exit status 3.
         EXPECT_TRUE(Has(r.err, "\n[1] skipped: Skip the download, not overwrite the existing file\n")) << r.err;
       }},
      {"BatchEchoShowsTheLibrarysText",
       "KV-510",
       [](const Place& p, kvsim::Config&) { Write(p.pc + "/b.bat", "ECHO:Xtight\nECHO: spaced  out\n"); },
       {"batch", "{pc}/b.bat"},
       0,
       "done",
       "",
       "[1] ECHO:Xtight",
       nullptr,
       [](const Place&, const Result& r) {
         // The one character after the colon is dropped whatever it is: "Xtight" gives "tight",
         // and " spaced  out" loses its leading blank but keeps the two inside.
         EXPECT_TRUE(Has(r.err, "\n>tight\n")) << r.err;
         EXPECT_TRUE(Has(r.err, "\n>spaced  out\n")) << r.err;
       }},
      {"BatchReasonsStandBesideTheirStatements",
       "KV-510",
       [](const Place& p, kvsim::Config&) { Write(p.pc + "/b.bat", "DELETE: NOPE.DAT\nFILE: nothere.txt\n"); },
       {"batch", "{pc}/b.bat"},
       1,
       "failed",
       "other",
       "[1] DELETE: NOPE.DAT",
       nullptr,
       [](const Place& p, const Result& r) {
         // The text looked for runs across two lines: the reason must come directly before the
         // echo of statement 2, which also shows that the batch goes on after a failed statement.
         EXPECT_TRUE(Has(r.err, "\n[1] failed: the portable refused to delete \"NOPE.DAT\" (status 1)\n[2] FILE: "))
             << r.err;
         // The bare name in the batch must come back with the PC folder in front of it.
         EXPECT_TRUE(Has(r.err, "\n[2] failed: Open file failed: \"" + p.pc + "/nothere.txt\"")) << r.err;
       }},
      // ---- other families -------------------------------------------------
      {"WinCeRmdirOfAMissingFolderIsRefused",
       "WinCE",
       Nothing,
       {"rmdir", "A::\\Nope"},
       1,
       "failed",
       "portable-refused",
       "kvcomm: A::\\Nope: rmdir failed: Remove directory"},
      {"WinCeMkdirOfAPathTooLongForTheLibraryIsRefused",
       "WinCE",
       Nothing,
       {"mkdir", "A::\\" + std::string(300, 'D')},
       2,
       "",
       "",
       "mkdir failed: the library refused the request"},
  };
  return cases;
}

// Carries one case through its two runs. Fresh builds folders and a simulator and sets device_,
// Run then starts kvcomm on that device, so Fresh has to come before each Run. The settings under
// home_ are shared by both runs.
class Outcome : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    fs::create_directories(home_);
    const std::vector<std::vector<std::string>> settings = {
        {"Protocol\\Multipoint\\COM1", "TIMING_WAKEUP", "50"},
        {"Protocol\\Multipoint\\COM1", "TIMING_BETWEENPACKAGES", "0"},
        {"Protocol\\Multipoint\\COM1", "TIMING_REPLYACK", "0"},
        {"Protocol\\Multipoint\\COM1", "TIMING_RETRY", "20"},
        {"Protocol\\Multipoint\\COM1", "TIMING_TIMEOUT", "500"},
        {"Protocol\\Multipoint\\COM1", "RETRY", "1"},
        {"Protocol\\Formix", "TIMING_START", "10"},
        {"Protocol\\Formix", "TIMING_BETWEENBLOCKS", "0"},
    };
    for (const auto& s : settings) {
      // Each setting is stored by a kvcomm process of its own with the same home, where the later
      // runs find it.
      kvtest::Process p({"settings", "set", s[0], s[1], s[2]}, home_);
      const Result r = p.Wait(60000);
      // A fatal failure here ends SetUp, and gtest then leaves out the test body, so no case runs
      // with only part of the settings.
      ASSERT_EQ(r.status, 0) << Show(r);
    }
  }
  void TearDown() override {
    // sim_ is null when the case used a simulator program, or when SetUp failed before Fresh was
    // reached.
    if (sim_) sim_->Stop();
  }

  // A fresh disk, PC folder and simulator for one run of the case.
  Place Fresh(const Case& c, const std::string& tag) {
    // The simulator of the previous run is stopped and dropped before a new one starts, and
    // device_ is set anew below. Separate folders per tag matter as well: a file written by the
    // text run would make the --json run meet an existing destination.
    if (sim_) sim_->Stop();
    sim_.reset();
    simProcess_.reset();
    Place p{dir_.Join(tag + "-disk"), dir_.Join(tag + "-pc")};
    fs::create_directories(p.disk);
    fs::create_directories(p.pc);
    kvsim::Config cfg;
    cfg.model = c.model;
    cfg.disk_dir = p.disk;
    // The setup runs once the folders exist and before the simulator starts. It comes after model
    // and disk_dir are set, so its changes to the configuration are the last word.
    c.setup(p, cfg);
    // A simulator run as a program gets only the model, the disk and the fault on its command
    // line; cfg does not reach it. In such a case the setup can therefore prepare files but not
    // change the configuration.
    if (c.ownSimFault) {
      simProcess_ = std::make_unique<kvtest::Process>(
          std::vector<std::string>{KVSIM_BIN, "--model", c.model, "--disk", p.disk, "--fault", c.ownSimFault}, home_,
          std::vector<std::string>{}, true);
      std::string device;
      EXPECT_TRUE(simProcess_->ReadUntil(
          [&device](const Result& r) {
            // Output can arrive in pieces, so the device path is taken only once its newline is
            // there; a cut-off path would name no device.
            if (!Has(r.out, "\n")) return false;
            device = FirstLine(r.out);
            return true;
          },
          30000));
      device_ = device;
      return p;
    }
    sim_ = std::make_unique<kvsim::Simulator>(cfg);
    std::string error;
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and this
    // function has to return a Place.
    EXPECT_TRUE(sim_->Start(&error)) << error;
    device_ = sim_->SlavePath();
    return p;
  }

  Result Run(const Case& c, const Place& p, bool json) {
    std::vector<std::string> args = {"--device", device_};
    if (json) args.push_back("--json");
    // Taken by value because the placeholder is replaced in place, while the case is used again
    // for the second run.
    for (std::string a : c.args) {
      const size_t at = a.find("{pc}");
      // Only the first "{pc}" of an argument is replaced; 4 is the length of the placeholder.
      if (at != std::string::npos) a.replace(at, 4, p.pc);
      args.push_back(a);
    }
    kvtest::Process proc(args, home_);
    // This needs the simulator in this process, since it reads its transcript; sim_ is null in a
    // case with ownSimFault, so the two cannot be combined.
    if (c.interruptAfter > 0) {
      const int count = c.interruptAfter;
      EXPECT_TRUE(sim_->WaitFor(
          [count](const std::vector<kvsim::TranscriptEntry>& t) {
            int data = 0;
            // rfind with position 0 is a test for "starts with". Each entry adds 1 only if it came
            // from the host and begins with "cmd Y", so other traffic does not bring the signal
            // forward.
            for (const auto& e : t) data += e.from_host && e.summary.rfind("cmd Y", 0) == 0;
            return data >= count;
          },
          30000));
      // Sent even if the wait ran out, so that the process is still asked to end before Wait.
      proc.Signal(SIGINT);
    }
    return proc.Wait(120000);
  }

  // Declared first and so destroyed last: the folders outlive the simulators that use them.
  kvtest::TempDir dir_{"kvcomm-outcome"};
  std::string home_;
  std::unique_ptr<kvsim::Simulator> sim_;
  std::unique_ptr<kvtest::Process> simProcess_;  // a simulator run as a program
  std::string device_;
};

TEST_P(Outcome, ExitStatusFirstLineAndJsonResultAgree) {
  const Case& c = GetParam();

  // As text: the exit status and the first line on standard error.
  const Place text = Fresh(c, "text");
  const Result r = Run(c, text, false);
  EXPECT_EQ(r.status, c.exit) << Show(r);
  const std::string first = FirstLine(r.err);
  // A case that expects no line demands more than an empty first line: nothing at all may be on
  // standard error.
  if (*c.firstLine) {
    EXPECT_TRUE(Has(first, c.firstLine)) << "first line: " << first << "\n" << Show(r);
  } else {
    EXPECT_EQ(r.err, "") << Show(r);
  }
  if (c.never) {
    EXPECT_FALSE(Has(r.err, c.never)) << Show(r);
  }
  // Only the text run is checked this way, with that run's own folders.
  if (c.check) c.check(text, r);

  // With --json: the result object carries the same exit status and the
  // outcome; a failure's error object and line say the outcome's reason.
  const Place json = Fresh(c, "json");
  const Result j = Run(c, json, true);
  // Uploading to standard output is the case that differs: 0 as text, 2 with --json.
  const int jsonExit = c.jsonExit >= 0 ? c.jsonExit : c.exit;
  EXPECT_EQ(j.status, jsonExit) << Show(j);
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  while (start < j.out.size()) {
    // Each line must be one JSON value; parse throws on anything else, an empty line included, and
    // the test fails. A last line without a newline counts too: for "{}\n{}" the ends are 2 and 5,
    // and start moves from 0 to 3 to 6, past the size of 5.
    size_t nl = j.out.find('\n', start);
    if (nl == std::string::npos) nl = j.out.size();
    lines.push_back(nlohmann::json::parse(j.out.substr(start, nl - start)));
    start = nl + 1;
  }
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty()) << Show(j);
  const nlohmann::json& result = lines.back();
  ASSERT_EQ(result.value("event", ""), "result") << Show(j);
  EXPECT_EQ(result.value("exit", -1), jsonExit) << result.dump();
  // Without an operation that ran there must be no outcome at all, and nothing further can be
  // compared.
  if (!*c.end || c.jsonExit >= 0) {
    EXPECT_FALSE(result.contains("outcome")) << result.dump();
    return;
  }
  // Fatal as well: result is const, and looking up a missing key with [] on a const object is
  // undefined.
  ASSERT_TRUE(result.contains("outcome")) << result.dump();
  const nlohmann::json& o = result["outcome"];
  EXPECT_EQ(o.value("end", ""), c.end) << o.dump();
  const std::string end = c.end;
  if (end == "failed") {
    EXPECT_EQ(o.value("reason", ""), c.why) << o.dump();
  }
  if (end == "skipped") {
    EXPECT_EQ(o.value("skip", ""), c.why) << o.dump();
  }
  // A batch is left out because its first line echoes a statement, and exit 4 because its line
  // tells of the connection. The test looks at args[0] alone; the batch with "--no" in front does
  // not get here, as it ends "done".
  if (end == "failed" && c.args[0] != std::string("batch") && c.exit != 4) {
    // The line on standard error is made of the outcome's reason text.
    const std::string reason = o.value("reason_text", "");
    // An empty reason would be found in any line and make the next check worthless.
    EXPECT_FALSE(reason.empty()) << o.dump();
    EXPECT_TRUE(Has(FirstLine(j.err), reason)) << FirstLine(j.err) << "\n" << o.dump();
    // The error object may stand anywhere among the lines; one with the case's reason is enough.
    bool error = false;
    for (const nlohmann::json& l : lines)
      error = error || (l.value("event", "") == "error" && l.value("reason", "") == c.why);
    EXPECT_TRUE(error) << j.out;
  }
}

// gtest builds the test's name from this, so names in the table must be unique and made of letters
// and digits.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(EveryWayToEnd, Outcome, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
