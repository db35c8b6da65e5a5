# The build's sanitizer modes, decided here and nowhere else: the scripts
# pick one by its preset (CMakePresets.json: release, asan, tsan, fuzz), each
# in a build directory of its own, since the sets cannot share a binary.
#
#   LUMATRACE_SANITIZE  OFF                 no instrumentation
#                       address,undefined   ASan+UBSan (ON means the same)
#                       thread              TSan
#                       fuzz                ASan+UBSan with libFuzzer coverage
#                                           on every library (clang only), so
#                                           that the fuzzer steers into the
#                                           parsers and not only the entry points
#
# LUMATRACE_SANITIZER_ENV holds the run-time options that make every report
# fail; lumatrace_test sets them on the tests, and child processes the tests
# start inherit them.
set(LUMATRACE_SANITIZE OFF CACHE STRING "Sanitizers for the whole build: OFF, address,undefined, thread or fuzz")
set_property(CACHE LUMATRACE_SANITIZE PROPERTY STRINGS OFF "address,undefined" thread fuzz)
set(LUMATRACE_SANITIZER_ENV "")

if(LUMATRACE_SANITIZE STREQUAL "ON")
  set(LUMATRACE_SANITIZE "address,undefined" CACHE STRING "" FORCE)
endif()

if(NOT LUMATRACE_SANITIZE)
  return()
endif()

if(LUMATRACE_SANITIZE STREQUAL "fuzz" AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "LUMATRACE_SANITIZE=fuzz needs clang (cmake --preset fuzz sets it)")
endif()

if(LUMATRACE_SANITIZE STREQUAL "address,undefined" OR LUMATRACE_SANITIZE STREQUAL "fuzz")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(LUMATRACE_SANITIZE STREQUAL "fuzz")
    # The entry points add -fsanitize=fuzzer themselves (fuzz/CMakeLists.txt).
    add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined)
  else()
    add_compile_options(-fno-sanitize-recover=all)
    # Every report ends the process with a failure, leaks included, so that a
    # finding fails its test instead of scrolling past in the output.
    set(LUMATRACE_SANITIZER_ENV
      "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1"
      "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
  endif()
elseif(LUMATRACE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # GCC warns that TSan does not model the fences of Asio's handler
    # invocation, whose hand-off between threads goes through the
    # scheduler's mutex anyway.
    add_compile_options(-Wno-tsan)
  endif()
  # Protobuf's headers add members to its map fields when they see
  # __SANITIZE_THREAD__, but the distribution's library is built without
  # them: hide the macro to keep one layout, and keep libstdc++'s own
  # TSan-aware reference counting, which keys off the same macro.
  add_compile_options(-U__SANITIZE_THREAD__ -D_GLIBCXX_TSAN=1)
  # A race report must fail the test even when the race itself did no harm
  # to the run; 66 tells it apart from an ordinary test failure.
  set(LUMATRACE_SANITIZER_ENV
      "TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")
else()
  message(FATAL_ERROR
    "LUMATRACE_SANITIZE: unknown value \"${LUMATRACE_SANITIZE}\" (OFF, address,undefined, thread or fuzz)")
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang 14 cannot assemble coroutine frames under the function-type check
  # ("Cannot represent a difference across sections").
  add_compile_options(-fno-sanitize=function)
else()
  # Instrumented code makes GCC 12 see Beast's optionals as possibly
  # uninitialised where they are not, and Asio's coroutine frames (its own
  # operator new and delete over malloc and free) as mismatched.
  add_compile_options(-Wno-maybe-uninitialized -Wno-mismatched-new-delete)
endif()
