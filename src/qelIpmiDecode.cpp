/*
 * Turns raw response bytes into records, text and a GUID, keeping no state between calls. The
 * functions that take bytes test pointer, length and completion code before writing, so a refused
 * response leaves the caller's value intact. deviceIdText then formats a record that
 * deviceIdAnswer has filled.
 */
#include "qelIpmiDecode.h"

#include <cstring>
#include <iomanip>
#include <ios>
#include <sstream>

namespace qelIpmi {

namespace {
// Get Device ID answers without the optional auxiliary bytes are 12 bytes long.
const size_t device_id_min_len = 12;
}  // namespace

bool deviceIdAnswer(const unsigned char* rsp, size_t len, GetDeviceIdRespData& answer) {
    // The upper bound keeps the copy inside answer; the length is tested before rsp[0] is read.
    if (rsp == nullptr || len < device_id_min_len || len > sizeof answer || rsp[0] != 0)
        return false;
    // Clearing first keeps a 12-byte answer from leaving old auxiliary bytes behind.
    std::memset(&answer, 0, sizeof answer);
    std::memcpy(&answer, rsp, len);
    return true;
}

DeviceIdText deviceIdText(const GetDeviceIdRespData& answer) {
    const unsigned int major = answer.firmwareRevision_1.majorFirmwareRevision;
    const unsigned int minor = answer.firmwareRevision_2;
    const unsigned char aux[4] = {answer.auxFirmwareRevision1[0], answer.auxFirmwareRevision1[1],
                                  answer.auxFirmwareRevision1[2], answer.auxFirmwareRevision2};
    std::ostringstream os;
    // A stream swallows a failed allocation into its state; let it out instead.
    os.exceptions(std::ios::badbit | std::ios::failbit);
    os << std::hex << std::nouppercase << std::setfill('0');
    // setw lasts for one insertion only, so it is set per value; the unsigned int parameter makes
    // bytes print as numbers, not characters.
    auto two = [&os](unsigned int v) -> std::ostream& { return os << std::setw(2) << v; };

    DeviceIdText text;
    for (unsigned char b : answer.manufacturerId) two(b);
    text.manufacturerId = os.str();

    // Empties the text but keeps the hex, fill and exception settings.
    os.str("");
    for (unsigned char b : answer.productId) two(b);
    text.productId = os.str();

    os.str("");
    os << "IPMIv" << static_cast<unsigned int>(answer.ipmiVersion) << " - fw v" << major << ".";
    two(minor);
    for (unsigned char b : aux) {
        os << ".";
        two(b);
    }
    text.versionInfo = os.str();

    os.str("");
    os << major << ".";
    two(minor) << ".";
    for (unsigned char b : aux) two(b);
    text.version = os.str();

    // Major 7 and minor 0x25 give 7 * 256 + 37 = 1829, or 0x0725.
    text.revision = static_cast<unsigned short>(major * 256 + minor);
    return text;
}

bool deviceGuidAnswer(const unsigned char* rsp, size_t len, unsigned char (&guid)[16]) {
    if (rsp == nullptr || len != 1 + sizeof guid || rsp[0] != 0) return false;
    // Runs from rsp[16] down to rsp[1], skipping the completion code.
    for (size_t i = 0; i < sizeof guid; ++i) guid[i] = rsp[sizeof guid - i];
    return true;
}

bool eepromRecord(const unsigned char* rsp, size_t len, QelGetEEPROMVersionInfoData& record) {
    // Shorter answers hold no complete record.
    if (rsp == nullptr || len < sizeof record || rsp[0] != 0) return false;
    // The copy size is fixed by the record, so len needs no upper limit.
    std::memcpy(&record, rsp, sizeof record);
    return true;
}

}  // namespace qelIpmi
