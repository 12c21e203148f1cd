# qel_debian_build_flags(found)
#
# The compiler and linker flags of a Debian package build, from
# dpkg-buildflags with every hardening feature: stack protector, fortified
# functions, format checks, full RELRO (-z relro -z now) and PIE, added to
# every target of the tree. DEB_BUILD_MAINT_OPTIONS from the caller still
# applies on top. The source and build folders are mapped away here, so that
# two builds in different folders give the same bytes: dpkg-buildflags maps
# only the folder it runs in, and leaves that out when its path holds a
# space. Sets `found` in the caller: whether dpkg-buildflags was there to ask.
function(qel_debian_build_flags found)
  set(${found} OFF PARENT_SCOPE)
  find_program(QEL_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT QEL_DPKG_BUILDFLAGS)
    message(STATUS "dpkg-buildflags not found: the static programs get no Debian build flags "
      "and `package` refuses")
    return()
  endif()
  set(host_arch "")
  if(QEL_M32)
    set(host_arch DEB_HOST_ARCH=i386)
  endif()
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env
        "DEB_BUILD_MAINT_OPTIONS=hardening=+all $ENV{DEB_BUILD_MAINT_OPTIONS}" ${host_arch}
        ${QEL_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE flags
      OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE got)
    if(NOT got EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind}: ${got}")
    endif()
    separate_arguments(${kind} UNIX_COMMAND "${flags}")
    list(FILTER ${kind} EXCLUDE REGEX "^-f(file|debug|macro)-prefix-map=")
  endforeach()
  # The build folder usually lies inside the source folder: GCC takes the last
  # map that matches, so it comes last.
  add_compile_options(${CPPFLAGS} "$<$<COMPILE_LANGUAGE:C>:${CFLAGS}>"
    "$<$<COMPILE_LANGUAGE:CXX>:${CXXFLAGS}>" "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
    "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
  add_link_options(${LDFLAGS})
  set(${found} ON PARENT_SCOPE)
endfunction()
