// The KV715 family's portable: escape-letter commands ending with CR, the
// form stream with a check byte after every ETX, an XMODEM (checksum)
// receiver, the framed upload and the delete with its reply text.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include "device.h"

namespace kvsim {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kCAN = 0x18;
constexpr uint8_t kGS = 0x1D;  // starts a form name in the form stream

}  // namespace

// A byte-driven state machine: Feed hands each byte to the handler of the current mode, and Tick
// acts on silence. Idle collects a command and either answers it at once or switches to a transfer
// mode; every transfer leaves through Reset, which returns to idle. Progress lives wholly in the
// members, so a command, frame or block may be split over several Feed calls, and one call may
// hold the end of a command and the start of its transfer.
class Kv715Device : public Device {
 public:
  Kv715Device(const Config& cfg, int model) : cfg_(cfg), model_(model) {}

  // An ID outside the KV715 family leaves the model as it was. The transfer state is untouched, so
  // a transfer in progress goes on with its mode and its collected bytes.
  void SetConfig(const Config& cfg) override {
    cfg_ = cfg;
    if (int id = ModelId(cfg.model); IsKv715Model(id)) model_ = id;
  }

  void FillStatus(Status& s) const override { s.forms = forms_; }

  void Feed(const uint8_t* p, size_t n, Output& out) override {
    last_byte_ = Clock::now();
    // Judged once for the whole chunk, before any byte of it can cause a reply. Keep and Xmodem
    // copy the value when a frame or block begins, because a later chunk overwrites it.
    too_soon_ = out.TooSoon(cfg_);
    for (size_t i = 0; i < n; ++i) {
      switch (mode_) {
        case kIdle: Idle(p[i], out); break;
        case kFormix: Formix(p[i], out); break;
        case kXmodem: Xmodem(p[i], out); break;
        case kUploadStart:
        case kUploadEnd: UploadEcho(p[i], out); break;
      }
    }
  }

  void Tick(Output& out) override {
    const auto idle = Clock::now() - last_byte_;
    // A partial block gets one NAK: clearing it makes this test false until new bytes arrive.
    // block_no_ stays, so the host can send the same block again.
    if (mode_ == kXmodem && !block_.empty() && idle > std::chrono::milliseconds(cfg_.frame_timeout_ms)) {
      out.Host(block_, "bad xmodem block: incomplete", true);
      block_.clear();
      out.Reply(Bytes{kNAK}, "nak");
    }
    // While an ENQ is awaited cmd_ still holds the command, so this also covers a host that never
    // sends the ENQ. Both must be cleared, or the next byte would be taken for the missing ENQ.
    if (mode_ == kIdle && !cmd_.empty() && idle > std::chrono::milliseconds(cfg_.frame_timeout_ms)) {
      out.Host(cmd_, "bad command: incomplete", true);
      cmd_.clear();
      awaiting_enq_ = 0;
    }
    // A transfer the host abandoned without its end signal.
    const int abandon = cfg_.abandon_ms ? cfg_.abandon_ms : std::max(3000, 10 * cfg_.frame_timeout_ms);
    // The only timeout for the form stream and the upload. With abandon_ms 0 and a frame timeout
    // of 1000 ms the limit is 10000 ms; a negative abandon_ms passes through unchanged and turns
    // it off.
    if (mode_ != kIdle && abandon > 0 && idle > std::chrono::milliseconds(abandon)) {
      out.Host(Bytes{}, "transfer abandoned by the host", true);
      Reset();
    }
  }

 private:
  // kUploadStart waits for the ACK of our ENQ, kUploadEnd for the ACK of the upload frame.
  enum Mode { kIdle, kFormix, kXmodem, kUploadStart, kUploadEnd };

  // Drops the transfer but not the results: forms_ stays for FillStatus, and data_frames_ keeps
  // counting over later transfers.
  void Reset() {
    mode_ = kIdle;
    stream_.clear();
    frame_.clear();
    block_.clear();
    file_.clear();
    in_frame_ = after_etx_ = prev_nak_ = etx_outside_ = crc_ = false;
    data_replied_ = false;
  }

  std::string Title() const { return cfg_.title.empty() ? DefaultTitle(model_) : cfg_.title; }

  // ---- commands ------------------------------------------------------------

  void Idle(uint8_t b, Output& out) {
    // Set only after a complete D or L command without an argument. The next byte decides its fate
    // and is used up in either case.
    if (awaiting_enq_) {
      cmd_.push_back(b);
      const char which = awaiting_enq_;
      awaiting_enq_ = 0;
      if (b != kENQ) {
        out.Host(cmd_, "bad command: no ENQ", true);
        cmd_.clear();
        return;
      }
      if (which == 'D') {
        out.Host(cmd_, "kv715 formix start");
        Reset();
        mode_ = kFormix;
        out.Reply(Bytes{kACK}, "ack");
      } else if (model_ == 208) {
        out.Host(cmd_, "kv715 xmodem start");
        // Reset must come first: it sets the mode back to idle and clears crc_, which are both set
        // below. crc_ is fixed here, so a configuration changed during the transfer does not alter
        // what the host was asked for.
        Reset();
        mode_ = kXmodem;
        block_no_ = 1;
        crc_ = cfg_.kv715_xmodem_start == 'C';
        out.Reply(Bytes{cfg_.kv715_xmodem_start}, crc_ ? "C (xmodem start, CRC)" : "nak (xmodem start)");
      } else {
        out.Host(cmd_, "kv715 xmodem start (not supported)");
      }
      cmd_.clear();
      return;
    }
    // ESC begins a new command at any point, discarding a partial one without a report.
    if (b == kESC) {
      cmd_.assign(1, b);
      return;
    }
    if (cmd_.empty()) return;  // a lone CR and other bytes outside commands
    cmd_.push_back(b);
    // Bounds a command that never gets its CR. The test precedes the one for CR, so a CR arriving
    // as byte 301 is refused too.
    if (cmd_.size() > 300) {
      out.Host(cmd_, "bad command: too long", true);
      cmd_.clear();
      return;
    }
    if (b != kCR) return;
    const char letter = cmd_.size() > 1 ? static_cast<char>(cmd_[1]) : 0;
    const std::string arg(cmd_.begin() + 2, cmd_.end() - 1);
    if ((letter == 'D' || letter == 'L') && arg.empty()) {
      // cmd_ is kept, so that the ENQ is appended and the transcript shows the command whole.
      awaiting_enq_ = letter;  // the ENQ that completes the command follows
      return;
    }
    Bytes raw = cmd_;
    cmd_.clear();
    // The family keeps its files in one folder: a name with a folder in it
    // names nothing, and a host that sends one is at fault.
    if ((letter == 'X' || letter == 'P') && arg.find_first_of("\\/") != std::string::npos) {
      out.Host(raw,
               std::string("kv715 ") + (letter == 'X' ? "upload" : "delete") + " \"" + arg +
                   "\" (no folders on this portable)",
               true);
      if (letter == 'X') {
        out.Reply(Bytes{kNAK}, "nak (no such file)");
      } else {
        const std::string& text = cfg_.kv715_delete_fail;
        out.Reply(Bytes(text.begin(), text.end()), "text \"" + Printable(Bytes(text.begin(), text.end())) + "\"");
      }
      return;
    }
    if (letter == 'V' && arg.empty()) {
      out.Host(raw, "kv715 title request");
      const std::string t = Title();
      out.Reply(Bytes(t.begin(), t.end()), "title \"" + t + "\"");
    } else if (letter == 'X') {
      out.Host(raw, "kv715 upload \"" + arg + "\"");
      StartUpload(arg, out);
    } else if (letter == 'P') {
      out.Host(raw, "kv715 delete \"" + arg + "\"");
      std::error_code ec;
      auto p = ResolvePortablePath(cfg_.disk_dir, arg, true);
      // The regular-file test comes before the removal because fs::remove would also delete an
      // empty directory. Any failed step selects the failure text.
      const bool ok = p && fs::is_regular_file(*p, ec) && fs::remove(*p, ec);
      const std::string& text = ok ? cfg_.kv715_delete_ok : cfg_.kv715_delete_fail;
      out.Reply(Bytes(text.begin(), text.end()), "text \"" + Printable(Bytes(text.begin(), text.end())) + "\"");
    } else {
      out.Host(raw, "kv715 unknown command", true);
    }
  }

  // ---- form stream ---------------------------------------------------------

  void Formix(uint8_t b, Output& out) {
    // Tested before everything else, since the check byte may have any value: one equal to NAK,
    // EOT or STX must not be read as a signal. Example: STX 'A' ETX gives 02 + 41 + 03 = 46 hex.
    if (after_etx_) {
      // The check byte: the sum of the frame from its STX through its ETX.
      after_etx_ = false;
      // The check byte goes to frame_ for the transcript but not to stream_, so the stored file
      // holds STX, data and ETX without it.
      frame_.push_back(b);
      ++data_frames_;
      // data_frames_ is already incremented, so nak_data 1 refuses the first frame. An injected
      // refusal is answered with NAK but not reported as a bad frame.
      const bool fault =
          (cfg_.faults.nak_data && data_frames_ == static_cast<uint64_t>(cfg_.faults.nak_data)) || frame_too_soon_;
      const bool ok = (sum_ & 0xFF) == b && !fault;
      out.Host(frame_,
               "formix frame " + std::to_string(frame_.size()) + " bytes" + (ok || fault ? "" : " (check byte error)"),
               !ok && !fault);
      frame_.clear();
      data_replied_ = true;
      if (!ok) stream_.resize(frame_start_);  // a refused frame is not kept
      if (ok)
        out.Reply(Bytes{kACK}, "ack");
      else
        out.Reply(Bytes{kNAK}, frame_too_soon_ ? "nak (too soon)" : fault ? "nak (fault)" : "nak");
      frame_too_soon_ = false;
      return;
    }
    if (prev_nak_) {
      // NAK then EOT cancels the stream, in a frame or between frames; a
      // NAK followed by anything else inside a frame was a data byte.
      prev_nak_ = false;
      if (b == kEOT) {
        if (!frame_.empty()) out.Host(frame_, "formix data " + std::to_string(frame_.size()) + " bytes (canceled)");
        out.Host(Bytes{kNAK, kEOT}, "formix cancel");
        Reset();
        return;
      }
      // The held NAK is stored before the current byte to keep the order and the sum right. With
      // NAK NAK EOT in a frame, the first NAK becomes data and the second, followed by EOT,
      // cancels. Between frames a held NAK is dropped.
      if (in_frame_) Keep(kNAK);
    }
    // Inside a frame a bare EOT is data; only between frames does it end the stream. No reply is
    // sent to it.
    if (!in_frame_ && b == kEOT) {
      Bytes raw{kEOT};
      {
        if (!frame_.empty())
          out.Host(frame_,
                   "formix data " + std::to_string(frame_.size()) + " bytes" +
                       (etx_outside_ ? " (ETX outside a frame)" : ""),
                   etx_outside_);
        else if (etx_outside_)
          out.Host(Bytes{}, "formix ETX outside a frame", true);
        forms_ = FormNames(stream_);
        auto target = ResolvePortablePath(cfg_.disk_dir, cfg_.kv715_formix_file, false);
        if (target && WriteFileAtomically(*target, stream_)) ++downloads;
        out.Host(raw, "formix end, " + std::to_string(stream_.size()) + " bytes, " + std::to_string(forms_.size()) +
                          " forms");
      }
      Reset();
      return;
    }
    prev_nak_ = b == kNAK;
    if (prev_nak_) return;
    Keep(b);
  }

  // A byte of the form stream: kept, and summed inside a frame.
  void Keep(uint8_t b) {
    frame_.push_back(b);
    stream_.push_back(b);
    if (b == kSTX) {
      in_frame_ = true;
      // data_replied_ is false until the transfer's first frame is answered, so that first frame
      // is never too soon.
      frame_too_soon_ = too_soon_ && data_replied_;
      sum_ = 0;
      // The index of the STX just stored. Cutting stream_ back to it removes a refused frame and
      // keeps what came before.
      frame_start_ = stream_.size() - 1;
    }
    // Comes after the STX reset and before the ETX test, so both delimiters are part of the sum.
    sum_ += b;
    if (b == kETX && in_frame_) {
      in_frame_ = false;
      after_etx_ = true;
    } else if (b == kETX) {
      etx_outside_ = true;  // the host's fault: told when the stream is ended
    }
  }

  // A name runs from GS to the next zero byte or the end of the data; GS directly before ETX
  // starts none. For GS 'A' 'B' 00 the result is "AB", and i is left on the zero, which the loop
  // then steps over.
  static std::vector<std::string> FormNames(const Bytes& s) {
    std::vector<std::string> names;
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      if (s[i] != kGS || s[i + 1] == kETX) continue;
      std::string n;
      size_t j = i + 1;
      while (j < s.size() && s[j] != 0) n.push_back(static_cast<char>(s[j++]));
      names.push_back(n);
      i = j;
    }
    return names;
  }

  // ---- XMODEM receiver -----------------------------------------------------

  void Xmodem(uint8_t b, Output& out) {
    if (block_.empty()) {
      // EOT and CAN count only where a block would start; within a block they are ordinary data.
      if (b == kEOT || b == kCAN) {
        const bool end = b == kEOT;
        out.Host(Bytes{b}, end ? "xmodem end" : "xmodem cancel");
        if (end && cfg_.kv715_xmodem_end_reply != kACK) {
          // The end refused: the file is not kept.
          out.Reply(Bytes{cfg_.kv715_xmodem_end_reply}, "xmodem end refused");
        } else if (end) {
          auto target = ResolvePortablePath(cfg_.disk_dir, cfg_.kv715_xmodem_file, false);
          if (target && WriteFileAtomically(*target, file_)) ++downloads;
          forms_.assign(1, cfg_.kv715_xmodem_file);
          out.Reply(Bytes{kACK}, "ack");
        }
        Reset();
        return;
      }
      if (b != kSOH) return;
      block_too_soon_ = too_soon_ && data_replied_;
    }
    block_.push_back(b);
    // 132 bytes are SOH, the block number, its complement, 128 data bytes (indexes 3 to 130) and
    // the sum at 131.
    if (block_.size() < 132) return;
    const uint8_t n = block_[1], inv = block_[2];
    unsigned sum = 0;
    for (size_t i = 3; i < 131; ++i) sum += block_[i];
    ++data_frames_;
    const bool fault =
        (cfg_.faults.nak_data && data_frames_ == static_cast<uint64_t>(cfg_.faults.nak_data)) || block_too_soon_;
    std::string summary = "xmodem block " + std::to_string(n);
    data_replied_ = true;
    if (crc_) {
      // A receiver that asked for CRC blocks cannot check a checksum block.
      out.Host(block_, summary + " (checksum block to a CRC receiver)", true);
      out.Reply(Bytes{kNAK}, "nak");
    } else if (static_cast<uint8_t>(n + inv) != 0xFF || (sum & 0xFF) != block_[131] || fault) {
      out.Host(block_, summary + (fault ? "" : " (check error)"), !fault);
      out.Reply(Bytes{kNAK}, block_too_soon_ ? "nak (too soon)" : fault ? "nak (fault)" : "nak");
    } else if (n == block_no_) {
      // All 128 bytes are kept, padding included, so the stored length is a multiple of 128.
      file_.insert(file_.end(), block_.begin() + 3, block_.begin() + 131);
      // Wraps from 255 to 0, in step with the one-byte number in the block.
      ++block_no_;
      out.Host(block_, summary);
      out.Reply(Bytes{kACK}, "ack");
    } else if (static_cast<uint8_t>(n + 1) == block_no_) {
      out.Host(block_, summary + " (repeated)");
      out.Reply(Bytes{kACK}, "ack");
    } else {
      out.Host(block_, summary + " (out of sequence)", true);
      out.Reply(Bytes{kCAN}, "cancel");
      Reset();
      return;
    }
    block_.clear();
  }

  // ---- upload --------------------------------------------------------------

  void StartUpload(const std::string& name, Output& out) {
    std::error_code ec;
    auto p = ResolvePortablePath(cfg_.disk_dir, name, true);
    Bytes data;
    if (p && fs::is_regular_file(*p, ec)) {
      ReadWholeFile(*p, data);
    }
    // The frame ends at the first ETX, so a file holding one cannot travel.
    if (!p || !fs::is_regular_file(*p, ec) || std::find(data.begin(), data.end(), kETX) != data.end()) {
      out.Reply(Bytes{kNAK}, "nak (no such file)");
      return;
    }
    struct stat st {};
    ::stat(p->c_str(), &st);
    struct tm tm {};
    localtime_r(&st.st_mtime, &tm);
    // The header carries the part before the first dot in capitals, cut or padded to exactly 8
    // characters: "orders.dat" becomes "ORDERS" and two spaces, and the extension is not sent.
    std::string base = p->filename().string();
    if (auto dot = base.find('.'); dot != std::string::npos) base = base.substr(0, dot);
    for (auto& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    base.resize(8, ' ');
    char stamp[32];
    // Local modification time, month first. 5 March 2024, 14:07:09 gives 03052024140709 in the
    // long form and 030524140709 in the short one.
    if (cfg_.kv715_long_header)
      std::snprintf(stamp, sizeof stamp, "%02d%02d%04d%02d%02d%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                    tm.tm_hour, tm.tm_min, tm.tm_sec);
    else
      std::snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d%02d%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
                    tm.tm_hour, tm.tm_min, tm.tm_sec);
    Bytes frame;
    frame.reserve(data.size() + 40);
    frame.push_back(kSOH);
    frame.insert(frame.end(), base.begin(), base.end());
    frame.insert(frame.end(), stamp, stamp + std::strlen(stamp));
    frame.push_back(kSTX);
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(kETX);
    // Unlike a form frame, the sum starts at SOH and so covers the header too. Only its low eight
    // bits are sent.
    unsigned sum = 0;
    for (uint8_t c : frame) sum += c;
    frame.push_back(static_cast<uint8_t>(sum));
    // file_ holds the outgoing frame here and the received data in XMODEM mode; the modes exclude
    // each other. A configured frame goes out as it stands, with no check byte added, but the
    // requested file must still exist.
    file_ = cfg_.kv715_upload_frame.empty() ? std::move(frame) : cfg_.kv715_upload_frame;
    mode_ = kUploadStart;
    out.Reply(Bytes{kENQ}, "enq");
  }

  // The first ACK releases the frame, the second the end signal. NAK abandons the upload without
  // resending, XOFF is only logged, and other bytes are ignored.
  void UploadEcho(uint8_t b, Output& out) {
    if (b == kACK) {
      out.Host(Bytes{b}, "ack");
      if (mode_ == kUploadStart) {
        mode_ = kUploadEnd;
        out.Reply(file_, "upload frame " + std::to_string(file_.size()) + " bytes");
      } else {
        const uint8_t end = cfg_.kv715_upload_end;
        out.Reply(Bytes{end}, end == kEOT ? "eot" : "upload end refused");
        // Counted only when the end signal is EOT; a refused end closes the transfer uncounted.
        if (end == kEOT) ++uploads;
        Reset();
      }
    } else if (b == kNAK || b == kXOFF) {
      out.Host(Bytes{b}, b == kNAK ? "nak (upload abandoned)" : "xoff");
      if (b == kNAK) Reset();
    }
  }

  Config cfg_;
  int model_;
  Mode mode_ = kIdle;
  Clock::time_point last_byte_ = Clock::now();
  Bytes cmd_;
  char awaiting_enq_ = 0;
  Bytes stream_, frame_, block_, file_;
  bool in_frame_ = false, after_etx_ = false, prev_nak_ = false;
  bool etx_outside_ = false;  // the form stream held an ETX outside a frame
  bool crc_ = false;          // the XMODEM receiver asked for CRC blocks
  // A slow portable: the bytes being fed, the frame and the block began too
  // soon after the last reply.
  bool too_soon_ = false, frame_too_soon_ = false, block_too_soon_ = false;
  bool data_replied_ = false;  // the last reply answered a frame or block of this transfer
  unsigned sum_ = 0;
  size_t frame_start_ = 0;
  uint8_t block_no_ = 1;
  // Form frames and XMODEM blocks share this count, which nak_data is compared with.
  uint64_t data_frames_ = 0;
  std::vector<std::string> forms_;
};

std::unique_ptr<Device> MakeKv715Device(const Config& cfg, int model) {
  return std::make_unique<Kv715Device>(cfg, model);
}

}  // namespace kvsim
