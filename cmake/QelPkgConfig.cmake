# Run at install time (cmake/QelInstall.cmake): writes one .pc file for the
# prefix being installed to. Folders given as absolute paths stay as they are.
function(qel_write_pc template output)
  set(QEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  foreach(dir LIBDIR INCLUDEDIR)
    if(NOT IS_ABSOLUTE "${QEL_PC_${dir}}")
      set(QEL_PC_${dir} "\${prefix}/${QEL_PC_${dir}}")
    endif()
  endforeach()
  configure_file(${template} ${output} @ONLY)
endfunction()
