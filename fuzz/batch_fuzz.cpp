// Batch files of arbitrary bytes through the interpreter, with the
// transfers, deletes and settings replaced by a recorder that checks what
// each statement hands over: no name or option text outside its field, only
// known option words, and a result that agrees with the error count.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "batch/batch.h"
#include "platform/support.h"

namespace {

const uint8_t* gData = nullptr;
size_t gSize = 0;
unsigned gOutcomes = 0;  // bits choosing the recorded handlers' results
unsigned gCalls = 0;

bool Terminated(const char* field, size_t size) { return memchr(field, '\0', size) != nullptr; }

// The options text: known words, each followed by a comma, in their fixed order.
bool KnownOptions(const char* options) {
  static const char* kWords[] = {"OVERWRITE,", "APPEND,",      "UPDATE,",       "CHECKROM,",
                                 "XMODEM,",    "ADDR-PREFIX,", "DEL-IFSUCCESS,"};
  const char* p = options;
  for (const char* w : kWords)
    if (strncmp(p, w, strlen(w)) == 0) p += strlen(w);
  return *p == '\0';
}

int Record(TAG_CMUCHANNEL* ch, bool transfer) {
  TAG_CMUTASK* t = ch->pCurTask;
  if (!t) abort();
  if (!Terminated(t->szFirstName, sizeof t->szFirstName) || !Terminated(t->szSecondName, sizeof t->szSecondName) ||
      !Terminated(reinterpret_cast<const char*>(t->options), sizeof t->options) ||
      !Terminated(t->szName, sizeof t->szName) || strcmp(t->szPortablePath, "A::\\") != 0)
    abort();
  if (transfer && !KnownOptions(reinterpret_cast<const char*>(t->options))) abort();
  if (transfer && t->szSecondName[0] == '\0') abort();  // an empty destination never reaches a transfer
  const unsigned bit = (gOutcomes >> (gCalls++ % 8)) & 1;
  t->nTaskState = bit ? KV_TASK_COMPLETED : KV_TASK_FAILED;
  return bit ? 1 : 0;
}

const kv::BatchActions kActions = {
    [](const char*) { return fmemopen(const_cast<uint8_t*>(gData), gSize, "r"); },
    [](const char*) { return true; },
    [](TAG_CMUCHANNEL* ch) { return Record(ch, true); },
    [](TAG_CMUCHANNEL* ch) { return Record(ch, true); },
    [](TAG_CMUCHANNEL* ch) { return Record(ch, false); },
    [](TAG_CMUCHANNEL*, TAG_SETPORTABLEDATA* r) {
      if (!r->bSetTime || r->bSetComm || strlen(r->szTime) != 14) abort();
      return static_cast<int>(gOutcomes & 1);
    },
    [](TAG_CMUCHANNEL*, int enable) {
      if (enable != 0 && enable != 1) abort();
    },
    [](TAG_CMUCHANNEL*, DWORD) { return 0; },
    [](TAG_CMUCHANNEL*) {},
};

void OnStatement(const TAG_BATCHSTATEMENT* s, void*) {
  if (!Terminated(s->szText, sizeof s->szText) || s->nLine < 1 || s->nErrors < 0 || s->nBytes < 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static CAppLogfile* log = [] {
    auto* l = new CAppLogfile("/dev/null");
    l->Enable(false);
    SetBatchStatementHook(OnStatement, nullptr);
    return l;
  }();
  gOutcomes = data[0];
  gCalls = 0;
  gData = data + 1;
  gSize = size - 1;
  static auto* ch = new TAG_CMUCHANNEL{};
  *ch = TAG_CMUCHANNEL{};
  strcpy(ch->szPortable, "A::\\");
  ch->pLog = log;
  TAG_CMUTASK task{};
  strcpy(task.szName, "batch process");
  strcpy(task.szBatchFile, "/batches/fuzz.bat");
  TAG_BATCHDEFN batch{};
  ch->pCurTask = &task;
  const int result = kv::RunBatch(ch, &task, &batch, kActions);
  if (ch->pCurTask != &task) abort();
  if (result != (batch.nErrors == 0 && !batch.bCancel ? 1 : 0) || batch.nErrors < 0) abort();
  return 0;
}
