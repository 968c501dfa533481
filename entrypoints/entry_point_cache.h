// The slots of the cached entry points (entry_points.h): null while an entry
// point has not been found. Empty when the module is loaded.
#pragma once

#include <atomic>

#include "entrypoints/entry_points.h"

namespace tavrel::EntryPoints {

extern std::atomic<ZwQueryInformationProcessFunction> queryInformationProcess;
extern std::atomic<ZwCreateFileFunction> createFile;
extern std::atomic<RtlInitUnicodeStringFunction> initUnicodeString;

}  // namespace tavrel::EntryPoints
