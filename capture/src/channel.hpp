// The two capture channels: the user's microphone and the target's audio.
#pragma once

#include <string_view>

namespace tesk::capture {

enum class Channel { Rep = 0, Counterpart = 1 };

// "rep" or "counterpart": the form every log line, error text and thread name uses.
constexpr std::string_view text_of(Channel channel) { return channel == Channel::Rep ? "rep" : "counterpart"; }
// "Rep" or "Counterpart".
constexpr std::string_view debug_of(Channel channel) { return channel == Channel::Rep ? "Rep" : "Counterpart"; }

}  // namespace tesk::capture
