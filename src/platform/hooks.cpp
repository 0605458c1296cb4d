// Questions and beeps go to hooks the host installs. Without a question
// hook a yes/no question is answered No, so nothing is overwritten, and any
// other message box is acknowledged with OK; without a beep hook a beep does
// nothing.
#include <mutex>

#include "kvcmu/platform.h"

namespace {
std::mutex& HookLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
KvMessageBoxHook gMessageBoxHook = nullptr;
void* gMessageBoxUser = nullptr;
KvBeepHook gBeepHook = nullptr;
void* gBeepUser = nullptr;
}  // namespace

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
