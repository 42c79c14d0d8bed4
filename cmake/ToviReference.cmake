# The API reference (HTML, Doxygen) from the comments of the headers a program
# includes; the ZIP carries it as doc/reference/. Target doc_reference.
find_program(DOXYGEN_EXECUTABLE doxygen)

# The public headers: the modules, the framework's (tovi/...), the dialogs and
# the version header; not the OPC headers widl makes from our IDL.
file(GLOB TOVI_REFERENCE_HEADERS CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/core/*.h
     ${PROJECT_SOURCE_DIR}/source/com/*.h
     ${PROJECT_SOURCE_DIR}/dialogs/*.h
     ${PROJECT_SOURCE_DIR}/framework/tovi/*.h)
list(APPEND TOVI_REFERENCE_HEADERS ${TOVI_GENERATED_INCLUDE_DIR}/ToviVersion.h)
set(TOVI_REFERENCE_MAINPAGE_FILE ${PROJECT_SOURCE_DIR}/doc/reference-main.md)

# Doxyfile for a given output folder and warnings file (the build's reference,
# and the test's own run).
function(tovi_reference_doxyfile doxyfile out warnings)
  set(TOVI_REFERENCE_OUT ${out})
  set(TOVI_REFERENCE_WARNINGS ${warnings})
  set(TOVI_REFERENCE_MAINPAGE ${TOVI_REFERENCE_MAINPAGE_FILE})
  list(JOIN TOVI_REFERENCE_HEADERS " \\\n                         " TOVI_REFERENCE_INPUT)
  string(APPEND TOVI_REFERENCE_INPUT " \\\n                         ${TOVI_REFERENCE_MAINPAGE_FILE}")
  # File names as a program includes them: <ToviDA.h>, <tovi/Classes.h>.
  set(dirs ${PROJECT_SOURCE_DIR}/core ${PROJECT_SOURCE_DIR}/source/com ${PROJECT_SOURCE_DIR}/dialogs
           ${PROJECT_SOURCE_DIR}/framework ${TOVI_GENERATED_INCLUDE_DIR} ${PROJECT_SOURCE_DIR}/doc)
  list(JOIN dirs " " TOVI_REFERENCE_STRIP)
  list(JOIN dirs " " TOVI_REFERENCE_STRIP_INC)
  list(JOIN dirs " " TOVI_REFERENCE_INCLUDE_PATH)
  configure_file(${PROJECT_SOURCE_DIR}/doc/Doxyfile.in ${doxyfile} @ONLY)
endfunction()

set(TOVI_REFERENCE_DIR ${CMAKE_BINARY_DIR}/doc/reference)
set(TOVI_REFERENCE_DOXYFILE ${CMAKE_BINARY_DIR}/doc/Doxyfile)
tovi_reference_doxyfile(${TOVI_REFERENCE_DOXYFILE} ${TOVI_REFERENCE_DIR} ${CMAKE_BINARY_DIR}/doc/reference-warnings.log)
# The test's Doxyfile: its own output folder, so that a test run never leaves a
# half-made reference where the package takes it from.
set(TOVI_REFERENCE_TEST_DOXYFILE ${CMAKE_BINARY_DIR}/doc/Doxyfile.test)
tovi_reference_doxyfile(${TOVI_REFERENCE_TEST_DOXYFILE} ${CMAKE_BINARY_DIR}/doc/reference-test
                        ${CMAKE_BINARY_DIR}/doc/reference-test/warnings.log)

if(DOXYGEN_EXECUTABLE)
  add_custom_command(
    OUTPUT ${TOVI_REFERENCE_DIR}/html/index.html
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${TOVI_REFERENCE_DIR}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TOVI_REFERENCE_DIR}
    COMMAND ${DOXYGEN_EXECUTABLE} ${TOVI_REFERENCE_DOXYFILE}
    DEPENDS ${TOVI_REFERENCE_HEADERS} ${TOVI_REFERENCE_MAINPAGE_FILE} ${TOVI_REFERENCE_DOXYFILE}
    COMMENT "API reference (Doxygen)"
    VERBATIM)
  add_custom_target(doc_reference ALL DEPENDS ${TOVI_REFERENCE_DIR}/html/index.html)
  install(DIRECTORY ${TOVI_REFERENCE_DIR}/html/ DESTINATION doc/reference)
else()
  # ./run installs Doxygen; a build without it makes a package without the
  # reference, which the package test refuses.
  message(WARNING "doxygen not found: no API reference (doc/reference) in the package")
endif()

# The test suite fails on a public class or member without a comment: Doxygen
# over the public headers, every warning listed (tests/doc/test_reference.sh).
if(TOVI_BUILD_TESTS)
  if(DOXYGEN_EXECUTABLE)
    set(TOVI_REFERENCE_TEST_DOXYGEN ${DOXYGEN_EXECUTABLE})
  else()
    set(TOVI_REFERENCE_TEST_DOXYGEN doxygen)
  endif()
  add_test(NAME test_reference
           COMMAND ${PROJECT_SOURCE_DIR}/tests/doc/test_reference.sh ${TOVI_REFERENCE_TEST_DOXYGEN}
                   ${TOVI_REFERENCE_TEST_DOXYFILE} ${CMAKE_BINARY_DIR}/doc/reference-test ${PROJECT_SOURCE_DIR})
endif()
