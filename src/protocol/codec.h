// CRC and packet codec.
#pragma once

#include "kvcmu/kvcmu.h"

// Fills the shared CRC table (done once by the load sequence; idempotent).
void BuildCrcTable();
const DWORD* CrcTable();
// The channel's CRC register (dwCrc): reset to 0, one table step per byte.
void CrcReset(TAG_CMUCHANNEL* channel);
void CrcUpdate(TAG_CMUCHANNEL* channel, BYTE b);
DWORD CrcValue(const TAG_CMUCHANNEL* channel);
// The standard framing (under the protocol lock): STX ESC code, encoded data,
// optional "/ROM", then the checksum characters and the address, or, for
// PC_TRANXDATA with bCrcProtocol, the CRC trailer ending in ETX. Data budget
// as documented at GetCmdDataPackage.
int BuildCmdPackage(TAG_CMUCHANNEL* channel, int cmd, const void* data, int len, bool rom);
// The KV715 framing: escape-letter commands and checksum XMODEM blocks (no
// lock). A command whose data would not fit txBuf builds no packet.
int BuildCmdPackageKV715(TAG_CMUCHANNEL* channel, int cmd, const void* data, int len);
// Checks and unpacks a standard reply (under the protocol lock); see
// DecodeCommData.
int DecodeReplyPackage(TAG_CMUCHANNEL* channel, BYTE& code);
