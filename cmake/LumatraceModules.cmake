# One static library per package directory (or group of directories), so that
# a package builds and is tested on its own and depends only on what it uses.
#
#   lumatrace_module(<name> DIRS <dir relative to src/>... DEPS <targets>...)
#
# creates the target lt_<name> from every *.cc in the listed directories.
# A module without sources yet is an interface library, so that its
# dependants still configure.
function(lumatrace_module name)
  cmake_parse_arguments(M "" "" "DIRS;DEPS;EXTRA_SOURCES" ${ARGN})
  set(srcs ${M_EXTRA_SOURCES})
  foreach(d IN LISTS M_DIRS)
    file(GLOB s CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${d}/*.cc")
    list(APPEND srcs ${s})
  endforeach()
  if(srcs)
    add_library(lt_${name} STATIC ${srcs})
    target_link_libraries(lt_${name} PUBLIC lumatrace_base ${M_DEPS})
  else()
    add_library(lt_${name} INTERFACE)
    target_link_libraries(lt_${name} INTERFACE lumatrace_base ${M_DEPS})
  endif()
endfunction()

# One GoogleTest executable per test directory:
#
#   lumatrace_test(<name> DIR <dir relative to tests/> DEPS <targets>...)
#
# builds test_<name> from every *_test.cc in tests/<dir> and registers its
# cases with CTest.
function(lumatrace_test name)
  cmake_parse_arguments(T "" "DIR" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${T_DIR}/*_test.cc")
  if(NOT srcs)
    return()
  endif()
  file(GLOB helpers CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${T_DIR}/*_helper.cc")
  add_executable(test_${name} ${srcs} ${helpers})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} lt_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    LUMATRACE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    LUMATRACE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS "${T_LABELS}")
endfunction()
