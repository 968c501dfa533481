/* Prints what a DLL's version resource says, as Windows reads it
 * (GetFileVersionInfoW, VerQueryValueW): the fixed file and product versions
 * and the strings of its first translation, one "name=value" a line.
 *   file_version.exe DLL
 */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

static void PrintString(void* info, const wchar_t* block, const wchar_t* name) {
  wchar_t query[128];
  wchar_t* value = NULL;
  UINT length = 0;
  swprintf(query, sizeof query / sizeof query[0], L"%ls\\%ls", block, name);
  if (VerQueryValueW(info, query, (void**)&value, &length) && length > 0) {
    printf("%ls=%ls\n", name, value);
  }
}

int wmain(int argc, wchar_t** argv) {
  static const wchar_t* const names[] = {L"CompanyName",      L"FileDescription", L"FileVersion",
                                         L"InternalName",     L"LegalCopyright",  L"OriginalFilename",
                                         L"ProductName",      L"ProductVersion"};
  DWORD handle = 0, size;
  void* info;
  VS_FIXEDFILEINFO* fixed = NULL;
  WORD* translation = NULL;
  UINT length = 0;
  wchar_t block[64];
  size_t i;

  if (argc != 2) return 2;
  size = GetFileVersionInfoSizeW(argv[1], &handle);
  if (size == 0) {
    fprintf(stderr, "no version resource (error %lu)\n", (unsigned long)GetLastError());
    return 1;
  }
  info = malloc(size);
  if (info == NULL || !GetFileVersionInfoW(argv[1], 0, size, info)) return 1;
  if (VerQueryValueW(info, L"\\", (void**)&fixed, &length) && length >= sizeof *fixed) {
    printf("fixed file version=%u.%u.%u.%u\n", (unsigned)HIWORD(fixed->dwFileVersionMS),
           (unsigned)LOWORD(fixed->dwFileVersionMS), (unsigned)HIWORD(fixed->dwFileVersionLS),
           (unsigned)LOWORD(fixed->dwFileVersionLS));
    printf("fixed product version=%u.%u.%u.%u\n", (unsigned)HIWORD(fixed->dwProductVersionMS),
           (unsigned)LOWORD(fixed->dwProductVersionMS), (unsigned)HIWORD(fixed->dwProductVersionLS),
           (unsigned)LOWORD(fixed->dwProductVersionLS));
    printf("file type=%s\n", fixed->dwFileType == VFT_DLL ? "dll" : "other");
  }
  if (VerQueryValueW(info, L"\\VarFileInfo\\Translation", (void**)&translation, &length) &&
      length >= 2 * sizeof(WORD)) {
    swprintf(block, sizeof block / sizeof block[0], L"\\StringFileInfo\\%04x%04x",
             translation[0], translation[1]);
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) PrintString(info, block, names[i]);
  }
  free(info);
  return 0;
}
