/*
 * Builds the JSON document that accompanies a picture, prints it and places it in a dot folder
 * next to the picture. The picture must be written first, because its bytes are read and hashed;
 * changing it afterwards leaves image_sha256 out of step. Building, printing and writing are
 * separate steps, so a test can alter the document or its text in between.
 */
#include "support/generation_sidecar.h"

#include "support/temp_dir.h"

#include <openssl/evp.h>

#include <array>

namespace quillmarsh::test {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // The high four bits come first, so the byte 0x3f gives "3f".
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 0xf];
  }
  return text;
}

nlohmann::ordered_json sidecar_document(const std::filesystem::path& image, const nlohmann::json& generation,
                                        const nlohmann::json& png_text) {
  // ordered_json keeps the order of insertion, where plain json would sort the keys by name.
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  for (const char* key : {"prompt", "negative_prompt", "model_name", "sampler", "seed", "steps", "cfg_scale",
                          "source_format"})
    record[key] = generation.contains(key) ? nlohmann::ordered_json(generation.at(key)) : nullptr;

  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["schema"] = "tarvo-create-output-v1";
  document["image_sha256"] = sha256_hex(read_file(image));
  document["generation"] = record;
  document["workflow"] = nullptr;
  document["execution_prompt"] = nullptr;
  document["execution"] = nullptr;
  document["png_text"] = nlohmann::ordered_json(png_text);
  return document;
}

std::filesystem::path sidecar_path(const std::filesystem::path& image) {
  // The picture's own extension stays: a/b.png gives a/.tarvo-create/b.png.json.
  return image.parent_path() / ".tarvo-create" / (image.filename().string() + ".json");
}

void write_sidecar_text(const std::filesystem::path& image, const std::string& text) {
  std::filesystem::create_directories(sidecar_path(image).parent_path());
  write_file(sidecar_path(image), text);
}

std::string sidecar_text(const nlohmann::ordered_json& document) { return document.dump(2); }

}  // namespace quillmarsh::test
