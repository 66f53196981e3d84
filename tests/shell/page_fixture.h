// A page table for the shell's tests, made at test time: the files are
// Brotli-compressed (22-bit window) and the script hashes computed as the
// real build does, so the shell serves it exactly like the embedded page.
#pragma once

#include "config/embedded_ui.h"

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace quillmarsh::test {

struct FixtureFile {
  std::string key;
  std::string plain;
};

class FixtureUi {
 public:
  explicit FixtureUi(std::vector<FixtureFile> files);
  FixtureUi(const FixtureUi&) = delete;
  FixtureUi& operator=(const FixtureUi&) = delete;

  const config::embedded_ui::Table& table() const { return table_; }
  const std::string& plain(const std::string& key) const { return plain_.at(key); }
  std::size_t compressed_size(const std::string& key) const;

 private:
  std::map<std::string, std::string> plain_;
  std::deque<std::string> keys_;
  std::deque<std::vector<std::uint8_t>> streams_;
  std::deque<std::string> hash_texts_;
  std::vector<config::embedded_ui::File> files_;
  std::vector<std::string_view> hashes_;
  config::embedded_ui::Table table_;
};

// "'sha256-<base64>'" of the bytes.
std::string policy_hash(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// A PNG of the given size: one flat colour, or noise that does not compress.
std::string png_bytes(int width, int height, bool noise);

// The test page: the page shell (one inline script the policy must block),
// two script modules (the first installs the page's bridge and reports what
// it sees through the `test_report` program command), a style sheet that
// paints the whole window rgb(40, 170, 90), a PNG icon, an incompressible
// PNG logo and an SVG.
const FixtureUi& test_page();

}  // namespace quillmarsh::test
