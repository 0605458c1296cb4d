/*
 * Turns the library's window notifications into kvcomm's output, either text or one JSON object
 * per line, and keeps what the commands read back. A notification enters through Notify, which
 * copies the records behind lParam into an Event, updates the collected state and then hands the
 * Event to Json or Text. Text lines go through Line and JSON objects through JsonLine, while
 * Progress draws a bar on the error stream that Line has to erase and redraw around its own text.
 * Reset clears the state of one task but leaves the connection and the counts of the run alone, so
 * it belongs before a task whose results will be read.
 */
#include "output.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstring>

namespace kvcomm {

namespace {

// Taken from the monotonic clock, so setting the system time cannot distort rates, time left or
// the "t" of JSON lines. The value means something only as a difference from another NowMs.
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

// The length is bounded by the field's size, so a text that fills its field without a final NUL
// ends at the field's end instead of running into what follows.
std::string FieldText(const char* p, size_t cap) { return std::string(p, strnlen(p, cap)); }

// A range test: it relies on every code from KVN_ERROR to KVN_STATUS carrying a text record in
// lParam, because Notify follows the pointer on the strength of it.
bool IsTextCode(WPARAM c) { return c >= KVN_ERROR && c <= KVN_STATUS; }

// Codes whose nonzero lParam points to a listing block or a text record; Notify tells the two
// apart. KVN_DIR_CHAIN is left out because its blocks are linked and are read in a branch of their
// own.
bool IsDirCode(int c) {
  return c == KVN_DIR_104 || c == KVN_DIR_105 || c == KVN_DIR_106 || c == KVN_DIR_109 || c == KVN_DIR_111 ||
         c == KVN_DIR_112 || c == KVN_DISK_LINE || c == KVN_PORTABLE_INFO;
}

// Line activity: only shown with -v.
bool IsActivityCode(int c) {
  return c == KVN_SEND_ACTIVITY || c == KVN_RECV_ACTIVITY || c == KVN_ACTIVITY_UPDATE || c == KVN_PACKET_SENT ||
         c == KVN_EXCHANGE_END;
}

// Starts at 1 so that the first bar measures the terminal. The type allows the flag to be set from
// a signal handler while Progress reads it.
volatile sig_atomic_t gResized = 1;

// Columns of the terminal on fd (80 when it does not say).
int TerminalColumns(int fd) {
  winsize ws{};
  // A terminal may answer the call and still report 0 columns, which counts as no answer.
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::string Duration(double secs) {
  char buf[32];
  const long long s = static_cast<long long>(secs + 0.5);
  if (secs < 10)
    snprintf(buf, sizeof buf, "%.1f s", secs);
  else if (s < 3600)
    snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  else
    snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

// Set during static initialisation, before main runs, and the zero point for every "t" in JSON
// mode.
const unsigned long long gStartMs = NowMs();

// Digits only, so a sign, a point or an empty text is not a number. PrintListing excuses empty
// cells itself.
bool IsNumber(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A TAB ends a column rather than separating two, so "A\tB\t" gives two columns and not a third
// empty one. Empty columns in the middle are kept: "A\t\tB" gives three, which keeps later columns
// at their index. An empty text gives none.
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

// Json builds its event names from these texts by turning spaces into underscores, so changing a
// text here changes what readers of the JSON output must match.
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


// A unit is used only from ten of it upwards, so small counts keep their precision: 10239 gives
// "10239 B", 12800 gives "12.5 kB" and 3145728 still gives "3072.0 kB".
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

// Bytes from 0xA0 pass unchanged, so printable Latin-1 letters survive. ForOut and ForErr call
// this only when their stream is a terminal; redirected output keeps the original bytes.
std::string EscapeControls(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

unsigned long long Output::SinceStartMs() { return NowMs() - gStartMs; }

// Only raises the flag; the size is asked for later, in Progress, which keeps this short enough to
// call from a signal handler.
void Output::TerminalResized() { gResized = 1; }

// Both streams are borrowed and are not closed here. Whether each is a terminal is asked once, and
// the answer decides about escaping and about drawing a bar for the rest of the run.
Output::Output(bool json, FILE* out, FILE* err)
    : json_(json), out_(out), err_(err), outTty_(isatty(fileno(out)) != 0), errTty_(isatty(fileno(err)) != 0) {
  lastHeardMs_ = NowMs();
}

void Output::SetVerbosity(bool quiet, bool verbose) {
  quiet_ = quiet;
  verbose_ = verbose;
}

// Forgets what the last task delivered. The connection, model, title, address, tally and the mark
// that the result was written stay, since they belong to the whole run.
void Output::Reset() {
  errors_.clear();
  statuses_.clear();
  reports_.clear();
  diskLines_.clear();
  tasksStarted_ = tasksEnded_ = 0;
  listing_ = Listing{};
  romPass_ = false;
  fileDeleted_ = false;
  progressRange_ = progressShownRange_ = 0;
  // With the range at 0 and the position at -1, Progress draws nothing until a new range arrives.
  progressPos_ = -1;
  lastHeardMs_ = NowMs();
}

// Statuses are stored untrimmed, unlike errors and reports, so they are trimmed here. The whole
// text must be "Done"; a longer status containing the word does not count.
bool Output::SawDone() const {
  for (const std::string& s : statuses_)
    if (Trim(s) == "Done") return true;
  return false;
}

bool Output::SawReport(const char* text) const {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  for (const std::string& r : reports_)
    if (r.rfind(text, 0) == 0) return true;
  return false;
}

// Works in three steps: decode lParam into an Event, record what the commands ask for later, then
// show it. Everything needed from a record is copied here, so no pointer into it is kept once this
// returns.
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
      // The number that goes with the text lies in the first four bytes of reserved: the model for
      // KVN_CONNECTED, the address character for KVN_ADDRESS_FOUND. It replaces the pointer that
      // e.value held until now.
      int32_t v = 0;
      memcpy(&v, rec->reserved, sizeof v);
      e.value = v;
    }
  } else if (IsDirCode(e.code) && lParam) {
    // Disk lines of the device-info task come in a text record (its code
    // in front); listing messages in a listing block (code 0).
    int32_t head = 0;
    // Both layouts are told apart by their first four bytes, so these are read before either type
    // is assumed. Reading the text through the wrong type would take it from the wrong offset.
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
    // Until here the value still held the pointer, which means nothing to a reader of the Event.
    e.value = 0;
  } else if (e.code == KVN_DIR_CHAIN && lParam) {
    // The head block carries only the outcome and the host's value; the entries start at pNext, so
    // an empty directory is a head without a successor.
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
    // lParam is taken as a task only when the message was sent. For a posted one the Event keeps
    // the plain value and an empty text.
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
      // Reset does not clear this, so the connection record outlasts the task that made it.
      connected_ = true;
      model_ = static_cast<int>(e.value);
      title_ = e.text;
      break;
    case KVN_ADDRESS_FOUND: address_ = static_cast<char>(e.value); break;
    case KVN_RECV_ACTIVITY:
      // An activity message with the value 0 brought no bytes and must not pass for a sign of
      // life.
      if (e.value > 0) lastHeardMs_ = NowMs();
      break;
    case KVN_PROGRESS_RANGE:
      progressRange_ = e.value;
      progressPos_ = 0;
      progressStartMs_ = NowMs();
      // Zero means nothing has been drawn for this range yet, which lets the first drawing past
      // the time limit in Progress.
      lastProgressMs_ = 0;
      lastHeardMs_ = progressStartMs_;
      break;
    case KVN_PROGRESS_POS:
      progressPos_ = e.value;
      lastHeardMs_ = NowMs();
      break;
    case KVN_DIR_109: listing_.begun = true; break;
    case KVN_DIR_111: romPass_ = false; break;
    // The pass messages carry no entries; they switch the mark that the entries arriving after
    // them receive, so the order of arrival matters here.
    case KVN_DIR_112: romPass_ = true; break;
    case KVN_DIR_106: listing_.noFiles = true; break;
    case KVN_DIR_104:
    case KVN_DIR_105: {
      Listing::Entry entry;
      entry.dir = e.code == KVN_DIR_104;
      entry.rom = romPass_;
      entry.columns = SplitTabs(e.text);
      listing_.entries.push_back(entry);
      lastHeardMs_ = NowMs();
      break;
    }
    case KVN_DIR_CHAIN:
      // A posted listing arrives whole in one message, without the begin message and the passes,
      // so begun is set here and the entries keep rom false. Every code other than KVN_DIR_104
      // counts as a file.
      listing_.begun = true;
      for (const Event& entry : e.chain) {
        Listing::Entry item;
        item.dir = entry.code == KVN_DIR_104;
        item.columns = SplitTabs(entry.text);
        listing_.entries.push_back(item);
      }
      // A failed listing is reported by its result alone, so an error text is added for commands
      // that look only at errors().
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
        // The free space is the third column: "A\t1000\t640\t" sets freeKb to 640. With fewer
        // columns haveFree stays false and the summary leaves the figure out.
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

// fields must already be valid JSON members, since it is inserted as it stands. The object is
// written as one string and flushed, so a program reading the pipe gets each event at once and
// never waits on a full buffer.
void Output::JsonLine(const char* event, const std::string& fields) {
  std::string line = "{\"event\":" + JsonString(event) + ",\"t\":" + std::to_string(SinceStartMs());
  if (!fields.empty()) line += "," + fields;
  line += "}\n";
  fputs(line.c_str(), out_);
  fflush(out_);
}

// The members depend on the code: a text for records, columns for listing texts, and a plain value
// for whatever has no case of its own.
void Output::Json(const Event& e, bool sent) {
  if (IsActivityCode(e.code) && !verbose_) return;
  std::string name = CodeName(e.code);
  // "dir file" becomes the event name "dir_file".
  for (char& c : name)
    if (c == ' ') c = '_';
  std::string fields = "\"code\":" + std::to_string(e.code);
  if (sent) fields += ",\"sent\":true";
  switch (e.code) {
    case KVN_ERROR:
      // The library's error, as an object like kvcomm's own.
      fields += ",\"source\":\"library\",\"message\":" + JsonString(Trim(e.text));
      break;
    case KVN_REPORT:
    case KVN_STATUS0:
    case KVN_STATUS1:
    case KVN_STATUS: fields += ",\"text\":" + JsonString(e.text); break;
    case KVN_CONNECTED:
      fields += ",\"model\":" + std::to_string(e.value) + ",\"model_name\":" +
                JsonString(GetPortableModelName(static_cast<unsigned>(e.value))) + ",\"title\":" + JsonString(e.text);
      break;
    case KVN_ADDRESS_FOUND: fields += ",\"address\":" + JsonString(std::string(1, static_cast<char>(e.value))); break;
    case KVN_DIR_CHAIN: {
      fields += ",\"result\":" + std::to_string(e.value) + ",\"user\":" + std::to_string(e.user) + ",\"entries\":[";
      for (size_t i = 0; i < e.chain.size(); ++i) {
        if (i) fields += ",";
        fields += "{\"code\":" + std::to_string(e.chain[i].code) + ",\"text\":" + JsonString(e.chain[i].text) + "}";
      }
      fields += "]";
      break;
    }
    case KVN_REFRESH_DIR:
    case KVN_REFRESH_HOST_DIR:
      fields += ",\"path\":" + JsonString(e.text) + ",\"caller\":" + std::to_string(e.user);
      break;
    case KVN_TASK_START:
    // The value is left out because it says nothing about the task's outcome.
    case KVN_TASK_END: break;  // lParam is the thread channel
    default:
      if (IsDirCode(e.code)) {
        fields += ",\"text\":" + JsonString(e.text) + ",\"columns\":[";
        const std::vector<std::string> cols = SplitTabs(e.text);
        for (size_t i = 0; i < cols.size(); ++i) fields += (i ? "," : "") + JsonString(cols[i]);
        fields += "]";
      } else {
        fields += ",\"value\":" + std::to_string(e.value);
      }
  }
  JsonLine(name.c_str(), fields);
}

// Every text line must come through here while a bar may be showing; written directly, it would be
// appended to the bar's line.
void Output::Line(FILE* f, const std::string& text) {
  if (barShown_) {
    // Returns to the first column and erases the line. It is flushed before the text is written
    // because f may be the other stream, and both usually end on the same terminal.
    fputs("\r\033[K", err_);
    fflush(err_);
  }
  fprintf(f, "%s\n", text.c_str());
  fflush(f);
  if (barShown_) {
    // Cleared first because Progress may return without drawing; it sets the flag again only when
    // a bar is really on the screen.
    barShown_ = false;
    Progress(true);
  }
}

void Output::Text(const Event& e) {
  switch (e.code) {
    case KVN_ERROR:
    case KVN_REPORT:
    case KVN_STATUS0:
    case KVN_STATUS1:
    case KVN_STATUS: {
      // The library's own texts are shown as they come only with -v; the
      // commands sum an outcome up in one line of their own.
      if (!verbose_) break;
      const std::string t = Trim(e.text);
      if (t.empty()) break;
      // One library text may hold several lines, divided by TABs or line feeds. Each is printed
      // with its own prefix, so "A\nB\tC" gives three lines, and blank ones are dropped.
      for (const std::string& line : SplitTabs(t)) {
        size_t start = 0;
        while (start <= line.size()) {
          size_t nl = line.find('\n', start);
          if (nl == std::string::npos) nl = line.size();
          const std::string l = Trim(line.substr(start, nl - start));
          if (!l.empty()) Line(err_, ForErr((e.code == KVN_ERROR ? "library error: " : "library: ") + l));
          start = nl + 1;
        }
      }
      break;
    }
    case KVN_PROGRESS_RANGE:
    case KVN_PROGRESS_POS: Progress(false); break;
    default: break;
  }
}

// Called for each progress message, and with redraw set by Line to restore the bar it erased. A
// terminal gets a bar; any other error stream gets plain lines, and those only with -v.
void Output::Progress(bool redraw) {
  // The test of the range also guards the divisions below.
  if (progressRange_ <= 0 || progressPos_ < 0 || quiet_) return;
  const bool bar = errTty_;
  if (!bar && !verbose_) return;
  const unsigned long long now = NowMs();
  const bool complete = progressPos_ >= progressRange_;
  // At most ten bars or one plain line a second. The finished state and a redraw are exempt,
  // otherwise the last figures could be missing or an erased bar stay away.
  if (!redraw && !complete && lastProgressMs_ && now - lastProgressMs_ < (bar ? 100u : 1000u)) return;
  lastProgressMs_ = now;
  // A position past the range is cut to it, so the figures stop at 100% and the bar cannot outgrow
  // its width.
  const long long pos = std::min(progressPos_, progressRange_);
  const int pct = static_cast<int>(pos * 100 / progressRange_);
  const double secs = (now - progressStartMs_) / 1000.0;
  // Too little time gives a wild rate, so the first 0.2 seconds count as unknown and show "--:--".
  // A transfer that completes sooner still gets its rate if any time has passed. With 20480 of
  // 40960 bytes after 2 seconds the rate is 10240, shown as "10.0 kB/s" with "2.0 s left".
  const double rate = secs > 0.2 || (complete && secs > 0) ? pos / secs : 0;
  std::string info = Bytes(pos) + " / " + Bytes(progressRange_) + "  " + std::to_string(pct) + "%  ";
  if (complete) {
    info += "in " + Duration(secs) + ", " + Bytes(static_cast<long long>(rate)) + "/s";
  } else {
    info += Bytes(static_cast<long long>(rate)) + "/s  ";
    if (rate > 0)
      info += Duration((progressRange_ - pos) / rate) + " left";
    else
      info += "--:-- left";
  }
  if (!bar) {
    fprintf(err_, "progress: %s\n", info.c_str());
    fflush(err_);
    // Further position messages after the end now stop at the first test instead of printing the
    // final line again.
    if (complete) progressRange_ = 0;
    return;
  }
  static int columns = 80;
  if (gResized) {
    // Cleared before measuring, so a resize that comes in between raises it again and the next
    // drawing measures anew.
    gResized = 0;
    columns = TerminalColumns(fileno(err_));
  }
  // One line shorter than the terminal, so that the cursor never wraps:
  // the bar takes what the figures leave, and goes when too little is left.
  const int room = columns - 1;
  std::string line;
  // The 3 covers the two brackets and the space. With 80 columns and 45 characters of figures,
  // room is 79 and the bar gets 31 cells, of which 15 are filled at 50%.
  const int barWidth = room - static_cast<int>(info.size()) - 3;
  if (barWidth >= 10) {
    const int width = std::min(barWidth, 40);
    const int filled = static_cast<int>(pos * width / progressRange_);
    line = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] " + info;
  } else {
    line = info.substr(0, std::max(room, 0));
  }
  fprintf(err_, "\r\033[K%s", line.c_str());
  barShown_ = true;
  // The line feed leaves the finished bar standing, and the zero range keeps later lines from
  // drawing it again below.
  if (complete) {
    fputs("\n", err_);
    barShown_ = false;
    progressRange_ = 0;
  }
  fflush(err_);
}

// Also for a transfer that broke off: the partial bar stays on its own line, and the zero range
// stops late position messages from starting another.
void Output::EndProgress() {
  if (barShown_) {
    fputs("\n", err_);
    fflush(err_);
    barShown_ = false;
  }
  progressRange_ = 0;
}

// In JSON mode the event is written even without a text, so fields alone can carry a result. In
// text mode fields are ignored, and -q does not silence the line.
void Output::Say(const std::string& text, const char* kind, const std::string& fields) {
  if (json_) {
    std::string f = fields;
    if (!text.empty()) f += std::string(f.empty() ? "" : ",") + "\"text\":" + JsonString(text);
    JsonLine(kind, f);
  } else if (!text.empty()) {
    Line(out_, text);
  }
}

// -q silences this in text mode only; the JSON event is written regardless.
void Output::Status(const std::string& text, const std::string& fields) {
  if (json_) {
    std::string f = fields;
    if (!text.empty()) f += std::string(f.empty() ? "" : ",") + "\"text\":" + JsonString(text);
    JsonLine("status", f);
  } else if (!quiet_ && !text.empty()) {
    Line(err_, text);
  }
}

// In JSON mode the error appears twice, as an object on the output stream and as text on the error
// stream. Neither errors() nor the tally changes, so a caller that counts failures must do so
// itself.
void Output::Fail(const std::string& text, const std::string& hint, const std::string& fields) {
  if (json_) {
    std::string f = "\"source\":\"kvcomm\",\"message\":" + JsonString(text);
    if (!hint.empty()) f += ",\"hint\":" + JsonString(hint);
    if (!fields.empty()) f += "," + fields;
    JsonLine("error", f);
  }
  Line(err_, ForErr("kvcomm: " + text));
  if (!hint.empty()) Line(err_, ForErr("kvcomm: " + hint));
}

void Output::Result(const std::string& command, int exitStatus, const std::string& fields) {
  // The first call wins, so a general exit path may call this again without adding a second result
  // object.
  if (!json_ || resultWritten_) return;
  resultWritten_ = true;
  // Values above 128 follow the shell's convention of 128 plus the signal number, such as 130 for
  // SIGINT. Values without an entry here read "failed".
  const char* status = exitStatus == 0   ? "done"
                       : exitStatus == 1 ? "failed"
                       : exitStatus == 2 ? "usage"
                       : exitStatus == 3 ? "nothing done"
                       : exitStatus == 4 ? "no portable"
                       : exitStatus == 5 ? "port unusable"
                       : exitStatus > 128 ? "interrupted"
                                          : "failed";
  std::string f = "\"command\":" + JsonString(command) + ",\"ok\":" + (exitStatus == 0 ? "true" : "false") +
                  ",\"exit\":" + std::to_string(exitStatus) + ",\"status\":" + JsonString(status) +
                  ",\"done\":" + std::to_string(tally_.done) + ",\"skipped\":" + std::to_string(tally_.skipped) +
                  ",\"failed\":" + std::to_string(tally_.failed) + ",\"bytes\":" + std::to_string(tally_.bytes);
  if (!fields.empty()) f += "," + fields;
  JsonLine("result", f);
}

// Builds all rows first, because the width and alignment of a column are known only after its last
// cell. Disk and entry rows share the same columns.
void Output::PrintListing(const std::string& path, const Listing* shown) const {
  if (json_) return;
  // Hides the member of the same name on purpose of the optional argument: everything below reads
  // the listing passed in, or the gathered one when there is none.
  const Listing& listing_ = shown ? *shown : this->listing_;
  std::vector<std::vector<std::string>> rows;
  for (const auto& d : listing_.disks) {
    std::vector<std::string> row = {"disk"};
    row.insert(row.end(), d.begin(), d.end());
    rows.push_back(row);
  }
  for (const Listing::Entry& e : listing_.entries) {
    std::vector<std::string> row;
    // An entry without columns has no name to show, and the copy from begin() + 1 below needs at
    // least one column.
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
      // One cell that is neither empty nor all digits makes the whole column left-aligned; "120"
      // and "" leave it numeric, "<DIR>" does not.
      if (!IsNumber(r[i]) && !r[i].empty()) numeric[i] = false;
    }
  fprintf(out_, "Directory of %s\n", ForOut(path).c_str());
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      if (i) line += "  ";
      // Cannot wrap below zero, as width[i] is the largest size in that column.
      const std::string pad(width[i] - r[i].size(), ' ');
      // Numbers are padded on the left, so in a width of 5 "120" becomes "  120". The first column
      // holds names and stays left-aligned even if all are digits, and a left-aligned last cell
      // gets no trailing spaces.
      line += (numeric[i] && i > 0) ? pad + r[i] : r[i] + (i + 1 < r.size() ? pad : "");
    }
    fprintf(out_, "  %s\n", ForOut(line).c_str());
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
