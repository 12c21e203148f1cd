# Run at install time (cmake/QelInstall.cmake): writes one .pc file for the
# prefix being installed to, straight to its place, so that installs of one
# build tree to several places at once do not share a file. Folders given as
# absolute paths stay as they are.
function(qel_install_pc template name)
  set(QEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(libdir "${QEL_PC_LIBDIR}")
  if(NOT IS_ABSOLUTE "${libdir}")
    set(libdir "${CMAKE_INSTALL_PREFIX}/${libdir}")
  endif()
  foreach(dir LIBDIR INCLUDEDIR)
    if(NOT IS_ABSOLUTE "${QEL_PC_${dir}}")
      set(QEL_PC_${dir} "\${prefix}/${QEL_PC_${dir}}")
    endif()
  endforeach()
  set(file "${libdir}/pkgconfig/${name}.pc")
  message(STATUS "Installing: $ENV{DESTDIR}${file}")
  configure_file(${template} "$ENV{DESTDIR}${file}" @ONLY)
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${file}" PARENT_SCOPE)
endfunction()
