// The base interpreter the add-ons' environments are made from: a suitable
// Python of this machine, or else a pinned CPython 3.12 build downloaded
// once into <data>/runtimes/python, checked against the size and SHA-256
// compiled into the program, unpacked under strict containment rules into a
// private staging folder and published with one rename.
//
// Log lines: "[PythonRuntime] ...", target quillmarsh_lib::addons::python_runtime.
// Everything here blocks; callers run it on the blocking pool.
#pragma once

#include "addons/install_gate.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::addons::python_runtime {

// The program's own build target, as the manifest names targets.
inline constexpr std::string_view BUILD_TARGET = "x86_64-unknown-linux-gnu";

// The manifest compiled into the program: release "20261001" and five
// assets whose URLs, digests and sizes are build-time inputs (empty unless a
// release sets them). An asset without a complete pin counts as absent.
std::string_view compiled_manifest();

struct Asset {
  std::string target;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

// The interpreter's path (or a bare command name), or the error text.
struct InterpreterResult {
  std::optional<std::string> interpreter;
  std::optional<std::string> error;
};

// A Python 3.x on the search path with lowest <= x <= highest, found by
// `--version` and resolved with `which`. With `must_make_environments`
// (the non-strict search of the installation) a candidate counts only when
// `-I -c "import sys, ssl, venv, ensurepip; ..."` within the bounds exits 0.
// Children run in `working_dir`.
std::optional<std::string> find_system_python(unsigned lowest, unsigned highest, bool must_make_environments,
                                              const std::filesystem::path& working_dir, InstallGate& gate);

// The base interpreter: strict (tarvo-create) wants exactly 3.12 passing the
// self-check, else the managed runtime; otherwise 3.10-3.13 that can make
// environments, else the managed runtime. `manifest` is the JSON text of the
// manifest (the compiled one; tests hand in their own).
InterpreterResult ensure_python_interpreter(const std::filesystem::path& data_dir, bool strict,
                                            const std::filesystem::path& working_dir, InstallGate& gate,
                                            std::string_view manifest = compiled_manifest());

// The self-check: the error text, or nothing when it passes.
std::optional<std::string> verify_python_interpreter(const std::filesystem::path& interpreter,
                                                     const std::filesystem::path& working_dir, InstallGate& gate);

// Streams the asset to `archive`, hashing as it goes; the error text or nothing.
std::optional<std::string> download_runtime_archive(const Asset& asset, const std::filesystem::path& archive,
                                                    InstallGate& gate);

// Unpacks the archive into `destination` (which exists); the error text or nothing.
std::optional<std::string> extract_runtime_archive(const std::filesystem::path& archive,
                                                   const std::filesystem::path& destination);

}  // namespace quillmarsh::addons::python_runtime
