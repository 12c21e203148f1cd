// Allocation failure on demand: while armed, calloc of exactly `bytes` bytes
// (either argument order) returns null once. Only in builds without a
// sanitizer, whose runtime owns calloc; available() says which.
#ifndef FAKE_ALLOC_H
#define FAKE_ALLOC_H

#include <cstddef>

namespace fake_alloc {

bool available();
void fail_calloc_once(size_t bytes);
void disarm();

}  // namespace fake_alloc

#endif  // FAKE_ALLOC_H
