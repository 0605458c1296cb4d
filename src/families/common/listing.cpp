// Directory listing of a portable: one listing routine per family and the
// listing run they share (the listing task is in engine/dirtask.cpp).
//
// The families answer in four ways: the KV510 family sends comma-separated
// file names (a RAM pass and a ROM pass) and the library asks each file's
// length; the KV-610 sends self-describing records and lists its disks at the
// root; the WCE810 family sends records of another syntax and the host gets
// the whole listing in one posted chain; the KV715 family is not asked at all,
// the forms it holds are those recorded after the last form download.
#include "families/common/listing.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/chanlog.h"
#include "base/outcome.h"
#include "families/kv510/kv510.h"
#include "platform/support.h"
#include "protocol/exchange.h"

namespace {

const char kFormsSection[] = "Current Portable Forms\\KV7x5";
// A portable that keeps answering with a full receive window gets the same
// request again this many times, then the listing fails.
constexpr int kMaxFullWindowRepeats = 8;

// One synchronous listing block, reused for every message of a listing.
class ListingSender {
 public:
  explicit ListingSender(TAG_CMUCHANNEL* channel) : channel_(channel) {
    block_.lChannel = reinterpret_cast<intptr_t>(channel);
    block_.lUser = channel->pCurTask ? channel->pCurTask->lCallerValue : 0;
  }
  void Send(int code, const std::string& text = std::string()) {
    snprintf(block_.szText, sizeof block_.szText, "%s", text.c_str());
    block_.pNext = nullptr;
    block_.nCode = 0;
    TaskSendMessage(channel_, WM_KVCMU, static_cast<WPARAM>(code), reinterpret_cast<LPARAM>(&block_));
  }

 private:
  TAG_CMUCHANNEL* channel_;
  TAG_DIRBLOCK block_{};
};

std::string ReplyData(const TAG_CMUCHANNEL* channel) {
  int n = channel->nReplyLen;
  if (n <= 0) return std::string();
  if (n > KV_RXBUF_SIZE) n = KV_RXBUF_SIZE;
  // All of the data, NUL bytes included: a NUL is a fault of one entry, not
  // the end of the reply.
  return std::string(reinterpret_cast<const char*>(channel->rxBuf), static_cast<size_t>(n));
}

// A name as it can be shown: a NUL byte appears as \x00.
std::string Visible(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '\0')
      out += "\\x00";
    else
      out += c;
  }
  return out;
}

void ReportBadName(TAG_CMUCHANNEL* channel, const std::string& name) {
  TaskReport(channel, "* ERROR in directory, file name is \"%s\"", Visible(name).c_str());
}

std::string FileText(const std::string& name, const std::string& second, const std::string& fourth) {
  return name + "\t" + second + "\t" + fourth + "\t";
}

// Reads the field that starts at pos and runs to the next sep. When sep is
// missing the field stays empty and pos does not move. True when sep was found.
bool ReadField(const std::string& data, size_t& pos, char sep, std::string& field) {
  field.clear();
  size_t end = data.find(sep, pos);
  if (end == std::string::npos) return false;
  field = data.substr(pos, end - pos);
  pos = end + 1;
  return true;
}

unsigned long ParseHex(const std::string& text, int maxDigits) {
  unsigned long value = 0;
  for (int i = 0; i < static_cast<int>(text.size()) && (maxDigits < 0 || i < maxDigits); ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) break;
    value = value * 16 + static_cast<unsigned long>(digit);
  }
  return value;
}

void DeliverSorted(ListingSender& out, const CSortStringArray& dirs, const CSortStringArray& files) {
  for (int i = 0; i < dirs.GetSize(); ++i) out.Send(KVN_DIR_104, dirs[i]);
  for (int i = 0; i < files.GetSize(); ++i) out.Send(KVN_DIR_105, files[i]);
}

bool IsOnePassModel(int model) { return model == KV_MODEL_KV310 || model == KV_MODEL_LX380 || model == KV_MODEL_NM250; }

// Notes why a listing request got no usable answer: the listing task's
// failure takes it as its reason.
void HintLost(TAG_CMUCHANNEL* channel, int wait, BYTE end) {
  int reason = KV_REASON_LINE_BROKEN;
  if (KvFlagGet(channel->bAbort))
    reason = KV_REASON_LINE_BROKEN;
  else if (wait == KV_WAIT_TIMEOUT)
    reason = KV_REASON_TIMEOUT;
  else if (wait == KV_WAIT_OK && end == KV_NAK)
    reason = KV_REASON_PORTABLE_REFUSED;
  else if (wait == KV_WAIT_FULL)
    reason = KV_REASON_CHECK_FAILED;
  kv::OutcomeHint(channel, reason);
}

// One KV510 pass: asks PC_GETDIR until the portable has no more names.
// Returns false when the listing failed (broken line, NAK, failed wait).
bool ReadKV510Names(TAG_CMUCHANNEL* channel, bool rom, std::vector<std::string>& names, int& empties) {
  for (;;) {
    BYTE end = 0xFF;
    if (!SendCommCmd(channel, PC_GETDIR, nullptr, 0, rom)) {
      HintLost(channel, KV_WAIT_STOPPED, end);
      return false;
    }
    int wait = WaitForReply(channel, -1, end, channel->nTimeout);
    if (KvFlagGet(channel->bAbort) || end == KV_NAK || wait != KV_WAIT_OK) {
      HintLost(channel, wait, end);
      return false;
    }
    const kv::KV510DirReply reply = kv::ParseKV510DirReply(ReplyData(channel));
    for (int i = 0; i < reply.empties; ++i) ChannelLog(channel, "*** empty entry in dir return\n");
    empties += reply.empties;
    names.insert(names.end(), reply.names.begin(), reply.names.end());
    if (!reply.more) return true;
    CommDelay(channel, channel->nTimingBetween, true);
  }
}

// Adds the records of one reply; an entry holding a NUL byte cannot reach
// the host as text and is reported as a bad name instead.
void AddRecords(TAG_CMUCHANNEL* channel, const kv::DirRecords& records, CSortStringArray& dirs,
                CSortStringArray& files) {
  for (const std::string& d : records.dirs) {
    if (d.find('\0') != std::string::npos)
      ReportBadName(channel, d);
    else
      dirs.Add(d);
  }
  for (const std::string& f : records.files) {
    if (f.find('\0') != std::string::npos)
      ReportBadName(channel, f.substr(0, f.find('\t')));
    else
      files.Add(f);
  }
}

}  // namespace

namespace kv {

KV510DirReply ParseKV510DirReply(const std::string& data) {
  KV510DirReply out;
  if (data.empty()) return out;
  size_t pos = data[0] == '\\' ? 1 : 0;
  for (size_t comma; (comma = data.find(',', pos)) != std::string::npos; pos = comma + 1) {
    if (comma == pos)
      ++out.empties;
    else
      out.names.push_back(data.substr(pos, comma - pos));
  }
  std::string rest = data.substr(pos);
  if (rest.empty()) return out;
  out.more = rest.back() == '\\';
  if (out.more) rest.pop_back();
  if (!rest.empty()) out.names.push_back(rest);
  return out;
}

DirRecords ParseKV610DirReply(const std::string& data) {
  DirRecords out;
  size_t pos = !data.empty() && data[0] == '\\' ? 1 : 0;
  while (pos < data.size() && data[pos] != '\\') {
    const size_t start = pos;
    std::string name, second, attr, fourth;
    ReadField(data, pos, ',', name);
    ReadField(data, pos, ',', second);
    ReadField(data, pos, ',', attr);
    ReadField(data, pos, ';', fourth);
    // A record that ends where it began (no separator at all, right after
    // the ';' of the one before) is incomplete too: it would be read again
    // and again.
    if (pos == start || data[pos - 1] != ';') {
      out.error = kDirIncomplete;  // what came so far stays
      return out;
    }
    if (ParseHex(attr, 2) & 0x10)
      out.dirs.push_back(name);
    else
      out.files.push_back(FileText(name, second, fourth));
  }
  out.more = pos < data.size() && data[pos] == '\\';
  return out;
}

DirRecords ParseWCE810DirReply(const std::string& data) {
  DirRecords out;
  size_t pos = !data.empty() && data[0] == '\\' ? 1 : 0;
  while (pos < data.size() && data[pos] != '\\') {
    if (data[pos] == '*') {
      out.nothing = true;
      return out;
    }
    std::string name, second, attr, fourth;
    int fields = ReadField(data, pos, ':', name);
    fields += ReadField(data, pos, ':', second);
    fields += ReadField(data, pos, ':', attr);
    fields += ReadField(data, pos, '|', fourth);
    if (pos == 0 || data[pos - 1] != '|') {
      out.error = kDirNoTerminator;
      return out;
    }
    if (fields == 0) {
      out.error = kDirNoFields;
      return out;
    }
    if (ParseHex(attr, -1) & 0x110)
      out.dirs.push_back(name);
    else
      out.files.push_back(FileText(name, second, fourth));
  }
  out.more = data == "\\" || (pos < data.size() && data[pos] == '\\');
  return out;
}

}  // namespace kv

int _GetPortableDirKV510(TAG_CMUCHANNEL* channel) {
  if (!channel) return 0;
  BeginExchange(channel);
  ListingSender out(channel);
  out.Send(KVN_DIR_109);
  bool ok = true;
  int files = 0;
  const int passes = IsOnePassModel(channel->nModel) ? 1 : 2;
  for (int pass = 0; pass < passes && ok; ++pass) {
    const bool rom = pass == 1;
    out.Send(rom ? KVN_DIR_112 : KVN_DIR_111);
    std::vector<std::string> names;
    int empties = 0;
    SendCommCmd(channel, PC_WAKEUP, nullptr, 0, false);
    ok = ReadKV510Names(channel, rom, names, empties);
    if (empties) TaskReport(channel, "* ERROR in directory structure");
    if (!ok) break;
    for (const std::string& name : names) {
      if (name.find('\0') == std::string::npos && IsDOSFileName(name.c_str(), false) && name[0] != '\\' &&
          name[0] != '.') {
        unsigned long length = 0;
        FileLengthAnswer answer = QueryPortableFileLength(channel, name.c_str(), &length, rom);
        if (answer != FileLengthAnswer::kLength) answer = QueryPortableFileLength(channel, name.c_str(), &length, rom);
        if (answer == FileLengthAnswer::kLength) {
          char text[sizeof(TAG_DIRBLOCK::szText)];
          snprintf(text, sizeof text, "%s\t%lu\t", name.c_str(), length);
          out.Send(KVN_DIR_105, text);
          ++files;
        } else {
          TaskReport(channel, "* ERROR in file length, file name is \"%s\"", name.c_str());
          // The portable stopped answering: the names after this one would
          // be left out of a listing that looks whole.
          const int lost = kv::OutcomeHinted(channel);
          if (answer == FileLengthAnswer::kNoAnswer &&
              (KvFlagGet(channel->bAbort) || lost == KV_REASON_TIMEOUT || lost == KV_REASON_LINE_BROKEN)) {
            ok = false;
            break;
          }
        }
      } else {
        ReportBadName(channel, name);
      }
      CommDelay(channel, 3, true);
    }
  }
  if (ok) {
    if (files == 0) out.Send(KVN_DIR_106);
    CommDelay(channel, channel->nTimingBetween, true);
    unsigned long space = 0;
    if (GetPortableFreeSpace(channel, nullptr, &space)) {
      char text[64];
      snprintf(text, sizeof text, "*\t\t%lu\t\t\t\t", space);
      out.Send(KVN_DISK_LINE, text);
    }
  }
  EndExchange(channel);
  return ok ? 1 : 0;
}

int _GetPortableDirKV610(TAG_CMUCHANNEL* channel) {
  if (!channel) return 0;
  ListingSender out(channel);
  out.Send(KVN_DIR_109);
  const std::string path = channel->szPortable;
  // The root: one disk message (103) per disk. A disk list that did not
  // come fails the listing (a disk that does not answer is left out).
  if (path.size() >= 3 && path.compare(path.size() - 3, 3, "::\\") == 0) return _GetPortableDeviceKV610(channel);
  std::string request = (path.size() > 4 ? path.substr(4) : std::string()) + "*.*";
  CSortStringArray dirs, files;
  int fullWindows = 0;
  for (bool more = true; more;) {
    more = false;
    // A request without its answer fails the listing: what came so far is
    // not the directory, and nothing of it reaches the host.
    BYTE end = 0xFF;
    if (!SendCommCmd(channel, PC_GETDIR_DIR, request.c_str(), -1, false)) {
      HintLost(channel, KV_WAIT_STOPPED, end);
      return 0;
    }
    int wait = WaitForReply(channel, -1, end, 2000);
    // A late answer to this request is read off, not left for the next one.
    if (wait == KV_WAIT_TIMEOUT) DrainStrayReplies(channel);
    if (wait == KV_WAIT_FULL) {
      if (++fullWindows > kMaxFullWindowRepeats) {
        HintLost(channel, wait, end);
        return 0;
      }
      more = true;  // the same request again
      continue;
    }
    fullWindows = 0;
    if (wait != KV_WAIT_OK) {
      HintLost(channel, wait, end);
      return 0;
    }
    const std::string data = ReplyData(channel);
    if (data.empty()) break;
    const kv::DirRecords records = kv::ParseKV610DirReply(data);
    AddRecords(channel, records, dirs, files);
    if (records.error == kv::kDirOk && records.more) {
      request.clear();  // asks for the next packet
      more = true;
    }
  }
  DeliverSorted(out, dirs, files);
  return 1;
}

int _GetPortableDirWCE810(TAG_CMUCHANNEL* channel) {
  if (!channel) return 0;
  BeginExchange(channel);
  const std::string path = channel->szPortable;
  const std::string request = (path.size() > 3 ? path.substr(3) : std::string()) + "*.*";
  CSortStringArray dirs, files;
  bool nothing = false;  // a '*' record: nothing to list
  int result = SendCmdRetry(channel, PC_GETDIR_DIR, request.c_str(), -1, false, false, 1, KV_ETX) ? 1 : 0;
  while (result == 1) {
    const std::string data = ReplyData(channel);
    if (data.empty()) break;
    ++channel->nPacketNo;
    const kv::DirRecords records = kv::ParseWCE810DirReply(data);
    if (records.error == kv::kDirNoTerminator) ChannelLog(channel, "dir, bad packet, expect record terminator\n");
    if (records.error == kv::kDirNoFields) ChannelLog(channel, "dir, bad packet, no fields found\n");
    if (records.error != kv::kDirOk) {
      result = 0;
      break;
    }
    if (records.nothing) {
      nothing = true;
      break;
    }
    AddRecords(channel, records, dirs, files);
    if (!records.more) break;
    ChannelLog(channel, "KV830, dir, request next packet\n");
    CommDelay(channel, channel->nTimingBetween, true);
    if (!SendCmdRetry(channel, PC_GETDIR_DIR, "", 0, false, false, 1, KV_ETX)) result = 0;
  }

  // The chain: the head with the result, then one block per directory and
  // one per file. The host owns it once it is posted.
  auto* head = new TAG_DIRBLOCK{};
  head->nCode = KVN_DIR_CHAIN;
  head->lChannel = result;
  head->lUser = channel->pCurTask ? channel->pCurTask->lCallerValue : 0;
  TAG_DIRBLOCK* tail = head;
  auto link = [&tail](int code, const CString& text) {
    auto* block = new TAG_DIRBLOCK{};
    block->nCode = static_cast<uint32_t>(code);
    snprintf(block->szText, sizeof block->szText, "%s", text.c_str());
    tail->pNext = block;
    tail = block;
  };
  if (result == 1 && !nothing) {
    for (int i = 0; i < dirs.GetSize(); ++i) link(KVN_DIR_104, dirs[i]);
    for (int i = 0; i < files.GetSize(); ++i) link(KVN_DIR_105, files[i]);
  }
  if (!TaskPostMessage(channel, WM_KVCMU, KVN_DIR_CHAIN, reinterpret_cast<LPARAM>(head)))
    ReleaseDirChain(reinterpret_cast<LPARAM>(head));
  EndExchange(channel);
  return result;
}

int _GetPortableDirKV7x5(TAG_CMUCHANNEL* channel) {
  if (!channel) return 0;
  ListingSender out(channel);
  out.Send(KVN_DIR_109);
  out.Send(KVN_DIR_111);
  if (!theReg) return 1;
  for (int n = 1;; ++n) {
    const std::string key = std::to_string(n);
    const CString form = theReg->GetString(kFormsSection, key.c_str(), "");
    if (form.empty()) {
      theReg->DeleteValue(kFormsSection, key.c_str());
      break;
    }
    out.Send(KVN_DIR_105, form + "\t");
  }
  return 1;
}

int RunListing(TAG_CMUCHANNEL* channel, const char* path, int (*routine)(TAG_CMUCHANNEL*)) {
  if (!channel || !path) return 0;
  TAG_CMUTASK* task = channel->pCurTask;
  ChannelLog(channel, "dir for %s, \"%s\"\n", channel->szPort, path);
  if (path != channel->szPortable) snprintf(channel->szPortable, sizeof channel->szPortable, "%s", path);
  TaskStatus(channel, "Retrieve directory\n");

  int result = routine ? routine(channel) : 0;
  if (result == 0 && routine) result = routine(channel);
  if (result == 1) {
    kv::OutcomeDone(channel);
  } else if (result == 0) {
    if (!routine)
      kv::OutcomeFail(channel, KV_REASON_NOT_SUPPORTED, "a %s has no directory listing",
                      GetPortableModelName(channel->nModel));
    kv::OutcomeLost(channel, KV_REASON_OTHER, "Retrieve directory failed!");
    TaskError(channel, "Retrieve directory failed!");
  }

  channel->bTaskOk = result == 1;
  ChannelLog(channel, "%s, done, %s\n", task ? task->szName : "get portable directory",
             result == 1 ? "succeeded" : "failed");
  TaskStatus1(channel, "%s", "");
  return result;
}
