#!/usr/bin/env bash
# Fails when any object file under the given directory holds a VEX- or
# EVEX-encoded instruction (AVX and later), which the generic deliverable
# must not contain. In AT&T syntax their mnemonics start with "v"; the VMX
# instructions (vmcall, vmread, ...) and verr/verw are not VEX.
set -euo pipefail
dir="$1"
mapfile -t objs < <(find "$dir" -name '*.o' | sort)
if [ ${#objs[@]} -eq 0 ]; then
  echo "check_no_vex: no objects under $dir" >&2
  exit 1
fi
found=0
for o in "${objs[@]}"; do
  hits=$(objdump -d --no-show-raw-insn "$o" |
         awk -F'\t' 'NF >= 2 { split($2, w, " "); m = w[1];
                      if (m ~ /^v/ && m !~ /^(vm(call|launch|resume|read|write|xon|xoff|ptrld|ptrst|clear|func|load|save|run|mcall)|verr|verw)/) print m }' |
         sort | uniq -c | sort -rn | head -5)
  if [ -n "$hits" ]; then
    echo "VEX instructions in $o:"; echo "$hits"
    found=1
  fi
done
if [ $found -ne 0 ]; then
  exit 1
fi
echo "check_no_vex: ${#objs[@]} objects, no VEX instruction"
