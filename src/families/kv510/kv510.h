// KV510-family (and QB250) transfer steps.
#pragma once

#include <string>

#include "kvcmu/kvcmu.h"

// Asks a KV510- or QB250-family portable for the length of the file name (a
// DOS name, sent in upper case) in RAM, or with rom in ROM (a WCE810 portable
// also answers the RAM question with a ROM file). 1 with the length; 0 when
// the file is not there, the name or model does not fit, or the exchange
// failed. Call inside an exchange (BeginExchange).
int GetPortableFileLength(TAG_CMUCHANNEL* channel, const char* name, unsigned long* length, bool rom);
// Asks a KV510- or QB250-family portable for its free space in units of 1024
// bytes. name (the path the space is for) is sent by the WCE810 family only
// and may be null for other models. 1 with the number, 0 on failure.
int GetPortableFreeSpace(TAG_CMUCHANNEL* channel, const char* name, unsigned long* space);

// Shared by the KV510-family download and upload: wakes the portable and
// sends the start command cmd with name; the portable answers with a bare
// ACK (the channel's frame form and packet size apply) or with the transfer
// parameters "protocol,packet size,text\t,text\t," that set bCrcProtocol,
// nPacketSize, nMaxData and *protocol. A packet size above the 4096-byte
// receive window is clipped to it. 1 started; 0 the start failed (failText
// reported, nothing to cancel); -1 a packet size that leaves a data budget
// below 2 was refused (failText reported; the transfer must be canceled).
int StartTransfer(TAG_CMUCHANNEL* channel, int cmd, const char* name, const char* failText, const char* title,
                  const char* dataSizeLabel, int* protocol);

// What the file-length query learnt: a length, that the portable has no
// such file, that it gave no usable answer, or that the query does not
// apply (a model without it, or a name it cannot carry); nothing was sent
// in the last case.
enum class FileLengthAnswer { kLength, kNoFile, kNoAnswer, kNotAsked };
// GetPortableFileLength with the reason of a failure.
FileLengthAnswer QueryPortableFileLength(TAG_CMUCHANNEL* channel, const char* name, unsigned long* length, bool rom);

// The disk routines of the KV-610 (each exported) use these; so do the disk
// and program information tasks.
// Waits for a framed reply carrying data; true when one came.
bool DataReply(TAG_CMUCHANNEL* ch, int timeoutMs);
// The reply's data as text.
std::string ReplyText(const TAG_CMUCHANNEL* ch);
// Sends a disk line to the host window; the record lives for the call only.
void SendDiskLine(TAG_CMUCHANNEL* ch, int code, const std::string& line);
// The disk line of a portable without disks: its free space ("*", free
// bytes); 1 when the portable answered.
int _GetFreeSpaceLineKV510(TAG_CMUCHANNEL* ch, const char* drive, std::string& line);
// The version line of a KV-310 or LX-380 main program, reported when the
// portable answers ("Portable info: %s").
int _GetPortableInfoKV310(TAG_CMUCHANNEL* ch);

// The seek probe of the standard framing (families/kv510/seek.cpp): 1 when
// the portable answered; its model report in nSeekModel.
int AutoSeekKV510(TAG_CMUCHANNEL* channel, int wait, int detect);
// The title of a KV510- or QB250-family portable, its model from the title
// unless the model reports itself.
int QueryKV510Title(TAG_CMUCHANNEL* channel, int model);
// The title and portable ID of a WCE810-family portable (an ID is given to
// a portable without one).
int QueryWinCEIdentity(TAG_CMUCHANNEL* channel);
// The identification entries of the tables (KvFamilyOps::identify).
int IdentifyKV510(TAG_CMUCHANNEL* channel, int model, int detect);
int IdentifyWCE810(TAG_CMUCHANNEL* channel, int model, int detect);
