// Test-only: the real HTTP server (program state in a temporary data
// directory, the program's router) serving a page build on a free loopback
// port, for browser tests. Prints "QUILLMARSH_TEST_PORT=<port>" on a line of
// its own, then serves until its standard input closes.
//   quillmarsh_serve_for_tests <page build directory>
#include "support/test_server.h"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <page build directory>\n";
    return 2;
  }
  quillmarsh::test::TestServer server(quillmarsh::test::TestServer::Options{.frontend_dir = argv[1]});
  std::cout << "QUILLMARSH_TEST_PORT=" << server.port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
