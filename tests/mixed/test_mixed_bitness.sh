#!/usr/bin/env bash
# Both architectures in one Windows, as plants have them: the x86 build's
# prefix is a 64-bit Windows with its 32-bit half, where 64-bit programs run
# natively and 32-bit ones under the emulator.
#   - the x64 library (test_outproc's comparisons) and the x64 opcprop against
#     the x86 local server OpcSim.exe, on DA 1.0, 2.0 and 3.0, each side with
#     the proxy/stub of its own architecture registered in its own view;
#   - the x86 opcprop against the x86 in-process server OpcSim.dll;
#   - opcprop diagnose from both architectures, the same about every server;
#   - the x86 OPCPropInfo.exe taken through the program's tour once.
#   test_mixed_bitness.sh X86_BUILD_DIR X64_BUILD_DIR
set -euo pipefail
X86=$1 X64=$2
WINE=$X86/wine-exec.sh
WORK=$X86/mixed-test
fail() { echo "FAIL: $*" >&2; exit 1; }
TAB=$(printf '\t')
for f in "$X64/bin/opcprop.exe" "$X64/bin/OpcProxy.dll" "$X64/bin/test_outproc.exe" "$X86/bin/OpcSim.exe"; do
  [ -f "$f" ] || fail "$f missing: the x64 and the x86 build both belong here"
done
rm -rf "$WORK" && mkdir -p "$WORK"
win() { local p=$1; echo "Z:${p//\//\\}"; }  # the prefix maps / to Z:
# Each architecture's own regsvr32: the 64-bit one writes the 64-bit view.
REGSVR64='C:\windows\system32\regsvr32.exe'
REGSVR32='C:\windows\syswow64\regsvr32.exe'
# run_in OUTFILE PROGRAM ARGS...: the program's output (CR removed) into
# OUTFILE and on the log; RC its exit code. Emulated programs are slow:
# every run is bounded.
run_in() {
  local out=$1
  shift
  set +e
  timeout 300 "$WINE" "$@" </dev/null 2>&1 | tr -d '\r' >"$out"
  RC=${PIPESTATUS[0]}
  set -e
  sed 's/^/    /' "$out"
}
opc64() { local out=$1; shift; echo "== x64 opcprop $*"; run_in "$out" "$X64/bin/opcprop.exe" "$@"; }
opc86() { local out=$1; shift; echo "== x86 opcprop $*"; run_in "$out" "$X86/bin/opcprop.exe" "$@"; }

cleanup() {
  "$WINE" "$X64/bin/OpcSim.exe" /UnregServer >/dev/null 2>&1 || true
  "$WINE" "$X86/bin/OpcSim.exe" /UnregServer >/dev/null 2>&1 || true
  "$WINE" "$REGSVR32" /s /u "$(win "$X86/bin/OpcSim.dll")" >/dev/null 2>&1 || true
}
trap cleanup EXIT

echo "== registration: each proxy/stub in its view, the x86 local server"
"$WINE" "$REGSVR64" /s "$(win "$X64/bin/OpcProxy.dll")" || fail "64-bit regsvr32 OpcProxy.dll"
"$WINE" "$REGSVR32" /s "$(win "$X86/bin/OpcProxy.dll")" || fail "32-bit regsvr32 OpcProxy.dll"
"$WINE" "$X86/bin/OpcSim.exe" /RegServer || fail "x86 OpcSim.exe /RegServer"

echo "== the x64 library against the x86 local server: its answers equal the in-process x64 server's"
set +e
TOVI_LOCAL_SIM_EXE=$(win "$X86/bin/OpcSim.exe") timeout 900 "$WINE" "$X64/bin/test_outproc.exe" \
  --gtest_filter='Profiles/EveryProfile.*:OutOfProcess.GetPropertiesInEveryShapeClientsUse:OutOfProcess.ADeadServerIsReportedOnceAndComesBack' \
  </dev/null 2>&1 | tr -d '\r' >"$WORK/outproc.out"
RC=${PIPESTATUS[0]}
set -e
grep -E '^\[ +(OK|FAILED|PASSED) ' "$WORK/outproc.out" || true
[ "$RC" -eq 0 ] || { cat "$WORK/outproc.out"; fail "the x64 library against the x86 OpcSim.exe"; }
[ "$(grep -c '^\[       OK \]' "$WORK/outproc.out")" -eq 5 ] || fail "not every comparison ran"

echo "== the x64 opcprop against the x86 local server"
opc64 "$WORK/servers.out" servers
grep -q 'OpcSim.DA3.Local' "$WORK/servers.out" || fail "servers: OpcSim.DA3.Local not listed"
opc64 "$WORK/status.out" status --server OpcSim.DA3.Local
[ "$RC" -eq 0 ] && grep -q 'running (1)' "$WORK/status.out" || fail "status of the x86 local server"
for da in 1 2 3; do
  opc64 "$WORK/read$da.out" read --server OpcSim.DA$da.Local --da $da Registers.ReadOnly Static.Arrays.Int4Array
  [ "$RC" -eq 0 ] || fail "read on DA $da exited with $RC"
  grep -q "^Registers.ReadOnly$TAB""42$TAB""good$TAB" "$WORK/read$da.out" || fail "read on DA $da: not the value 42, good"
done
opc64 "$WORK/props.out" props --server OpcSim.DA3.Local --all Dynamic.Ramp
[ "$RC" -eq 0 ] && grep -q 'R8 (5)' "$WORK/props.out" || fail "props of Dynamic.Ramp"
opc64 "$WORK/browse.out" browse --server OpcSim.DA3.Local --flat
[ "$RC" -eq 0 ] && grep -q 'Plant.Area1.Line1.Motor' "$WORK/browse.out" || fail "browse --flat"
# The server process ends with its last client: the write is checked by its
# own answer, not by a later read from a new process.
opc64 "$WORK/write.out" write --server OpcSim.DA3.Local Static.Real8=2.5
[ "$RC" -eq 0 ] && grep -q "^Static.Real8$TAB""ok$TAB""2.5" "$WORK/write.out" || fail "write of Static.Real8"
opc64 "$WORK/watch.out" watch --server OpcSim.DA3.Local --rate 250 --seconds 3 Dynamic.Ramp
[ "$RC" -eq 0 ] && [ "$(grep -c 'Dynamic.Ramp' "$WORK/watch.out")" -ge 2 ] || fail "watch: fewer than two changes"

echo "== the x86 opcprop against the x86 in-process server"
"$WINE" "$REGSVR32" /s "$(win "$X86/bin/OpcSim.dll")" || fail "32-bit regsvr32 OpcSim.dll"
opc86 "$WORK/read86.out" read --server OpcSim.DA3 Registers.ReadOnly Dynamic.Ramp
[ "$RC" -eq 0 ] && grep -q "^Registers.ReadOnly$TAB""42$TAB""good$TAB" "$WORK/read86.out" || fail "x86 read in process"
opc86 "$WORK/props86.out" props --server OpcSim.DA3 Registers.ReadOnly
[ "$RC" -eq 0 ] && grep -q 'I4 (3)' "$WORK/props86.out" || fail "x86 props in process"
opc86 "$WORK/browse86.out" browse --server OpcSim.DA2 --path Plant.Area1.Line1
[ "$RC" -eq 0 ] && grep -q 'Motor' "$WORK/browse86.out" || fail "x86 browse in process"

echo "== diagnose from both architectures: the same about every server"
opc64 "$WORK/diag64.json" diagnose --json || true
opc86 "$WORK/diag86.json" diagnose --json || true
# Per server: ProgID, class ID, the view it is registered in, its file's
# architecture and whether the file exists (the problem text speaks of the
# program that asks, so it differs).
servers() {
  grep -o '{"progId": .*}' "$1" |
    sed -E 's/"description": "[^"]*", //; s/, "problem": ("[^"]*"|null)//' | sort
}
servers "$WORK/diag64.json" >"$WORK/servers64"
servers "$WORK/diag86.json" >"$WORK/servers86"
grep -q '"OpcSim.DA3.Local"' "$WORK/servers64" || fail "diagnose (x64) did not list OpcSim.DA3.Local"
grep -q '"OpcSim.DA3"' "$WORK/servers86" || fail "diagnose (x86) did not list OpcSim.DA3"
diff "$WORK/servers64" "$WORK/servers86" || fail "diagnose says other things about the servers from x64 and from x86"
# The in-process server is registered for both architectures here (a DLL in
# each view): neither program finds a problem with it.
for f in "$WORK/diag64.json" "$WORK/diag86.json"; do
  [ "$(grep '{"progId": "OpcSim.DA3.1"' "$f" | grep -c '"problem": null}')" -eq 2 ] ||
    fail "$(basename "$f"): OpcSim.DA3 is not usable from both views"
  ! grep -q '"check": "Server architecture"' "$f" || fail "$(basename "$f"): a server of the other architecture only"
done

echo "== every server installed for both architectures: both views still read, from either program"
# The same class IDs in both views now: the views are still two.
"$WINE" "$X64/bin/OpcSim.exe" /RegServer || fail "x64 OpcSim.exe /RegServer"
opc64 "$WORK/diag64-both.json" diagnose --json || true
opc86 "$WORK/diag86-both.json" diagnose --json || true
for f in "$WORK/diag64-both.json" "$WORK/diag86-both.json"; do
  for bits in 64 32; do
    grep -q "\"check\": \"Proxy/stub DA 3.0 ($bits-bit)\", \"state\": \"ok\", \"found\": \"ours: " "$f" ||
      fail "$(basename "$f"): no $bits-bit proxy/stub found"
    [ "$(grep -c "{\"progId\": \"OpcSim.DA3.Local.1\".*\"view\": $bits," "$f")" -eq 1 ] ||
      fail "$(basename "$f"): OpcSim.DA3.Local not listed in the $bits-bit view"
  done
done
"$WINE" "$X64/bin/OpcSim.exe" /UnregServer || fail "x64 OpcSim.exe /UnregServer"

echo "== the x86 OPCPropInfo.exe through the program's tour"
printf '[SERVER]\r\nLAST=OpcSim.DA3\r\n' >"$X86/bin/OPCPropInfo.ini"
mkdir -p "$WORK/tour"
run_in "$WORK/tour.out" "$X86/bin/tour.exe" "$(win "$X86/bin/OPCPropInfo.exe")" "$(win "$WORK/tour")"
[ "$RC" -eq 0 ] || fail "the tour of the x86 program exited with $RC"
[ "$(ls "$WORK/tour"/*.png 2>/dev/null | wc -l)" -ge 5 ] || fail "the tour of the x86 program took too few pictures"

echo "mixed architectures ok"
