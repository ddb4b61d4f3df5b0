// Checks that an object is only used on one sequence: one serial queue (or the main queue), or
// one thread when it is used outside any serial queue. It binds to the sequence of the first
// check and can be detached to rebind, for objects built on one sequence and then handed over.
//
//   class CaptureSession {
//       void stop() { ZELVAR_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_); ... }
//       ZELVAR_SEQUENCE_CHECKER(sequence_);
//   };
//
// The macros compile to nothing in release builds (NDEBUG); SequenceCheckerImpl is always
// available for code and tests that want the check regardless.
#pragma once

#include <mutex>
#include <thread>

#include "zelvar/platform/dispatch.h"

namespace zelvar::platform {

class SequenceCheckerImpl {
public:
    // True when called on the bound sequence, binding to the caller's sequence when unbound.
    bool calledOnValidSequence() const;
    // Forgets the bound sequence; the next check binds again.
    void detach();
    // Aborts with a message naming `what` when called off the bound sequence.
    void check(const char* what) const;

private:
    mutable std::mutex mutex_;
    mutable bool bound_ = false;
    mutable const DispatchQueue* queue_ = nullptr;
    mutable std::thread::id thread_;
};

}  // namespace zelvar::platform

#ifdef NDEBUG
#define ZELVAR_SEQUENCE_CHECKER(name) static_assert(true, "")
#define ZELVAR_DCHECK_CALLED_ON_VALID_SEQUENCE(name) ((void)0)
#define ZELVAR_DETACH_FROM_SEQUENCE(name) ((void)0)
#else
#define ZELVAR_SEQUENCE_CHECKER(name) ::zelvar::platform::SequenceCheckerImpl name
#define ZELVAR_DCHECK_CALLED_ON_VALID_SEQUENCE(name) (name).check(__func__)
#define ZELVAR_DETACH_FROM_SEQUENCE(name) (name).detach()
#endif
