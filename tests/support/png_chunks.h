// PNG files written chunk by chunk at test time: any sequence of chunks, with
// right or wrong CRCs and lengths, for the readers of PNG text entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh::test::png {

// The 8-byte signature.
std::string signature();

// One chunk: the data's length (big-endian), the type, the data and the CRC-32
// of type and data. `declared_length` writes another length than the data's;
// `crc` writes another CRC.
std::string chunk(std::string_view type, std::string_view data, std::optional<std::uint32_t> declared_length = {},
                  std::optional<std::uint32_t> crc = {});

// tEXt data: keyword, NUL, text.
std::string text_data(std::string_view keyword, std::string_view text);
// iTXt data: keyword, NUL, compression flag and method, language, NUL, translated keyword, NUL, text.
std::string international_text_data(std::string_view keyword, std::string_view text, std::uint8_t compression_flag = 0,
                                    std::string_view language = "", std::string_view translated = "");

// A real 1x1 grey picture (IHDR, IDAT compressed with zlib, IEND) with a tEXt
// chunk per entry between IHDR and IDAT.
std::string picture_with_text(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace quillmarsh::test::png
