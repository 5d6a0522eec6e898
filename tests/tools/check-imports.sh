#!/usr/bin/env bash
# Fails when a program imports, at load time, a DLL outside the allow-list.
#
#   check-imports.sh <exe>...
#
# The loader resolves these imports before the program's first line runs, with
# the default search order, which looks in the program's own folder first.
# Only KnownDLLs are always taken from System32 whatever lies beside the
# program; every other DLL must be loaded at run time, from System32 (see
# platform/os/win32/system_library.h).
set -uo pipefail

allowed="kernel32.dll user32.dll gdi32.dll advapi32.dll shell32.dll ole32.dll oleaut32.dll ws2_32.dll msvcrt.dll
shlwapi.dll imm32.dll comdlg32.dll rpcrt4.dll"

status=0
for exe in "$@"; do
  if [ ! -f "$exe" ]; then
    echo "check-imports: $exe: no such file"; status=1; continue
  fi
  case $(x86_64-w64-mingw32-objdump -f "$exe" 2>/dev/null) in
    *pei-x86-64*) objdump=x86_64-w64-mingw32-objdump ;;
    *pei-i386*) objdump=i686-w64-mingw32-objdump ;;
    *) echo "check-imports: $exe: not a Windows executable"; status=1; continue ;;
  esac
  names=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: *//p' | tr '[:upper:]' '[:lower:]' | sort -u)
  if [ -z "$names" ]; then
    echo "check-imports: $exe: no import table found"; status=1; continue
  fi
  bad=()
  for name in $names; do
    case " $(echo $allowed) " in
      *" $name "*) ;;
      *) bad+=("$name") ;;
    esac
  done
  if [ ${#bad[@]} -gt 0 ]; then
    echo "check-imports: $exe imports ${bad[*]} at load time"; status=1
  else
    echo "check-imports: $exe: $(echo $names)"
  fi
done
exit $status
