#include "common/thread.h"

#include <pthread.h>

#include <exception>
#include <mutex>
#include <system_error>

#include "common/log.h"

namespace velmora {

std::string thread_os_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  std::size_t cut = kMax;
  // Do not split a UTF-8 sequence: step back over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

bool run_guarded(std::string_view thread_name, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    log_error("app_lib", "thread '{}' failed: {}", thread_name, e.what());
  } catch (...) {
    log_error("app_lib", "thread '{}' failed with an unknown exception", thread_name);
  }
  return false;
}

namespace {

Result<std::thread> start(std::string name, std::function<void()> fn) {
  try {
    return std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
      // Naming is a diagnostic aid; a failure changes nothing.
      (void)pthread_setname_np(pthread_self(), thread_os_name(name).c_str());
      run_guarded(name, fn);
    });
  } catch (const std::system_error& e) {
    return fail(os_error(e.code().value()));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

Result<std::thread> spawn_named(std::string name, std::function<void()> fn) {
  return start(std::move(name), std::move(fn));
}

Result<std::thread> spawn_named(std::string name, std::function<void()> fn, std::size_t stack_size) {
  // std::thread takes no attributes: raise the process default for the moment
  // of the start. Serialised so that two such starts never restore each
  // other's value.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  pthread_attr_t saved;
  if (pthread_getattr_default_np(&saved) != 0) return start(std::move(name), std::move(fn));
  std::size_t current = 0;
  pthread_attr_getstacksize(&saved, &current);
  bool changed = false;
  if (current < stack_size) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (pthread_attr_setstacksize(&attr, stack_size) == 0 && pthread_setattr_default_np(&attr) == 0)
      changed = true;
    pthread_attr_destroy(&attr);
  }
  Result<std::thread> result = start(std::move(name), std::move(fn));
  if (changed) pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&saved);
  return result;
}

}  // namespace velmora
