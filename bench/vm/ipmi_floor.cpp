// The floor for timing one IPMI exchange: open the driver device, send Get
// Device ID, wait for the descriptor, receive. No parsing, no stream output,
// so whatever a real tool costs beyond this is its own. The descriptor is left
// to the process exit: measured with -icount, a close() right after the
// exchange costs about 16 ms more guest time than that, and a floor must not
// be slower than the tools it is the floor of.
#include <fcntl.h>
#include <linux/ipmi.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main() {
    int fd = open("/dev/ipmi0", O_RDWR);
    if (fd < 0) return 1;
    ipmi_system_interface_addr addr = {};
    addr.addr_type = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
    addr.channel = IPMI_BMC_CHANNEL;
    ipmi_req req = {};
    req.addr = reinterpret_cast<unsigned char*>(&addr);
    req.addr_len = sizeof addr;
    req.msgid = 1;
    req.msg.netfn = 0x06;
    req.msg.cmd = 0x01;
    if (ioctl(fd, IPMICTL_SEND_COMMAND, &req) < 0) return 1;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return 1;
    unsigned char data[IPMI_MAX_MSG_LENGTH];
    ipmi_system_interface_addr from = {};
    ipmi_recv rcv = {};
    rcv.addr = reinterpret_cast<unsigned char*>(&from);
    rcv.addr_len = sizeof from;
    rcv.msg.data = data;
    rcv.msg.data_len = sizeof data;
    if (ioctl(fd, IPMICTL_RECEIVE_MSG, &rcv) < 0) return 1;
    return rcv.msg.data_len > 0 && data[0] == 0 ? 0 : 1;
}
