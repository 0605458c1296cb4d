// The simulator's line: a pseudo-terminal master served by one thread, with
// rate checking, line pacing, fault injection and the transcript.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "device.h"
#include "kvsim.h"

namespace kvsim {

namespace {

using Clock = std::chrono::steady_clock;

struct RateEntry {
  speed_t code;
  uint32_t rate;
};

const RateEntry kRates[] = {
    {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
};

// A rate outside the table gives 0, which OnInput treats as a mismatch unless the portable listens
// at any rate.
uint32_t RateOf(speed_t s) {
  for (const auto& r : kRates)
    if (r.code == s) return r.rate;
  return 0;
}

// B0 stands for "not in the table"; Start() relies on that to refuse a rate.
speed_t CodeOf(uint32_t rate) {
  for (const auto& r : kRates)
    if (r.rate == rate) return r.code;
  return B0;
}

// The KV715 family's line runs at 600 to 19200 baud only.
bool FamilyRate(const Config& cfg, uint32_t rate) {
  return !IsKv715Model(ModelId(cfg.model)) || (rate >= 600 && rate <= 19200);
}

void SleepUs(int64_t us) {
  if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

}  // namespace

struct Simulator::Impl {
  mutable std::mutex mu;  // everything below except the transcript
  Config cfg;
  std::unique_ptr<Device> dev;
  int master = -1;
  int keep_slave = -1;  // held open so that a host may close and reopen the slave
  int wake = -1;
  std::string slave_path;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  uint32_t listen = 0;
  Counters counters;
  uint64_t packets_in = 0;
  uint64_t replies = 0;
  // The end of the last reply, and whether a byte came after it yet.
  Clock::time_point reply_end{};
  bool reply_fresh = false;
  int64_t since_reply_ms = -1;
  std::mt19937_64 rng{1};
  Clock::time_point t0 = Clock::now();
  Bytes last_reply;                  // as written, for RepeatLastReply
  Clock::time_point excl_checked{};  // EndOrphanedExclusive's last look

  // Guards the transcript and log. Record takes it while `mu` is held, so code holding `tmu` must
  // not then lock `mu`, or the two threads could deadlock.
  mutable std::mutex tmu;
  mutable std::condition_variable tcv;
  std::vector<TranscriptEntry> transcript;
  FILE* log = nullptr;

  ~Impl() { Close(); }

  void Close() {
    if (master >= 0) ::close(master);
    if (keep_slave >= 0) ::close(keep_slave);
    if (wake >= 0) ::close(wake);
    master = keep_slave = wake = -1;
    if (log) std::fclose(log);
    log = nullptr;
  }

  // Both ends of a pseudo-terminal share one termios, so asking the master shows the rate the host
  // set on the slave. Gives 0 when the line is closed.
  uint32_t HostRate() const {
    struct termios t {};
    if (master < 0 || ::tcgetattr(master, &t) != 0) return 0;
    return RateOf(cfgetospeed(&t));
  }

  // `at`: the moment the entry stands for (a sent reply: when its writing
  // began); by default now.
  void Record(bool from_host, const Bytes& bytes, const std::string& summary,
              std::optional<Clock::time_point> at = std::nullopt) {
    TranscriptEntry e;
    e.ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(at.value_or(Clock::now()) - t0).count());
    e.from_host = from_host;
    e.bytes = bytes;
    e.summary = summary;
    {
      std::lock_guard<std::mutex> lk(tmu);
      if (log) {
        std::fprintf(log, "%9.3f %s %s | %s\n", static_cast<double>(e.ms) / 1000.0, from_host ? "host>" : "<port",
                     summary.c_str(), Hex(bytes.data(), bytes.size()).c_str());
        std::fflush(log);
      }
      transcript.push_back(std::move(e));
      const size_t limit = std::max<size_t>(cfg.transcript_limit, 10);
      if (transcript.size() > limit)
        transcript.erase(transcript.begin(),
                         transcript.begin() + static_cast<long>(transcript.size() - limit * 9 / 10));
    }
    tcv.notify_all();
  }

  // Applies the byte faults of one direction.
  Bytes Mangle(const Bytes& in, const LineFaults& f) {
    // Returning early draws no random numbers, so a direction without faults does not shift the
    // sequence that the other direction takes from the shared generator.
    if (f.corrupt <= 0 && f.drop <= 0 && f.insert <= 0) return in;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Bytes out;
    for (uint8_t b : in) {
      // A dropped byte skips the other two faults. Otherwise corruption flips exactly one bit, for
      // example 0x41 to 0x45 when bit 2 is drawn, and an inserted byte follows the possibly
      // corrupted one.
      if (f.drop > 0 && u(rng) < f.drop) continue;
      if (f.corrupt > 0 && u(rng) < f.corrupt) b ^= static_cast<uint8_t>(1u << (rng() % 8));
      out.push_back(b);
      if (f.insert > 0 && u(rng) < f.insert) out.push_back(static_cast<uint8_t>(rng()));
    }
    return out;
  }

  // A checksum-form command reply (02 1B code data sum-hi sum-lo 03) gets
  // a sum one off in its low digit: the frame stays whole, its check fails.
  static bool SpoilSum(Bytes& wire) {
    const size_t n = wire.size();
    auto digit = [](uint8_t b) { return b >= 0x40 && b <= 0x4F; };
    if (n < 5 || wire[0] != kSTX || wire[1] != kESC || wire[n - 1] != kETX || !digit(wire[n - 2]) ||
        !digit(wire[n - 3]))
      return false;
    wire[n - 2] ^= 0x01;
    return true;
  }

  // A byte takes ten bits in 8N1: start, eight data and stop. At a pace of 9600, 9 bytes take 9375
  // microseconds.
  int64_t ByteTimeUs(size_t n) const { return cfg.pace ? static_cast<int64_t>(n) * 10'000'000 / cfg.pace : 0; }

  bool WriteAll(const Bytes& b) {
    size_t off = 0;
    const size_t step = cfg.pace ? std::max<size_t>(1, cfg.pace / 1000) : b.size();
    auto progress = Clock::now();
    bool paced = false;  // the chunk at `off` has spent its time on the wire
    while (off < b.size() && !stop) {
      const size_t n = std::min(step, b.size() - off);
      // A byte reaches the host only after its time on the line has passed.
      if (!paced) SleepUs(ByteTimeUs(n));
      paced = true;
      ssize_t w = ::write(master, b.data() + off, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) break;
        // A host that reads nothing fills the line; give the reply up.
        if (Clock::now() - progress > std::chrono::seconds(2)) break;
        struct pollfd p {
          master, POLLOUT, 0
        };
        ::poll(&p, 1, 50);
        continue;
      }
      progress = Clock::now();
      off += static_cast<size_t>(w);
      paced = static_cast<size_t>(w) < n;  // the rest of a short write has waited already
    }
    counters.bytes_out += off;
    return off == b.size();
  }

  // Sends what a device produced, with the reply faults, in line order.
  // Called with `mu` held.
  void Emit(Output& out) {
    for (auto& it : out.items) {
      if (it.from_host) {
        ++counters.frames_in;
        ++packets_in;
        if (it.bad) ++counters.bad_frames;
        Record(true, it.bytes, it.summary);
        if (cfg.faults.close_after && packets_in >= static_cast<uint64_t>(cfg.faults.close_after))
          out.close_line = true;
        continue;
      }
      ++replies;
      const Faults& f = cfg.faults;
      if (master < 0 || (f.silent_after && packets_in > static_cast<uint64_t>(f.silent_after))) {
        ++counters.dropped_replies;
        Record(false, it.bytes, "withheld (silent): " + it.summary);
        continue;
      }
      if (f.drop_reply && replies == static_cast<uint64_t>(f.drop_reply)) {
        ++counters.dropped_replies;
        Record(false, it.bytes, "dropped: " + it.summary);
        continue;
      }
      // The request took the line's delay to arrive and the reply takes it
      // again on its way back.
      int delay = cfg.turnaround_ms + 2 * cfg.line_delay_ms;
      if (f.delay_reply && replies == static_cast<uint64_t>(f.delay_reply)) delay += f.delay_ms;
      if (delay > 0) {
        mu.unlock();  // let readers of the status in while the reply waits
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        mu.lock();
      }
      Bytes wire = Mangle(it.bytes, f.to_host);
      const bool spoiled = f.bad_sum_after && packets_in > static_cast<uint64_t>(f.bad_sum_after) && SpoilSum(wire);
      // Stamped before the write: the host may have read the reply, and gone
      // on, before this thread runs again.
      const Clock::time_point sent = Clock::now();
      if (master >= 0 && WriteAll(wire)) ++counters.replies_out;
      reply_end = Clock::now();
      reply_fresh = true;
      Record(false, wire,
             spoiled            ? "bad sum: " + it.summary
             : wire == it.bytes ? it.summary
                                : "mangled: " + it.summary,
             sent);
      last_reply = wire;
    }
    out.items.clear();
    if (out.switch_baud) listen = out.switch_baud;
    out.switch_baud = 0;
    if (out.close_line && master >= 0) {
      // Let the host read what was sent before the line goes away: closing
      // the master discards the bytes still queued on the slave.
      const auto until = Clock::now() + std::chrono::seconds(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      int queued = 0;
      while (Clock::now() < until && ::ioctl(keep_slave, FIONREAD, &queued) == 0 && queued > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ::close(master);
      master = -1;
      Record(false, Bytes{}, "line closed");
    }
    out.close_line = false;
  }

  void OnInput(const uint8_t* p, size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    counters.bytes_in += n;
    const uint32_t host = HostRate();
    if ((listen && host != listen) || (!listen && !FamilyRate(cfg, host))) {
      counters.ignored_bytes += n;
      Record(true, Bytes(p, p + n),
             "ignored " + std::to_string(n) + " bytes (host at " + std::to_string(host) + ", listening at " +
                 (listen ? std::to_string(listen) : std::string("600 to 19200")) + ")");
      return;
    }
    if (reply_fresh) {
      reply_fresh = false;
      since_reply_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - reply_end).count();
    }
    Bytes in = Mangle(Bytes(p, p + n), cfg.faults.to_portable);
    const int64_t pace = ByteTimeUs(n);
    if (pace > 0) {
      lk.unlock();
      SleepUs(pace);
      lk.lock();
    }
    Output out;
    out.since_reply_ms = since_reply_ms;
    dev->Feed(in.data(), in.size(), out);
    Emit(out);
  }

  void Loop() {
    uint8_t buf[4096];
    while (!stop) {
      struct pollfd fds[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
      int m;
      {
        std::lock_guard<std::mutex> lk(mu);
        fds[0].fd = master;
      }
      m = ::poll(fds, 2, 20);
      if (stop) break;
      if (m > 0 && (fds[0].revents & POLLIN)) {
        ssize_t n = ::read(fds[0].fd, buf, sizeof buf);
        if (n > 0) OnInput(buf, static_cast<size_t>(n));
      } else if (m > 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::lock_guard<std::mutex> lk(mu);
      Output out;
      dev->Tick(out);
      Emit(out);
      EndOrphanedExclusive();
    }
  }

  // A port's exclusive mode (TIOCEXCL) ends with the last close of the
  // descriptors on it. Here the slave stays open (keep_slave), so a host
  // that set the mode and was killed would leave the line refused to every
  // next opener that is not root: once the host side has been silent for a
  // moment and no descriptor but keep_slave has the slave open, the mode is
  // ended, as on a port. Looked at once a second at most.
  void EndOrphanedExclusive() {
    const auto now = Clock::now();
    if (keep_slave < 0 || now - excl_checked < std::chrono::seconds(1)) return;
    excl_checked = now;
    int exclusive = 0;
    if (::ioctl(keep_slave, TIOCGEXCL, &exclusive) != 0 || !exclusive) return;
    struct stat slave {};
    if (::fstat(keep_slave, &slave) != 0) return;
    int openers = 0;  // keep_slave among them
    if (DIR* proc = ::opendir("/proc")) {
      while (dirent* p = ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(p->d_name[0]))) continue;
        const std::string dir = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = ::opendir(dir.c_str());
        if (!fds) continue;
        while (dirent* f = ::readdir(fds)) {
          struct stat st {};
          if (f->d_name[0] != '.' && ::stat((dir + "/" + f->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
              st.st_rdev == slave.st_rdev)
            ++openers;
        }
        ::closedir(fds);
      }
      ::closedir(proc);
    }
    if (openers == 1) ::ioctl(keep_slave, TIOCNXCL);
  }
};

Simulator::Simulator(Config cfg) : impl_(std::make_unique<Impl>()) { impl_->cfg = std::move(cfg); }

// The thread must be joined before Impl goes, since it uses Impl's members and destroying a
// joinable std::thread ends the program.
Simulator::~Simulator() { Stop(); }

bool Simulator::Start(std::string* error) {
  auto fail = [&](const std::string& m) {
    if (error) *error = m;
    impl_->Close();
    return false;
  };
  if (impl_->running) return fail("already running");
  Impl& s = *impl_;
  s.dev = MakeDevice(s.cfg);
  if (!s.dev) return fail("unknown model: " + s.cfg.model);
  if (!IsAddressChar(static_cast<uint8_t>(s.cfg.address))) return fail("bad address letter");
  if (s.cfg.baud && CodeOf(s.cfg.baud) == B0) return fail("unsupported baud rate: " + std::to_string(s.cfg.baud));
  if (s.cfg.baud && !FamilyRate(s.cfg, s.cfg.baud))
    return fail("the KV715 family runs at 600 to 19200 baud, not " + std::to_string(s.cfg.baud));
  // Every descriptor of the simulator is closed on exec: a program a host
  // starts (a kvcomm of a test) must not hold the line open.
  s.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s.master < 0 || ::grantpt(s.master) != 0 || ::unlockpt(s.master) != 0)
    return fail(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
  char name[128];
  if (::ptsname_r(s.master, name, sizeof name) != 0) return fail("ptsname failed");
  s.slave_path = name;
  ::fcntl(s.master, F_SETFD, FD_CLOEXEC);  // in case posix_openpt did not take the flag
  ::fcntl(s.master, F_SETFL, ::fcntl(s.master, F_GETFL) | O_NONBLOCK);
  s.keep_slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s.keep_slave < 0) return fail(std::string("cannot open ") + name + ": " + std::strerror(errno));
  struct termios t {};
  ::tcgetattr(s.keep_slave, &t);
  cfmakeraw(&t);
  if (s.cfg.baud) {
    cfsetispeed(&t, CodeOf(s.cfg.baud));
    cfsetospeed(&t, CodeOf(s.cfg.baud));
  }
  ::tcsetattr(s.keep_slave, TCSANOW, &t);
  s.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s.wake < 0) return fail("eventfd failed");
  if (!s.cfg.transcript_file.empty()) {
    s.log = std::fopen(s.cfg.transcript_file.c_str(), "ae");
    if (!s.log) return fail("cannot open transcript file " + s.cfg.transcript_file);
  }
  s.rng.seed(s.cfg.faults.seed);
  s.listen = s.cfg.baud;
  s.t0 = Clock::now();
  s.stop = false;
  s.running = true;
  s.thread = std::thread([this] { impl_->Loop(); });
  return true;
}

void Simulator::Stop() {
  if (!impl_->running) return;
  impl_->stop = true;
  uint64_t one = 1;
  if (impl_->wake >= 0) (void)!::write(impl_->wake, &one, sizeof one);
  // Joining comes before locking `mu`: the loop needs that lock to finish its round, so holding it
  // here would deadlock. The descriptors are closed only once the thread no longer uses them.
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->running = false;
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->Close();
}

bool Simulator::Running() const { return impl_->running; }

std::string Simulator::SlavePath() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->slave_path;
}

void Simulator::SetConfig(const Config& cfg) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  Impl& s = *impl_;
  // Only the KV715 models form a family apart. Going from KV-510 to WinCE keeps the device and its
  // state, while going to KV-715 replaces it with a new one.
  const bool same_family = IsKv715Model(ModelId(cfg.model)) == IsKv715Model(ModelId(s.cfg.model));
  // Only a changed setting resets the rate, so a rate the host negotiated survives an unrelated
  // update. The seed below is treated alike, to let the random sequence run on.
  if (cfg.baud != s.cfg.baud) s.listen = cfg.baud;
  if (cfg.faults.seed != s.cfg.faults.seed) s.rng.seed(cfg.faults.seed);
  s.cfg = cfg;
  // Before Start() there is no device yet; the stored configuration is used when Start() builds
  // one.
  if (!s.dev) return;
  if (same_family) {
    s.dev->SetConfig(cfg);
  } else if (auto d = MakeDevice(cfg)) {
    s.dev = std::move(d);
  }
}

bool Simulator::RepeatLastReply() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  Impl& s = *impl_;
  if (s.master < 0 || s.last_reply.empty()) return false;
  const Clock::time_point sent = Clock::now();
  const bool written = s.WriteAll(s.last_reply);
  if (written) ++s.counters.replies_out;
  s.Record(false, s.last_reply, "unasked repeat", sent);
  return written;
}

Config Simulator::GetConfig() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->cfg;
}

std::chrono::steady_clock::time_point Simulator::TranscriptOrigin() const { return impl_->t0; }

std::vector<TranscriptEntry> Simulator::Transcript() const {
  std::lock_guard<std::mutex> lk(impl_->tmu);
  return impl_->transcript;
}

void Simulator::ClearTranscript() {
  std::lock_guard<std::mutex> lk(impl_->tmu);
  impl_->transcript.clear();
}

bool Simulator::WaitFor(const std::function<bool(const std::vector<TranscriptEntry>&)>& pred, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(impl_->tmu);
  // The predicate is tested at once and again after each new entry. Record may trim old entries
  // meanwhile, so it should not count on fixed positions.
  return impl_->tcv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return pred(impl_->transcript); });
}

Counters Simulator::GetCounters() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  Counters c = impl_->counters;
  // The device itself counts completed transfers, so these two values are taken from it and begin
  // again when SetConfig replaces it.
  if (impl_->dev) {
    c.downloads = impl_->dev->downloads;
    c.uploads = impl_->dev->uploads;
  }
  return c;
}

Status Simulator::GetStatus() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  Status st;
  st.listen_baud = impl_->listen;
  st.host_baud = impl_->HostRate();
  st.line_open = impl_->master >= 0;
  int exclusive = 0;
  st.line_exclusive = impl_->keep_slave >= 0 && ::ioctl(impl_->keep_slave, TIOCGEXCL, &exclusive) == 0 && exclusive;
  if (impl_->dev) impl_->dev->FillStatus(st);
  return st;
}

}  // namespace kvsim
