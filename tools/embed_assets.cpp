// Build step: packs every file of the interface's build into the C++ asset
// table that the executable serves from memory.
#include "asset_pack.h"
#include "platform/asset_server.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_assets DIST_DIR OUTPUT.cpp\n");
    return 2;
  }
  auto pack = qm::assets::pack_directory(argv[1], qm::kStyleNoncePlaceholder);
  if (!pack) {
    std::fprintf(stderr, "embed_assets: %s\n", pack.error().c_str());
    return 1;
  }
  std::filesystem::path out = argv[2];
  std::filesystem::create_directories(out.parent_path());
  std::ofstream(out) << qm::assets::generated_source(*pack);
  return 0;
}
