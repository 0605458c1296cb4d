// KV715 family: the Formix settings.
#pragma once

#include "kvcmu/kvcmu.h"

// An integer of "Protocol\Formix" with its default.
int FormixInt(const char* key, int def);
// "Protocol\Formix"/"TIMING_TIMEOUT" (default 3000), at least 3000 ms.
int FormixTimeout();
