/*
 * Keeps each thread's full name in thread-local storage and gives the system a shortened copy.
 */
#include "base/src/thread_name.hpp"

#include <pthread.h>

namespace tesk {
namespace {
thread_local std::string recorded;
}

void set_thread_name(std::string_view full_name) {
  recorded = std::string(full_name);
  // A longer name would be refused outright, not shortened: "tesk-capture-counterpart" goes in as
  // "tesk-capture-co".
  std::string cut(full_name.substr(0, system_thread_name_limit));
  pthread_setname_np(pthread_self(), cut.c_str());
}

const std::string& thread_name() { return recorded; }

std::string system_thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace tesk
