# Building a program against the x86 package from Linux, with the posix-thread
# mingw-w64 cross compiler (Debian: g++-mingw-w64-i686-posix):
#   cmake -S myprog -B build -DCMAKE_TOOLCHAIN_FILE=<zip>/doc/toolchain/mingw-w64-i686.cmake \
#         -DCMAKE_PREFIX_PATH=<zip>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TOOLCHAIN_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER   ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER  ${TOOLCHAIN_PREFIX}-windres)

# The compiler's own files come from its sysroot; the package is found through
# CMAKE_PREFIX_PATH, which the modes below leave searchable.
set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Floating point in SSE2 registers, as in x64 code: the x87 unit's longer
# intermediate results would make the same arithmetic (time stamps, deadbands,
# conversions) answer differently in the last bit on x86 and on x64. Every CPU
# that runs a supported Windows has SSE2.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# Programs that run without the compiler's runtime DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
