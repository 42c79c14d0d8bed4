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

# --- 32-bit: an embedded structure's conformant array ------------------------
# In a 32-bit build OPCBROWSEELEMENT (which embeds OPCITEMPROPERTIES at byte 16)
# is a flat FC_PSTRUCT: widl copies the inner structure's pointer to the
# property array into the outer pointer layouts at the outer place, but the
# array's correlation ("field pointer dwNumProperties, offset 4") stays relative
# to the inner structure. The NDR engine reads it relative to the outer element,
# so the stub took szItemID's address for the number of properties and read far
# past the array. The fix appends a copy of the array descriptor whose offset
# includes the embedded structure's place, and points the outer layouts at it.
# The 64-bit format (a complex structure, marshaled member by member) is right.

# Bytes that a piece of a format string holds.
function(format_bytes Piece OutVar)
  string(REGEX REPLACE "/\\*[^*]*\\*/" "" P "${Piece}")
  string(REGEX REPLACE "NdrFcShort\\([^)]*\\)" "@S" P "${P}")
  string(REGEX REPLACE "NdrFcLong\\([^)]*\\)" "@L" P "${P}")
  string(REGEX MATCHALL "0x[0-9a-fA-F]+|@S|@L" Tokens "${P}")
  set(N 0)
  foreach(T IN LISTS Tokens)
    if(T STREQUAL "@S")
      math(EXPR N "${N} + 2")
    elseif(T STREQUAL "@L")
      math(EXPR N "${N} + 4")
    else()
      math(EXPR N "${N} + 1")
    endif()
  endforeach()
  set(${OutVar} ${N} PARENT_SCOPE)
endfunction()

function(short_hex Value OutVar)
  if(Value LESS 0)
    math(EXPR Value "65536 + ${Value}")
  endif()
  math(EXPR H "${Value}" OUTPUT_FORMAT HEXADECIMAL)
  set(${OutVar} ${H} PARENT_SCOPE)
endfunction()

set(ArrayRe "/\\* ([0-9]+) \\(OPCITEMPROPERTY \\*\\) \\*/\n[ \t]*0x21,[^\n]*\n[ \t]*0x([0-9a-f]+),[^\n]*\n[ \t]*NdrFcShort\\(0x0\\),[^\n]*\n[ \t]*0x19,[^\n]*\n[ \t]*0x0,[^\n]*\n[ \t]*NdrFcShort\\((0x[0-9a-f]+)\\),[^\n]*\n[ \t]*NdrFcLong\\(0xffffffff\\),[^\n]*\n[ \t]*0x4c,[^\n]*\n[ \t]*0x0,[^\n]*\n[ \t]*NdrFcShort\\(0x[0-9a-f]+\\),[ \t]*/\\* Offset= -?[0-9]+ \\(([0-9]+)\\) \\*/\n[ \t]*0x5c,[^\n]*\n[ \t]*0x5b,")
string(REGEX MATCH "/\\* [0-9]+ \\(OPCBROWSEELEMENT\\) \\*/\n[ \t]*0x16," FlatElement "${Text}")
string(REGEX MATCH "${ArrayRe}" ArrayEntry "${Text}")
if(FlatElement AND ArrayEntry)
  string(REGEX MATCH "${ArrayRe}" _ "${ArrayEntry}")
  set(Array ${CMAKE_MATCH_1})
  set(ArrayAlign 0x${CMAKE_MATCH_2})
  math(EXPR InnerOffset "${CMAKE_MATCH_3}")
  set(ElementType ${CMAKE_MATCH_4})
  # Where OPCITEMPROPERTIES sits in OPCBROWSEELEMENT: the members in front of
  # the embedded structure (FC_LONG each, pointers included) in its layout.
  string(REGEX MATCH "/\\* ([0-9]+) \\(OPCBROWSEELEMENT\\) \\*/\n(.*)/\\* [0-9]+ \\(OPCBROWSEELEMENT \\*\\) \\*/" _ "${Text}")
  set(ElementBody "${CMAKE_MATCH_2}")
  string(REGEX MATCH "0x5b,[^\n]*FC_END \\*/\n(([ \t]*0x0?8,[^\n]*\n)+)[ \t]*0x4c," _ "${ElementBody}")
  string(REGEX MATCHALL "0x0?8," Members "${CMAKE_MATCH_1}")
  list(LENGTH Members Longs)
  if(Longs EQUAL 0)
    message(FATAL_ERROR "${FileName}: OPCBROWSEELEMENT's layout is not the one this correction knows")
  endif()
  math(EXPR OuterOffset "${InnerOffset} + 4 * ${Longs}")
  string(REGEX MATCH "#define TYPE_FORMAT_STRING_SIZE ([0-9]+)" _ "${Text}")
  set(Size ${CMAKE_MATCH_1})
  math(EXPR Copy "${Size} - 1")  # in front of the closing 0x0
  math(EXPR CopyElement "${ElementType} - (${Copy} + 14)")
  short_hex(${CopyElement} CopyElementHex)
  math(EXPR OuterOffsetHex "${OuterOffset}" OUTPUT_FORMAT HEXADECIMAL)
  # The outer layouts' entries that name the array: relative offsets to the copy.
  set(Patched 0)
  foreach(Owner "OPCBROWSEELEMENT" "OPCBROWSEELEMENT \\*")
    string(REGEX MATCH "/\\* ([0-9]+) \\(${Owner}\\) \\*/\n" Head "${Text}")
    set(OwnerAt ${CMAKE_MATCH_1})
    string(FIND "${Text}" "${Head}" HeadAt)
    string(LENGTH "${Head}" HeadLen)
    math(EXPR BodyAt "${HeadAt} + ${HeadLen}")
    string(SUBSTRING "${Text}" ${BodyAt} -1 Rest)
    # The entry: "FC_UP, NdrFcShort(offset to the array)", the first that
    # names the array after this descriptor's heading.
    string(FIND "${Rest}" "(${Array}) */" RefAt)
    if(RefAt LESS 0)
      message(FATAL_ERROR "${FileName}: no entry for the property array in ${Owner}")
    endif()
    string(SUBSTRING "${Rest}" 0 ${RefAt} Before)
    string(FIND "${Before}" "NdrFcShort(" ShortAt REVERSE)
    string(SUBSTRING "${Rest}" 0 ${ShortAt} Before)
    if(NOT Before MATCHES "0x12, 0x0,[^\n]*FC_UP \\*/\n[ \t]*$")
      message(FATAL_ERROR "${FileName}: the property array's entry of ${Owner} is not where expected")
    endif()
    format_bytes("${Before}" Bytes)
    math(EXPR EntryAt "${OwnerAt} + ${Bytes}")
    math(EXPR Relative "${Copy} - ${EntryAt}")
    short_hex(${Relative} RelativeHex)
    string(LENGTH "${Before}" BeforeLen)
    string(SUBSTRING "${Rest}" ${BeforeLen} -1 After)
    string(REGEX REPLACE "^NdrFcShort\\(0x[0-9a-f]+\\),[ \t]*/\\* Offset= -?[0-9]+ \\(${Array}\\) \\*/"
           "NdrFcShort(${RelativeHex}),\t/* Offset= ${Relative} (${Copy}): the array at this element's offset */" After "${After}")
    string(SUBSTRING "${Text}" 0 ${BodyAt} Front)
    set(Text "${Front}${Before}${After}")
    math(EXPR Patched "${Patched} + 1")
  endforeach()
  set(CopyText "/* ${Copy} (OPCITEMPROPERTY *, at OPCITEMPROPERTIES' place in OPCBROWSEELEMENT) */
        0x21,\t/* FC_BOGUS_ARRAY */
        ${ArrayAlign},
        NdrFcShort(0x0),
        0x19,\t/* Corr desc: field pointer dwNumProperties, FC_ULONG */
        0x0,\t/* no operators */
        NdrFcShort(${OuterOffsetHex}),\t/* offset = ${OuterOffset} */
        NdrFcLong(0xffffffff),\t/* -1 */
        0x4c,\t/* FC_EMBEDDED_COMPLEX */
        0x0,
        NdrFcShort(${CopyElementHex}),\t/* Offset= ${CopyElement} (${ElementType}) */
        0x5c,\t/* FC_PAD */
        0x5b,\t/* FC_END */
")
  string(FIND "${Text}" "__MIDL_TypeFormatString =" TfAt)
  string(SUBSTRING "${Text}" ${TfAt} -1 Tf)
  string(FIND "${Tf}" "        0x0\n    }\n};" EndAt)
  if(EndAt LESS 0)
    message(FATAL_ERROR "${FileName}: the type format string's end is not where expected")
  endif()
  math(EXPR EndAt "${TfAt} + ${EndAt}")
  string(SUBSTRING "${Text}" 0 ${EndAt} Front)
  string(SUBSTRING "${Text}" ${EndAt} -1 Back)
  math(EXPR NewSize "${Size} + 18")
  set(Text "${Front}${CopyText}${Back}")
  string(REPLACE "#define TYPE_FORMAT_STRING_SIZE ${Size}" "#define TYPE_FORMAT_STRING_SIZE ${NewSize}" Text "${Text}")
  message(STATUS "${FileName}: the property array embedded in OPCBROWSEELEMENT at offset ${OuterOffset} (${Patched} layouts)")
endif()

file(WRITE "${OUT}" "${Text}")
