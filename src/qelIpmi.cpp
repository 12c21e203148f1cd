#include "qelIpmi.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <sstream>

#include "qelFdGuard.h"
#include "qelIpmiDecode.h"
#include "qelSmbios.h"

// Messages name this source. The tree's build defines the name for every
// source; any other build gets the same one here.
#ifndef QEL_FILE
#define QEL_FILE "qelIpmi.cpp"
#endif

using qelInternal::QelFdGuard;

namespace qelIpmi {

static_assert(IPMI_MAX_MSG_LENGTH == 272, "the driver's message limit");

namespace {
std::string decorate(const std::string& errm, const std::string& fn, unsigned int l) {
    std::ostringstream os;
    os << "Error: " << errm << "(" << fn << "," << l << ")" << std::endl;
    return os.str();
}

std::string withCode(const std::string& errm, int errcode) {
    std::ostringstream os;
    os << errm << errcode;
    return os.str();
}
}  // namespace

QelIpmiError::QelIpmiError(const std::string& errm, const std::string& fn,
                           const unsigned int& l) noexcept
    : std::logic_error("QelIpmiError"), fi(fn), li(l), errmsg(decorate(errm, fn, l)) {}

QelIpmiError::QelIpmiError(const std::string& errm, const std::string& fn, const unsigned int& l,
                           const int& errcode) noexcept
    : std::logic_error("QelIpmiError"), fi(fn), li(l), errmsg(withCode(errm, errcode)) {}

QelIpmiError::QelIpmiError(const QelIpmiError& src) noexcept
    : std::logic_error(src), fi(src.fi), li(src.li), errmsg(src.errmsg) {}

QelIpmiError::~QelIpmiError() noexcept {}

const char* QelIpmiError::what() const noexcept { return errmsg.c_str(); }

QelIpmi_request_msg::QelIpmi_request_msg(unsigned char netfn_, unsigned char cmd_,
                                         unsigned short snd_data_len_, unsigned char* snd_data_)
    : netfn(netfn_),
      cmd(cmd_),
      snd_data_len(0),
      rcv_data_len(0),
      snd_data(buffer),
      rcv_data(nullptr) {
    buffer[0] = 0;
    if (snd_data_len_ >= 1 && snd_data_len_ <= max_snd_data_len) {
        std::memcpy(buffer, snd_data_, snd_data_len_);
        snd_data_len = snd_data_len_;
    }
}

QelIpmi_request_msg::~QelIpmi_request_msg() { std::free(rcv_data); }

void QelIpmi_request_msg::replaceSendData(unsigned char* snd_data_, unsigned short snd_data_len_) {
    // Beyond the limit the request goes out without data, as from the
    // constructor, rather than overrunning buffer.
    if (snd_data_len_ <= max_snd_data_len) {
        if (snd_data_len_ > 0) std::memcpy(buffer, snd_data_, snd_data_len_);
        snd_data_len = snd_data_len_;
    } else {
        snd_data_len = 0;
    }
    std::free(rcv_data);
    rcv_data = nullptr;
    rcv_data_len = 0;
}

unsigned int QelIpmi::msgId_seed = static_cast<unsigned int>(std::time(nullptr));

namespace {
// Channels may send from several threads; rand_r advances the shared seed.
pthread_mutex_t msgid_mutex = PTHREAD_MUTEX_INITIALIZER;

const char* const device_paths[] = {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"};

// The first device path that opens, or -1 with errno of the first path that
// exists: a path that is missing says nothing, while one that may not be
// opened (a non-root user, mode 0600) names what is wrong. ENOENT when none
// exists.
int openDevice() {
    int err = ENOENT;
    for (const char* path : device_paths) {
        const int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd != -1) return fd;
        if (err == ENOENT) err = errno;
    }
    errno = err;
    return -1;
}

timespec monotonicNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Milliseconds left until `deadline`, rounded up so that a wait never ends
// before it; zero once it has passed.
int remainingMs(const timespec& deadline) {
    const timespec now = monotonicNow();
    const long long ns = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                         (deadline.tv_nsec - now.tv_nsec);
    if (ns <= 0) return 0;
    return static_cast<int>((ns + 999999) / 1000000);
}

// One pass of the wait for fd, with poll: any descriptor number works, also
// above select's FD_SETSIZE in a process that holds many files. 1 when fd is
// readable (an error or hang-up on it too: the receive request then tells
// what it is), 2 when poll reports readiness without saying why, 0 when the
// wait is over, -1 with errno. A signal handler of the caller (SA_RESTART
// does not restart poll) interrupts the wait; it goes on for what remains
// until `deadline`. Once a pass has timed out the whole wait is used up:
// later passes return 0 at once.
int waitReadable(int fd, bool& expired, const timespec& deadline) {
    for (;;) {
        const int left = expired ? 0 : remainingMs(deadline);
        if (left == 0) {
            expired = true;
            return 0;
        }
        pollfd p;
        p.fd = fd;
        p.events = POLLIN;
        p.revents = 0;
        const int ready = poll(&p, 1, left);
        if (ready == 0) expired = true;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return ready;
        if ((p.revents & POLLNVAL) != 0) {
            errno = EBADF;  // what select says of a descriptor that is not open
            return -1;
        }
        return (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0 ? 1 : 2;
    }
}
}  // namespace

int QelIpmi::getMsgId() {
    pthread_mutex_lock(&msgid_mutex);
    int id = rand_r(&msgId_seed);
    pthread_mutex_unlock(&msgid_mutex);
    return id;
}

QelIpmi::QelIpmi(unsigned char lun_, unsigned char slave_addr_, IpmiAddressType addrType)
    : fd(-1), ipmiAddr(nullptr), ipmiAddrLen(0) {
    // Padding bytes of the records go to the driver too; keep them defined.
    std::memset(&sysi_addr, 0, sizeof sysi_addr);
    std::memset(&ipmb_addr, 0, sizeof ipmb_addr);
    std::memset(&lan_addr, 0, sizeof lan_addr);

    QelFdGuard device(openDevice());
    if (device.get() == -1)
        throw QelIpmiError(std::string("Open failed: ") + strerror(errno), QEL_FILE, __LINE__);

    switch (addrType) {
        case ipmiSystemInterface:
            sysi_addr.addr_type = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
            sysi_addr.channel = IPMI_BMC_CHANNEL;
            sysi_addr.lun = lun_;
            ipmiAddr = reinterpret_cast<unsigned char*>(&sysi_addr);
            ipmiAddrLen = sizeof sysi_addr;
            break;
        case ipmiIpmb:
        case ipmiIpmbBroadcast:
            ipmb_addr.addr_type = addrType;
            ipmb_addr.channel = 0;
            ipmb_addr.slave_addr = slave_addr_;
            ipmb_addr.lun = lun_;
            ipmiAddr = reinterpret_cast<unsigned char*>(&ipmb_addr);
            ipmiAddrLen = sizeof ipmb_addr;
            break;
        default:
            throw QelIpmiError("Address Type not supported", QEL_FILE, __LINE__);
    }
    fd = device.release();
}

QelIpmi::~QelIpmi() { QelFdGuard::closeMember(fd); }

bool QelIpmi::sendCmd(QelIpmi_request_msg& request_data) const {
    if (fd == -1) return false;

    std::free(request_data.rcv_data);
    request_data.rcv_data = nullptr;
    request_data.rcv_data_len = 0;

    const int used_msgid = getMsgId();

    struct ipmi_req req;
    std::memset(&req, 0, sizeof req);
    req.addr = ipmiAddr;
    req.addr_len = ipmiAddrLen;
    req.msgid = used_msgid;
    req.msg.netfn = request_data.netfn;
    req.msg.cmd = request_data.cmd;
    req.msg.data_len = static_cast<unsigned short>(request_data.snd_data_len);
    req.msg.data = static_cast<unsigned char*>(request_data.snd_data);

    if (ioctl(fd, IPMICTL_SEND_COMMAND, &req) < 0)
        throw QelIpmiError(std::string("ioctl IPMICTL_SEND_COMMAND failed: ") + strerror(errno),
                           QEL_FILE, __LINE__);

    // Taken once, as the request is out: wait_seconds bound the whole wait,
    // not each pass.
    timespec deadline = monotonicNow();
    deadline.tv_sec += wait_seconds;
    bool expired = false;
    int retries = 0;
    do {
        const int ready = waitReadable(fd, expired, deadline);
        if (ready == 0) {
            ++retries;
            continue;
        }
        // The texts from the days of select: callers and scripts match them.
        if (ready < 0)
            throw QelIpmiError(std::string("select failed: ") + strerror(errno), QEL_FILE,
                               __LINE__);
        if (ready != 1)
            throw QelIpmiError("select after ioctl IPMICTL_SEND_COMMAND failed for unknown reasons",
                               QEL_FILE, __LINE__);

        unsigned char rbuf[IPMI_MAX_MSG_LENGTH];
        struct ipmi_recv recv;
        std::memset(&recv, 0, sizeof recv);
        recv.addr = ipmiAddr;
        recv.addr_len = ipmiAddrLen;
        recv.msg.data = rbuf;
        recv.msg.data_len = sizeof rbuf;
        if (ioctl(fd, IPMICTL_RECEIVE_MSG, &recv) < 0)
            throw QelIpmiError(std::string("ioctl IPMICTL_RECEIVE_MSG failed: ") + strerror(errno),
                               QEL_FILE, __LINE__);
        // The driver never fills more than it was given; a length beyond the
        // buffer would copy whatever lies behind it.
        if (recv.msg.data_len > sizeof rbuf)
            throw QelIpmiError("ioctl IPMICTL_RECEIVE_MSG reported more data than the buffer holds",
                               QEL_FILE, __LINE__);

        switch (recv.recv_type) {
            case IPMI_RESPONSE_RECV_TYPE:
                if (recv.msgid != used_msgid) {
                    // A late answer to an earlier request: keep waiting for ours.
                    ++retries;
                    break;
                }
                retries = 0;
                if (recv.msg.data_len > 0) {
                    void* block = std::calloc(recv.msg.data_len, 1);
                    if (block == nullptr)
                        throw QelIpmiError("memory request error", QEL_FILE, __LINE__);
                    std::memcpy(block, rbuf, recv.msg.data_len);
                    request_data.rcv_data = block;
                    request_data.rcv_data_len = recv.msg.data_len;
                }
                break;
            case IPMI_ASYNC_EVENT_RECV_TYPE:
            case IPMI_CMD_RECV_TYPE:
                ++retries;
                break;
            default:
                throw QelIpmiError("reply message has wrong type: ", QEL_FILE, __LINE__,
                                   recv.recv_type);
        }
    } while (retries > 0 && retries < maxretries);

    return retries != maxretries;
}

time_t QelIpmiDeviceIdData::last_update = 0;
unsigned int QelIpmiDeviceIdData::instance_count = 0;
pthread_mutex_t QelIpmiDeviceIdData::base_mutex = PTHREAD_MUTEX_INITIALIZER;
GetDeviceIdRespData* QelIpmiDeviceIdData::data = nullptr;

namespace {

class BaseLock {
  public:
    explicit BaseLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~BaseLock() { pthread_mutex_unlock(&m_); }
    BaseLock(const BaseLock&) = delete;
    BaseLock& operator=(const BaseLock&) = delete;

  private:
    pthread_mutex_t& m_;
};

const char* const product_line = "KESTRALINE";

// Beside QelIpmiDeviceIdData::data and under base_mutex: what an object that
// makes no attempt of its own takes. The outcome of the process's last
// attempt (an object built while the first attempt is still under way waits
// for it), and the blade decision and GUID that came with the stored answer.
enum Outcome { no_attempt_yet, bmc_answered, no_bmc };
Outcome last_outcome = no_attempt_yet;
bool attempt_running = false;
pthread_cond_t attempt_done = PTHREAD_COND_INITIALIZER;
bool shared_blade = false;
unsigned char shared_guid[16];

// A refresh is due once `period` has passed, and when the clock was set back
// past the last one: waiting for it to catch up could take any time.
bool periodOver(time_t now, time_t last, int period) {
    return now < last || std::difftime(now, last) > period;
}

// The string that a System Information field at `offset` names, as stored;
// empty_string (" ") when the structure is absent or too short to hold the field.
std::string systemInformationString(qelSmbios::SmbiosStructHeader* si, size_t offset) {
    if (si == nullptr || si->length <= offset) {
        return qelSmbios::QelSmbios::getSmbiosString(nullptr, 0);
    }
    const qelSmbios::stringIndex index = reinterpret_cast<unsigned char*>(si)[offset];
    return qelSmbios::QelSmbios::getSmbiosString(si, index);
}

bool isBladeBySlotQuery(const QelIpmi& ipmi) {
    QelIpmi_request_msg slot(ipmi_netfn_req_oem_1, ipmi_oemcmd_get_slot_number, 0, nullptr);
    ipmi.sendCmd(slot);
    return slot.rcv_data != nullptr && slot.rcv_data_len > 0 &&
           static_cast<unsigned char*>(slot.rcv_data)[0] == 0;
}

// The BMC's Get Device GUID answer in the order it is shown; all zero when
// there is none. Asking is optional: no failure of it reaches the caller.
void deviceGuid(const QelIpmi& ipmi, unsigned char (&guid)[16]) {
    std::memset(guid, 0, sizeof guid);
    try {
        QelIpmi_request_msg req(ipmi_netfn_req_app, ipmi_cmd_get_device_guid, 0, nullptr);
        ipmi.sendCmd(req);
        deviceGuidAnswer(static_cast<const unsigned char*>(req.rcv_data), req.rcv_data_len, guid);
    } catch (const QelIpmiError&) {
        std::memset(guid, 0, sizeof guid);
    }
}

}  // namespace

QelIpmiDeviceIdData::QelIpmiDeviceIdData()
    : version_string("0.0.0000"), revision_number(0), blade(false), bmc(true), kestraline(false) {
    try {
        qelSmbios::QelSmbios smbios;
        qelSmbios::SmbiosStructHeader* si =
            smbios.getFirstEntry(qelSmbios::smbios_type_SystemInformation);
        const std::string family =
            systemInformationString(si, offsetof(qelSmbios::SMBSystemInformation, family));
        const std::string productName =
            systemInformationString(si, offsetof(qelSmbios::SMBSystemInformation, productName));
        kestraline = family == product_line || productName.find(product_line) != std::string::npos;
    } catch (const std::bad_alloc&) {
        throw QelIpmiError("memory request error", QEL_FILE, __LINE__);
    }
    {
        BaseLock lock(base_mutex);
        ++instance_count;
    }
    try {
        update();
    } catch (...) {
        // Not constructed after all: the destructor will not run to uncount,
        // and a last object must not leave the record behind.
        BaseLock lock(base_mutex);
        --instance_count;
        releaseIfLast();
        throw;
    }
}

QelIpmiDeviceIdData::QelIpmiDeviceIdData(const QelIpmiDeviceIdData& src)
    : revision_number(0), blade(false), bmc(true), kestraline(false) {
    BaseLock lock(base_mutex);
    copyFields(src);
    ++instance_count;
}

QelIpmiDeviceIdData::~QelIpmiDeviceIdData() {
    BaseLock lock(base_mutex);
    --instance_count;
    releaseIfLast();
}

// With base_mutex held.
void QelIpmiDeviceIdData::releaseIfLast() {
    if (instance_count != 0) return;
    delete data;
    data = nullptr;
    // Also after a failed attempt: the next object starts afresh.
    last_update = 0;
    last_outcome = no_attempt_yet;
    shared_blade = false;
    std::memset(shared_guid, 0, sizeof shared_guid);
}

QelIpmiDeviceIdData& QelIpmiDeviceIdData::operator=(const QelIpmiDeviceIdData& src) {
    if (&src != this) {
        BaseLock lock(base_mutex);
        copyFields(src);
    }
    return *this;
}

void QelIpmiDeviceIdData::copyFields(const QelIpmiDeviceIdData& src) {
    manufacturerId_string = src.manufacturerId_string;
    productId_string = src.productId_string;
    versonInfo_string = src.versonInfo_string;
    version_string = src.version_string;
    revision_number = src.revision_number;
    blade = src.blade;
    bmc = src.bmc;
    kestraline = src.kestraline;
    guid = src.guid;
}

// With base_mutex held. What an object holds when it stores no answer of its
// own: whether the process's last attempt reached a BMC and, while the shared
// record holds an answer, that answer's texts, blade decision and GUID.
void QelIpmiDeviceIdData::takeShared() {
    bmc = last_outcome != no_bmc;
    if (data == nullptr) return;
    try {
        DeviceIdText text = deviceIdText(*data);
        const Guid shared(shared_guid);
        guid = shared;
        manufacturerId_string.swap(text.manufacturerId);
        productId_string.swap(text.productId);
        versonInfo_string.swap(text.versionInfo);
        version_string.swap(text.version);
        revision_number = text.revision;
        blade = shared_blade;
    } catch (const std::bad_alloc&) {
        // Keeps what it had, whole.
    }
}

bool QelIpmiDeviceIdData::update() {
    const time_t now = std::time(nullptr);
    {
        BaseLock lock(base_mutex);
        // Under the lock: an assignment from another thread may be writing it.
        if (kestraline) return false;
        if (last_update != 0 && !periodOver(now, last_update, update_period)) {
            // Until the first attempt has ended there is no outcome to take.
            while (last_outcome == no_attempt_yet && attempt_running)
                pthread_cond_wait(&attempt_done, &base_mutex);
            takeShared();
            return false;
        }
        // Set before the request goes out: a failed attempt counts for the period too.
        last_update = now;
        attempt_running = true;
    }
    bool reached = true;   // false: no BMC answered
    bool complete = true;  // false: the answer is lost
    GetDeviceIdRespData answer;
    bool isBladeHost = false;
    unsigned char guidBytes[16] = {};
    try {
        {
            QelIpmi ipmi(0, 0, QelIpmi::ipmiSystemInterface);
            {
                BaseLock lock(base_mutex);
                bmc = true;
            }
            QelIpmi_request_msg req(ipmi_netfn_req_app, ipmi_cmd_get_device_id, 0, nullptr);
            ipmi.sendCmd(req);
            if (!deviceIdAnswer(static_cast<const unsigned char*>(req.rcv_data), req.rcv_data_len,
                                answer)) {
                throw QelIpmiError("GetDeviceId does not yield response data.", QEL_FILE, __LINE__);
            }
            if (answer.auxFirmwareRevision2 == 'G') {
                isBladeHost = true;
            } else if (answer.auxFirmwareRevision2 != 'A') {
                isBladeHost = isBladeBySlotQuery(ipmi);
            }
            bool fresh;
            {
                BaseLock lock(base_mutex);
                fresh = data == nullptr || std::memcmp(data, &answer, sizeof answer) != 0;
            }
            // The GUID goes with the answer: asked for only when that is new.
            if (fresh) deviceGuid(ipmi, guidBytes);
        }
    } catch (const QelIpmiError&) {
        reached = false;
    } catch (const std::bad_alloc&) {
        // The BMC answered; only this attempt is lost.
        complete = false;
    }

    BaseLock lock(base_mutex);
    attempt_running = false;
    last_outcome = reached ? bmc_answered : no_bmc;
    pthread_cond_broadcast(&attempt_done);
    if (!reached) bmc = false;
    if (!reached || !complete) return false;
    if (data == nullptr) {
        data = new (std::nothrow) GetDeviceIdRespData;
        if (data == nullptr) return true;
    } else if (std::memcmp(data, &answer, sizeof answer) == 0) {
        takeShared();
        return false;
    }
    std::memcpy(data, &answer, sizeof answer);
    shared_blade = isBladeHost;
    std::memcpy(shared_guid, guidBytes, sizeof shared_guid);
    // Out of memory here the object keeps what it had, whole; the record is
    // stored all the same and later objects take it.
    takeShared();
    return true;
}

unsigned char QelIpmiDeviceIdData::getDeviceId() const {
    BaseLock lock(base_mutex);
    return data == nullptr ? 0 : data->deviceId;
}

const std::string QelIpmiDeviceIdData::getManufacturerId() const {
    BaseLock lock(base_mutex);
    return manufacturerId_string;
}

const std::string QelIpmiDeviceIdData::getProductId() const {
    BaseLock lock(base_mutex);
    return productId_string;
}

const std::string QelIpmiDeviceIdData::getVersionInfo() const {
    BaseLock lock(base_mutex);
    return versonInfo_string;
}

const Guid QelIpmiDeviceIdData::getGuidInfo() const {
    BaseLock lock(base_mutex);
    return guid;
}

const std::string QelIpmiDeviceIdData::getVersion() const {
    BaseLock lock(base_mutex);
    return version_string;
}

unsigned short QelIpmiDeviceIdData::getRevisionNumber() const {
    BaseLock lock(base_mutex);
    return revision_number;
}

bool QelIpmiDeviceIdData::isBlade() const {
    BaseLock lock(base_mutex);
    return blade;
}

bool QelIpmiDeviceIdData::hasBmc() const {
    BaseLock lock(base_mutex);
    return bmc;
}

QelIpmiEEPROMVersionInfo::QelIpmiEEPROMVersionInfo() : last_update(std::time(nullptr)) {
    std::memset(data, 0, sizeof data);
    update();
}

QelIpmiEEPROMVersionInfo::~QelIpmiEEPROMVersionInfo() {}

bool QelIpmiEEPROMVersionInfo::isUpToDate() {
    const time_t now = std::time(nullptr);
    if (!periodOver(now, last_update, update_period)) return false;
    last_update = now;
    return update();
}

QelGetEEPROMVersionInfoData QelIpmiEEPROMVersionInfo::getVersionInfo(unsigned int eeprom) const {
    QelGetEEPROMVersionInfoData r;
    if (eeprom < eeprom_count) {
        r = data[eeprom];
    } else {
        std::memset(&r, 0, sizeof r);
    }
    return r;
}

bool QelIpmiEEPROMVersionInfo::update() {
    QelIpmi ipmi(0, 0, QelIpmi::ipmiSystemInterface);
    QelIpmi_request_msg req(ipmi_netfn_req_oem, ipmi_oemcmd_group_bmc, 0, nullptr);
    bool changed = false;
    for (unsigned char n = 0; n < eeprom_count; ++n) {
        QelGetEEPROMVersionInfoReq payload;
        payload.iana_enterprise_number = static_cast<unsigned short>(iana_vardo & 0xFFFF);
        payload.iana_enterprise_number_1 = static_cast<unsigned char>((iana_vardo >> 16) & 0xFF);
        payload.cmd_specifier = cmd_spec_get_eeprom_version_info;
        payload.EEPROM_num = n;
        req.replaceSendData(reinterpret_cast<unsigned char*>(&payload), sizeof payload);
        ipmi.sendCmd(req);
        QelGetEEPROMVersionInfoData record;
        if (!eepromRecord(static_cast<const unsigned char*>(req.rcv_data), req.rcv_data_len,
                          record))
            continue;  // the stored record stays
        if (std::memcmp(&data[n], &record, sizeof record) != 0) {
            data[n] = record;
            changed = true;
        }
    }
    return changed;
}

}  // namespace qelIpmi
