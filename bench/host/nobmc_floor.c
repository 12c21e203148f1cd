/* The floor for bmcpoke's start-up on a host without a BMC: the same system
 * calls as `bmcpoke -n 06 -o 01` there (one write per flushed line, the
 * three device paths tried in turn, the error in two writes) and the same
 * bytes, from a static C program with no runtime to start. Whatever bmcpoke
 * costs beyond this is its own start-up, exception and exit.
 * OPEN_FAILED_SITE is "qelIpmi.cpp,<line>" of bmcpoke's throw (run.py takes
 * it from the sources). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void put(int fd, const char* line) {
    if (write(fd, line, strlen(line)) < 0) _exit(1);
}

int main(void) {
    static const char* const header[] = {"Lun:       00\n",
                                         "NetFn:     06\n",
                                         "SlaveAddr: 00\n",
                                         "Command:   01\n",
                                         "\n",
                                         "Msg-Length: 0\n",
                                         "Msg-Data:\n",
                                         "\n"};
    static const char* const paths[] = {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"};
    for (size_t i = 0; i < sizeof header / sizeof header[0]; ++i) put(1, header[i]);
    int err = ENOENT; /* that of the first path that exists */
    for (size_t i = 0; i < sizeof paths / sizeof paths[0]; ++i) {
        if (open(paths[i], O_RDWR) >= 0) return 0;
        if (err == ENOENT) err = errno;
    }
    char msg[128];
    snprintf(msg, sizeof msg, "Error: Open failed: %s(" OPEN_FAILED_SITE ")\n", strerror(err));
    put(2, msg);
    put(2, "\n");
    return 1;
}
