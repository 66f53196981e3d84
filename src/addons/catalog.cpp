/*
 * Turns the catalogue's enum values into fixed text and finds an entry by scanning the constant
 * table, so a returned pointer stays valid for the whole run.
 */
#include "addons/catalog.h"

namespace quillmarsh::addons::manager {

std::string_view runtime_text(AddonRuntimeKind kind) {
  return kind == AddonRuntimeKind::Sidecar ? "sidecar" : "builtin";
}

std::string_view installation_text(AddonKind kind) {
  switch (kind) {
    case AddonKind::PythonVenv: return "python_venv";
    case AddonKind::ManagedBundle: return "managed_bundle";
    case AddonKind::Builtin: return "builtin";
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return "builtin";
}

const AddonDefinition* find_addon(std::string_view id) {
  for (const auto& definition : ADDON_CATALOG)
    if (definition.id == id) return &definition;
  return nullptr;
}

}  // namespace quillmarsh::addons::manager
