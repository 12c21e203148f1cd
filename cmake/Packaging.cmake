# Installation and the Debian package.
#
# `cmake --install` puts the two programs in sbin and their manual pages,
# gzip-compressed, in share/man/man8; the libraries are internal and stay in
# the build tree. `cpack` in a build tree makes one .deb with both programs,
# for amd64 from a native build and for i386 from a QEL_M32 build. Only the
# package carries the Debian copyright file and changelog.

find_program(QEL_GZIP gzip REQUIRED)

# Debian wants manual pages and changelogs compressed with -9n: the best
# ratio, and no name or time stamp, so that rebuilds give the same bytes.
set(qel_man_pages ${PROJECT_SOURCE_DIR}/man/bmcpoke.8 ${PROJECT_SOURCE_DIR}/man/ifshow.8)
set(qel_compressed "")
function(qel_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${QEL_GZIP} -9n -c ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endfunction()
foreach(page IN LISTS qel_man_pages)
  get_filename_component(name ${page} NAME)
  qel_gzip(${page} ${PROJECT_BINARY_DIR}/man/${name}.gz)
  list(APPEND qel_compressed ${PROJECT_BINARY_DIR}/man/${name}.gz)
endforeach()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man ${PROJECT_BINARY_DIR}/pkg)
qel_gzip(${PROJECT_SOURCE_DIR}/pkg/changelog ${PROJECT_BINARY_DIR}/pkg/changelog.Debian.gz)
add_custom_target(qel_compressed ALL
  DEPENDS ${qel_compressed} ${PROJECT_BINARY_DIR}/pkg/changelog.Debian.gz)

install(FILES ${qel_compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

set(CPACK_PACKAGE_NAME qel-host-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "qel host tools team <host-tools@qel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "raw IPMI requests to the BMC and a network interface listing")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(QEL_M32)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
else()
  # Without dpkg there is no package to build, but the programs still are.
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
# Debian's own naming; the package tests look for this file.
set(CPACK_DEBIAN_FILE_NAME
  ${CPACK_PACKAGE_NAME}_${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb)
set(QEL_DEB_FILE ${PROJECT_BINARY_DIR}/${CPACK_DEBIAN_FILE_NAME})
# CPack puts the summary first and indents this text below it; an empty
# line separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Two small diagnostic programs for Linux server hosts.

bmcpoke sends one raw IPMI request to the host's baseboard management
controller through the kernel IPMI driver and prints the response bytes,
optionally with the time the exchange took.

ifshow lists the host's network interfaces that carry an IPv4 address,
with index, name, address, MAC address, netmask, loopback and up state.")

# The copyright file, the changelog and lintian's overrides go into the
# package only, at the paths Debian gives them; `cmake --install` leaves
# them alone.
set(qel_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
configure_file(${PROJECT_SOURCE_DIR}/cmake/PackageDocs.cmake.in
  ${PROJECT_BINARY_DIR}/pkg/PackageDocs.cmake @ONLY)
set(CPACK_INSTALL_SCRIPTS ${PROJECT_BINARY_DIR}/pkg/PackageDocs.cmake)

include(CPack)
