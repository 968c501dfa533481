// The Windows entry point. It only switches off thread notifications: the
// module does its work in the host's calls, not at load or unload, so a
// monitor still present at detach is the host's to have stopped.
#include "win32/win32.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
  return TRUE;
}
