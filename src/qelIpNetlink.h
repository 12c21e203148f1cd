// The route netlink address dump, read from bytes alone: no socket, no system
// call, so that tests and fuzzers can hand it any datagram.
#ifndef QEL_IP_NETLINK_H
#define QEL_IP_NETLINK_H

#include <cstddef>
#include <cstring>
#include <map>
#include <optional>

#include "qelIp.h"

namespace qelIp {

// A read position in a byte range that never reads past its end. Records are
// copied out, so the bytes need no alignment.
class ByteCursor {
  public:
    ByteCursor(const unsigned char* data, size_t size) noexcept : data_(data), left_(size) {}

    size_t left() const noexcept { return left_; }
    const unsigned char* data() const noexcept { return data_; }

    // The next sizeof(T) bytes as a T, moving past them; nothing, and no move,
    // when fewer are left.
    template <typename T>
    std::optional<T> take() noexcept {
        if (left_ < sizeof(T)) return std::nullopt;
        T v;
        std::memcpy(&v, data_, sizeof v);
        data_ += sizeof v;
        left_ -= sizeof v;
        return v;
    }

    // The next n bytes as a range of their own, moving past them; nothing,
    // and no move, when fewer are left.
    std::optional<ByteCursor> split(size_t n) noexcept {
        if (left_ < n) return std::nullopt;
        ByteCursor head(data_, n);
        data_ += n;
        left_ -= n;
        return head;
    }

    // Moves past n bytes; false, with no move, when fewer are left.
    bool skip(size_t n) noexcept { return split(n).has_value(); }

  private:
    const unsigned char* data_;
    size_t left_;
};

// Adds one datagram of an IPv6 address dump to the table: the addresses of
// each RTM_NEWADDR go to the entry of its interface index, which is made as a
// placeholder (position -1, "noname") and counted in ifNumber if the table
// lacks it. True once the datagram held the end of the dump (NLMSG_DONE or
// NLMSG_ERROR). Throws QelIpError for a message length that is below a
// header or beyond the datagram; what earlier messages added stays.
bool parseAddressDump(ByteCursor datagram, std::map<unsigned int, QelIfParameter>& table,
                      int& ifNumber);

}  // namespace qelIp

#endif  // QEL_IP_NETLINK_H
