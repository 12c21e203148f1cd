# The version of the tree. Its release is the first line of VERSION (1.1.0,
# or 1.2.0~rc1 for a pre-release, which dpkg sorts below 1.2.0 and above
# 1.1.x); the release commit is the last one that changed that line (a commit
# that touches VERSION and leaves the line as it was is none). git only adds
# how far a build is past that commit: the fifth commit after it is
# 1.1.0+5.g<commit>, and the count grows with every commit on main, merges
# included, so each build sorts above every build of an earlier commit.
# Uncommitted changes add .dirty (above the clean build of that commit, below
# the next commit); an uncommitted new release line gives 1.3.0~dirty.g<commit>,
# below the 1.3.0 that its commit will build. A release line below one that
# VERSION held before, or below the newest release of pkg/changelog, is
# refused: versions never go back along main.
#
# The sources, in this order:
#   - a git clone whose top is this tree (git's repository variables are
#     dropped first: a tree is read by its own .git alone). A clone that git
#     cannot read names no package (see the last source); a shallow clone that lacks
#     the commits the count needs is refused, as a guess would sort wrongly.
#     Its untracked release-stamp is ignored, with a warning. A clone whose
#     history is not the tree's own (an imported tarball or archive, whose
#     stamps are committed; a history whose first commit brings the release
#     line) is taken for the tarball or archive it was made from, or refused;
#   - a release tarball (scripts/dist): its release-stamp holds the version,
#     the date and the commit, so that it builds without git;
#   - a plain `git archive`: its archive-stamp (export-subst) names the commit
#     and its date, but not the distance from the release, so the version is
#     1.1.0+0~archive.<date>.g<commit>: above the release, below every build
#     of a later commit that counts its distance;
#   - anything else (a copy without any of them, a clone that git cannot
#     read, with git's reason) builds and installs as 1.1.0+0~unknown, with a
#     warning, but the package target and scripts/dist refuse it.
# Tags play no part: a tag names a commit, VERSION the release.
#
# Sets QEL_VERSION (the upstream part of the package version),
# QEL_VERSION_BASE (its numeric part, for project()), QEL_DEB_REVISION (the
# Debian revision, 1 unless -DQEL_DEB_REVISION=2, 1~bpo12+1, ...),
# QEL_DEB_VERSION (both), QEL_DESCRIBE (the build's source, for the
# changelog), QEL_EPOCH (SOURCE_DATE_EPOCH if set, else the commit's time:
# every time stamp the packages hold), QEL_EPOCH_FROM (which of the two, in
# words) and QEL_TREE_STATE (what the package target checks is still so). A
# version not above the newest release of pkg/changelog is refused; the
# date's policy is the packages' (cmake/QelPackaging.cmake).
#
# `cmake -DQEL_SOURCE=DIR -P QelVersion.cmake` prints the stamp of DIR
# (version, epoch and commit as key=value lines, then the package version and
# the tree's state; `-P QelPackaging.cmake` checks the date first); with
# -DQEL_EXPECT=VERSION and -DQEL_EXPECT_STATE=STATE it only checks that DIR is
# still as configured (a build after a commit or an edit).

cmake_policy(VERSION 3.18)  # also in script mode
# A version or date that would make a package sort or date wrong stops the
# build of this tree; a project that vendors it makes no package of it and is
# only told.
if(CMAKE_SCRIPT_MODE_FILE OR CMAKE_SOURCE_DIR STREQUAL CMAKE_CURRENT_SOURCE_DIR)
  set(qel_refuse FATAL_ERROR)
else()
  set(qel_refuse WARNING)
endif()
# A refusal is one line (CMake wraps text that does not start with a blank);
# its text holds no semicolon, which CMake would take for a list's.
function(qel_stop)
  string(CONCAT text ${ARGN})
  message(${qel_refuse} " ${text}")
endfunction()
if(NOT QEL_SOURCE)
  get_filename_component(QEL_SOURCE ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
endif()
get_filename_component(QEL_SOURCE "${QEL_SOURCE}" REALPATH)
find_program(QEL_GIT git)
find_program(QEL_DPKG dpkg)
foreach(variable GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_OBJECT_DIRECTORY GIT_COMMON_DIR
    GIT_ALTERNATE_OBJECT_DIRECTORIES GIT_NAMESPACE GIT_CEILING_DIRECTORIES)
  unset(ENV{${variable}})
endforeach()

function(qel_git out)
  execute_process(COMMAND ${QEL_GIT} -C ${QEL_SOURCE} ${ARGN} RESULT_VARIABLE rc
    OUTPUT_VARIABLE value ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    string(REGEX REPLACE "[ \n]+" " " error "${error}")
    message(FATAL_ERROR " git ${command} in ${QEL_SOURCE} failed: ${error}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Whether dpkg sorts version a before b (false without dpkg: nothing to sort).
function(qel_below out a b)
  set(${out} FALSE PARENT_SCOPE)
  if(QEL_DPKG)
    execute_process(COMMAND ${QEL_DPKG} --compare-versions "${a}" lt "${b}" RESULT_VARIABLE rc)
    if(rc EQUAL 0)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# The release line of a VERSION file's text: its first line, without blanks.
function(qel_first_line out text)
  string(REGEX MATCH "^[^\n]*" line "${text}")
  string(STRIP "${line}" line)
  string(REPLACE ";" "," line "${line}")
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

# The release lines of VERSION in the given commits ("-" where it has none),
# read by one git.
function(qel_release_lines out)
  set(objects "")
  foreach(commit IN LISTS ARGN)
    list(APPEND objects ${commit}:VERSION)
  endforeach()
  execute_process(COMMAND printf "%s\\n" ${objects}
    COMMAND ${QEL_GIT} -C ${QEL_SOURCE} cat-file --batch
    OUTPUT_VARIABLE rest RESULT_VARIABLE rc ERROR_VARIABLE error)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR " git cat-file in ${QEL_SOURCE} failed: ${error}")
  endif()
  set(lines "")
  foreach(object IN LISTS objects)
    if(rest MATCHES "^[^\n]* missing\n")
      set(line -)
      string(LENGTH "${CMAKE_MATCH_0}" skip)
    elseif(rest MATCHES "^[0-9a-f]+ blob ([0-9]+)\n")
      string(LENGTH "${CMAKE_MATCH_0}" header)
      string(SUBSTRING "${rest}" ${header} ${CMAKE_MATCH_1} text)
      qel_first_line(line "${text}")
      math(EXPR skip "${header} + ${CMAKE_MATCH_1} + 1")
    else()
      message(FATAL_ERROR " git cat-file in ${QEL_SOURCE}: no VERSION for ${object}")
    endif()
    string(SUBSTRING "${rest}" ${skip} -1 rest)
    if(line STREQUAL "")
      set(line -)
    endif()
    list(APPEND lines "${line}")
  endforeach()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# One field of every entry of pkg/changelog, newest first, as
# dpkg-parsechangelog reads it (Version, Date, Timestamp: its seconds since
# 1970); none without dpkg-parsechangelog (dpkg-dev), whose hosts make no
# package.
function(qel_changelog_field out field)
  set(values "")
  find_program(QEL_DPKG_PARSECHANGELOG dpkg-parsechangelog)
  if(QEL_DPKG_PARSECHANGELOG AND EXISTS ${QEL_SOURCE}/pkg/changelog)
    execute_process(COMMAND ${QEL_DPKG_PARSECHANGELOG} -l ${QEL_SOURCE}/pkg/changelog
        --format rfc822 --all -S ${field}
      OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE error)
    if(NOT rc EQUAL 0)
      string(REGEX REPLACE "[ \n]+" " " error "${error}")
      message(FATAL_ERROR " dpkg-parsechangelog cannot read pkg/changelog: ${error}")
    endif()
    string(REGEX MATCHALL "[^\n]+" values "${text}")
  endif()
  set(${out} "${values}" PARENT_SCOPE)
endfunction()

# The stamp that script mode prints.
function(qel_print_stamp)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "version=${QEL_VERSION}\nepoch=${QEL_EPOCH}\n\
commit=${QEL_COMMIT}\ndebian=${QEL_DEB_VERSION}\nstate=${QEL_TREE_STATE}")
endfunction()

# seconds since 1970 as a UTC date in the given string(TIMESTAMP) format.
function(qel_format_epoch out epoch format)
  set(caller "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  string(TIMESTAMP value "${format}" UTC)
  if(caller STREQUAL "")
    unset(ENV{SOURCE_DATE_EPOCH})
  else()
    set(ENV{SOURCE_DATE_EPOCH} "${caller}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The key=value lines of a stamp file (release-stamp, archive-stamp) as qel_<key>.
macro(qel_read_stamp file)
  file(STRINGS ${file} qel_lines)
  foreach(key version epoch commit)
    set(qel_${key} "")
    foreach(line IN LISTS qel_lines)
      if(line MATCHES "^${key}=(.+)$")
        set(qel_${key} ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  # A tracked archive-stamp holds git's placeholders until `git archive` fills them in.
  if(NOT qel_commit MATCHES "^[0-9a-f]+$")
    set(qel_commit "")
  endif()
endmacro()

file(READ ${QEL_SOURCE}/VERSION qel_text)
qel_first_line(qel_release "${qel_text}")
set(qel_release_form "^([0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?)(~[a-z][a-z0-9.]*)?$")
if(NOT qel_release MATCHES "${qel_release_form}")
  message(FATAL_ERROR " VERSION holds \"${qel_release}\", not a release such as 1.1.0 or 1.2.0~rc1")
endif()
set(QEL_VERSION_BASE ${CMAKE_MATCH_1})
if(NOT QEL_DEB_REVISION)
  set(QEL_DEB_REVISION 1)
endif()
if(NOT QEL_DEB_REVISION MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  message(FATAL_ERROR " QEL_DEB_REVISION=${QEL_DEB_REVISION} is not a Debian revision such as 1, "
    "2, 1~bpo12+1 or 1+deb12u1 (it starts with a digit)")
endif()

# The newest entry of pkg/changelog: a release, below which no build sorts.
set(qel_changelog_top "")
if(EXISTS ${QEL_SOURCE}/pkg/changelog)
  file(STRINGS ${QEL_SOURCE}/pkg/changelog qel_entries REGEX "^[^ ]")
  foreach(line IN LISTS qel_entries)
    if(NOT qel_changelog_top AND line MATCHES "^[^ ]+ \\(([^)]+)\\)")
      set(qel_changelog_top ${CMAKE_MATCH_1})
    endif()
  endforeach()
endif()

set(qel_stamp ${QEL_SOURCE}/release-stamp)
set(qel_archive_stamp ${QEL_SOURCE}/archive-stamp)
set(QEL_COMMIT "")
set(QEL_TREE_STATE "")
set(qel_source unknown)
set(qel_problem "")
if(EXISTS ${QEL_SOURCE}/.git)
  if(NOT QEL_GIT)
    set(qel_problem "${QEL_SOURCE} is a git clone, but git is not installed to read it: install git")
  else()
    execute_process(COMMAND ${QEL_GIT} -C ${QEL_SOURCE} rev-parse --show-toplevel --verify HEAD
      OUTPUT_VARIABLE qel_git_top RESULT_VARIABLE rc ERROR_VARIABLE error
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX REPLACE "\n.*" "" qel_git_top "${qel_git_top}")
    if(NOT rc EQUAL 0)
      string(REGEX REPLACE "[ \n]+" " " error "${error}")
      set(qel_problem "${QEL_SOURCE} is a git clone that git cannot read: ${error}")
    else()
      get_filename_component(qel_git_top "${qel_git_top}" REALPATH)
      if(qel_git_top STREQUAL QEL_SOURCE)
        set(qel_source clone)
      else()
        set(qel_problem "${QEL_SOURCE} has a .git, but git reads it as part of ${qel_git_top}")
      endif()
    endif()
  endif()
  if(qel_source STREQUAL "clone" AND EXISTS ${qel_stamp})
    execute_process(COMMAND ${QEL_GIT} -C ${QEL_SOURCE} ls-files --error-unmatch release-stamp
      RESULT_VARIABLE untracked OUTPUT_QUIET ERROR_QUIET)
    if(untracked)
      message(WARNING "${qel_stamp} is not tracked in this clone: ignored, the version is git's")
    else()
      set(qel_source imported-tarball)
    endif()
  endif()
  if(qel_source STREQUAL "clone" AND EXISTS ${qel_archive_stamp})
    qel_read_stamp(${qel_archive_stamp})
    if(qel_commit)
      set(qel_source imported-archive)
    endif()
  endif()
elseif(EXISTS ${qel_stamp})
  set(qel_source tarball)
elseif(EXISTS ${qel_archive_stamp})
  qel_read_stamp(${qel_archive_stamp})
  if(qel_commit)
    set(qel_source archive)
  endif()
endif()
if(qel_source MATCHES "^imported-")
  message(WARNING "${QEL_SOURCE}: its committed stamp shows that its history is not the "
    "project's but that of an imported copy: the version is the copy's, not git's")
  string(REPLACE "imported-" "" qel_source ${qel_source})
endif()
if(qel_source STREQUAL "unknown" AND NOT qel_problem)
  string(CONCAT qel_problem "${QEL_SOURCE} has no git metadata, no release-stamp and no "
    "filled-in archive-stamp, so its commit is unknown")
endif()

if(qel_source STREQUAL "tarball")
  qel_read_stamp(${qel_stamp})
  string(REPLACE "." "\\." qel_pattern ${qel_release})
  if(NOT qel_commit MATCHES "^[0-9a-f]+$" OR NOT qel_epoch MATCHES "^[0-9]+$"
      OR NOT qel_version MATCHES "^${qel_pattern}(\\+[0-9]+\\.g[0-9a-f]+)?$")
    qel_stop("${qel_stamp} does not describe this tree's VERSION ${qel_release}: "
      "make the tarball again with scripts/dist")
  endif()
  set(QEL_VERSION ${qel_version})
  set(QEL_COMMIT ${qel_commit})
  set(qel_source_epoch ${qel_epoch})
  set(QEL_DESCRIBE "commit ${QEL_COMMIT}")
elseif(qel_source STREQUAL "archive")
  if(NOT qel_commit MATCHES "^[0-9a-f]+$" OR NOT qel_epoch MATCHES "^[0-9]+$")
    qel_stop("${qel_archive_stamp} holds no commit and date")
  endif()
  set(QEL_COMMIT ${qel_commit})
  set(qel_source_epoch ${qel_epoch})
  string(SUBSTRING ${QEL_COMMIT} 0 7 qel_short)
  qel_format_epoch(qel_stamp_date ${qel_epoch} "%Y%m%d%H%M%S")
  set(QEL_VERSION ${qel_release}+0~archive.${qel_stamp_date}.g${qel_short})
  string(CONCAT QEL_DESCRIBE "a git archive of commit ${QEL_COMMIT},\n    without the history "
    "that counts its distance from ${qel_release}")
  if(NOT QEL_EXPECT)
    message(WARNING "${QEL_SOURCE} is a git archive of commit ${QEL_COMMIT}, without history: "
      "the version is ${QEL_VERSION} (below every later commit's build); build a clone or the "
      "release tarball (scripts/dist) for the real version")
  endif()
elseif(qel_source STREQUAL "clone")
  qel_git(QEL_COMMIT rev-parse HEAD)
  string(SUBSTRING ${QEL_COMMIT} 0 7 qel_short)
  qel_git(qel_source_epoch log -1 --format=%ct HEAD)
  qel_git(qel_changes --no-optional-locks status --porcelain --untracked-files=no)
  qel_git(qel_release_changed --no-optional-locks status --porcelain -- VERSION)
  set(qel_changes "${qel_changes}${qel_release_changed}")
  set(QEL_TREE_STATE ${QEL_COMMIT})
  set(qel_count 0)
  if(qel_changes)
    qel_git(qel_diff diff --binary --no-ext-diff --no-textconv HEAD)
    string(SHA256 qel_diff "${qel_changes}${qel_diff}")
    set(QEL_TREE_STATE ${QEL_COMMIT}+${qel_diff})
  endif()
  # The commits that touched VERSION, newest first, and its line in each: the
  # release commit is the oldest of those that follow one with another line.
  qel_git(qel_touching log --topo-order --format=%H -- VERSION)
  string(REGEX MATCHALL "[0-9a-f]+" qel_touching "${qel_touching}")
  qel_release_lines(qel_lines HEAD ${qel_touching})
  list(POP_FRONT qel_lines qel_head_line)
  set(qel_release_commit "")
  set(qel_history "")
  foreach(commit IN LISTS qel_touching)
    list(POP_FRONT qel_lines line)
    if(NOT qel_history AND line STREQUAL qel_head_line)
      set(qel_release_commit ${commit})
    elseif(NOT line STREQUAL "-")
      list(APPEND qel_history "${line}|${commit}")
    endif()
  endforeach()
  if(NOT qel_release STREQUAL qel_head_line)
    # A release line not committed yet sorts below the release its commit
    # builds, and is a change even while git does not track VERSION.
    set(QEL_VERSION ${qel_release}~dirty.g${qel_short})
    if(qel_release_commit)
      list(APPEND qel_history "${qel_head_line}|${qel_release_commit}")
    endif()
  elseif(NOT qel_release_commit)
    qel_stop("${QEL_SOURCE}: git finds no commit that set VERSION's line ${qel_release}")
  else()
    qel_git(qel_range rev-list ${qel_release_commit}..HEAD)
    string(REGEX MATCHALL "[0-9a-f]+" qel_range "${qel_range}")
    list(LENGTH qel_range qel_count)
    # A shallow clone's boundary commits look like roots: the count, and even
    # which commit set the line, are only right when none of them is among
    # the commits counted or is the release commit. A release commit on the
    # boundary is known for one by the release's changelog entry, dated one
    # second before it (scripts/release): every build of that commit, the
    # release's own included, is dated after every entry.
    qel_git(qel_shallow_file rev-parse --git-path shallow)
    get_filename_component(qel_shallow_file ${qel_shallow_file} ABSOLUTE BASE_DIR ${QEL_SOURCE})
    set(qel_boundary "")
    if(EXISTS ${qel_shallow_file})
      file(STRINGS ${qel_shallow_file} qel_boundary)
    endif()
    set(qel_cut FALSE)
    foreach(commit IN LISTS qel_boundary)
      if(commit IN_LIST qel_range)
        set(qel_cut TRUE)
      endif()
    endforeach()
    if(qel_release_commit IN_LIST qel_boundary)
      set(qel_entry_epoch -1)
      qel_changelog_field(qel_entry_epochs Timestamp)
      if(qel_entry_epochs)
        list(GET qel_entry_epochs 0 qel_entry_epoch)
      endif()
      qel_git(qel_release_epoch log -1 --format=%ct ${qel_release_commit})
      math(EXPR qel_entry_epoch "${qel_entry_epoch} + 1")
      if(NOT qel_changelog_top MATCHES "^${qel_release}-[^-]+$"
          OR NOT qel_entry_epoch EQUAL qel_release_epoch)
        set(qel_cut TRUE)
      endif()
    else()
      qel_git(qel_parents rev-list --parents -n 1 ${qel_release_commit})
      if(NOT qel_parents MATCHES " ")
        qel_stop("${QEL_SOURCE}: its history does not lead to the release: VERSION's line "
          "${qel_release} comes with its first commit, as in a copy imported into a new "
          "repository: build a clone of the project or its release tarball (scripts/dist)")
      endif()
    endif()
    if(qel_cut)
      qel_stop("${QEL_SOURCE} is a shallow clone without the history its version counts: run "
        "`git fetch --unshallow` there, or build the release tarball (scripts/dist)")
    endif()
    if(qel_count EQUAL 0 AND NOT qel_changes)
      set(QEL_VERSION ${qel_release})
    else()
      set(QEL_VERSION ${qel_release}+${qel_count}.g${qel_short})
    endif()
    if(qel_changes)
      set(QEL_VERSION ${QEL_VERSION}.dirty)
    endif()
  endif()
  set(QEL_DESCRIBE "commit ${QEL_COMMIT}")
  if(qel_changes)
    set(QEL_DESCRIBE "${QEL_DESCRIBE}\n    with uncommitted changes")
    if(NOT QEL_EXPECT)
      message(WARNING "Uncommitted changes in ${QEL_SOURCE}: the version is ${QEL_VERSION}")
    endif()
  endif()
  # The line never goes down: not below any that VERSION held before.
  foreach(entry IN LISTS qel_history)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 line)
    list(GET entry 1 commit)
    if(line MATCHES "${qel_release_form}")
      qel_below(lowered "${qel_release}" "${line}")
      if(lowered)
        string(SUBSTRING ${commit} 0 7 commit)
        qel_stop("VERSION says ${qel_release}, below ${line}, which commit ${commit} set: a "
          "release line never goes down: raise VERSION above ${line}")
        break()
      endif()
    endif()
  endforeach()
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
      message(WARNING "Tag ${tag} is on this commit, but VERSION says ${qel_release}, the "
        "version is ${QEL_VERSION} (a release changes VERSION's line)")
    endif()
  endforeach()
else()
  # A tree whose commit is unknown still builds and installs (a build in a
  # root without git, of a folder shared with the host), but it names no
  # package and no tarball: the package target and scripts/dist refuse it.
  file(TIMESTAMP ${QEL_SOURCE}/VERSION qel_source_epoch "%s" UTC)
  set(QEL_VERSION ${qel_release}+0~unknown)
  set(QEL_DESCRIBE "a copy of unknown commit")
  if(CMAKE_SCRIPT_MODE_FILE)
    qel_stop(${qel_problem})
  else()
    message(WARNING "${qel_problem}: the version is ${QEL_VERSION}, which no package or "
      "tarball is made under")
  endif()
endif()
set(QEL_DEB_VERSION ${QEL_VERSION}-${QEL_DEB_REVISION})

if(QEL_EXPECT)
  if(NOT QEL_EXPECT STREQUAL QEL_VERSION)
    qel_stop("${QEL_SOURCE} is now ${QEL_VERSION}, but the build tree was configured "
      "for ${QEL_EXPECT}: configure it again")
  elseif(NOT "${QEL_EXPECT_STATE}" STREQUAL "${QEL_TREE_STATE}")
    qel_stop("${QEL_SOURCE} has changed since the build tree was configured for "
      "${QEL_EXPECT}: configure it again")
  endif()
  return()
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(QEL_EPOCH $ENV{SOURCE_DATE_EPOCH})
  set(QEL_EPOCH_FROM "SOURCE_DATE_EPOCH=${QEL_EPOCH}")
  if(NOT QEL_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR " SOURCE_DATE_EPOCH=${QEL_EPOCH} is not a number of seconds")
  endif()
else()
  set(QEL_EPOCH ${qel_source_epoch})
  set(QEL_EPOCH_FROM "the source's date")
endif()

# A backport of the release (1.2.0-1~bpo12+1) sorts below its entry, as
# Debian's do; apt takes no version that is not higher. A tree of unknown
# commit makes no package, so its version orders nothing.
if(NOT qel_source STREQUAL "unknown" AND qel_changelog_top
    AND NOT qel_changelog_top STREQUAL QEL_DEB_VERSION
    AND NOT QEL_DEB_VERSION MATCHES "^${qel_changelog_top}~")
  qel_below(qel_above "${qel_changelog_top}" "${QEL_DEB_VERSION}")
  if(QEL_DPKG AND NOT qel_above)
    qel_stop("The version ${QEL_DEB_VERSION} is not above ${qel_changelog_top}, the newest "
      "release in pkg/changelog: raise VERSION")
  endif()
endif()

# Printed by the script that was run: this one, or the packaging module's,
# which checks the date first.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  qel_print_stamp()
endif()
if(CMAKE_SCRIPT_MODE_FILE)
  return()
endif()
set(QEL_DEB_REVISION ${QEL_DEB_REVISION} CACHE STRING
  "Debian revision of the packages (2, 1~bpo12+1, 1+deb12u1)")
# A commit, a checkout, a new tag or a new release line changes the version:
# configure again. Edits do too, but only the package target sees them.
set(qel_inputs ${QEL_SOURCE}/VERSION ${qel_stamp} ${qel_archive_stamp})
if(qel_source STREQUAL "clone" AND EXISTS ${QEL_SOURCE}/.git)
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
