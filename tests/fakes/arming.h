// The arming vocabulary of every stand-in, in its own namespace:
//
//   void failNext(const std::string& call, int err, int count = 1,
//                 const std::string& subject = "");
//   void stopFailing(const std::string& call);
//
// failNext makes the next `count` calls to `call` fail with err (`always`:
// every one from now). The subject narrows the failure to what it is for, in
// the form the call's entry in the stand-in's table of calls gives: a path,
// an interface, a size, a position in a file, or the nth call. Without a
// subject it is for every call the stand-in fakes. Arming the same call and
// subject again replaces the earlier one; a call that names a subject is
// taken before one armed for every subject. stopFailing disarms every
// failure of `call`. A call, subject or count that the table does not allow
// aborts the program with a message: a mistyped arming never passes for a
// failure that did not happen.
#ifndef QEL_ARMING_H
#define QEL_ARMING_H

#include <climits>

namespace interpose {

// A count of failures that is never used up.
const int always = INT_MAX;

}  // namespace interpose

#endif  // QEL_ARMING_H
