// fan_out: spreads independent pieces of one request's blocking work (one
// query per directory database, say) over a few threads of the blocking
// pool, from inside a task that already runs there.
//
// The calling thread works too, and it waits only for pieces that another
// thread has already taken up. Helpers that the pool starts late find
// nothing left and return at once, so the caller never waits for a queued
// task: a full pool slows a request down but cannot deadlock it.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <functional>

namespace quillmarsh::server {

// Calls `piece(i)` once for every i in [0, count), on the calling thread and
// on at most `max_threads - 1` helpers from `pool`, and returns when all have
// returned. `piece` must not throw (an escaping exception ends the program);
// pieces that write results do so into slots of their own.
void fan_out(boost::asio::thread_pool& pool, std::size_t count, std::size_t max_threads,
             const std::function<void(std::size_t)>& piece);

}  // namespace quillmarsh::server
