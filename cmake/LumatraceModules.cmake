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
#   lumatrace_test(<name> DIR <dir relative to tests/> [THREADED] DEPS <targets>...)
#
# builds test_<name> from every *_test.cc in tests/<dir> and registers its
# cases with CTest, labelled with LABELS (default: unit) and with test_<name>,
# so that one binary's cases can be picked with ctest -L.
#
# THREADED marks a suite whose code under test runs threads of its own or is
# driven from several: it gets the label "threaded", which is what the TSan
# run selects (ctest -L '^threaded$'), and joins the target threaded_tests,
# which builds those suites with the binaries their end-to-end cases start.
function(lumatrace_test name)
  cmake_parse_arguments(T "THREADED" "DIR" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${T_DIR}/*_test.cc")
  if(NOT srcs)
    return()
  endif()
  file(GLOB helpers CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${T_DIR}/*_helper.cc")
  add_executable(test_${name} ${srcs} ${helpers})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} lt_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(test_${name} PRIVATE -include "${CMAKE_SOURCE_DIR}/tests/support/paths.h")
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  list(APPEND T_LABELS test_${name})
  if(T_THREADED)
    list(APPEND T_LABELS threaded)
    if(NOT TARGET threaded_tests)
      add_custom_target(threaded_tests)
      add_dependencies(threaded_tests lumatrace lumatrace-device)
    endif()
    add_dependencies(threaded_tests test_${name})
  endif()
  # gtest_discover_tests splits list-valued PROPERTIES into separate
  # arguments, so the labels and the environment are set by an include file
  # of our own that CTest reads after the discovered cases.
  set(props "${CMAKE_CURRENT_BINARY_DIR}/test_${name}_properties.cmake")
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 120 TEST_LIST test_${name}_cases)
  set(script "if(test_${name}_cases)\n")
  string(APPEND script "  set_tests_properties(\${test_${name}_cases} PROPERTIES LABELS \"${T_LABELS}\")\n")
  if(LUMATRACE_SANITIZER_ENV)
    # The sanitizer options travel with the tests, so that a plain ctest in
    # a sanitizer build directory fails on a report too; child processes the
    # tests start inherit them.
    string(APPEND script
      "  set_tests_properties(\${test_${name}_cases} PROPERTIES ENVIRONMENT \"${LUMATRACE_SANITIZER_ENV}\")\n")
  endif()
  string(APPEND script "endif()\n")
  file(WRITE "${props}" "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props}")
endfunction()
