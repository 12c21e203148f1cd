# Installation and the Debian package.
#
# `cmake --install` puts bmcpoke in sbin, ifshow in bin and their manual
# pages, gzip-compressed, in share/man/man8 and man1; the libraries only with
# `--component dev` (cmake/QelInstall.cmake). The target `package` of a QEL_STATIC
# tree makes one .deb, amd64 from a native tree and i386 from a QEL_M32 one.
# Static programs need nothing from the host, so one package per
# architecture installs on every Debian release listed below and depends on
# nothing; only the package carries the Debian copyright file, changelog and
# lintian overrides.

find_program(QEL_GZIP gzip REQUIRED)

# Debian wants manual pages and changelogs compressed with -9n: the best
# ratio, and no name or time stamp, so that rebuilds give the same bytes.
function(qel_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${QEL_GZIP} -9n -c ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endfunction()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man ${PROJECT_BINARY_DIR}/pkg)
set(qel_compressed "")
foreach(page bmcpoke.8 ifshow.1)
  string(REGEX REPLACE ".*\\." "" section ${page})
  qel_gzip(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page}.gz)
  list(APPEND qel_compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

set(QEL_DEB_NAME qel-host-tools)
# The development package (below), for the releases whose C library and
# libstdc++ are at least those of the build.
set(QEL_DEV_DEB_NAME libqel-host-dev)
set(QEL_DEV_DEB_SUITES bookworm trixie)
if(QEL_M32)
  set(QEL_DEB_ARCH i386)
else()
  # Without dpkg there is no package to build, but the programs still are.
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE QEL_DEB_ARCH
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
# The releases each package is built for and tested on (Debian 13 has no
# i386 release). The changelog names exactly these.
set(QEL_DEB_SUITES_amd64 bullseye bookworm trixie)
set(QEL_DEB_SUITES_i386 bullseye bookworm)
set(QEL_DEB_FILE ${PROJECT_BINARY_DIR}/${QEL_DEB_NAME}_${QEL_DEB_VERSION}_${QEL_DEB_ARCH}.deb)

# Every time stamp in every package is the commit's (or the release stamp's),
# unless the builder sets SOURCE_DATE_EPOCH at configure time: pkg/make-deb
# dates every entry by it, whatever the files' own times.
set(QEL_DEB_EPOCH ${QEL_EPOCH})

# The changelog of a package, FOLDER/changelog.Debian.gz: the released entries
# of pkg/changelog under an entry for this build, or, built from the release
# commit, under that release's own entry; the newest entry names the package's
# releases.
set(qel_maintainer "qel host tools team <host-tools@qel.example>")
file(READ ${PROJECT_SOURCE_DIR}/pkg/changelog qel_released)
if(NOT QEL_CHANGELOG_OWN)
  string(CONCAT qel_released "${QEL_DEB_NAME} (${QEL_DEB_VERSION}) unstable; urgency=medium\n\n"
    "  * Built from ${QEL_DESCRIBE}.\n\n"
    " -- ${qel_maintainer}  ${QEL_DATE}\n\n${qel_released}")
endif()
function(qel_package_changelog folder)
  list(JOIN ARGN " " suites)
  string(REGEX REPLACE "^([^ ]+ \\([^)]+\\)) [^;]+;" "\\1 ${suites};" changelog "${qel_released}")
  file(WRITE ${folder}/changelog.new "${changelog}")
  configure_file(${folder}/changelog.new ${folder}/changelog COPYONLY)
  qel_gzip(${folder}/changelog ${folder}/changelog.Debian.gz)
endfunction()
qel_package_changelog(${PROJECT_BINARY_DIR}/pkg ${QEL_DEB_SUITES_${QEL_DEB_ARCH}})
add_custom_target(qel_compressed ALL
  DEPENDS ${qel_compressed} ${PROJECT_BINARY_DIR}/pkg/changelog.Debian.gz)

# What every package target runs first: the tree is still as configured
# (the same version, and no tracked file changed since). A package of this
# tree is made by pkg/make-deb (its entries dated QEL_DEB_EPOCH, its older
# builds removed), with its changelog from qel_package_changelog, by a target
# that runs this check first and that `package` depends on; the package
# tests then build, compare and lint it with the others.
set(qel_check_tree ${CMAKE_COMMAND} -DQEL_SOURCE=${PROJECT_SOURCE_DIR} -DQEL_EXPECT=${QEL_VERSION}
  -DQEL_EXPECT_STATE=${QEL_TREE_STATE} -DQEL_DEB_REVISION=${QEL_DEB_REVISION}
  -P ${PROJECT_SOURCE_DIR}/cmake/Version.cmake)

# The package's own files, installed only with `--component deb`.
set(qel_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QEL_DEB_NAME})
install(FILES ${PROJECT_SOURCE_DIR}/pkg/copyright ${PROJECT_BINARY_DIR}/pkg/changelog.Debian.gz
  DESTINATION ${qel_docdir} COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/pkg/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${QEL_DEB_NAME}
  COMPONENT deb EXCLUDE_FROM_ALL)

# Only static programs are packaged: the dynamic ones would tie the package
# to the C library of the build host's release.
if(NOT QEL_STATIC OR NOT QEL_DPKG_FLAGS OR QEL_SANITIZE OR QEL_TSAN OR NOT QEL_DEB_ARCH)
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
add_custom_target(package
  COMMAND ${qel_check_tree}
  COMMAND bash ${PROJECT_SOURCE_DIR}/pkg/make-deb ${PROJECT_BINARY_DIR}
    ${PROJECT_BINARY_DIR}/pkg/control ${CMAKE_STRIP} ${QEL_DEB_EPOCH} ${QEL_DEB_FILE}
  DEPENDS bmcpoke ifshow qel_compressed ${PROJECT_BINARY_DIR}/pkg/control
    ${PROJECT_SOURCE_DIR}/pkg/make-deb ${PROJECT_SOURCE_DIR}/pkg/copyright
    ${PROJECT_SOURCE_DIR}/pkg/lintian-overrides
  VERBATIM)

# The development package: the archives, headers, CMake package and
# pkg-config files of the install component `dev` (cmake/QelInstall.cmake),
# and the example. Both architectures' packages install side by side
# (Multi-Arch: same): everything outside the multiarch library folder is the
# same bytes in both, the changelog included, whose entry therefore names the
# releases of both.
set(QEL_DEV_DEB_FILE ${PROJECT_BINARY_DIR}/${QEL_DEV_DEB_NAME}_${QEL_DEB_VERSION}_${QEL_DEB_ARCH}.deb)
qel_package_changelog(${PROJECT_BINARY_DIR}/pkg/dev ${QEL_DEV_DEB_SUITES})
set(qel_dev_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QEL_DEV_DEB_NAME})
install(FILES ${PROJECT_SOURCE_DIR}/pkg/copyright ${PROJECT_BINARY_DIR}/pkg/dev/changelog.Debian.gz
  DESTINATION ${qel_dev_docdir} COMPONENT dev-deb EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
  ${PROJECT_SOURCE_DIR}/examples/qel-host-info.cpp
  DESTINATION ${qel_dev_docdir}/examples COMPONENT dev-deb EXCLUDE_FROM_ALL)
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
install(FILES ${PROJECT_BINARY_DIR}/pkg/dev/libraries.md
  DESTINATION ${qel_dev_docdir} COMPONENT dev-deb EXCLUDE_FROM_ALL)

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
add_custom_target(qel_package_dev
  COMMAND ${qel_check_tree}
  COMMAND bash ${PROJECT_SOURCE_DIR}/pkg/make-deb ${PROJECT_BINARY_DIR}
    ${PROJECT_BINARY_DIR}/pkg/dev/control ${CMAKE_STRIP} ${QEL_DEB_EPOCH} ${QEL_DEV_DEB_FILE}
    dev dev-deb
  DEPENDS ${QEL_LIBRARIES} qel_compressed ${PROJECT_BINARY_DIR}/pkg/dev/control
    ${PROJECT_BINARY_DIR}/pkg/dev/changelog.Debian.gz ${PROJECT_SOURCE_DIR}/pkg/make-deb
    ${PROJECT_SOURCE_DIR}/pkg/copyright ${QEL_PUBLIC_HEADERS} ${PROJECT_BINARY_DIR}/pkg/dev/libraries.md
    ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/qel-host-info.cpp
  VERBATIM)
add_dependencies(package qel_package_dev)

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
    "libqel${name} ${QEL_SOVERSION} ${qel_lib_deb} (>= ${QEL_VERSION})\n")
  configure_file(${qel_lib_dir}/shlibs.new ${qel_lib_dir}/shlibs COPYONLY)
  file(WRITE ${qel_lib_dir}/triggers "activate-noawait ldconfig\n")
  set(component deb-${qel_lib_deb})
  # Installed, not copied: the build tree's run path goes.
  install(TARGETS ${library} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component}
    NAMELINK_SKIP EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/pkg/copyright ${PROJECT_BINARY_DIR}/pkg/dev/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${qel_lib_deb} COMPONENT ${component}
    EXCLUDE_FROM_ALL)
  set(deb ${PROJECT_BINARY_DIR}/${qel_lib_deb}_${QEL_DEB_VERSION}_${QEL_DEB_ARCH}.deb)
  add_custom_target(qel_package_${qel_lib_deb}
    COMMAND ${qel_check_tree}
    COMMAND bash ${PROJECT_SOURCE_DIR}/pkg/make-deb ${PROJECT_BINARY_DIR} ${qel_lib_dir}/control
      ${CMAKE_STRIP} ${QEL_DEB_EPOCH} ${deb} ${component}
    DEPENDS ${library} qel_compressed ${qel_lib_dir}/control ${qel_lib_dir}/shlibs
      ${PROJECT_BINARY_DIR}/pkg/dev/changelog.Debian.gz ${PROJECT_SOURCE_DIR}/pkg/make-deb
      ${PROJECT_SOURCE_DIR}/pkg/copyright
    VERBATIM)
  add_dependencies(package qel_package_${qel_lib_deb})
endforeach()
