# Build helpers shared by every module.
include(GoogleTest)

# kavori_warnings: the warnings every target of the project is built with.
# KAVORI_WERROR (on in scripts/test and CI) turns them into errors.
option(KAVORI_WERROR "treat compiler warnings as errors" OFF)
add_library(kavori_warnings INTERFACE)
if(MSVC)
  # /W4 comes from cmake/windows.cmake.
  target_compile_options(kavori_warnings INTERFACE $<$<BOOL:${KAVORI_WERROR}>:/WX>)
else()
  target_compile_options(kavori_warnings INTERFACE -Wall -Wextra -Wpedantic -Wold-style-cast -Wnon-virtual-dtor
    $<$<BOOL:${KAVORI_WERROR}>:-Werror>)
endif()
# Every connection names the object whose life it is tied to.
target_compile_definitions(kavori_warnings INTERFACE QT_NO_CONTEXTLESS_CONNECT)

# kavori_module(<target> SOURCES <files...> [PUBLIC <libs...>] [PRIVATE <libs...>]):
# a static library of the calling directory. PUBLIC names what its headers
# include, PRIVATE what only its sources use. Headers are included as
# "module/file.hpp" from src/.
function(kavori_module target)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(NOT M_SOURCES OR M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kavori_module(${target}): SOURCES required; unknown arguments: ${M_UNPARSED_ARGUMENTS}")
  endif()
  add_library(${target} STATIC ${M_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE} kavori_warnings)
endfunction()

# kavori_test(<target> LABEL <label> SOURCES <files...> DEPS <libs...>
#             [TIMEOUT <seconds>] [SERIAL])
# One GoogleTest program; each test case becomes one CTest test.
function(kavori_test target)
  cmake_parse_arguments(T "SERIAL" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_DEPS} kavori_test_support kavori_warnings GTest::gmock GTest::gtest_main)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Only one variable: gtest_discover_tests splits a longer list. Tests find
  # the build and source trees through the compile definitions of kavori_test_support.
  set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
endfunction()
