/*
 * Assembles PNG data as byte strings in memory. chunk() frames any payload with length, type and
 * CRC, the two text functions produce payloads for it, and picture_with_text() joins these into a
 * complete image. Arguments are not checked, so malformed chunks can be produced on purpose.
 */
#include "support/png_chunks.h"

#include <zlib.h>

#include <stdexcept>

namespace quillmarsh::test::png {
namespace {

std::string big_endian(std::uint32_t value) {
  // Each cast keeps the low byte of the shifted value: 258 becomes 00 00 01 02.
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

std::uint32_t crc_of(std::string_view type, std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // The running CRC is passed on, so type and data are summed as if they were one string. The
  // length field is not part of it.
  crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

std::string signature() { return std::string("\x89PNG\r\n\x1a\n", 8); }

std::string chunk(std::string_view type, std::string_view data, std::optional<std::uint32_t> declared_length,
                  std::optional<std::uint32_t> crc) {
  // An override changes only its own field: with a false length, the CRC still fits the data
  // actually written.
  std::string out = big_endian(declared_length.value_or(static_cast<std::uint32_t>(data.size())));
  out += type;
  out += data;
  out += big_endian(crc.value_or(crc_of(type, data)));
  return out;
}

std::string text_data(std::string_view keyword, std::string_view text) {
  std::string out(keyword);
  out += '\0';
  out += text;
  return out;
}

std::string international_text_data(std::string_view keyword, std::string_view text, std::uint8_t compression_flag,
                                    std::string_view language, std::string_view translated) {
  std::string out(keyword);
  out += '\0';
  // The flag only sets this byte; `text` is written as given, so a caller who wants compressed
  // text must pass it already compressed.
  out += static_cast<char>(compression_flag);
  out += '\0';  // compression method: zlib
  out += language;
  out += '\0';
  out += translated;
  out += '\0';
  out += text;
  return out;
}

std::string picture_with_text(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Width 1, height 1, bit depth 8, grey, no interlace.
  const std::string header = big_endian(1) + big_endian(1) + std::string("\x08\x00\x00\x00\x00", 5);
  // The explicit size is needed because the string begins with a zero byte, where a plain literal
  // would end.
  const std::string scanline("\x00\x80", 2);  // filter none, one grey pixel
  uLongf packed_size = compressBound(scanline.size());
  std::string packed(packed_size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
               reinterpret_cast<const Bytef*>(scanline.data()), scanline.size()) != Z_OK)
    throw std::runtime_error("zlib compress failed");
  // compressBound gave an upper limit; compress has since stored the true size, and the unused
  // tail must not reach the IDAT chunk.
  packed.resize(packed_size);

  std::string out = signature() + chunk("IHDR", header);
  for (const auto& [keyword, text] : entries) out += chunk("tEXt", text_data(keyword, text));
  out += chunk("IDAT", packed);
  out += chunk("IEND", "");
  return out;
}

}  // namespace quillmarsh::test::png
