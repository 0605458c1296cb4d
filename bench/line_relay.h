// An emulated serial line between two ttys: every byte spends its time on
// the wire at the line's rate (8N1, ten bit times a byte) and then a fixed
// one-way delay before it reaches the other end. Each end is either a new
// pseudo-terminal whose slave a program opens, or an existing tty (a
// simulated portable's device) that the relay opens itself.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <utility>

namespace linebench {

class LineRelay {
 public:
  using Clock = std::chrono::steady_clock;

  // chunkUs > 0 hands bytes over only at multiples of that many
  // microseconds, as a USB serial adapter does with its 1 ms frames; 0 hands
  // each byte over as soon as it has arrived.
  LineRelay(uint32_t baud, int delayMs, int chunkUs = 0)
      : byte_(std::chrono::nanoseconds(10'000'000'000LL / baud)),
        delay_(std::chrono::milliseconds(delayMs)),
        chunk_(std::chrono::microseconds(chunkUs)) {}
  ~LineRelay() { Stop(); }

  // End `side` (0 or 1) becomes a new pseudo-terminal; its slave's path.
  std::string NewPty(int side) {
    int master = -1, slave = -1;
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return "";
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    end_[side] = {master, slave};
    return name;
  }

  // End `side` is the existing tty at path, opened raw.
  bool OpenTty(int side, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    tcsetattr(fd, TCSANOW, &tio);
    end_[side] = {fd, -1};
    return true;
  }

  void Start() {
    stop_ = false;
    thread_ = std::thread([this] { Loop(); });
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& e : end_) {
      if (e.fd >= 0) ::close(e.fd);
      if (e.keep >= 0) ::close(e.keep);
      e = {};
    }
  }

  uint64_t Bytes(int from) const { return carried_[from]; }

 private:
  struct End {
    int fd = -1;    // what the relay reads and writes
    int keep = -1;  // a pseudo-terminal's slave, kept open so the master never reads end-of-file
  };
  struct Way {
    std::deque<std::pair<Clock::time_point, uint8_t>> q;  // bytes in flight and when they arrive
    Clock::time_point free;                               // when the wire is free again
  };

  void Take(int from) {
    uint8_t buf[4096];
    for (;;) {
      const ssize_t n = ::read(end_[from].fd, buf, sizeof buf);
      if (n <= 0) return;
      Way& w = way_[from];
      const auto now = Clock::now();
      if (w.free < now) w.free = now;
      for (ssize_t i = 0; i < n; ++i) {
        w.free += byte_;
        w.q.emplace_back(Handover(w.free + delay_), buf[i]);
      }
      carried_[from] += static_cast<uint64_t>(n);
    }
  }

  // When a byte that has arrived at t is handed to the far end.
  Clock::time_point Handover(Clock::time_point t) const {
    if (chunk_.count() <= 0) return t;
    const auto ticks = (t - epoch_ + chunk_ - Clock::duration(1)) / chunk_;
    return epoch_ + ticks * chunk_;
  }

  void Deliver(int from) {
    Way& w = way_[from];
    const auto now = Clock::now();
    uint8_t buf[4096];
    size_t n = 0;
    while (!w.q.empty() && w.q.front().first <= now && n < sizeof buf) {
      buf[n++] = w.q.front().second;
      w.q.pop_front();
    }
    if (n == 0) return;
    size_t off = 0;
    while (off < n) {
      const ssize_t m = ::write(end_[1 - from].fd, buf + off, n - off);
      if (m > 0) {
        off += static_cast<size_t>(m);
        continue;
      }
      // The far end is not reading: put the rest back, in order, for later.
      for (size_t i = n; i > off; --i) w.q.emplace_front(now, buf[i - 1]);
      return;
    }
  }

  void Loop() {
    while (!stop_) {
      auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(20));
      const auto now = Clock::now();
      for (const Way& w : way_)
        if (!w.q.empty())
          wait =
              std::max(std::chrono::nanoseconds(0), std::min(wait, std::chrono::nanoseconds(w.q.front().first - now)));
      pollfd p[2] = {{end_[0].fd, POLLIN, 0}, {end_[1].fd, POLLIN, 0}};
      const timespec ts{0, static_cast<long>(wait.count())};
      ::ppoll(p, 2, &ts, nullptr);
      for (int side = 0; side < 2; ++side) Take(side);
      for (int side = 0; side < 2; ++side) Deliver(side);
    }
  }

  const Clock::duration byte_;
  const Clock::duration delay_;
  const Clock::duration chunk_;
  const Clock::time_point epoch_ = Clock::now();
  End end_[2];
  Way way_[2];
  uint64_t carried_[2] = {0, 0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace linebench
