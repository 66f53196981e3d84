// run_blocking: runs a function on the blocking pool and resumes the awaiting
// coroutine on its own executor with the result (or the exception).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quillmarsh::server {
namespace detail {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking_shared(boost::asio::thread_pool& pool,
                                                                     std::shared_ptr<F> work) {
  using Result = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;
  auto caller = co_await boost::asio::this_coro::executor;
  std::optional<Stored> value;
  std::exception_ptr error;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&](auto handler) {
        boost::asio::post(pool, [&, caller, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<Result>) {
              (*work)();
              value.emplace(true);
            } else {
              value.emplace((*work)());
            }
          } catch (...) {
            error = std::current_exception();
          }
          boost::asio::dispatch(caller, std::move(handler));
        });
      },
      boost::asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*value);
}

}  // namespace detail

// Not itself a coroutine: GCC 12 destroys a capturing lambda twice when it
// is passed as a temporary straight into a coroutine's parameter, so the
// work is moved into shared ownership before the coroutine starts.
template <class F>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_blocking(boost::asio::thread_pool& pool, F&& work) {
  return detail::run_blocking_shared(pool, std::make_shared<std::decay_t<F>>(std::forward<F>(work)));
}

}  // namespace quillmarsh::server
