// KV715 family: the Formix settings.
#pragma once

#include "kvcmu/kvcmu.h"

// An integer of "Protocol\Formix" with its default.
int FormixInt(const char* key, int def);
// "Protocol\Formix"/"TIMING_TIMEOUT" (default 3000), at least 3000 ms.
int FormixTimeout();

// The seek probe of the KV715 family (families/kv715/seek.cpp): asks the
// title; with detect the model comes from it.
int AutoSeekKV715(TAG_CMUCHANNEL* channel, int wait, int detect);
int QueryKV715Title(TAG_CMUCHANNEL* channel, int detect);
// The identification entry of the tables (KvFamilyOps::identify).
int IdentifyKV715(TAG_CMUCHANNEL* channel, int model, int detect);
// The destination names of the KV715 family's transfers (families/kv715/names.cpp).
int KV715UploadDestination(const char* source, const char* destination, char* out, int size);
int KV715DownloadDestination(const char* source, const char* destination, char* out, int size);
