/*
 * Turns an HTTP answer's bytes into bounded UTF-8 text for an error message. The charset is taken
 * from the content type and the bytes go through an ICU converter, or through the lossy UTF-8
 * reading when no other charset applies or the conversion fails. The cut comes last, on the
 * decoded text, so the limit counts characters and not bytes of the original encoding.
 */
#include "services/enrichment/sidecar_answer.h"

#include "util/text.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>
#include <optional>
#include <vector>

namespace quillmarsh::services::task_queue {

namespace {

// The charset parameter of a Content-Type value, lower-cased and unquoted.
std::string charset_of(std::string_view content_type) {
  const std::string lowered = util::ascii_lower(content_type);
  std::size_t at = 0;
  while ((at = lowered.find(';', at)) != std::string::npos) {
    ++at;
    std::size_t start = lowered.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    // Another parameter is skipped by looking for the next semicolon, since `at` already stands
    // past this one.
    if (lowered.compare(start, 8, "charset=") != 0) continue;
    start += 8;
    std::size_t end = lowered.find(';', start);
    std::string value = lowered.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

// `bytes` in `charset` as UTF-8; nothing when the charset is unknown.
std::optional<std::string> decode_charset(const std::string& charset, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(charset.c_str(), &status), &ucnv_close);
  if (U_FAILURE(status) || !converter) return std::nullopt;
  // Two UTF-16 units per byte, plus one so that an empty body still has a buffer. A result that
  // does not fit is reported as a failure, which sends the caller to the UTF-8 reading.
  std::vector<UChar> units(bytes.size() * 2 + 1);
  status = U_ZERO_ERROR;
  const auto length = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                    static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  // One UTF-16 unit needs at most 3 bytes of UTF-8 (a surrogate pair needs 4 for its two units),
  // and U+FFFD, put in for a lone surrogate, needs 3 as well.
  std::string text(static_cast<std::size_t>(length) * 3 + 1, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(text.data(), static_cast<int32_t>(text.size()), &written, units.data(), length, 0xFFFD, nullptr,
                     &status);
  if (U_FAILURE(status)) return std::nullopt;
  text.resize(static_cast<std::size_t>(written));
  return text;
}

}  // namespace

std::string sidecar_answer_text(std::string_view body, std::string_view content_type, std::size_t max_chars) {
  const std::string charset = charset_of(content_type);
  std::optional<std::string> decoded;
  if (!charset.empty() && charset != "utf-8" && charset != "utf8") decoded = decode_charset(charset, body);
  std::string text = decoded ? std::move(*decoded) : util::utf8_lossy(body);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) start no character. With max_chars 2, "aéb" is the bytes 61 C3
    // A9 62: the third character starts at index 3, so the text is cut to 3 bytes and "é" stays
    // whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == max_chars) {
      text.resize(i);
      break;
    }
  }
  return text;
}

}  // namespace quillmarsh::services::task_queue
