# Corrects a widl-generated stubless proxy file (cmake -P, IN=<widl output> OUT=<corrected file>).
#
# widl 7/8 gives a [string] out-parameter the type offset of the string
# pointer itself instead of the reference pointer to it: for
#   [out, string] LPWSTR *ppString                  (also [in, out], and LPOLESTR *)
#   [out, string, size_is(,*pdwCount)] LPWSTR **pp
# the parameter names "FC_OP -> FC_C_WSTRING" (or the FC_BOGUS_ARRAY) where the
# NDR engine needs "FC_RP [allocated_on_stack] [pointer_deref] -> FC_OP -> ...".
# The engine then marshals the stub's stack slot as the string, and across
# apartments or processes such a call answers S_OK with a NULL string.
#
# widl writes the correct reference pointer right in front of the entry it
# names (a pointer with the relative offset 2 to the next entry), so the fix is
# to follow that chain of "offset 2" pointers back to its FC_RP and name that.
# Parameters that already name an FC_RP, base types and simple references are
# left alone; a widl without the fault leaves nothing to correct.
if(NOT IN OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DIN=<file> -DOUT=<file> -P FixWidlProxy.cmake")
endif()

file(READ "${IN}" Text)
get_filename_component(FileName "${IN}" NAME)

string(FIND "${Text}" "__MIDL_TypeFormatString =\n" TypesAt)
if(TypesAt LESS 0)
  message(FATAL_ERROR "${FileName}: no type format string")
endif()
string(SUBSTRING "${Text}" ${TypesAt} -1 Types)

# Pointers whose pointee follows right behind them: Up_<pointee> = <pointer>.
string(REGEX MATCHALL
  "/\\* [0-9]+( \\([^\n]*\\))? \\*/\n[ \t]*0x1[123], 0x[0-9a-f]+,[^\n]*\n[ \t]*NdrFcShort\\(0x2\\),"
  Pointers "${Types}")
foreach(Entry IN LISTS Pointers)
  string(REGEX MATCH "^/\\* ([0-9]+)[^\n]*\n[ \t]*0x1([123]), 0x([0-9a-f]+)," _ "${Entry}")
  set(At ${CMAKE_MATCH_1})
  math(EXPR Pointee "${At} + 4")
  set(Up_${Pointee} ${At})
  set(Kind_${At} ${CMAKE_MATCH_2})  # 1 FC_RP, 2 FC_UP, 3 FC_OP
endforeach()

string(REGEX MATCHALL
  "/\\* [0-9]+ \\(parameter [A-Za-z0-9_]+\\) \\*/\n[ \t]*NdrFcShort\\(0x[0-9a-f]+\\),[^\n]*\n[ \t]*NdrFcShort\\(0x[0-9a-f]+\\),[^\n]*\n[ \t]*NdrFcShort\\(0x[0-9a-f]+\\),[^\n]*type offset = [0-9]+ \\*/"
  Params "${Text}")
set(Fixed 0)
foreach(Param IN LISTS Params)
  string(REGEX MATCH "parameter ([A-Za-z0-9_]+)\\) \\*/\n[ \t]*NdrFcShort\\((0x[0-9a-f]+)\\)" _ "${Param}")
  set(Name ${CMAKE_MATCH_1})
  math(EXPR Flags "${CMAKE_MATCH_2}")
  math(EXPR IsOut "(${Flags} >> 4) & 1")
  math(EXPR IsBaseOrSimpleRef "((${Flags} >> 6) & 1) | ((${Flags} >> 8) & 1)")
  if(NOT IsOut OR IsBaseOrSimpleRef)
    continue()
  endif()
  string(REGEX MATCH "type offset = ([0-9]+) \\*/$" _ "${Param}")
  set(Named ${CMAKE_MATCH_1})
  # The entry named must not itself be a reference pointer.
  string(REGEX MATCH "/\\* ${Named}( \\([^\n]*\\))? \\*/\n[ \t]*0x([0-9a-f]+)," _ "${Types}")
  if(CMAKE_MATCH_2 STREQUAL "11")
    continue()
  endif()
  set(At ${Named})
  set(Ref "")
  while(DEFINED Up_${At})
    set(At ${Up_${At}})
    if(Kind_${At} STREQUAL "1")
      set(Ref ${At})
      break()
    endif()
  endwhile()
  if(Ref STREQUAL "")
    continue()
  endif()
  math(EXPR RefHex "${Ref}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "NdrFcShort\\(0x[0-9a-f]+\\),([^\n]*)type offset = [0-9]+ \\*/$"
         "NdrFcShort(${RefHex}),\\1type offset = ${Ref} (widl named ${Named}) */" NewParam "${Param}")
  string(REPLACE "${Param}" "${NewParam}" Text "${Text}")
  math(EXPR Fixed "${Fixed} + 1")
  message(STATUS "${FileName}: ${Name}: type offset ${Named} -> ${Ref}")
endforeach()
message(STATUS "${FileName}: ${Fixed} string parameter(s) corrected")

file(WRITE "${OUT}" "${Text}")
