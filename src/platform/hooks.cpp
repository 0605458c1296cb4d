// Questions and beeps go to hooks the host installs. Without a question
// hook a yes/no question is answered No, so nothing is overwritten, and any
// other message box is acknowledged with OK; without a beep hook a beep does
// nothing.
#include <mutex>

#include "kvcmu/platform.h"
#include "platform/support.h"

namespace {
std::mutex& HookLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
KvMessageBoxHook gMessageBoxHook = nullptr;
void* gMessageBoxUser = nullptr;
KvBeepHook gBeepHook = nullptr;
void* gBeepUser = nullptr;
// The calling thread's own question hook (a thread channel's worker sets
// the channel's); it answers 0 to leave the question to the process's hook.
thread_local KvMessageBoxHook tMessageBoxHook = nullptr;
thread_local void* tMessageBoxUser = nullptr;
}  // namespace

void kv::SetThreadQuestionHook(KvMessageBoxHook hook, void* user) {
  tMessageBoxHook = hook;
  tMessageBoxUser = user;
}

void SetMessageBoxHook(KvMessageBoxHook hook, void* user) {
  std::lock_guard<std::mutex> guard(HookLock());
  gMessageBoxHook = hook;
  gMessageBoxUser = user;
}

void SetBeepHook(KvBeepHook hook, void* user) {
  std::lock_guard<std::mutex> guard(HookLock());
  gBeepHook = hook;
  gBeepUser = user;
}

int AfxMessageBox(const char* text, UINT type) {
  if (tMessageBoxHook) {
    const int answer = tMessageBoxHook(text ? text : "", type, tMessageBoxUser);
    if (answer != 0) return answer;
  }
  KvMessageBoxHook hook;
  void* user;
  {
    std::lock_guard<std::mutex> guard(HookLock());
    hook = gMessageBoxHook;
    user = gMessageBoxUser;
  }
  // The hook runs outside the lock: it may block on the user for long.
  if (hook) return hook(text ? text : "", type, user);
  return (type & 0x0F) == MB_YESNO ? IDNO : IDOK;
}

BOOL MessageBeep(UINT type) {
  KvBeepHook hook;
  void* user;
  {
    std::lock_guard<std::mutex> guard(HookLock());
    hook = gBeepHook;
    user = gBeepUser;
  }
  if (hook) hook(type, user);
  return 1;
}
