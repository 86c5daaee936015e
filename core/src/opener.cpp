/*
 * Passes each URL and the optional application name on unchanged to the framework app's opener.
 */
#include "core/src/opener.hpp"

#include "framework/framework.hpp"

namespace tesk {

std::expected<void, std::string> SystemOpener::open_with(const std::string& url,
                                                         const std::optional<std::string>& application) {
  return app_->open_url(url, application);
}

}  // namespace tesk
