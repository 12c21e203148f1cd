// Stand-in for the host's identity interfaces, built as the shared library
// fake_host and linked into a test. It interposes uname, time, read (injected
// errors on redirected descriptors), mmap/mmap64 and munmap, and takes the open
// family (a faked path is redirected to a fixture file) and close from the
// kit's layer of those calls (interpose.h), which the IPMI driver stand-in
// linked into the same test shares; it lets a test watch read, mmap and close
// on any descriptor. Every call it does not fake goes on to the next
// definition. Untouched, it changes nothing. All functions are thread-safe.
#ifndef QEL_FAKE_HOST_H
#define QEL_FAKE_HOST_H

#include <ctime>
#include <functional>
#include <string>

#include "arming.h"

namespace fake_host {

using interpose::always;

// Back to pass-through: real uname and time, no redirects, no failures,
// counters 0. Redirected descriptors and mappings still open stay tracked.
void reset();

// uname reports `sysname` (empty: the real one).
void unameSysname(const std::string& sysname);

// Opening `path` (exactly as the product spells it) opens `fixture` instead.
// A fixture that does not exist makes the open fail as the real one would.
void redirect(const std::string& path, const std::string& fixture);
// Failures (arming.h) of the calls "uname"; "open" (the open family;
// subject: the path, redirected or not, or "<path>@<n>": once the redirected
// path was opened n times, so that a test can let the device stream's open
// succeed and the mapping's fail; none: every redirected path); "read" (on a
// descriptor redirected from a path; subject "<path>@<offset>": once the file
// position reaches offset, and a read across it returns the bytes before it);
// "mmap" (of a redirected descriptor) and "munmap" (of such a mapping; it
// still unmaps, so nothing leaks).
void failNext(const std::string& call, int err, int count = 1, const std::string& subject = "");
void stopFailing(const std::string& call);
// The subject of a "read" failure at `offset` of `path`, or of an "open"
// failure after `offset` opens of it.
inline std::string position(const std::string& path, long long offset) {
    return path + "@" + std::to_string(offset);
}
// Successful opens of redirected paths, and mappings made of them.
int redirectedOpens(const std::string& path);
// The end (file position after the last byte) of the furthest read that
// returned data from a descriptor redirected from `path`; 0 before any.
long long readExtent(const std::string& path);
// Redirected descriptors (and streams) not yet closed.
int openDescriptors();
int mmapCalls();
long long lastMmapOffset();

// time: the real clock until set, then a fixed value that a test moves.
void timeSet(time_t t);
void timeAdvance(long seconds);

// Called with the call's name ("read", "mmap" for both mmap and mmap64,
// "close") and descriptor at the start of every such call on any descriptor,
// whoever makes it, outside the stand-in's lock; null (and reset) stops it.
using Watcher = std::function<void(const char* call, int fd)>;
void watch(Watcher watcher);

}  // namespace fake_host

#endif  // QEL_FAKE_HOST_H
