// Prints the Windows version the native version query reports, as the module
// reads it at Start: "major.minor.build".
#include <windows.h>

#include <cstdio>

typedef LONG(WINAPI* RtlGetVersionFunction)(RTL_OSVERSIONINFOW*);

int main() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto getVersion = reinterpret_cast<RtlGetVersionFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetVersion")));
  RTL_OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  if (getVersion == nullptr || getVersion(&version) < 0) return 1;
  std::printf("%lu.%lu.%lu\n", version.dwMajorVersion, version.dwMinorVersion,
              version.dwBuildNumber);
  return 0;
}
