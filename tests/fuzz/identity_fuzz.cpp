// Decoding of Get Device ID and EEPROM answers on arbitrary bytes: accepted
// answers give text forms of the documented shape, refused ones leave the
// output alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qelIpmiDecode.h"

namespace {

// An empty string passes, so callers check the length as well.
bool lowerHex(const std::string& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qelIpmi;

    GetDeviceIdRespData answer;
    // A non-zero fill tells bytes left alone from bytes that were zeroed.
    std::memset(&answer, 0xA5, sizeof answer);
    const bool accepted = deviceIdAnswer(data, size, answer);
    // The size tests come first, so empty input never has data[0] read.
    if (accepted != (size >= 12 && size <= 16 && data[0] == 0)) std::abort();
    if (accepted) {
        if (std::memcmp(&answer, data, size) != 0) std::abort();
        // The tail a short answer lacks must be zeroed: after 12 bytes, no 0xA5 may remain from
        // byte 12 on.
        for (size_t i = size; i < sizeof answer; ++i)
            if (reinterpret_cast<const unsigned char*>(&answer)[i] != 0) std::abort();
        const DeviceIdText text = deviceIdText(answer);
        if (text.manufacturerId.size() != 6 || !lowerHex(text.manufacturerId)) std::abort();
        if (text.productId.size() != 4 || !lowerHex(text.productId)) std::abort();
        if (text.versionInfo.compare(0, 5, "IPMIv") != 0) std::abort();
        const unsigned major = answer.firmwareRevision_1.majorFirmwareRevision;
        // The major revision sits above the low byte: major 2 and minor 0x15 give 2 * 256 + 21 =
        // 533.
        if (text.revision != major * 256 + answer.firmwareRevision_2) std::abort();
        // major plain, "." and minor in two digits, "." and the four aux bytes.
        const size_t majorDigits = major < 16 ? 1 : 2;
        // The width steps at 16, not 10, as in hex: major 10 gives 13 characters, major 16 gives
        // 14.
        if (text.version.size() != majorDigits + 1 + 2 + 1 + 8) std::abort();
    } else {
        for (size_t i = 0; i < sizeof answer; ++i)
            if (reinterpret_cast<const unsigned char*>(&answer)[i] != 0xA5) std::abort();
    }

    QelGetEEPROMVersionInfoData record;
    std::memset(&record, 0x5A, sizeof record);
    const bool stored = eepromRecord(data, size, record);
    // Unlike the device answer, this one has no upper size limit.
    if (stored != (size >= sizeof record && data[0] == 0)) std::abort();
    for (size_t i = 0; i < sizeof record; ++i) {
        const unsigned char b = reinterpret_cast<const unsigned char*>(&record)[i];
        // data[i] stays in range because the check above ties stored to size >= sizeof record.
        if (b != (stored ? data[i] : 0x5A)) std::abort();
    }
    return 0;
}
