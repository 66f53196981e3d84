// Test-only: the real HTTP server (program state in a temporary data
// directory, the program's router) on a free loopback port, as a process of
// its own: for browser tests (with a page build) and for tests whose server
// must run under limits of its own. Prints "QUILLMARSH_TEST_PORT=<port>" on a
// line of its own, then serves until its standard input closes.
//   quillmarsh_serve_for_tests [options] [<page build directory>]
//     --settings <json>          settings.json of the data directory
//     --peer <source>=<address>  serve connections from this loopback source
//                                address as if from <address> (repeatable)
//     --open-files <n>           lower the open-file limit (soft and hard) to n
#include "db/sqlite_process.h"
#include "support/test_server.h"

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

int usage(const char* program) {
  std::cerr << "usage: " << program
            << " [--settings <json>] [--peer <source>=<address>]... [--open-files <n>] [<page build directory>]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  quillmarsh::test::TestServer::Options options;
  std::optional<rlim_t> open_files;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--settings" && has_value) {
      options.settings_json = argv[++i];
    } else if (argument == "--peer" && has_value) {
      const std::string mapping = argv[++i];
      const auto equals = mapping.find('=');
      if (equals == std::string::npos) return usage(argv[0]);
      options.peer_addresses[mapping.substr(0, equals)] = mapping.substr(equals + 1);
    } else if (argument == "--open-files" && has_value) {
      open_files = static_cast<rlim_t>(std::strtoull(argv[++i], nullptr, 10));
    } else if (!argument.starts_with("--") && !options.frontend_dir) {
      options.frontend_dir = argument;
    } else {
      return usage(argv[0]);
    }
  }
  if (open_files) {
    const rlimit limit{*open_files, *open_files};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::cerr << "setrlimit: " << std::strerror(errno) << "\n";
      return 1;
    }
  }

  quillmarsh::test::TestServer server(std::move(options));
  std::cout << "QUILLMARSH_TEST_PORT=" << server.port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
