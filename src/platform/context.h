#pragma once
// The fixed application context the shell is built with: configuration, the
// window "main", the embedded web assets, the window icon, package information.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Quillmere";
  int width = 1280;
  int height = 800;
  int min_width = 960;
  int min_height = 640;
  bool center = true;
  bool visible = false;
  uint8_t background[4] = {2, 8, 23, 255};
};

struct PackageInfo {
  std::string name = "Quillmere";
  std::string version = "0.1.0";
  std::string description = "Quillmere Desktop - Privacy-first offline document intelligence";
  std::string package_name = "quillmere-desktop";
  std::string authors = "Quillmere Desktop developers <dev@quillmere.invalid>";
};

// One file of the interface's build, as one complete Brotli stream.
struct EmbeddedAsset {
  std::string_view key;  // "/index.html"
  const uint8_t* brotli;
  size_t brotli_size;
};

// The security data the generator computes with the table: the hash sources
// of the scripts that every page loads, and each page's own inline hashes.
struct PageHashes {
  std::string_view page;  // a page's key
  std::vector<std::string_view> hashes;
};

// The embedded interface: read-only, shared by every thread; Get decompresses
// into a new buffer on each call and keeps no copy.
class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::vector<EmbeddedAsset> assets, std::vector<std::string_view> script_hashes,
             std::vector<PageHashes> inline_hashes)
      : assets_(std::move(assets)), script_hashes_(std::move(script_hashes)), inline_hashes_(std::move(inline_hashes)) {}

  void setup() const {}
  // The decompressed bytes of the asset with exactly this key, or none when
  // the key is absent or its stream does not decompress to the end.
  std::optional<std::string> get(std::string_view key) const;
  const std::vector<EmbeddedAsset>& iterate() const { return assets_; }
  // The script hashes for every page, then the page's own inline hashes.
  std::vector<std::string> csp_hashes(std::string_view page_key) const;

  static const AssetTable& embedded();

 private:
  std::vector<EmbeddedAsset> assets_;
  std::vector<std::string_view> script_hashes_;
  std::vector<PageHashes> inline_hashes_;
};

struct WindowIcon {
  int width = 32;
  int height = 32;
  std::vector<uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

// The updater component's configuration: fixed when the program is built.
struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;
  uint64_t max_package_bytes = 0;
};

struct AppContext {
  // Reverse-domain, 22 characters; also the window's WM_CLASS and the name
  // of the installed .desktop file (set by the build).
  std::string identifier;
  WindowConfig main_window;
  PackageInfo package;
  const AssetTable* assets = nullptr;
  WindowIcon icon;
  // The configured content security policy; the asset server extends it for each page.
  std::string content_security_policy;
  bool shell_open_enabled = true;
  UpdaterSettings updater;
};

// The origin the page is served from.
inline constexpr std::string_view kAppScheme = "quillmere";
inline constexpr std::string_view kAppOrigin = "quillmere://localhost";

AppContext build_app_context();
WindowIcon make_default_icon();

}  // namespace qm
