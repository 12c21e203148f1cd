// The kernel's copy of the firmware tables, as a test of the host stand-in
// sees it.
#ifndef QEL_KERNEL_COPY_H
#define QEL_KERNEL_COPY_H

#include "fake_host.h"
#include "smbios_image.h"

// Never the real firmware's copy: the reader falls back to it when the
// memory image holds no table, so a test that wants one redirects it.
inline void hideKernelCopy() {
    fake_host::redirect(smbios_image::sysfs_entry_point, "/nonexistent/qel-dmi");
    fake_host::redirect(smbios_image::sysfs_table, "/nonexistent/qel-dmi");
}

#endif  // QEL_KERNEL_COPY_H
