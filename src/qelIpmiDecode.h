// The IPMI library's answers decoded from plain bytes, apart from the channel
// that fetches them, so that tests and fuzzers can drive them directly.
#ifndef QEL_IPMI_DECODE_H
#define QEL_IPMI_DECODE_H

#include <cstddef>
#include <string>

#include "qelIpmiDefs.h"

namespace qelIpmi {

// The text forms of a Get Device ID answer, e.g. "abcd00", "3412",
// "IPMIv2 - fw v7.25.01.02.03.47", "7.25.01020347" and 0x0725.
struct DeviceIdText {
    std::string manufacturerId;
    std::string productId;
    std::string versionInfo;
    std::string version;
    unsigned short revision = 0;
};

// Fills `answer` from a response of `len` bytes and returns true when it holds
// one: completion code 0 and 12 to 16 bytes (the four auxiliary bytes are
// optional; missing ones read as 0). Otherwise `answer` is left alone.
bool deviceIdAnswer(const unsigned char* rsp, size_t len, GetDeviceIdRespData& answer);

// Throws std::bad_alloc when memory runs out, never a torn text.
DeviceIdText deviceIdText(const GetDeviceIdRespData& answer);

// Fills `guid` from a Get Device GUID response of `len` bytes and returns true
// when it holds one: completion code 0 and the 16 GUID bytes. The BMC sends
// the GUID least significant byte first (node field first, time_low last);
// `guid` gets them in the order of the usual text form, time_low's most
// significant byte first, as ipmitool shows an IPMI-encoded GUID. Otherwise
// `guid` is left alone.
bool deviceGuidAnswer(const unsigned char* rsp, size_t len, unsigned char (&guid)[16]);

// Fills `record` from a response of `len` bytes and returns true when it holds
// one: completion code 0 and at least the record's 20 bytes, of which only
// the first 20 count. Otherwise `record` is left alone.
bool eepromRecord(const unsigned char* rsp, size_t len, QelGetEEPROMVersionInfoData& record);

}  // namespace qelIpmi

#endif  // QEL_IPMI_DECODE_H
