// The KV-610 and WinCE portables: their directory records, disks, identity,
// free space by name, directory making and removal, and program info.
#include <cstdlib>

#include "sim_fixture.h"

namespace {

using namespace simtest;

// These tests boot a simulated portable on the fixture's temporary disk, send it commands over the
// raw host line and compare the answers. Listings take two steps: List collects the reply texts
// until one lacks the continuation mark, then Records cuts them into fields, with the separators
// each family uses passed in by the test. Commands answered by one control byte go through Bare,
// the framed ones mostly through Cmd.
class SimFamilies : public SimTest {
 protected:
  // Asks for a listing and follows the continuation mark; returns the
  // replies' texts.
  std::vector<std::string> List(const std::string& request) {
    std::vector<std::string> parts;
    std::string t = Text(Cmd("<DIR>", request).data);
    parts.push_back(t);
    // A trailing backslash means more follows, and a <DIR> without data fetches the next part. The
    // limit of 50 parts keeps a portable that never drops the mark from hanging the test.
    while (!t.empty() && t.back() == '\\' && parts.size() < 50) {
      t = Text(Cmd("<DIR>", "").data);
      parts.push_back(t);
    }
    return parts;
  }

  // Splits records ending with `end` into their fields separated by `sep`.
  static std::vector<std::vector<std::string>> Records(const std::vector<std::string>& parts, char sep, char end) {
    std::vector<std::vector<std::string>> recs;
    for (std::string t : parts) {
      // The mark belongs to the reply, not to a record. Each part is split by itself, so a record
      // has to end in the reply where it began.
      if (!t.empty() && t.back() == '\\') t.pop_back();
      size_t p = 0;
      while (p < t.size()) {
        size_t e = t.find(end, p);
        if (e == std::string::npos) {
          // ADD_FAILURE does not stop the test: the rest of this part is dropped and the next part
          // is still read.
          ADD_FAILURE() << "record without terminator: " << t.substr(p);
          break;
        }
        std::vector<std::string> f;
        std::string rec = t.substr(p, e - p);
        for (size_t q = 0;;) {
          size_t s = rec.find(sep, q);
          // The field is stored before the end check, so the last one is kept and empty ones
          // count: "A,,B" gives "A", "" and "B".
          f.push_back(rec.substr(q, s == std::string::npos ? std::string::npos : s - q));
          if (s == std::string::npos) break;
          q = s + 1;
        }
        recs.push_back(f);
        p = e + 1;
      }
    }
    return recs;
  }
};

TEST_F(SimFamilies, Kv610RecordsWithContinuation) {
  dir.Write("ram/FORMS/B.EXE", std::string(1234, 'b'));
  dir.Write("ram/FORMS/SUB/X.DAT", "x");
  for (int i = 0; i < 8; ++i) dir.Write("ram/FORMS/F" + std::to_string(i) + ".DAT", "ff");
  auto cfg = Cfg("KV-610");
  cfg.dir_chunk = 60;
  Boot(cfg);
  auto parts = List("FORMS\\*.*");
  ASSERT_GT(parts.size(), 1u) << "the listing must need more than one reply";
  // List also stops at its limit, so this shows that the listing really ended.
  EXPECT_NE(parts.back().back(), '\\');
  auto recs = Records(parts, ',', ';');
  // Eight F files, B.EXE and SUB make ten; X.DAT inside SUB must not be listed.
  ASSERT_EQ(recs.size(), 10u);
  int dirs = 0;
  for (const auto& r : recs) {
    ASSERT_EQ(r.size(), 4u);
    const int attr = std::stoi(r[2], nullptr, 16);
    if (r[0] == "SUB") {
      EXPECT_TRUE(attr & 0x10);
      ++dirs;
    } else {
      EXPECT_FALSE(attr & 0x10) << r[0];
    }
    if (r[0] == "B.EXE") {
      EXPECT_EQ(r[1], "1234");
    }
  }
  EXPECT_EQ(dirs, 1);
  EXPECT_EQ(Records(List("FORMS\\*.EXE"), ',', ';').size(), 1u);
  EXPECT_TRUE(Cmd("<DIR>", "NONE\\*.*").data.empty());
}

TEST_F(SimFamilies, Kv610Disks) {
  auto cfg = Cfg("KV-610");
  cfg.disks = {{'C', "FLASH,1024,512,0,FAT"}, {'D', "CARD,2048,2000,0,FAT"}};
  Boot(cfg);
  EXPECT_EQ(Text(Cmd("<DISK>").data), "CD");
  // The letter is accepted in lower case, and the answer carries it in upper case.
  EXPECT_EQ(Text(Cmd("<DISK>", "c").data), "C,FLASH,1024,512,0,FAT");
  EXPECT_EQ(Text(Cmd("<DISK>", "D").data), "D,CARD,2048,2000,0,FAT");
  EXPECT_EQ(host.Exchange(hostline::Packet("<DISK>", B("X")))[2], 0x95);
}

TEST_F(SimFamilies, WinCERecordsAndNothingToList) {
  dir.Write("ram/Temp/Card/x.txt", "x");
  dir.Write("ram/Temp/report.txt", "12345");
  std::filesystem::create_directories(dir.Sub("ram/Empty"));
  Boot(Cfg("WinCE"));
  auto recs = Records(List("\\Temp\\*.*"), ':', '|');
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0][0], "Card");
  EXPECT_TRUE(std::stoi(recs[0][2], nullptr, 16) & 0x10);
  EXPECT_EQ(recs[1][0], "report.txt");
  EXPECT_EQ(recs[1][1], "5");
  EXPECT_EQ(Text(Cmd("<DIR>", "\\Empty\\*.*").data), "*");
  // A host that lost the reply sends NAK and gets the same reply again.
  const Bytes again = host.Exchange(B({0x15}));
  EXPECT_EQ(Text(Decode(again).data), "*") << Hex(again);
}

TEST_F(SimFamilies, WinCEIdentityAndFreeSpace) {
  auto cfg = Cfg("WinCE");
  cfg.title = "DockRun 2.0";
  cfg.free_kb = 777;
  Boot(cfg);
  // Until <SETID> stores an identity, nothing follows the 01 byte after the title.
  EXPECT_EQ(Cmd("<GETID>").data, Cat(B("DockRun 2.0"), B({0x01})));
  const std::string id = "{0f8fad5b-d9cb-469f-a165-70867728950e}";
  EXPECT_EQ(Bare("<SETID>", id), B({0x06}));
  EXPECT_EQ(Cmd("<GETID>").data, Cat(B("DockRun 2.0"), Cat(B({0x01}), B(id))));
  EXPECT_EQ(sim->GetStatus().portable_id, id);
  EXPECT_EQ(Text(Cmd("<GFSS>", "\\Temp\\A.TXT").data), "777");
}

TEST_F(SimFamilies, MakeAndRemoveDirectories) {
  dir.Write("ram/FORMS/OLD/X.DAT", "x");
  Boot(Cfg("KV-610"));
  struct Case {
    const char* code;
    const char* path;
    int answer;
  };
  // The order matters, as all cases share one disk: the first makes FORMS\NEW, the sixth removes
  // it, and so the seventh is refused. FORMS\OLD still holds X.DAT and must stay.
  const Case cases[] = {
      {"<MKDIR>", "FORMS\\NEW", 0x06}, {"<MKDIR>", "\\FORMS\\NEW", 0x15}, {"<MKDIR>", "NONE\\NEW", 0x15},
      {"<MKDIR>", "..\\OUT", 0x15},    {"<RMDIR>", "FORMS\\OLD", 0x15},   {"<RMDIR>", "FORMS\\NEW", 0x06},
      {"<RMDIR>", "FORMS\\NEW", 0x15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.path);
    EXPECT_EQ(Bare(c.code, c.path), B({c.answer}));
  }
  EXPECT_TRUE(dir.Exists("ram/FORMS/OLD/X.DAT"));
  EXPECT_FALSE(dir.Exists("ram/FORMS/NEW"));
  // Seen from ram, ..\OUT would lie beside it, hence the look in the temporary directory itself.
  EXPECT_FALSE(dir.Exists("OUT"));
}

TEST_F(SimFamilies, ProgramInfoCarriesAVersionLine) {
  auto cfg = Cfg("KV-310");
  Boot(cfg);
  const std::string info = Text(Cmd("T").data);
  ASSERT_NE(info.find(' '), std::string::npos);
  EXPECT_EQ(info.substr(0, 6), "KV-310");
  cfg.info_text = "MAIN.EXE V3.01";
  // The running simulator takes the new text without another Boot.
  sim->SetConfig(cfg);
  EXPECT_EQ(Text(Cmd("T").data), "MAIN.EXE V3.01");
}

}  // namespace
