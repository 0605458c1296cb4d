// The KV510 family's portable seen from a raw host line: identification,
// file queries, both transfer directions in both frame forms, polling,
// delete and run, the directory listing and the line settings.
#include <cstdlib>

#include "sim_fixture.h"

namespace {

using namespace simtest;

// Boots an in-process simulator for each scenario, talks to it as a host through the
// pseudo-terminal and compares the exact reply bytes with the protocol's rules. Framed answers go
// through Cmd, which decodes them; single control bytes go through Bare or a raw Exchange.
// Transfers are conversations with state: L or U opens one, Y packets carry the data, Z closes it,
// and lower-case z or y cancels it. Results are checked on the temporary disk and in the
// simulator's counters and status as well as on the line.
class SimKv510 : public SimTest {};

TEST_F(SimKv510, AutoSeekReportsAddressAndModel) {
  struct Case {
    const char* model;
    char address;
    bool wince_frame;
    int report;
  };
  const Case cases[] = {
      {"KV-510", 'A', false, 0x97}, {"KV-430", 'C', false, 43}, {"XRM-3300G", '3', false, 34},
      {"NM-250", 'A', false, 250},  {"WinCE", 'A', true, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto cfg = Cfg(c.model);
    cfg.address = c.address;
    Boot(cfg);
    // The WinCE row needs its own two-byte request. The other rows all seek address 'A', yet the
    // portables at 'C' and '3' answer too and report their own address, because multipoint is not
    // set here.
    Bytes req = c.wince_frame ? B({0x07, 0xAA}) : hostline::SeekFrame('A');
    EXPECT_EQ(host.Exchange(req), B({0x02, 0x07, c.address, c.report, 0x03}));
    // Closes the line and stops the simulator so that the next row can boot another model. The
    // fixture runs the same TearDown once more after the last row.
    TearDown();
  }
}

TEST_F(SimKv510, MultipointPortableAnswersOnlyItsAddress) {
  auto cfg = Cfg();
  cfg.address = 'C';
  cfg.multipoint = true;
  // Without the report the seek answer shrinks to the bare 02 03 pair, with no address or model
  // byte between them.
  cfg.seek_report = false;
  Boot(cfg);
  EXPECT_TRUE(host.Exchange(hostline::SeekFrame('A'), 300).empty());
  EXPECT_TRUE(host.Exchange(hostline::Packet("v", {}, 'B'), 300).empty());
  EXPECT_EQ(host.Exchange(hostline::SeekFrame('C')), B({0x02, 0x03}));
  // Cmd builds its packets from this fixture field. Left at 'A', the title request would meet the
  // same silence as the two exchanges above.
  address = 'C';
  EXPECT_EQ(Text(Cmd("v").data), "KV-510 V2.10");
}

TEST_F(SimKv510, TitleAndUnknownCommand) {
  auto cfg = Cfg("Power KV-510");
  Boot(cfg);
  Reply v = Cmd("v");
  EXPECT_EQ(v.code, "v");
  // The title derives from the model name in upper case, so "Power KV-510" comes back as "POWER
  // KV-510".
  EXPECT_EQ(Text(v.data), "POWER KV-510 V2.10");
  EXPECT_EQ(host.Exchange(hostline::Packet("Q")), Cat(B({0x02, 0x1B, 0x95}), Cat(B("Unknown command"), B({0x03}))));
  // WinCE-only commands are unknown to a KV-510.
  EXPECT_EQ(host.Exchange(hostline::Packet("<GETID>"))[2], 0x95);
  cfg.title = "MY TERMINAL";
  // A title set at run time replaces the derived one, version text included, without a restart.
  sim->SetConfig(cfg);
  EXPECT_EQ(Text(Cmd("v").data), "MY TERMINAL");
}

TEST_F(SimKv510, FileLengthInRamAndRom) {
  dir.Write("ram/ORDERS.DAT", std::string(1000, 'x'));
  dir.Write("rom/PROG.EXE", std::string(77, 'p'));
  Boot(Cfg());
  struct Case {
    const char* name;
    bool rom;
    int status;
    const char* length;
  };
  // The status byte tells where the file was found: 0 in RAM, 2 in ROM, 1 nowhere. A plain query
  // falls back to ROM, so PROG.EXE gives 2 with or without the flag, while a ROM query does not
  // look in RAM and ORDERS.DAT gives 1. The lower-case row shows that case does not matter.
  const Case cases[] = {
      {"ORDERS.DAT", false, 0, "1000"}, {"orders.dat", false, 0, "1000"}, {"PROG.EXE", false, 2, "77"},
      {"PROG.EXE", true, 2, "77"},      {"ORDERS.DAT", true, 1, ""},      {"NONE.DAT", false, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.rom ? " /ROM" : ""));
    Reply r = Cmd("J", c.name, c.rom);
    EXPECT_EQ(r.code, "J");
    ASSERT_FALSE(r.data.empty());
    EXPECT_EQ(r.data[0], c.status);
    // The length follows the status byte as decimal text and is empty when the file was not found.
    EXPECT_EQ(Text(Bytes(r.data.begin() + 1, r.data.end())), c.length);
  }
}

TEST_F(SimKv510, FreeSpaceIsInTheLastThirdOfTheReply) {
  auto cfg = Cfg();
  cfg.free_kb = 12345;
  dir.Write("ram/BIG.DAT", std::string(4096, 'b'));
  Boot(cfg);
  Reply g = Cmd("G");
  ASSERT_EQ(g.code, "G");
  const std::string t = Text(g.data);
  // The reply is read by position: its text is cut into three equal parts, and strtoul skips any
  // leading blanks in a part. The middle part gives the used space in kilobytes, so the 4096 bytes
  // of BIG.DAT read as 4.
  EXPECT_EQ(std::strtoul(t.c_str() + (2 * t.size()) / 3, nullptr, 10), 12345u);
  EXPECT_EQ(std::strtoul(t.substr(t.size() / 3, t.size() / 3).c_str(), nullptr, 10), 4u);  // used
}

// All 256 byte values, so that every escape rule is exercised.
std::string AllBytes(size_t n) {
  std::string s;
  // Since 7 is odd, stepping by 7 modulo 256 visits each value once in 256 steps: 3, 10, 17 and so
  // on. A caller needs n of at least 256 to get them all.
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
  return s;
}

// In this form L is answered by a lone ACK instead of a framed reply with the transfer's
// parameters. The 700 bytes go out as seven packets of 100, each acknowledged before the next is
// sent.
TEST_F(SimKv510, DownloadChecksumFormWithBareAck) {
  Boot(Cfg());
  const std::string content = AllBytes(700);
  EXPECT_EQ(Bare("L", "NEW.DAT"), B({0x06}));
  for (size_t off = 0; off < content.size(); off += 100)
    ASSERT_EQ(host.Exchange(hostline::Packet("Y", B(content.substr(off, 100)))), B({0x06}));
  EXPECT_FALSE(dir.Exists("ram/NEW.DAT")) << "the file appears only when it is closed";
  EXPECT_EQ(Bare("Z"), B({0x06}));
  EXPECT_EQ(Ram("NEW.DAT"), content);
  EXPECT_EQ(sim->GetCounters().downloads, 1u);
}

TEST_F(SimKv510, DownloadCrcFormAnnouncesAndChecksTheCount) {
  auto cfg = Cfg("KV-610");
  cfg.proto = 1;
  cfg.packet = 512;
  // Puts a file into DATA so that the folder is there before the download names it.
  dir.Write("ram/DATA/.keep", "");
  Boot(cfg);
  const std::string content = AllBytes(1500);
  Reply l = Cmd("L", "\\DATA\\ORDERS.DAT");
  EXPECT_EQ(l.code, "L");
  int proto = 0, size = 0;
  // The L reply starts with the form and the packet size, here "1,512,". Both numbers must be
  // read, or the two checks below would compare the zeros set above.
  ASSERT_EQ(std::sscanf(Text(l.data).c_str(), "%d,%d,", &proto, &size), 2) << Text(l.data);
  EXPECT_EQ(proto, 1);
  EXPECT_EQ(size, 512);
  // Sends 400, 400, 400 and 300 bytes, each below the packet's limit. Z then states the total of
  // 1500, which the portable compares with what it received.
  for (size_t off = 0; off < content.size(); off += 400)
    ASSERT_EQ(host.Exchange(hostline::CrcPacket("Y", B(content.substr(off, 400)))), B({0x06}));
  EXPECT_EQ(Bare("Z", "1500"), B({0x06}));
  EXPECT_EQ(Ram("DATA/ORDERS.DAT"), content);

  // A close whose count differs from what arrived is refused; nothing is stored.
  Cmd("L", "\\DATA\\SHORT.DAT");
  ASSERT_EQ(host.Exchange(hostline::CrcPacket("Y", B("12345"))), B({0x06}));
  // Five bytes arrived but the close announces six, so it gets a NAK instead of an ACK.
  EXPECT_EQ(Bare("Z", "6"), B({0x15}));
  EXPECT_FALSE(dir.Exists("ram/DATA/SHORT.DAT"));

  // Data beyond the 502 bytes a 512-byte packet holds are refused.
  Cmd("L", "\\DATA\\LONG.DAT");
  EXPECT_EQ(host.Exchange(hostline::CrcPacket("Y", B(std::string(503, 'x')))), B({0x15}));
  // The NAK leaves the transfer open and the refused 503 bytes uncounted, which is why a close
  // with 502 matches.
  EXPECT_EQ(host.Exchange(hostline::CrcPacket("Y", B(std::string(502, 'x')))), B({0x06}));
  EXPECT_EQ(Bare("Z", "502"), B({0x06}));
  EXPECT_EQ(Ram("DATA/LONG.DAT"), std::string(502, 'x'));
}

TEST_F(SimKv510, DamagedDataPacketIsRefusedAndNotStored) {
  auto cfg = Cfg();
  cfg.proto = 1;
  Boot(cfg);
  Cmd("L", "X.DAT");
  Bytes bad = hostline::CrcPacket("Y", B("HELLO"));
  // Flips one bit after the packet's check was computed, so that data and check no longer agree.
  bad[5] ^= 0x20;
  EXPECT_EQ(host.Exchange(bad), B({0x15}));
  EXPECT_EQ(host.Exchange(hostline::CrcPacket("Y", B("HELLO"))), B({0x06}));
  // A count of 5 is accepted because the damaged copy was not added; had it been kept, ten bytes
  // would have arrived.
  EXPECT_EQ(Bare("Z", "5"), B({0x06}));
  EXPECT_EQ(Ram("X.DAT"), "HELLO");
}

TEST_F(SimKv510, CanceledDownloadLeavesNoFile) {
  dir.Write("ram/OLD.DAT", "old");
  Boot(Cfg());
  EXPECT_EQ(Bare("L", "OLD.DAT"), B({0x06}));
  EXPECT_EQ(host.Exchange(hostline::Packet("Y", B("new content"))), B({0x06}));
  EXPECT_EQ(Bare("z"), B({0x06}));
  // Data were already acknowledged for this name, yet the earlier content survives, since a
  // download replaces the file at its close and not before.
  EXPECT_EQ(Ram("OLD.DAT"), "old");
  EXPECT_EQ(Bare("Y", "late"), B({0x15})) << "no transfer is open any more";
  // Names that would leave the disk are refused.
  EXPECT_EQ(host.Exchange(hostline::Packet("L", B("..\\ESCAPE.DAT")))[2], 0x95);
}

// Receives a whole upload in the checksum form, answering NAK to the first
// packet once: the portable must send that packet again.
TEST_F(SimKv510, UploadChecksumForm) {
  const std::string content = AllBytes(1000);
  dir.Write("ram/ORDERS.DAT", content);
  Boot(Cfg());
  EXPECT_EQ(Bare("U", "ORDERS.DAT"), B({0x06}));
  std::string got;
  bool naked = false;
  // The bound ends the test if the portable never sends its Z packet.
  for (int guard = 0; guard < 100; ++guard) {
    const Bytes raw = host.Exchange(hostline::Packet("Y"));
    Reply r = Decode(raw);
    ASSERT_TRUE(r.ok) << Hex(raw);
    if (r.code == "Z") {
      EXPECT_EQ(Text(r.data), "1000");
      // The end packet needs an ACK like a data packet. Nothing comes back for it, so it is
      // written without waiting for a reply.
      ASSERT_TRUE(host.Write(B({0x06})));
      break;
    }
    ASSERT_EQ(r.code, "Y");
    // The data budget of a bare-ACK transfer (249) counts escaped bytes.
    ASSERT_LE(raw.size() - 6, 249u);
    // Every packet but the last must be filled, or the upload would waste line time. The check
    // uses the length on the line because escapes take up room that the decoded size does not
    // show.
    if (got.size() + r.data.size() < content.size()) {
      EXPECT_GE(raw.size() - 6, 248u);
    }
    if (!naked) {
      naked = true;
      ASSERT_TRUE(host.Write(B({0x15})));
      // After the NAK the next Y must bring the same data. Only the first copy is added to the
      // text, so a portable that moved on would fail here and in the final comparison.
      Reply again = Cmd("Y");
      EXPECT_EQ(again.data, r.data);
    }
    got += Text(r.data);
    ASSERT_TRUE(host.Write(B({0x06})));
  }
  EXPECT_EQ(got, content);
  // The upload counts once its end packet is acknowledged; the next command
  // is handled after that ACK.
  EXPECT_EQ(Cmd("v").code, "v");
  EXPECT_EQ(sim->GetCounters().uploads, 1u);
}

TEST_F(SimKv510, UploadCrcFormWithRepeatRequests) {
  const std::string content = AllBytes(600);
  dir.Write("ram/DATA/LOG.TXT", content);
  auto cfg = Cfg("KV-610");
  cfg.proto = 2;
  cfg.packet = 128;
  Boot(cfg);
  Reply u = Cmd("U", "DATA\\LOG.TXT");
  EXPECT_EQ(u.code, "U");
  EXPECT_EQ(Text(u.data).substr(0, 6), "2,128,");
  std::string got;
  Bytes last;
  // In this form the request byte itself carries the answer to the previous packet: A moves on,
  // while R and N both ask for a repeat. No separate ACK or NAK is written.
  const char* script = "ARNA";  // first packet, repeat twice, then on
  for (int i = 0; i < 100; ++i) {
    const char req = i < 4 ? script[i] : 'A';
    Bytes raw = host.Exchange(hostline::CrcPacket("Y", B(std::string(1, req))));
    std::string code;
    Bytes data;
    // The end packet arrives in checksum form although the data packets use the CRC form, so the
    // checksum decoder is tried first and the CRC decoder takes the rest.
    if (Decode(raw).ok && Decode(raw).code == "Z") {
      EXPECT_EQ(Text(Decode(raw).data), "600");
      // A repeat request after the end packet gets the end packet again.
      EXPECT_EQ(Decode(host.Exchange(hostline::CrcPacket("Y", B("R")))).code, "Z");
      break;
    }
    ASSERT_TRUE(hostline::DecodeCrcReply(raw, code, data)) << Hex(raw);
    // A packet of 128 leaves 118 for data, the same ten bytes of overhead that turn 512 into 502
    // for a download.
    ASSERT_LE(data.size(), 118u);
    // Repeated packets are compared but not appended, otherwise the text would hold the first
    // packet three times.
    if (req == 'A') {
      got += Text(data);
    } else {
      EXPECT_EQ(data, last) << "a repeat request gets the same packet";
    }
    last = data;
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(sim->GetCounters().uploads, 1u);
}

TEST_F(SimKv510, UploadOfMissingFileAndCancel) {
  dir.Write("ram/A.DAT", std::string(2000, 'a'));
  Boot(Cfg());
  Bytes nak2 = host.Exchange(hostline::Packet("U", B("NONE.DAT")));
  // Guards the index below, since a silent portable would give an empty reply.
  ASSERT_GE(nak2.size(), 3u);
  EXPECT_EQ(nak2[2], 0x95);
  EXPECT_EQ(Bare("U", "A.DAT"), B({0x06}));
  EXPECT_EQ(Cmd("Y").code, "Y");
  EXPECT_EQ(Bare("y"), B({0x06}));
  EXPECT_EQ(Bare("Y"), B({0x15})) << "the upload is over";
  EXPECT_EQ(Ram("A.DAT"), std::string(2000, 'a'));
}

TEST_F(SimKv510, PollingHandsOutRecordsThenTheEndMark) {
  auto cfg = Cfg();
  cfg.poll_records = {"ABC\n", "", "XYZ"};
  Boot(cfg);
  const Bytes poll = B({0x02, 0xC1});
  // Returns the decoded text, so it has to use EXPECT: a fatal ASSERT needs a function that
  // returns void.
  auto data_of = [](const Bytes& raw) {
    Bytes d;
    EXPECT_TRUE(hostline::DecodeReply(raw, nullptr, d)) << Hex(raw);
    return Text(d);
  };
  EXPECT_EQ(data_of(host.Exchange(poll)), "ABC\n");
  ASSERT_TRUE(host.Write(B({0x15})));
  EXPECT_EQ(data_of(host.Exchange(poll)), "ABC\n") << "a NAK asks for the same packet";
  ASSERT_TRUE(host.Write(B({0x06})));
  // The empty second record is handed out as a lone EOT. The NAK that follows does not repeat it
  // but moves on to "XYZ", unlike a NAK after data.
  EXPECT_EQ(host.Exchange(poll), B({0x04}));
  ASSERT_TRUE(host.Write(B({0x15})));  // the host answers an EOT with NAK
  EXPECT_EQ(data_of(host.Exchange(poll)), "XYZ");
  ASSERT_TRUE(host.Write(B({0x06})));
  // Once the records are used up, a packet holding the single byte 1A marks the end; polls after
  // its ACK get EOT.
  EXPECT_EQ(data_of(host.Exchange(poll)), "\x1A");
  ASSERT_TRUE(host.Write(B({0x06})));
  EXPECT_EQ(host.Exchange(poll), B({0x04}));
}

TEST_F(SimKv510, DeleteAndRunAnswerWithAStatusByte) {
  dir.Write("ram/X.DAT", "x");
  dir.Write("ram/PROG.EXE", "p");
  Boot(Cfg());
  struct Case {
    const char* code;
    const char* name;
    int status;
  };
  // The rows depend on their order: the first E deletes X.DAT, so the second finds nothing and
  // gives 1.
  const Case cases[] = {{"E", "X.DAT", 0}, {"E", "X.DAT", 1}, {"X", "PROG.EXE", 0}, {"X", "NONE.EXE", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.name);
    Reply r = Cmd(c.code, c.name);
    EXPECT_EQ(r.code, c.code);
    ASSERT_EQ(r.data.size(), 1u);
    EXPECT_EQ(r.data[0], c.status);
  }
  EXPECT_FALSE(dir.Exists("ram/X.DAT"));
  // The failed run of NONE.EXE came later but did not replace the last program run.
  EXPECT_EQ(sim->GetStatus().last_run, "PROG.EXE");
}

TEST_F(SimKv510, DirectoryListingWithContinuationAndRomPass) {
  for (int i = 0; i < 30; ++i) dir.Write("ram/FILE" + std::to_string(100 + i) + ".DAT", "x");
  dir.Write("rom/PROG.EXE", "p");
  auto cfg = Cfg();
  // Thirty names of 11 characters and their commas make 359 characters, so the listing cannot fit
  // one reply of 64. Five names take 59 and a sixth would need 71.
  cfg.dir_chunk = 64;
  Boot(cfg);
  std::vector<std::string> names;
  int replies = 0;
  for (bool more = true; more && replies < 50; ++replies) {
    std::string t = Text(Cmd("D").data);
    // A trailing backslash says that more follows, and the next D fetches it. It is removed before
    // the length check and the split.
    more = !t.empty() && t.back() == '\\';
    if (more) t.pop_back();
    ASSERT_LE(t.size(), 64u);
    for (size_t p = 0; !t.empty();) {
      size_t c = t.find(',', p);
      names.push_back(t.substr(p, c - p));
      if (c == std::string::npos) break;
      p = c + 1;
    }
  }
  EXPECT_GT(replies, 1);
  // A name cut in two between replies would raise this count, and so would a ROM file slipping
  // into the RAM listing.
  ASSERT_EQ(names.size(), 30u);
  EXPECT_EQ(names.front(), "FILE100.DAT");
  EXPECT_EQ(Text(Cmd("D", "", true).data), "PROG.EXE");
  // An empty disk answers with an empty reply.
  auto empty = Cfg();
  empty.rom_dir.clear();
  sim->SetConfig(empty);
  EXPECT_TRUE(Cmd("D", "", true).data.empty());
}

TEST_F(SimKv510, AnswersOnlyAtItsLineRate) {
  Boot(Cfg());
  // A pseudo-terminal passes bytes at any speed setting, so the simulator has to compare the rates
  // itself. What arrives at the wrong rate is counted as ignored.
  ASSERT_TRUE(host.SetBaud(19200));
  EXPECT_TRUE(host.Exchange(hostline::Packet("v"), 300).empty());
  ASSERT_TRUE(host.SetBaud(9600));
  EXPECT_EQ(Cmd("v").code, "v");
  EXPECT_GT(sim->GetCounters().ignored_bytes, 0u);
}

TEST_F(SimKv510, SetCommMovesTheLineAndSetTimeChecksTheText) {
  auto cfg = Cfg();
  cfg.max_baud = 38400;
  Boot(cfg);
  Reply refused = Cmd("C", "B18NFMA  d");  // no such rate code
  ASSERT_EQ(refused.data.size(), 1u);
  EXPECT_EQ(refused.data[0], 1);
  EXPECT_EQ(Cmd("C", "718NFMA  d").data, B({0})) << "9600, 8N1 for address A";
  Reply too_fast = Cmd("C", "A18NFMA  d");
  EXPECT_EQ(too_fast.data, B({1})) << "above the highest rate";
  cfg.max_baud = 57600;
  sim->SetConfig(cfg);
  // The first character selects the rate. This request was refused while the limit was 38400 and
  // passes now that the limit equals 57600. Its reply still arrives at the old 9600; the line
  // moves afterwards.
  Reply c = Cmd("C", "A18NFMA  d");  // 57600
  ASSERT_EQ(c.data.size(), 1u);
  EXPECT_EQ(c.data[0], 0);
  EXPECT_TRUE(host.Exchange(hostline::Packet("v"), 300).empty()) << "still at 9600";
  ASSERT_TRUE(host.SetBaud(57600));
  EXPECT_EQ(Cmd("v").code, "v");
  EXPECT_EQ(sim->GetStatus().listen_baud, 57600u);

  EXPECT_EQ(Cmd("M", "20261222173005").data, B({0}));
  // Month 13 is refused, as is a text that is too short, and neither changes the clock set before.
  EXPECT_EQ(Cmd("M", "20261322173005").data, B({1}));
  EXPECT_EQ(Cmd("M", "2026").data, B({1}));
  EXPECT_EQ(sim->GetStatus().clock, "20261222173005");
}

}  // namespace
