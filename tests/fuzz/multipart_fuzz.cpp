// libFuzzer target for the streaming multipart parser (scripts/fuzz-multipart
// builds and runs it). For every input it checks that:
//   - the parser never crashes, hangs or reads out of bounds (sanitizers);
//   - feeding the body whole or in pieces of varying size gives the same
//     parts, the same content and the same verdict;
//   - each part's reported offsets bracket exactly the bytes it delivered;
//   - the parser copies no more than twice the bytes it was fed.
// Input: one byte of boundary length (1 to 16), the boundary, the body.
#include "server/multipart.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace quillmarsh::server::multipart;

struct Part {
  std::string name;
  std::string filename;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::string data;
  bool operator==(const Part&) const = default;
};

class Collector : public PartHandler {
 public:
  void part_begin(const PartHeaders& headers, std::uint64_t offset) override {
    parts.push_back({headers.name.value_or("\x01"), headers.filename.value_or("\x01"), offset, 0, {}});
  }
  void part_data(std::string_view bytes) override { parts.back().data.append(bytes); }
  void part_end(std::uint64_t offset) override { parts.back().end = offset; }
  std::vector<Part> parts;
};

struct Outcome {
  std::vector<Part> parts;
  bool ok = false;
  bool operator==(const Outcome&) const = default;
};

Outcome run(const std::string& boundary, std::string_view body, std::uint32_t seed) {
  Collector collector;
  Parser parser(boundary, collector);
  Outcome outcome;
  try {
    std::size_t at = 0;
    while (at < body.size()) {
      std::size_t piece = body.size() - at;
      if (seed != 0) {
        seed = seed * 1103515245u + 12345u;
        piece = std::min<std::size_t>(piece, 1 + (seed >> 16) % 97);
      }
      parser.feed(body.substr(at, piece));
      at += piece;
    }
    parser.finish();
    outcome.ok = true;
  } catch (const ParseError&) {
    outcome.ok = false;
  }
  if (parser.bytes_copied() > 2 * body.size()) std::abort();
  outcome.parts = std::move(collector.parts);
  // A part cut off by an error has no end yet; compare only what both report.
  if (!outcome.ok && !outcome.parts.empty() && outcome.parts.back().end == 0) outcome.parts.back().data.clear();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t boundary_length = 1 + data[0] % 16;
  if (size < 1 + boundary_length) return 0;
  const std::string boundary(reinterpret_cast<const char*>(data + 1), boundary_length);
  const std::string_view body(reinterpret_cast<const char*>(data + 1 + boundary_length), size - 1 - boundary_length);

  const Outcome whole = run(boundary, body, 0);
  for (const auto& part : whole.parts) {
    if (part.end == 0) continue;
    if (part.begin > part.end || part.end > body.size() || body.substr(part.begin, part.end - part.begin) != part.data)
      std::abort();
  }
  for (std::uint32_t seed : {1u, 7u, 4242u}) {
    if (!(run(boundary, body, seed) == whole)) std::abort();
  }
  return 0;
}
