/* The least that a program printing ifshow's listing by ifshow's rules must
 * do: the host name, the interface-configuration listing grown one record
 * past each full answer (and past 513 records the kernel's own length), the
 * six requests per record, the interface-address list, one flag refresh per
 * interface as it is printed, and one write per line. The block's text is
 * ifshow's own (tests/support/ifshow_block.py). Nothing else: no table,
 * no streams, no check for a repeated index (the bench namespaces have none)
 * and no sort (the kernel lists its records in index order). */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ifshow_block.h"

struct entry {
    int index;
    char name[IFNAMSIZ];
    struct in_addr address, mask;
    unsigned char mac[6];
    short flags;
};

static void line(const char* text) {
    if (write(1, text, strlen(text)) < 0) exit(1);
}

/* ifshow flushes every line: one write each. */
static void lines(const char* text) {
    for (const char* end; (end = strchr(text, '\n')) != NULL; text = end + 1)
        if (write(1, text, (size_t)(end - text + 1)) < 0) exit(1);
}

static struct in_addr addressOf(const struct sockaddr* a) {
    return ((const struct sockaddr_in*)a)->sin_addr;
}

/* Room for `requested` bytes of requests; the old buffer stays on failure. */
static int grow(struct ifconf* ifc, int requested) {
    char* buf = realloc(ifc->ifc_buf, (size_t)requested);
    if (!buf) return 0;
    ifc->ifc_buf = buf;
    ifc->ifc_len = requested;
    return 1;
}

int main(void) {
    char host[256], text[320];
    if (gethostname(host, sizeof host) != 0) return 255;
    host[sizeof host - 1] = '\0';
    snprintf(text, sizeof text, "%s\n", host);
    line(text);

    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return 1;
    struct ifconf ifc = {0};
    int n = 10, requested;
    for (;;) {
        requested = (n + 1) * (int)sizeof(struct ifreq);
        if (!grow(&ifc, requested) || ioctl(sock, SIOCGIFCONF, &ifc) < 0) return 1;
        n = ifc.ifc_len / (int)sizeof(struct ifreq);
        if (ifc.ifc_len < requested || n > 512) break;
    }
    if (ifc.ifc_len >= requested) {
        struct ifconf probe = {0};
        if (ioctl(sock, SIOCGIFCONF, &probe) < 0) return 1;
        requested = probe.ifc_len + (int)sizeof(struct ifreq);
        if (!grow(&ifc, requested) || ioctl(sock, SIOCGIFCONF, &ifc) < 0) return 1;
        n = ifc.ifc_len / (int)sizeof(struct ifreq);
    }

    struct entry* e = calloc((size_t)n + 1, sizeof *e);
    if (!e) return 1;
    int count = 0;
    for (int p = 0; p < n; ++p) {
        struct ifreq* r = ifc.ifc_req + p;
        struct entry* x = e + count;
        memcpy(x->name, r->ifr_name, IFNAMSIZ);
        x->name[IFNAMSIZ - 1] = '\0';
        x->address = addressOf(&r->ifr_addr);
        if (ioctl(sock, SIOCGIFINDEX, r) < 0) continue;
        x->index = r->ifr_ifindex;
        ++count;
        ioctl(sock, SIOCGIFMTU, r);
        if (ioctl(sock, SIOCGIFHWADDR, r) >= 0) memcpy(x->mac, r->ifr_hwaddr.sa_data, 6);
        if (ioctl(sock, SIOCGIFNETMASK, r) >= 0) x->mask = addressOf(&r->ifr_netmask);
        ioctl(sock, SIOCGIFBRDADDR, r);
        if (ioctl(sock, SIOCGIFFLAGS, r) >= 0) x->flags = r->ifr_flags;
    }

    struct ifaddrs* list;
    if (getifaddrs(&list) == -1) {
        free(e);
        free(ifc.ifc_buf);
        return 1;
    }
    freeifaddrs(list);

    snprintf(text, sizeof text, "interface-number: %d\n", count);
    line(text);
    for (int k = 0; k < count; ++k) {
        const struct entry* x = e + k;
        struct ifreq r;
        memset(&r, 0, sizeof r);
        memcpy(r.ifr_name, x->name, IFNAMSIZ);
        const int up = ioctl(sock, SIOCGIFFLAGS, &r) >= 0 && (r.ifr_flags & IFF_UP);
        char index[16], mac[18], address[16], mask[16], block[512];
        snprintf(index, sizeof index, "%d", x->index);
        snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", x->mac[0], x->mac[1], x->mac[2],
                 x->mac[3], x->mac[4], x->mac[5]);
        snprintf(address, sizeof address, "%s", inet_ntoa(x->address));
        snprintf(mask, sizeof mask, "%s", inet_ntoa(x->mask));
        snprintf(block, sizeof block, IFSHOW_BLOCK, index, x->name, address, mac, mask,
                 x->flags & IFF_LOOPBACK ? "true" : "false", up ? "true" : "false");
        lines(block);
    }
    /* As ifshow's destructors do; the sanitizer builds check for leaks. */
    free(e);
    free(ifc.ifc_buf);
    return 0;
}
