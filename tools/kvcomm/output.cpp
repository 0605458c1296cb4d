/*
 * Turns the library's notifications into state that commands read back and into text or JSON
 * lines. Notify decodes a message into an Event, records it in the counters, texts, listing and
 * progress fields, then hands it to JsonNote or Text. Commands speak through Say, Status, Fail and
 * Result, and Reset clears the records between operations. On a terminal the progress bar and the
 * passing line share the bottom line of the error stream, so other text has to go through Line,
 * which erases them first. Listings stay as raw columns until DirRecords gives them names, sizes
 * and times.
 */
#include "output.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace kvcomm {

namespace {

// The monotonic clock keeps rates and silences right when the system time is changed during a run.
unsigned long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000ull +
         static_cast<unsigned long long>(ts.tv_nsec) / 1000000ull;
}

// Texts arrive with the library's line ends and tabs around them.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '\n' || s[b] == '\r' || s[b] == '\t' || s[b] == ' ')) ++b;
  while (e > b && (s[e - 1] == '\n' || s[e - 1] == '\r' || s[e - 1] == '\t' || s[e - 1] == ' ')) --e;
  return s.substr(b, e - b);
}

// The read is bounded by the field's size, so a text that fills its field without a terminating
// zero ends at the field's edge.
std::string FieldText(const char* p, size_t cap) { return std::string(p, strnlen(p, cap)); }

// This is a range test: whatever code is numbered between the two has its lParam read as a text
// record in Notify.
bool IsTextCode(WPARAM c) { return c >= KVN_ERROR && c <= KVN_STATUS; }

bool IsDirCode(int c) {
  return c == KVN_DIR_104 || c == KVN_DIR_105 || c == KVN_DIR_106 || c == KVN_DIR_109 || c == KVN_DIR_111 ||
         c == KVN_DIR_112 || c == KVN_DISK_LINE || c == KVN_PORTABLE_INFO;
}

// Line activity: only shown with -v.
bool IsActivityCode(int c) {
  return c == KVN_SEND_ACTIVITY || c == KVN_RECV_ACTIVITY || c == KVN_ACTIVITY_UPDATE || c == KVN_PACKET_SENT ||
         c == KVN_EXCHANGE_END;
}

// Set by TerminalResized and cleared by whoever measures the terminal next. It starts at 1 so that
// the first line drawn asks for the real width.
volatile sig_atomic_t gResized = 1;

// Columns of the terminal on fd (80 when it does not say).
int TerminalColumns(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Below ten seconds one decimal is shown, above that whole seconds as a clock: 75.4 gives "1:15"
// and 3725 gives "1:02:05". The limit is tested before rounding, so 9.96 prints as "10.0 s".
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

// Taken while the program's statics are initialised, so the "t" of JSON lines counts from about
// the start of the process.
const unsigned long long gStartMs = NowMs();

// Digits alone pass: a sign, a space or an empty text does not, so strtoull never sees a minus it
// would wrap around.
bool IsNumber(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Empty columns in the middle are kept, but a final tab adds none: "a\t\tb\t" gives "a", "" and
// "b". An empty text gives no columns at all, which callers must expect before they take the first
// one.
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

// JsonNote makes its event names from these texts, with underscores for the spaces, so changing a
// text here changes the JSON that programs read.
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

namespace {

// The length of the valid UTF-8 sequence at p (of n bytes left), 0 when
// the byte there does not begin one (overlong forms, surrogates and code
// points above U+10FFFF are not valid).
size_t Utf8Length(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  unsigned cp;
  // C0 and C1 could only begin overlong forms, and bytes from F5 up only code points beyond
  // U+10FFFF, so they are refused as first bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid. This test also keeps the loop below from
  // reading past the end.
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[i] & 0x3F);
  }
  // The first byte alone does not rule out the remaining bad forms. E0 80 AF, for example, decodes
  // to 0x2F, which is below the 0x800 a three-byte form must reach.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

void Hex(std::string& out, unsigned char c) {
  char buf[8];
  snprintf(buf, sizeof buf, "\\x%02x", c);
  out += buf;
}

// Every string of v (keys included) as ValidUtf8 makes it.
void MakeValid(Json& v) {
  if (v.is_string()) {
    v = ValidUtf8(v.get_ref<const std::string&>());
  } else if (v.is_array()) {
    for (Json& e : v) MakeValid(e);
  } else if (v.is_object()) {
    // The keys of a JSON object cannot be changed in place, so the object is built anew. Should
    // two keys become equal once their bytes are escaped, the later one wins.
    Json fixed = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      Json value = it.value();
      MakeValid(value);
      fixed[ValidUtf8(it.key())] = std::move(value);
    }
    v = std::move(fixed);
  }
}

// Columns a text takes on a terminal: its code points (wide characters
// are not told apart).
size_t Width(const std::string& text) {
  size_t n = 0;
  // Continuation bytes (10xxxxxx) are not counted, so the two bytes C3 A9 of an é make one column.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// Valid sequences are copied whole and an invalid byte becomes \x and two hex digits. Only that
// one byte is skipped, so decoding picks up again at the very next one: the cut-off pair E2 82
// comes out as \xe2\x82, and text after a bad byte is not lost.
std::string ValidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const size_t len = Utf8Length(p + i, text.size() - i);
    if (len == 0) {
      Hex(out, p[i]);
      ++i;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

std::string JsonText(const Json& value) {
  // MakeValid works on a copy, as the caller's value must stay as it is. It makes bad bytes
  // visible as hex; the replace handler in dump only ensures that a leftover would not throw.
  // Indent -1 keeps the result on one line, which JsonLine needs for its one event per line.
  Json v = value;
  MakeValid(v);
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A unit is used from ten of it upwards, so small values keep their precision: 10239 gives "10239
// B", 10240 gives "10.0 kB", and megabytes begin at 10485760.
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

// Makes text harmless to the layout of a terminal line: an escape character becomes \x1b, and line
// ends and tabs are escaped too, so the result has no line breaks. Validating first means that a
// C2 byte met below is surely the start of a two-byte character and not a stray byte.
std::string EscapeControls(const std::string& text) {
  const std::string valid = ValidUtf8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    const unsigned char c = valid[i];
    if (c < 0x20 || c == 0x7F) {
      Hex(out, c);
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
      // A C1 control character (U+0080 to U+009F).
      Hex(out, c);
      // The second byte is consumed here as well; the loop would otherwise meet it alone and copy
      // it raw.
      Hex(out, static_cast<unsigned char>(valid[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

unsigned long long Output::SinceStartMs() { return NowMs() - gStartMs; }

// Only sets a flag, so it can be called from a signal handler. The terminal is measured later, at
// the next drawing.
void Output::TerminalResized() { gResized = 1; }

// The two streams are tested apart because either may be redirected alone; the bar and the passing
// line depend on the error stream only. Silence is counted from now, not from zero.
Output::Output(bool json, FILE* out, FILE* err)
    : json_(json), out_(out), err_(err), outTty_(isatty(fileno(out)) != 0), errTty_(isatty(fileno(err)) != 0) {
  lastHeardMs_ = NowMs();
}

void Output::SetVerbosity(bool quiet, bool verbose) {
  quiet_ = quiet;
  verbose_ = verbose;
}

// Clears what belongs to one operation. What is known of the connection (model, title, address)
// and the tally for the final result outlive it.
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
  // Minus one means that no range has been announced; Progress draws nothing until
  // KVN_PROGRESS_RANGE sets the position to 0.
  progressPos_ = -1;
  lastHeardMs_ = NowMs();
}

// Works in three steps: decode lParam by its code, update the state the commands read, then show
// the event. The order matters, since Progress, reached through Text, draws from the fields set
// just before. Texts are copied into the event, so no record has to outlive the call. Messages
// other than WM_KVCMU are ignored.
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
      // The number that goes with the text is read from the record's reserved bytes: the model for
      // KVN_CONNECTED, the address character for KVN_ADDRESS_FOUND. Copying avoids assumptions
      // about alignment.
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
    // The value still held the pointer from lParam; zero keeps a memory address out of the event.
    e.value = 0;
  } else if (e.code == KVN_DIR_CHAIN && lParam) {
    const auto* head = reinterpret_cast<const TAG_DIRBLOCK*>(lParam);
    // The head of the chain carries the listing's result and the caller's value but no entry; the
    // entries begin at its pNext and end at a null link.
    e.value = head->lChannel;  // the listing result
    e.user = head->lUser;
    for (const TAG_DIRBLOCK* b = head->pNext; b; b = b->pNext) {
      Event entry;
      entry.code = static_cast<int>(b->nCode);
      entry.text = FieldText(b->szText, sizeof b->szText);
      e.chain.push_back(entry);
    }
  } else if ((e.code == KVN_REFRESH_DIR || e.code == KVN_REFRESH_HOST_DIR) && sent && lParam) {
    // Only a sent message has its lParam read as a task. For a posted one the value stays as it
    // came and is never followed as a pointer.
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
    case KVN_RECV_ACTIVITY:
      // A report of zero bytes is no sign of life from the portable, so it does not renew the
      // time.
      if (e.value > 0) lastHeardMs_ = NowMs();
      break;
    case KVN_PROGRESS_RANGE:
      progressRange_ = e.value;
      progressPos_ = 0;
      progressStartMs_ = NowMs();
      // Zero switches off the rate limit in Progress for the first drawing, so the bar appears at
      // once.
      lastProgressMs_ = 0;
      lastHeardMs_ = progressStartMs_;
      break;
    case KVN_PROGRESS_POS:
      progressPos_ = e.value;
      lastHeardMs_ = NowMs();
      break;
    case KVN_DIR_109: listing_.begun = true; break;
    // Entries do not say which memory they are in. The pass messages 111 and 112 come before them,
    // and the flag set here marks each entry that follows.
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
      lastHeardMs_ = NowMs();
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
      // A chain shows failure only by a zero result, so an error text is added for the commands
      // that look at the errors.
      if (!e.value) errors_.push_back("Retrieve directory failed!");
      break;
    case KVN_PORTABLE_INFO: listing_.disks.push_back(SplitTabs(e.text)); break;
    case KVN_DISK_LINE:
      // The free space of a listing comes in its listing block, the answer
      // to a device-info request in a text record. (Posted task ends may be
      // handled after the synchronous listing messages that followed them,
      // so the order of arrival cannot tell the two apart.)
      if (listingBlock) {
        // The free space is the third column. A shorter line leaves haveFree alone, so that a
        // missing figure is not shown as 0 KB free.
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

  // The listing's own notifications differ by family: a listing is shown
  // as its records (PrintListing), these only with -v.
  const bool listingNote =
      (IsDirCode(e.code) && listingBlock) || e.code == KVN_DIR_CHAIN || e.code == KVN_PORTABLE_INFO;
  if (json_) {
    if (!listingNote || verbose_) JsonNote(e, sent);
  } else {
    Text(e);
  }
}

// The fields are merged last and so replace "event" or "t" if they use those keys; a value that is
// not an object is ignored. Each line is flushed so that a program reading a pipe sees the event
// when it happens.
void Output::JsonLine(const char* event, const Json& fields) {
  Json line = {{"event", event}, {"t", SinceStartMs()}};
  if (fields.is_object()) line.update(fields);
  fputs((JsonText(line) + "\n").c_str(), out_);
  fflush(out_);
}

// Library errors and statuses share the event names "error" and "status" with Fail and Status. For
// errors the "source" field tells the two apart. Line activity is left out without -v, as it would
// swamp the other events.
void Output::JsonNote(const Event& e, bool sent) {
  if (IsActivityCode(e.code) && !verbose_) return;
  std::string name = CodeName(e.code);
  // "task start" becomes the event name "task_start".
  for (char& c : name)
    if (c == ' ') c = '_';
  Json f = {{"code", e.code}};
  if (sent) f["sent"] = true;
  switch (e.code) {
    case KVN_ERROR:
      // The library's error, as an object like kvcomm's own.
      f["source"] = "library";
      f["message"] = Trim(e.text);
      break;
    case KVN_REPORT:
    case KVN_STATUS0:
    case KVN_STATUS1:
    case KVN_STATUS: f["text"] = e.text; break;
    case KVN_CONNECTED:
      f["model"] = e.value;
      f["model_name"] = GetPortableModelName(static_cast<unsigned>(e.value));
      f["title"] = e.text;
      break;
    case KVN_ADDRESS_FOUND: f["address"] = std::string(1, static_cast<char>(e.value)); break;
    case KVN_DIR_CHAIN: {
      f["result"] = e.value;
      f["user"] = e.user;
      Json entries = Json::array();
      for (const Event& c : e.chain) entries.push_back({{"code", c.code}, {"text", c.text}});
      f["entries"] = entries;
      break;
    }
    case KVN_REFRESH_DIR:
    case KVN_REFRESH_HOST_DIR:
      f["path"] = e.text;
      f["caller"] = e.user;
      break;
    case KVN_TASK_START:
    case KVN_TASK_END: break;  // lParam is the thread channel
    default:
      if (IsDirCode(e.code)) {
        f["text"] = e.text;
        f["columns"] = SplitTabs(e.text);
      } else {
        f["value"] = e.value;
      }
  }
  JsonLine(name.c_str(), f);
}

// Shows a short-lived text on the terminal's status line, replacing the one before; an empty text
// wipes it. It writes nothing in JSON mode, when quiet, or when the error stream is not a
// terminal.
void Output::Passing(const std::string& text) {
  if (json_ || quiet_ || !errTty_) return;
  if (barShown_) return;  // the bar is the status line now
  if (text.empty() && !passingShown_) return;
  // The same text is not drawn again, so a caller may repeat it in a polling loop without flicker.
  if (passingShown_ && text == passingText_) return;
  passingText_ = text;
  static int columns = 0;
  if (gResized || !columns) {
    gResized = 0;
    columns = TerminalColumns(fileno(err_));
  }
  // Escaping comes before measuring, because an escaped byte takes four columns instead of one.
  std::string line = EscapeControls(text);
  // One line shorter than the terminal, so that the cursor never wraps.
  std::string fitted;
  size_t w = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    // Only the first byte of a character is counted, so none is cut in half. With 80 columns the
    // loop stops at the 80th character and 79 are shown.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && ++w >= static_cast<size_t>(columns)) break;
    fitted += line[i];
  }
  fprintf(err_, "\r\033[K%s", fitted.c_str());
  fflush(err_);
  passingShown_ = !fitted.empty();
}

// Prints a full line without mixing it into the status line. The error stream is flushed before f
// is written: with f as standard output on the same terminal, the erasing could otherwise come
// after the text. A passing text stays gone until the next Passing call, while a bar is drawn
// again below the new line.
void Output::Line(FILE* f, const std::string& text) {
  if (passingShown_) {
    fputs("\r\033[K", err_);
    fflush(err_);
    passingShown_ = false;
  }
  if (barShown_) {
    fputs("\r\033[K", err_);
    fflush(err_);
  }
  fprintf(f, "%s\n", text.c_str());
  fflush(f);
  if (barShown_) {
    // Cleared before the redraw because Progress may return without drawing; it sets the flag
    // again when it does draw.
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
      // One message may hold several parts divided by tabs and line ends. Each non-empty piece
      // gets its own line, so that each carries the prefix.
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

// Draws a bar on a terminal, or with -v plain "progress:" lines elsewhere. Example: 51200 of
// 204800 bytes after 2 s gives "50.0 kB / 200.0 kB  25%  25.0 kB/s  6.0 s left". The redraw flag,
// used by Line, passes over the rate limit.
void Output::Progress(bool redraw) {
  // A range of zero or less means no transfer is running; leaving here also keeps the divisions
  // below from dividing by zero.
  if (progressRange_ <= 0 || progressPos_ < 0 || quiet_) return;
  const bool bar = errTty_;
  if (!bar && !verbose_) return;
  const unsigned long long now = NowMs();
  const bool complete = progressPos_ >= progressRange_;
  // At most ten bars a second, or one plain line a second. The final state is exempt, since a
  // transfer that ends within the interval would otherwise never show 100%.
  if (!redraw && !complete && lastProgressMs_ && now - lastProgressMs_ < (bar ? 100u : 1000u)) return;
  lastProgressMs_ = now;
  // The portable's position may pass the range; the clamp holds the figure at 100% and the bar
  // within its width.
  const long long pos = std::min(progressPos_, progressRange_);
  const int pct = static_cast<int>(pos * 100 / progressRange_);
  const double secs = (now - progressStartMs_) / 1000.0;
  // In the first 0.2 s the rate would jump about, so it counts as 0 and the time left shows as
  // "--:--". A finished transfer uses whatever time it took, unless that is zero.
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
    // Zeroing the range ends the transfer, so a later position message does not print the closing
    // line again.
    if (complete) progressRange_ = 0;
    return;
  }
  static int columns = 80;
  if (gResized) {
    gResized = 0;
    columns = TerminalColumns(fileno(err_));
  }
  // One line shorter than the terminal, so that the cursor never wraps:
  // the bar takes what the figures leave, and goes when too little is left.
  const int room = columns - 1;
  std::string line;
  // The 3 are the two brackets and the space. With 80 columns and the 46 characters of the example
  // above, 79 - 46 - 3 leaves a bar of 30, of which 51200 * 30 / 204800 = 7 are filled.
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
  if (complete) {
    // The line end leaves the finished bar on the screen. With barShown_ false, Line will not
    // erase it.
    fputs("\n", err_);
    barShown_ = false;
    progressRange_ = 0;
  }
  fflush(err_);
}

// For a transfer that stops short: the bar stays visible as it was, and output goes on below it.
// Without this, the next Line would erase the bar and draw it again.
void Output::EndProgress() {
  if (barShown_) {
    fputs("\n", err_);
    fflush(err_);
    barShown_ = false;
  }
  progressRange_ = 0;
}

// For a command's actual results, on standard output, so quiet does not silence them. The kind is
// the event name in JSON and has no effect on text.
void Output::Say(const std::string& text, const char* kind, const Json& fields) {
  if (json_) {
    Json f = fields.is_object() ? fields : Json::object();
    if (!text.empty()) f["text"] = text;
    JsonLine(kind, f);
  } else if (!text.empty()) {
    Line(out_, text);
  }
}

// For remarks on the side: in text mode they go to the error stream and quiet drops them. While
// holding_ is set they wait in held_ until ReleaseStatuses prints or discards them. JSON status
// events are neither held nor silenced.
void Output::Status(const std::string& text, const Json& fields) {
  if (json_) {
    Json f = fields.is_object() ? fields : Json::object();
    if (!text.empty()) f["text"] = text;
    JsonLine("status", f);
  } else if (!quiet_ && !text.empty()) {
    if (holding_)
      held_.push_back(text);
    else
      Line(err_, text);
  }
}

void Output::ReleaseStatuses(bool show) {
  holding_ = false;
  if (show)
    for (const std::string& t : held_) Line(err_, t);
  held_.clear();
}

// In JSON mode the error is told twice, as an object among the events and as text on the error
// stream, so a person watching sees it too. Quiet does not suppress it. The given fields are
// merged last and may replace the standard ones.
void Output::Fail(const std::string& text, const std::string& hint, const Json& fields) {
  if (json_) {
    Json f = {{"source", "kvcomm"}, {"message", text}};
    if (!hint.empty()) f["hint"] = hint;
    if (fields.is_object()) f.update(fields);
    JsonLine("error", f);
  }
  Line(err_, ForErr("kvcomm: " + text));
  if (!hint.empty()) Line(err_, ForErr("kvcomm: " + hint));
}

// Writes the closing JSON event, at most once: a command that gave its own result with extra
// fields keeps it, and the later general call does nothing. In text mode there is no such line.
void Output::Result(const std::string& command, int exitStatus, const Json& fields) {
  if (!json_ || resultWritten_) return;
  resultWritten_ = true;
  const char* status = exitStatus == 0    ? "done"
                       : exitStatus == 1  ? "failed"
                       : exitStatus == 2  ? "usage"
                       : exitStatus == 3  ? "nothing done"
                       : exitStatus == 4  ? "no portable"
                       : exitStatus == 5  ? "port unusable"
                       : exitStatus > 128 ? "interrupted"
                                          : "failed";
  Json f = {{"command", command},  {"ok", exitStatus == 0},     {"exit", exitStatus},      {"status", status},
            {"done", tally_.done}, {"skipped", tally_.skipped}, {"failed", tally_.failed}, {"bytes", tally_.bytes}};
  if (!tally_.outcomes.empty()) {
    // The operation that decided the exit status: the first failure, else
    // the first skip, else the last one; all of them when there were more.
    const Json* decisive = &tally_.outcomes.back();
    // Kinds are tried in order of weight, and within a kind the first operation wins. For outcomes
    // ending "done", "skipped", "failed" the third is chosen, although the skip came earlier.
    for (const char* end : {"failed", "canceled", "skipped"}) {
      for (const Json& o : tally_.outcomes)
        if (o.value("end", "") == end) {
          decisive = &o;
          break;
        }
      // True only when the inner loop found this kind: without a find, decisive is still the last
      // outcome, and that would have matched itself.
      if (decisive->value("end", "") == end) break;
    }
    f["outcome"] = *decisive;
    if (tally_.outcomes.size() > 1) f["outcomes"] = tally_.outcomes;
  }
  if (fields.is_object()) f.update(fields);
  JsonLine("result", f);
}

namespace {

// "2026/12/31 18:34" (or with seconds, or with - or . between the parts of
// the date) as "2026-12-31T18:34"; empty when the text is no such time.
std::string IsoTime(const std::string& t) {
  int y, mo, d, h, mi, sec = -1;
  char s1, s2;
  int used = 0;
  // %n stores how many characters were read and is not counted in the result, so seven means the
  // five numbers and two separators.
  if (sscanf(t.c_str(), "%4d%c%2d%c%2d %2d:%2d%n", &y, &s1, &mo, &s2, &d, &h, &mi, &used) != 7) return "";
  if (s1 != s2 || !strchr("/-.", s1)) return "";
  int more = 0;
  // Seconds are optional; sec stays -1 without them, which later selects the shorter format.
  if (t[used] == ':' && sscanf(t.c_str() + used, ":%2d%n", &sec, &more) == 1) used += more;
  // The whole text must be used up, so "2026/12/31 18:34 x" is refused: 16 characters were read
  // out of 18.
  if (static_cast<size_t>(used) != t.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59)
    return "";
  char buf[64];
  if (sec >= 0)
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", y, mo, d, h, mi, sec);
  else
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d", y, mo, d, h, mi);
  return buf;
}

}  // namespace

// Fields without a value are left out rather than written empty, so a reader can tell an unknown
// size from a size of 0. The raw columns are always included.
Json DirRecord::ToJson() const {
  Json j = {{"name", name}};
  if (!path.empty()) j["path"] = path;
  if (hasSize) j["size"] = size;
  if (!time.empty()) j["time"] = time;
  j["type"] = type;
  // True for disks as well as for directories.
  j["dir"] = type != "file";
  if (!disk.empty()) j["disk"] = disk;
  j["columns"] = columns;
  return j;
}

// Builds one record per disk, then one per entry, in the order they arrived. It reads only its
// arguments, so it serves a stored listing as well as the current one.
std::vector<DirRecord> DirRecords(const Listing& listing, int model, const std::string& folder) {
  // The folder as entries name it: "A::\\" (a KV-610's current disk) is
  // its root A::\.
  std::string base = folder;
  while (base.size() > 4 && base.compare(base.size() - 2, 2, "\\\\") == 0) base.pop_back();
  // Entry paths are made by appending the name, so the base must end in a backslash: "A::\DOC"
  // becomes "A::\DOC\". An empty folder stays empty.
  if (!base.empty() && base.back() != '\\') base += '\\';
  // The KV510 routine lists the RAM and then the ROM of the portable.
  const bool passes = (GetPortableTraits(model) & KV_TRAIT_RAM_ROM) != 0;
  std::vector<DirRecord> records;
  for (const auto& d : listing.disks) {
    DirRecord r;
    r.name = d.empty() ? "" : d[0];
    r.type = "disk";
    r.disk = r.name;
    r.columns = d;
    records.push_back(r);
  }
  for (const Listing::Entry& e : listing.entries) {
    // An entry whose text was empty has no columns, so there is no name to take.
    if (e.columns.empty()) continue;
    DirRecord r;
    r.name = e.columns[0];
    r.type = e.dir ? "dir" : "file";
    r.path = base + r.name + (e.dir ? "\\" : "");
    // The families that tell a length give it as the second column, the
    // KV-610 and WinCE ones a time as the third.
    if (e.columns.size() > 1 && IsNumber(e.columns[1]) && e.columns[1].size() < 20) {
      r.hasSize = true;
      // The limit of 19 digits above keeps the number within 64 bits; a longer one leaves the size
      // unknown.
      r.size = strtoull(e.columns[1].c_str(), nullptr, 10);
    }
    // A third column that is not a time gives an empty string, and the record then has no time;
    // the text remains in the columns.
    if (e.columns.size() > 2) r.time = IsoTime(e.columns[2]);
    if (passes) r.disk = e.rom ? "ROM" : "RAM";
    r.columns = e.columns;
    records.push_back(r);
  }
  return records;
}

// Prints the listing passed in, or the one Notify collected when shown is null. JSON gets an
// "entry" event per record and a closing "listing" event with the totals; text gets an aligned
// table and a summary line.
void Output::PrintListing(const std::string& folder, int model, const Listing* shown) {
  const Listing& listing = shown ? *shown : listing_;
  const std::vector<DirRecord> records = DirRecords(listing, model, folder);
  size_t files = 0, dirs = 0;
  for (const Listing::Entry& e : listing.entries) (e.dir ? dirs : files)++;
  if (json_) {
    for (const DirRecord& r : records) JsonLine("entry", r.ToJson());
    Json f = {{"path", folder}, {"files", files}, {"dirs", dirs}, {"disks", listing.disks.size()}};
    if (listing.haveFree) f["free_kb"] = listing.freeKb;
    JsonLine("listing", f);
    return;
  }
  // The columns some record fills, under a header; sizes right-aligned.
  bool anySize = false, anyTime = false, anyDisk = false;
  for (const DirRecord& r : records) {
    anySize |= r.hasSize;
    anyTime |= !r.time.empty();
    anyDisk |= !r.disk.empty();
  }
  std::vector<std::vector<std::string>> rows;
  // Runs parallel to header, so each push to one needs a push to the other. The rows below must
  // add their cells under the same conditions and in the same order, or widths and alignment go to
  // the wrong column.
  std::vector<bool> right;
  std::vector<std::string> header = {"NAME"};
  right.push_back(false);
  if (anySize) header.push_back("SIZE"), right.push_back(true);
  if (anyTime) header.push_back("TIME"), right.push_back(false);
  header.push_back("TYPE"), right.push_back(false);
  if (anyDisk) header.push_back("DISK"), right.push_back(false);
  if (!records.empty()) rows.push_back(header);
  for (const DirRecord& r : records) {
    std::vector<std::string> row = {ForOut(r.name)};
    if (anySize) row.push_back(r.hasSize ? std::to_string(r.size) : "");
    // Undoes the ISO form for reading: the first ten characters are the date, and the "T" at index
    // 10 becomes a space.
    if (anyTime) row.push_back(r.time.empty() ? "" : r.time.substr(0, 10) + " " + r.time.substr(11));
    row.push_back(r.type);
    if (anyDisk) row.push_back(ForOut(r.disk));
    rows.push_back(row);
  }
  std::vector<size_t> width(header.size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], Width(row[i]));
  fprintf(out_, "Directory of %s\n", ForOut(folder).c_str());
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) line += "  ";
      // Widths are measured in characters on the escaped cells. The column width is the largest of
      // them, so the difference cannot fall below zero.
      const std::string pad(width[i] - Width(row[i]), ' ');
      // Right-aligned cells are padded in front. The last cell gets no padding behind it, and the
      // loop below removes what empty cells leave at the end.
      line += right[i] ? pad + row[i] : row[i] + (i + 1 < row.size() ? pad : "");
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    fprintf(out_, "  %s\n", line.c_str());
  }
  std::string summary = std::to_string(files) + (files == 1 ? " file" : " files");
  if (dirs) summary += ", " + std::to_string(dirs) + (dirs == 1 ? " directory" : " directories");
  if (!listing.disks.empty())
    summary += ", " + std::to_string(listing.disks.size()) + (listing.disks.size() == 1 ? " disk" : " disks");
  if (listing.haveFree) summary += ", " + std::to_string(listing.freeKb) + " KB free";
  fprintf(out_, "%s\n", summary.c_str());
  fflush(out_);
}

}  // namespace kvcomm
