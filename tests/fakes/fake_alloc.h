// Allocation failure on demand, through failures (arming.h) of the calls
// "calloc" (subject: the size in bytes, either argument order; none: any
// size; null with errno set to err) and "new" (every form of operator new:
// std::bad_alloc, or null from the non-throwing form; subject: the nth from
// now). Only in builds without a sanitizer, whose runtime owns both;
// available() says which.
#ifndef QEL_FAKE_ALLOC_H
#define QEL_FAKE_ALLOC_H

#include <string>

#include "arming.h"

namespace fake_alloc {

using interpose::always;

bool available();
void failNext(const std::string& call, int err, int count = 1, const std::string& subject = "");
void stopFailing(const std::string& call);
bool newFailed();  // whether operator new has failed since "new" was last armed

}  // namespace fake_alloc

#endif  // QEL_FAKE_ALLOC_H
