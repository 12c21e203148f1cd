// Stand-in for the host's identity interfaces, built as the shared library
// fake_host and linked into a test. It interposes uname, time, the opens of
// fopen/fopen64/open/open64/openat/openat64 (a faked path is redirected to a
// fixture file), read (injected errors on redirected descriptors), close,
// fclose, mmap/mmap64 and munmap, through the kit of interpose.h. Every call
// it does not fake goes on to the next definition, so it chains behind the
// IPMI driver stand-in. Untouched, it changes nothing. All functions are
// thread-safe.
#ifndef QEL_FAKE_HOST_H
#define QEL_FAKE_HOST_H

#include <ctime>
#include <string>

namespace fake_host {

// Back to pass-through: real uname and time, no redirects, no failures, counters 0.
void reset();

// uname: the real one, one reporting `sysname`, or one failing with err.
void unameReal();
void unameSysname(const std::string& sysname);
void unameFail(int err);
int unameCalls();

// Opening `path` (exactly as the product spells it) opens `fixture` instead.
// A fixture that does not exist makes the open fail as the real one would.
void redirect(const std::string& path, const std::string& fixture);
// open/open64/openat/openat64 of `path` fail with err (fopen is unaffected),
// so a test can let the stream path succeed and the mapping's open fail.
void failRawOpen(const std::string& path, int err);
// read on a descriptor redirected from `path` fails with err once the file
// position reaches `offset`; a read across it returns the bytes before it.
void failReadsFrom(const std::string& path, long long offset, int err);
// The next `count` calls to `call` fail with err: "mmap" (of a redirected
// descriptor) and "munmap" (of such a mapping; it still unmaps, so nothing
// leaks). stopFailing disarms.
void failNext(const std::string& call, int err, int count = 1);
void stopFailing(const std::string& call);
// Successful opens of redirected paths, and mappings made of them.
int redirectedOpens(const std::string& path);
// The end (file position after the last byte) of the furthest read that
// returned data from a descriptor redirected from `path`; 0 before any.
long long readExtent(const std::string& path);
// Redirected descriptors (and streams) not yet closed.
int openDescriptors();
int mmapCalls();
long long lastMmapOffset();

// time: the real clock, or a fixed value that a test moves.
void timeReal();
void timeSet(time_t t);
void timeAdvance(long seconds);
int timeCalls();

}  // namespace fake_host

#endif  // QEL_FAKE_HOST_H
