# Writes OUTPUT: a C++ source that defines the icon accessors of
# src/config/shell_config.h over the bytes of PNG and RGBA.
function(byte_array path out_var)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR byte_count "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  set(${out_var} "${bytes}" PARENT_SCOPE)
  set(${out_var}_count ${byte_count} PARENT_SCOPE)
endfunction()

byte_array(${PNG} png)
byte_array(${RGBA} rgba)
if(NOT rgba_count EQUAL 4096)
  message(FATAL_ERROR "${RGBA} holds ${rgba_count} bytes, not 32 x 32 x 4")
endif()

file(WRITE ${OUTPUT} "// Generated from icons/icon.svg at build time; do not edit.
#include \"config/shell_config.h\"

namespace quillmarsh::config {
namespace {
constexpr std::uint8_t PNG_32[${png_count}] = {
    ${png}};
constexpr std::uint8_t RGBA_32[${rgba_count}] = {
    ${rgba}};
}  // namespace

RgbaIcon default_window_icon() { return RgbaIcon{32, 32, RGBA_32}; }

std::span<const std::uint8_t> icon_png_32() { return PNG_32; }

}  // namespace quillmarsh::config
")
