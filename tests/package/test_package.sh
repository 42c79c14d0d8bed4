#!/usr/bin/env bash
# The package as a Windows user gets it: CPack makes the x64 ZIP, which is
# unpacked into an empty folder; its contents and version resources are
# checked, the example inside it is built against it alone (never this build
# tree, with the toolchain file the ZIP ships) and run against the simulation
# server registered from the ZIP, and a
# request for another major version is refused.
#   test_package.sh BUILD_DIR SOURCE_DIR CPACK CMAKE VERSION
set -euo pipefail
BUILD=$1 SRC=$2 CPACK=$3 CMAKE=$4 VERSION=$5
WORK=$BUILD/package-test
NAME=Tovi-$VERSION-windows-x64
WINE=$BUILD/wine-exec.sh
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$WORK" && mkdir -p "$WORK/unpacked"
(cd "$BUILD" && "$CPACK" -G ZIP -B "$BUILD/package" >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log"; fail "cpack"; }
ZIP=$BUILD/package/$NAME.zip
[ -f "$ZIP" ] || fail "no $ZIP"
(cd "$WORK/unpacked" && "$CMAKE" -E tar xf "$ZIP")
ROOT=$WORK/unpacked/$NAME

echo "== contents of $NAME.zip"
for f in bin/OPCPropInfo.exe bin/opcprop.exe bin/OpcProxy.dll bin/OpcSim.dll bin/OpcSim.exe \
         include/Tovi.h include/ToviCOMDA.h include/ToviDlgBrowse.h include/_opcda.h include/_OPCCOMN.h \
         include/ToviVersion.h lib/cmake/Tovi/ToviConfig.cmake lib/cmake/Tovi/ToviConfigVersion.cmake \
         lib/cmake/Tovi/ToviTargets.cmake README.txt examples/read-and-watch/CMakeLists.txt \
         doc/README.md doc/object-model.md doc/lifetime-and-threads.md doc/errors.md doc/connections.md \
         doc/security-32bit-remote.md doc/toolchain/mingw-w64-x86_64.cmake doc/toolchain/mingw-w64-i686.cmake; do
  [ -f "$ROOT/$f" ] || fail "$f missing"
done
[ -z "$(find "$ROOT/lib" -name '*.dll.a')" ] || fail "import libraries of the programs' DLLs were packaged"

# Every program and DLL carries the version in its version resource (UTF-16 text).
for f in "$ROOT"/bin/*; do
  x86_64-w64-mingw32-strings -el "$f" | grep -qx "$VERSION" || fail "$(basename "$f") has no version $VERSION"
  x86_64-w64-mingw32-strings -el "$f" | grep -qx "FileDescription" || fail "$(basename "$f") has no description"
done
V=$("$WINE" "$ROOT/bin/opcprop.exe" --version | tr -d '\r')
[ "$V" = "opcprop $VERSION" ] || fail "opcprop --version printed '$V'"

echo "== the example, built against the unpacked ZIP only"
"$CMAKE" -S "$ROOT/examples/read-and-watch" -B "$WORK/example" -DCMAKE_BUILD_TYPE=Release \
         -DCMAKE_TOOLCHAIN_FILE="$ROOT/doc/toolchain/mingw-w64-x86_64.cmake" -DCMAKE_PREFIX_PATH="$ROOT" \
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
grep -E '^Dynamic.Ramp = .* [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}$' "$WORK/example.out" | grep -qv '\.000$' ||
  fail "the example's time stamps lost their milliseconds"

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
         -DCMAKE_TOOLCHAIN_FILE="$ROOT/doc/toolchain/mingw-w64-x86_64.cmake" -DCMAKE_PREFIX_PATH="$ROOT" \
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
grep -q "was built with MinGW-w64 GCC" "$WORK/native.log" && grep -q "Use MinGW-w64 GCC" "$WORK/native.log" ||
  { cat "$WORK/native.log"; fail "refused for another reason"; }

echo "package ok: $ZIP"
