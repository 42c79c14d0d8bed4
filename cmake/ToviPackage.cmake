# What a Windows user takes: `cmake --install` lays out
#   bin/              OPCPropInfo.exe, opcprop.exe, OpcProxy.dll, OpcSim.dll, OpcSim.exe, ToviAuto.dll
#   include/          the module headers (by their names: <Tovi.h>) and the OPC headers made from our IDL
#   lib/              the static libraries
#   lib/cmake/Tovi/   ToviConfig.cmake, ToviConfigVersion.cmake, the exported targets
# and CPack zips it, one ZIP per architecture.
include(CMakePackageConfigHelpers)

set(TOVI_CMAKE_DIR lib/cmake/Tovi)

# --- Programs and DLLs --------------------------------------------------------
# Their import libraries are of no use to anyone: left out of the package.
install(TARGETS OPCPropInfo opcprop OpcProxy OpcSim OpcSimExe ToviAuto
        RUNTIME DESTINATION bin
        ARCHIVE DESTINATION lib COMPONENT unshipped EXCLUDE_FROM_ALL)

# --- Libraries ----------------------------------------------------------------
# Installed names carry the product's name, so that they sit beside other
# libraries in one folder; EXPORT_NAME is what a program names after Tovi::.
set_target_properties(framework PROPERTIES OUTPUT_NAME ToviFramework EXPORT_NAME Framework)
set_target_properties(forms PROPERTIES OUTPUT_NAME ToviForms EXPORT_NAME Forms)
set_target_properties(tovicore PROPERTIES OUTPUT_NAME ToviCore EXPORT_NAME Core)
set_target_properties(opcidl PROPERTIES OUTPUT_NAME ToviOpcIdl EXPORT_NAME OpcIdl)

# The COM transport and the dialogs are object libraries inside this build
# (they install themselves while a program starts, so none of their objects may
# be dropped). Packaged, each is a static library that a program links whole.
function(tovi_archive_of_objects name objlib export_name)
  add_library(${name} STATIC $<TARGET_OBJECTS:${objlib}>)
  get_target_property(deps ${objlib} INTERFACE_LINK_LIBRARIES)
  target_link_libraries(${name} PUBLIC ${deps})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name} EXPORT_NAME ${export_name} LINKER_LANGUAGE CXX)
endfunction()
tovi_archive_of_objects(ToviCom tovicom ComTransport)
tovi_archive_of_objects(ToviDialogs tovidialogs DialogsLib)

# The targets a program names: Tovi::Tovi (connect, browse, properties, groups
# and items; no windows) and Tovi::Dialogs (the form layer and the two dialogs).
# (The export leaves target names inside $<LINK_LIBRARY> as they are: the
# installed side names the imported targets itself.)
function(tovi_link_whole tgt lib export_name)
  target_link_libraries(${tgt} INTERFACE "$<BUILD_INTERFACE:$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>>"
                                         "$<INSTALL_INTERFACE:$<LINK_LIBRARY:WHOLE_ARCHIVE,Tovi::${export_name}>>")
endfunction()
add_library(ToviAll INTERFACE)
tovi_link_whole(ToviAll ToviCom ComTransport)
target_link_libraries(ToviAll INTERFACE tovicore)
set_target_properties(ToviAll PROPERTIES EXPORT_NAME Tovi)
add_library(ToviDialogsAll INTERFACE)
target_link_libraries(ToviDialogsAll INTERFACE ToviAll)
tovi_link_whole(ToviDialogsAll ToviDialogs DialogsLib)
target_link_libraries(ToviDialogsAll INTERFACE forms)
set_target_properties(ToviDialogsAll PROPERTIES EXPORT_NAME Dialogs)

set(TOVI_EXPORTED framework forms tovicore opcidl ToviCom ToviDialogs ToviAll ToviDialogsAll)
# Inside the build the libraries find their headers in the source folders; once
# installed, all of them are in include/.
foreach(tgt IN LISTS TOVI_EXPORTED)
  get_target_property(dirs ${tgt} INTERFACE_INCLUDE_DIRECTORIES)
  set(wrapped)
  if(dirs)
    foreach(dir IN LISTS dirs)
      if(dir MATCHES "^\\$<")
        list(APPEND wrapped "${dir}")
      else()
        list(APPEND wrapped "$<BUILD_INTERFACE:${dir}>")
      endif()
    endforeach()
  endif()
  list(APPEND wrapped "$<INSTALL_INTERFACE:include>")
  set_target_properties(${tgt} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
endforeach()

install(TARGETS ${TOVI_EXPORTED} EXPORT ToviTargets
        ARCHIVE DESTINATION lib)
install(EXPORT ToviTargets NAMESPACE Tovi:: DESTINATION ${TOVI_CMAKE_DIR})

# --- Headers --------------------------------------------------------------------
# The framework's headers have generic names (Classes.h, Threads.h, ...): they go
# into include/tovi/, so that none of them reaches a program's include path.
file(GLOB TOVI_FRAMEWORK_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/framework/tovi/*.h)
install(FILES ${TOVI_FRAMEWORK_HEADERS} DESTINATION include/tovi)
file(GLOB TOVI_PUBLIC_HEADERS CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/core/*.h
     ${PROJECT_SOURCE_DIR}/source/com/*.h
     ${PROJECT_SOURCE_DIR}/dialogs/*.h)
install(FILES ${TOVI_PUBLIC_HEADERS}
              ${TOVI_GENERATED_INCLUDE_DIR}/ToviVersion.h
        DESTINATION include)
# The OPC interface headers widl makes from our IDL, and the IDL itself for
# programs that compile their own.
install(DIRECTORY ${CMAKE_BINARY_DIR}/source/com/opcidl/ DESTINATION include FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/source/com/_opcda.idl ${PROJECT_SOURCE_DIR}/source/com/_OPCCOMN.idl
              ${PROJECT_SOURCE_DIR}/source/com/_OPC_AE.idl
        DESTINATION include)
# Programs with windows add this resource (version 6 of the common controls).
install(FILES ${CMAKE_BINARY_DIR}/framework/WindowsManifest.rc ${CMAKE_BINARY_DIR}/framework/WindowsManifest.manifest
        DESTINATION ${TOVI_CMAKE_DIR})

# --- The CMake package ------------------------------------------------------------
# What the archives were built with, for the package's refusal of another compiler.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(TOVI_BUILT_FOR "x64 (x86_64-w64-mingw32)")
else()
  set(TOVI_BUILT_FOR "x86 (i686-w64-mingw32)")
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ToviConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/generated/ToviConfig.cmake
                              INSTALL_DESTINATION ${TOVI_CMAKE_DIR})
# A package of another major version, or of the other architecture, is refused.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/generated/ToviConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/generated/ToviConfig.cmake ${CMAKE_BINARY_DIR}/generated/ToviConfigVersion.cmake
        DESTINATION ${TOVI_CMAKE_DIR})

# --- The guide and the example ------------------------------------------------------
install(FILES ${PROJECT_SOURCE_DIR}/package/README.txt DESTINATION .)
# The reference's sources (its Doxyfile, its front page) stay behind: the
# reference itself is doc/reference/ (cmake/ToviReference.cmake).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/doc/ DESTINATION doc
        PATTERN Doxyfile.in EXCLUDE PATTERN reference-main.md EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION examples)

# --- The ZIP --------------------------------------------------------------------------
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(TOVI_ARCH x64)
else()
  set(TOVI_ARCH x86)
endif()
set(TOVI_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package CACHE PATH "Where CPack puts the ZIP")
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Tovi)
set(CPACK_PACKAGE_VENDOR Tovi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME Tovi-${PROJECT_VERSION}-windows-${TOVI_ARCH})
set(CPACK_PACKAGE_DIRECTORY ${TOVI_PACKAGE_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
include(CPack)
