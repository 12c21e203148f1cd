// SMBIOS access library (namespace qelSmbios): QelSmbios, which finds the
// firmware's entry point and copies the structure table at construction, and
// the lookups over that copy. The records and plain walks are in
// qelSmbiosTable.h.
// Threads: the table is read once, in the constructor; afterwards the
// lookups only read the object's copy, so one object may be used from
// several threads at once, and separate objects are independent.
#ifndef QEL_SMBIOS_H
#define QEL_SMBIOS_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "qelAbi.h"
#include "qelSmbiosTable.h"

namespace qelSmbios {

enum OSType { ostype_unknown = 0, ostype_linux = 1, ostype_esxi = 2 };

// Reads the firmware's SMBIOS structure table once, at construction.
class QEL_API QelSmbios {
  public:
    enum { page_size = 4096 };

    // Detects the host, finds the entry point and copies the table. Throws
    // std::logic_error: "unsupported Operating System", "no data available",
    // "no memory available", "QelMmap::QelMmap: open|mmap|munmap failed".
    // On Linux, when "/dev/mem" cannot be opened or holds no entry point in
    // its first MiB, the copy the kernel publishes under
    // /sys/firmware/dmi/tables is read instead, no more of its table file
    // than the entry point names and the file's size says; missing,
    // unreadable or non-regular files there give no table, as does a device
    // without an entry point. An entry point may lie across two blocks of
    // the device's search.
    QelSmbios();
    virtual ~QelSmbios();

    // Lookups walk the copy and return pointers into it (valid while the object
    // lives); structures that do not fit the table are never returned, and a
    // structure whose length is 1 to 3 (less than its header) ends the walk.
    unsigned int getEntryNumber(SmbiosEntryTypes s_type);
    SmbiosStructHeader* getFirstEntry(SmbiosEntryTypes s_type);
    // The next structure of hd's type after hd; hd must come from this object.
    SmbiosStructHeader* getNextEntry(SmbiosStructHeader* hd);

    // Full size of a structure with its string set; 0 when its length is 0.
    static size_t dataLength(SmbiosStructHeader* hd);
    // String si of the structure as a pointer into the table, or empty_string (" ").
    static char* getSmbiosString(SmbiosStructHeader* hd, stringIndex si);
    // A copy of the same string without trailing blanks; "" where the above gives " ".
    static std::string getSmbiosStringS(SmbiosStructHeader* hd, stringIndex si);

  private:
    static OSType os;
    char* data;
    // Bytes in data: the entry point's tableLength, fewer when the kernel's
    // copy of the table is shorter, and for a 3.0 entry point the size of that
    // copy within the entry point's maxTableSize.
    size_t data_len;
    static char empty_string[2];
    // The 31 bytes of the 2.x entry point the table came from, found in the
    // device file or read from the kernel's copy. Zero when no table is held
    // and when the table came with a 3.0 entry point, which has no 2.x form.
    SmbiosTableEntryPoint entryPoint;
    // How many structures getEntryNumber examines at most: the 2.x entry
    // point's structureCount, or, for a 3.0 entry point, no bound but the
    // table's end.
    unsigned int structureLimit;

    QelSmbios(const QelSmbios&);
    QelSmbios& operator=(const QelSmbios&);

    static bool checksum(const unsigned char* buf, size_t len);
    static bool isSmbiosHeader(const char* addr);
    // The offset is unsigned so that table addresses with the top bit set map.
    void mmapData(const char* path, uint64_t offset);
};

}  // namespace qelSmbios

#endif  // QEL_SMBIOS_H
