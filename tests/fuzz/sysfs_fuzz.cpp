// libFuzzer target for the reading of the kernel's copy of the firmware
// tables: the input becomes the entry-point file and the table file of
// /sys/firmware/dmi/tables/, which the host stand-in puts in place of the
// real ones, and a reader is constructed over them as on a host whose
// "/dev/mem" cannot be opened. Then every lookup runs over what it holds.
//
// Input: byte 0 holds flags, byte 1 the length of the entry-point file (taken
// modulo 65), then that many bytes of it; the rest is the table file.
//   flag 1: write the 2.x anchors ("_SM_", "_DMI_") over the entry point
//   flag 2: write the 3.0 anchor ("_SM3_") over it (after flag 1)
//   flag 4: make its checksums right, as far as its bytes reach
//   flag 8: no table file
// The fuzzer would hardly find anchors and checksums by itself.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_host.h"
#include "qelSmbios.h"

using namespace qelSmbios;

namespace {

struct Files {
    std::string ep;
    std::string table;
};

const Files& files() {
    static const Files f = [] {
        char dir[] = "/tmp/qel-sysfs-fuzz-XXXXXX";
        if (mkdtemp(dir) == nullptr) std::abort();
        Files made{std::string(dir) + "/smbios_entry_point", std::string(dir) + "/DMI"};
        fake_host::reset();
        fake_host::unameSysname("Linux");
        fake_host::redirect("/dev/mem", std::string(dir) + "/absent-mem");
        fake_host::redirect("/sys/firmware/dmi/tables/smbios_entry_point", made.ep);
        fake_host::redirect("/sys/firmware/dmi/tables/DMI", made.table);
        return made;
    }();
    return f;
}

void put(const std::string& path, const uint8_t* bytes, size_t len) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    if (len > 0 && write(fd, bytes, len) != static_cast<ssize_t>(len)) std::abort();
    close(fd);
}

unsigned char sum(const unsigned char* b, size_t len) {
    unsigned char s = 0;
    for (size_t i = 0; i < len; ++i) s = static_cast<unsigned char>(s + b[i]);
    return s;
}

// The byte at `at` made so that the first `len` bytes sum to 0.
void fixSum(unsigned char* b, size_t len, size_t at) {
    b[at] = 0;
    b[at] = static_cast<unsigned char>(-sum(b, len));
}

void shapeEntryPoint(unsigned char* ep, size_t n, unsigned flags) {
    if ((flags & 1) && n >= 21) {
        std::memcpy(ep, "_SM_", 4);
        std::memcpy(ep + 16, "_DMI_", 5);
    }
    if ((flags & 2) && n >= 5) std::memcpy(ep, "_SM3_", 5);
    if (!(flags & 4)) return;
    if (n >= 31 && std::memcmp(ep, "_SM_", 4) == 0) {
        fixSum(ep + 16, 15, 5);
        const size_t epl = ep[5] < n ? ep[5] : n;
        if (epl > 4) fixSum(ep, epl, 4);
    } else if (n >= 7 && std::memcmp(ep, "_SM3_", 5) == 0) {
        const size_t epl = ep[6] < n ? ep[6] : n;
        if (epl > 5) fixSum(ep, epl, 5);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const Files& f = files();
    const unsigned flags = data[0];
    size_t n = data[1] % 65;
    n = std::min(n, size - 2);
    unsigned char ep[64];
    std::memcpy(ep, data + 2, n);
    shapeEntryPoint(ep, n, flags);
    put(f.ep, ep, n);
    if (flags & 8) {
        unlink(f.table.c_str());
    } else {
        put(f.table, data + 2 + n, size - 2 - n);
    }

    QelSmbios s;
    volatile size_t sink = 0;
    for (int type : {0, 1, 17, 127}) {
        const SmbiosEntryTypes t = static_cast<SmbiosEntryTypes>(type);
        sink = sink + s.getEntryNumber(t);
        for (SmbiosStructHeader* hd = s.getFirstEntry(t); hd != nullptr; hd = s.getNextEntry(hd)) {
            sink = sink + QelSmbios::dataLength(hd);
            for (stringIndex si : {1, 2, 9})
                sink = sink + QelSmbios::getSmbiosStringS(hd, si).size();
        }
    }
    // Nothing of the kernel's files stays open.
    if (fake_host::openDescriptors() != 0) std::abort();
    return 0;
}
