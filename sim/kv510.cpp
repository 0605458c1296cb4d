// The KV510 family's portable (with the QB250 and the WinCE devices): the
// packet commands, file transfers in both directions, polling, directory
// listings in the three reply syntaxes, disks, identity and line settings.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <system_error>

#include "device.h"

namespace kvsim {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The cast to unsigned char is needed because toupper is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string ToText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// DOS wildcard match, case ignored; "*.*" matches every name.
bool WildMatch(const std::string& pat, const std::string& name) {
  // These patterns are settled early because a dot is otherwise matched literally: "*.*" would
  // miss a name without a dot.
  if (pat.empty() || pat == "*.*" || pat == "*") return true;
  // star is the place of the last '*' seen and mark the first name position not yet given to it;
  // together they are all that is needed to go back.
  size_t p = 0, n = 0, star = std::string::npos, mark = 0;
  auto eq = [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
  };
  while (n < name.size()) {
    // '?' stands for exactly one character, so it never matches past the end of a name.
    if (p < pat.size() && (pat[p] == '?' || eq(pat[p], name[n]))) {
      ++p;
      ++n;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string::npos) {
      // On a mismatch the last '*' takes one character more and matching resumes behind it. For
      // "A*B" and "AXBYB" the first B matches, the pattern is then used up at Y, and the star
      // grows until the final B ends both.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // The name is used up here; whatever remains of the pattern after trailing stars means no match.
  return p == pat.size();
}

// Local time to the minute, as the listings show it; empty when the file cannot be examined.
std::string FileDate(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "";
  struct tm tm {};
  localtime_r(&st.st_mtime, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M", &tm);
  return buf;
}

uint64_t UsedBytes(const std::string& root) {
  uint64_t total = 0;
  std::error_code ec;
  if (root.empty()) return 0;
  // The error_code forms keep file system errors from throwing. An error ends the walk with the
  // total so far, and a directory that cannot be opened counts as 0.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2)) total += it->file_size(e2);
  }
  return total;
}

// 0 stands for an unknown code, which SetComm refuses.
uint32_t BaudOfCode(char c) {
  switch (c) {
    case '0': return 110;
    case '1': return 150;
    case '2': return 300;
    case '3': return 600;
    case '4': return 1200;
    case '5': return 2400;
    case '6': return 4800;
    case '7': return 9600;
    case '8': return 19200;
    case '9': return 38400;
    case 'A': return 57600;
    default: return 0;
  }
}

// Splits `items` into replies of at most `limit` bytes; every reply but the
// last ends with the continuation mark '\'.
std::deque<std::string> Chunk(const std::vector<std::string>& items, const std::string& sep, size_t limit) {
  // Items are kept whole, so a cut falls between two names or records. With limit 16 and separator
  // ",", the names AAAA.TXT, BB.TXT and C.TXT give a first reply of 15 bytes plus the mark and a
  // second reply of C.TXT.
  std::deque<std::string> chunks;
  std::string cur;
  size_t count = 0;
  for (const auto& it : items) {
    std::string add = (count && !sep.empty() ? sep : "") + it;
    // The extra 1 keeps room for the continuation mark, as it is not yet known whether more items
    // follow.
    if (count && cur.size() + add.size() + 1 > limit) {
      chunks.push_back(cur + "\\");
      cur.clear();
      count = 0;
      // The item now opens a new reply, so it goes in without the separator.
      add = it;
    }
    cur += add;
    ++count;
  }
  // No items give an empty queue, which the callers use to tell that there is nothing to list.
  if (count) chunks.push_back(cur);
  return chunks;
}

std::string Quote(const Bytes& data) { return "\"" + Printable(data) + "\""; }

}  // namespace

// One simulated portable of this family. Feed passes bytes to the parser and each finished frame
// goes to OnFrame, which logs it and then answers through Poll, OnEcho or Command. Between calls
// the object keeps the current transfer, the rest of a listing and the place in the poll queue; at
// most one of download_ and upload_ is active.
class Kv510Device : public Device {
 public:
  // model_ is set first because SetConfig falls back on it. SetConfig rebuilds the poll queue only
  // on a difference from the old cfg_, so LoadPolls is called outright for settings that equal the
  // defaults.
  Kv510Device(const Config& cfg, int model) : model_(model) {
    SetConfig(cfg);
    LoadPolls();
    // Taken from the configuration only here, so a later SetConfig does not undo an ID the host
    // stored with <SETID>.
    portable_id_ = cfg.portable_id;
    listen_ = cfg.baud;
  }

  void SetConfig(const Config& cfg) override {
    // Must be compared before cfg_ is overwritten. Reloading starts the polling again at the first
    // record, which an unrelated change should not cause.
    const bool polls_changed = cfg.poll_records != cfg_.poll_records || cfg.poll_end_mark != cfg_.poll_end_mark;
    cfg_ = cfg;
    // An unknown model name leaves the device with the model it had.
    model_ = ModelId(cfg.model) ? ModelId(cfg.model) : model_;
    if (polls_changed) LoadPolls();
  }

  // Cuts the configured records into packets and starts again at the first, dropping any wait for
  // an acknowledgement.
  void LoadPolls() {
    {
      poll_packets_.clear();
      for (const auto& r : cfg_.poll_records) {
        // An empty record becomes an empty packet, which Poll answers with a single EOT. The loop
        // below adds nothing for it.
        if (r.empty()) poll_packets_.emplace_back();
        // A record of 2500 bytes becomes packets of 1024, 1024 and 452 bytes.
        for (size_t i = 0; i < r.size(); i += kPollPacketMax)
          poll_packets_.push_back(ToBytes(r.substr(i, kPollPacketMax)));
      }
      // The end mark is a packet of its own and must be acknowledged like the others.
      if (cfg_.poll_end_mark) poll_packets_.push_back(Bytes{kSUB});
      poll_next_ = 0;
      poll_pending_ = false;
    }
  }

  void FillStatus(Status& s) const override {
    s.portable_id = portable_id_;
    s.clock = clock_;
    s.last_run = last_run_;
  }

  // One call may carry part of a frame or several frames; the parser keeps an unfinished one until
  // the next call. The time is noted for the time-out in Tick.
  void Feed(const uint8_t* p, size_t n, Output& out) override {
    last_byte_ = Clock::now();
    HostFrame f;
    for (size_t i = 0; i < n; ++i)
      if (parser_.Feed(p[i], f)) OnFrame(f, out);
  }

  void Tick(Output& out) override {
    HostFrame f;
    // Expire comes last so that it is reached only for a partial frame after enough silence. The
    // dropped frame is logged as bad and gets no reply.
    if (parser_.InFrame() && Clock::now() - last_byte_ > std::chrono::milliseconds(cfg_.frame_timeout_ms) &&
        parser_.Expire(f))
      out.Host(f.raw, "bad frame: " + f.error, true);
  }

 private:
  static constexpr size_t kPollPacketMax = 1024;

  bool IsKv610() const { return model_ == 161; }
  bool IsWinCE() const { return IsWinCEModel(model_); }
  std::string Title() const { return cfg_.title.empty() ? DefaultTitle(model_) : cfg_.title; }

  void Reply(Output& out, const std::string& code, const Bytes& data, const std::string& summary) {
    out.Reply(BuildReply(code, data), "reply " + code + (summary.empty() ? "" : " " + summary));
  }
  // The status goes out as one raw byte in front of the text, not as a digit. A file of 1234 bytes
  // in RAM gives byte 0 followed by "1234".
  void Status(Output& out, const std::string& code, uint8_t status, const std::string& text = "") {
    Bytes d;
    d.reserve(text.size() + 1);
    d.push_back(status);
    d.insert(d.end(), text.begin(), text.end());
    Reply(out, code, d, std::to_string(status) + (text.empty() ? "" : " " + text));
  }
  void Ack(Output& out) { out.Reply(Bytes{kACK}, "ack"); }
  // The reason appears only in the summary; the host gets the bare NAK byte.
  void Nak(Output& out, const std::string& why = "") {
    out.Reply(Bytes{kNAK}, why.empty() ? "nak" : "nak (" + why + ")");
  }
  // Unlike Nak, this sends the text to the host.
  void Nak2(Output& out, const std::string& text) { out.Reply(BuildNak2(text), "nak2 " + text); }

  // The host's frame is logged before anything is answered, which keeps the items in line order
  // and lets Data find its own frame at the end of the list.
  void OnFrame(const HostFrame& f, Output& out) {
    const uint8_t own = static_cast<uint8_t>(cfg_.address);
    switch (f.kind) {
      case HostFrame::kBad:
        out.Host(f.raw, "bad frame: " + f.error + (f.code.empty() ? "" : " (" + f.code + ")"), true);
        // A data packet that failed its check is refused so the host resends it.
        if (f.code == "Y" && (download_.active || upload_.active)) {
          // During a download a NAK is enough. During an upload the bad frame was a request, so
          // the pending packet is sent again as for 'N'. Other bad frames get no answer.
          if (download_.active)
            Nak(out, "bad packet");
          else
            UploadRequest(f, 'N', out);
        }
        return;
      case HostFrame::kAck:
      case HostFrame::kNak:
        out.Host(f.raw, f.kind == HostFrame::kAck ? "ack" : "nak");
        // These bytes carry no command, so what they acknowledge depends on the state that OnEcho
        // looks at.
        OnEcho(f.kind == HostFrame::kAck, out);
        return;
      case HostFrame::kAutoSeek:
      case HostFrame::kWinCESeek: {
        const bool wince = f.kind == HostFrame::kWinCESeek;
        out.Host(f.raw, wince ? "autoseek wince" : std::string("autoseek ") + static_cast<char>(f.address));
        // Other models stay silent to the WinCE form. The address test on the next line applies
        // only to the ordinary form.
        if (wince && !IsWinCE()) return;
        if (!wince && cfg_.multipoint && f.address != own) return;
        // The WinCE form is answered with the report even when seek_report is off.
        const bool report = cfg_.seek_report || wince;
        char buf[48];
        std::snprintf(buf, sizeof buf, "report %c %d", cfg_.address, SeekReportByte(model_));
        out.Reply(BuildSeekReport(own, SeekReportByte(model_), report), report ? buf : "seek answer");
        return;
      }
      case HostFrame::kPoll:
        out.Host(f.raw, std::string("poll ") + static_cast<char>(f.address));
        if (cfg_.multipoint && f.address != own) return;
        Poll(out);
        return;
      case HostFrame::kCommand: break;
    }
    std::string summary = "cmd " + f.code;
    // Data packets are logged by size, as their content could fill the log.
    if (f.code == "Y")
      summary += " " + std::to_string(f.data.size()) + " bytes";
    else if (!f.data.empty())
      summary += " " + Quote(f.data);
    if (f.rom) summary += " /ROM";
    if (f.crc) summary += " crc";
    // Returns before any state changes, so traffic for another portable does not disturb a listing
    // or a repeated close.
    if (cfg_.multipoint && f.address != own) {
      out.Host(f.raw, summary + " (not for me)");
      return;
    }
    out.Host(f.raw, summary);
    // Any other command ends a listing under way; the next request then starts afresh.
    if (f.code != "D" && f.code != "<DIR>") listing_.clear();
    // Only a close that directly follows a stored one may count as its repeat, so every other
    // command clears the mark before Command runs.
    if (f.code != "Z") last_closed_ = false;
    // Cleared ahead of the command and filled in after it, so a NAK repeats only the reply to the
    // latest command, and only if that was <DIR>.
    last_dir_reply_.clear();
    Command(f, out);
    if (f.code == "<DIR>" && !out.items.empty() && !out.items.back().from_host)
      last_dir_reply_ = out.items.back().bytes;
  }

  // The first matching state claims the byte: a checksum upload, then a poll packet, then a
  // directory reply. In the CRC form the host's next request acknowledges instead, so that upload
  // is passed over here.
  void OnEcho(bool ack, Output& out) {
    if (upload_.active && !upload_.crc && upload_.pending >= 0) {
      if (ack) {
        // Saved first because the upload is reset below. The end packet has 0 pending bytes, so
        // offset stays put and the upload counts as complete. A NAK changes nothing; the next
        // request repeats the packet.
        const bool was_end = upload_.pending_end;
        upload_.offset += static_cast<size_t>(upload_.pending);
        upload_.pending = -1;
        if (was_end) {
          upload_ = Upload{};
          ++uploads;
        }
      }
      return;
    }
    // Only an ACK moves on; after a NAK the next poll sends the same packet.
    if (poll_pending_) {
      if (ack) {
        poll_pending_ = false;
        ++poll_next_;
      }
      return;
    }
    // A host that missed a directory reply asks for it again with a NAK.
    if (!ack && !last_dir_reply_.empty()) out.Reply(last_dir_reply_, "reply <DIR> again");
  }

  // A command that needs another model fails its test and falls through to "Unknown command" at
  // the end, so a new one must be added above that line.
  void Command(const HostFrame& f, Output& out) {
    const std::string& c = f.code;
    const std::string text = ToText(f.data);
    if (c == "v") return Reply(out, "v", ToBytes(Title()), "\"" + Title() + "\"");
    if (c == "J") return FileLength(text, f.rom, out);
    if (c == "G") return FreeSpace(out);
    if (c == "<GFSS>" && IsWinCE()) {
      return Reply(out, c, ToBytes(std::to_string(cfg_.free_kb)), std::to_string(cfg_.free_kb));
    }
    if (c == "L") return StartDownload(text, out);
    if (c == "Y") return Data(f, out);
    if (c == "Z") return CloseDownload(text, out);
    // Gives up a download without storing anything. It is acknowledged even when none is active,
    // and data packets go back to the checksum form.
    if (c == "z") {
      download_ = Download{};
      parser_.SetCrcData(false);
      return Ack(out);
    }
    if (c == "U") return StartUpload(text, out);
    if (c == "y") {
      upload_ = Upload{};
      parser_.SetCrcData(false);
      return Ack(out);
    }
    if (c == "E") return Delete(text, out);
    if (c == "X") return Run(text, out);
    if (c == "D") return ListKv510(f.rom, out);
    if (c == "<DIR>" && (IsKv610() || IsWinCE())) return ListRecords(text, out);
    if (c == "<DISK>" && IsKv610()) return Disks(text, out);
    if (c == "<MKDIR>" || c == "<RMDIR>") return MakeRemoveDir(c == "<MKDIR>", text, out);
    if (c == "<GETID>" && IsWinCE()) {
      Bytes d = ToBytes(Title());
      d.push_back(kSOH);
      d.insert(d.end(), portable_id_.begin(), portable_id_.end());
      return Reply(out, c, d, "\"" + Title() + "\" id \"" + portable_id_ + "\"");
    }
    if (c == "<SETID>" && IsWinCE()) {
      // A longer ID is cut to 48 bytes and still acknowledged.
      portable_id_ = text.substr(0, 48);
      return Ack(out);
    }
    if (c == "T") {
      std::string info = cfg_.info_text.empty() ? ModelName(model_) + " MAIN V1.00" : cfg_.info_text;
      return Reply(out, "T", ToBytes(info), "\"" + info + "\"");
    }
    if (c == "C") return SetComm(text, out);
    if (c == "M") return SetTime(text, out);
    if (c == "<PAUSE>") return Ack(out);
    Nak2(out, "Unknown command");
  }

  // ---- files -------------------------------------------------------------

  void FileLength(const std::string& name, bool rom, Output& out) {
    std::error_code ec;
    auto ram = rom ? std::nullopt : ResolvePortablePath(cfg_.disk_dir, name, true);
    if (ram && fs::is_regular_file(*ram, ec)) return Status(out, "J", 0, std::to_string(fs::file_size(*ram, ec)));
    auto in_rom = ResolvePortablePath(cfg_.rom_dir, name, true);
    if (in_rom && fs::is_regular_file(*in_rom, ec))
      return Status(out, "J", 2, std::to_string(fs::file_size(*in_rom, ec)));
    Status(out, "J", 1);
  }

  // Replies with total, used and free space in units of 1024 bytes, ten digits each. With 10 units
  // stored and 4096 free these are 4106, 10 and 4096. Free space stays as configured, so the total
  // grows with the files.
  void FreeSpace(Output& out) {
    const uint64_t used = UsedBytes(cfg_.disk_dir) / 1024;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%010llu%010llu%010llu", static_cast<unsigned long long>(used + cfg_.free_kb),
                  static_cast<unsigned long long>(used), static_cast<unsigned long long>(cfg_.free_kb));
    Reply(out, "G", ToBytes(buf), buf);
  }

  // Transfer parameters: bare ACK, or "protocol,size,text\t,text\t,".
  void Announce(const std::string& code, Output& out) {
    // With protocol 1 and packet size 255 the text below is "1,255,CRC", tab, ",KVSIM", tab and a
    // comma; protocol 0 puts SUM in place of CRC.
    if (cfg_.proto < 0) return Ack(out);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d,%d,%s\t,%s\t,", cfg_.proto, cfg_.packet, cfg_.proto ? "CRC" : "SUM", "KVSIM");
    Reply(out, code, ToBytes(buf), Printable(reinterpret_cast<const uint8_t*>(buf), std::strlen(buf)));
  }

  // A download from the host, gathered in memory until the close command stores it. proto and
  // packet are copies, so a new configuration does not change the rules in mid-transfer.
  struct Download {
    bool active = false;
    fs::path target;
    Bytes data;
    int proto = -1;
    int packet = 255;  // the packet size the host was given
    uint64_t packets = 0;
  };

  void StartDownload(const std::string& name, Output& out) {
    // Starting drops any transfer in either direction, even if the new one is then refused. The
    // flag is cleared so that the first packet is not judged as too soon.
    data_replied_ = false;
    download_ = Download{};
    upload_ = Upload{};
    std::error_code ec;
    // The file itself may be new, but the directories before it must exist.
    auto target = ResolvePortablePath(cfg_.disk_dir, name, false);
    if (!target || fs::is_directory(*target, ec)) return Nak2(out, "Illegal file name");
    download_.active = true;
    download_.target = *target;
    download_.proto = cfg_.proto;
    // A bare ACK tells the host no size, so 255 is assumed.
    download_.packet = cfg_.proto >= 0 ? cfg_.packet : 255;
    // The parser has to know the form before the first data packet arrives.
    parser_.SetCrcData(cfg_.proto > 0);
    Announce("L", out);
  }

  void Data(const HostFrame& f, Output& out) {
    if (!upload_.active && !download_.active) return Nak(out, "no transfer");
    // Counts over the device's whole life, requests of an upload included. nak_data=3 refuses the
    // third packet once; the repeat is number four and passes.
    ++data_packets_;
    if (cfg_.faults.nak_data && data_packets_ == static_cast<uint64_t>(cfg_.faults.nak_data)) return Nak(out, "fault");
    // A slow portable is slow at taking data: a packet that follows the reply
    // to the one before too soon is refused.
    const bool soon = data_replied_ && out.TooSoon(cfg_);
    // Set even if this packet is refused, as the NAK is a reply that the next packet has to wait
    // for as well.
    data_replied_ = true;
    if (soon) return Nak(out, "too soon: " + std::to_string(out.since_reply_ms) + " ms after the reply");
    // In an upload the same command is the host's request, with the request letter as its first
    // byte; no data means 'A'.
    if (upload_.active) return UploadRequest(f, f.data.empty() ? 'A' : static_cast<char>(f.data[0]), out);
    // The portable's packet buffer holds what it announced, no more.
    const size_t budget = static_cast<size_t>(std::max(0, download_.packet - (download_.proto > 0 ? 10 : 6)));
    // For an announced 255 the room is 249 bytes in the checksum form and 245 with CRC. The
    // encoded size is compared, not the number of data bytes.
    if (f.encoded > budget) {
      // The last item is still this packet's own log entry, because nothing has been answered yet.
      out.items.back().bad = true;
      out.items.back().summary += " (too long)";
      return Nak(out, "packet of " + std::to_string(f.encoded) + " bytes, room for " + std::to_string(budget));
    }
    // Reached only after every refusal, so a packet the host sends again is not stored twice.
    download_.data.insert(download_.data.end(), f.data.begin(), f.data.end());
    ++download_.packets;
    Ack(out);
  }

  // Ends a download: compares the byte count, stores the file and acknowledges. A failure discards
  // the data, so the host must start again with "L".
  void CloseDownload(const std::string& count, Output& out) {
    if (!download_.active) {
      // A repeated close of a transfer already stored (its ACK was lost).
      if (last_closed_) return Ack(out);
      return Nak(out, "no transfer");
    }
    parser_.SetCrcData(false);
    // The count is optional and refers to decoded data bytes.
    if (!count.empty() && std::strtoull(count.c_str(), nullptr, 10) != download_.data.size()) {
      download_ = Download{};
      return Nak(out, "byte count mismatch");
    }
    if (!WriteFileAtomically(download_.target, download_.data)) {
      download_ = Download{};
      return Nak2(out, "Write file error");
    }
    download_ = Download{};
    // Set only after the file is written, so a repeated close after a failure gets a NAK.
    last_closed_ = true;
    ++downloads;
    Ack(out);
  }

  // An upload to the host. The bytes from offset on, pending of them, form the packet in flight;
  // -1 means none is in flight and the next request picks a new one.
  struct Upload {
    bool active = false;
    bool crc = false;
    Bytes data;
    size_t offset = 0;         // bytes the host has acknowledged
    int pending = -1;          // bytes of the packet awaiting acknowledgement
    bool pending_end = false;  // the packet awaiting acknowledgement is "Z"
    bool counted = false;      // the end packet went out (CRC form)
    size_t budget = 249;
    uint8_t address = 'A';
  };

  void StartUpload(const std::string& name, Output& out) {
    data_replied_ = false;
    download_ = Download{};
    upload_ = Upload{};
    std::error_code ec;
    auto src = ResolvePortablePath(cfg_.disk_dir, name, true);
    if (!src || !fs::is_regular_file(*src, ec)) return Nak2(out, "File not found");
    // Filled in apart and moved into place when complete, so a failed read leaves no active
    // upload. The whole file is read now, and later changes on disk do not affect the transfer.
    Upload u;
    if (!ReadWholeFile(*src, u.data)) return Nak2(out, "Read file error");
    u.active = true;
    u.crc = cfg_.proto > 0;
    const int size = cfg_.proto >= 0 ? cfg_.packet : 255;
    // A size of 255 leaves 249 bytes, or 245 with CRC. Sizes above 4000 are cut first, so 4096
    // gives 3994 or 3990.
    u.budget = static_cast<size_t>(std::max(1, std::min(size, 4000) - (u.crc ? 10 : 6)));
    upload_ = std::move(u);
    parser_.SetCrcData(upload_.crc);
    Announce("U", out);
  }

  // The host asks for a packet: 'A' acknowledges the previous one, 'N' and
  // 'R' ask for it again. In the checksum form acknowledgement comes as a
  // separate ACK byte, so a request always repeats an unacknowledged packet.
  void UploadRequest(const HostFrame& f, char req, Output& out) {
    Upload& u = upload_;
    u.address = f.address ? f.address : static_cast<uint8_t>(cfg_.address);
    // The first 'A' finds nothing pending and moves nothing. The end packet is left out, so asking
    // again after it repeats it.
    if (u.crc && req == 'A' && u.pending >= 0 && !u.pending_end) {
      u.offset += static_cast<size_t>(u.pending);
      u.pending = -1;
    }
    // With a packet still pending this part is skipped, and the same bytes are sent again from the
    // unchanged offset.
    if (u.pending < 0) {
      // This fault starts the file over instead of ending. An empty file still ends, since offset
      // 0 is already its end.
      if (u.offset >= u.data.size() && cfg_.faults.endless_upload) u.offset = 0;
      if (u.offset >= u.data.size()) {
        u.pending = 0;
        u.pending_end = true;
      } else {
        // Take as many bytes as fit the packet's data budget once escaped.
        size_t enc = 0, take = 0;
        while (u.offset + take < u.data.size()) {
          const uint8_t b = u.data[u.offset + take];
          const size_t w = EscapedSize(b, u.crc);
          // A byte that no longer fits goes whole into the next packet. If each byte took 2
          // places, a budget of 249 would take 124 bytes.
          if (enc + w > u.budget) break;
          enc += w;
          ++take;
        }
        u.pending = static_cast<int>(take);
      }
    }
    if (u.pending_end) {
      // The host gets the file's size as its check; a non-zero end_count_delta makes that number
      // differ from the bytes sent.
      const std::string rr = std::to_string(static_cast<long long>(u.data.size()) + cfg_.faults.end_count_delta);
      Reply(out, "Z", ToBytes(rr), rr);
      // The checksum form is counted in OnEcho, when the end packet is acknowledged. counted keeps
      // a repeated end packet from adding another upload.
      if (u.crc && !u.counted) {
        // No request follows the end packet in the CRC form; a repeated
        // request still gets the end packet again.
        ++uploads;
        u.counted = true;
      }
      return;
    }
    Bytes chunk(u.data.begin() + static_cast<long>(u.offset), u.data.begin() + static_cast<long>(u.offset + u.pending));
    const std::string summary = "reply Y " + std::to_string(chunk.size()) + " bytes" + (u.crc ? " crc" : "");
    out.Reply(u.crc ? BuildCrcReply("Y", chunk, u.address) : BuildReply("Y", chunk), summary);
  }

  // Deletes files in RAM only. Status 1 covers a missing file, a directory and a failed removal
  // alike; 0 means it is gone.
  void Delete(const std::string& name, Output& out) {
    std::error_code ec;
    auto p = ResolvePortablePath(cfg_.disk_dir, name, true);
    if (!p || !fs::is_regular_file(*p, ec) || !fs::remove(*p, ec)) return Status(out, "E", 1);
    Status(out, "E", 0);
  }

  void Run(std::string path, Output& out) {
    // Removes a drive prefix: "A::\PROG.EXE" becomes "PROG.EXE". Whatever drive is named, the file
    // is looked up on the RAM disk.
    if (path.size() >= 4 && path.compare(1, 3, "::\\") == 0) path = path.substr(4);
    std::error_code ec;
    auto p = ResolvePortablePath(cfg_.disk_dir, path, true);
    if (!p || !fs::is_regular_file(*p, ec)) return Status(out, "X", 1);
    // Nothing is executed; the name is only remembered for FillStatus.
    last_run_ = path;
    Status(out, "X", 0);
  }

  void MakeRemoveDir(bool make, const std::string& path, Output& out) {
    std::error_code ec;
    // To remove a directory its whole path must exist; to create one, the last part may be new.
    auto p = ResolvePortablePath(cfg_.disk_dir, path, !make);
    if (!p) return Nak(out, "bad path");
    if (make) {
      if (fs::exists(*p, ec) || !fs::create_directory(*p, ec)) return Nak(out, "cannot create");
    } else {
      // Only an empty directory is removed, so files in it cannot be lost this way.
      if (!fs::is_directory(*p, ec) || !fs::is_empty(*p, ec) || !fs::remove(*p, ec)) return Nak(out, "cannot remove");
    }
    Ack(out);
  }

  // ---- listings ----------------------------------------------------------

  void SendListing(const std::string& code, Output& out) {
    // An empty queue is answered with an empty reply, which tells the host that the listing is
    // over.
    if (listing_.empty()) return Reply(out, code, Bytes{}, "(end)");
    std::string chunk = listing_.front();
    listing_.pop_front();
    Reply(out, code, ToBytes(chunk), "\"" + Printable(ToBytes(chunk)) + "\"");
  }

  // KV510 family: file names separated by ','; one reply per request.
  void ListKv510(bool rom, Output& out) {
    const std::string kind = rom ? "D/ROM" : "D";
    // The first request builds the listing and later ones take the next part. Once the last part
    // is out the queue is empty, so another request starts from the beginning. Switching between
    // RAM and ROM also builds a new one.
    if (listing_kind_ != kind || listing_.empty()) {
      std::vector<std::string> names;
      std::error_code ec;
      const std::string& root = rom ? cfg_.rom_dir : cfg_.disk_dir;
      if (!root.empty())
        for (const auto& e : fs::directory_iterator(root, ec)) {
          std::error_code e2;
          const std::string n = e.path().filename().string();
          // A comma or backslash in a name would read as a separator or continuation mark, so such
          // names are left out, as are directories.
          if (!e.is_regular_file(e2) || n.find_first_of(",\\") != std::string::npos) continue;
          // Names ending in ".kvsim-part" are kept from the host; 11 is the length of that ending.
          if (n.size() > 11 && n.compare(n.size() - 11, 11, ".kvsim-part") == 0) continue;
          names.push_back(Upper(n));
        }
      // The file system gives names in no fixed order; sorting makes the replies repeatable.
      std::sort(names.begin(), names.end());
      listing_ = Chunk(names, ",", static_cast<size_t>(std::max(16, cfg_.dir_chunk)));
      listing_kind_ = kind;
      if (listing_.empty()) return Reply(out, "D", Bytes{}, "(empty)");
    }
    SendListing("D", out);
  }

  // KV-610 ("name,size,AA,date;") and WinCE ("name:size:attr:date|") records.
  void ListRecords(const std::string& request, Output& out) {
    // An empty request asks for the next part. Parts left over from a "D" listing have another
    // syntax and are dropped, so the host gets the end reply instead.
    if (request.empty()) {
      if (listing_kind_ != "<DIR>") listing_.clear();
      return SendListing("<DIR>", out);
    }
    const bool wince = IsWinCE();
    // "\DATA\*.TXT" gives directory "\DATA" and pattern "*.TXT". A request ending in a backslash
    // has an empty pattern, which matches every name.
    const size_t cut = request.find_last_of('\\');
    const std::string dir = cut == std::string::npos ? "" : request.substr(0, cut);
    const std::string pattern = cut == std::string::npos ? request : request.substr(cut + 1);
    std::optional<fs::path> p;
    // No directory, or nothing but backslashes, means the root itself, which ResolvePortablePath
    // would refuse as an empty name.
    if (dir.find_first_not_of('\\') == std::string::npos)
      p = fs::path(cfg_.disk_dir);
    else
      p = ResolvePortablePath(cfg_.disk_dir, dir, true);
    std::vector<std::string> records;
    std::error_code ec;
    // A missing directory is no error; it leaves the records empty and is answered as nothing to
    // list.
    if (p && !cfg_.disk_dir.empty() && fs::is_directory(*p, ec)) {
      std::vector<fs::directory_entry> entries;
      for (const auto& e : fs::directory_iterator(*p, ec)) entries.push_back(e);
      std::sort(entries.begin(), entries.end());
      for (const auto& e : entries) {
        const std::string n = e.path().filename().string();
        // Names holding a mark of the syntax in use are skipped, because the host could not split
        // the record properly.
        if (n.find_first_of(wince ? ":|\\" : ",;\\") != std::string::npos || !WildMatch(pattern, n)) continue;
        if (n.size() > 11 && n.compare(n.size() - 11, 11, ".kvsim-part") == 0) continue;
        std::error_code e2;
        const bool is_dir = e.is_directory(e2);
        const std::string size = is_dir ? "0" : std::to_string(e.file_size(e2));
        if (wince)
          records.push_back(n + ":" + size + ":" + (is_dir ? "10" : "20") + ":" + FileDate(e.path()) + "|");
        else
          records.push_back(n + "," + size + "," + (is_dir ? "10" : "20") + "," + FileDate(e.path()) + ";");
      }
    }
    // No separator is needed, as each record brings its own end mark.
    listing_ = Chunk(records, "", static_cast<size_t>(std::max(32, cfg_.dir_chunk)));
    listing_kind_ = "<DIR>";
    if (listing_.empty()) {
      if (wince) return Reply(out, "<DIR>", ToBytes("*"), "\"*\" (nothing to list)");
      return Reply(out, "<DIR>", Bytes{}, "(empty)");
    }
    SendListing("<DIR>", out);
  }

  // Without configured disks one RAM disk 'A' is made up from the directory's contents. With 10
  // units used and 4096 free its fields are "RAM,4106,4096,0,0".
  std::vector<Disk> DiskList() const {
    if (!cfg_.disks.empty()) return cfg_.disks;
    const uint64_t used = UsedBytes(cfg_.disk_dir) / 1024;
    return {Disk{'A', "RAM," + std::to_string(used + cfg_.free_kb) + "," + std::to_string(cfg_.free_kb) + ",0,0"}};
  }

  void Disks(const std::string& drive, Output& out) {
    const auto disks = DiskList();
    // No drive asks for the letters of all disks; otherwise the first character selects one,
    // whatever its case.
    if (drive.empty()) {
      std::string letters;
      for (const auto& d : disks) letters.push_back(d.letter);
      return Reply(out, "<DISK>", ToBytes(letters), "\"" + letters + "\"");
    }
    for (const auto& d : disks)
      if (std::toupper(static_cast<unsigned char>(d.letter)) == std::toupper(static_cast<unsigned char>(drive[0]))) {
        const std::string line = std::string(1, d.letter) + "," + d.fields;
        return Reply(out, "<DISK>", ToBytes(line), "\"" + line + "\"");
      }
    Nak2(out, "No such disk");
  }

  // ---- settings ------------------------------------------------------------

  void SetComm(const std::string& params, Output& out) {
    const uint32_t rate = params.empty() ? 0 : BaudOfCode(params[0]);
    // Refuses an unknown code, an empty request and a rate above the configured maximum; the
    // current rate stays.
    if (!rate || rate > cfg_.max_baud) return Status(out, "C", 1);
    Status(out, "C", 0);
    listen_ = rate;
    // The change is only requested here and takes effect after the reply is out, so the host still
    // gets its answer at the old rate.
    out.switch_baud = rate;
  }

  void SetTime(const std::string& t, Output& out) {
    // Wants year, month, day, hour, minute and second as 14 digits; anything after them is
    // ignored. The digit test comes first so that stoi cannot throw below.
    bool ok = t.size() >= 14;
    for (size_t i = 0; ok && i < 14; ++i) ok = std::isdigit(static_cast<unsigned char>(t[i]));
    if (ok) {
      const int mon = std::stoi(t.substr(4, 2)), day = std::stoi(t.substr(6, 2));
      const int h = std::stoi(t.substr(8, 2)), mi = std::stoi(t.substr(10, 2)), s = std::stoi(t.substr(12, 2));
      // Each part is checked by itself, so day 31 passes in every month and any year is taken.
      ok = mon >= 1 && mon <= 12 && day >= 1 && day <= 31 && h < 24 && mi < 60 && s < 60;
    }
    if (!ok) return Status(out, "M", 1);
    // Kept as the text received and reported by FillStatus; it does not advance.
    clock_ = t.substr(0, 14);
    Status(out, "M", 0);
  }

  // ---- polling -------------------------------------------------------------

  void Poll(Output& out) {
    // An empty record is used up at once, since the host does not acknowledge an EOT.
    if (!poll_pending_ && poll_next_ < poll_packets_.size() && poll_packets_[poll_next_].empty()) {
      ++poll_next_;  // an empty record: nothing to hand out this time
      out.Reply(Bytes{kEOT}, "eot");
      return;
    }
    // After the last packet every poll gets EOT until the records are loaded again.
    if (poll_next_ >= poll_packets_.size()) return out.Reply(Bytes{kEOT}, "eot");
    // The queue does not move here but in OnEcho, so a host that missed the packet can simply poll
    // again.
    poll_pending_ = true;
    const Bytes& d = poll_packets_[poll_next_];
    out.Reply(BuildPollReply(d), "poll data " + std::to_string(d.size()) + " bytes \"" + Printable(d) + "\"");
  }

  Config cfg_;
  int model_;
  HostParser parser_;
  Clock::time_point last_byte_ = Clock::now();
  std::string portable_id_;
  std::string clock_;
  std::string last_run_;
  uint32_t listen_ = 0;
  Download download_;
  Upload upload_;
  // True from a stored download until the next command other than "Z".
  bool last_closed_ = false;
  Bytes last_dir_reply_;
  uint64_t data_packets_ = 0;
  bool data_replied_ = false;  // the transfer's last reply answered a data packet
  std::deque<std::string> listing_;
  // Tells which command built listing_, so that one listing is not continued by a request for
  // another.
  std::string listing_kind_;
  std::vector<Bytes> poll_packets_;
  // Index of the next packet to hand out; while poll_pending_ is set, that packet was sent but not
  // yet acknowledged.
  size_t poll_next_ = 0;
  bool poll_pending_ = false;
};

std::unique_ptr<Device> MakeKv510Device(const Config& cfg, int model) {
  return std::make_unique<Kv510Device>(cfg, model);
}

}  // namespace kvsim
