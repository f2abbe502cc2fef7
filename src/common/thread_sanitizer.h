// ThreadSanitizer in the build, and marks for hand-overs it cannot see: work
// given to and taken back from a library built without it (oneTBB's scheduler
// synchronises inside libtbb, so TSan would see the caller and the workers
// touch the same buffers unordered).
//
//   int handover = 0;
//   mark_handover(&handover);                      // caller gives the buffers
//   tbb::parallel_for(range, [&](auto r) {
//     mark_takeover(&handover); work(r); mark_handover(&handover);
//   });
//   mark_takeover(&handover);                      // caller takes them back
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VELMORA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_THREAD_SANITIZER 1
#endif
#endif

#ifdef VELMORA_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace velmora {

// Everything this thread did so far happens before a later mark_takeover(key).
inline void mark_handover([[maybe_unused]] void* key) {
#ifdef VELMORA_THREAD_SANITIZER
  __tsan_release(key);
#endif
}

// Everything before earlier mark_handover(key) calls happens before what this
// thread does next.
inline void mark_takeover([[maybe_unused]] void* key) {
#ifdef VELMORA_THREAD_SANITIZER
  __tsan_acquire(key);
#endif
}

}  // namespace velmora
