// The functions the module links by name, one made from each row of
// win32/calls.inc (calls_posix.h), whichever backend answers it.

#include "platform/calls_posix.h"
#include "win32/win32_contract.h"

#define TAVREL_LINKED(name, ...) TAVREL_CALL_FROM_ROW(name, name, __VA_ARGS__)
#define TAVREL_EMULATED TAVREL_LINKED
#include "win32/calls.inc"
