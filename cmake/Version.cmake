# The version of the tree, from `git describe` against the release tags
# (`v1.1.0`): the tag itself gives 1.1.0, the fifth commit after it
# 1.1.0+5.g<commit>, which dpkg sorts above the tag and below the sixth.
# A clone without a reachable tag gives 0.0.0+<commits>.g<commit>, below
# every release and still rising with each commit; a tree without git
# metadata gives 0.0.0. Sets QEL_VERSION (the upstream part of the package
# version), QEL_VERSION_BASE (the numeric part, for project()), QEL_DESCRIBE
# (for the changelog) and QEL_COMMIT_EPOCH (the commit's time, the default
# time stamp of everything the package holds).
#
# `cmake -DQEL_SOURCE=DIR -P Version.cmake` prints the version of DIR.

if(NOT QEL_SOURCE)
  get_filename_component(QEL_SOURCE ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
endif()
find_program(QEL_GIT git)

function(qel_git out)
  set(value "")
  if(QEL_GIT)
    execute_process(COMMAND ${QEL_GIT} -C ${QEL_SOURCE} ${ARGN} RESULT_VARIABLE rc
      OUTPUT_VARIABLE value ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      set(value "")
    endif()
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

qel_git(qel_describe describe --tags --match "v[0-9]*" --long --abbrev=7 HEAD)
qel_git(qel_commit rev-parse --short=7 HEAD)
qel_git(QEL_COMMIT_EPOCH log -1 --format=%ct HEAD)
if(qel_describe MATCHES "^v([0-9]+(\\.[0-9]+)*)-([0-9]+)-g([0-9a-f]+)$")
  set(QEL_VERSION_BASE ${CMAKE_MATCH_1})
  if(CMAKE_MATCH_3 EQUAL 0)
    set(QEL_VERSION ${CMAKE_MATCH_1})
  else()
    set(QEL_VERSION ${CMAKE_MATCH_1}+${CMAKE_MATCH_3}.g${CMAKE_MATCH_4})
  endif()
  set(QEL_DESCRIBE "${qel_describe}")
elseif(qel_commit)
  qel_git(qel_count rev-list --count HEAD)
  set(QEL_VERSION_BASE 0.0.0)
  set(QEL_VERSION 0.0.0+${qel_count}.g${qel_commit})
  set(QEL_DESCRIBE "commit ${qel_commit}, no release tag reachable")
else()
  set(QEL_VERSION_BASE 0.0.0)
  set(QEL_VERSION 0.0.0)
  set(QEL_DESCRIBE "a tree without git metadata")
  set(QEL_COMMIT_EPOCH 0)
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    message(WARNING "No git metadata in ${QEL_SOURCE}: the version is 0.0.0")
  endif()
endif()

if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${QEL_VERSION}")
elseif(qel_commit)
  # A commit, a checkout or a new tag changes the version: configure again.
  qel_git(qel_git_dir rev-parse --absolute-git-dir)
  qel_git(qel_common_dir rev-parse --path-format=absolute --git-common-dir)
  foreach(file ${qel_git_dir}/HEAD ${qel_git_dir}/logs/HEAD ${qel_common_dir}/packed-refs
      ${qel_common_dir}/refs/tags)
    if(EXISTS ${file})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    endif()
  endforeach()
endif()
