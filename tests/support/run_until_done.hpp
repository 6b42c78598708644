// Runs one awaitable on a test's io_context until it completes, even while other operations
// (a pipe's drain, a child's wait) stay pending on that context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

namespace tolvane::testing {

template <class T>
T runUntilDone(boost::asio::io_context& ioc, boost::asio::awaitable<T> work) {
  auto result = boost::asio::co_spawn(ioc, std::move(work), boost::asio::use_future);
  ioc.restart();
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc.run_one();
  return result.get();
}

}  // namespace tolvane::testing
