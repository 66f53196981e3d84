/*
 * Looks up packed web UI files by key and unpacks them from Brotli into memory. A caller gets a
 * File from the table's binary search and hands it to decompress, which returns the plain bytes or
 * throws with the file's key in the message. The script hashes of an HTML page come from a
 * separate linear scan.
 */
#include "config/embedded_ui.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

namespace quillmarsh::config::embedded_ui {

const File* Table::find(std::string_view key) const {
  // Needs files sorted by key in string_view order, or a present key could be missed. The search
  // may stop at the next greater key, hence the equality test.
  const auto it = std::lower_bound(files.begin(), files.end(), key,
                                   [](const File& file, std::string_view wanted) { return file.key < wanted; });
  return it != files.end() && it->key == key ? &*it : nullptr;
}

std::span<const std::string_view> Table::inline_hashes_of(std::string_view html_key) const {
  for (const auto& entry : inline_script_hashes)
    if (entry.html_key == html_key) return entry.hashes;
  return {};
}

std::string decompress(const File& file) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) throw std::runtime_error("cannot create a Brotli decoder");
  const auto broken = [&](std::string_view why) {
    return std::runtime_error("embedded web UI file " + std::string(file.key) + " does not decompress: " +
                              std::string(why));
  };

  // The input position lives outside the loop, so each pass resumes where the decoder stopped,
  // while the output chunk is reused from its start.
  std::size_t available_in = file.brotli.size();
  const std::uint8_t* next_in = file.brotli.data();
  std::array<std::uint8_t, 64 * 1024> chunk{};
  std::string plain;
  for (;;) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    plain.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) throw broken("bytes after the end of the stream");
        return plain;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The first call was already given the whole file, so there is no further input to offer.
        throw broken("the stream is truncated");
      case BROTLI_DECODER_RESULT_ERROR:
        throw broken(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}

}  // namespace quillmarsh::config::embedded_ui
