// Stand-in for the host's identity interfaces, built as the shared library
// fake_host and linked into a test. It interposes uname, time (and __time64,
// what time is with 64-bit times on a 32-bit target), the opens of
// fopen/fopen64/open/open64/openat/openat64 (a faked path is redirected to a
// fixture file), read (injected errors on redirected descriptors), close,
// fclose, mmap/mmap64 and munmap, through the kit of interpose.h. Every call
// it does not fake goes on to the next definition, so it chains behind the
// IPMI driver stand-in. Untouched, it changes nothing. All functions are
// thread-safe.
#ifndef FAKE_HOST_H
#define FAKE_HOST_H

#include <ctime>
#include <string>

namespace fake_host {

// Back to pass-through: real uname and time, no redirects, no failures, counters 0.
void reset();

// uname: the real one, one reporting `sysname`, or one failing with err.
void uname_real();
void uname_sysname(const std::string& sysname);
void uname_fail(int err);
int uname_calls();

// Opening `path` (exactly as the product spells it) opens `fixture` instead.
// A fixture that does not exist makes the open fail as the real one would.
void redirect(const std::string& path, const std::string& fixture);
// open/open64/openat/openat64 of `path` fail with err (fopen is unaffected),
// so a test can let the stream path succeed and the mapping's open fail.
void fail_raw_open(const std::string& path, int err);
// read on a descriptor redirected from `path` fails with err once the file
// position reaches `offset`; a read across it returns the bytes before it.
void fail_reads_from(const std::string& path, long long offset, int err);
// The next mmap of, or munmap of a mapping of, a redirected descriptor fails
// with err. A failing munmap still unmaps, so nothing leaks.
void fail_mmap(int err);
void fail_munmap(int err);
// Successful opens of redirected paths, and mappings made of them.
int redirected_opens(const std::string& path);
// The end (file position after the last byte) of the furthest read that
// returned data from a descriptor redirected from `path`; 0 before any.
long long read_extent(const std::string& path);
// Redirected descriptors (and streams) not yet closed.
int open_descriptors();
int mmap_calls();
long long last_mmap_offset();

// time: the real clock, or a fixed value that a test moves.
void time_real();
void time_set(time_t t);
void time_advance(long seconds);
int time_calls();

}  // namespace fake_host

#endif  // FAKE_HOST_H
