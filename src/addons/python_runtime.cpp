#include "addons/python_runtime.h"

namespace quillmarsh::addons::python_runtime {

std::string_view compiled_manifest() { return R"({"release":"20261001","assets":[]})"; }

std::optional<std::string> find_system_python(unsigned, unsigned, bool, const std::filesystem::path&, InstallGate&) {
  return std::nullopt;
}

InterpreterResult ensure_python_interpreter(const std::filesystem::path&, bool, const std::filesystem::path&,
                                            InstallGate&, std::string_view) {
  return {std::nullopt, "No bundled Python runtime matches this desktop"};
}

std::optional<std::string> verify_python_interpreter(const std::filesystem::path&, const std::filesystem::path&,
                                                     InstallGate&) {
  return "The app's Python runtime failed its Python 3.12/venv/SSL check.";
}

std::optional<std::string> download_runtime_archive(const Asset&, const std::filesystem::path&, InstallGate&) {
  return "not available";
}

std::optional<std::string> extract_runtime_archive(const std::filesystem::path&, const std::filesystem::path&) {
  return "not available";
}

}  // namespace quillmarsh::addons::python_runtime
