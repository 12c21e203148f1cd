// On 32-bit the libraries are built with a 64-bit time_t and 64-bit file
// offsets (the C library takes the one only with the other). Their classes
// hold time_t values, so a program compiled without the same definitions
// would lay them out otherwise and still link; it is refused here instead.
// The CMake package and the pkg-config files pass the definitions on.
// Only compile-time checks; nothing here depends on threads.
#ifndef QEL_ABI_H
#define QEL_ABI_H

#include <sys/types.h>

#include <ctime>

#define QEL_ABI_REFUSAL                                                                    \
    "qel: a 32-bit program must be compiled with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64, " \
    "as the qel libraries were (take them from find_package(Qel) or pkg-config)"

static_assert(sizeof(off_t) == 8, QEL_ABI_REFUSAL);
// The C library has a 64-bit time_t for 32-bit programs from 2.34 on; built
// with an older one, library and program share the 32-bit one.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
static_assert(sizeof(time_t) == 8, QEL_ABI_REFUSAL);
#endif
#undef QEL_ABI_REFUSAL

// What the shared libraries export: the classes and functions marked QEL_API,
// and nothing else (they are built with -fvisibility=hidden). The archives
// are built with QEL_ARCHIVE and export nothing either, so that a shared
// object built from them keeps its copy to itself instead of interposing
// another module's. A consumer sees the marked names with default
// visibility whatever its own flags, so that it links against either.
#if defined(QEL_ARCHIVE)
#define QEL_API
#else
#define QEL_API __attribute__((visibility("default")))
#endif

#endif  // QEL_ABI_H
