// The opener port: hands a URL to the system's browser (or to a named
// application). `SystemOpener` goes through the framework's URL opener, which
// starts the handler with an argument vector, never through a shell.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tesk {

namespace framework {
class App;
}

class Opener {
 public:
  virtual ~Opener() = default;
  // open_with(url, nothing).
  virtual std::expected<void, std::string> open(const std::string& url) { return open_with(url, std::nullopt); }
  // With the named application, or the system's default handler when none is named.
  virtual std::expected<void, std::string> open_with(const std::string& url,
                                                     const std::optional<std::string>& application) = 0;
};

using OpenerHandle = std::shared_ptr<Opener>;

class SystemOpener final : public Opener {
 public:
  explicit SystemOpener(framework::App& app) : app_(&app) {}
  std::expected<void, std::string> open_with(const std::string& url,
                                             const std::optional<std::string>& application) override;

 private:
  framework::App* app_;
};

}  // namespace tesk
