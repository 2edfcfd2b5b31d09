// Short scheduler time slices for the engine's own threads.
#ifndef FLOWLOOM_ENGINE_BASE_SHORT_TIME_SLICE_H_
#define FLOWLOOM_ENGINE_BASE_SHORT_TIME_SLICE_H_

namespace flowloom {

// Asks the kernel to give the calling thread short time slices. Pool threads
// run in short bursts between hand-offs; with a short slice the scheduler
// lets such a thread run soon after it wakes, instead of after the slice
// of a long-running process on the same processor, while its share of the
// processor stays what it was. Keeps the thread's policy and nice value. A
// kernel without per-thread slices ignores it; a refusal changes nothing.
void request_short_time_slice();

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_BASE_SHORT_TIME_SLICE_H_
