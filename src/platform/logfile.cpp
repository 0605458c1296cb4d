// The log file: entries are formatted whole, then appended to a buffer under
// the log's lock, so entries of different threads never interleave. The
// buffer goes to the file (opened for appending) on _flush, when it grows
// past kFlushBytes, when an entry comes more than kFlushMs after the last
// write, and when the log is destroyed or pointed at another file.
//
// Each entry that begins a line is stamped with the local time
// ("HH:MM:SS.mmm "); an entry that continues a line is not.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/state.h"
#include "platform/support.h"

namespace {
constexpr size_t kFlushBytes = 32 * 1024;
constexpr DWORD kFlushMs = 1000;

// Called under the log's lock; the broken-down time is worked out once a
// second per log.
void AppendTimeStamp(std::string* out, time_t* lastSecond, struct tm* lastTm) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != *lastSecond) {
    localtime_r(&ts.tv_sec, lastTm);
    *lastSecond = ts.tv_sec;
  }
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03ld ", lastTm->tm_hour, lastTm->tm_min, lastTm->tm_sec,
           ts.tv_nsec / 1000000L);
  *out += stamp;
}
}  // namespace

struct CAppLogfile::Impl {
  std::mutex mutex;
  std::string fileName;
  std::string buffer;
  std::atomic<bool> enabled{true};
  bool atLineStart = true;
  int fd = -1;
  pid_t owner = getpid();
  DWORD lastWrite = GetTickCount();
  time_t stampSecond = -1;
  struct tm stampTm = {};

  // After fork() the child drops what the parent had buffered: those
  // entries are the parent's to write.
  void CheckOwner() {
    if (owner == getpid()) return;
    owner = getpid();
    buffer.clear();
    if (fd >= 0) close(fd);
    fd = -1;
  }

  void CloseFile() {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  void Flush() {
    CheckOwner();
    lastWrite = GetTickCount();
    if (buffer.empty() || fileName.empty()) return;
    if (fd < 0) fd = open(fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;  // entries stay buffered for a later attempt
    const char* p = buffer.data();
    size_t left = buffer.size();
    while (left > 0) {
      ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    buffer.erase(0, buffer.size() - left);
    // A buffer that cannot be written is not kept growing without bound.
    if (buffer.size() > 16 * kFlushBytes) buffer.clear();
  }

  void Append(const std::string& entry) {
    if (entry.empty()) return;
    std::lock_guard<std::mutex> guard(mutex);
    CheckOwner();
    if (atLineStart) AppendTimeStamp(&buffer, &stampSecond, &stampTm);
    buffer += entry;
    atLineStart = entry.back() == '\n';
    if (buffer.size() >= kFlushBytes || static_cast<DWORD>(GetTickCount() - lastWrite) >= kFlushMs) Flush();
  }
};

CAppLogfile::CAppLogfile(const char* fileName) : impl_(new Impl) { impl_->fileName = fileName ? fileName : ""; }

CAppLogfile::~CAppLogfile() {
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->Flush();
    impl_->CloseFile();
  }
  delete impl_;
}

void CAppLogfile::Setup(const char* fileName) {
  kv::StartOnFirstUse();
  std::lock_guard<std::mutex> guard(impl_->mutex);
  std::string name = fileName ? fileName : "";
  if (name == impl_->fileName) return;
  impl_->Flush();
  impl_->CloseFile();
  impl_->buffer.clear();
  impl_->fileName = name;
}

void CAppLogfile::Purge(int keep) {
  kv::StartOnFirstUse();
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->CheckOwner();
  if (impl_->fileName.empty()) return;
  if (keep <= 0) {
    // Everything logged so far goes, buffered entries included.
    impl_->buffer.clear();
    impl_->atLineStart = true;
    impl_->CloseFile();
    int fd = open(impl_->fileName.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return;
  }
  // Keep the last `keep` bytes of the file, starting at a line.
  impl_->Flush();
  std::string text;
  if (!kv::ReadWholeFile(impl_->fileName, &text) || text.size() <= static_cast<size_t>(keep)) return;
  size_t from = text.size() - static_cast<size_t>(keep);
  size_t nl = text.find('\n', from > 0 ? from - 1 : 0);
  from = (nl == std::string::npos) ? text.size() : nl + 1;
  impl_->CloseFile();
  kv::ReplaceFileAtomically(impl_->fileName, text.substr(from), 0644);
}

void CAppLogfile::Enable(bool on) {
  kv::StartOnFirstUse();
  impl_->enabled = on;
  if (!on) _flush();
}

bool CAppLogfile::IsEnabled() const {
  kv::StartOnFirstUse();
  return impl_->enabled;
}

void CAppLogfile::dump(const char* format, ...) {
  kv::StartOnFirstUse();
  va_list args;
  va_start(args, format);
  vdump(format, args);
  va_end(args);
}

void CAppLogfile::vdump(const char* format, va_list args) {
  kv::StartOnFirstUse();
  if (!impl_->enabled || !format) return;
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    impl_->Append(std::string(small, static_cast<size_t>(n)));
    return;
  }
  std::string text(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  impl_->Append(text);
}

// Title line, then per 16 bytes: prefix, offset, the bytes in hexadecimal
// (a gap after the eighth) and the printable ones as text:
//   < 0000  02 41 30 31 03                                   |.A01.|
void CAppLogfile::dump16(const char* title, const char* prefix, const void* data, int length) {
  kv::StartOnFirstUse();
  if (!impl_->enabled) return;
  if (!data || length < 0) length = 0;
  static const char kHex[] = "0123456789ABCDEF";
  const BYTE* bytes = static_cast<const BYTE*>(data);
  std::string out;
  if (title && *title) {
    out += title;
    if (out.back() != '\n') out += '\n';
  }
  if (!prefix) prefix = "";
  size_t prefixLength = strlen(prefix);
  out.reserve(out.size() + static_cast<size_t>((length + 15) / 16) * (prefixLength + 80));
  for (int offset = 0; offset < length; offset += 16) {
    int count = length - offset < 16 ? length - offset : 16;
    char line[96];
    int pos = snprintf(line, sizeof line, "%04X  ", static_cast<unsigned>(offset));
    for (int i = 0; i < 16; ++i) {
      if (i < count) {
        line[pos++] = kHex[bytes[offset + i] >> 4];
        line[pos++] = kHex[bytes[offset + i] & 0x0F];
      } else {
        line[pos++] = ' ';
        line[pos++] = ' ';
      }
      line[pos++] = ' ';
      if (i == 7) line[pos++] = ' ';
    }
    line[pos++] = ' ';
    line[pos++] = '|';
    for (int i = 0; i < count; ++i) {
      BYTE b = bytes[offset + i];
      line[pos++] = (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    }
    line[pos++] = '|';
    line[pos++] = '\n';
    out.append(prefix, prefixLength);
    out.append(line, static_cast<size_t>(pos));
  }
  impl_->Append(out);
}

void CAppLogfile::_flush() {
  kv::StartOnFirstUse();
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->Flush();
}

CString CAppLogfile::GetFileName() const {
  kv::StartOnFirstUse();
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->fileName;
}
