#!/usr/bin/env bash
# The API reference as the package makes it: Doxygen over the public headers,
# with a warning for every public class or member left without a comment (and
# for comments Doxygen cannot read). Any warning fails the test, listed.
#   test_reference.sh DOXYGEN DOXYFILE OUTPUT_DIR SOURCE_DIR
set -euo pipefail
DOXYGEN=$1 DOXYFILE=$2 OUT=$3 SRC=$4
fail() { echo "FAIL: $*" >&2; exit 1; }

[ -x "$DOXYGEN" ] || command -v "$DOXYGEN" >/dev/null 2>&1 || fail "doxygen not found ('$DOXYGEN'): ./run installs it"
rm -rf "$OUT" && mkdir -p "$OUT"
"$DOXYGEN" "$DOXYFILE" >"$OUT/doxygen.log" 2>&1 || { cat "$OUT/doxygen.log"; fail "doxygen failed"; }
[ -f "$OUT/html/index.html" ] || fail "no html/index.html"
if [ -s "$OUT/warnings.log" ]; then
  sort -u "$OUT/warnings.log"
  fail "$(sort -u "$OUT/warnings.log" | wc -l) warnings: document every public class and member where it is declared"
fi
# Doxygen says nothing of an exception class made by TOVI_DECLARE_EXCEPTION
# without a comment (it documents it empty): each needs the comment above it.
BARE=$(cd "$SRC" && awk 'FNR == 1 { prev = "" } /^TOVI_DECLARE_EXCEPTION\(/ && prev !~ /^\/\/\// { print FILENAME ":" FNR ": " $0 } { prev = $0 }' \
       core/*.h source/com/*.h dialogs/*.h framework/tovi/*.h)
[ -z "$BARE" ] || { echo "$BARE"; fail "exception classes without a comment"; }
echo "API reference: no warnings ($(ls "$OUT/html"/class*.html "$OUT/html"/struct*.html 2>/dev/null | grep -vc -- '-members.html') class pages)"
