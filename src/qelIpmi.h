// IPMI access library: error type, channel to the kernel IPMI driver and the
// host-identity classes built on it. Every operation lets only
// std::logic_error escape: QelIpmiError, and from the constructor of
// QelIpmiDeviceIdData also the SMBIOS reader's plain std::logic_error.
// Threads: QelIpmiDeviceIdData may be used from several threads (one
// process-wide lock guards the shared answer; it is never held during an
// exchange with the BMC). A QelIpmi channel and a QelIpmiEEPROMVersionInfo
// are for one thread at a time; separate objects are independent. A
// QelIpmiError is a plain value.
#ifndef QEL_IPMI_H
#define QEL_IPMI_H

#include <linux/ipmi.h>
#include <pthread.h>

#include <cstddef>
#include <ctime>
#include <stdexcept>
#include <string>

#include "Guid.h"
#include "qelAbi.h"
#include "qelIpmiDefs.h"

namespace qelIpmi {

// The library's one exception type. The plain form decorates the text as
// "Error: <text>(<file>,<line>)" plus a line end; the coded form is the text
// followed by a decimal code, undecorated. Constructors never throw: running
// out of memory while composing the message ends the process.
class QEL_API QelIpmiError : public std::logic_error {
  public:
    QelIpmiError(const std::string& errm, const std::string& fn, const unsigned int& l) noexcept;
    QelIpmiError(const std::string& errm, const std::string& fn, const unsigned int& l,
                 const int& errcode) noexcept;
    QelIpmiError(const QelIpmiError& src) noexcept;
    QelIpmiError& operator=(const QelIpmiError& src) = default;
    virtual ~QelIpmiError() noexcept;
    // The finished message; valid and unchanged while the object lives.
    virtual const char* what() const noexcept override;

  private:
    std::string fi;
    unsigned int li;
    std::string errmsg;
};

// One request and the response that came back for it. Byte 0 of rcv_data is
// the completion code. Not copyable: it owns the malloc'ed rcv_data block.
struct QEL_API QelIpmi_request_msg {
    // The most data bytes a request carries: one less than the driver's
    // message limit.
    enum constants { max_snd_data_len = IPMI_MAX_MSG_LENGTH - 1 };

    // Copies 1 to max_snd_data_len data bytes into buffer; any other count
    // sends no data.
    QelIpmi_request_msg(unsigned char netfn_, unsigned char cmd_, unsigned short snd_data_len_,
                        unsigned char* snd_data_);
    virtual ~QelIpmi_request_msg();
    // New data for a further exchange (more than max_snd_data_len bytes: no
    // data); drops the old response.
    void replaceSendData(unsigned char* snd_data_, unsigned short snd_data_len_);

    unsigned char netfn;
    unsigned char cmd;
    size_t snd_data_len;
    size_t rcv_data_len;
    void* snd_data;  // always points at buffer
    void* rcv_data;  // owned; null when nothing was stored
    unsigned char buffer[IPMI_MAX_MSG_LENGTH];

  private:
    QelIpmi_request_msg(const QelIpmi_request_msg&);
    QelIpmi_request_msg& operator=(const QelIpmi_request_msg&);
};

// Channel to the IPMI driver device. One exchange per sendCmd; a channel
// must not be used by two threads at once (the reply's source address is
// written back into the channel's address record).
class QEL_API QelIpmi {
  public:
    enum IpmiAddressType {
        ipmiSystemInterface = 12,
        ipmiIpmb = 1,
        ipmiIpmbBroadcast = 65,
        ipmiLanAddress = 4
    };

    // Opens the first driver device that exists and selects the address;
    // throws QelIpmiError ("Open failed: ...", "Address Type not supported").
    // When none opens, the reason is that of the first path that exists
    // (the first failure other than ENOENT), ENOENT when none does.
    QelIpmi(unsigned char lun_, unsigned char slave_addr_, IpmiAddressType addrType);
    virtual ~QelIpmi();

    // True when a response arrived (its bytes are in request_data when its
    // message id matched and it carried data), false after maxretries passes
    // without one; wait_seconds bound the whole wait (monotonic clock), also
    // across signals. Any descriptor number works: the wait is a poll.
    // Throws QelIpmiError when the driver reports a failure.
    bool sendCmd(QelIpmi_request_msg& request_data) const;

  private:
    enum constants { maxretries = 5, wait_seconds = 5 };

    QelIpmi(const QelIpmi&);
    QelIpmi& operator=(const QelIpmi&);

    int fd;
    ipmi_system_interface_addr sysi_addr;
    ipmi_ipmb_addr ipmb_addr;
    ipmi_lan_addr lan_addr;
    unsigned char* ipmiAddr;
    unsigned int ipmiAddrLen;

    static unsigned int msgId_seed;
    static int getMsgId();
};

// Who the BMC is: the Get Device ID answer (and the GUID that came with it),
// shared by all objects of the class and fetched at most once per
// update_period for the whole process, turned into per-object text forms and
// flags. An object that makes no attempt, because none is due, takes hasBmc()
// from the process's last attempt (waiting for the first one to end) and the
// texts, revision, blade flag and GUID of the shared answer. Hosts of the
// KESTRALINE product line (recognised from SMBIOS System Information) are
// never queried. Safe for use from several threads; base_mutex is never held
// across an IPMI exchange.
class QEL_API QelIpmiDeviceIdData {
  public:
    // Reads SMBIOS, counts the object and refreshes. Lets the SMBIOS reader's
    // std::logic_error through (e.g. "unsupported Operating System"), and
    // running out of memory as QelIpmiError; IPMI failures only clear hasBmc().
    QelIpmiDeviceIdData();
    QelIpmiDeviceIdData(const QelIpmiDeviceIdData& src);
    // The last object releases the shared answer, so the next one queries at once.
    virtual ~QelIpmiDeviceIdData();
    QelIpmiDeviceIdData& operator=(const QelIpmiDeviceIdData& src);

    enum constants { update_period = 300 };

    // Queries the BMC if a refresh is due for the process (also when the clock
    // was set back past the last refresh); true when an answer differing from
    // the shared one arrived: it is stored, with the BMC's Get Device GUID
    // answer, or, when the shared record cannot be allocated, nothing is
    // stored and the result is true all the same. Otherwise the object takes
    // what the shared record holds. Throws nothing: a failed attempt stores
    // nothing and returns false; a failed GUID request leaves the all-zero GUID.
    bool update();

    // deviceId of the shared answer; 0 while none is held.
    unsigned char getDeviceId() const;
    const std::string getManufacturerId() const;  // e.g. "abcd00"
    const std::string getProductId() const;       // e.g. "3412"
    const std::string getVersionInfo() const;     // e.g. "IPMIv2 - fw v7.25.01.02.03.47"
    const Guid getGuidInfo() const;        // as ipmitool mc guid shows it; all-zero when none came
    const std::string getVersion() const;  // e.g. "7.25.01020347"
    unsigned short getRevisionNumber() const;  // major * 256 + minor
    bool isBlade() const;
    bool hasBmc() const;

  private:
    static time_t last_update;
    static unsigned int instance_count;
    static pthread_mutex_t base_mutex;
    static GetDeviceIdRespData* data;

    std::string manufacturerId_string;
    std::string productId_string;
    std::string versonInfo_string;
    std::string version_string;
    unsigned short revision_number;
    bool blade;
    bool bmc;
    bool kestraline;
    Guid guid;

    void copyFields(const QelIpmiDeviceIdData& src);
    void takeShared();
    static void releaseIfLast();
};

// Firmware version records of the BMC's EEPROMs 0 and 1 (OEM request), fetched
// at construction and again by isUpToDate once update_period has passed.
// Channel errors reach the caller as QelIpmiError. One thread at a time.
class QEL_API QelIpmiEEPROMVersionInfo {
  public:
    QelIpmiEEPROMVersionInfo();
    virtual ~QelIpmiEEPROMVersionInfo();

    enum constants { update_period = 120, eeprom_count = 2 };

    // Fetches again when more than update_period seconds passed since the last
    // fetch started, or the clock was set back past it; true only when a
    // record changed.
    bool isUpToDate();
    // A copy of the record of an EEPROM below eeprom_count as received; all
    // zero until one is stored, and for any other number.
    QelGetEEPROMVersionInfoData getVersionInfo(unsigned int eeprom) const;

  private:
    QelGetEEPROMVersionInfoData data[eeprom_count];
    time_t last_update;

    QelIpmiEEPROMVersionInfo(const QelIpmiEEPROMVersionInfo&);
    QelIpmiEEPROMVersionInfo& operator=(const QelIpmiEEPROMVersionInfo&);

    bool update();
};

}  // namespace qelIpmi

#endif  // QEL_IPMI_H
