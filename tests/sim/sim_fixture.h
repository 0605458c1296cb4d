// A simulated portable on a pseudo-terminal with a temporary RAM disk and
// ROM, and a raw host line to it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "kvsim.h"
#include "support/hostline.h"

namespace simtest {

using hostline::B;
using hostline::Bytes;
using hostline::Cat;
using hostline::Hex;
using hostline::Text;

struct Reply {
  bool ok = false;
  std::string code;
  Bytes data;
};

inline Reply Decode(const Bytes& raw) {
  Reply r;
  r.ok = hostline::DecodeReply(raw, &r.code, r.data);
  return r;
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.Sub("ram"));
    std::filesystem::create_directories(dir.Sub("rom"));
    setenv("KVCOMM_HOME", dir.path().c_str(), 1);
  }
  void TearDown() override {
    host.Close();
    if (sim) sim->Stop();
  }

  // A configuration with the temporary disks.
  kvsim::Config Cfg(const std::string& model = "KV-510") {
    kvsim::Config c;
    c.model = model;
    c.disk_dir = dir.Sub("ram");
    c.rom_dir = dir.Sub("rom");
    return c;
  }

  void Boot(const kvsim::Config& c) {
    sim = std::make_unique<kvsim::Simulator>(c);
    std::string err;
    ASSERT_TRUE(sim->Start(&err)) << err;
    ASSERT_TRUE(host.Open(sim->SlavePath(), c.baud ? c.baud : 9600));
  }

  // Sends a checksum-form command and decodes the framed reply.
  Reply Cmd(const std::string& code, const Bytes& data = {}, bool rom = false) {
    Bytes raw = host.Exchange(hostline::Packet(code, data, address, rom));
    Reply r = Decode(raw);
    EXPECT_TRUE(r.ok) << code << " -> " << Hex(raw);
    return r;
  }
  Reply Cmd(const std::string& code, const std::string& data, bool rom = false) { return Cmd(code, B(data), rom); }

  // Sends a command whose answer is a single control byte.
  Bytes Bare(const std::string& code, const std::string& data = {}) {
    return host.Exchange(hostline::Packet(code, B(data), address));
  }

  std::string Ram(const std::string& name) { return dir.Read("ram/" + name); }

  hostline::TempDir dir;
  hostline::HostLine host;
  std::unique_ptr<kvsim::Simulator> sim;
  char address = 'A';
};

}  // namespace simtest
