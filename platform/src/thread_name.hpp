// The thread-name record lives with the runtime (base/src/thread_name.hpp);
// the platform layer names its threads through the same record.
#pragma once

#include "base/src/thread_name.hpp"

namespace tesk::platform {

using tesk::set_thread_name;
using tesk::system_thread_name;
using tesk::system_thread_name_limit;
using tesk::thread_name;

}  // namespace tesk::platform
