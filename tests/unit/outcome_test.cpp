// Task outcomes as the library builds and hands them over, and the rules it
// exports for hosts (names, destinations, ECHO, the KV715 protocol choice).
#include "base/outcome.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "base/chanlog.h"
#include "base/tasks.h"
#include "support/tempdir.h"

namespace {

// ---------------------------------------------------------------------------
// Building an outcome
// ---------------------------------------------------------------------------
class OutcomeBuild : public ::testing::Test {
 protected:
  // OutcomeFinish takes the ID and name from the task, and the name also supplies the fallback
  // text "download file failed". OutcomeBegin comes last and opens a fresh outcome on the channel;
  // tests that build several outcomes call it again before each one.
  void SetUp() override {
    task_.nId = 7;
    task_.nCode = 350;
    std::snprintf(task_.szName, sizeof task_.szName, "download file");
    kv::OutcomeBegin(&ch_);
  }
  // The channel is forgotten while ch_ still exists. The parameter block is null because these
  // tests keep no outcome list.
  void TearDown() override { kv::OutcomeForget(nullptr, &ch_); }
  // Value initialisation zeroes the stop, cancel and abort flags, which OutcomeLost depends on.
  TAG_CMUCHANNEL ch_{};
  TAG_CMUTASK task_{};
};

// Three contradicting ends are reported in a row. Neither the more general failure nor the later
// success may replace the first reason or its text.
TEST_F(OutcomeBuild, TheFirstWordSaidWins) {
  kv::OutcomeFail(&ch_, KV_REASON_CHECK_FAILED, "Error: Data checking (check sum, BCC) failed!");
  kv::OutcomeFail(&ch_, KV_REASON_OTHER, "Upload failed!");
  kv::OutcomeDone(&ch_);
  const TAG_TASKOUTCOME o = kv::OutcomeFinish(&ch_, &task_);
  EXPECT_EQ(o.nEnd, KV_END_FAILED);
  EXPECT_EQ(o.nReason, KV_REASON_CHECK_FAILED);
  EXPECT_STREQ(o.szReason, "Error: Data checking (check sum, BCC) failed!");
  EXPECT_EQ(o.nTaskId, 7);
  EXPECT_STREQ(o.szTask, "download file");
}

// A failure without a reason of its own takes the hint of the exchange that
// failed; the exchanges after it (the cancel on the portable) do not replace
// it, whether they work or fail otherwise.
TEST_F(OutcomeBuild, AFailureKeepsTheHintOfTheExchangeThatFailed) {
  // The first round stands for a later exchange that works, the second for one that times out.
  // Both must leave the check failure in place.
  for (int after : {KV_REASON_NONE, KV_REASON_TIMEOUT}) {
    // Without a new start the second round would still hold the failure of the first, and its own
    // calls would change nothing.
    kv::OutcomeBegin(&ch_);
    kv::OutcomeHint(&ch_, KV_REASON_CHECK_FAILED);
    // KV_REASON_NONE says that the caller knows no reason; the hint fills in the code while the
    // text stays the caller's.
    kv::OutcomeFail(&ch_, KV_REASON_NONE, "Receive data failed after 498 of 5000 bytes");
    kv::OutcomeHint(&ch_, after);
    const TAG_TASKOUTCOME o = kv::OutcomeFinish(&ch_, &task_);
    EXPECT_EQ(o.nReason, KV_REASON_CHECK_FAILED) << after;
    EXPECT_STREQ(o.szReason, "Receive data failed after 498 of 5000 bytes");
  }
  // Without a hint when it failed, the one given later is taken.
  kv::OutcomeBegin(&ch_);
  kv::OutcomeFail(&ch_, KV_REASON_NONE, "Send data failed");
  kv::OutcomeHint(&ch_, KV_REASON_LINE_BROKEN);
  EXPECT_EQ(kv::OutcomeFinish(&ch_, &task_).nReason, KV_REASON_LINE_BROKEN);
}

// No end is reported here, so OutcomeFinish derives it from nTaskState and bTaskOk. A failed or
// canceled state counts even with bTaskOk at 1; with state 0, bTaskOk decides between done and
// failed.
TEST_F(OutcomeBuild, AnUndecidedTaskEndsByItsStateWithTheLowerLayersReason) {
  struct Case {
    int state;
    BYTE ok;
    int hint;
    const char* error;
    int end, reason;
    const char* text;
  };
  // The noted error loses its line end on the way to szReason. The last row has neither hint nor
  // error, so it gets KV_REASON_OTHER and a text made from the task name.
  const Case cases[] = {
      {KV_TASK_COMPLETED, 1, 0, nullptr, KV_END_DONE, KV_REASON_NONE, ""},
      {0, 1, 0, nullptr, KV_END_DONE, KV_REASON_NONE, ""},
      {KV_TASK_CANCELED, 1, 0, nullptr, KV_END_CANCELED, KV_REASON_NONE, "stopped on request"},
      {KV_TASK_FAILED, 1, KV_REASON_TIMEOUT, "Start download failed!\n", KV_END_FAILED, KV_REASON_TIMEOUT,
       "Start download failed!"},
      {0, 0, 0, nullptr, KV_END_FAILED, KV_REASON_OTHER, "download file failed"},
  };
  for (const Case& c : cases) {
    // This drops the hint and error of the case before; otherwise the last row could inherit the
    // time-out of the row above it.
    kv::OutcomeBegin(&ch_);
    task_.nTaskState = c.state;
    ch_.bTaskOk = c.ok;
    if (c.hint) kv::OutcomeHint(&ch_, c.hint);
    if (c.error) kv::OutcomeNoteError(&ch_, c.error);
    const TAG_TASKOUTCOME o = kv::OutcomeFinish(&ch_, &task_);
    EXPECT_EQ(o.nEnd, c.end) << c.state;
    EXPECT_EQ(o.nReason, c.reason) << c.state;
    EXPECT_STREQ(o.szReason, c.text) << c.state;
    // The raw state is handed on unchanged, even where it does not show the end, as with state 0
    // and KV_END_FAILED.
    EXPECT_EQ(o.nTaskState, c.state);
  }
}

// A send or a wait that went without answer: a stop on request makes the
// task canceled, not failed; otherwise the reason is the lower layer's, a
// broken line's, else the step's own; a word said before stands.
TEST_F(OutcomeBuild, AStepWithoutAnswerIsCanceledOnAStopElseFailsForWhatTheLineSaw) {
  struct Case {
    const char* title;
    BYTE stop, cancel, abort;
    int hint;
    bool failedBefore;  // a check failure was said first
    int end, reason;
    const char* text;
  };
  // The first row has a time-out hint and still ends canceled, because the stop request is looked
  // at before any reason. The caller's "no answer" stays the text whichever failure reason is
  // chosen; only a cancel or an earlier word replaces it.
  const Case cases[] = {
      {"stop on request", 1, 0, 0, KV_REASON_TIMEOUT, false, KV_END_CANCELED, KV_REASON_NONE, "stopped on request"},
      {"shutdown", 0, 1, 0, 0, false, KV_END_CANCELED, KV_REASON_NONE, "stopped on request"},
      {"time-out seen below", 0, 0, 0, KV_REASON_TIMEOUT, false, KV_END_FAILED, KV_REASON_TIMEOUT, "no answer"},
      {"broken line", 0, 0, 1, 0, false, KV_END_FAILED, KV_REASON_LINE_BROKEN, "no answer"},
      {"nothing seen below", 0, 0, 0, 0, false, KV_END_FAILED, KV_REASON_PORTABLE_REFUSED, "no answer"},
      {"said before", 0, 0, 1, KV_REASON_TIMEOUT, true, KV_END_FAILED, KV_REASON_CHECK_FAILED, "bad check byte"},
  };
  for (const Case& c : cases) {
    kv::OutcomeBegin(&ch_);
    ch_.bStopTask = c.stop;
    ch_.bCancel = c.cancel;
    ch_.bAbort = c.abort;
    if (c.hint) kv::OutcomeHint(&ch_, c.hint);
    // The earlier failure has to be said before OutcomeLost, since only the order of the calls
    // decides which one stands.
    if (c.failedBefore) kv::OutcomeFail(&ch_, KV_REASON_CHECK_FAILED, "bad check byte");
    kv::OutcomeLost(&ch_, KV_REASON_PORTABLE_REFUSED, "no answer");
    const TAG_TASKOUTCOME o = kv::OutcomeFinish(&ch_, &task_);
    EXPECT_EQ(o.nEnd, c.end) << c.title;
    EXPECT_EQ(o.nReason, c.reason) << c.title;
    EXPECT_STREQ(o.szReason, c.text) << c.title;
  }
  // The last row leaves bAbort at 1.
  ch_.bStopTask = ch_.bCancel = ch_.bAbort = 0;
}

// A handler settles what its routine left open, from the task state, and
// that end is the one the task ends with: a later word does not change it.
TEST_F(OutcomeBuild, ASettledEndIsTheTasksEnd) {
  // bTaskOk is 1, so only the state can make this a cancel.
  task_.nTaskState = KV_TASK_CANCELED;
  ch_.bTaskOk = 1;
  // Settling does more than return the end: it records it on the channel, so OutcomeDecided turns
  // true and the failure below comes too late.
  const TAG_TASKOUTCOME settled = kv::OutcomeSettle(&ch_, &task_);
  EXPECT_EQ(settled.nEnd, KV_END_CANCELED);
  EXPECT_TRUE(kv::OutcomeDecided(&ch_));
  kv::OutcomeFail(&ch_, KV_REASON_OTHER, "Upload failed!");
  const TAG_TASKOUTCOME o = kv::OutcomeFinish(&ch_, &task_);
  EXPECT_EQ(o.nEnd, KV_END_CANCELED);
  EXPECT_STREQ(o.szReason, "stopped on request");

  // A routine that decided keeps its own word.
  kv::OutcomeBegin(&ch_);
  kv::OutcomeSkip(&ch_, KV_SKIP_UPDATE);
  // The completed state alone would give done; the skip recorded before it must survive.
  task_.nTaskState = KV_TASK_COMPLETED;
  EXPECT_EQ(kv::OutcomeSettle(&ch_, &task_).nEnd, KV_END_SKIPPED);
}

// Warnings are counted each time but a repeated text is stored once: three calls give a count of 3
// and two lines. Line ends are cut from the answer and from each warning, and the stored warnings
// are joined by a single newline.
TEST_F(OutcomeBuild, SkipsAnswersAndWarningsAreKept) {
  kv::OutcomeSkip(&ch_, KV_SKIP_DECLINED);
  kv::OutcomeAnswer(&ch_, "File deleted\r\n");
  kv::OutcomeWarn(&ch_, "Error: illegal year number (2n): %d\n", 50);
  kv::OutcomeWarn(&ch_, "Error: illegal year number (2n): %d\n", 50);
  kv::OutcomeWarn(&ch_, "Error: Unknown header format!");
  const TAG_TASKOUTCOME o = kv::OutcomeFinish(&ch_, &task_);
  EXPECT_EQ(o.nEnd, KV_END_SKIPPED);
  EXPECT_EQ(o.nSkip, KV_SKIP_DECLINED);
  EXPECT_STREQ(o.szReason, "declined at the overwrite question");
  EXPECT_STREQ(o.szAnswer, "File deleted");
  EXPECT_EQ(o.nWarnings, 3);
  EXPECT_STREQ(o.szWarning, "Error: illegal year number (2n): 50\nError: Unknown header format!");
}

// The list holds 64 outcomes. Pushing 70 drops the 6 oldest, so the first one taken is 7 and the
// last is 70.
TEST(OutcomeList, TakenInTheOrderTheTasksEndedAndBounded) {
  TAG_CMUPARAMS params{};
  TAG_TASKOUTCOME o{};
  EXPECT_EQ(GetTaskOutcome(&params, &o), 0);
  // The size is filled in even when there is nothing to take.
  EXPECT_EQ(o.nSize, (int)sizeof o);
  for (int i = 1; i <= 70; ++i) {
    TAG_TASKOUTCOME e{};
    e.nTaskId = i;
    // e ends with each pass of the loop, so the list has to keep a copy.
    kv::OutcomePush(&params, e);
  }
  // The oldest six were never taken and are gone.
  for (int i = 7; i <= 70; ++i) {
    // Stopping at the first miss avoids a failure for every remaining number.
    ASSERT_EQ(GetTaskOutcome(&params, &o), 1);
    EXPECT_EQ(o.nTaskId, i);
  }
  // Taking an outcome removes it, so after 64 calls the list is empty again.
  EXPECT_EQ(GetTaskOutcome(&params, &o), 0);
  EXPECT_EQ(GetTaskOutcome(nullptr, &o), 0);
  EXPECT_EQ(GetTaskOutcome(&params, nullptr), 0);
  // The list belongs to params, a local variable, and is let go before that ends.
  kv::OutcomeForget(&params, nullptr);
}

// A code without a name gives an empty string, not null. KV_REASON_NONE gives one too, so an empty
// name does not prove that a code is invalid.
TEST(OutcomeNames, EveryCodeHasItsName) {
  EXPECT_STREQ(GetOutcomeName(KV_END_DONE), "done");
  EXPECT_STREQ(GetOutcomeName(KV_END_CANCELED), "canceled");
  EXPECT_STREQ(GetOutcomeName(99), "");
  EXPECT_STREQ(GetSkipName(KV_SKIP_SAME_LENGTH), "same-length");
  // The loop needs the reason codes to be consecutive, with KV_REASON_OTHER as the highest; a code
  // placed after it would not be checked.
  for (int r = KV_REASON_NO_PORTABLE; r <= KV_REASON_OTHER; ++r) EXPECT_STRNE(GetReasonName(r), "") << r;
  EXPECT_STREQ(GetReasonName(KV_REASON_PORTABLE_ANSWER), "portable-answer");
  EXPECT_STREQ(GetReasonName(KV_REASON_NONE), "");
}

// ---------------------------------------------------------------------------
// The exported rules
// ---------------------------------------------------------------------------
class Rules : public ::testing::Test {
 protected:
  // The stream is a temporary, so the file is flushed and closed before the path is returned.
  // Binary mode keeps the control bytes and line ends as given.
  std::string File(const std::string& name, const std::string& data) {
    const std::string path = dir_.Join(name);
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  kvtest::TempDir dir_{"outcome-rules"};
};

// A frame runs from byte 02 to byte 03, and only line ends may stand between or after frames. The
// literals are split because a hex escape takes in every hex digit that follows: "\x02A" would be
// read as one character.
TEST_F(Rules, AFormFileIsWhollyASequenceOfFrames) {
  const struct {
    const char* name;
    std::string data;
    int frames;
  } cases[] = {
      {"frames",
       std::string("\x02"
                   "A\x03\x02"
                   "B\x03"),
       1},
      {"lines",
       std::string("\x02"
                   "A\x03\r\n\x02"
                   "B\x03\n"),
       1},
      {"text-first",
       std::string("x\x02"
                   "A\x03"),
       0},
      {"unclosed",
       std::string("\x02"
                   "A\x03\x02"
                   "B"),
       0},
      {"binary",
       std::string("\x7f"
                   "ELF\x02 junk \x03 more"),
       0},
      {"empty", std::string(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(IsFormFrameFile(File(c.name, c.data).c_str()), c.frames) << c.name;
  // Clearing errno first makes sure that ENOENT comes from this call. -1 keeps a file that cannot
  // be opened apart from 0, a readable file that is not made of frames.
  errno = 0;
  EXPECT_EQ(IsFormFrameFile(dir_.Join("missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Without an option the file decides: frames go by FORMIX, anything else by XMODEM. A protocol
// named in the options, in any case and among other words, overrides the file. KV705 lacks XMODEM,
// so both the blob and an explicit Xmodem are refused there.
TEST_F(Rules, TheKv715ProtocolChoice) {
  const std::string form = File("form.dat",
                                "\x02"
                                "F\x03");
  // This starts like a frame and contains a closing byte, but the tail behind it means that the
  // file is not wholly frames.
  const std::string blob = File("blob.bin", "\x02 binary \x03 tail");
  const struct {
    int model;
    std::string file;
    const char* options;
    int reason;
    const char* protocol;
  } cases[] = {
      {KV_MODEL_KV715, form, "", KV_REASON_NONE, KV_PROTOCOL_FORMIX},
      {KV_MODEL_KV715, blob, "", KV_REASON_NONE, KV_PROTOCOL_XMODEM},
      {KV_MODEL_KV715, blob, "formix", KV_REASON_NONE, KV_PROTOCOL_FORMIX},
      {KV_MODEL_KV715, form, "OVERWRITE Xmodem", KV_REASON_NONE, KV_PROTOCOL_XMODEM},
      {KV_MODEL_KV705, form, "", KV_REASON_NONE, KV_PROTOCOL_FORMIX},
      {KV_MODEL_KV705, blob, "", KV_REASON_NOT_SUPPORTED, ""},
      {KV_MODEL_KV705, form, "Xmodem", KV_REASON_NOT_SUPPORTED, ""},
      {KV_MODEL_KV715, dir_.Join("missing"), "", KV_REASON_PC_FILE, ""},
      {KV_MODEL_KV510, form, "", KV_REASON_NOT_SUPPORTED, ""},
  };
  for (const auto& c : cases) {
    // The buffer starts with "x", so the refused cases prove that the function empties it.
    char protocol[32] = "x";
    EXPECT_EQ(ChooseKV715Protocol(c.model, c.file.c_str(), c.options, protocol), c.reason) << c.file << c.options;
    EXPECT_STREQ(protocol, c.protocol) << c.file << " " << c.options;
  }
}

// The character after the colon is dropped whatever it is: "ECHO:Xtight" shows "tight", and of two
// blanks one remains. Leading blanks, the case of the keyword and the line end do not matter. A
// bare "ECHO:" succeeds with an empty text.
TEST(RuleText, EchoShowsFromTheSecondCharacterAfterTheColon) {
  const struct {
    const char* statement;
    int ok;
    const char* shown;
  } cases[] = {
      {"ECHO:Xtight", 1, "tight"},
      {"ECHO: hello", 1, "hello"},
      {"  echo:  two\r\n", 1, " two"},
      {"ECHO:", 1, ""},
      {"ECHOX", 0, ""},
      {"FILE: a", 0, ""},
  };
  for (const auto& c : cases) {
    char out[64] = "";
    EXPECT_EQ(GetBatchEchoText(c.statement, out, sizeof out), c.ok) << c.statement;
    if (c.ok) {
      EXPECT_STREQ(out, c.shown) << c.statement;
    }
  }
  char tiny[3];
  // "longer" needs 7 bytes with its terminator and tiny has 3; the call reports 0 instead of a
  // shortened text.
  EXPECT_EQ(GetBatchEchoText("ECHO: longer", tiny, sizeof tiny), 0);
}

TEST(RuleText, PortableNamesByFamily) {
  EXPECT_EQ(IsPortableFileName(KV_MODEL_KV510, "ORDERS.DAT"), 1);
  // The part before the dot has 11 characters, while ORDERS above has 6.
  EXPECT_EQ(IsPortableFileName(KV_MODEL_KV510, "TOOLONGNAME.DAT"), 0);
  EXPECT_EQ(IsPortableFileName(KV_MODEL_KV610, "DATA\\ORDERS.DAT"), 1);
  EXPECT_EQ(IsPortableFileName(KV_MODEL_WINCE, "\\My Documents\\orders 2024.csv"), 1);
  EXPECT_EQ(IsPortableFileName(KV_MODEL_WINCE, "\\bad|name"), 0);
  // Model 0 accepts this path with its folder, blanks and long name, although KV510 refuses the
  // same string below.
  EXPECT_EQ(IsPortableFileName(0, "My Documents\\orders 2024.csv"), 1);
  EXPECT_EQ(IsPortableFileName(KV_MODEL_KV510, "My Documents\\orders 2024.csv"), 0);
  EXPECT_EQ(PortableHasFolders(KV_MODEL_KV610), 1);
  EXPECT_EQ(PortableHasFolders(KV_MODEL_KV510), 0);
}

// The "A::\" prefix is dropped on upload. A target ending in a slash gets the portable's file
// name, any other target is itself the file name. KV715 adds .TXT only where the extension is
// missing, and on download it turns the name into capitals; KV510 does neither.
TEST(RuleText, TheNamesATransferWrites) {
  char out[260];
  // out is not initialised, so the test must stop here if nothing was written.
  ASSERT_EQ(GetUploadDestination(KV_MODEL_KV715, "A::\\INVENTRY", "/pc/", out, sizeof out), 1);
  EXPECT_STREQ(out, "/pc/INVENTRY.TXT");
  ASSERT_EQ(GetUploadDestination(KV_MODEL_KV715, "A::\\INVENTRY", "/pc/stock", out, sizeof out), 1);
  EXPECT_STREQ(out, "/pc/stock.TXT");
  ASSERT_EQ(GetUploadDestination(KV_MODEL_KV715, "A::\\INV.DAT", "/pc/", out, sizeof out), 1);
  EXPECT_STREQ(out, "/pc/INV.DAT");
  ASSERT_EQ(GetUploadDestination(KV_MODEL_KV510, "A::\\INVENTRY", "/pc/", out, sizeof out), 1);
  EXPECT_STREQ(out, "/pc/INVENTRY");
  ASSERT_EQ(GetDownloadDestination(KV_MODEL_KV715, "/pc/plain.bin", "A::\\", out, sizeof out), 1);
  EXPECT_STREQ(out, "A::\\PLAIN.BIN");
  ASSERT_EQ(GetDownloadDestination(KV_MODEL_KV510, "/pc/plain.bin", "A::\\", out, sizeof out), 1);
  EXPECT_STREQ(out, "A::\\plain.bin");
  char small[8];
  // "/pc/INVENTRY" needs 13 bytes with its terminator and small has 8, so the call fails.
  EXPECT_EQ(GetUploadDestination(KV_MODEL_KV510, "A::\\INVENTRY", "/pc/", small, sizeof small), 0);
}

}  // namespace
