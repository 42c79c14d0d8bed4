# A second compiler over the library's and the programs' sources: clang, for
# the same Windows target, syntax and semantics only (no code is made). It
# keeps the code free of what only GCC accepts, a step towards other Windows
# compilers. Target clang_check; each source is checked again when it or a
# header it includes changes.
find_program(TOVI_CLANG_CXX NAMES clang++ clang++-14)
find_program(TOVI_CLANG_C NAMES clang clang-14)
if(NOT TOVI_CLANG_CXX OR NOT TOVI_CLANG_C)
  message(STATUS "clang not found: no clang_check target")
  return()
endif()

# clang takes the mingw-w64 headers from the sysroot it finds by itself, and
# GCC's C++ library headers from the cross compiler's own search list.
set(_tovi_clang_target ${CMAKE_CXX_COMPILER_TARGET})
if(NOT _tovi_clang_target)
  set(_tovi_clang_target ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
endif()
set(_tovi_clang_cxx_includes)
foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  if(dir MATCHES "/c\\+\\+")
    list(APPEND _tovi_clang_cxx_includes -isystem ${dir})
  endif()
endforeach()

set(TOVI_CLANG_CHECK_TARGETS
  framework forms tovicore tovicom opclayout simserver OpcSim OpcSimExe OpcProxy tovidialogs
  iteminfo appforms OPCPropInfo opcpropjson opcprop)

set(_tovi_clang_stamps)
set(_tovi_clang_dir ${CMAKE_BINARY_DIR}/clang_check)
foreach(tgt IN LISTS TOVI_CLANG_CHECK_TARGETS)
  if(NOT TARGET ${tgt})
    continue()
  endif()
  get_target_property(srcs ${tgt} SOURCES)
  get_target_property(srcdir ${tgt} SOURCE_DIR)
  set(incs "$<TARGET_PROPERTY:${tgt},INCLUDE_DIRECTORIES>")
  set(defs "$<TARGET_PROPERTY:${tgt},COMPILE_DEFINITIONS>")
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.(cpp|c)$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${src})
      set(src ${srcdir}/${src})
    endif()
    if(src MATCHES "\\.c$")
      set(compiler ${TOVI_CLANG_C})
      set(std -std=gnu11)
      set(cxxinc)
      # widl's generated proxies cast away const in their tables, as in the GCC build.
      set(warn -Wno-incompatible-pointer-types-discards-qualifiers -Wno-unused-parameter)
    else()
      set(compiler ${TOVI_CLANG_CXX})
      set(std -std=c++20)
      set(cxxinc -nostdinc++ ${_tovi_clang_cxx_includes})
      set(warn)
    endif()
    get_filename_component(name ${src} NAME)
    set(stamp ${_tovi_clang_dir}/${tgt}/${name}.ok)
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${compiler} --target=${_tovi_clang_target} -fsyntax-only ${std} -Wall -Werror
              -Wno-unused-parameter -Wno-missing-field-initializers ${warn} ${cxxinc}
              "$<$<BOOL:${defs}>:-D$<JOIN:${defs},;-D>>" "$<$<BOOL:${incs}>:-I$<JOIN:${incs},;-I>>"
              -MD -MF ${stamp}.d -MT ${stamp} ${src}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${src}
      DEPFILE ${stamp}.d
      COMMENT "clang ${tgt}/${name}"
      COMMAND_EXPAND_LISTS
      VERBATIM)
    list(APPEND _tovi_clang_stamps ${stamp})
  endforeach()
endforeach()
# The OPC layouts once more as clang lays them out for x86, when the x86
# compiler's C++ headers are there to read.
if(_tovi_clang_target STREQUAL "x86_64-w64-mingw32")
  string(REPLACE "x86_64-w64-mingw32" "i686-w64-mingw32" _tovi_clang_x86_includes "${_tovi_clang_cxx_includes}")
  list(GET _tovi_clang_x86_includes 1 _tovi_clang_x86_first)
  if(EXISTS ${_tovi_clang_x86_first})
    set(stamp ${_tovi_clang_dir}/opclayout/OpcLayout-x86.cpp.ok)
    set(incs "$<TARGET_PROPERTY:opclayout,INCLUDE_DIRECTORIES>")
    set(defs "$<TARGET_PROPERTY:opclayout,COMPILE_DEFINITIONS>")
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${TOVI_CLANG_CXX} --target=i686-w64-mingw32 -fsyntax-only -std=c++20 -Wall -Werror
              -nostdinc++ ${_tovi_clang_x86_includes}
              "$<$<BOOL:${defs}>:-D$<JOIN:${defs},;-D>>" "$<$<BOOL:${incs}>:-I$<JOIN:${incs},;-I>>"
              ${PROJECT_SOURCE_DIR}/source/com/OpcLayout.cpp
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${PROJECT_SOURCE_DIR}/source/com/OpcLayout.cpp
      COMMENT "clang x86 opclayout/OpcLayout.cpp"
      COMMAND_EXPAND_LISTS
      VERBATIM)
    list(APPEND _tovi_clang_stamps ${stamp})
  endif()
endif()
file(MAKE_DIRECTORY ${_tovi_clang_dir})
foreach(tgt IN LISTS TOVI_CLANG_CHECK_TARGETS)
  file(MAKE_DIRECTORY ${_tovi_clang_dir}/${tgt})
endforeach()
add_custom_target(clang_check DEPENDS ${_tovi_clang_stamps})
# The generated OPC headers must exist before clang reads the sources.
add_dependencies(clang_check opcidl opcproxy_fixed)
