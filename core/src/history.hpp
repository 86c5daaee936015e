// The session history.
#pragma once

#include <string_view>

namespace tesk::history {

// A session id of the service: exactly 22 bytes, each an ASCII letter, a
// digit, "-" or "_".
bool is_session_id(std::string_view text);

}  // namespace tesk::history
