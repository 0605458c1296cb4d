#include "output.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kvcomm {

namespace {

unsigned long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000ull + static_cast<unsigned long long>(ts.tv_nsec) / 1000000ull;
}

// Texts arrive with the library's line ends and tabs around them.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '\n' || s[b] == '\r' || s[b] == '\t' || s[b] == ' ')) ++b;
  while (e > b && (s[e - 1] == '\n' || s[e - 1] == '\r' || s[e - 1] == '\t' || s[e - 1] == ' ')) --e;
  return s.substr(b, e - b);
}

std::string FieldText(const char* p, size_t cap) { return std::string(p, strnlen(p, cap)); }

bool IsTextCode(WPARAM c) { return c >= KVN_ERROR && c <= KVN_STATUS; }

bool IsDirCode(int c) {
  return c == KVN_DIR_104 || c == KVN_DIR_105 || c == KVN_DIR_106 || c == KVN_DIR_109 || c == KVN_DIR_111 ||
         c == KVN_DIR_112 || c == KVN_DISK_LINE || c == KVN_PORTABLE_INFO;
}

// A transfer's own progress status ("%s, Downloaded bytes, %d%%: %s / %s",
// and the same for an upload),
// which the progress display already shows.
bool IsProgressStatus(const std::string& text) {
  return text.find(", Downloaded bytes, ") != std::string::npos || text.find(", Uploaded bytes, ") != std::string::npos;
}

std::string Bytes(long long n) {
  char buf[32];
  if (n >= 10ll * 1024 * 1024)
    snprintf(buf, sizeof buf, "%.1f MB", n / 1048576.0);
  else if (n >= 10 * 1024)
    snprintf(buf, sizeof buf, "%.1f kB", n / 1024.0);
  else
    snprintf(buf, sizeof buf, "%lld B", n);
  return buf;
}

bool IsNumber(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::string> SplitTabs(const std::string& text) {
  std::vector<std::string> cols;
  size_t start = 0;
  while (start < text.size()) {
    size_t tab = text.find('\t', start);
    if (tab == std::string::npos) tab = text.size();
    cols.push_back(text.substr(start, tab - start));
    start = tab + 1;
  }
  return cols;
}

const char* CodeName(int code) {
  switch (code) {
    case KVN_TASK_START: return "task start";
    case KVN_TASK_END: return "task end";
    case KVN_BATCH: return "batch";
    case KVN_BATCH_SIGNAL: return "batch signal";
    case KVN_ERROR: return "error";
    case KVN_REPORT: return "report";
    case KVN_STATUS0: return "status0";
    case KVN_STATUS1: return "status1";
    case KVN_STATUS: return "status";
    case KVN_PROGRESS_RANGE: return "progress range";
    case KVN_PROGRESS_POS: return "progress position";
    case KVN_SEND_ACTIVITY: return "send activity";
    case KVN_RECV_ACTIVITY: return "receive activity";
    case KVN_ACTIVITY_UPDATE: return "activity update";
    case KVN_EXCHANGE_END: return "exchange end";
    case KVN_PACKET_SENT: return "packet sent";
    case KVN_ADDRESS_FOUND: return "address found";
    case KVN_CONNECTED: return "connected";
    case KVN_DIR_CHAIN: return "dir chain";
    case KVN_PORTABLE_INFO: return "disk";
    case KVN_DIR_104: return "dir subdirectory";
    case KVN_DIR_105: return "dir file";
    case KVN_DIR_106: return "dir no files";
    case KVN_DIR_109: return "dir begin";
    case KVN_DIR_111: return "dir pass";
    case KVN_DIR_112: return "dir rom pass";
    case KVN_DISK_LINE: return "disk line";
    case KVN_FILE_DELETED: return "file deleted";
    case KVN_REFRESH_DIR: return "refresh dir";
    case KVN_REFRESH_HOST_DIR: return "refresh host dir";
    default: return "unknown";
  }
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

Output::Output(bool json, FILE* out, FILE* err) : json_(json), out_(out), err_(err), tty_(isatty(fileno(out)) != 0) {}

void Output::Reset() {
  errors_.clear();
  statuses_.clear();
  reports_.clear();
  diskLines_.clear();
  tasksStarted_ = tasksEnded_ = 0;
  listing_ = Listing{};
  romPass_ = false;
  fileDeleted_ = false;
  progressRange_ = 0;
  progressPos_ = -1;
}

bool Output::SawDone() const {
  for (const std::string& s : statuses_)
    if (Trim(s) == "Done") return true;
  return false;
}

void Output::Notify(UINT message, WPARAM wParam, LPARAM lParam, bool sent) {
  if (message != WM_KVCMU) return;
  Event e;
  e.code = static_cast<int>(wParam);
  e.value = lParam;
  bool listingBlock = false;  // a listing block rather than a text record
  if (IsTextCode(wParam) || wParam == KVN_ADDRESS_FOUND || wParam == KVN_CONNECTED) {
    if (lParam) {
      const auto* rec = reinterpret_cast<const TAG_HOSTRECORD*>(lParam);
      e.text = FieldText(rec->szText, sizeof rec->szText);
      int32_t v = 0;
      memcpy(&v, rec->reserved, sizeof v);
      e.value = v;
    }
  } else if (IsDirCode(e.code) && lParam) {
    // Disk lines of the device-info task come in a text record (its code
    // in front); listing messages in a listing block (code 0).
    int32_t head = 0;
    memcpy(&head, reinterpret_cast<const void*>(lParam), sizeof head);
    if (head == e.code) {
      const auto* rec = reinterpret_cast<const TAG_HOSTRECORD*>(lParam);
      e.text = FieldText(rec->szText, sizeof rec->szText);
    } else {
      const auto* block = reinterpret_cast<const TAG_DIRBLOCK*>(lParam);
      e.text = FieldText(block->szText, sizeof block->szText);
      e.user = block->lUser;
      listingBlock = true;
    }
    e.value = 0;
  } else if (e.code == KVN_DIR_CHAIN && lParam) {
    const auto* head = reinterpret_cast<const TAG_DIRBLOCK*>(lParam);
    e.value = head->lChannel;  // the listing result
    e.user = head->lUser;
    for (const TAG_DIRBLOCK* b = head->pNext; b; b = b->pNext) {
      Event entry;
      entry.code = static_cast<int>(b->nCode);
      entry.text = FieldText(b->szText, sizeof b->szText);
      e.chain.push_back(entry);
    }
  } else if ((e.code == KVN_REFRESH_DIR || e.code == KVN_REFRESH_HOST_DIR) && sent && lParam) {
    const auto* task = reinterpret_cast<const TAG_CMUTASK*>(lParam);
    e.text = FieldText(task->szFirstName, sizeof task->szFirstName);
    e.user = task->lCallerValue;
    e.value = 0;
  }

  // What the session and the commands read back.
  switch (e.code) {
    case KVN_TASK_START: ++tasksStarted_; break;
    case KVN_TASK_END: ++tasksEnded_; break;
    case KVN_ERROR: errors_.push_back(Trim(e.text)); break;
    case KVN_REPORT: reports_.push_back(Trim(e.text)); break;
    case KVN_STATUS0:
    case KVN_STATUS1:
    case KVN_STATUS: statuses_.push_back(e.text); break;
    case KVN_CONNECTED:
      connected_ = true;
      model_ = static_cast<int>(e.value);
      title_ = e.text;
      break;
    case KVN_ADDRESS_FOUND: address_ = static_cast<char>(e.value); break;
    case KVN_PROGRESS_RANGE:
      progressRange_ = e.value;
      progressPos_ = 0;
      progressStartMs_ = lastProgressMs_ = NowMs();
      progressStartPos_ = 0;
      break;
    case KVN_PROGRESS_POS: progressPos_ = e.value; break;
    case KVN_DIR_109: listing_.begun = true; break;
    case KVN_DIR_111: romPass_ = false; break;
    case KVN_DIR_112: romPass_ = true; break;
    case KVN_DIR_106: listing_.noFiles = true; break;
    case KVN_DIR_104:
    case KVN_DIR_105: {
      Listing::Entry entry;
      entry.dir = e.code == KVN_DIR_104;
      entry.rom = romPass_;
      entry.columns = SplitTabs(e.text);
      listing_.entries.push_back(entry);
      break;
    }
    case KVN_DIR_CHAIN:
      listing_.begun = true;
      for (const Event& entry : e.chain) {
        Listing::Entry item;
        item.dir = entry.code == KVN_DIR_104;
        item.columns = SplitTabs(entry.text);
        listing_.entries.push_back(item);
      }
      if (!e.value) errors_.push_back("Retrieve directory failed!");
      break;
    case KVN_PORTABLE_INFO: listing_.disks.push_back(SplitTabs(e.text)); break;
    case KVN_DISK_LINE:
      // The free space of a listing comes in its listing block, the answer
      // to a device-info request in a text record. (Posted task ends may be
      // handled after the synchronous listing messages that followed them,
      // so the order of arrival cannot tell the two apart.)
      if (listingBlock) {
        const std::vector<std::string> cols = SplitTabs(e.text);
        if (cols.size() > 2) {
          listing_.haveFree = true;
          listing_.freeKb = strtoull(cols[2].c_str(), nullptr, 10);
        }
      } else {
        diskLines_.push_back(e.text);
      }
      break;
    case KVN_FILE_DELETED: fileDeleted_ = true; break;
    default: break;
  }

  if (json_)
    Json(e, sent);
  else
    Text(e);
}

void Output::Json(const Event& e, bool sent) {
  std::string line = "{\"code\":" + std::to_string(e.code) + ",\"name\":" + JsonString(CodeName(e.code));
  if (sent) line += ",\"sent\":true";
  switch (e.code) {
    case KVN_ERROR:
    case KVN_REPORT:
    case KVN_STATUS0:
    case KVN_STATUS1:
    case KVN_STATUS: line += ",\"text\":" + JsonString(e.text); break;
    case KVN_CONNECTED:
      line += ",\"model\":" + std::to_string(e.value) + ",\"model_name\":" +
              JsonString(GetPortableModelName(static_cast<unsigned>(e.value))) + ",\"title\":" + JsonString(e.text);
      break;
    case KVN_ADDRESS_FOUND: line += ",\"address\":" + JsonString(std::string(1, static_cast<char>(e.value))); break;
    case KVN_DIR_CHAIN: {
      line += ",\"result\":" + std::to_string(e.value) + ",\"user\":" + std::to_string(e.user) + ",\"entries\":[";
      for (size_t i = 0; i < e.chain.size(); ++i) {
        if (i) line += ",";
        line += "{\"code\":" + std::to_string(e.chain[i].code) + ",\"text\":" + JsonString(e.chain[i].text) + "}";
      }
      line += "]";
      break;
    }
    case KVN_REFRESH_DIR:
    case KVN_REFRESH_HOST_DIR:
      line += ",\"path\":" + JsonString(e.text) + ",\"caller\":" + std::to_string(e.user);
      break;
    case KVN_TASK_START:
    case KVN_TASK_END: break;  // lParam is the thread channel
    default:
      if (IsDirCode(e.code)) {
        line += ",\"text\":" + JsonString(e.text) + ",\"columns\":[";
        const std::vector<std::string> cols = SplitTabs(e.text);
        for (size_t i = 0; i < cols.size(); ++i) line += (i ? "," : "") + JsonString(cols[i]);
        line += "]";
      } else {
        line += ",\"value\":" + std::to_string(e.value);
      }
  }
  line += "}\n";
  fputs(line.c_str(), out_);
  fflush(out_);
}

void Output::Line(FILE* f, const std::string& text) {
  if (barShown_ && f == out_) fputs("\r\033[K", out_);
  if (barShown_ && f != out_) {
    fputs("\r\033[K", out_);
    fflush(out_);
  }
  fprintf(f, "%s\n", text.c_str());
  fflush(f);
  if (barShown_) Progress(false);
}

void Output::Text(const Event& e) {
  switch (e.code) {
    case KVN_ERROR: {
      const std::string t = Trim(e.text);
      if (!t.empty()) Line(err_, "error: " + t);
      break;
    }
    case KVN_REPORT:
    case KVN_STATUS0:
    case KVN_STATUS1:
    case KVN_STATUS: {
      const std::string t = Trim(e.text);
      if (t.empty()) break;
      if (e.code != KVN_REPORT && progressRange_ > 0 && IsProgressStatus(t)) break;
      for (const std::string& line : SplitTabs(t)) {
        const std::string l = Trim(line);
        if (!l.empty()) Line(out_, l);
      }
      break;
    }
    case KVN_PROGRESS_RANGE:
    case KVN_PROGRESS_POS: Progress(false); break;
    case KVN_TASK_END: EndProgress(); break;
    default: break;
  }
}

void Output::Progress(bool final) {
  if (progressRange_ <= 0 || progressPos_ < 0) return;
  const unsigned long long now = NowMs();
  const bool complete = progressPos_ >= progressRange_;
  if (!final && !complete && now - lastProgressMs_ < (tty_ ? 100u : 1000u) && progressPos_ != 0) return;
  lastProgressMs_ = now;
  const long long pos = std::min(progressPos_, progressRange_);
  const int pct = static_cast<int>(pos * 100 / progressRange_);
  const double secs = (now - progressStartMs_) / 1000.0;
  const double rate = (secs > 0.2 || (complete && secs > 0)) ? (pos - progressStartPos_) / secs : 0;
  char left[32] = "--:--";
  if (rate > 0 && !complete) {
    const long long s = static_cast<long long>((progressRange_ - pos) / rate);
    snprintf(left, sizeof left, "%lld:%02lld", s / 60, s % 60);
  } else if (complete) {
    snprintf(left, sizeof left, "0:00");
  }
  char info[160];
  snprintf(info, sizeof info, "%s / %s  %3d%%  %s/s  %s left", Bytes(pos).c_str(), Bytes(progressRange_).c_str(), pct,
           Bytes(static_cast<long long>(rate)).c_str(), left);
  if (tty_) {
    const int width = 30;
    const int filled = static_cast<int>(pos * width / progressRange_);
    std::string bar(filled, '#');
    bar.append(width - filled, '.');
    fprintf(out_, "\r\033[K[%s] %s", bar.c_str(), info);
    barShown_ = true;
    if (complete) {
      fputs("\n", out_);
      barShown_ = false;
      progressRange_ = 0;
    }
  } else {
    fprintf(out_, "progress: %s\n", info);
    if (complete) progressRange_ = 0;
  }
  fflush(out_);
}

void Output::EndProgress() {
  if (barShown_) {
    fputs("\n", out_);
    fflush(out_);
    barShown_ = false;
  }
  progressRange_ = 0;
}

void Output::Say(const std::string& text, const char* kind, const std::string& fields) {
  if (json_) {
    std::string line = "{\"event\":" + JsonString(kind);
    if (!fields.empty()) line += "," + fields;
    if (!text.empty()) line += ",\"text\":" + JsonString(text);
    fputs((line + "}\n").c_str(), out_);
    fflush(out_);
  } else if (!text.empty()) {
    Line(out_, text);
  }
}

void Output::Fail(const std::string& text) {
  if (json_) Say(text, "error");
  Line(err_, "kvcomm: " + text);
}

void Output::PrintListing(const std::string& path) const {
  if (json_) return;
  std::vector<std::vector<std::string>> rows;
  for (const auto& d : listing_.disks) {
    std::vector<std::string> row = {"disk"};
    row.insert(row.end(), d.begin(), d.end());
    rows.push_back(row);
  }
  for (const Listing::Entry& e : listing_.entries) {
    std::vector<std::string> row;
    if (e.columns.empty()) continue;
    row.push_back(e.columns[0]);
    if (e.dir) row.push_back("<DIR>");
    row.insert(row.end(), e.columns.begin() + 1, e.columns.end());
    if (e.rom) row.push_back("ROM");
    rows.push_back(row);
  }
  size_t ncols = 0;
  for (const auto& r : rows) ncols = std::max(ncols, r.size());
  std::vector<size_t> width(ncols, 0);
  std::vector<bool> numeric(ncols, true);
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) {
      width[i] = std::max(width[i], r[i].size());
      if (!IsNumber(r[i]) && !r[i].empty()) numeric[i] = false;
    }
  fprintf(out_, "Directory of %s\n", path.c_str());
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      if (i) line += "  ";
      const std::string pad(width[i] - r[i].size(), ' ');
      line += (numeric[i] && i > 0) ? pad + r[i] : r[i] + (i + 1 < r.size() ? pad : "");
    }
    fprintf(out_, "  %s\n", line.c_str());
  }
  size_t files = 0, dirs = 0;
  for (const Listing::Entry& e : listing_.entries) (e.dir ? dirs : files)++;
  std::string summary = std::to_string(files) + (files == 1 ? " file" : " files");
  if (dirs) summary += ", " + std::to_string(dirs) + (dirs == 1 ? " directory" : " directories");
  if (!listing_.disks.empty()) summary += ", " + std::to_string(listing_.disks.size()) + " disks";
  if (listing_.haveFree) summary += ", " + std::to_string(listing_.freeKb) + " KB free";
  fprintf(out_, "%s\n", summary.c_str());
  fflush(out_);
}

}  // namespace kvcomm
