// A channel of the library on one end of a pseudo-terminal pair, with the
// test playing the portable on the other end: the settings map "COM7" to the
// pair's slave, the channel logs to its own file, and the notifications it
// posts are collected from a host window owned by the test's thread.
// Header-only: it needs libkvcmu, which the support library does not link.
//
// The records are byte-packed: tests compare their multi-byte fields through
// a unary + (a copy), because the gtest macros bind references and a
// reference to a misaligned field is undefined.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvcmu/kvcmu.h"
#include "support/library_env.h"
#include "support/ptypair.h"

namespace kvtest {

struct Note {
  WPARAM code;
  LPARAM value;      // lParam of codes without a record
  std::string text;  // text of a record (codes 3205 to 3209)
};

class PtyChannel : public ::testing::Test {
 protected:
  static constexpr const char* kPort = "COM7";

  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    ASSERT_NE(theReg, nullptr);
    theReg->WriteString("Ports", kPort, pty.slavePath().c_str());
    window = CreateHostWindow("pty channel test", nullptr, nullptr);
    ch = OpenChannel(window, "A::\\", KV_MODEL_KV510);
    ASSERT_NE(ch, nullptr);
    params.pChannel = ch;
    std::strcpy(params.szPort, kPort);
    std::strcpy(params.szAutoSeekPath, GetAutoSeekSettingPath(kPort).c_str());
    logPath = home.Join("channel.log");
    log = std::make_unique<CAppLogfile>(logPath.c_str());
    log->Enable(true);
    ch->pParams = &params;
    ch->pLog = log.get();
  }

  void TearDown() override {
    CloseChannel(&params);
    DrainNotes();
    DestroyHostWindow(window);
  }

  // Opens the medium the way a thread channel does.
  bool Open() { return GetCommMedia(ch, 180000) == 1; }

  // Everything the channel has logged so far.
  std::string LogText() {
    log->_flush();
    return ReadFile(logPath);
  }

  // The notifications posted since the last call, records released.
  std::vector<Note> DrainNotes() {
    std::vector<Note> out;
    MSG m;
    while (GetHostMessage(&m, window, 0)) {
      Note n{m.wParam, m.lParam, {}};
      if (m.wParam >= KVN_ERROR && m.wParam <= KVN_STATUS && m.lParam) {
        n.text = reinterpret_cast<TAG_HOSTRECORD*>(m.lParam)->szText;
        n.value = 0;
        ReleaseHostRecord(m.lParam);
      }
      out.push_back(n);
    }
    return out;
  }

  // The texts of the error notifications posted since the last drain.
  std::vector<std::string> DrainErrors() {
    std::vector<std::string> out;
    for (const Note& n : DrainNotes())
      if (n.code == KVN_ERROR) out.push_back(n.text);
    return out;
  }

  LibraryHome home;
  PtyPair pty;
  HWND window = nullptr;
  TAG_CMUPARAMS params{};
  TAG_CMUCHANNEL* ch = nullptr;
  std::string logPath;
  std::unique_ptr<CAppLogfile> log;
};

}  // namespace kvtest
