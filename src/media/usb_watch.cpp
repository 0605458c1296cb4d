// Watching USB portables arrive and leave: an event source that says
// "something may have changed" (udev's monitor for tty devices, or inotify
// on /dev or on the test directory), and a comparison of the devices present
// now with those seen before that says what changed.
#include <libudev.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "media/usb_enum.h"
#include "platform/state.h"

namespace {

// Identity is the tty and the USB path together; a portable that returns on the same port under
// another tty counts as a different device.
bool SameDevice(const KvUsbDevice& a, const KvUsbDevice& b) { return a.tty == b.tty && a.usbPath == b.usbPath; }

bool Contains(const KvUsbDeviceSet& set, const KvUsbDevice& d) {
  for (const KvUsbDevice& x : set)
    if (SameDevice(x, d)) return true;
  return false;
}

}  // namespace

struct KvUsbWatch::Impl {
  std::unique_ptr<kv::UsbEnumerator> enumerator;
  KvUsbDeviceSet present;
  std::string source;
  int inotifyFd = -1;
  udev* u = nullptr;
  udev_monitor* monitor = nullptr;

  ~Impl() {
    if (inotifyFd >= 0) close(inotifyFd);
    if (monitor) udev_monitor_unref(monitor);
    if (u) udev_unref(u);
  }

  int Fd() const { return monitor ? udev_monitor_get_fd(monitor) : inotifyFd; }

  // The listed devices now; the last ones seen when the source is unreadable.
  KvUsbDeviceSet Listed() {
    std::vector<KvUsbDevice> all;
    if (!enumerator->Scan(&all)) return present;
    const std::vector<kv::UsbIdRule> ids = kv::UsbIdsInForce();
    KvUsbDeviceSet out;
    // An inactive device is left out, so its arrival is reported only once its node exists.
    for (KvUsbDevice& d : all)
      if (d.active && kv::UsbIdListed(ids, d.vendor, d.product)) out.push_back(std::move(d));
    return out;
  }

  bool StartUdev() {
    // The monitor speaks where udev runs, or where a udev test bed
    // (umockdev, which names its tree in UMOCKDEV_DIR) sends the events;
    // elsewhere it would never speak and the inotify watch is used.
    const char* bed = getenv("UMOCKDEV_DIR");
    if (access("/run/udev/control", F_OK) != 0 && !(bed && *bed)) return false;
    u = udev_new();
    if (!u) return false;
    monitor = udev_monitor_new_from_netlink(u, "udev");
    if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
      if (monitor) udev_monitor_unref(monitor);
      monitor = nullptr;
      return false;
    }
    source = "udev";
    return true;
  }

  bool StartInotify(std::string* error) {
    const std::string dir = enumerator->WatchDir();
    // Non-blocking, because Drain reads until nothing is left and would otherwise hang on the last
    // read.
    inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0 || inotify_add_watch(inotifyFd, dir.c_str(),
                                           IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                               IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
      // The message is built before close, which could change errno.
      if (error) *error = "cannot watch " + dir + ": " + std::strerror(errno);
      if (inotifyFd >= 0) close(inotifyFd);
      inotifyFd = -1;
      return false;
    }
    source = "inotify " + dir;
    return true;
  }

  // Event contents are discarded: a burst of events leads to one rescan, and the comparison finds
  // what changed.
  void Drain() {
    if (monitor) {
      while (udev_device* d = udev_monitor_receive_device(monitor)) udev_device_unref(d);
      return;
    }
    char buf[4096];
    while (read(inotifyFd, buf, sizeof buf) > 0) {
    }
  }
};

KvUsbWatch::KvUsbWatch() : impl_(std::make_unique<Impl>()) {}
KvUsbWatch::~KvUsbWatch() = default;

// A fresh Impl drops any earlier watch. The event source is opened before the first listing, so a
// device arriving in between is either in the listing or leaves an event for Wait.
bool KvUsbWatch::Start(std::string* error) {
  impl_ = std::make_unique<Impl>();
  impl_->enumerator = kv::MakeUsbEnumerator();
  if (!(impl_->enumerator->UsesUdev() && impl_->StartUdev()) && !impl_->StartInotify(error)) return false;
  impl_->present = impl_->Listed();
  return true;
}

std::string KvUsbWatch::Source() const { return impl_->source; }

int KvUsbWatch::Fd() const { return impl_->Fd(); }

// The reference points into Impl: Wait changes the set behind it, and another Start destroys it.
const KvUsbDeviceSet& KvUsbWatch::Present() const { return impl_->present; }

// Returns departures before arrivals, so a device whose tty changed shows up as removed, then
// added. The result is empty on timeout, on a poll error or signal, and when events left the
// listed set unchanged.
std::vector<KvUsbChange> KvUsbWatch::Wait(int timeoutMs) {
  std::vector<KvUsbChange> changes;
  const int fd = impl_->Fd();
  if (fd < 0) return changes;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return changes;
  // Draining must precede the listing; an event arriving during the scan then stays queued for the
  // next call.
  impl_->Drain();
  KvUsbDeviceSet now = impl_->Listed();
  for (const KvUsbDevice& d : impl_->present)
    if (!Contains(now, d)) changes.push_back({false, d});
  for (const KvUsbDevice& d : now)
    if (!Contains(impl_->present, d)) changes.push_back({true, d});
  impl_->present = std::move(now);
  return changes;
}
