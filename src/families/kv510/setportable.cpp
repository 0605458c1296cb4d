// Set portable: the line parameters (baud rate, data bits, parity, stop bits)
// and the clock of a KV510-family or QB250 portable. After the portable has
// accepted a new rate the host side of the line follows it and the rate is
// remembered for the next connection.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/chanlog.h"
#include "base/channel.h"
#include "base/outcome.h"
#include "media/serial.h"
#include "platform/support.h"
#include "protocol/exchange.h"

namespace {

// The portable's code of a baud rate; 0 for a rate the portable has no code
// for.
char BaudCode(DWORD baud) {
  switch (baud) {
    case 110: return '0';
    case 150: return '1';
    case 300: return '2';
    case 600: return '3';
    case 1200: return '4';
    case 2400: return '5';
    case 4800: return '6';
    case 9600: return '7';
    case 19200: return '8';
    case 38400: return '9';
    case 57600: return 'A';
    default: return 0;
  }
}

// The line parameter text for the channel's model; the data bits, parity
// and stop bits come from the saved line settings.
std::string SetCommText(const TAG_CMUCHANNEL* ch, DWORD baud, const DCB& dcb) {
  char b = BaudCode(baud);
  char stop = dcb.StopBits == TWOSTOPBITS ? '2' : '1';
  char data = dcb.ByteSize == 7 ? '7' : '8';
  char parity = dcb.Parity == EVENPARITY ? 'E' : dcb.Parity == ODDPARITY ? 'O' : 'N';
  char address = (char)GetPortableAddress(ch, false);
  char text[32];
  int n;
  switch (ch->nModel) {
    case KV_MODEL_NM250:
      n = snprintf(text, sizeof text, "%c%c%c%c%c%c%02X", b, stop, data, parity, 'M', address, 2);
      break;
    case KV_MODEL_KV310:
      n = snprintf(text, sizeof text, "%c%c%c%c%c%c%02d%c", b, stop, data, parity, 'M', address, 4, 'N');
      break;
    case KV_MODEL_LX380:
      n = snprintf(text, sizeof text, "%c%c%c%c%c%c%02d%c", b, stop, data, parity, 'M', address, 100, 'F');
      break;
    default: n = snprintf(text, sizeof text, "%c%c%c%c%c%c%c  %c", b, stop, data, parity, 'F', 'M', address, 'd');
  }
  return std::string(text, n > 0 ? (size_t)n : 0);
}

// A rate without a code is refused: sent as the code of another rate, the
// portable would switch to that rate while the host side followed the
// requested one, and the line would be lost.
bool RateAllowed(int model, DWORD baud) {
  if (!BaudCode(baud)) return false;
  if (model == KV_MODEL_KV310) return baud >= 300 && baud <= 38400;
  if (model == KV_MODEL_NM250) return baud >= 110 && baud <= 38400;
  return true;
}

// The portable accepts a request with a reply whose first data byte is 00.
bool Accepted(const TAG_CMUCHANNEL* ch, int waitResult, BYTE end) {
  return waitResult == KV_WAIT_OK && end == KV_ETX && ch->nReplyLen >= 1 && ch->rxBuf[0] == 0;
}

enum class SavedLine { kNone, kUsable, kRefused };

// The saved line settings of the portable. A stored block of size 0 counts
// as all zero; a block of any size other than a whole DCB is refused, never
// copied.
SavedLine ReadSavedLine(TAG_CMUCHANNEL* ch, DCB& dcb) {
  BYTE* data = nullptr;
  UINT size = 0;
  memset(&dcb, 0, sizeof dcb);
  if (!theReg->GetBinary(ChannelAutoSeekPath(ch).c_str(), "COMMDCB", &data, &size)) return SavedLine::kNone;
  SavedLine result = SavedLine::kUsable;
  if (size == sizeof dcb) {
    memcpy(&dcb, data, sizeof dcb);
  } else if (size != 0) {
    ChannelLog(ch, "DCB corrupted! (len!=28)\n");
    result = SavedLine::kRefused;
  }
  delete[] data;
  return result;
}

// Changes the line parameters. 0 when nothing was changed; otherwise the
// result of moving the host side to the new rate. *fatal is set when the
// whole request must end with failure at once.
int SetLine(TAG_CMUCHANNEL* ch, const TAG_SETPORTABLEDATA* request, bool* fatal) {
  TaskReport(ch, "Set baud rate to %u\n", (unsigned)request->dwBaud);
  DCB dcb;
  if (ReadSavedLine(ch, dcb) != SavedLine::kUsable) {
    kv::OutcomeHint(ch, KV_REASON_INVALID_REQUEST);
    return 0;
  }
  if (!RateAllowed(ch->nModel, request->dwBaud)) {
    kv::OutcomeFail(ch, KV_REASON_INVALID_REQUEST, "a %s cannot be set to %u baud", GetPortableModelName(ch->nModel),
                    (unsigned)request->dwBaud);
    *fatal = true;
    return 0;
  }
  std::string text = SetCommText(ch, request->dwBaud, dcb);
  if (!SendCommCmd(ch, PC_SETCOMM, text.data(), (int)text.size(), false)) {
    *fatal = true;
    return 0;
  }
  BYTE end = 0xFF;
  int r = WaitForReply(ch, -1, end, 2000);
  // A request that got no answer in time may still be answered: that late
  // answer is read off before the next request, not taken as its answer.
  if (r == KV_WAIT_TIMEOUT) DrainStrayReplies(ch);
  if (!Accepted(ch, r, end)) {
    kv::OutcomeHint(ch, r == KV_WAIT_TIMEOUT ? KV_REASON_TIMEOUT : KV_REASON_PORTABLE_REFUSED);
    return 0;
  }
  theReg->WriteInt(ChannelAutoSeekPath(ch).c_str(), "PORTABLE_BAUD", request->dwBaud);
  return ModifySerialBaud(ch, request->dwBaud);
}

// Sets the clock; true when the portable accepted it.
bool SetClock(TAG_CMUCHANNEL* ch, const TAG_SETPORTABLEDATA* request) {
  std::string t(request->szTime, strnlen(request->szTime, sizeof request->szTime));
  if (!KvIsPortableTime(t.c_str())) {
    TaskReport(ch, "Illegal time: \"%s\" (YYYYMMDDhhmmss, 1980 to 2099)\n", t.c_str());
    return false;
  }
  auto part = [&t](size_t from, size_t n) { return from < t.size() ? t.substr(from, n) : std::string(); };
  TaskReport(ch, "Set time to %s/%s/%s %s:%s:%s\n", part(0, 4).c_str(), part(4, 2).c_str(), part(6, 2).c_str(),
             part(8, 2).c_str(), part(10, 2).c_str(), part(12, 2).c_str());
  if (!SendCommCmd(ch, PC_SETTIME, t.data(), (int)t.size(), false)) return false;
  BYTE end = 0xFF;
  int r = WaitForReply(ch, -1, end, 2000);
  if (r == KV_WAIT_TIMEOUT) DrainStrayReplies(ch);
  if (!Accepted(ch, r, end)) kv::OutcomeHint(ch, r == KV_WAIT_TIMEOUT ? KV_REASON_TIMEOUT : KV_REASON_PORTABLE_REFUSED);
  return Accepted(ch, r, end);
}

}  // namespace

int _SetPortableKV510(TAG_CMUCHANNEL* ch, TAG_SETPORTABLEDATA* request) {
  if (!ch || !request) return 0;
  int lineResult = 0;
  if (request->bSetComm && !IsWCE810fam(ch->nModel)) {
    bool fatal = false;
    lineResult = SetLine(ch, request, &fatal);
    if (fatal) {
      kv::OutcomeLost(ch, KV_REASON_LINE_BROKEN, "Set portable failed!");
      TaskError(ch, "Set portable failed!\n");
      return 0;
    }
  }
  if (request->bSetTime && SetClock(ch, request)) {
    kv::OutcomeDone(ch);
    TaskStatus(ch, "Done\n");
    return 1;
  }
  if (lineResult) {
    kv::OutcomeDone(ch);
    TaskStatus(ch, "Done\n");
    return lineResult;
  }
  kv::OutcomeLost(ch, KV_REASON_OTHER, "Set portable failed!");
  TaskError(ch, "Set portable failed!\n");
  return 0;
}

int KvIsPortableTime(const char* text) {
  if (!text || strlen(text) != 14) return 0;
  for (const char* c = text; *c; ++c)
    if (*c < '0' || *c > '9') return 0;
  auto num = [text](int at, int len) {
    int v = 0;
    for (int i = 0; i < len; ++i) v = v * 10 + (text[at + i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(4, 2), day = num(6, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1980 || year > 2099 || month < 1 || month > 12 || day < 1) return 0;
  const bool leap = year % 4 == 0;  // within 1980-2099
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return 0;
  return num(8, 2) < 24 && num(10, 2) < 60 && num(12, 2) < 60 ? 1 : 0;
}
