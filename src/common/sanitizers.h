// What a sanitized build has to be told.
//
// ThreadSanitizer cannot see hand-overs made inside a library built without
// it: oneTBB's scheduler synchronises inside libtbb, so the caller and the
// workers seem to touch the same buffers unordered. Mark them:
//
//   int handover = 0;
//   mark_handover(&handover);                      // caller gives the buffers
//   tbb::parallel_for(range, [&](auto r) {
//     mark_takeover(&handover); work(r); mark_handover(&handover);
//   });
//   mark_takeover(&handover);                      // caller takes them back
//
// AddressSanitizer marks redzones around each frame and clears them when the
// frame returns; see forget_stack_marks for stacks whose frames never return.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VELMORA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_THREAD_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef VELMORA_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif
#ifdef VELMORA_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

#include <cstddef>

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

// AddressSanitizer: forgets the marks frames left on a stack that is given
// back without being unwound (a child that ran on it and then called exec or
// _exit), so memory mapped there later is not taken for a stack's redzone.
inline void forget_stack_marks([[maybe_unused]] void* stack, [[maybe_unused]] std::size_t size) {
#ifdef VELMORA_ADDRESS_SANITIZER
  __asan_unpoison_memory_region(stack, size);
#endif
}

}  // namespace velmora
