# Cross build for Windows x86 (32-bit) with the posix-thread mingw-w64 compiler:
# the toolchain that programs using the package take, and what building the
# library itself needs beside it.
include(${CMAKE_CURRENT_LIST_DIR}/../doc/toolchain/mingw-w64-i686.cmake)
set(CMAKE_AR           /usr/bin/${TOOLCHAIN_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB       /usr/bin/${TOOLCHAIN_PREFIX}-ranlib CACHE FILEPATH "")
find_program(WIDL_EXECUTABLE NAMES ${TOOLCHAIN_PREFIX}-widl widl REQUIRED)

# Every DLL runs without companion runtime DLLs too. A DLL's .def file names
# its exports as Windows expects them (DllGetClassObject), their stdcall
# symbols carry the argument size (_DllGetClassObject@12).
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--enable-stdcall-fixup")
