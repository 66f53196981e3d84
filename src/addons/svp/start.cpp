#include "addons/svp/start.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace quillmarsh::addons::svp {

namespace asio = boost::asio;
using manager::AddonStatus;
using manager::Outcome;
using Kind = AddonStatus::Kind;

asio::awaitable<Outcome> start_or_join(manager::AddonManager& addons, std::string id,
                                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Whether a start under way (someone else's) was seen: its end decides.
  bool joined = false;
  for (;;) {
    const AddonStatus status = addons.status(id);
    if (status.is(Kind::Running)) co_return Outcome::ok();
    if (status.is(Kind::Starting)) {
      joined = true;
      if (std::chrono::steady_clock::now() >= deadline)
        co_return Outcome::fail(fmt::format("Addon '{}' failed to become healthy within 30s", id));
      // The manager keeps no list of waiters; its status is cheap to read.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    if (joined) {
      if (status.is(Kind::Error)) co_return Outcome::fail(status.message);
      co_return Outcome::fail(fmt::format("Addon '{}' is already changing state", id));
    }
    const auto started = co_await addons.start_addon(id);
    // Refused because another start began meanwhile: join that one.
    if (!started && addons.status(id).is(Kind::Starting)) continue;
    co_return started;
  }
}

}  // namespace quillmarsh::addons::svp
