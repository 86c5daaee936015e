// The microphone permission, as the system reports it. Only read, never asked.
#pragma once

namespace tesk::capture {

enum class MicrophoneAccess { Allowed, Blocked, Unknown };

namespace permission {
MicrophoneAccess microphone_access();
}

}  // namespace tesk::capture
