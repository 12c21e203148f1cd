// The SMBIOS records and the walks over them, read from bytes alone: no
// device, no file, so that tests and fuzzers can hand them any table.
// Threads: plain functions over the bytes they are given and records without
// state; safe from any thread as long as nobody writes those bytes meanwhile.
#ifndef QEL_SMBIOS_TABLE_H
#define QEL_SMBIOS_TABLE_H

#include <cstddef>
#include <cstdint>

#include "qelAbi.h"

namespace qelSmbios {

// 1-based position of a string in a structure's string set; 0 names no string.
typedef uint8_t stringIndex;

#pragma pack(push, 1)

// The SMBIOS 2.x entry point as it lies in firmware memory.
struct SmbiosTableEntryPoint {
    char anchor[4];  // "_SM_"
    uint8_t checksum;
    uint8_t entryPointLength;
    uint8_t majorVersion;
    uint8_t minorVersion;
    uint16_t maxStructureSize;
    uint8_t entryPointRevision;
    uint8_t formattedArea[5];
    char intermediate_anchor[5];  // "_DMI_"
    uint8_t intermediate_checksum;
    uint16_t tableLength;
    uint32_t tableAddress;
    uint16_t structureCount;
    uint8_t bcdRevision;
};
static_assert(sizeof(SmbiosTableEntryPoint) == 31, "SMBIOS 2.x entry point is 31 bytes");

// The SMBIOS 3.0 entry point; the kernel publishes it where firmware has no
// 2.x one. It names no structure count, only a bound on the table's size.
struct SmbiosTable3EntryPoint {
    char anchor[5];  // "_SM3_"
    uint8_t checksum;
    uint8_t entryPointLength;
    uint8_t majorVersion;
    uint8_t minorVersion;
    uint8_t docrev;
    uint8_t entryPointRevision;
    uint8_t reserved;
    uint32_t maxTableSize;
    uint64_t tableAddress;
};
static_assert(sizeof(SmbiosTable3EntryPoint) == 24, "SMBIOS 3.0 entry point is 24 bytes");

struct SmbiosStructHeader {
    uint8_t type;
    uint8_t length;  // formatted area, header included
    uint16_t handle;
};
static_assert(sizeof(SmbiosStructHeader) == 4, "structure header is 4 bytes");

struct SMBSystemInformation {
    SmbiosStructHeader header;
    stringIndex manufacturer;
    stringIndex productName;
    stringIndex version;
    stringIndex serialNumber;
    uint8_t uuid[16];
    uint8_t wakeupReason;
    stringIndex skuNumber;
    stringIndex family;  // present from SMBIOS 2.4 on (length 27 or more)
};
static_assert(sizeof(SMBSystemInformation) == 27, "System Information is 27 bytes");

#pragma pack(pop)

enum SmbiosEntryTypes {
    smbios_type_BIOSInformation = 0,
    smbios_type_SystemInformation,
    smbios_type_BaseBoard,
    smbios_type_SystemEnclosure,
    smbios_type_ProcessorInformation,
    smbios_type_MemoryControllerInformation,
    smbios_type_MemoryModule,
    smbios_type_CacheInformation,
    smbios_type_PortConnnector,
    smbios_type_SystemSlot,
    smbios_type_OnBoardDevices,
    smbios_type_OEMStrings,
    smbios_type_SystemConfigurationOptions,
    smbios_type_BIOSLanguageInformation,
    smbios_type_GroupAssociations,
    smbios_type_SystemEventLog,
    smbios_type_PhysicalMemoryArray,
    smbios_type_MemoryDevice,
    smbios_type_32BitMemoryErrorInfo,
    smbios_type_MemoryArrayMappedAddress,
    smbios_type_MemoryDeviceMappedAddress,
    smbios_type_BuiltinPointingDevice,
    smbios_type_PortableBattery,
    smbios_type_SystemReset,
    smbios_type_HardwareSecurity,
    smbios_type_SystemPowerControls,
    smbios_type_VoltageProbe,
    smbios_type_CoolingDevice,
    smbios_type_TemperatureProbe,
    smbios_type_ElectricalCurrentProbe,
    smbios_type_OutofBandRemoteAccess,
    smbios_type_BootIntegrityServicesEntryPoint,
    smbios_type_SystemBootInformation,
    smbios_type_64BitMemoryErrorInfo,
    smbios_type_ManagementDevice,
    smbios_type_ManagementDeviceComponent,
    smbios_type_ManagementDeviceThresholdData,
    smbios_type_MemoryChannel,
    smbios_type_IPMIDeviceInformation,
    smbios_type_SystemPowerSupply,
    smbios_type_AdditionalInformation,
    smbios_type_OnboardDevicesExtendedInform,
    smbios_type_ManagementCtrLHostInterface,
    smbios_type_Inactive = 126,
    smbios_type_EndOfTable = 127
};

// Plain parsing over byte ranges, apart from any device access. A table copy is
// `len` bytes followed by two zero bytes (the sentinel that bounds every
// unbounded scan); `table` may be null when `len` is 0.

// True when the `len` bytes at buf sum to 0 modulo 256.
QEL_API bool checksumOk(const unsigned char* buf, size_t len);

// True when the 31 bytes at p are a 2.x entry point with both checksums right.
// The caller guarantees that those bytes and the `entryPointLength` bytes the
// first checksum covers are readable.
QEL_API bool validEntryPoint(const unsigned char* p);

// Offset of the first 16-byte aligned, valid 31-byte entry point lying wholly
// inside the `len` bytes at buf (its checksummed bytes included), or -1.
QEL_API long findEntryPoint(const unsigned char* buf, size_t len);

// The same for a search that reads on: candidates are examined in ascending
// order up to the first that begins with the anchor (or with fewer than its
// four bytes) and whose bytes run past `len`, and `undecided` receives
// that candidate's offset (len rounded up to 16 when every candidate was
// decided). Bytes from there on, followed by the next bytes read, are the
// next call's buffer, so that every candidate is examined once, when all its
// bytes have been read.
QEL_API long findEntryPoint(const unsigned char* buf, size_t len, size_t& undecided);

// The form of the entry point at the start of the `len` bytes of a file as
// the kernel publishes it: a valid 2.x one (both checksums), a valid 3.0 one
// (its checksum over its own length, major version 3 or later), or none.
enum EntryPointForm { entrypoint_none, entrypoint_smbios2, entrypoint_smbios3 };
QEL_API EntryPointForm entryPointForm(const unsigned char* buf, size_t len);

// Start of the structure after the one at p: p + its full size, or p + len
// (out of the table) when its length is 0. May lie beyond the table's end.
QEL_API size_t nextStructureOffset(const char* table, size_t len, size_t p);

// True when a structure at offset p has its header and formatted area inside
// and its length is 0 or covers its header: a shorter one cannot be walked
// past, and its strings would be read from its own header.
QEL_API bool structureFits(const char* table, size_t len, size_t p);

// The first structure of type `type` at or after offset `from` whose header and
// formatted area lie inside the table, or null.
QEL_API SmbiosStructHeader* findStructure(char* table, size_t len, size_t from, int type);

// The next structure of hd's type after hd, or null; also null when hd is not
// a structure of the table that fits it.
QEL_API SmbiosStructHeader* findNextStructure(char* table, size_t len, SmbiosStructHeader* hd);

// Full size of the structure at hd with its string set; 0 when its length is 0.
QEL_API size_t structureSize(const SmbiosStructHeader* hd);

// String si of the structure at hd as a pointer into its string set, or null
// when hd is null, si is 0 or the set holds fewer strings.
QEL_API char* structureString(SmbiosStructHeader* hd, stringIndex si);

// Counts structures of type `type` among the first `maxCount` structures that
// end within the table.
QEL_API unsigned int countStructures(const char* table, size_t len, unsigned int maxCount,
                                     int type);

}  // namespace qelSmbios

#endif  // QEL_SMBIOS_TABLE_H
