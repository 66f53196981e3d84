// libFuzzer target for the PNG text chunk reader, over bytes in memory
// (scripts/fuzz-metadata builds and runs it). For every input it checks that:
//   - the reader never crashes, hangs or reads out of bounds (sanitizers);
//   - no single allocation made while reading is larger than the input can
//     justify: a damaged length field must not size a buffer. Decoded text may
//     take up to four times its bytes while its copy grows (each stray byte
//     becomes the three bytes of U+FFFD);
//   - every entry has a keyword, and keywords and texts together hold at most
//     three times the input.
// Input: the file's bytes after the PNG signature (the target adds it), and
// once more as they come, so inputs without the signature are read too.
#include "services/metadata/png_text.h"

#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace quillmarsh::services::metadata;

bool watching = false;
std::size_t largest_allocation = 0;

void on_allocation(const volatile void*, std::size_t size) {
  if (watching && size > largest_allocation) largest_allocation = size;
}

void on_free(const volatile void*) {}

void check(std::string_view bytes) {
  largest_allocation = 0;
  watching = true;
  const PngTextResult result = read_png_text_chunks_from_bytes(bytes);
  watching = false;
  const std::size_t bound = 4 * bytes.size() + 4096;
  if (largest_allocation > bound) std::abort();
  if (const auto* entries = std::get_if<PngTextMap>(&result)) {
    std::size_t total = 0;
    for (const auto& [keyword, text] : *entries) {
      if (keyword.empty()) std::abort();
      total += keyword.size() + text.size();
    }
    if (total > 3 * bytes.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The sanitizer takes the hooks only as a pair; without them the allocation check would pass unseen.
  if (__sanitizer_install_malloc_and_free_hooks(on_allocation, on_free) == 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(std::string(std::string_view("\x89PNG\r\n\x1a\n", 8)) + std::string(input));
  check(input);
  return 0;
}
