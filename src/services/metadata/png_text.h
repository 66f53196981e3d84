// The textual entries image generators leave in PNG files: the keyword and
// text of every `tEXt` chunk and of every uncompressed `iTXt` chunk.
//
// Only chunk headers and the data of those two kinds are read; every other
// chunk (the image data included) is passed over without reading. Compressed
// `iTXt` text is never inflated and `zTXt` is not read, so such entries are
// simply absent. CRCs are not verified. Keyword and text are decoded as UTF-8
// with each ill-formed sequence replaced by U+FFFD; a keyword given twice keeps
// the later chunk's text.
//
// Bounds: the declared data lengths of all text chunks of one file may add up
// to MAX_PNG_TEXT_BYTES and no more, and every chunk's data and CRC must fit
// in what remains of the input; a chunk's buffer is allocated only after that
// test, so a damaged length cannot make the reader allocate more than the
// input holds. A file that ends early (inside a length, a type or a text
// chunk's data) is not an error: the entries read so far are the result.
//
// Refusals, with their texts (an error discards the entries gathered):
//   "File not found: {path}"                            the path has no metadata
//   "Failed to open file: {system error}"
//   "Failed to read PNG signature: {system error}"      fewer than 8 bytes included
//   "PNG chunk exceeds the remaining file length"
//   "PNG generation metadata exceeds the size limit"
//   the system error's text alone                       metadata of the open file, read position, skip
// A file whose name has no PNG extension (any letter case) or whose content
// does not begin with the PNG signature gives the empty map.
//
// Blocking; no state between calls.
#pragma once

#include "services/metadata/generation.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace quillmarsh::services::metadata {

inline constexpr std::uint64_t MAX_PNG_TEXT_BYTES = 32 * 1024 * 1024;

using PngTextMap = std::map<std::string, std::string, std::less<>>;
using PngTextResult = std::variant<PngTextMap, ReadError>;

PngTextResult read_png_text_chunks(const std::string& path);

// The same chunk walk over bytes in memory, as if they were a file named
// *.png (from the signature test on): what fuzzing and the tests feed.
PngTextResult read_png_text_chunks_from_bytes(std::string_view bytes);

}  // namespace quillmarsh::services::metadata
