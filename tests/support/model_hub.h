// A loopback HTTPS model hub for download tests: Python's http.server
// behind ssl, with the test authority's certificate for 127.0.0.1 (trust it
// with TrustTestCa). It serves the files of its folder under
// /<mode>/<name>, the mode saying how:
//
//   plain       200 with Content-Length
//   nolength    200 without a length, the end of the body closes the connection
//   drip        200 with Content-Length, 16 KiB every 10 ms
//   hold        200 with Content-Length, the first 64 KiB, then nothing until the client goes
//   missing     404
//   reset       200 with Content-Length, half the body, then a connection reset
//   redirect-N  302 to /redirect-(N-1)/<name>; redirect-0 serves as plain
//   tohttp      302 to http://127.0.0.1:<port>/plain/<name>
//   wrongbyte   the file with its middle byte changed
//   extra       the file and one byte more
//
// Every request's path is counted.
#pragma once

#include "support/temp_dir.h"
#include "util/process.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace quillmarsh::test {

class ModelHub {
 public:
  ModelHub();
  ~ModelHub();
  ModelHub(const ModelHub&) = delete;
  ModelHub& operator=(const ModelHub&) = delete;

  // Puts a file into the served folder.
  void add_file(const std::string& name, const std::string& bytes);
  // https://127.0.0.1:<port>/<mode>/<name>
  std::string url(const std::string& mode, const std::string& name) const;
  // How many requests asked for /<mode>/<name> (any mode when `mode` is empty).
  int requests(const std::string& mode, const std::string& name) const;
  int all_requests() const;
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  util::process::Child child_;
  std::uint16_t port_ = 0;
};

// `size` random bytes.
std::string random_bytes(std::size_t size);

}  // namespace quillmarsh::test
