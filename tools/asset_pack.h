#pragma once
// Build step that turns the interface's build output into the embedded asset
// table: every file Brotli-compressed under the key "/" + its relative path,
// the style-nonce placeholder on every style element of the pages, and the
// hash sources of the scripts the pages load.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::assets {

struct PackedAsset {
  std::string key;       // "/assets/index-C9QshDqn.js"
  std::string content;   // the final bytes (placeholders added)
  std::vector<uint8_t> brotli;
};

struct AssetPack {
  std::vector<PackedAsset> assets;  // sorted by key
  // 'sha256-…' of each page's entry script: the script hashes for every page.
  std::vector<std::string> script_hashes;
  // Each page's inline scripts, by the page's key.
  std::map<std::string, std::vector<std::string>> inline_hashes;
};

// Gives every <style> element without a nonce the style-nonce placeholder.
std::string add_style_nonce_placeholders(const std::string& html, std::string_view placeholder);

// The src of every external module script the page loads, as keys (resolved
// against the page's own key), and the texts of its inline scripts.
struct PageScripts {
  std::vector<std::string> module_sources;
  std::vector<std::string> inline_texts;
};
PageScripts page_scripts(const std::string& html, const std::string& page_key);

// "'sha256-" + Base64 of the SHA-256 digest + "'" (53 characters).
std::string csp_hash_source(std::string_view bytes);

std::expected<AssetPack, std::string> pack_directory(const std::filesystem::path& dir, std::string_view style_placeholder);

// The C++ source of the table (see platform/context.h).
std::string generated_source(const AssetPack& pack);

}  // namespace qm::assets
