// Calls in progress when the interpreter exits.
//
// Up to Python 3.13 a thread that waits for the interpreter lock after the
// interpreter began to finalise is ended by a forced unwind. Unwinding a
// call of these modules runs its C++ clean-ups, which release Python objects
// without the lock, after the runtime is gone, and crash the process. So the
// exit waits, from an atexit function (before finalising begins), until no
// other thread is inside a call: a thread that enters one from then on is
// parked there for good, holding nothing, and ends with the process.
#pragma once

namespace velmora::frame {

// Marks the calling thread as inside a call for its lifetime. Entered by
// a thread other than the exiting one once the exit has begun, it never
// returns.
class CallInProgress {
public:
    CallInProgress();
    CallInProgress(const CallInProgress&) = delete;
    CallInProgress& operator=(const CallInProgress&) = delete;
    ~CallInProgress();
};

// Registers the atexit function (and its reset after os.fork), once.
void prepare_interpreter_exit();

}  // namespace velmora::frame
