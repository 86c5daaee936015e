// The program's own record of thread names. The system keeps at most 15 bytes
// of a thread's name; the record keeps the full name ("tesk-capture-counterpart")
// for log lines and tests, and the system gets the first 15 bytes. Every
// thread the program starts names itself first thing, so that none shows as
// the program's own name in the system's list of its threads.
#pragma once

#include <string>
#include <string_view>

namespace tesk {

// Names the calling thread: the full name in the record, the first 15 bytes
// for the system.
void set_thread_name(std::string_view full_name);
// The calling thread's full name from the record, empty when it was never set.
const std::string& thread_name();
// The calling thread's name as the system holds it.
std::string system_thread_name();

constexpr std::size_t system_thread_name_limit = 15;

}  // namespace tesk
