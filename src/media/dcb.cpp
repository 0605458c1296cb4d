// Line settings: the 28-byte device control block, the setting text it is
// built from, and its mapping to termios.
#include "media/dcb.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvcmu/kvcmu.h"

namespace kv {
namespace {

// Serial settings pass through a DCB in two independent ways: BuildCommDCBA edits one from text,
// while DcbToTermios and TermiosToDcb carry it to and from the terminal driver's form. Both
// mappings share one rate table, so a rate missing there cannot be applied to a line, even though
// the text parser will store it. termios holds less than a DCB, so the way back updates an already
// filled block and keeps what the driver cannot express. Nothing here opens or configures a
// device; the functions only change the structures they are given.
struct SpeedEntry {
  DWORD baud;
  speed_t speed;
};

constexpr SpeedEntry kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},         {200, B200},
    {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},     {2400, B2400},       {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},   {230400, B230400},
    {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

}  // namespace

speed_t BaudToSpeed(DWORD baud) {
  for (const SpeedEntry& e : kSpeeds)
    if (e.baud == baud) return e.speed;
  // B0 means "hang up" in termios, so it is free to serve as the not-found result, which
  // DcbToTermios rejects.
  return B0;
}

DWORD SpeedToBaud(speed_t speed) {
  for (const SpeedEntry& e : kSpeeds)
    if (e.speed == speed) return e.baud;
  return 0;
}

bool DcbToTermios(const DCB& dcb, termios* tio) {
  const speed_t speed = BaudToSpeed(dcb.BaudRate);
  // Everything is checked before anything is written, so a refused block leaves *tio as it was.
  // The ByteSize range also keeps the kSizes index below within 0 to 3.
  if (speed == B0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY || dcb.StopBits > TWOSTOPBITS)
    return false;

  // Starting from the caller's termios preserves the flags and control characters that a DCB has
  // no say in.
  termios t = *tio;
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK | IGNPAR);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
  // CSIZE is a multi-bit field and the rest are switches, so old values must be cleared before the
  // new ones are ORed in.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  // CLOCAL makes the driver ignore the modem status lines, and CREAD turns the receiver on.
  t.c_cflag |= CREAD | CLOCAL;
  // With VMIN and VTIME both 0, a read returns at once with whatever has arrived, possibly
  // nothing.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;

  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSizes[dcb.ByteSize - 5];
  switch (dcb.Parity) {
    case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: t.c_cflag |= PARENB; break;
    // CMSPAR turns parity into a fixed bit, and PARODD then picks its value: set for mark, clear
    // for space.
    case MARKPARITY: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (dcb.fParity) t.c_iflag |= INPCK;
  // termios has one stop-bit flag, so 1.5 and 2 both become CSTOPB.
  if (dcb.StopBits != ONESTOPBIT) t.c_cflag |= CSTOPB;
  // CRTSCTS covers both directions, so asking for either half of the handshake turns on both.
  if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) t.c_cflag |= CRTSCTS;
  if (dcb.fOutX) t.c_iflag |= IXON;
  if (dcb.fInX) t.c_iflag |= IXOFF;
  t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
  t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  *tio = t;
  return true;
}

// The block must be filled beforehand, because the old rate, stop bits and flow fields are
// consulted or kept.
void TermiosToDcb(const termios& tio, DCB* dcb) {
  dcb->DCBlength = sizeof(DCB);
  // A speed outside the table yields 0, and the previous BaudRate stays.
  if (DWORD baud = SpeedToBaud(cfgetospeed(&tio))) dcb->BaudRate = baud;
  dcb->fBinary = 1;
  switch (tio.c_cflag & CSIZE) {
    case CS5: dcb->ByteSize = 5; break;
    case CS6: dcb->ByteSize = 6; break;
    case CS7: dcb->ByteSize = 7; break;
    default: dcb->ByteSize = 8; break;
  }
  if (!(tio.c_cflag & PARENB))
    dcb->Parity = NOPARITY;
  else if (tio.c_cflag & CMSPAR)
    dcb->Parity = (tio.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
  else
    dcb->Parity = (tio.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
  dcb->fParity = (tio.c_iflag & INPCK) ? 1 : 0;
  if (!(tio.c_cflag & CSTOPB))
    dcb->StopBits = ONESTOPBIT;
  else if (dcb->StopBits == ONESTOPBIT)
    dcb->StopBits = TWOSTOPBITS;  // 1.5 stays 1.5
  if (tio.c_cflag & CRTSCTS) {
    // Either field alone already maps to CRTSCTS, so a block that has one of them is left alone;
    // both are set only when neither was.
    if (!dcb->fOutxCtsFlow && dcb->fRtsControl != RTS_CONTROL_HANDSHAKE) {
      dcb->fOutxCtsFlow = 1;
      dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
    }
  } else {
    dcb->fOutxCtsFlow = 0;
    // Handshake cannot remain once CRTSCTS is off, but disable, enable and toggle are kept as they
    // were.
    if (dcb->fRtsControl == RTS_CONTROL_HANDSHAKE) dcb->fRtsControl = RTS_CONTROL_ENABLE;
  }
  dcb->fOutX = (tio.c_iflag & IXON) ? 1 : 0;
  dcb->fInX = (tio.c_iflag & IXOFF) ? 1 : 0;
  dcb->XonChar = static_cast<char>(tio.c_cc[VSTART]);
  dcb->XoffChar = static_cast<char>(tio.c_cc[VSTOP]);
}

DCB DefaultDcb() {
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = 9600;
  dcb.fBinary = 1;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  return dcb;
}

}  // namespace kv

namespace {

// "on" / "off" of the flow keys.
bool ParseSwitch(const std::string& v, bool* on) {
  if (strcasecmp(v.c_str(), "on") == 0) return *on = true, true;
  if (strcasecmp(v.c_str(), "off") == 0) return *on = false, true;
  return false;
}

bool ParseNumber(const std::string& v, unsigned long* out) {
  // Nine digits at most, so the value (up to 999999999) fits even a 32-bit unsigned long.
  if (v.empty() || v.size() > 9) return false;
  for (char c : v)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  *out = std::strtoul(v.c_str(), nullptr, 10);
  return true;
}

// The mode syntax lets a rate be given by its first two digits.
DWORD ExpandBaud(unsigned long v) {
  // For example 96 becomes 9600 and 19 becomes 19200, while 115200 passes through unchanged.
  switch (v) {
    case 11: return 110;
    case 15: return 150;
    case 30: return 300;
    case 60: return 600;
    case 12: return 1200;
    case 24: return 2400;
    case 48: return 4800;
    case 96: return 9600;
    case 19: return 19200;
    default: return static_cast<DWORD>(v);
  }
}

// Each branch validates its value before storing it, and keys match regardless of case.
bool ApplySetting(const std::string& key, const std::string& v, DCB* dcb, bool* stopGiven) {
  const char* k = key.c_str();
  bool on = false;
  unsigned long n = 0;
  if (strcasecmp(k, "baud") == 0) {
    if (!ParseNumber(v, &n) || n == 0) return false;
    dcb->BaudRate = ExpandBaud(n);
  } else if (strcasecmp(k, "parity") == 0) {
    static const char kParities[] = "NOEMS";
    // The letter's position is the parity code: "e" is found at index 2, EVENPARITY. strchr also
    // matches the terminator, hence the extra *p test for a NUL character.
    const char* p = v.size() == 1 ? std::strchr(kParities, std::toupper(static_cast<unsigned char>(v[0]))) : nullptr;
    if (!p || !*p) return false;
    dcb->Parity = static_cast<BYTE>(p - kParities);
    dcb->fParity = dcb->Parity != NOPARITY;
  } else if (strcasecmp(k, "data") == 0) {
    if (!ParseNumber(v, &n) || n < 5 || n > 8) return false;
    dcb->ByteSize = static_cast<BYTE>(n);
  } else if (strcasecmp(k, "stop") == 0) {
    if (v == "1")
      dcb->StopBits = ONESTOPBIT;
    else if (v == "1.5")
      dcb->StopBits = ONE5STOPBITS;
    else if (v == "2")
      dcb->StopBits = TWOSTOPBITS;
    else
      return false;
    *stopGiven = true;
  } else if (strcasecmp(k, "to") == 0) {
    // Time-outs are not part of the block.
    if (!ParseSwitch(v, &on)) return false;
  } else if (strcasecmp(k, "xon") == 0) {
    if (!ParseSwitch(v, &on)) return false;
    dcb->fOutX = dcb->fInX = on;
  } else if (strcasecmp(k, "odsr") == 0) {
    if (!ParseSwitch(v, &on)) return false;
    dcb->fOutxDsrFlow = on;
  } else if (strcasecmp(k, "octs") == 0) {
    if (!ParseSwitch(v, &on)) return false;
    dcb->fOutxCtsFlow = on;
  } else if (strcasecmp(k, "idsr") == 0) {
    if (!ParseSwitch(v, &on)) return false;
    dcb->fDsrSensitivity = on;
  } else if (strcasecmp(k, "dtr") == 0) {
    if (strcasecmp(v.c_str(), "hs") == 0)
      dcb->fDtrControl = DTR_CONTROL_HANDSHAKE;
    else if (ParseSwitch(v, &on))
      dcb->fDtrControl = on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    else
      return false;
  } else if (strcasecmp(k, "rts") == 0) {
    if (strcasecmp(v.c_str(), "hs") == 0)
      dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
    else if (strcasecmp(v.c_str(), "tg") == 0)
      dcb->fRtsControl = RTS_CONTROL_TOGGLE;
    else if (ParseSwitch(v, &on))
      dcb->fRtsControl = on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    else
      return false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

BOOL BuildCommDCBA(const char* text, DCB* dcb) {
  if (!text || !dcb) return 0;
  // Edits go to a copy, so a bad token leaves the caller's block untouched. Rate, parity and data
  // bits not named in the text keep the caller's values.
  DCB out = *dcb;
  out.DCBlength = sizeof(DCB);
  out.fBinary = 1;
  // Flow control is off unless the text turns it on.
  out.fOutX = out.fInX = 0;
  out.fOutxCtsFlow = out.fOutxDsrFlow = out.fDsrSensitivity = 0;
  out.fDtrControl = DTR_CONTROL_ENABLE;
  out.fRtsControl = RTS_CONTROL_ENABLE;
  // Remembered until the end because "stop" may come before or after "baud": "baud=11" gives 110
  // baud with two stop bits, "stop=1 baud=11" keeps one.
  bool stopGiven = false;

  std::string s(text);
  // In "COM1: baud=96" the colon at 4 precedes the '=' at 10, so parsing starts at 5.
  size_t pos = 0;
  // An optional device name in front: "COM1: baud=...".
  if (size_t colon = s.find(':'); colon != std::string::npos && s.find('=') > colon) pos = colon + 1;
  while (pos < s.size()) {
    while (pos < s.size() && (std::isspace(static_cast<unsigned char>(s[pos])) || s[pos] == ',')) ++pos;
    if (pos >= s.size()) break;
    size_t end = pos;
    while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end])) && s[end] != ',') ++end;
    const std::string token = s.substr(pos, end - pos);
    pos = end;
    const size_t eq = token.find('=');
    // Spaces around '=' are not accepted: "baud = 96" yields the token "baud", which fails here.
    if (eq == std::string::npos || eq == 0) return 0;
    if (!ApplySetting(token.substr(0, eq), token.substr(eq + 1), &out, &stopGiven)) return 0;
  }
  // 110 baud lines run with two stop bits unless told otherwise.
  if (!stopGiven && out.BaudRate == 110) out.StopBits = TWOSTOPBITS;
  *dcb = out;
  return 1;
}
