// A pseudo-terminal pair for tests in which the test plays the far end of a
// serial line: the code under test opens slavePath() as its tty, the test
// reads and writes the master descriptor.
#pragma once

#include <cstddef>
#include <string>

namespace kvtest {

class PtyPair {
 public:
  // Opens a new pair. The slave side is also held open by the pair itself
  // (without using it), so that the master never reads end-of-line while the
  // code under test has the tty closed, and tty settings survive a reopen.
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master_ >= 0; }
  int master() const { return master_; }
  const std::string& slavePath() const { return slavePath_; }

  // Writes every byte to the master (the far end sends); false on error.
  bool Write(const void* data, size_t len);
  bool Write(const std::string& bytes) { return Write(bytes.data(), bytes.size()); }

  // Reads from the master until `count` bytes have come or nothing more
  // arrives for timeoutMs; returns what came.
  std::string Read(size_t count, int timeoutMs);

  // Closes the master and the pair's own slave descriptor: for the code
  // under test the line vanishes (reads hang up, writes fail with EIO).
  void Vanish();

 private:
  int master_ = -1;
  int heldSlave_ = -1;
  std::string slavePath_;
};

}  // namespace kvtest
