// Starting an add-on on behalf of a player, where several windows may click
// at once: a start that another request already began is joined rather than
// refused, so the newest of a quick on, off, on still plays.
#pragma once

#include "addons/manager.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace quillmarsh::addons::svp {

// Running: success at once. Not running: start_addon. Starting (someone
// else's start): waits for it to end, at most `limit` (past the manager's own
// health limit), and answers its outcome: success when it runs, else the
// start's own error text. Stopping or repairing: the manager's refusal.
boost::asio::awaitable<manager::Outcome> start_or_join(manager::AddonManager& addons, std::string id,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(35));

}  // namespace quillmarsh::addons::svp
