# The Debian packages of a QEL_STATIC tree (qel_add_packages).
#
# The target `package` makes them: the tools, amd64 from a native tree and
# i386 from a QEL_M32 one, and beside it the development package and one
# runtime package per shared library. Static programs need nothing from the
# host, so one tools package per architecture installs on every Debian
# release listed below and depends on nothing; only the packages carry the
# Debian copyright file, changelog and lintian overrides
# (qel_install_package, cmake/QelInstall.cmake).

# qel_check_changelog_dates(epoch from commit)
#
# A build is dated after every entry of pkg/changelog (`from` says where its
# date `epoch` came from): lintian rejects a top entry that is not newer. A
# tree of unknown commit (no `commit`) makes no package, so its date orders
# nothing.
function(qel_check_changelog_dates epoch from commit)
  if(NOT commit)
    return()
  endif()
  qel_changelog_field(epochs Timestamp)
  qel_changelog_field(dates Date)
  foreach(entry IN ZIP_LISTS epochs dates)
    if(NOT epoch GREATER entry_0)
      qel_format_epoch(day ${epoch} "%Y-%m-%d %H:%M:%S")
      qel_stop("The date of this build, ${day} UTC from ${from}, is not after the entry "
        "\"${entry_1}\" in pkg/changelog: build with a later date")
      break()
    endif()
  endforeach()
endfunction()

# qel_add_deb(target file control [COMPONENTS component...] [DEPENDS file-or-target...])
#
# The target that makes the package `file` with the control file `control`:
# it checks first that the tree is still as configured (the same version, and
# no tracked file changed since; TREE_CHECK, the command), then pkg/make-deb
# installs the COMPONENTS (without any, the default one and `deb`), its
# entries dated EPOCH, its older builds removed. `package` depends on it;
# the package tests then build, compare and lint it with the others.
function(qel_add_deb target file control)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "COMPONENTS;DEPENDS")
  add_custom_target(${target}
    COMMAND ${qel_tree_check}
    COMMAND bash ${PROJECT_SOURCE_DIR}/pkg/make-deb ${PROJECT_BINARY_DIR} ${control}
      ${CMAKE_STRIP} ${qel_deb_epoch} ${file} ${arg_COMPONENTS}
    DEPENDS ${control} ${PROJECT_SOURCE_DIR}/pkg/make-deb ${PROJECT_SOURCE_DIR}/pkg/copyright
      ${arg_DEPENDS}
    VERBATIM)
  if(NOT target STREQUAL "package")
    add_dependencies(package ${target})
  endif()
endfunction()

# qel_add_packages(VERSION v DEB_VERSION v DEB_REVISION r TREE_STATE s COMMIT c
#                  EPOCH e EPOCH_FROM text DESCRIBE text BUILD_FLAGS bool)
#
# The packages of this tree's version (cmake/QelVersion.cmake), every time
# stamp in them EPOCH: the commit's (or the release stamp's), unless the
# builder set SOURCE_DATE_EPOCH at configure time (EPOCH_FROM says which);
# refused where that is not after pkg/changelog's entries. BUILD_FLAGS says whether
# the objects got Debian's build flags (cmake/QelBuildFlags.cmake); without
# them `package` refuses. Sets in the caller what the package tests need:
# QEL_DEB_NAME and QEL_DEV_DEB_NAME, the packages' names, and
# QEL_DEB_SUITES_<arch> and QEL_DEV_DEB_SUITES, the releases they are for,
# and QEL_HOST_DEB_SUITE, the build host's release.
function(qel_add_packages)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "VERSION;DEB_VERSION;DEB_REVISION;TREE_STATE;COMMIT;EPOCH;EPOCH_FROM;DESCRIBE;BUILD_FLAGS" "")
  qel_check_changelog_dates(${arg_EPOCH} "${arg_EPOCH_FROM}" "${arg_COMMIT}")
  set(QEL_DEB_VERSION ${arg_DEB_VERSION})
  set(QEL_DEB_NAME qel-host-tools)
  # The development package (below), for the releases whose C library and
  # libstdc++ are at least those of the build: the build host's release and
  # the later ones we know. A host whose release we do not know builds it for
  # that release alone; one that names none is taken for Debian 12.
  set(QEL_DEV_DEB_NAME libqel-host-dev)
  set(qel_releases bullseye bookworm trixie)
  set(QEL_HOST_DEB_SUITE bookworm)
  if(EXISTS /etc/os-release)
    file(STRINGS /etc/os-release qel_codename REGEX "^VERSION_CODENAME=")
    if(qel_codename MATCHES "^VERSION_CODENAME=\"?([a-z]+)")
      set(QEL_HOST_DEB_SUITE ${CMAKE_MATCH_1})
    endif()
  endif()
  list(FIND qel_releases ${QEL_HOST_DEB_SUITE} qel_at)
  if(qel_at EQUAL -1)
    set(QEL_DEV_DEB_SUITES ${QEL_HOST_DEB_SUITE})
  else()
    list(SUBLIST qel_releases ${qel_at} -1 QEL_DEV_DEB_SUITES)
  endif()
  # The releases each package is built for and tested on (Debian 13 has no
  # i386 release). The changelog names exactly these.
  set(QEL_DEB_SUITES_amd64 bullseye bookworm trixie)
  set(QEL_DEB_SUITES_i386 bullseye bookworm)
  foreach(name QEL_DEB_NAME QEL_DEV_DEB_NAME QEL_HOST_DEB_SUITE QEL_DEV_DEB_SUITES
      QEL_DEB_SUITES_amd64 QEL_DEB_SUITES_i386)
    set(${name} ${${name}} PARENT_SCOPE)
  endforeach()
  if(QEL_M32)
    set(QEL_DEB_ARCH i386)
  else()
    # Without dpkg there is no package to build, but the programs still are.
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE QEL_DEB_ARCH
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(qel_deb_epoch ${arg_EPOCH})
  set(qel_tree_check ${CMAKE_COMMAND} -DQEL_SOURCE=${PROJECT_SOURCE_DIR} -DQEL_EXPECT=${arg_VERSION}
    -DQEL_EXPECT_STATE=${arg_TREE_STATE} -DQEL_DEB_REVISION=${arg_DEB_REVISION}
    -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/QelVersion.cmake)

  # The changelog of a package, FOLDER/changelog.Debian.gz: the released
  # entries of pkg/changelog under an entry for this build, or, built from the
  # release commit, under that release's own entry (the newest, whose version
  # is the build's); the newest entry names the package's releases.
  set(qel_maintainer "qel host tools team <host-tools@qel.example>")
  file(READ ${PROJECT_SOURCE_DIR}/pkg/changelog qel_released)
  qel_changelog_field(qel_versions Version)
  list(POP_FRONT qel_versions qel_newest)
  if(NOT qel_newest STREQUAL QEL_DEB_VERSION)
    qel_format_epoch(qel_date ${arg_EPOCH} "%a, %d %b %Y %H:%M:%S +0000")
    string(CONCAT qel_released "${QEL_DEB_NAME} (${QEL_DEB_VERSION}) unstable; urgency=medium\n\n"
      "  * Built from ${arg_DESCRIBE}.\n\n"
      " -- ${qel_maintainer}  ${qel_date}\n\n${qel_released}")
  endif()
  set(qel_changelogs "")
  foreach(entry "pkg|${QEL_DEB_SUITES_${QEL_DEB_ARCH}}" "pkg/dev|${QEL_DEV_DEB_SUITES}")
    string(REPLACE "|" ";" entry "${entry}")
    list(POP_FRONT entry folder)
    set(folder ${PROJECT_BINARY_DIR}/${folder})
    list(JOIN entry " " suites)
    string(REGEX REPLACE "^([^ ]+ \\([^)]+\\)) [^;]+;" "\\1 ${suites};" changelog "${qel_released}")
    file(WRITE ${folder}/changelog.new "${changelog}")
    configure_file(${folder}/changelog.new ${folder}/changelog COPYONLY)
    qel_gzip(${folder}/changelog ${folder}/changelog.Debian.gz)
    list(APPEND qel_changelogs ${folder}/changelog.Debian.gz)
  endforeach()
  add_custom_target(qel_changelogs ALL DEPENDS ${qel_changelogs})
  set(qel_changelog ${PROJECT_BINARY_DIR}/pkg/changelog.Debian.gz)
  # Both architectures' development packages install side by side
  # (Multi-Arch: same): everything outside the multiarch library folder is
  # the same bytes in both, the changelog included, whose entry therefore
  # names the releases of both. The runtime packages share it.
  set(qel_dev_changelog ${PROJECT_BINARY_DIR}/pkg/dev/changelog.Debian.gz)
  qel_install_package(${QEL_DEB_NAME} deb CHANGELOG ${qel_changelog}
    LINTIAN ${PROJECT_SOURCE_DIR}/pkg/lintian-overrides)

  # Only static programs are packaged: the dynamic ones would tie the package
  # to the C library of the build host's release.
  if(NOT QEL_STATIC OR NOT arg_BUILD_FLAGS OR QEL_SANITIZE OR QEL_TSAN OR NOT QEL_DEB_ARCH)
    add_custom_target(package
      COMMAND ${CMAKE_COMMAND} -E echo "The Debian package is made in a tree configured with"
        "-DQEL_STATIC=ON (and without the sanitizers), on a host with dpkg-dev."
      COMMAND ${CMAKE_COMMAND} -E false VERBATIM)
    return()
  endif()

  set(QEL_DEB_DESCRIPTION " Two small diagnostic programs for Linux server hosts.
 .
 bmcpoke sends one raw IPMI request to the host's baseboard management
 controller through the kernel IPMI driver and prints the response bytes,
 optionally with the time the exchange took.
 .
 ifshow lists the host's network interfaces that carry an IPv4 address,
 with index, name, address, MAC address, netmask, loopback and up state.")
  configure_file(${PROJECT_SOURCE_DIR}/pkg/control.in ${PROJECT_BINARY_DIR}/pkg/control @ONLY)
  qel_add_deb(package ${PROJECT_BINARY_DIR}/${QEL_DEB_NAME}_${QEL_DEB_VERSION}_${QEL_DEB_ARCH}.deb
    ${PROJECT_BINARY_DIR}/pkg/control
    DEPENDS bmcpoke ifshow qel_manpages qel_changelogs ${PROJECT_SOURCE_DIR}/pkg/lintian-overrides)

  # The development package: the archives, headers, CMake package and
  # pkg-config files of the install component `dev`, and the example.
  #
  # What a library user must know (classes, throws, threads, close-on-exec, the
  # 32-bit definitions) is the README's section "Using the libraries": it goes
  # into the package as libraries.md, cut from the README so that the two never
  # differ.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
  file(READ ${PROJECT_SOURCE_DIR}/README.md qel_readme)
  string(FIND "${qel_readme}" "\n## Using the libraries\n" qel_at)
  if(qel_at EQUAL -1)
    message(FATAL_ERROR "README.md has no section \"Using the libraries\"")
  endif()
  math(EXPR qel_at "${qel_at} + 1")
  string(SUBSTRING "${qel_readme}" ${qel_at} -1 qel_libraries)
  string(FIND "${qel_libraries}" "\n## " qel_end)
  if(NOT qel_end EQUAL -1)
    math(EXPR qel_end "${qel_end} + 1")
    string(SUBSTRING "${qel_libraries}" 0 ${qel_end} qel_libraries)
  endif()
  # A file of its own: the section's heading is its title.
  string(SUBSTRING "${qel_libraries}" 1 -1 qel_libraries)
  file(WRITE ${PROJECT_BINARY_DIR}/pkg/dev/libraries.new "${qel_libraries}")
  configure_file(${PROJECT_BINARY_DIR}/pkg/dev/libraries.new ${PROJECT_BINARY_DIR}/pkg/dev/libraries.md
    COPYONLY)
  set(qel_examples ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
    ${PROJECT_SOURCE_DIR}/examples/qel-host-info.cpp)
  qel_install_package(${QEL_DEV_DEB_NAME} dev-deb CHANGELOG ${qel_dev_changelog}
    DOCS ${PROJECT_BINARY_DIR}/pkg/dev/libraries.md EXAMPLES ${qel_examples})

  # An archive is tied to the C library and the C++ library of the compiler
  # that built it: it may call symbols that no older one has (on i386 the
  # 64-bit time_t functions of glibc 2.34 and later). The package depends on
  # at least those of this build, so that apt refuses it where they are older
  # (Debian 11) rather than the consumer's link failing there.
  set(qel_m32 "")
  if(QEL_M32)
    set(qel_m32 -m32)
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/pkg/dev/versions.h "#include <cstddef>\n")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${qel_m32} -dM -E -x c++ -
    INPUT_FILE ${PROJECT_BINARY_DIR}/pkg/dev/versions.h OUTPUT_VARIABLE qel_macros
    RESULT_VARIABLE got)
  foreach(macro __GLIBC__ __GLIBC_MINOR__ _GLIBCXX_RELEASE)
    if(NOT got EQUAL 0 OR NOT qel_macros MATCHES "#define ${macro} ([0-9]+)\n")
      # Another C or C++ library: `package` still makes the tools package.
      message(WARNING "${CMAKE_CXX_COMPILER} defines no ${macro}: no development package, "
        "whose dependencies name the versions of the GNU C and C++ libraries")
      return()
    endif()
    set(qel_${macro} ${CMAKE_MATCH_1})
  endforeach()
  set(QEL_DEV_DEB_DEPENDS "libc6-dev (>= ${qel___GLIBC__}.${qel___GLIBC_MINOR__})")
  string(APPEND QEL_DEV_DEB_DEPENDS ", libstdc++6 (>= ${qel__GLIBCXX_RELEASE})")
  if(QEL_SHARED)
    foreach(name smbios ipmi ip)
      string(APPEND QEL_DEV_DEB_DEPENDS ", libqel${name}${QEL_SOVERSION} (= ${QEL_DEB_VERSION})")
    endforeach()
  endif()
  set(QEL_DEV_DEB_DESCRIPTION " Libraries and headers for programs that want the host's BMC
 identity, its firmware tables and its network interfaces without running
 ipmitool, dmidecode or ip and parsing their text: raw IPMI requests to the
 BMC through the kernel driver and the BMC's identity (qel-ipmi), the SMBIOS
 structure table of the firmware (qel-smbios), and the interface inventory
 with IPv4 and IPv6 addresses (qel-ip).
 .
 They come with a CMake package, find_package(Qel CONFIG) with the targets
 qel::ipmi, qel::smbios and qel::ip, and pkg-config files, which link the
 shared libraries (QEL_USE_STATIC_LIBS and pkg-config --static: the static
 archives, also in this package). The example in the documentation folder
 uses all three.")
  configure_file(${PROJECT_SOURCE_DIR}/pkg/dev-control.in ${PROJECT_BINARY_DIR}/pkg/dev/control @ONLY)
  qel_add_deb(qel_package_dev
    ${PROJECT_BINARY_DIR}/${QEL_DEV_DEB_NAME}_${QEL_DEB_VERSION}_${QEL_DEB_ARCH}.deb
    ${PROJECT_BINARY_DIR}/pkg/dev/control COMPONENTS dev dev-deb
    DEPENDS ${QEL_LIBRARIES} qel_changelogs ${QEL_PUBLIC_HEADERS}
      ${PROJECT_BINARY_DIR}/pkg/dev/libraries.md ${qel_examples})

  # The runtime packages of the shared libraries, one per library and named
  # after its SONAME (libqelipmi1 holds libqelipmi.so.1), so that a later
  # incompatible ABI comes as new packages that install beside these. Each
  # holds the library and its SONAME link, the shlibs file that gives a
  # program built against it its dependency, and the ldconfig trigger. The
  # development package adds the links for the linker and depends on them at
  # its own version. Like the archives, they need at least the C library and
  # libstdc++ of the build.
  if(NOT QEL_SHARED)
    return()
  endif()
  set(QEL_LIB_DEB_DEPENDS "libc6 (>= ${qel___GLIBC__}.${qel___GLIBC_MINOR__})")
  string(APPEND QEL_LIB_DEB_DEPENDS ", libstdc++6 (>= ${qel__GLIBCXX_RELEASE}), libgcc-s1")
  foreach(entry "smbios|the SMBIOS structure table of the firmware"
      "ipmi|raw IPMI requests and the BMC's identity"
      "ip|the network interface inventory")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 what)
    set(library qel${name}_shared)
    set(qel_lib_deb libqel${name}${QEL_SOVERSION})
    set(qel_lib_summary "qel host library for ${what}")
    set(QEL_LIB_DEB_DESCRIPTION " The shared library libqel${name}.so.${QEL_SOVERSION} of the qel host libraries:
 ${what}.
 Programs built against the development package, libqel-host-dev, load it.")
    set(qel_lib_dir ${PROJECT_BINARY_DIR}/pkg/${qel_lib_deb})
    configure_file(${PROJECT_SOURCE_DIR}/pkg/lib-control.in ${qel_lib_dir}/control @ONLY)
    file(WRITE ${qel_lib_dir}/shlibs.new
      "libqel${name} ${QEL_SOVERSION} ${qel_lib_deb} (>= ${arg_VERSION})\n")
    configure_file(${qel_lib_dir}/shlibs.new ${qel_lib_dir}/shlibs COPYONLY)
    file(WRITE ${qel_lib_dir}/triggers "activate-noawait ldconfig\n")
    qel_install_package(${qel_lib_deb} deb-${qel_lib_deb} CHANGELOG ${qel_dev_changelog}
      LIBRARY ${library})
    qel_add_deb(qel_package_${qel_lib_deb}
      ${PROJECT_BINARY_DIR}/${qel_lib_deb}_${QEL_DEB_VERSION}_${QEL_DEB_ARCH}.deb
      ${qel_lib_dir}/control COMPONENTS deb-${qel_lib_deb}
      DEPENDS ${library} ${qel_lib_dir}/shlibs qel_changelogs)
  endforeach()
endfunction()

# `cmake -DQEL_SOURCE=DIR -P QelPackaging.cmake`: the stamp of DIR, as
# QelVersion.cmake prints it, once its date is checked too (scripts/dist and
# scripts/release).
if(CMAKE_SCRIPT_MODE_FILE)
  include(${CMAKE_CURRENT_LIST_DIR}/QelVersion.cmake)
  qel_check_changelog_dates(${QEL_EPOCH} "${QEL_EPOCH_FROM}" "${QEL_COMMIT}")
  qel_print_stamp()
endif()
