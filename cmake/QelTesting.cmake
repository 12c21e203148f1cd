# Test helpers shared by every folder under tests/.

include(GoogleTest)

# qel_add_gtest(name SOURCES src... [LIBS lib...] [PREFIX prefix] [LABELS label...]
#               [ENVIRONMENT VAR=value...] [DEFINITIONS def...] [DEPENDS target...]
#               {MEMCHECK [MEMCHECK_FLAGS flag...] | MEMCHECK_CHILDREN env-var
#                | NO_MEMCHECK reason})
#
# A GoogleTest program linked with gtest_main and our warnings, whose cases are
# registered one CTest test each, named PREFIX followed by Suite.Case. Every
# program says how memcheck sees it: MEMCHECK runs the whole program under it
# as the test PREFIXname.valgrind; MEMCHECK_CHILDREN runs every case again as
# PREFIXname.valgrind.Suite.Case with env-var naming the memcheck launcher,
# for programs that start what they test as children; NO_MEMCHECK gives the
# reason there is no such run, in one line.
function(qel_add_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "MEMCHECK" "PREFIX;MEMCHECK_CHILDREN;NO_MEMCHECK"
    "SOURCES;LIBS;LABELS;ENVIRONMENT;DEFINITIONS;DEPENDS;MEMCHECK_FLAGS")
  if(NOT arg_MEMCHECK AND NOT arg_MEMCHECK_CHILDREN AND NOT arg_NO_MEMCHECK)
    message(FATAL_ERROR "${name}: say MEMCHECK, MEMCHECK_CHILDREN or NO_MEMCHECK \"why\"")
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest_main qel_warnings)
  if(arg_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
  set(properties "")
  if(arg_LABELS)
    list(APPEND properties LABELS "${arg_LABELS}")
  endif()
  if(arg_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
  if(properties)
    gtest_discover_tests(${name} TEST_PREFIX "${arg_PREFIX}" PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} TEST_PREFIX "${arg_PREFIX}")
  endif()
  if(arg_MEMCHECK)
    qel_add_memcheck(${arg_PREFIX}${name}.valgrind COMMAND $<TARGET_FILE:${name}>
      FLAGS ${arg_MEMCHECK_FLAGS} LABELS ${arg_LABELS})
  elseif(arg_MEMCHECK_CHILDREN)
    qel_add_memcheck(${arg_PREFIX}${name}.valgrind DISCOVER ${name}
      VARIABLE ${arg_MEMCHECK_CHILDREN} LABELS ${arg_LABELS})
  endif()
endfunction()

# Memcheck. valgrind cannot run the sanitizer builds, so those register no
# memcheck test at all; a 32-bit start needs libc6-dbg:i386
# (scripts/install-deps). Without valgrind each memcheck test is still
# registered, and skips saying so.
set(QEL_MEMCHECK_FLAGS -q --error-exitcode=99 --leak-check=full
  --errors-for-leak-kinds=definite,indirect)
if(NOT QEL_SANITIZE AND NOT QEL_TSAN)
  find_program(QEL_VALGRIND_PROGRAM valgrind)
endif()
if(QEL_VALGRIND_PROGRAM)
  # One launcher with the flags, for tests that start valgrind themselves.
  list(JOIN QEL_MEMCHECK_FLAGS " " flags)
  # Written aside and copied in, which sets its mode (CMake 3.18 has no file(CHMOD)).
  file(WRITE ${CMAKE_BINARY_DIR}/CMakeFiles/memcheck
    "#!/bin/sh\nexec ${QEL_VALGRIND_PROGRAM} ${flags} \"$@\"\n")
  file(COPY ${CMAKE_BINARY_DIR}/CMakeFiles/memcheck DESTINATION ${CMAKE_BINARY_DIR}
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
endif()

# qel_add_memcheck(name COMMAND program args... [FLAGS valgrind-flag...]
#                  [LABELS label...] [ENVIRONMENT VAR=value...])
#   one test: the command under memcheck; any error or leak is status 99.
# qel_add_memcheck(prefix DISCOVER gtest-target VARIABLE env-var [LABELS label...])
#   every case of a GoogleTest program that runs its own children under the
#   valgrind named by env-var, as tests PREFIX.Suite.Case.
function(qel_add_memcheck name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DISCOVER;VARIABLE"
    "COMMAND;FLAGS;LABELS;ENVIRONMENT")
  if(QEL_SANITIZE OR QEL_TSAN)
    return()
  endif()
  list(APPEND arg_LABELS valgrind)
  if(NOT QEL_VALGRIND_PROGRAM)
    add_test(NAME ${name} COMMAND sh -c "echo 'SKIP: needs valgrind'; exit 77")
    set_tests_properties(${name} PROPERTIES LABELS "${arg_LABELS}" SKIP_RETURN_CODE 77)
  elseif(arg_DISCOVER)
    gtest_discover_tests(${arg_DISCOVER} TEST_PREFIX "${name}."
      PROPERTIES ENVIRONMENT "${arg_VARIABLE}=${CMAKE_BINARY_DIR}/memcheck"
        LABELS "${arg_LABELS}" DISCOVERY_TIMEOUT 30)
  else()
    add_test(NAME ${name} COMMAND ${CMAKE_BINARY_DIR}/memcheck ${arg_FLAGS} ${arg_COMMAND})
    set_tests_properties(${name} PROPERTIES LABELS "${arg_LABELS}")
    if(arg_ENVIRONMENT)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
    endif()
  endif()
endfunction()

# qel_add_script_cases(prefix script ARGS arg... [PROPERTIES property value...])
#
# A Python script whose `script list` names its cases, one a line: each case
# is the test prefix.case, running `script case args...`, and skips with
# status 77. A change to the script lists its cases anew.
function(qel_add_script_cases prefix script)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ARGS;PROPERTIES")
  execute_process(COMMAND ${Python3_EXECUTABLE} ${script} list
    OUTPUT_VARIABLE cases OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "${script} list: ${listed}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  string(REPLACE "\n" ";" cases "${cases}")
  foreach(case IN LISTS cases)
    add_test(NAME ${prefix}.${case} COMMAND ${Python3_EXECUTABLE} ${script} ${case} ${arg_ARGS})
    set_tests_properties(${prefix}.${case} PROPERTIES SKIP_RETURN_CODE 77 ${arg_PROPERTIES})
  endforeach()
endfunction()

# What tests share that is not a stand-in (tests/support/), with the throw
# sites of src/ listed at build time for throw_sites.h and ifshow's block as
# a C header for the programs that print or expect it.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QEL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(GLOB qel_product_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp
  ${PROJECT_SOURCE_DIR}/src/*.h)
add_custom_command(OUTPUT ${QEL_GENERATED_DIR}/throw_sites_product.h
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/throw_sites.py
    ${QEL_GENERATED_DIR}/throw_sites_product.h product_sites ${qel_product_sources}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/throw_sites.py ${qel_product_sources}
  COMMENT "Listing the throw sites of src/")
set(qel_block ${PROJECT_SOURCE_DIR}/tests/support/ifshow_block.py)
add_custom_command(OUTPUT ${QEL_GENERATED_DIR}/ifshow_block.h
  COMMAND Python3::Interpreter ${qel_block} header ${QEL_GENERATED_DIR}/ifshow_block.h
  DEPENDS ${qel_block} COMMENT "Writing ifshow's block as a C header")
add_custom_target(qel_generated DEPENDS ${QEL_GENERATED_DIR}/throw_sites_product.h
  ${QEL_GENERATED_DIR}/ifshow_block.h)
add_library(qel_test_support INTERFACE)
target_include_directories(qel_test_support INTERFACE ${QEL_GENERATED_DIR}
  ${PROJECT_SOURCE_DIR}/tests/support)
add_dependencies(qel_test_support qel_generated)
