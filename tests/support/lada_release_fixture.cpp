/*
 * Makes a release by running the Python maker script and turns the JSON record it leaves into
 * typed values. make_lada_release builds one shell command, parses the record file and hands it to
 * lada_release_from_record, which checks the types of members but not their contents. The
 * accessors look packages up in the kept record at each call, so they go on answering what the
 * script recorded even after a test has altered the files.
 */
#include "support/lada_release_fixture.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#ifndef QUILLMARSH_TEST_SOURCE_DIR
#error "QUILLMARSH_TEST_SOURCE_DIR must name the tests folder of the source tree"
#endif

namespace quillmarsh::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

// Single quotes keep spaces, dollar signs and the like literal in the shell. A quote inside the
// text closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// An absent optional member gives an empty string, but one that is present with another type, null
// included, throws whether or not it is required.
std::string string_member(const json& record, const char* key, bool required) {
  const auto member = record.find(key);
  if (member == record.end()) {
    if (required) throw std::runtime_error(std::string(key) + " must be a string");
    return {};
  }
  if (!member->is_string()) throw std::runtime_error(std::string(key) + " must be a string");
  return member->get<std::string>();
}

// The result refers into the record, so it is valid only while that record lives unchanged.
const json& package_of(const json& record, std::string_view key) {
  const auto& packages = record.at("packages");
  const auto found = packages.find(std::string(key));
  if (found == packages.end()) throw std::runtime_error("the release has no package " + std::string(key));
  return *found;
}

}  // namespace

addons::lada::LadaTrustedRelease lada_release_from_record(const json& record) {
  if (!record.is_object()) throw std::runtime_error("the release is not a JSON object");
  addons::lada::LadaTrustedRelease release;
  release.upstream_revision = string_member(record, "upstream_revision", true);
  release.model_revision = string_member(record, "model_revision", true);
  release.manifest_url = string_member(record, "manifest_url", false);
  release.manifest_sha256 = string_member(record, "manifest_sha256", false);
  release.source_url = string_member(record, "source_url", false);
  release.upstream_repository = string_member(record, "upstream_repository", false);
  release.model_repository = string_member(record, "model_repository", false);
  // Without a models member the table stays empty. One bad row rejects the whole release, since
  // the exception leaves before anything is returned.
  if (const auto models = record.find("models"); models != record.end()) {
    if (!models->is_array()) throw std::runtime_error("models must be an array");
    for (const auto& row : *models) {
      if (!row.is_object()) throw std::runtime_error("each model must be an object");
      addons::lada::PinnedLadaModel model;
      model.name = string_member(row, "name", true);
      model.sha256 = string_member(row, "sha256", true);
      model.role = string_member(row, "role", true);
      model.variant = string_member(row, "variant", true);
      const auto size = row.find("size");
      // Parsed JSON stores non-negative integers as unsigned, so 0 and 12 pass while -1 and 12.0
      // are refused. A record built in C++ must use an unsigned value too: a plain int is stored
      // as signed and fails here.
      if (size == row.end() || !size->is_number_unsigned()) throw std::runtime_error("a model's size must be a count");
      model.size = size->get<std::uint64_t>();
      const auto is_default = row.find("default");
      // When the member is absent, the model keeps the initial value of is_default.
      if (is_default != row.end()) {
        if (!is_default->is_boolean()) throw std::runtime_error("a model's default must be a boolean");
        model.is_default = is_default->get<bool>();
      }
      release.models.push_back(std::move(model));
    }
  }
  return release;
}

// Only composes the path and does not look at the disk; an unknown key throws.
fs::path LadaFixtureRelease::archive(std::string_view key) const { return folder / archive_file(key); }

std::string LadaFixtureRelease::archive_file(std::string_view key) const {
  return package_of(record, key).at("file").get<std::string>();
}

std::uint64_t LadaFixtureRelease::package_size(std::string_view key) const {
  return package_of(record, key).at("size").get<std::uint64_t>();
}

std::string LadaFixtureRelease::package_sha256(std::string_view key) const {
  return package_of(record, key).at("sha256").get<std::string>();
}

std::uint64_t LadaFixtureRelease::installed_size(std::string_view key) const {
  return package_of(record, key).at("installed_size").get<std::uint64_t>();
}

std::uint64_t LadaFixtureRelease::download_total() const { return record.at("download_total").get<std::uint64_t>(); }

fs::path lada_release_maker_script() { return fs::path(QUILLMARSH_TEST_SOURCE_DIR) / "support" / "lada_release" / "make.py"; }

LadaFixtureRelease make_lada_release(const fs::path& folder, const std::string& base_url, const std::string& variant,
                                     const std::optional<fs::path>& control_file) {
  fs::create_directories(folder);
  // The record lies beside the release folder, so it is not among the release's files:
  // served/v0.1.0 gives served/v0.1.0.record.json. The folder must come without a trailing slash,
  // which would make its filename empty.
  const fs::path record_path = folder.parent_path() / (folder.filename().string() + ".record.json");
  std::string command = "python3 " + quoted(lada_release_maker_script().string()) + " " + quoted(folder.string()) +
                        " --base-url " + quoted(base_url) + " --record " + quoted(record_path.string()) +
                        " --variant " + quoted(variant);
  if (control_file) command += " --control-file " + quoted(control_file->string());
  // Only standard output is dropped; the script's error messages still reach the test's output.
  command += " >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make.py failed: " + command);
  LadaFixtureRelease made;
  made.folder = folder;
  made.base_url = base_url;
  made.record = json::parse(read_whole(record_path));
  // Derived from the same record that is kept, so the typed release and the package accessors
  // agree.
  made.release = lada_release_from_record(made.record);
  return made;
}

}  // namespace quillmarsh::test
