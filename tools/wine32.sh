# Sourced by ./run: 32-bit Wine for the x86 build, on a 64-bit-only Linux kernel.
#
# The kernel of these machines runs no 32-bit code, and installing Debian's
# i386 Wine packages breaks the system's 64-bit `wine`. So the x86 build runs
# under a private Wine: Debian's i386 Wine (the same version as the system's)
# and its i386 libraries are downloaded with an apt state of our own and
# unpacked into a folder, never installed; user-mode qemu (from
# bookworm-backports: 7.2 makes Wine's start take minutes) runs every 32-bit
# program, registered for 32-bit x86 ELF files through binfmt_misc. Nothing the
# system's package manager knows of changes, and the system's `wine` is left
# as it is.
#
# wine32_setup DIR   makes (or checks) the private Wine in DIR; on success it
#                    sets WINE32_ROOT and answers 0, otherwise it says why and
#                    answers 1.
# wine32_env         exports what a 32-bit Wine process needs.

WINE32_ROOT=""
# Our own binfmt entry: other registrations of the same file kind are left as
# they are; the newest entry is asked first.
WINE32_BINFMT=tovi-qemu-i386

wine32_say() { echo "x86 under emulation: $*" >&2; }

wine32_setup() {
  local dir=$1
  local root=$dir/root qemu=$dir/qemu-i386 apt=$dir/apt
  local version
  version=$(dpkg-query -W -f='${Version}' wine64 2>/dev/null) || { wine32_say "the system's wine64 is not installed"; return 1; }
  [ "$(id -u)" -eq 0 ] || { wine32_say "registering the emulator for 32-bit programs needs root"; return 1; }
  if [ ! -f "$dir/ready-$version" ]; then
    rm -rf "$dir" && mkdir -p "$apt/state/lists/partial" "$apt/cache/archives/partial" "$apt/etc" "$root" "$dir/debs" || return 1
    : >"$apt/state/status"
    local keyring=/usr/share/keyrings/debian-archive-keyring.gpg mirror=http://deb.debian.org
    cat >"$apt/etc/sources.list" <<EOF
deb [arch=i386,amd64 signed-by=$keyring] $mirror/debian bookworm main
deb [arch=i386,amd64 signed-by=$keyring] $mirror/debian bookworm-updates main
deb [arch=i386,amd64 signed-by=$keyring] $mirror/debian-security bookworm-security main
deb [arch=amd64 signed-by=$keyring] $mirror/debian bookworm-backports main
EOF
    # A private apt: its own sources, lists, cache and an empty status, so
    # every i386 dependency is fetched and nothing is installed.
    local opts=(-q -o "Dir::Etc::SourceList=$apt/etc/sources.list" -o Dir::Etc::SourceParts=/dev/null
                -o "Dir::State=$apt/state" -o "Dir::Cache=$apt/cache" -o "Dir::State::status=$apt/state/status"
                -o APT::Architecture=i386 -o APT::Architectures::=i386 -o APT::Architectures::=amd64
                -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
    echo "== Fetching 32-bit Wine $version and the emulator (into $dir)"
    apt-get "${opts[@]}" update >"$dir/apt.log" 2>&1 || { cat "$dir/apt.log" >&2; wine32_say "apt-get update failed"; return 1; }
    local qv
    qv=$(apt-cache "${opts[@]}" madison qemu-user:amd64 | awk -F'|' '/backports/ {gsub(/ /, "", $2); print $2; exit}')
    [ -n "$qv" ] || { wine32_say "no qemu-user in bookworm-backports"; return 1; }
    apt-get "${opts[@]}" install -y --download-only --no-install-recommends "wine32:i386=$version" >>"$dir/apt.log" 2>&1 ||
      { tail -20 "$dir/apt.log" >&2; wine32_say "could not fetch wine32:i386 $version"; return 1; }
    (cd "$dir/debs" && apt-get "${opts[@]}" download "wine64:amd64=$version" "libwine:amd64=$version" "qemu-user:amd64=$qv") \
      >>"$dir/apt.log" 2>&1 || { tail -20 "$dir/apt.log" >&2; wine32_say "could not fetch wine64, libwine or qemu-user"; return 1; }
    echo "== Unpacking them"
    local deb
    for deb in "$apt"/cache/archives/*.deb "$dir"/debs/wine64_*.deb "$dir"/debs/libwine_*.deb; do
      dpkg-deb -x "$deb" "$root" || { wine32_say "could not unpack $deb"; return 1; }
    done
    # Only the emulator of 32-bit x86 (a static program) of qemu-user.
    dpkg-deb --fsys-tarfile "$dir"/debs/qemu-user_*.deb | tar -xO ./usr/bin/qemu-i386 >"$qemu" && chmod 755 "$qemu" ||
      { wine32_say "could not unpack qemu-i386"; return 1; }
    # What the skipped maintainer scripts would have done: libwine marks the
    # zlib DLLs as Wine's own (user32 fails to load without them), and the
    # private root gets its own cache of shared libraries.
    local ma wa in out libdir
    for libdir in x86_64-linux-gnu i386-linux-gnu; do
      for ma in i686 x86_64; do
        wa=$ma; [ "$ma" = i686 ] && wa=i386
        in=$(ls "$root/usr/$ma-w64-mingw32/lib/"zlib*.dll 2>/dev/null | head -n1)
        out=$root/usr/lib/$libdir/wine/$wa-windows
        [ -n "$in" ] && [ -d "$out" ] || continue
        { head -c 64 "$in"; printf 'Wine builtin DLL'; printf '\0%.0s' $(seq 16); tail -c +97 "$in"; } >"$out/$(basename "$in")"
      done
    done
    echo 'include /etc/ld.so.conf.d/*.conf' >"$root/etc/ld.so.conf"
    ldconfig -r "$root" || { wine32_say "ldconfig -r failed"; return 1; }
    rm -rf "$apt/cache/archives" "$dir/debs"
    touch "$dir/ready-$version"
  fi

  # The emulator, registered for 32-bit x86 ELF programs. F: the kernel opens
  # the interpreter now, so it is found from any mount namespace.
  local bm=/proc/sys/fs/binfmt_misc
  if [ ! -f "$bm/register" ]; then
    mount -t binfmt_misc binfmt_misc "$bm" 2>/dev/null || { wine32_say "binfmt_misc cannot be mounted here"; return 1; }
  fi
  if [ -f "$bm/$WINE32_BINFMT" ] && ! grep -qx "interpreter $qemu" "$bm/$WINE32_BINFMT"; then
    echo -1 >"$bm/$WINE32_BINFMT"
  fi
  if [ ! -f "$bm/$WINE32_BINFMT" ]; then
    printf '%s' ":$WINE32_BINFMT:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x03\\x00:\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:$qemu:F" \
      >"$bm/register" 2>/dev/null || { wine32_say "the emulator could not be registered with binfmt_misc"; return 1; }
  fi
  WINE32_ROOT=$root
  local v
  v=$(wine32_env; "$root/usr/lib/wine/wine" --version 2>&1) || true
  case $v in
    wine-*) ;;
    *) wine32_say "the 32-bit Wine loader does not run: ${v:-no answer}"; WINE32_ROOT=""; return 1 ;;
  esac
  return 0
}

wine32_env() {
  # The i386 ld.so and libraries; one native wineserver serves both halves of
  # a 64-bit prefix; the private wine64 starts 32-bit programs with the 32-bit
  # loader beside it.
  export QEMU_LD_PREFIX=$WINE32_ROOT
  export WINESERVER=$WINE32_ROOT/usr/lib/wine/wineserver64
  export TOVI_WINE=$WINE32_ROOT/usr/lib/wine/wine64
}
