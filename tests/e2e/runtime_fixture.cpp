// A DLL built as the module was when it leaked at every load: the C++
// run-time's own nothrow operator new, which brings in the exception
// run-time and, with it, the threads library. The module's check must find
// them in its link map.
#include <new>

extern "C" __declspec(dllexport) int* MakeOne() { return new (std::nothrow) int(1); }
