// KV715 family: the Formix settings.
#pragma once

#include "kvcmu/kvcmu.h"

// An integer of "Protocol\Formix" with its default.
int FormixInt(const char* key, int def);
// "Protocol\Formix"/"TIMING_TIMEOUT" (default 3000), at least 3000 ms.
int FormixTimeout();

// Ends a form stream on the portable (NAK, then EOT: its cancel, which keeps
// nothing of the stream), pause ms before each byte.
void EndFormStreamKV715(TAG_CMUCHANNEL* channel, int pause);
// Ends a transfer a portable of the family may still be inside (the host
// that ran it was killed): the XMODEM receiver's cancel (CAN, CAN), then
// the form stream's. Neither keeps what the transfer had sent.
void EndTransferKV715(TAG_CMUCHANNEL* channel);

// The seek probe of the KV715 family (families/kv715/seek.cpp): asks the
// title; with detect the model comes from it.
int AutoSeekKV715(TAG_CMUCHANNEL* channel, int wait, int detect);
// 0 also when the answer is a transfer's acknowledgement (ACK, NAK), as a
// portable still inside a transfer gives, with no error told.
int QueryKV715Title(TAG_CMUCHANNEL* channel, int detect);
// The identification entry of the tables (KvFamilyOps::identify).
int IdentifyKV715(TAG_CMUCHANNEL* channel, int model, int detect);
// The destination names of the KV715 family's transfers (families/kv715/names.cpp).
int KV715UploadDestination(const char* source, const char* destination, char* out, int size);
int KV715DownloadDestination(const char* source, const char* destination, char* out, int size);
