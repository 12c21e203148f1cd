# A 32-bit tree needs the 32-bit C and C++ libraries (static ones for
# QEL_STATIC, whose programs the i386 package ships). Without them the build
# fails much later with a linker message that names neither the cause nor the
# cure, so refuse here.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -m32)
set(CMAKE_REQUIRED_LINK_OPTIONS -m32)
set(qel_runtime32 "the 32-bit C and C++ libraries")
if(QEL_STATIC)
  list(APPEND CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  set(qel_runtime32 "the static 32-bit C and C++ libraries")
endif()
check_cxx_source_compiles("#include <string>
int main(int argc, char **) { return static_cast<int>(std::to_string(argc).size()); }"
  QEL_RUNTIME32_LINKS)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(NOT QEL_RUNTIME32_LINKS)
  unset(QEL_RUNTIME32_LINKS CACHE)
  message(FATAL_ERROR "QEL_M32 needs ${qel_runtime32}, and a -m32 C++ program does "
    "not link here, so neither the 32-bit programs nor the i386 package can be built. "
    "Install them with:\n  apt-get install g++-multilib\n(scripts/install-deps --build "
    "installs it), then configure again.")
endif()
