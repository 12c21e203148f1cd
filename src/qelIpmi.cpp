#include "qelIpmi.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

namespace qelIpmi {

// ---------------------------------------------------------------- QelIpmiError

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

// ---------------------------------------------------------- QelIpmi_request_msg

namespace {
// buffer holds 272 bytes, the driver's message limit; a request carries at
// most 271 of them.
const size_t max_snd_data = 271;
}  // namespace

QelIpmi_request_msg::QelIpmi_request_msg(unsigned char netfn_, unsigned char cmd_,
                                         unsigned short snd_data_len_, unsigned char* snd_data_)
    : netfn(netfn_),
      cmd(cmd_),
      snd_data_len(0),
      rcv_data_len(0),
      snd_data(buffer),
      rcv_data(nullptr) {
    buffer[0] = 0;
    if (snd_data_len_ >= 1 && snd_data_len_ <= max_snd_data) {
        std::memcpy(buffer, snd_data_, snd_data_len_);
        snd_data_len = snd_data_len_;
    }
}

QelIpmi_request_msg::~QelIpmi_request_msg() { std::free(rcv_data); }

void QelIpmi_request_msg::replaceSendData(unsigned char* snd_data_, unsigned short snd_data_len_) {
    // Beyond the limit the request goes out without data, as from the
    // constructor, rather than overrunning buffer.
    if (snd_data_len_ <= max_snd_data) {
        if (snd_data_len_ > 0) std::memcpy(buffer, snd_data_, snd_data_len_);
        snd_data_len = snd_data_len_;
    } else {
        snd_data_len = 0;
    }
    std::free(rcv_data);
    rcv_data = nullptr;
    rcv_data_len = 0;
}

// ---------------------------------------------------------------------- QelIpmi

unsigned int QelIpmi::msgId_seed = static_cast<unsigned int>(std::time(nullptr));

namespace {
// Channels may send from several threads; rand_r advances the shared seed.
pthread_mutex_t msgid_mutex = PTHREAD_MUTEX_INITIALIZER;

const char* const device_paths[] = {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"};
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

    for (const char* path : device_paths) {
        fd = open(path, O_RDWR);
        if (fd != -1) break;
    }
    if (fd == -1)
        throw QelIpmiError(std::string("Open failed: ") + strerror(errno), __FILE_NAME__, __LINE__);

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
            close(fd);
            fd = -1;
            throw QelIpmiError("Address Type not supported", __FILE_NAME__, __LINE__);
    }
}

QelIpmi::~QelIpmi() {
    // Don't retry close on EINTR: the descriptor is gone either way.
    if (fd != -1) close(fd);
}

bool QelIpmi::sendCmd(QelIpmi_request_msg& request_data) const {
    // Prepared once: where select lowers the timeout, five seconds bound the
    // whole call instead of each pass.
    fd_set rset;
    FD_ZERO(&rset);
    if (fd >= 0) FD_SET(fd, &rset);
    struct timeval timeout;
    timeout.tv_sec = 5;
    timeout.tv_usec = 0;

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
                           __FILE_NAME__, __LINE__);

    int retries = 0;
    do {
        int ready = select(fd + 1, &rset, nullptr, nullptr, &timeout);
        if (ready == 0) {
            ++retries;
            continue;
        }
        if (ready < 0)
            throw QelIpmiError(std::string("select failed: ") + strerror(errno), __FILE_NAME__,
                               __LINE__);
        if (!FD_ISSET(fd, &rset))
            throw QelIpmiError("select after ioctl IPMICTL_SEND_COMMAND failed for unknown reasons",
                               __FILE_NAME__, __LINE__);

        unsigned char rbuf[272];
        struct ipmi_recv recv;
        std::memset(&recv, 0, sizeof recv);
        recv.addr = ipmiAddr;
        recv.addr_len = ipmiAddrLen;
        recv.msg.data = rbuf;
        recv.msg.data_len = sizeof rbuf;
        if (ioctl(fd, IPMICTL_RECEIVE_MSG, &recv) < 0)
            throw QelIpmiError(std::string("ioctl IPMICTL_RECEIVE_MSG failed: ") + strerror(errno),
                               __FILE_NAME__, __LINE__);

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
                        throw QelIpmiError("memory request error", __FILE_NAME__, __LINE__);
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
                throw QelIpmiError("reply message has wrong type: ", __FILE_NAME__, __LINE__,
                                   recv.recv_type);
        }
    } while (retries > 0 && retries < maxretries);

    return retries != maxretries;
}

// ---- end of the error type and driver channel; host identity below ----

}  // namespace qelIpmi
