/*
 * Lets a test talk to the library over a pseudo-terminal and see what it reports. ScriptedPortable
 * plays the far end on its own thread: it cuts the bytes into frames, stores each and writes back
 * what the script returns. LineChannel is the host end: it puts the device and short timings into
 * the settings, opens the channel and turns window messages into notes on the caller's thread, so
 * its notes need no lock. The frame helpers build replies for scripts and unpack what the host
 * sent.
 */
#include "support/listing_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/support.h"

namespace kvtest {

namespace {

bool IsListingBlockCode(int code) {
  switch (code) {
    case KVN_DIR_104:
    case KVN_DIR_105:
    case KVN_DIR_106:
    case KVN_DIR_109:
    case KVN_DIR_111:
    case KVN_DIR_112:
    case KVN_DISK_LINE:
    case KVN_PORTABLE_INFO: return true;
    default: return false;
  }
}

void WriteShortTimings(const char* port) {
  const CString sections[] = {GetComPortSettingPath("COM"), GetComPortSettingPath(port)};
  for (const CString& s : sections) {
    theReg->WriteInt(s.c_str(), "TIMING_BETWEENPACKAGES", 0);
    theReg->WriteInt(s.c_str(), "TIMING_REPLYACK", 0);
    theReg->WriteInt(s.c_str(), "TIMING_RETRY", 10);
    theReg->WriteInt(s.c_str(), "TIMING_POLLEOT", 20);
  }
}

// The data encoding of the checksum form.
std::string Escape(const std::string& data) {
  // Control bytes and bytes from A0 up get a 5C in front and are shifted by 80 hex: 03 becomes 5C
  // 83, A3 becomes 5C 23. DC goes plain, since shifting it would give 5C 5C, the form of a 5C
  // itself.
  std::string out;
  for (unsigned char b : data) {
    if (b == 0x5C) {
      out += "\x5C\x5C";
    } else if (b < 0x20) {
      out += '\x5C';
      out += static_cast<char>(b + 0x80);
    } else if (b >= 0xA0 && b != 0xDC) {
      out += '\x5C';
      out += static_cast<char>(b - 0x80);
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

// Appends the checksum characters of everything after the STX, and ETX.
std::string Seal(std::string frame) {
  unsigned sum = 0;
  for (size_t i = 1; i < frame.size(); ++i) sum += static_cast<unsigned char>(frame[i]);
  // The number of summed bytes counts too: for 02 41 the sum is 41 + 1 = 42 hex, sent as 44 42.
  // Only the low eight bits are kept.
  sum += static_cast<unsigned>(frame.size() - 1);
  frame += static_cast<char>(0x40 + ((sum >> 4) & 0x0F));
  frame += static_cast<char>(0x40 + (sum & 0x0F));
  frame += '\x03';
  return frame;
}

}  // namespace

std::string ReplyFrame(const std::string& code, const std::string& data) {
  return Seal(std::string("\x02\x1B") + code + Escape(data));
}

std::string PollReplyFrame(const std::string& data) { return Seal(std::string("\x02") + Escape(data)); }

void ParseHostFrame(const std::string& frame, std::string* code, std::string* data) {
  code->clear();
  data->clear();
  // The shortest frame is STX, ESC, a one-character code, two checksum characters and the address.
  // The checksum is not compared; a refused frame leaves both strings empty.
  if (frame.size() < 6 || frame[0] != '\x02' || frame[1] != '\x1B') return;
  size_t end = 3;
  if (frame[2] == '<') {
    size_t close = frame.find('>', 2);
    if (close != std::string::npos) end = close + 1;
  }
  *code = frame.substr(2, end - 2);
  const size_t stop = frame.size() - 3;  // two checksum characters and the address
  for (size_t i = end; i < stop; ++i) {
    unsigned char b = static_cast<unsigned char>(frame[i]);
    // Undoes the shift: 5C 83 gives 03 and 5C 23 gives A3. A 5C in the last data place is kept as
    // it is, so the checksum is not taken for data.
    if (b == 0x5C && i + 1 < stop) {
      unsigned char x = static_cast<unsigned char>(frame[++i]);
      b = x == 0x5C ? 0x5C : x >= 0x80 ? static_cast<unsigned char>(x - 0x80) : static_cast<unsigned char>(x + 0x80);
    }
    *data += static_cast<char>(b);
  }
}

// ---------------------------------------------------------------------------
// LineChannel
// ---------------------------------------------------------------------------
LineChannel::LineChannel(const std::string& device, int model, const char* portablePath, const char* port)
    : device_(device), port_(port) {
  hWnd_ = CreateHostWindow("kvtest line", &LineChannel::Proc, this);
  ch_ = OpenChannel(hWnd_, portablePath, model);
  if (ch_) {
    snprintf(ch_->szPort, sizeof ch_->szPort, "%s", port);
    // The channel points at a member of this object, so it must be closed before the object goes.
    ch_->pCurTask = &task_;
  }
}

LineChannel::~LineChannel() {
  if (ch_) {
    TAG_CMUPARAMS params{};
    params.pChannel = ch_;
    CloseChannel(&params);
  }
  // Closing may have posted more; dispatching it now lets Proc release the records while the
  // window still exists.
  Pump();
  DestroyHostWindow(hWnd_);
}

bool LineChannel::Open() {
  if (!ch_ || !theReg) return false;
  theReg->WriteString("Ports", port_.c_str(), device_.c_str());
  WriteShortTimings(port_.c_str());
  return GetCommMedia(ch_, 0) == 1;
}

const std::vector<LineNote>& LineChannel::Pump() {
  MSG m;
  while (GetHostMessage(&m, hWnd_, 0)) DispatchHostMessage(&m);
  return notes_;
}

std::vector<LineNote> LineChannel::Notes(int code) {
  std::vector<LineNote> out;
  for (const LineNote& n : Pump())
    if (n.code == code) out.push_back(n);
  return out;
}

std::vector<std::string> LineChannel::Texts(int code) {
  std::vector<std::string> out;
  for (const LineNote& n : Notes(code)) out.push_back(n.text);
  return out;
}

LRESULT LineChannel::Proc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<LineChannel*>(GetWindowUserData(h));
  if (!self || message != WM_KVCMU) return 0;
  LineNote n;
  n.code = static_cast<int>(wParam);
  n.lParam = lParam;
  // The routines run on this thread, so a send calls this procedure at once
  // while a post comes through Pump(); posted codes are the text records,
  // the chain and the line notifications.
  const bool textRecord = n.code >= KVN_ERROR && n.code <= KVN_STATUS;
  n.sent = !textRecord && n.code != KVN_DIR_CHAIN && n.code < 3200;
  if (textRecord && lParam) {
    n.text = reinterpret_cast<const TAG_HOSTRECORD*>(lParam)->szText;
    ReleaseHostRecord(lParam);
  } else if (n.code == KVN_DIR_CHAIN && lParam) {
    const auto* head = reinterpret_cast<const TAG_DIRBLOCK*>(lParam);
    n.blockCode = head->nCode;
    n.blockChannel = head->lChannel;
    n.blockUser = head->lUser;
    // The head carries the code, channel and user; the entries start at its successor.
    for (const TAG_DIRBLOCK* b = head->pNext; b; b = b->pNext) n.chain.emplace_back(b->nCode, b->szText);
    ReleaseDirChain(lParam);
  } else if (IsListingBlockCode(n.code) && lParam && reinterpret_cast<const TAG_HOSTRECORD*>(lParam)->nCode == n.code) {
    // A disk line: a text record with its code in front.
    n.text = reinterpret_cast<const TAG_HOSTRECORD*>(lParam)->szText;
    n.blockCode = static_cast<uint32_t>(n.code);
  } else if (IsListingBlockCode(n.code) && lParam) {
    const auto* block = reinterpret_cast<const TAG_DIRBLOCK*>(lParam);
    n.text = block->szText;
    n.blockCode = block->nCode;
    n.blockChannel = block->lChannel;
    n.blockUser = block->lUser;
  }
  self->notes_.push_back(std::move(n));
  return 0;
}

// ---------------------------------------------------------------------------
// ScriptedPortable
// ---------------------------------------------------------------------------
ScriptedPortable::ScriptedPortable(Script script, char address)
    : script_(std::move(script)), address_(static_cast<unsigned char>(address) | 0x80) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
  slave_ = ptsname(master_);
  // Keeping the slave open means the master never sees a hang-up when the
  // host closes its end.
  slaveKeep_ = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (slaveKeep_ >= 0 && tcgetattr(slaveKeep_, &t) == 0) {
    // Raw mode keeps the terminal from echoing the answers back and from acting on bytes such as
    // 03 as control characters.
    cfmakeraw(&t);
    tcsetattr(slaveKeep_, TCSANOW, &t);
  }
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) return;
  // Started last, when the descriptors it polls exist. After an early return there is no thread
  // and the destructor skips the join.
  thread_ = std::thread([this] { Run(); });
}

ScriptedPortable::~ScriptedPortable() {
  if (thread_.joinable()) {
    // The poll in Run has no time limit, so this byte is what wakes it.
    [[maybe_unused]] ssize_t r = write(stopPipe_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {master_, slaveKeep_, stopPipe_[0], stopPipe_[1]})
    if (fd >= 0) close(fd);
}

std::vector<std::string> ScriptedPortable::Frames() const {
  std::lock_guard<std::mutex> lock(m_);
  return frames_;
}

void ScriptedPortable::Run() {
  // Kept across reads, because a packet may arrive in pieces.
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n; ++i) {
      const unsigned char b = static_cast<unsigned char>(buf[i]);
      if (pending.empty()) {
        if (b == 0xFF) continue;
        if (b == 0x06 || b == 0x15) {
          // An ACK or NAK between packets is a whole frame by itself; inside a packet the same
          // byte is just added.
          pending.assign(1, static_cast<char>(b));
        } else if (b == 0x02) {
          pending.assign(1, '\x02');
          continue;
        } else {
          continue;  // noise between frames
        }
      } else {
        pending += static_cast<char>(b);
        // A packet ends at the address with its top bit set: 'A' (41 hex) gives C1. In the escaped
        // form a data byte C1 travels as 5C 41, so it does not end the packet early.
        if (b != address_) continue;
      }
      const std::string frame = pending;
      pending.clear();
      {
        std::lock_guard<std::mutex> lock(m_);
        frames_.push_back(frame);
      }
      // The frame is stored before the answer goes out, so a test that has the reply finds it in
      // Frames. The lock is free here, so the script may call Frames too.
      const std::string answer = script_(frame);
      for (size_t off = 0; off < answer.size();) {
        ssize_t w = write(master_, answer.data() + off, answer.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
    }
  }
}

}  // namespace kvtest
