# The compiler and linker flags of a Debian package build, from
# dpkg-buildflags with every hardening feature: stack protector, fortified
# functions, format checks, full RELRO (-z relro -z now) and PIE, plus the
# file-prefix map that keeps the source folder out of the objects. The build
# folder is mapped as well, so that two builds in different folders give the
# same bytes. DEB_BUILD_MAINT_OPTIONS from the caller still applies on top.
find_program(QEL_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT QEL_DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found: the static programs get no Debian build flags "
    "and `package` refuses")
  return()
endif()
if(QEL_M32)
  set(qel_host_arch DEB_HOST_ARCH=i386)
else()
  set(qel_host_arch "")
endif()
foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env
      "DEB_BUILD_MAINT_OPTIONS=hardening=+all $ENV{DEB_BUILD_MAINT_OPTIONS}" ${qel_host_arch}
      ${QEL_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE flags
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE got)
  if(NOT got EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind}: ${got}")
  endif()
  separate_arguments(QEL_DPKG_${kind} UNIX_COMMAND "${flags}")
endforeach()
add_compile_options(${QEL_DPKG_CPPFLAGS} "$<$<COMPILE_LANGUAGE:C>:${QEL_DPKG_CFLAGS}>"
  "$<$<COMPILE_LANGUAGE:CXX>:${QEL_DPKG_CXXFLAGS}>" -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
add_link_options(${QEL_DPKG_LDFLAGS})
set(QEL_DPKG_FLAGS ON)
