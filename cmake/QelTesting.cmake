# Test helpers shared by every folder under tests/.

include(GoogleTest)

# qel_add_gtest(name SOURCES src... [LIBS lib...] [PREFIX prefix] [LABELS label...]
#               [DEFINITIONS def...] [DEPENDS target...]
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
    "SOURCES;LIBS;LABELS;DEFINITIONS;DEPENDS;MEMCHECK_FLAGS")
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
  if(arg_LABELS)
    gtest_discover_tests(${name} TEST_PREFIX "${arg_PREFIX}" PROPERTIES LABELS "${arg_LABELS}")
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
if(NOT QEL_SANITIZE AND NOT QEL_TSAN AND NOT QEL_FUZZ)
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
#                  [LABELS label...])
#   one test: the command under memcheck; any error or leak is status 99.
# qel_add_memcheck(prefix DISCOVER gtest-target VARIABLE env-var [LABELS label...])
#   every case of a GoogleTest program that runs its own children under the
#   valgrind named by env-var, as tests PREFIX.Suite.Case.
function(qel_add_memcheck name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DISCOVER;VARIABLE"
    "COMMAND;FLAGS;LABELS")
  if(QEL_SANITIZE OR QEL_TSAN OR QEL_FUZZ)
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
  endif()
endfunction()

# qel_add_script_cases(prefix script [RUN word] [ARGS arg...] [PROPERTIES property value...]
#                      [SETUP word [SETUP_ARGS arg...] [SETUP_PROPERTIES property value...]])
#
# A Python script whose `script list` names its cases, one a line: each case
# is the test prefix.case, running `script [word] case args...`, and skips
# with status 77. A change to the script lists its cases anew. With SETUP,
# a case named group.name belongs to its group, whose setup runs once before
# the group's cases as the test prefix.word.group (`script word group
# setup-args...`, a fixture; it skips with status 77 as well).
function(qel_add_script_cases prefix script)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "RUN;SETUP"
    "ARGS;PROPERTIES;SETUP_ARGS;SETUP_PROPERTIES")
  execute_process(COMMAND ${Python3_EXECUTABLE} ${script} list
    OUTPUT_VARIABLE cases OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "${script} list: ${listed}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  string(REPLACE "\n" ";" cases "${cases}")
  set(groups "")
  foreach(case IN LISTS cases)
    set(test ${prefix}.${case})
    add_test(NAME ${test} COMMAND ${Python3_EXECUTABLE} ${script} ${arg_RUN} ${case} ${arg_ARGS})
    set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77 ${arg_PROPERTIES})
    if(NOT arg_SETUP)
      continue()
    endif()
    string(REGEX REPLACE "\\..*" "" group ${case})
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(setup ${prefix}.${arg_SETUP}.${group})
      add_test(NAME ${setup}
        COMMAND ${Python3_EXECUTABLE} ${script} ${arg_SETUP} ${group} ${arg_SETUP_ARGS})
      set_tests_properties(${setup} PROPERTIES SKIP_RETURN_CODE 77 ${arg_SETUP_PROPERTIES})
      set_property(TEST ${setup} APPEND PROPERTY FIXTURES_SETUP ${prefix}_${group})
    endif()
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED ${prefix}_${group})
  endforeach()
endfunction()

# qel_add_fuzzer(name library...)
#
# A libFuzzer target <name>.cpp of the calling folder, with its seed corpus in
# corpus/<name>/ there. In the QEL_FUZZ tree its test fuzz.<name> (label
# fuzz) runs it for QEL_FUZZ_SECONDS over a copy of the corpus, so that what
# it finds never lands in the tree. In every other build it is linked with
# replay_main.cpp instead, and its test fuzz_replay.<name> feeds it each seed
# once: a fixed crash stays fixed in the ordinary and sanitizer builds too.
set(QEL_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz test runs")
function(qel_add_fuzzer name)
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(QEL_FUZZ)
    set(target ${name})
    add_executable(${target} ${name}.cpp)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_test(NAME fuzz.${name}
      COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}> -DSEEDS=${seeds}
        -DWORK=${CMAKE_CURRENT_BINARY_DIR}/work/${name} -DSECONDS=${QEL_FUZZ_SECONDS}
        -P ${CMAKE_CURRENT_SOURCE_DIR}/run_fuzzer.cmake)
    math(EXPR timeout "${QEL_FUZZ_SECONDS} + 120")
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${timeout})
  else()
    set(target ${name}_replay)
    add_executable(${target} ${name}.cpp replay_main.cpp)
    add_test(NAME fuzz_replay.${name} COMMAND ${target} ${seeds})
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${ARGN} qel_warnings)
endfunction()

# qel_tree_programs(prefix tree)
#
# The programs of another build tree of this project (a static one, whose
# programs the VM runs and the package tests compare), as it wrote them to
# its file `programs`: sets prefix_bmcpoke and prefix_ifshow in the caller.
function(qel_tree_programs prefix tree)
  if(NOT EXISTS ${tree}/programs)
    message(FATAL_ERROR "${tree} holds no file `programs`: configure that tree first")
  endif()
  file(STRINGS ${tree}/programs lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([a-z]+)=(.+)$")
      set(${prefix}_${CMAKE_MATCH_1} ${CMAKE_MATCH_2} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()
