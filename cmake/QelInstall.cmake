# Every install rule of the tree, in a QEL_INSTALL tree only.
#
# `cmake --install` puts bmcpoke in sbin, ifshow in bin and their manual
# pages, gzip-compressed, in share/man/man8 and man1. The three libraries go
# in an install component `dev` of their own, which `cmake --install` leaves
# out unless asked for (`--component dev`), so that the tools' file list
# stays as it is:
#   lib[/<multiarch>]/libqel{smbios,ipmi,ip}.a
#   lib[/<multiarch>]/libqel{smbios,ipmi,ip}.so   the links for the linker
# and in the component `lib`, what programs linked to them load:
#   lib[/<multiarch>]/libqel{smbios,ipmi,ip}.so.<major> and .so.<version>
#   lib[/<multiarch>]/cmake/Qel/      find_package(Qel CONFIG): qel::smbios, qel::ipmi, qel::ip
#   lib[/<multiarch>]/pkgconfig/      qel-smbios.pc, qel-ipmi.pc, qel-ip.pc
#   include/qel/                      the public headers
# The targets and the .pc files carry what a consumer must compile and link
# with: the include folder, the other libraries and threads, and on 32-bit
# the definitions that fix time_t and the file offsets. Each Debian package's
# own files are components of their own too (qel_install_package, called by
# cmake/QelPackaging.cmake).

find_program(QEL_GZIP gzip REQUIRED)

# Debian wants manual pages and changelogs compressed with -9n: the best
# ratio, and no name or time stamp, so that rebuilds give the same bytes.
function(qel_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${QEL_GZIP} -9n -c ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endfunction()

# bmcpoke needs root for the IPMI device; ifshow needs no privileges and
# belongs on every user's PATH.
install(TARGETS bmcpoke RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS ifshow RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
set(qel_pages "")
foreach(page bmcpoke.8 ifshow.1)
  string(REGEX REPLACE ".*\\." "" section ${page})
  qel_gzip(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page}.gz)
  list(APPEND qel_pages ${PROJECT_BINARY_DIR}/man/${page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(qel_manpages ALL DEPENDS ${qel_pages})

include(CMakePackageConfigHelpers)

set(qel_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/Qel)
# The archives' targets are exported apart from the shared ones, under the
# same names: QelConfig.cmake loads one set, the shared one unless the
# consumer sets QEL_USE_STATIC_LIBS.
install(TARGETS qelsmbios qelipmi qelip EXPORT QelStaticTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev EXCLUDE_FROM_ALL)
install(EXPORT QelStaticTargets NAMESPACE qel:: DESTINATION ${qel_cmakedir}
  COMPONENT dev EXCLUDE_FROM_ALL)
# The shared libraries (libqelipmi.so.1 and the file it names) are the
# component `lib`, which a program that uses them needs; the development
# link libqelipmi.so goes with the headers, in `dev`.
if(QEL_SHARED)
  install(TARGETS qelsmbios_shared qelipmi_shared qelip_shared EXPORT QelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
    EXCLUDE_FROM_ALL)
endif()
install(FILES ${QEL_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel
  COMPONENT dev EXCLUDE_FROM_ALL)
if(QEL_SHARED)
  install(EXPORT QelTargets NAMESPACE qel:: DESTINATION ${qel_cmakedir}
    COMPONENT dev EXCLUDE_FROM_ALL)
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/QelConfig.cmake INSTALL_DESTINATION ${qel_cmakedir})
# A QEL_M32 tree probed its compiler without -m32, so it names the size of
# its pointers itself.
set(qel_pointer_size ${CMAKE_SIZEOF_VOID_P})
if(QEL_M32)
  set(qel_pointer_size 4)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/QelVersionFile.cmake)
qel_write_version_file(${PROJECT_BINARY_DIR}/cmake/QelConfigVersion.cmake ${QEL_VERSION}
  ${PROJECT_VERSION} ${qel_pointer_size})
install(FILES ${PROJECT_BINARY_DIR}/cmake/QelConfig.cmake
  ${PROJECT_BINARY_DIR}/cmake/QelConfigVersion.cmake
  DESTINATION ${qel_cmakedir} COMPONENT dev EXCLUDE_FROM_ALL)

# The .pc files name the prefix they are installed under, which `cmake
# --install --prefix` may change after configuration: they are written at
# install time.
set(qel_pc_cflags "")
foreach(definition IN LISTS QEL_ABI_DEFINITIONS)
  string(APPEND qel_pc_cflags " -D${definition}")
endforeach()
# Libs links the shared library where both are installed; Libs.private adds
# what the archive needs besides (pkg-config --static).
foreach(entry "smbios|qelsmbios|SMBIOS structure table of the firmware||"
    "ipmi|qelipmi|Raw IPMI requests to the BMC and its identity|qel-smbios|-pthread"
    "ip|qelip|Network interface inventory||")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 archive)
  list(GET entry 2 description)
  list(GET entry 3 requires)
  list(GET entry 4 libs)
  install(CODE "
    set(QEL_PC_NAME qel-${name})
    set(QEL_PC_DESCRIPTION \"${description}\")
    set(QEL_PC_VERSION ${QEL_VERSION})
    set(QEL_PC_REQUIRES \"${requires}\")
    set(QEL_PC_CFLAGS \"${qel_pc_cflags}\")
    set(QEL_PC_LIBS \"-l${archive}\")
    set(QEL_PC_LIBS_PRIVATE \"${libs}\")
    set(QEL_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(QEL_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/QelPkgConfig.cmake\")
    qel_install_pc(\"${PROJECT_SOURCE_DIR}/cmake/qel.pc.in\" qel-${name})"
    COMPONENT dev EXCLUDE_FROM_ALL)
endforeach()

# qel_install_package(package component CHANGELOG file [LIBRARY target]
#                     [DOCS file...] [EXAMPLES file...] [LINTIAN file])
#
# A Debian package's own files, in the install component `component` only:
# the copyright file and the changelog in share/doc/<package>, with the DOCS
# and the EXAMPLES (in examples/), the LINTIAN overrides under the package's
# name, and the shared library of the LIBRARY target without its link for
# the linker (installed, not copied: the build tree's run path goes).
function(qel_install_package package component)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "CHANGELOG;LIBRARY;LINTIAN" "DOCS;EXAMPLES")
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  if(arg_LIBRARY)
    install(TARGETS ${arg_LIBRARY} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      COMPONENT ${component} NAMELINK_SKIP EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/pkg/copyright ${arg_CHANGELOG} ${arg_DOCS}
    DESTINATION ${docdir} COMPONENT ${component} EXCLUDE_FROM_ALL)
  if(arg_EXAMPLES)
    install(FILES ${arg_EXAMPLES} DESTINATION ${docdir}/examples COMPONENT ${component}
      EXCLUDE_FROM_ALL)
  endif()
  if(arg_LINTIAN)
    install(FILES ${arg_LINTIAN} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
      RENAME ${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endfunction()
