// Allocation failure on demand: while armed, calloc of exactly `bytes` bytes
// (either argument order) returns null once, or the nth operator new from
// now on fails (std::bad_alloc; null from the non-throwing form). Only in
// builds without a sanitizer, whose runtime owns both; available() says which.
#ifndef QEL_FAKE_ALLOC_H
#define QEL_FAKE_ALLOC_H

#include <cstddef>

namespace fake_alloc {

bool available();
void failCallocOnce(size_t bytes);
void failNthNew(long n);  // 0 disarms
bool newFailed();         // whether the armed operator new has failed
void disarm();

}  // namespace fake_alloc

#endif  // QEL_FAKE_ALLOC_H
