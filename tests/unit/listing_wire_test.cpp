// Directory listings against a portable played byte by byte over a
// pseudo-terminal: the replies of each family's syntax, continuation packets,
// malformed entries and records, and the second attempt of the listing task.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "engine/operations.h"
#include "families/common/listing.h"
#include "platform/support.h"
#include "support/library_env.h"
#include "support/listing_line.h"
#include "support/tempdir.h"

namespace {

using kvtest::LineChannel;
using kvtest::LineNote;
using kvtest::ReplyFrame;
using kvtest::ScriptedPortable;

// A portable that answers each command from queues of reply data kept per
// command code ("D" and "D/ROM" apart); an empty queue answers the fallback.
// "J" answers every name from a table of lengths (status 1 for names not in
// it) and "G" with a free space of 42.
struct Replies {
  std::mutex m;
  std::map<std::string, std::deque<std::string>> queue;  // code -> raw frames
  std::map<std::string, std::string> fallback;           // code -> raw frame
  std::map<std::string, unsigned long> lengths;          // J: name -> length

  // Queues one framed reply per item, so two items answer two successive requests. The frame
  // carries the code without the pass suffix: "D/ROM" is cut to "D", and a key without a slash
  // such as "<DIR>" is used whole.
  void Data(const std::string& key, std::initializer_list<std::string> data) {
    std::lock_guard<std::mutex> lock(m);
    for (const auto& d : data) queue[key].push_back(ReplyFrame(key.substr(0, key.find('/')), d));
  }
  // Queues the bytes as they are, for answers that are no reply frame, such as a lone NAK.
  void Raw(const std::string& key, const std::string& frame) {
    std::lock_guard<std::mutex> lock(m);
    queue[key].push_back(frame);
  }
  // The portable answers on its own thread: everything it reads is set under
  // the lock.
  void Lengths(std::map<std::string, unsigned long> table) {
    std::lock_guard<std::mutex> lock(m);
    lengths = std::move(table);
  }
  void Fallback(const std::string& key, const std::string& frame) {
    std::lock_guard<std::mutex> lock(m);
    fallback[key] = frame;
  }

  // Called on the portable's thread for each frame it receives. "J" and "G" are answered from
  // fixed rules; other codes take the next queued reply, then the fallback, then an empty reply
  // with the same code.
  std::string Answer(const std::string& frame) {
    std::string code, data;
    kvtest::ParseHostFrame(frame, &code, &data);
    if (code.empty()) return "";
    std::lock_guard<std::mutex> lock(m);
    // The size is checked first, because size() - 4 would wrap around for shorter data and
    // compare() would throw.
    const bool rom = data.size() >= 4 && data.compare(data.size() - 4, 4, "/ROM") == 0;
    if (code == "J") {
      // The suffix is cut before the lookup, so the table holds plain names: "BOOT.EXE/ROM" is
      // found as "BOOT.EXE".
      std::string name = rom ? data.substr(0, data.size() - 4) : data;
      auto it = lengths.find(name);
      if (it == lengths.end()) return ReplyFrame("J", std::string(1, '\x01'));
      // A status byte followed by the length in decimal, so A.TXT with 10 gives a zero byte and
      // "10". The byte is built with a count because a literal starting with NUL would make an
      // empty string.
      return ReplyFrame("J", std::string(1, rom ? '\x02' : '\x00') + std::to_string(it->second));
    }
    if (code == "G") return ReplyFrame("G", "00000000" + std::string("0042"));
    const std::string key = code + (rom ? "/ROM" : "");
    // The index operator creates an empty queue for a key not seen before, so a test need not
    // prepare the codes it does not care about.
    auto& q = queue[key];
    if (!q.empty()) {
      std::string r = q.front();
      q.pop_front();
      return r;
    }
    auto f = fallback.find(key);
    // An empty reply reads as a directory without files, which the tests of passes and of the
    // second attempt rely on.
    return f != fallback.end() ? f->second : ReplyFrame(code, "");
  }
};

class ListingWire : public kvtest::LibraryTest {
 protected:
  // Connects a channel of the given model to a new scripted portable. The portable comes first, as
  // the channel needs the path of its end of the terminal. Tests that loop over cases call this
  // again after resetting line and then peer.
  void Start(int model, const char* path = "A::\\") {
    peer = std::make_unique<ScriptedPortable>([this](const std::string& f) { return replies.Answer(f); });
    line = std::make_unique<LineChannel>(peer->SlavePath(), model, path);
    ASSERT_TRUE(line->Open());
    snprintf(line->ch()->szPortable, sizeof line->ch()->szPortable, "%s", path);
    // A recognisable value that must come back in the blocks sent to the host.
    line->Task().lCallerValue = 4242;
  }
  void TearDown() override {
    // The channel is closed before the portable it talks to goes away, and both before the library
    // environment.
    line.reset();
    peer.reset();
    kvtest::LibraryTest::TearDown();
  }

  // Codes of what reached the host, in order (line activity left out).
  std::vector<int> Codes() {
    std::vector<int> codes;
    // The notes stay recorded after pumping, so a test can check the order of codes first and then
    // ask for the texts.
    for (const LineNote& n : line->Pump())
      if (n.code < 3210 || n.code == KVN_DIR_CHAIN) codes.push_back(n.code);
    return codes;
  }
  // The (code, data) of every command the portable got.
  std::vector<std::pair<std::string, std::string>> Commands(const std::string& only = "") {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& f : peer->Frames()) {
      std::string code, data;
      kvtest::ParseHostFrame(f, &code, &data);
      if (!code.empty() && (only.empty() || code == only)) out.emplace_back(code, data);
    }
    return out;
  }

  // Declared before the portable, whose answer function refers to it, so that it is destroyed
  // after it.
  Replies replies;
  std::unique_ptr<ScriptedPortable> peer;
  std::unique_ptr<LineChannel> line;
};

// Listing messages only, in order.
std::vector<int> ListingCodes(const std::vector<int>& codes) {
  // Leaves out errors, reports and status texts, so that the expected sequences hold only the
  // messages that make up a listing.
  std::vector<int> out;
  for (int c : codes)
    if (c != KVN_ERROR && c != KVN_REPORT && c != KVN_STATUS && c != KVN_STATUS0 && c != KVN_STATUS1) out.push_back(c);
  return out;
}

TEST_F(ListingWire, KV510ContinuationPacketsAndTheRomPass) {
  Start(KV_MODEL_KV510);
  // The trailing backslash of the first reply asks for another packet, and the second one, without
  // it, ends the pass. The leading backslash is dropped and does not become part of the name.
  replies.Data("D", {"\\A.TXT,B.TXT\\", "X.TXT"});
  replies.Data("D/ROM", {"\\BOOT.EXE"});
  // Includes an empty file, which must be listed like the others, and a length that does not fit
  // into 16 bits.
  replies.Lengths({{"A.TXT", 10}, {"B.TXT", 0}, {"X.TXT", 65536}, {"BOOT.EXE", 7}});
  EXPECT_EQ(_GetPortableDirKV510(line->ch()), 1);

  // 111 opens the RAM pass and 112 the ROM pass; the files of each pass follow its own message,
  // and the free space comes last.
  EXPECT_EQ(ListingCodes(Codes()), (std::vector<int>{KVN_DIR_109, KVN_DIR_111, KVN_DIR_105, KVN_DIR_105, KVN_DIR_105,
                                                     KVN_DIR_112, KVN_DIR_105, KVN_DISK_LINE}));
  EXPECT_EQ(line->Texts(KVN_DIR_105),
            (std::vector<std::string>{"A.TXT\t10\t", "B.TXT\t0\t", "X.TXT\t65536\t", "BOOT.EXE\t7\t"}));
  EXPECT_EQ(line->Texts(KVN_DISK_LINE), (std::vector<std::string>{"*\t\t42\t\t\t\t"}));
  // One request per reply: two in the RAM pass, one (with /ROM) in the ROM pass.
  EXPECT_EQ(Commands("D"), (std::vector<std::pair<std::string, std::string>>{{"D", ""}, {"D", ""}, {"D", "/ROM"}}));
  // Lengths of the ROM pass are asked with the ROM suffix.
  EXPECT_EQ(Commands("J").back(), (std::pair<std::string, std::string>{"J", "BOOT.EXE/ROM"}));
  // Synchronous blocks carry code 0, the channel and the host's value.
  for (const LineNote& n : line->Notes(KVN_DIR_105)) {
    EXPECT_EQ(n.blockCode, 0u);
    EXPECT_EQ(n.blockChannel, reinterpret_cast<intptr_t>(line->ch()));
    EXPECT_EQ(n.blockUser, 4242);
  }
}

TEST_F(ListingWire, KV510BadEntriesAreReportedAndSkipped) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> files;
    std::vector<std::string> reports;
  };
  // The names are checked one by one, so a bad entry costs only itself and the listing still
  // succeeds. GONE.TXT passes as a name but is missing from the table of lengths, so the portable
  // answers its length request with status 1.
  const Case cases[] = {
      {"empty entry", "A.TXT,,B.TXT", {"A.TXT\t1\t", "B.TXT\t1\t"}, {"* ERROR in directory structure"}},
      {"names that are no file names",
       "A.TXT,.PROFILE,LONGFILENAME.TXT,\\SUB",
       {"A.TXT\t1\t"},
       {"* ERROR in directory, file name is \".PROFILE\"", "* ERROR in directory, file name is \"LONGFILENAME.TXT\"",
        "* ERROR in directory, file name is \"\\SUB\""}},
      {"length never readable",
       "A.TXT,GONE.TXT",
       {"A.TXT\t1\t"},
       {"* ERROR in file length, file name is \"GONE.TXT\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(KV_MODEL_KV310);  // one pass
    replies.Data("D", {c.reply});
    replies.Lengths({{"A.TXT", 1}, {"B.TXT", 1}});
    EXPECT_EQ(_GetPortableDirKV510(line->ch()), 1);
    EXPECT_EQ(line->Texts(KVN_DIR_105), c.files);
    EXPECT_EQ(line->Texts(KVN_REPORT), c.reports);
    // Only the line and the portable are renewed. The replies object is kept: its queued reply has
    // been used up by the one request, and Lengths replaces the whole table.
    line.reset();
    peer.reset();
  }
  // The length of a missing file was asked twice.
  Start(KV_MODEL_KV310);
  replies.Data("D", {"GONE.TXT"});
  _GetPortableDirKV510(line->ch());
  // The table left by the loop has no GONE.TXT, so the first request fails, the second one too,
  // and no third is made.
  EXPECT_EQ(Commands("J").size(), 2u);
}

TEST_F(ListingWire, KV510EmptyEntryIsLogged) {
  Start(KV_MODEL_KV310);
  CAppLogfile log(home().Join("line.log").c_str());
  line->ch()->pLog = &log;
  replies.Data("D", {"A.TXT,,B.TXT"});
  _GetPortableDirKV510(line->ch());
  // Without the flush, lines still in the buffer would be missing from the file that is read next.
  log._flush();
  EXPECT_NE(kvtest::ReadFile(log.GetFileName()).find("*** empty entry in dir return\n"), std::string::npos);
  // The log is local to this test while the channel is closed only in TearDown, so the pointer
  // must be cleared before the log goes.
  line->ch()->pLog = nullptr;
}

TEST_F(ListingWire, KV510PassesPerModelAndTheEmptyDirectory) {
  struct Case {
    int model;
    int passes;
  };
  for (const Case& c : {Case{KV_MODEL_KV310, 1}, Case{KV_MODEL_LX380, 1}, Case{KV_MODEL_NM250, 1},
                        Case{KV_MODEL_KV410, 2}, Case{KV_MODEL_POWERKV510, 2}}) {
    SCOPED_TRACE(c.model);
    Start(c.model);
    EXPECT_EQ(_GetPortableDirKV510(line->ch()), 1);
    std::vector<int> expected{KVN_DIR_109, KVN_DIR_111};
    if (c.passes == 2) expected.push_back(KVN_DIR_112);
    // Comes once, after the last pass, and not once for each empty pass.
    expected.push_back(KVN_DIR_106);  // no file in any pass
    expected.push_back(KVN_DISK_LINE);
    EXPECT_EQ(ListingCodes(Codes()), expected);
    EXPECT_EQ(Commands("D").size(), static_cast<size_t>(c.passes));
    line.reset();
    peer.reset();
  }
}

TEST_F(ListingWire, KV510RefusalEndsTheListingAtOnce) {
  Start(KV_MODEL_KV510);
  // The trailing backslash makes the listing ask again, so the refusal meets a pass that already
  // holds A.TXT.
  replies.Data("D", {"A.TXT\\"});
  replies.Raw("D", "\x15");  // NAK to the continuation request
  replies.Lengths({{"A.TXT", 3}});
  EXPECT_EQ(_GetPortableDirKV510(line->ch()), 0);
  // Nothing of the pass is delivered, and neither 106 nor the free space.
  EXPECT_EQ(ListingCodes(Codes()), (std::vector<int>{KVN_DIR_109, KVN_DIR_111}));
  EXPECT_TRUE(Commands("G").empty());
}

TEST_F(ListingWire, ListingTaskTriesTwiceThenFails) {
  struct Case {
    const char* name;
    int model;
    int naks;  // refusals before the portable answers
    int result;
    int beginnings;  // 109 messages
  };
  const Case cases[] = {
      {"second attempt succeeds", KV_MODEL_KV310, 1, 1, 2},
      {"both attempts fail", KV_MODEL_KV310, 2, 0, 2},
      {"model without routine", KV_FAM_WCE810, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.model);
    // Each refusal uses up one attempt. With one queued, the second attempt finds the queue empty,
    // gets an empty directory and succeeds; with two, both attempts fail.
    for (int i = 0; i < c.naks; ++i) replies.Raw("D", "\x15");
    snprintf(line->Task().szFirstName, sizeof line->Task().szFirstName, "%s", "A::\\");
    snprintf(line->Task().szName, sizeof line->Task().szName, "%s", "get portable directory");
    EXPECT_EQ(GetPortableDirTask(line->ch()), c.result);
    EXPECT_EQ(line->ch()->bTaskOk, c.result);
    int beginnings = 0;
    for (int code : Codes()) beginnings += code == KVN_DIR_109;
    EXPECT_EQ(beginnings, c.beginnings);
    const auto errors = line->Texts(KVN_ERROR);
    if (c.result) {
      EXPECT_TRUE(errors.empty());
    } else {
      // A single text even after two failed attempts: the failure is told for the task as a whole.
      EXPECT_EQ(errors, (std::vector<std::string>{"Retrieve directory failed!"}));
    }
    if (c.beginnings == 0) {
      EXPECT_TRUE(Commands().empty());
    }
    line.reset();
    peer.reset();
  }
}

TEST_F(ListingWire, KV610RecordsAndContinuation) {
  Start(KV_MODEL_KV610, "A::\\FORMS\\");
  // Each record is four fields separated by commas and closed by ";". The third field tells SUB,
  // with 10, as a directory, while 20 and 00 are files. The backslash at the end of the first
  // reply asks for the second.
  replies.Data("<DIR>", {"B.EXE,1234,20,XY;SUB,0,10,;\\", "A.DAT,5,00,Q;"});
  EXPECT_EQ(_GetPortableDirKV610(line->ch()), 1);
  EXPECT_EQ(ListingCodes(Codes()), (std::vector<int>{KVN_DIR_109, KVN_DIR_104, KVN_DIR_105, KVN_DIR_105}));
  EXPECT_EQ(line->Texts(KVN_DIR_104), (std::vector<std::string>{"SUB"}));
  // Files in sorted order, after the directories.
  EXPECT_EQ(line->Texts(KVN_DIR_105), (std::vector<std::string>{"A.DAT\t5\tQ\t", "B.EXE\t1234\tXY\t"}));
  EXPECT_EQ(Commands("<DIR>"),
            (std::vector<std::pair<std::string, std::string>>{{"<DIR>", "FORMS\\*.*"}, {"<DIR>", ""}}));
}

TEST_F(ListingWire, KV610EndsOnIncompleteRecordsAndBareBackslash) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"record without ';'", "A.DAT,5,00,Q;B.EXE,1234,20,XY\\", {"A.DAT\t5\tQ\t"}},
      {"text without separators after a record", "A.DAT,5,00,Q;junk", {"A.DAT\t5\tQ\t"}},
      {"a single backslash", "\\", {}},
      {"no reply data", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(KV_MODEL_KV610, "A::\\D\\");
    replies.Data("<DIR>", {c.reply});
    replies.Fallback("<DIR>", ReplyFrame("<DIR>", "Z.DAT,1,00,x;"));  // must never be asked for
    // An incomplete record ends the listing without failing it, and the files before it are kept.
    // In the first case this even overrides the trailing backslash, so no second request goes out.
    EXPECT_EQ(_GetPortableDirKV610(line->ch()), 1);
    EXPECT_EQ(line->Texts(KVN_DIR_105), c.files);
    EXPECT_EQ(Commands("<DIR>").size(), 1u);
    line.reset();
    peer.reset();
  }
}

TEST_F(ListingWire, WCE810PostsOneChain) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    int result;
    std::vector<std::pair<int, std::string>> chain;
    size_t requests;
  };
  // Fields are separated by ":" and records closed by "|". Directories come first and each group
  // is sorted, so Card precedes Temp although it was received after it. Unlike the KV610 routine,
  // a single backslash asks for more here, and an incomplete record makes the listing fail.
  const Case cases[] = {
      {"directories by either bit, files sorted",
       {"\\Temp:0:10:x|Card:0:100:y|b.txt:5:20:d|a.txt:7:0:e|"},
       1,
       {{KVN_DIR_104, "Card"}, {KVN_DIR_104, "Temp"}, {KVN_DIR_105, "a.txt\t7\te\t"}, {KVN_DIR_105, "b.txt\t5\td\t"}},
       1},
      {"nothing to list", {"*"}, 1, {}, 1},
      {"a single backslash asks for more", {"\\", "f:1:20:z|"}, 1, {{KVN_DIR_105, "f\t1\tz\t"}}, 2},
      {"continuation", {"f:1:20:z|\\", "g:2:20:z|"}, 1, {{KVN_DIR_105, "f\t1\tz\t"}, {KVN_DIR_105, "g\t2\tz\t"}}, 2},
      {"record without terminator", {"f:1:20:z|a:b:20:z"}, 0, {}, 1},
      {"record without fields", {"f:1:20:z|junk"}, 0, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(KV_MODEL_WINCE, "A::\\Temp\\");
    for (const auto& r : c.replies) replies.Data("<DIR>", {r});
    EXPECT_EQ(_GetPortableDirWCE810(line->ch()), c.result);
    const auto chains = line->Notes(KVN_DIR_CHAIN);
    // Exactly one chain is expected in every case, also for an empty or failed listing, so the
    // host always learns the outcome. The assertion protects the index below.
    ASSERT_EQ(chains.size(), 1u);
    EXPECT_EQ(chains[0].blockCode, static_cast<uint32_t>(KVN_DIR_CHAIN));
    // In this block the field carries the result of the listing, not the channel as in the KV510
    // blocks.
    EXPECT_EQ(chains[0].blockChannel, c.result);
    EXPECT_EQ(chains[0].blockUser, 4242);
    // After a failure the chain is empty: the good record "f" that came before the broken one is
    // not delivered.
    EXPECT_EQ(chains[0].chain, c.chain);
    const auto dirs = Commands("<DIR>");
    EXPECT_EQ(dirs.size(), c.requests);
    if (!dirs.empty()) {
      // The first request names the directory without its drive prefix and adds the pattern; a
      // continuation request carries no data.
      EXPECT_EQ(dirs[0].second, "\\Temp\\*.*");
    }
    if (dirs.size() > 1) {
      EXPECT_EQ(dirs[1].second, "");
    }
    line.reset();
    peer.reset();
  }
}

// A NUL byte inside a name cannot reach the host as text: that entry is
// reported as a bad name, and the entries after it are still listed.
TEST_F(ListingWire, NulInANameSpoilsOnlyThatEntry) {
  using namespace std::string_literals;
  // The report spells the NUL out as the four characters \x00, since the byte itself would cut the
  // text short.
  const std::string report = "* ERROR in directory, file name is \"B\\x00D.TXT\"";
  Start(KV_MODEL_KV310);
  // The s suffix keeps the whole length; as a plain literal the reply would end at the NUL, after
  // "B".
  replies.Data("D", {"A.TXT,B\0D.TXT,C.TXT"s});
  replies.Lengths({{"A.TXT", 1}, {"C.TXT", 3}});
  EXPECT_EQ(_GetPortableDirKV510(line->ch()), 1);
  EXPECT_EQ(line->Texts(KVN_DIR_105), (std::vector<std::string>{"A.TXT\t1\t", "C.TXT\t3\t"}));
  EXPECT_EQ(line->Texts(KVN_REPORT), (std::vector<std::string>{report}));
  line.reset();
  peer.reset();

  Start(KV_MODEL_KV610, "A::\\D\\");
  replies.Data("<DIR>", {"A.DAT,5,00,Q;B\0D.TXT,1,00,r;C.DAT,7,00,s;"s});
  EXPECT_EQ(_GetPortableDirKV610(line->ch()), 1);
  EXPECT_EQ(line->Texts(KVN_DIR_105), (std::vector<std::string>{"A.DAT\t5\tQ\t", "C.DAT\t7\ts\t"}));
  EXPECT_EQ(line->Texts(KVN_REPORT), (std::vector<std::string>{report}));
  line.reset();
  peer.reset();

  Start(KV_MODEL_WINCE, "A::\\Temp\\");
  replies.Data("<DIR>", {"B\0D.TXT:1:20:z|c:2:20:y|"s});
  // The result is still 1: a bad name only drops its own entry, whereas a record without its
  // terminator fails the listing.
  EXPECT_EQ(_GetPortableDirWCE810(line->ch()), 1);
  const auto chains = line->Notes(KVN_DIR_CHAIN);
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0].chain, (std::vector<std::pair<int, std::string>>{{KVN_DIR_105, "c\t2\ty\t"}}));
  EXPECT_EQ(line->Texts(KVN_REPORT), (std::vector<std::string>{report}));
}

TEST_F(ListingWire, KV7x5ListsTheRecordedForms) {
  const char* section = "Current Portable Forms\\KV7x5";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> values;
    std::vector<std::string> files;
    const char* removed;  // value that must be gone afterwards
  };
  // Values are read from "1" upwards until one is missing or empty. The gap at "3" keeps LATE out,
  // and an empty "1" hides ROP and is itself deleted.
  const Case cases[] = {
      {"two forms", {{"1", "MAIN"}, {"2", "ROP"}, {"4", "LATE"}}, {"MAIN\t", "ROP\t"}, nullptr},
      {"first value empty", {{"1", ""}, {"2", "ROP"}}, {}, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before wrote, as its "4" would otherwise still be there.
    theReg->DeleteValue(section, "1");
    theReg->DeleteValue(section, "2");
    theReg->DeleteValue(section, "4");
    for (const auto& [k, v] : c.values) theReg->WriteString(section, k, v);
    // The channel is never opened: this listing comes from the stored settings alone and needs no
    // portable.
    LineChannel unconnected("/nonexistent", KV_MODEL_KV715);
    EXPECT_EQ(_GetPortableDirKV7x5(unconnected.ch()), 1);
    std::vector<int> expected{KVN_DIR_109, KVN_DIR_111};
    // One file message per expected form. The codes are compared unfiltered here, so this also
    // shows that no ROM pass, no 106 and no free space follow, even with an empty list.
    expected.insert(expected.end(), c.files.size(), KVN_DIR_105);
    std::vector<int> codes;
    for (const LineNote& n : unconnected.Pump()) codes.push_back(n.code);
    EXPECT_EQ(codes, expected);
    EXPECT_EQ(unconnected.Texts(KVN_DIR_105), c.files);
    if (c.removed) {
      // The default comes back only when the value is absent; a value that is merely empty would
      // give an empty text.
      EXPECT_EQ(theReg->GetString(section, c.removed, "<gone>"), "<gone>");
    }
  }
}

TEST_F(ListingWire, RefreshTaskSendsItsOwnRecord) {
  LineChannel unconnected("/nonexistent", KV_MODEL_KV510);
  TAG_CMUTASK& task = unconnected.Task();
  task.nCode = KVN_REFRESH_HOST_DIR;
  task.lCallerValue = 99;
  EXPECT_EQ(RefreshDirTask(unconnected.ch()), 1);
  EXPECT_EQ(unconnected.ch()->bTaskOk, 1);
  const auto notes = unconnected.Notes(KVN_REFRESH_HOST_DIR);
  ASSERT_EQ(notes.size(), 1u);
  // The message carries the address of the channel's own task record and not of a copy, so that
  // record must stay in place until the host has handled it.
  EXPECT_EQ(notes[0].lParam, reinterpret_cast<LPARAM>(&task));
}

}  // namespace
