# The version of the tree. Its release is the one line of VERSION (1.1.0, or
# 1.2.0~rc1 for a pre-release, which dpkg sorts below 1.2.0 and above 1.1.x);
# a release is the commit that changes that line. git only adds how far a
# build is past that commit: the fifth commit after it is 1.1.0+5.g<commit>,
# and the count grows with every commit on main, merges included, so each
# build sorts above every build of an earlier commit. Uncommitted changes add
# .dirty (above the clean build of that commit, below the next commit).
#
# The sources, in this order:
#   - a release tarball (scripts/dist): its release-stamp holds the version,
#     the date and the commit, so that it builds without git;
#   - a git clone whose top is this tree; a shallow clone that lacks the
#     commits the count needs stops here, as a guess would sort wrongly;
#   - anything else (a plain `git archive`): the commit is unknown, so the
#     version is 1.1.0~archive, below every build that names its commit, and
#     the date is that of the files, which `git archive` sets to the commit's.
# Tags play no part: a tag names a commit, VERSION the release.
#
# Sets QEL_VERSION (the upstream part of the package version),
# QEL_VERSION_BASE (its numeric part, for project()), QEL_DESCRIBE (the
# build's source, for the changelog), QEL_EPOCH (SOURCE_DATE_EPOCH if set,
# else the commit's time: every time stamp the package holds) and QEL_DATE
# (QEL_EPOCH as the changelog writes it). A date that is not after every
# entry of pkg/changelog, or a version not above its newest, is refused.
#
# `cmake -DQEL_SOURCE=DIR -P Version.cmake` prints the stamp of DIR (version,
# epoch and commit as key=value lines); with -DQEL_EXPECT=VERSION it only
# checks that DIR still has that version (a build after a commit or an edit).

cmake_policy(VERSION 3.18)  # also in script mode
# A version or date that would make a package sort or date wrong stops the
# build of this tree; a project that vendors it makes no package of it and is
# only told.
if(CMAKE_SCRIPT_MODE_FILE OR CMAKE_SOURCE_DIR STREQUAL CMAKE_CURRENT_SOURCE_DIR)
  set(qel_refuse FATAL_ERROR)
else()
  set(qel_refuse WARNING)
endif()
if(NOT QEL_SOURCE)
  get_filename_component(QEL_SOURCE ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
endif()
get_filename_component(QEL_SOURCE "${QEL_SOURCE}" REALPATH)
find_program(QEL_GIT git)

function(qel_git out)
  execute_process(COMMAND ${QEL_GIT} -C ${QEL_SOURCE} ${ARGN} RESULT_VARIABLE rc
    OUTPUT_VARIABLE value ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ${ARGN}: ${error}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The seconds since 1970 of a changelog date ("Mon, 21 Dec 2026 02:00:00 +0000").
function(qel_changelog_epoch out date)
  set(day "([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+)")
  set(time "([0-9]+):([0-9]+):([0-9]+) ([+-])([0-9][0-9])([0-9][0-9])")
  if(NOT date MATCHES "${day} ${time}")
    message(FATAL_ERROR "pkg/changelog: no date in \"${date}\"")
  endif()
  set(d ${CMAKE_MATCH_1})
  set(y ${CMAKE_MATCH_3})
  math(EXPR seconds "${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}")
  math(EXPR offset "${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60")
  if(CMAKE_MATCH_7 STREQUAL "-")
    math(EXPR offset "0 - ${offset}")
  endif()
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND months ${CMAKE_MATCH_2} m)
  # Days since 1970 of a proleptic Gregorian date, with the year starting in
  # March so that the leap day comes last.
  if(m LESS 2)
    math(EXPR y "${y} - 1")
    math(EXPR m "${m} + 10")
  else()
    math(EXPR m "${m} - 2")
  endif()
  math(EXPR days
    "${y} * 365 + ${y} / 4 - ${y} / 100 + ${y} / 400 + (153 * ${m} + 2) / 5 + ${d} - 719469")
  math(EXPR epoch "${days} * 86400 + ${seconds} - ${offset}")
  set(${out} ${epoch} PARENT_SCOPE)
endfunction()

file(STRINGS ${QEL_SOURCE}/VERSION qel_release LIMIT_COUNT 1)
if(NOT qel_release MATCHES "^([0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?)(~[a-z][a-z0-9.]*)?$")
  message(FATAL_ERROR "VERSION holds \"${qel_release}\", not a release such as 1.1.0 or 1.2.0~rc1")
endif()
set(QEL_VERSION_BASE ${CMAKE_MATCH_1})
set(qel_stamp ${QEL_SOURCE}/release-stamp)
set(QEL_COMMIT "")
set(qel_git_top "")
if(QEL_GIT AND NOT EXISTS ${qel_stamp})
  # A tree unpacked inside another repository is not that repository's, and
  # one without a commit yet has no history to count.
  execute_process(COMMAND ${QEL_GIT} -C ${QEL_SOURCE} rev-parse --show-toplevel --verify HEAD
    OUTPUT_VARIABLE qel_git_top RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX REPLACE "\n.*" "" qel_git_top "${qel_git_top}")
  if(rc EQUAL 0)
    get_filename_component(qel_git_top "${qel_git_top}" REALPATH)
  else()
    set(qel_git_top "")
  endif()
endif()

if(EXISTS ${qel_stamp})
  file(STRINGS ${qel_stamp} qel_lines)
  foreach(key version epoch commit)
    set(qel_${key} "")
    foreach(line IN LISTS qel_lines)
      if(line MATCHES "^${key}=(.+)$")
        set(qel_${key} ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  string(REPLACE "." "\\." qel_pattern ${qel_release})
  if(NOT qel_commit MATCHES "^[0-9a-f]+$" OR NOT qel_epoch MATCHES "^[0-9]+$"
      OR NOT qel_version MATCHES "^${qel_pattern}(\\+[0-9]+\\.g[0-9a-f]+)?$")
    message(${qel_refuse} "${qel_stamp} does not describe this tree's VERSION ${qel_release}: "
      "make the tarball again with scripts/dist")
  endif()
  set(QEL_VERSION ${qel_version})
  set(QEL_COMMIT ${qel_commit})
  set(qel_source_epoch ${qel_epoch})
  set(QEL_DESCRIBE "commit ${QEL_COMMIT}")
elseif(qel_git_top STREQUAL QEL_SOURCE)
  qel_git(QEL_COMMIT rev-parse HEAD)
  string(SUBSTRING ${QEL_COMMIT} 0 7 qel_short)
  qel_git(qel_source_epoch log -1 --format=%ct HEAD)
  qel_git(qel_changes --no-optional-locks status --porcelain --untracked-files=no)
  qel_git(qel_release_changed --no-optional-locks status --porcelain -- VERSION)
  if(qel_release_changed)
    # A release line not committed yet starts its count here, and is a change
    # even while git does not track VERSION.
    set(qel_count 0)
    set(qel_changes "${qel_changes}${qel_release_changed}")
  else()
    qel_git(qel_release_commit log -1 --format=%H -- VERSION)
    qel_git(qel_range rev-list ${qel_release_commit}..HEAD)
    string(REGEX MATCHALL "[0-9a-f]+" qel_range "${qel_range}")
    list(LENGTH qel_range qel_count)
    # A shallow clone's boundary commits look like roots: the count, and even
    # which commit set VERSION, are only right when none of them is among the
    # commits counted or is the one that set VERSION.
    qel_git(qel_shallow_file rev-parse --git-path shallow)
    get_filename_component(qel_shallow_file ${qel_shallow_file} ABSOLUTE BASE_DIR ${QEL_SOURCE})
    if(EXISTS ${qel_shallow_file})
      file(STRINGS ${qel_shallow_file} qel_boundary)
      foreach(commit IN LISTS qel_boundary)
        if(commit IN_LIST qel_range OR commit STREQUAL qel_release_commit)
          message(${qel_refuse} "${QEL_SOURCE} is a shallow clone without the history its "
            "version counts: run `git fetch --unshallow` there, or build the release tarball "
            "(scripts/dist)")
          break()
        endif()
      endforeach()
    endif()
  endif()
  if(qel_count EQUAL 0 AND NOT qel_changes)
    set(QEL_VERSION ${qel_release})
  else()
    set(QEL_VERSION ${qel_release}+${qel_count}.g${qel_short})
  endif()
  set(QEL_DESCRIBE "commit ${QEL_COMMIT}")
  if(qel_changes)
    set(QEL_VERSION ${QEL_VERSION}.dirty)
    set(QEL_DESCRIBE "${QEL_DESCRIBE}\n    with uncommitted changes")
    if(NOT QEL_EXPECT)
      message(WARNING "Uncommitted changes in ${QEL_SOURCE}: the version is ${QEL_VERSION}")
    endif()
  endif()
  # A tag is taken for a release by people, not by this file: say when one
  # disagrees with VERSION rather than let it pass unseen.
  set(qel_tags "")
  if(NOT QEL_EXPECT)
    qel_git(qel_tags tag --points-at HEAD --list "v[0-9]*")
  endif()
  string(REGEX MATCHALL "[^\n]+" qel_tags "${qel_tags}")
  foreach(tag IN LISTS qel_tags)
    string(REGEX REPLACE "^v([^-]*)-?" "\\1~" tag_release ${tag})
    string(REGEX REPLACE "~$" "" tag_release ${tag_release})
    if(NOT tag_release STREQUAL qel_release OR NOT qel_count EQUAL 0)
      message(WARNING "Tag ${tag} is on this commit, but VERSION says ${qel_release}, set "
        "${qel_count} commits before: the version is ${QEL_VERSION} (a release changes VERSION)")
    endif()
  endforeach()
else()
  # git archive sets every file's time to the commit's; VERSION and the
  # changelog are what a later release changes.
  file(TIMESTAMP ${QEL_SOURCE}/VERSION qel_source_epoch "%s" UTC)
  if(EXISTS ${QEL_SOURCE}/pkg/changelog)
    file(TIMESTAMP ${QEL_SOURCE}/pkg/changelog qel_changelog_time "%s" UTC)
    if(qel_changelog_time GREATER qel_source_epoch)
      set(qel_source_epoch ${qel_changelog_time})
    endif()
  endif()
  set(QEL_VERSION ${qel_release}~archive)
  set(QEL_DESCRIBE
    "a source archive without git metadata or release stamp:\n    its commit is unknown")
  if(NOT QEL_GIT)
    set(qel_missing "git is not installed")
  elseif(EXISTS ${QEL_SOURCE}/.git)
    set(qel_missing "git does not read its .git (`git status` there says why)")
  else()
    set(qel_missing "no git metadata of its own")
  endif()
  if(NOT QEL_EXPECT)
    message(WARNING "${QEL_SOURCE}: ${qel_missing} and no release-stamp, so the commit is unknown: "
      "the version is ${QEL_VERSION} (below every build of a known commit) and the date that "
      "of the files; build a clone or the release tarball (scripts/dist) for the real version")
  endif()
endif()

if(QEL_EXPECT)
  if(NOT QEL_EXPECT STREQUAL QEL_VERSION)
    message(FATAL_ERROR "${QEL_SOURCE} is now ${QEL_VERSION}, but the build tree was configured "
      "for ${QEL_EXPECT}: configure it again")
  endif()
  return()
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(QEL_EPOCH $ENV{SOURCE_DATE_EPOCH})
  set(qel_epoch_from "SOURCE_DATE_EPOCH=${QEL_EPOCH}")
  if(NOT QEL_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH=${QEL_EPOCH} is not a number of seconds")
  endif()
else()
  set(QEL_EPOCH ${qel_source_epoch})
  set(qel_epoch_from "the source's date")
endif()
# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set.
set(qel_caller_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${QEL_EPOCH})
string(TIMESTAMP QEL_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP qel_day "%Y-%m-%d %H:%M:%S" UTC)
if(qel_caller_epoch STREQUAL "")
  unset(ENV{SOURCE_DATE_EPOCH})
endif()

# The build's changelog entry goes on top of pkg/changelog's: lintian rejects
# a top entry that is not newer, and apt a version that is not higher.
if(EXISTS ${QEL_SOURCE}/pkg/changelog)
  file(STRINGS ${QEL_SOURCE}/pkg/changelog qel_entries REGEX "^[^ ]|^ -- ")
  list(GET qel_entries 0 qel_top)
  foreach(line IN LISTS qel_entries)
    if(line MATCHES "^ -- .*>  (.*)$")
      qel_changelog_epoch(entry_epoch "${CMAKE_MATCH_1}")
      if(NOT QEL_EPOCH GREATER entry_epoch)
        message(${qel_refuse} "The date of this build, ${qel_day} UTC from ${qel_epoch_from}, is "
          "not after the entry \"${CMAKE_MATCH_1}\" in pkg/changelog: build with a later date")
        break()
      endif()
    endif()
  endforeach()
  find_program(QEL_DPKG dpkg)
  if(QEL_DPKG AND qel_top MATCHES "^[^ ]+ \\(([^)]+)-[^-)]+\\)")
    execute_process(COMMAND ${QEL_DPKG} --compare-versions ${QEL_VERSION} gt ${CMAKE_MATCH_1}
      RESULT_VARIABLE qel_above)
    if(NOT qel_above EQUAL 0)
      message(${qel_refuse} "The version ${QEL_VERSION} is not above ${CMAKE_MATCH_1}, the "
        "newest release in pkg/changelog: raise VERSION")
    endif()
  endif()
endif()

if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo
    "version=${QEL_VERSION}\nepoch=${QEL_EPOCH}\ncommit=${QEL_COMMIT}")
  return()
endif()
# A commit, a checkout, a new tag or a new release line changes the version:
# configure again. Edits do too, but only the package target sees them.
set(qel_inputs ${QEL_SOURCE}/VERSION ${qel_stamp})
if(qel_git_top STREQUAL QEL_SOURCE)
  qel_git(qel_git_dir rev-parse --absolute-git-dir)
  qel_git(qel_common_dir rev-parse --git-common-dir)
  get_filename_component(qel_common_dir ${qel_common_dir} ABSOLUTE BASE_DIR ${QEL_SOURCE})
  list(APPEND qel_inputs ${qel_git_dir}/HEAD ${qel_git_dir}/logs/HEAD
    ${qel_common_dir}/packed-refs ${qel_common_dir}/refs/tags)
endif()
foreach(file IN LISTS qel_inputs)
  if(EXISTS ${file})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  endif()
endforeach()
