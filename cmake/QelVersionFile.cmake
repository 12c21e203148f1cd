# qel_write_version_file(file version numbers pointer_size)
#
# The CMake package's version file: find_package(Qel) finds `version` (the
# packages' and the .pc files': 1.2.0~rc1, 1.1.0+5.g<commit>), not only its
# numbers, takes the same major version, and refuses a consumer whose
# pointers have another size than pointer_size (the archives are of one
# architecture). A pre-release sorts below its release, so it satisfies no
# request for that release or a later one.
include(CMakePackageConfigHelpers)
function(qel_write_version_file file version numbers pointer_size)
  set(CMAKE_SIZEOF_VOID_P ${pointer_size})
  write_basic_package_version_file(${file} VERSION ${numbers} COMPATIBILITY SameMajorVersion)
  set(check "if(NOT PACKAGE_VERSION_UNSUITABLE)\n  set(PACKAGE_VERSION \"${version}\")\nendif()\n")
  if(version MATCHES "^[0-9.]+~")
    string(APPEND check
      "if(PACKAGE_FIND_VERSION AND NOT PACKAGE_FIND_VERSION VERSION_LESS ${numbers})\n"
      "  set(PACKAGE_VERSION_COMPATIBLE FALSE)\n  set(PACKAGE_VERSION_EXACT FALSE)\nendif()\n")
  endif()
  file(APPEND ${file} "${check}")
endfunction()
