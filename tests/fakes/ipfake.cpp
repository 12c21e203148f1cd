// Stand-in for the C library calls of the interface inventory, preloaded into
// ifshow or into a test (LD_PRELOAD). Every knob is an environment variable,
// read at each call, so a test can switch faults on and off with setenv:
//   QEL_IPFAKE_SOCKET=<errno>          socket(AF_INET, SOCK_DGRAM, ...) fails
//   QEL_IPFAKE_REALLOC=<size>          realloc of exactly <size> bytes fails (ENOMEM)
//   QEL_IPFAKE_IFCONF=<errno>[@<n>]    the n-th SIOCGIFCONF (default: every one) fails
//   QEL_IPFAKE_LISTING=<items>         SIOCGIFCONF answers these records instead of the
//                                      kernel's: "name/a.b.c.d" or "name*N" (N records of
//                                      name with 127.0.0.1, 127.0.0.2, ...), comma-separated
//   QEL_IPFAKE_IFINDEX=<name|address>  SIOCGIFINDEX fails (ENODEV) for that record
//   QEL_IPFAKE_IFFLAGS=<name>          SIOCGIFFLAGS fails (ENODEV) for that name
//   QEL_IPFAKE_GETIFADDRS=<errno>      getifaddrs fails
//   QEL_IPFAKE_GETHOSTNAME=<errno>     gethostname fails
// Everything else goes to the next definition (dlsym RTLD_NEXT).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

int ifconfCalls = 0;       // SIOCGIFCONF requests with a buffer
int ifconfNullCalls = 0;   // SIOCGIFCONF requests asking for the length only
int ifconfLastLength = 0;  // buffer length of the last request with a buffer

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int envInt(const char* name, int fallback) {
    const char* v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

struct Record {
    std::string name;
    in_addr address;
};

std::vector<Record> parseListing(const char* layout) {
    std::vector<Record> out;
    std::string s(layout);
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(',', start);
        if (end == std::string::npos) end = s.size();
        std::string item = s.substr(start, end - start);
        size_t slash = item.find('/'), star = item.find('*');
        if (slash != std::string::npos) {
            Record r{item.substr(0, slash), {}};
            inet_pton(AF_INET, item.substr(slash + 1).c_str(), &r.address);
            out.push_back(r);
        } else if (star != std::string::npos) {
            int n = atoi(item.c_str() + star + 1);
            for (int k = 0; k < n; ++k) {
                Record r{item.substr(0, star), {}};
                r.address.s_addr = htonl(0x7F000001u + static_cast<unsigned>(k));
                out.push_back(r);
            }
        }
        start = end + 1;
    }
    return out;
}

int fakeListing(struct ifconf* ifc, const char* layout) {
    std::vector<Record> records = parseListing(layout);
    const int size = static_cast<int>(sizeof(struct ifreq));
    if (!ifc->ifc_buf) {
        ifc->ifc_len = static_cast<int>(records.size()) * size;
        return 0;
    }
    int room = ifc->ifc_len / size, k = 0;
    for (; k < room && k < static_cast<int>(records.size()); ++k) {
        struct ifreq* r = ifc->ifc_req + k;
        memset(r, 0, sizeof *r);
        strncpy(r->ifr_name, records[k].name.c_str(), IFNAMSIZ - 1);
        sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&r->ifr_addr);
        a->sin_family = AF_INET;
        a->sin_addr = records[k].address;
    }
    ifc->ifc_len = k * size;
    return 0;
}

int fail(int err) {
    errno = err;
    return -1;
}

}  // namespace

extern "C" {

int qel_ipfake_ifconf_calls() { return ifconfCalls; }
int qel_ipfake_ifconf_null_calls() { return ifconfNullCalls; }
int qel_ipfake_ifconf_last_length() { return ifconfLastLength; }
void qel_ipfake_reset() { ifconfCalls = ifconfNullCalls = ifconfLastLength = 0; }

int socket(int domain, int type, int protocol) noexcept {
    static auto real = next<int (*)(int, int, int)>("socket");
    int err = envInt("QEL_IPFAKE_SOCKET", 0);
    if (err && domain == AF_INET && (type & 0xF) == SOCK_DGRAM) return fail(err);
    return real(domain, type, protocol);
}

void* realloc(void* p, size_t n) noexcept {
    static auto real = next<void* (*)(void*, size_t)>("realloc");
    const char* v = getenv("QEL_IPFAKE_REALLOC");
    if (v && *v && strtoul(v, nullptr, 10) == n) {
        errno = ENOMEM;
        return nullptr;
    }
    return real(p, n);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    static auto real = next<int (*)(int, unsigned long, void*)>("ioctl");
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);

    if (request == SIOCGIFCONF) {
        struct ifconf* ifc = static_cast<struct ifconf*>(arg);
        if (ifc->ifc_buf) {
            ++ifconfCalls;
            ifconfLastLength = ifc->ifc_len;
        } else {
            ++ifconfNullCalls;
        }
        if (const char* v = getenv("QEL_IPFAKE_IFCONF")) {
            const char* at = strchr(v, '@');
            if (!at || (ifc->ifc_buf && atoi(at + 1) == ifconfCalls)) return fail(atoi(v));
        }
        if (const char* layout = getenv("QEL_IPFAKE_LISTING")) return fakeListing(ifc, layout);
    } else if (request == SIOCGIFINDEX) {
        const char* v = getenv("QEL_IPFAKE_IFINDEX");
        struct ifreq* r = static_cast<struct ifreq*>(arg);
        in_addr target;
        if (v && inet_pton(AF_INET, v, &target) == 1) {
            if (reinterpret_cast<sockaddr_in*>(&r->ifr_addr)->sin_addr.s_addr == target.s_addr)
                return fail(ENODEV);
        } else if (v && strcmp(v, r->ifr_name) == 0) {
            return fail(ENODEV);
        }
    } else if (request == SIOCGIFFLAGS) {
        const char* v = getenv("QEL_IPFAKE_IFFLAGS");
        if (v && strcmp(v, static_cast<struct ifreq*>(arg)->ifr_name) == 0) return fail(ENODEV);
    }
    return real(fd, request, arg);
}

int getifaddrs(struct ifaddrs** list) noexcept {
    static auto real = next<int (*)(struct ifaddrs**)>("getifaddrs");
    if (int err = envInt("QEL_IPFAKE_GETIFADDRS", 0)) return fail(err);
    return real(list);
}

int gethostname(char* name, size_t len) noexcept {
    static auto real = next<int (*)(char*, size_t)>("gethostname");
    if (int err = envInt("QEL_IPFAKE_GETHOSTNAME", 0)) return fail(err);
    return real(name, len);
}

}  // extern "C"
