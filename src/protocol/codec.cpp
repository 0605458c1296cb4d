// Command catalogue and packet codec: the host-side command codes with their
// names and wire codes, the two packet framings (standard and KV715), the
// reply decoder of the standard framing, and the CRC register operations.
#include "protocol/codec.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/chanlog.h"
#include "base/channel.h"
#include "base/models.h"
#include "base/taskrecord.h"
#include "platform/state.h"
#include "platform/support.h"
#include "protocol/crc.h"

namespace {

// ---------------------------------------------------------------------------
// The catalogue, searched in this order and ended by code 0.
// ---------------------------------------------------------------------------
struct CmdEntry {
  const char* name;
  int code;
  const char* wire;  // wire code of the standard framing ("" for none)
};

const CmdEntry kCatalogue[] = {
    {"PC_GETDIR", PC_GETDIR, "D"},
    {"PC_GETDISK", PC_GETDISK, "<DISK>"},
    {"PC_GETDIR_DIR", PC_GETDIR_DIR, "<DIR>"},
    {"PC_MAKEDIR", PC_MAKEDIR, "<MKDIR>"},
    {"PC_REMOVEDIR", PC_REMOVEDIR, "<RMDIR>"},
    {"PC_GETFILELENGTH", PC_GETFILELENGTH, "J"},
    {"PC_GETFREESPACE", PC_GETFREESPACE, "G"},
    {"PC_GETFREESPACE2", PC_GETFREESPACE2, "<GFSS>"},
    {"PC_GETPORTABLEINFO", PC_GETPORTABLEINFO, "T"},
    {"PC_AUTOSEEK_KV510", PC_AUTOSEEK_KV510, "\x07"},
    {"PC_AUTOSEEK_KV715", PC_AUTOSEEK_KV715, ""},
    {"PC_GETPORTABLE_ID", PC_GETPORTABLE_ID, "<GETID>"},
    {"PC_SETPORTABLE_ID", PC_SETPORTABLE_ID, "<SETID>"},
    {"PC_GETVERSION", PC_GETVERSION, "v"},
    {"PC_SETCOMM", PC_SETCOMM, "C"},
    {"PC_SETTIME", PC_SETTIME, "M"},
    {"PC_DOWNLOAD", PC_DOWNLOAD, ""},
    {"PC_DOWNLOAD_KV510", PC_DOWNLOAD_KV510, "L"},
    {"PC_DOWNLOAD_KV715", PC_DOWNLOAD_KV715, ""},
    {"PC_DOWNLOAD_KV715_C", PC_DOWNLOAD_KV715_C, ""},
    {"PC_UPLOAD", PC_UPLOAD, ""},
    {"PC_UPLOAD_KV510", PC_UPLOAD_KV510, "U"},
    {"PC_UPLOAD_KV715", PC_UPLOAD_KV715, ""},
    {"PC_TRANXDATA", PC_TRANXDATA, "Y"},
    {"PC_TRANXDATA_XMODEM", PC_TRANXDATA_XMODEM, ""},
    {"PC_ENDTRANX", PC_ENDTRANX, "Z"},
    {"PC_CANCELUPLOAD", PC_CANCELUPLOAD, "y"},
    {"PC_CANCELDOWNLOAD", PC_CANCELDOWNLOAD, "z"},
    {"PC_PAUSE", PC_PAUSE, "<PAUSE>"},
    {"PC_POLLING", PC_POLLING, ""},
    {"PC_RUNFILE", PC_RUNFILE, "X"},
    {"PC_DELETEFILE", PC_DELETEFILE, "E"},
    {"PC_ACK", PC_ACK, ""},
    {"PC_NAK", PC_NAK, ""},
    {"PC_WAKEUP", PC_WAKEUP, ""},
    {nullptr, 0, nullptr},
};

const CmdEntry* FindCmd(int cmd) {
  for (const CmdEntry* e = kCatalogue; e->code != 0; ++e)
    if (e->code == cmd) return e;
  return nullptr;
}

// Longest trailer a standard packet can have: two CRC bytes, both escaped,
// the count byte, the address and ETX (the checksum trailer takes 3).
constexpr int kMaxCrcTrailer = 7;
constexpr int kChecksumTrailer = 3;
constexpr int kRomSuffixLen = 4;

bool IsCrcControlByte(BYTE b) {
  switch (b) {
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x11:
    case 0x13:
    case 0x15: return true;
    default: return false;
  }
}

// Writes one source byte in the checksum form's encoding; returns the number
// of bytes written (1 or 2).
int EncodeChecksumByte(BYTE b, BYTE* out) {
  if (b == KV_DLE) {
    out[0] = KV_DLE;
    out[1] = KV_DLE;
    return 2;
  }
  if (b < 0x20) {
    out[0] = KV_DLE;
    out[1] = static_cast<BYTE>(b + 0x80);
    return 2;
  }
  if (b < 0xA0 || b == 0xDC) {
    out[0] = b;
    return 1;
  }
  out[0] = KV_DLE;
  out[1] = static_cast<BYTE>(b - 0x80);
  return 2;
}

// Writes one byte in the CRC form's escaping (only '\\' and the control
// bytes are escaped); returns the number of bytes written (1 or 2).
int EscapeCrcByte(BYTE b, BYTE* out) {
  if (b == KV_DLE || IsCrcControlByte(b)) {
    out[0] = KV_DLE;
    out[1] = b == KV_DLE ? BYTE{KV_DLE} : static_cast<BYTE>(b + 0x80);
    return 2;
  }
  out[0] = b;
  return 1;
}

// Writes one source byte in the CRC form's encoding and feeds every written
// byte to the channel's CRC; returns the number of bytes written.
int EncodeCrcByte(TAG_CMUCHANNEL* ch, BYTE b, BYTE* out) {
  const int n = EscapeCrcByte(b, out);
  for (int i = 0; i < n; ++i) CrcUpdate(ch, out[i]);
  return n;
}

// Appends the low 16 bits of the CRC register, high byte first and each byte
// escaped like CRC-form data (without feeding the register), followed by the
// count byte 83 + (bytes the CRC took). Returns the bytes written.
int AppendCrcWord(TAG_CMUCHANNEL* ch, BYTE* out) {
  const DWORD crc = CrcValue(ch);
  const BYTE word[2] = {static_cast<BYTE>((crc >> 8) & 0xFF), static_cast<BYTE>(crc & 0xFF)};
  int n = 0;
  for (BYTE b : word) n += EscapeCrcByte(b, out + n);
  out[n] = static_cast<BYTE>(0x83 + n);
  return n + 1;
}

int ByteSum(const BYTE* p, int n) {
  int s = 0;
  for (int i = 0; i < n; ++i) s += p[i];
  return s;
}

int DataLength(const void* data, int len) {
  if (!data) return 0;
  if (len == -1) return static_cast<int>(strlen(static_cast<const char*>(data)));
  return len < 0 ? 0 : len;
}

}  // namespace

// ===========================================================================
// CRC register
// ===========================================================================

void BuildCrcTable() { (void)kvcrc::Table(); }

const DWORD* CrcTable() { return kvcrc::Table(); }

void CrcReset(TAG_CMUCHANNEL* channel) { channel->dwCrc = 0; }

void CrcUpdate(TAG_CMUCHANNEL* channel, BYTE b) { channel->dwCrc = kvcrc::Update(channel->dwCrc, b); }

DWORD CrcValue(const TAG_CMUCHANNEL* channel) { return channel->dwCrc; }

// ===========================================================================
// Catalogue
// ===========================================================================

const char* GetCmdName(int cmd) {
  const CmdEntry* e = FindCmd(cmd);
  return e ? e->name : "PC_???";
}

const char* GetCmdCode(int cmd) {
  const CmdEntry* e = FindCmd(cmd);
  return e ? e->wire : "";
}

// ===========================================================================
// Building
// ===========================================================================

int GetCmdDataPackage(TAG_CMUCHANNEL* channel, int cmd, const void* data, int len, bool rom) {
  if (!channel) return 0;
  channel->nPacketLen = 0;
  channel->txBuf[0] = 0;
  channel->nCmd = cmd;
  switch (ModelFraming(channel->nModel)) {
    case KvFraming::kStandard: return BuildCmdPackage(channel, cmd, data, len, rom);
    case KvFraming::kKV715: return BuildCmdPackageKV715(channel, cmd, data, len);
    case KvFraming::kNone: break;
  }
  return 0;
}

int BuildCmdPackage(TAG_CMUCHANNEL* ch, int cmd, const void* data, int len, bool rom) {
  std::lock_guard<std::recursive_mutex> lock(kv::ProtocolLock());
  const char* wire = GetCmdCode(cmd);
  const BYTE addr = GetPortableAddress(ch, true);
  if (addr == 0) {
    ch->nPacketLen = 0;
    return 0;
  }
  const BYTE plainAddr = static_cast<BYTE>(addr & 0x7F);
  const bool crcForm = ch->bCrcProtocol && cmd == PC_TRANXDATA;

  ch->nCmd = cmd;
  snprintf(ch->szCmdCode, sizeof ch->szCmdCode, "%s", wire);
  ch->nDataTaken = 0;

  BYTE* tx = ch->txBuf;
  int n = 0;

  // Special frames, complete in themselves.
  switch (cmd) {
    case PC_WAKEUP:
      tx[n++] = 0xFF;
      tx[n++] = 0xFF;
      tx[n++] = 0xFF;
      return ch->nPacketLen = n;
    case PC_ACK: tx[n++] = KV_ACK; return ch->nPacketLen = n;
    case PC_NAK: tx[n++] = KV_NAK; return ch->nPacketLen = n;
    case PC_AUTOSEEK_KV510:
      if (ModelTraits(ch->nModel) & kShortSeekTrait) {
        tx[n++] = 0x07;
        tx[n++] = 0xAA;
      } else {
        static const BYTE kSeek[] = {0xFF, 0xFF, 0xFF, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xF0, 0x07};
        memcpy(tx, kSeek, sizeof kSeek);
        n = sizeof kSeek;
        tx[n++] = addr;
      }
      return ch->nPacketLen = n;
    case PC_POLLING:
      tx[n++] = KV_STX;
      tx[n++] = addr;
      return ch->nPacketLen = n;
    default: break;
  }

  const int wireLen = static_cast<int>(strlen(wire));
  if (wireLen == 0) {
    ch->nPacketLen = 0;
    return 0;
  }

  // The data budget: nMaxData encoded bytes, clipped to what txBuf holds
  // beside the header, the "/ROM" suffix and the longest trailer.
  const int sourceLen = DataLength(data, len);
  const int room =
      KV_TXBUF_SIZE - (2 + wireLen) - (rom ? kRomSuffixLen : 0) - (crcForm ? kMaxCrcTrailer : kChecksumTrailer);
  const int maxData = ch->nMaxData;
  const int budget = maxData < room ? maxData : room;
  if (sourceLen > 0 && budget < 2) {
    // Not even one source byte would fit: a caller resuming from nDataTaken
    // would never progress, so no packet is built.
    ch->nPacketLen = 0;
    return 0;
  }

  tx[n++] = KV_STX;
  tx[n++] = KV_ESC;
  memcpy(tx + n, wire, wireLen);
  n += wireLen;
  if (crcForm) {
    CrcReset(ch);
    for (int i = 0; i < n; ++i) CrcUpdate(ch, tx[i]);
  }

  const BYTE* src = static_cast<const BYTE*>(data);
  const int dataStart = n;
  int taken = 0;
  while (taken < sourceLen && (n - dataStart) < budget - 1) {
    n += crcForm ? EncodeCrcByte(ch, src[taken], tx + n) : EncodeChecksumByte(src[taken], tx + n);
    ++taken;
  }
  ch->nDataTaken = taken;

  if (rom) {
    memcpy(tx + n, "/ROM", kRomSuffixLen);
    n += kRomSuffixLen;
  }

  if (crcForm) {
    CrcUpdate(ch, plainAddr);
    n += AppendCrcWord(ch, tx + n);
    tx[n++] = plainAddr;
    tx[n++] = KV_ETX;
  } else {
    // Every byte after the STX, plus their count, plus the address.
    const int checksum = (ByteSum(tx + 1, n - 1) + (n - 1) + addr) & 0xFF;
    tx[n++] = static_cast<BYTE>(0x40 + (checksum >> 4));
    tx[n++] = static_cast<BYTE>(0x40 + (checksum & 0x0F));
    tx[n++] = addr;
  }
  return ch->nPacketLen = n;
}

int BuildCmdPackageKV715(TAG_CMUCHANNEL* ch, int cmd, const void* data, int len) {
  ch->szCmdCode[0] = 0;
  ch->szReplyCode[0] = 0;
  ch->nCmd = cmd;
  ch->nDataTaken = 0;
  BYTE* tx = ch->txBuf;
  int n = 0;

  auto escapeCommand = [&](BYTE letter) -> int {
    // ESC, the letter, the data unchanged, CR; refused when it cannot fit.
    const int dataLen = DataLength(data, len);
    if (dataLen > KV_TXBUF_SIZE - 3) return ch->nPacketLen = 0;
    tx[n++] = KV_ESC;
    tx[n++] = letter;
    if (dataLen > 0) memcpy(tx + n, data, dataLen);
    n += dataLen;
    tx[n++] = 0x0D;
    return ch->nPacketLen = n;
  };

  switch (cmd) {
    case PC_GETVERSION: {
      static const BYTE k[] = {KV_ESC, 'V', 0x0D};
      memcpy(tx, k, sizeof k);
      return ch->nPacketLen = sizeof k;
    }
    case PC_DOWNLOAD_KV715: {
      static const BYTE k[] = {KV_ESC, 'D', 0x0D, KV_ENQ};
      memcpy(tx, k, sizeof k);
      return ch->nPacketLen = sizeof k;
    }
    case PC_DOWNLOAD_KV715_C: {
      static const BYTE k[] = {KV_ESC, 'L', 0x0D, KV_ENQ};
      memcpy(tx, k, sizeof k);
      return ch->nPacketLen = sizeof k;
    }
    case PC_UPLOAD_KV715: return escapeCommand('X');
    case PC_DELETEFILE: return escapeCommand('P');
    case PC_TRANXDATA_XMODEM: {
      // Checksum XMODEM: SOH, n, FF - n, 128 data bytes padded with 00, sum.
      // A length of -1 is not read up to a NUL: the block is padding only.
      const int real = (data && len > 0) ? (len < 128 ? len : 128) : 0;
      const BYTE block = static_cast<BYTE>(ch->nBlock + 1);
      tx[n++] = KV_SOH;
      tx[n++] = block;
      tx[n++] = static_cast<BYTE>(0xFF - block);
      memset(tx + n, 0, 128);
      if (real > 0) memcpy(tx + n, data, real);
      const BYTE sum = static_cast<BYTE>(ByteSum(tx + n, 128));
      n += 128;
      tx[n++] = sum;
      ch->nDataTaken = real;
      return ch->nPacketLen = n;
    }
    default: return ch->nPacketLen = 0;
  }
}

// ===========================================================================
// Decoding
// ===========================================================================

int DecodeCommData(TAG_CMUCHANNEL* channel, BYTE& code) {
  if (!channel) return 0;
  switch (ModelFraming(channel->nModel)) {
    case KvFraming::kStandard: return DecodeReplyPackage(channel, code);
    case KvFraming::kKV715: return 1;  // read raw by the KV715 routines
    case KvFraming::kNone: break;
  }
  return 0;
}

namespace {

// Unescapes rx[begin, end) into rx starting at 0; returns the bytes written.
// In the CRC form every byte read is fed to the CRC. Writing never overtakes
// reading, so the unpack runs in place.
int UnescapeData(TAG_CMUCHANNEL* ch, int begin, int end, bool crcForm) {
  BYTE* rx = ch->rxBuf;
  int w = 0;
  for (int r = begin; r < end;) {
    BYTE b = rx[r++];
    if (crcForm) CrcUpdate(ch, b);
    if (b == KV_DLE && r < end) {
      const BYTE x = rx[r++];
      if (crcForm) {
        CrcUpdate(ch, x);
        b = (x == KV_DLE) ? BYTE{KV_DLE} : static_cast<BYTE>(x - 0x80);
      } else if (x == KV_DLE) {
        b = KV_DLE;
      } else if (x >= 0x80 && x <= 0x9F) {
        b = static_cast<BYTE>(x - 0x80);
      } else if (x >= 0x20 && x <= 0x7F) {
        b = static_cast<BYTE>(x + 0x80);
      } else {
        b = x;
      }
    }
    rx[w++] = b;
  }
  return w;
}

// The two checksum characters of a reply whose checksum covers rx[1, end).
void ReplyChecksumChars(const BYTE* rx, int end, BYTE out[2]) {
  const int checksum = (ByteSum(rx + 1, end - 1) + (end - 1)) & 0xFF;
  out[0] = static_cast<BYTE>(0x40 + (checksum >> 4));
  out[1] = static_cast<BYTE>(0x40 + (checksum & 0x0F));
}

// Checks the checksum of a reply of length L ending in two checksum
// characters and ETX; logs and flags a mismatch.
bool CheckReplyChecksum(TAG_CMUCHANNEL* ch, int L) {
  BYTE expected[2];
  ReplyChecksumChars(ch->rxBuf, L - 3, expected);
  if (ch->rxBuf[L - 3] == expected[0] && ch->rxBuf[L - 2] == expected[1]) return true;
  ChannelLog(ch, "?? checksum error, it should be: %02X-%02X\n", expected[0], expected[1]);
  ch->bBadReply = 1;
  return false;
}

// Reads one CRC byte, possibly escaped, from rx[*pos, end); false when the
// bytes run out.
bool ReadCrcByte(const BYTE* rx, int* pos, int end, BYTE* out) {
  if (*pos >= end) return false;
  BYTE b = rx[(*pos)++];
  if (b == KV_DLE) {
    if (*pos >= end) return false;
    const BYTE x = rx[(*pos)++];
    b = (x == KV_DLE) ? BYTE{KV_DLE} : static_cast<BYTE>(x - 0x80);
  }
  *out = b;
  return true;
}

}  // namespace

int DecodeReplyPackage(TAG_CMUCHANNEL* ch, BYTE& code) {
  std::lock_guard<std::recursive_mutex> lock(kv::ProtocolLock());
  BYTE* rx = ch->rxBuf;
  // A length the buffer cannot hold (with its terminating NUL) is no reply.
  if (ch->nReplyLen < 0 || ch->nReplyLen > KV_RXBUF_SIZE - 1) {
    ChannelLog(ch, "?? bad package, length %d\n", ch->nReplyLen);
    return 0;
  }
  int L = ch->nReplyLen;

  // 1. Leading and trailing FF bytes.
  int lead = 0;
  while (lead < L && rx[lead] == 0xFF) ++lead;
  int trail = 0;
  while (trail < L - lead && rx[L - 1 - trail] == 0xFF) ++trail;
  L -= lead + trail;
  if (lead > 0) {
    memmove(rx, rx + lead, L);
    rx[L] = 0;
    ch->nReplyLen = L;
    if (IsVerboseLog(ch)) ChannelLog(ch, "* remove %d FF at START/END of KV-410 package\n\n", lead + trail);
  }

  // 2. Nothing left.
  if (L == 0) {
    ch->nReplyLen = 0;
    return 0;
  }

  // 3. NAK2: a refusal with an error text.
  if (L >= 3 && rx[0] == KV_STX && rx[1] == KV_ESC && rx[2] == 0x95) {
    ch->szNakText[0] = 0;
    if (L >= 4 && rx[L - 1] == KV_ETX) {
      const int textLen = L - 4;
      if (textLen == 0) {
        rx[0] = 0;
        ch->nReplyLen = 0;
        ChannelLog(ch, "NAK2: no date\n");
      } else {
        // The text, at most 255 characters of it, is the reply's data.
        const int kept = textLen < 255 ? textLen : 255;
        memmove(rx, rx + 3, kept);
        rx[kept] = 0;
        memcpy(ch->szNakText, rx, kept);
        ch->szNakText[kept] = 0;
        ChannelLog(ch, "NAK2: %s\n", ch->szNakText);
        if (textLen == 15 && strncasecmp(reinterpret_cast<const char*>(rx), "Unknown command", 15) == 0)
          ch->bUnknownCmd = 1;
        ch->nReplyLen = kept;
      }
    } else {
      rx[0] = 0;  // a refusal without its text: no data
      ch->nReplyLen = 0;
    }
    code = KV_NAK;
    return 1;
  }

  // 4. Length of the reply code: a bracketed word or one byte.
  int codeLen = 1;
  if (L >= 3 && rx[2] == '<') {
    const void* close = memchr(rx + 3, '>', L - 3);
    if (close) codeLen = static_cast<int>(static_cast<const BYTE*>(close) - (rx + 2)) + 1;
  }

  // 5. Session check.
  bool crcForm = false;
  if (ch->szCmdCode[0] != 0 && ch->nCmd != PC_AUTOSEEK_KV510 && ch->nCmd != PC_POLLING) {
    if (L < codeLen + 2 || rx[0] != KV_STX || rx[1] != KV_ESC) {
      ChannelLog(ch, "?? bad package, head frame\n");
      return 0;
    }
    crcForm = ch->bCrcProtocol && rx[2] == 'Y';
    const int kept = codeLen < 255 ? codeLen : 255;
    memcpy(ch->szReplyCode, rx + 2, kept);
    ch->szReplyCode[kept] = 0;
    const bool same = codeLen == static_cast<int>(strlen(ch->szCmdCode)) && memcmp(rx + 2, ch->szCmdCode, codeLen) == 0;
    const bool endOfData = ch->nCmd == PC_TRANXDATA && codeLen == 1 && rx[2] == 'Z';
    if (!same && !endOfData) {
      ChannelLog(ch, "current cmd: [%s]\n", ch->szCmdCode);
      ChannelLog(ch, "reply cmd: [%s]\n", ch->szReplyCode);
      ChannelLog(ch, "?? wrong session\n");
      return 0;
    }
  }

  // 6. The reply ends at its last ETX.
  while (L > 0 && rx[L - 1] != KV_ETX) --L;
  if (L == 0) {
    ChannelLog(ch, "?? bad package, tail frame\n");
    return 0;
  }

  // 7. CRC trailer: its length and the address it is meant for.
  int trailer = 0;
  if (crcForm) {
    trailer = L >= 3 ? static_cast<int>(rx[L - 3]) - 0x80 : -1;
    // The trailer must lie behind the header and leave room for its count
    // byte, address and ETX.
    if (trailer < 3 || trailer >= L || L - trailer < 2 + codeLen) {
      ChannelLog(ch, "?? bad package, tail length\n");
      return 0;
    }
    if (rx[L - 2] != GetPortableAddress(ch, false)) {
      ChannelLog(ch, "?? bad package, not for me\n");
      return 0;
    }
  }

  // 8. A framed reply was reached.
  ch->bReplied = 1;

  // 9. AutoSeek answers: taken as they are.
  if (ch->nCmd == PC_AUTOSEEK_KV510) {
    if (L >= 2 && rx[L - 2] == KV_STX) {
      ch->nReplyLen = L;
      rx[L] = 0;
      return 1;
    }
    if (L >= 5 && rx[L - 5] == KV_STX && rx[L - 4] == 0x07) {
      ch->cSeekAddress = static_cast<char>(rx[L - 3]);
      ch->nSeekModel = rx[L - 2];
      ChannelLog(ch, "autoseek report, address = %c, model = %d\n", ch->cSeekAddress, ch->nSeekModel);
      ch->nReplyLen = L;
      rx[L] = 0;
      return 1;
    }
    return 0;
  }

  int unpacked = 0;
  if (ch->nCmd == PC_POLLING) {
    // 10. Polled data: bytes 1 to L-4, then the checksum characters.
    if (L < 4) {
      ChannelLog(ch, "?? bad package, tail frame\n");
      return 0;
    }
    if (!CheckReplyChecksum(ch, L)) return 0;
    unpacked = UnescapeData(ch, 1, L - 3, false);
  } else if (!crcForm) {
    // 11. Checksum form: the data between the code and the checksum.
    const int dataStart = 2 + codeLen;
    if (L - 3 < dataStart) {
      ChannelLog(ch, "?? bad package, tail frame\n");
      return 0;
    }
    if (!CheckReplyChecksum(ch, L)) return 0;
    unpacked = UnescapeData(ch, dataStart, L - 3, false);
  } else {
    // 11-13. CRC form: header, data and address feed the CRC.
    const int dataStart = 2 + codeLen;
    const int dataEnd = L - trailer;
    BYTE hi = 0, lo = 0;
    int pos = dataEnd;
    const bool haveCrc = ReadCrcByte(rx, &pos, L - 3, &hi) && ReadCrcByte(rx, &pos, L - 3, &lo);
    CrcReset(ch);
    for (int i = 0; i < dataStart; ++i) CrcUpdate(ch, rx[i]);
    unpacked = UnescapeData(ch, dataStart, dataEnd, true);
    CrcUpdate(ch, GetPortableAddress(ch, false));
    const DWORD received = (static_cast<DWORD>(hi) << 8) | lo;
    if (!haveCrc || received != (CrcValue(ch) & 0xFFFF)) {
      ChannelLog(ch, "CRC from packet: $%04X\n", received);
      ChannelLog(ch, "CRC from calc: $%04X\n", CrcValue(ch));
      ChannelLog(ch, "?? bad package, CRC error\n");
      ch->bBadReply = 1;
      return 0;
    }
  }

  // 14. The unpacked data, NUL-terminated, at the start of rxBuf.
  rx[unpacked] = 0;
  ch->nReplyLen = unpacked;
  return 1;
}
