// Build tool: writes the embedded web UI table's source from a page build.
//   quillmarsh_embed_web_ui <page build directory> <output .cpp>
// The output is only rewritten when its content changes, so an identical page
// build does not recompile the table.
#include "web_ui_bundle.h"

#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <page build directory> <output .cpp>\n";
    return 2;
  }
  try {
    const std::filesystem::path output = argv[2];
    const auto source = quillmarsh::tools::generate_table_source(argv[1]);
    {
      std::ifstream existing(output, std::ios::binary);
      std::ostringstream current;
      if (existing) current << existing.rdbuf();
      if (existing && current.str() == source) return 0;
    }
    const auto partial = std::filesystem::path(output).concat(".partial");
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out << source;
      out.close();
      if (!out) throw std::runtime_error("cannot write " + partial.string());
    }
    std::filesystem::rename(partial, output);
  } catch (const std::exception& e) {
    std::cerr << "quillmarsh_embed_web_ui: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
