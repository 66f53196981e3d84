// Serves a library root and a page build with the program's own router on a
// free loopback port, for the page benchmark. Prints
// "QUILLMARSH_BENCH_PORT=<port>" on a line of its own, then serves until its
// standard input closes.
//
//   quillmarsh_bench_serve_library <library root> <page build directory>
#include "db/sqlite_process.h"
#include "server/server.h"
#include "app/router_table.h"
#include "util/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  using namespace quillmarsh;
  using boost::asio::ip::tcp;
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <library root> <page build directory>\n";
    return 2;
  }
  util::log::set_level(spdlog::level::warn);
  try {
    auto state = app::AppState::create(argv[1], 0);
    auto service = app::build_service(state, std::filesystem::path(argv[2]));
    boost::asio::io_context runtime;
    tcp::acceptor acceptor(runtime, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    state->port = acceptor.local_endpoint().port();
    boost::asio::co_spawn(runtime, server::serve(std::move(acceptor), service), boost::asio::detached);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) threads.emplace_back([&] { runtime.run(); });
    std::cout << "QUILLMARSH_BENCH_PORT=" << state->port << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    runtime.stop();
    for (auto& thread : threads) thread.join();
  } catch (const std::exception& e) {
    std::cerr << "serve_library: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
