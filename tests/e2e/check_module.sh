#!/bin/sh
# Checks what the built module shows the world: the format, exactly the
# exports of the module definition with plain names, for the DLL no import
# from a DLL that Windows does not ship, nor anything that a load takes and
# an unload does not give back, and for the shared object every export in
# the version node NODE and no test instrument.
#   check_module.sh OBJDUMP MODULE FORMAT MODULE.def [LINK.map]
#   check_module.sh NM MODULE elf MODULE.def NODE
set -eu
tool=$1 module=$2 format=$3 def=$4 map=${5:-}

expected=$(sed -n '/^EXPORTS/,$p' "$def" | sed '1d' | awk 'NF {print $1}' | sort)
fail=0

if [ "$format" = elf ]; then
  node=$map map=
  # NAME@@NODE: defined in that version, the default for new links.
  symbols=$("$tool" -D --defined-only --with-symbol-versions "$module" | awk '$2 ~ /^[TWDBR]$/ {print $3}')
  exports=$(printf '%s\n' "$symbols" | sed 's/@.*//' | sort)
  unversioned=$(printf '%s\n' "$symbols" | grep -v "@@$node\$" || true)
  if [ -n "$unversioned" ]; then
    echo "exports outside the version node $node:"; echo "$unversioned"; fail=1
  fi
  echo "version node: $node"
  # The kernel emulation's test instruments (the accounting and the virtual
  # clock) are linked into tests only, never into the shipped module.
  instruments=$("$tool" -C "$module" | grep -E 'KernelStats|VirtualTime|TimedWait' || true)
  if [ -n "$instruments" ]; then
    echo "test instruments in the module:"; echo "$instruments"; fail=1
  fi
  # The module's operator new and delete are its own, on malloc and free, so
  # that no allocation of it runs the C++ run-time: in a thread of a host
  # that does not link libstdc++, a throw out of memory ends the process. So
  # it imports none of that run-time's allocation, exception or unwinding
  # functions (the C library's __cxa_atexit and __cxa_finalize aside).
  runtime=$("$tool" -D --undefined-only "$module" | awk '{print $NF}' |
    grep -E '^(_Znw|_Zna|_Zdl|_Zda|__cxa_|__gxx_personality|_Unwind_|_ZSt[0-9A-Za-z_]*__throw_)' |
    grep -vE '^__cxa_(atexit|finalize)(@|$)' || true)
  if [ -n "$runtime" ]; then
    echo "imports the C++ run-time's allocation or exceptions:"; printf '  %s\n' $runtime; fail=1
  fi
else
  if ! "$tool" -f "$module" | grep -q "file format $format\$"; then
    echo "not a $format module:"; "$tool" -f "$module"; fail=1
  fi
  dump=$("$tool" -p "$module")
  exports=$(printf '%s\n' "$dump" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed '1d' |
    awk 'NF {print $NF}' | sort)
  imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
  for dll in $imports; do
    case $dll in
      kernel32.dll|msvcrt.dll|ntdll.dll|psapi.dll|shlwapi.dll|advapi32.dll) ;;
      *) echo "imports from a DLL Windows does not ship: $dll"; fail=1 ;;
    esac
  done
  echo "imports: $(echo $imports)"
fi

# Nothing in the DLL may take at each load what it does not give back at
# unload: no import of the slot allocators (a thread-local-storage or fiber
# slot taken per load runs the host out of slots), and, from the link map, no
# threads library (winpthreads takes a TLS slot at load) and no C++
# exception run-time (at load it registers the unwind tables under a lock
# whose handles it never closes, and sets up a pool it never frees).
if [ "$format" != elf ]; then
  slots=$(printf '%s\n' "$dump" | grep -owE 'TlsAlloc|FlsAlloc' | sort -u)
  if [ -n "$slots" ]; then
    echo "imports a slot allocator: $(echo $slots)"; fail=1
  fi
fi
if [ -n "$map" ] && [ ! -f "$map" ]; then
  echo "no link map: $map"; fail=1
elif [ -n "$map" ]; then
  runtime=$(grep -oE '(lib[a-z]*pthread[^ /()]*|libmcfgthread[^ /()]*|libgcc_eh)\.a\([^)]*\)|libstdc\+\+\.a\(eh_[^)]*\)' "$map" | sort -u)
  if [ -n "$runtime" ]; then
    echo "linked in, each taking at every load what it never gives back:"; printf '  %s\n' $runtime; fail=1
  fi
fi

if [ "$exports" != "$expected" ]; then
  echo "exports differ from $def:"
  echo "expected: $(echo $expected)"
  echo "found:    $(echo $exports)"
  fail=1
fi
echo "exports: $(echo $exports)"
exit $fail
