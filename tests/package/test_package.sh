#!/usr/bin/env bash
# The package as a Windows user gets it: CPack makes the ZIP (x64 or x86), which is
# unpacked into an empty folder; its contents and version resources are
# checked, the examples inside it are built against it alone (never this build
# tree, with the toolchain file the ZIP ships) and run against the simulation
# servers registered from the ZIP (one of them ended under a running example
# through the server's control channel), and a request for another major
# version is refused.
#   test_package.sh BUILD_DIR SOURCE_DIR CPACK CMAKE VERSION ARCH
# ARCH x64 or x86: the x86 ZIP's programs run under the 32-bit Wine that the
# build's wine-exec.sh names. (A grep that ends a pipe reads all of it: with
# pipefail, grep -q would fail the pipe when the writer meets the closed end.)
set -euo pipefail
BUILD=$1 SRC=$2 CPACK=$3 CMAKE=$4 VERSION=$5 ARCH=${6:-x64}
WORK=$BUILD/package-test
NAME=Tovi-$VERSION-windows-$ARCH
WINE=$BUILD/wine-exec.sh
if [ "$ARCH" = x86 ]; then
  TOOLCHAIN=mingw-w64-i686.cmake CXX=i686-w64-mingw32-g++-posix
  BOUND=240  # emulated: a program takes several times as long
else
  TOOLCHAIN=mingw-w64-x86_64.cmake CXX=x86_64-w64-mingw32-g++-posix
  BOUND=60
fi
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$WORK" && mkdir -p "$WORK/unpacked"
(cd "$BUILD" && "$CPACK" -G ZIP -B "$BUILD/package" >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log"; fail "cpack"; }
ZIP=$BUILD/package/$NAME.zip
[ -f "$ZIP" ] || fail "no $ZIP"
(cd "$WORK/unpacked" && "$CMAKE" -E tar xf "$ZIP")
ROOT=$WORK/unpacked/$NAME

echo "== contents of $NAME.zip"
for f in bin/OPCPropInfo.exe bin/opcprop.exe bin/OpcProxy.dll bin/OpcSim.dll bin/OpcSim.exe bin/ToviAuto.dll \
         include/Tovi.h include/ToviCOMDA.h include/ToviDlgBrowse.h include/_opcda.h include/_OPCCOMN.h \
         include/ToviVersion.h lib/cmake/Tovi/ToviConfig.cmake lib/cmake/Tovi/ToviConfigVersion.cmake \
         lib/cmake/Tovi/ToviTargets.cmake README.txt examples/read-and-watch/CMakeLists.txt \
         examples/browse-all/main.cpp examples/reconnecting-logger/main.cpp examples/async-write/main.cpp \
         examples/threaded-logger/main.cpp \
         doc/README.md doc/object-model.md doc/lifetime-and-threads.md doc/errors.md doc/connections.md \
         doc/security-32bit-remote.md doc/automation.md doc/toolchain/mingw-w64-x86_64.cmake \
         doc/toolchain/mingw-w64-i686.cmake doc/reference/index.html doc/reference/classtovi_1_1TToviServer.html; do
  [ -f "$ROOT/$f" ] || fail "$f missing"
done
[ -z "$(find "$ROOT/lib" -name '*.dll.a')" ] || fail "import libraries of the programs' DLLs were packaged"
# The reference's sources stay behind; the reference itself is made from them.
[ ! -e "$ROOT/doc/Doxyfile.in" ] && [ ! -e "$ROOT/doc/reference-main.md" ] || fail "the reference's sources were packaged"
# No generic header name at the top of the include path a program gets: the
# module headers and the OPC ones; the framework's under include/tovi/.
[ -f "$ROOT/include/tovi/Threads.h" ] || fail "include/tovi/Threads.h missing"
GENERIC=$(cd "$ROOT/include" && ls -1 *.h | grep -Ev '^(Tovi|_)' || true)
[ -z "$GENERIC" ] || fail "generic header names at the top of include/: $GENERIC"
# Every public header compiles without a warning in a program that asks for them all.
(cd "$ROOT/include" && for h in *.h tovi/*.h; do echo "#include <$h>"; done) >"$WORK/all-headers.cpp"
"$CXX" -std=c++20 -Wall -Wextra -Werror -DUNICODE -D_UNICODE -DNOMINMAX -I"$ROOT/include" \
  -fsyntax-only "$WORK/all-headers.cpp" >"$WORK/all-headers.log" 2>&1 ||
  { cat "$WORK/all-headers.log"; fail "the public headers warn under -Wall -Wextra"; }

# Every program and DLL carries the version in its version resource (UTF-16 text).
for f in "$ROOT"/bin/*; do
  x86_64-w64-mingw32-strings -el "$f" | grep -x "$VERSION" >/dev/null || fail "$(basename "$f") has no version $VERSION"
  x86_64-w64-mingw32-strings -el "$f" | grep -x "FileDescription" >/dev/null || fail "$(basename "$f") has no description"
done
V=$("$WINE" "$ROOT/bin/opcprop.exe" --version | tr -d '\r')
[ "$V" = "opcprop $VERSION" ] || fail "opcprop --version printed '$V'"

echo "== the example, built against the unpacked ZIP only"
"$CMAKE" -S "$ROOT/examples/read-and-watch" -B "$WORK/example" -DCMAKE_BUILD_TYPE=Release \
         -DCMAKE_TOOLCHAIN_FILE="$ROOT/doc/toolchain/$TOOLCHAIN" -DCMAKE_PREFIX_PATH="$ROOT" \
         >"$WORK/example-configure.log" 2>&1 || { cat "$WORK/example-configure.log"; fail "configure"; }
"$CMAKE" --build "$WORK/example" >"$WORK/example-build.log" 2>&1 || { cat "$WORK/example-build.log"; fail "build"; }
if grep -rq -- "$BUILD/bin\|$SRC/core\|$SRC/framework" "$WORK/example/CMakeFiles" 2>/dev/null; then
  fail "the example reached into the build tree"
fi

echo "== the example against the simulation server of the ZIP"
"$WINE" regsvr32 /s "$ROOT/bin/OpcSim.dll" || fail "regsvr32 OpcSim.dll"
set +e
"$WINE" "$WORK/example/read-and-watch.exe" OpcSim.DA3 --changes 3 Dynamic.Ramp Static.Int4 | tr -d '\r' | tee "$WORK/example.out"
RC=${PIPESTATUS[0]}
set -e
"$WINE" regsvr32 /s /u "$ROOT/bin/OpcSim.dll" || true
[ "$RC" -eq 0 ] || fail "read-and-watch exited with $RC"
grep -q '^Static.Int4 = .*\[' "$WORK/example.out" || fail "no value of Static.Int4 read"
[ "$(grep -c '^Dynamic.Ramp = ' "$WORK/example.out")" -ge 2 ] || fail "no data change of Dynamic.Ramp"
# Time stamps with their milliseconds: not every one of them falls on .000.
grep -E '^Dynamic.Ramp = .* [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}$' "$WORK/example.out" | grep -v '\.000$' >/dev/null ||
  fail "the example's time stamps lost their milliseconds"

echo "== the other examples, built against the unpacked ZIP only"
build_example() {  # NAME: from the ZIP's examples/NAME into $WORK/NAME
  "$CMAKE" -S "$ROOT/examples/$1" -B "$WORK/$1" -DCMAKE_BUILD_TYPE=Release \
           -DCMAKE_TOOLCHAIN_FILE="$ROOT/doc/toolchain/$TOOLCHAIN" -DCMAKE_PREFIX_PATH="$ROOT" \
           >"$WORK/$1-configure.log" 2>&1 || { cat "$WORK/$1-configure.log"; fail "configure $1"; }
  "$CMAKE" --build "$WORK/$1" >"$WORK/$1-build.log" 2>&1 || { cat "$WORK/$1-build.log"; fail "build $1"; }
  if grep -rq -- "$BUILD/bin\|$SRC/core\|$SRC/framework" "$WORK/$1/CMakeFiles" 2>/dev/null; then
    fail "$1 reached into the build tree"
  fi
}
# Side by side, to keep the test short: each is a project of its own.
BUILDS=()
for e in browse-all async-write threaded-logger reconnecting-logger; do
  build_example "$e" &
  BUILDS+=($!)
done
# The test's own helper, not an example: sets a named event of the local
# simulation server's control channel (OpcSim.Local.Exit ends it like a crash).
mkdir -p "$WORK/set-event"
cat >"$WORK/set-event/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.24)
project(set-event LANGUAGES CXX)
add_executable(set-event main.cpp)
target_link_options(set-event PRIVATE -municode -static)
CMAKE
cat >"$WORK/set-event/main.cpp" <<CPP
#include <windows.h>
// Exit code 0 when the event existed (its server runs) and was set.
int wmain(int Argc, wchar_t** Argv) {
  HANDLE E = Argc == 2 ? OpenEventW(EVENT_MODIFY_STATE, FALSE, Argv[1]) : nullptr;
  if (!E) return 1;
  const BOOL Ok = SetEvent(E);
  CloseHandle(E);
  return Ok ? 0 : 1;
}
CPP
"$CMAKE" -S "$WORK/set-event" -B "$WORK/set-event/build" -DCMAKE_BUILD_TYPE=Release \
         -DCMAKE_TOOLCHAIN_FILE="$ROOT/doc/toolchain/$TOOLCHAIN" >"$WORK/set-event.log" 2>&1 &&
  "$CMAKE" --build "$WORK/set-event/build" >>"$WORK/set-event.log" 2>&1 || { cat "$WORK/set-event.log"; fail "set-event"; }
SET_EVENT=$WORK/set-event/build/set-event.exe
for b in "${BUILDS[@]}"; do wait "$b" || fail "an example did not build"; done

echo "== the examples against the simulation servers of the ZIP"
# In process (OpcSim.DA3) and in a process of its own (OpcSim.DA3.Local, with
# the proxy/stub; the multi-threaded example needs it for the in-process
# server too: COM marshals between its apartment and the server's).
unregister_servers() {
  # The local server ended, and gone before its registration is: a test that
  # comes next must not reach this one while it exits.
  local tries=0
  while "$WINE" "$SET_EVENT" OpcSim.Local.Exit && [ $tries -lt 60 ]; do
    sleep 0.5
    tries=$((tries + 1))
  done
  "$WINE" "$ROOT/bin/OpcSim.exe" /UnregServer || true
  "$WINE" regsvr32 /s /u "$ROOT/bin/OpcSim.dll" || true
  "$WINE" regsvr32 /s /u "$ROOT/bin/OpcProxy.dll" || true
}
trap unregister_servers EXIT
"$WINE" regsvr32 /s "$ROOT/bin/OpcSim.dll" || fail "regsvr32 OpcSim.dll"
"$WINE" regsvr32 /s "$ROOT/bin/OpcProxy.dll" || fail "regsvr32 OpcProxy.dll"
"$WINE" "$ROOT/bin/OpcSim.exe" /RegServer || fail "OpcSim.exe /RegServer"
# run_example NAME ARGS...: runs it (bounded) into $WORK/NAME.out; RC its exit code.
run_example() {
  local name=$1
  shift
  set +e
  (cd "$WORK" && timeout "$BOUND" "$WINE" "$WORK/$name/$name.exe" "$@") 2>&1 | tr -d '\r' | tee "$WORK/$name.out"
  RC=${PIPESTATUS[0]}
  set -e
}

# The whole address space, walked branch by branch: every item the server's
# flat listing names, and nothing else.
run_example browse-all OpcSim.DA3
[ "$RC" -eq 0 ] || fail "browse-all exited with $RC"
grep -qx '        Plant.Area1.Line1.Motor' "$WORK/browse-all.out" || fail "browse-all: no Plant.Area1.Line1.Motor three levels down"
"$WINE" "$ROOT/bin/opcprop.exe" browse --server OpcSim.DA3 --flat --json | tr -d '\r' |
  grep -o '"itemId": "[^"]*"' | sed 's/^"itemId": "//; s/"$//' | sort >"$WORK/browse-flat.ids"
grep '^  ' "$WORK/browse-all.out" | grep -v '/$\|^ *(' | sed 's/^ *//' | sort >"$WORK/browse-all.ids"
[ -s "$WORK/browse-flat.ids" ] && diff "$WORK/browse-flat.ids" "$WORK/browse-all.ids" ||
  fail "browse-all found other items than the server's flat listing"

# An asynchronous write: one item written and read back, one refused by the
# server (read-only), one the server does not know; exit code 1 for the failures.
run_example async-write OpcSim.DA3 Registers.ReadWrite=4711 Registers.ReadOnly=1 No.Such.Item=1
[ "$RC" -eq 1 ] || fail "async-write exited with $RC, not 1 for the failed items"
grep -q '^Registers.ReadWrite: written$' "$WORK/async-write.out" || fail "async-write: Registers.ReadWrite not written"
grep -q '^Registers.ReadWrite = 4711 ' "$WORK/async-write.out" || fail "async-write: the value did not read back"
grep -q '^Registers.ReadOnly: \(failed\|refused\): .*BADRIGHTS' "$WORK/async-write.out" ||
  fail "async-write: the refused write to Registers.ReadOnly was not reported"
grep -q '^No.Such.Item: not added: ' "$WORK/async-write.out" || fail "async-write: the unknown item was not reported"
run_example async-write OpcSim.DA3 Registers.ReadWrite=12 Static.Real8=2.5
[ "$RC" -eq 0 ] || fail "async-write of writable items exited with $RC"

# Data changes handled on the library's worker thread, written by a thread of
# the program, the main thread only waiting.
run_example threaded-logger OpcSim.DA3 --seconds 3 --rate 250 Dynamic.Ramp Static.Int4
[ "$RC" -eq 0 ] || fail "threaded-logger exited with $RC"
[ "$(grep -c '^Dynamic.Ramp = .*\[good\]' "$WORK/threaded-logger.out")" -ge 2 ] || fail "threaded-logger: no data changes of Dynamic.Ramp"
grep -q '^Static.Int4 = ' "$WORK/threaded-logger.out" || fail "threaded-logger: no value of Static.Int4"
grep -q 'none of them the main thread$' "$WORK/threaded-logger.out" || fail "threaded-logger: handlers ran on the main thread"

# 300 items at 1 s from the local server, which is ended like a crash once
# values come: the logger reports the loss, COM starts the server anew on the
# reconnect, and values come again.
for _ in $(seq 100); do printf 'Dynamic.Ramp\nDynamic.Sine\nDynamic.Counter\n'; done >"$WORK/logger-items.txt"
(cd "$WORK" && timeout "$BOUND" "$WINE" "$WORK/reconnecting-logger/reconnecting-logger.exe" OpcSim.DA3.Local \
   --seconds 10 --items logger-items.txt --csv logger.csv >"$WORK/reconnecting-logger.raw" 2>&1; echo $? >"$WORK/logger.rc") &
LOGGER=$!
for _ in $(seq $((BOUND * 5 / 2))); do grep -q ' [1-9][0-9]* values, ' "$WORK/reconnecting-logger.raw" && break; sleep 0.2; done
KILLED=0
"$WINE" "$SET_EVENT" OpcSim.Local.Exit && KILLED=1
wait "$LOGGER" || true
tr -d '\r' <"$WORK/reconnecting-logger.raw" | tee "$WORK/reconnecting-logger.out"
[ "$KILLED" -eq 1 ] || fail "the local server was not running when it was to be ended"
[ "$(cat "$WORK/logger.rc")" -eq 0 ] || fail "reconnecting-logger exited with $(cat "$WORK/logger.rc")"
# In this order: values, the loss, a new connection with every item, values again.
awk 'S == 0 && / [1-9][0-9]* values, /           { S = 1 }
     S == 1 && / server lost; /                   { S = 2 }
     S == 2 && / connected to OpcSim.DA3.Local: 300 items on the server$/ { S = 3 }
     S == 3 && / [1-9][0-9]* values, /            { S = 4 }
     END { exit S == 4 ? 0 : 1 }' "$WORK/reconnecting-logger.out" ||
  fail "reconnecting-logger: no values, loss, reconnect and values again, in that order"
tr -d '\r' <"$WORK/logger.csv" | grep '^[-0-9]* [:.0-9]*;Dynamic.Counter;[0-9]*;good$' >/dev/null || fail "reconnecting-logger wrote no values to its CSV file"
unregister_servers
trap - EXIT

echo "== a program with the dialogs, linked against the unpacked ZIP"
mkdir -p "$WORK/dialogs"
cat >"$WORK/dialogs/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.24)
project(dialogs LANGUAGES CXX RC)
find_package(Tovi 1 CONFIG REQUIRED)
add_executable(dialogs WIN32 main.cpp \${TOVI_MANIFEST_RC})
target_compile_features(dialogs PRIVATE cxx_std_20)
target_compile_definitions(dialogs PRIVATE UNICODE _UNICODE NOMINMAX)
target_link_libraries(dialogs PRIVATE Tovi::Dialogs)
target_link_options(dialogs PRIVATE -municode)
CMAKE
cat >"$WORK/dialogs/main.cpp" <<CPP
#include <Tovi.h>
#include <ToviCOMDA.h>
#include <ToviDlgBrowse.h>
#include <ToviDlgServerSelect.h>
int wmain(int Argc, wchar_t**) {
  tovi::TOwned<tovi::TToviServer> S(new tovi::TToviServer(nullptr));
  if (Argc > 100) return S->SelectServer() || !tovi::SelectItemDialog(nullptr, true).empty();
  return 0;
}
CPP
"$CMAKE" -S "$WORK/dialogs" -B "$WORK/dialogs/build" -DCMAKE_BUILD_TYPE=Release \
         -DCMAKE_TOOLCHAIN_FILE="$ROOT/doc/toolchain/$TOOLCHAIN" -DCMAKE_PREFIX_PATH="$ROOT" \
         >"$WORK/dialogs.log" 2>&1 && "$CMAKE" --build "$WORK/dialogs/build" >>"$WORK/dialogs.log" 2>&1 ||
  { cat "$WORK/dialogs.log"; fail "a program with Tovi::Dialogs"; }
"$WINE" "$WORK/dialogs/build/dialogs.exe" || fail "the program with the dialogs does not start"

echo "== a request for another major version is refused"
mkdir -p "$WORK/major"
cat >"$WORK/major/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.24)
project(major LANGUAGES NONE)
find_package(Tovi 2 CONFIG REQUIRED)
CMAKE
if "$CMAKE" -S "$WORK/major" -B "$WORK/major/build" -DCMAKE_PREFIX_PATH="$ROOT" >"$WORK/major.log" 2>&1; then
  fail "find_package(Tovi 2) accepted version $VERSION"
fi
grep -q "not compatible\|no usable version\|version: $VERSION" "$WORK/major.log" || { cat "$WORK/major.log"; fail "refused for another reason"; }
echo "== a program of another compiler is refused, with what to use instead"
mkdir -p "$WORK/native"
cat >"$WORK/native/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.24)
project(native LANGUAGES CXX)
find_package(Tovi 1 CONFIG REQUIRED)
CMAKE
# This machine's own compiler (not MinGW-w64): no toolchain file.
if "$CMAKE" -S "$WORK/native" -B "$WORK/native/build" -DCMAKE_PREFIX_PATH="$ROOT" >"$WORK/native.log" 2>&1; then
  fail "find_package(Tovi) accepted a project of another compiler"
fi
if [ "$ARCH" = x86 ]; then
  # A 64-bit project meets the 32-bit package's version file first, which
  # refuses it for its pointer size.
  grep -q "version: $VERSION (32bit)" "$WORK/native.log" || { cat "$WORK/native.log"; fail "refused for another reason"; }
else
  grep -q "was built with MinGW-w64 GCC" "$WORK/native.log" && grep -q "Use MinGW-w64 GCC" "$WORK/native.log" ||
    { cat "$WORK/native.log"; fail "refused for another reason"; }
fi

echo "package ok: $ZIP"
