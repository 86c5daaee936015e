// One operating-system thread per capture channel, and the joint start: every
// channel opens its device on its own thread and reports; only when all have
// opened are they told to run, otherwise the ones that opened are told not to,
// close their devices again and are joined.
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/src/channel.hpp"
#include "capture/src/delivery.hpp"
#include "capture/src/errors.hpp"
#include "platform/src/thread_name.hpp"

namespace tesk::capture {

// A channel that carries at most one message. The receiver learns when the
// sender went away without sending.
template <class T>
class OneShot {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() { close(); }
    // False when the message could not be handed over (already sent or closed).
    bool send(T value) {
      if (!shared_) return false;
      std::lock_guard lock(shared_->mutex);
      if (shared_->value || shared_->sender_gone) return false;
      shared_->value.emplace(std::move(value));
      shared_->cv.notify_all();
      return true;
    }

   private:
    void close() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      shared_->sender_gone = true;
      shared_->cv.notify_all();
    }
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    // Waits without a time-out; empty when the sender went away without a message.
    std::optional<T> receive() {
      std::unique_lock lock(shared_->mutex);
      shared_->cv.wait(lock, [&] { return shared_->value.has_value() || shared_->sender_gone; });
      std::optional<T> out = std::move(shared_->value);
      shared_->value.reset();
      return out;
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

using OpenReport = std::expected<void, CaptureError>;

// "tesk-capture-rep" or "tesk-capture-counterpart".
std::string thread_name_of(Channel channel);

// The name of a system error's kind, as the thread failure text gives it
// ("WouldBlock", "OutOfMemory", "PermissionDenied", "InvalidInput", "Other").
std::string io_kind_name(const std::error_code& code);

// A channel thread that was spawned and not yet released. Releasing it tells
// the thread not to run (if it was not told yet) and joins it.
class Pending {
 public:
  Pending(OneShot<OpenReport>::Receiver report, OneShot<bool>::Sender go, std::thread thread, Channel channel)
      : report(std::move(report)), go(std::move(go)), thread(std::move(thread)), channel(channel) {}
  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&&) = delete;
  ~Pending();

  OneShot<OpenReport>::Receiver report;
  std::optional<OneShot<bool>::Sender> go;
  std::optional<std::thread> thread;
  Channel channel;
};

namespace channels {

// Test support: the next spawn is refused as if the system could not create
// the thread, with this error.
void refuse_next_spawn_for_tests(std::errc error);
bool take_refusal(std::error_code& code);

// Spawns the channel's thread. The thread opens (open() -> Opened or
// CaptureError), reports, waits for go; on true it runs (run(Opened, delivery)),
// otherwise it releases the opened state at once. An exception that leaves
// the open step ends the thread before it reports; one that leaves the run
// step is dropped.
template <class Open, class Run>
std::expected<Pending, CaptureError> spawn(Channel channel, std::shared_ptr<Delivery> delivery, Open open, Run run) {
  auto [report_tx, report_rx] = OneShot<OpenReport>::make();
  auto [go_tx, go_rx] = OneShot<bool>::make();
  std::error_code refused;
  if (take_refusal(refused))
    return std::unexpected(CaptureError::device(channel, "the thread did not start: " + io_kind_name(refused)));
  try {
    std::thread thread([channel, delivery = std::move(delivery), open = std::move(open), run = std::move(run),
                        report_tx = std::move(report_tx), go_rx = std::move(go_rx)]() mutable {
      platform::set_thread_name(thread_name_of(channel));
      try {
        auto opened = open();
        if (!opened) {
          report_tx.send(std::unexpected(std::move(opened.error())));
          return;
        }
        report_tx.send(OpenReport{});
        std::optional<bool> go = go_rx.receive();
        if (go.value_or(false)) {
          run(std::move(*opened), delivery);
        }
        // Otherwise the opened state is released here, on the channel's own
        // thread, when `opened` goes out of scope.
      } catch (...) {
        // A failure that leaves the thread's body is dropped without a report;
        // before the open reported, the starter sees the report channel close.
      }
    });
    return Pending(std::move(report_rx), std::move(go_tx), std::move(thread), channel);
  } catch (const std::system_error& e) {
    return std::unexpected(CaptureError::device(channel, "the thread did not start: " + io_kind_name(e.code())));
  }
}

// Takes one spawn result per channel, in channel order. Answers the threads'
// join handles in the same order once every channel opened, or the first
// error in channel order after every opened channel was closed and joined.
std::expected<std::vector<std::thread>, CaptureError> go_together(
    std::vector<std::expected<Pending, CaptureError>> spawned);

}  // namespace channels
}  // namespace tesk::capture
