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

struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  const uint8_t* brotli;  // Brotli-compressed content
  size_t brotli_size;
};

class AssetTable {
 public:
  const EmbeddedAsset* find(std::string_view path) const;
  // Decompressed content of an asset, or none when it is unknown or corrupt.
  std::optional<std::string> load(std::string_view path) const;
  const std::vector<EmbeddedAsset>& all() const { return assets_; }
  static const AssetTable& embedded();

 private:
  std::vector<EmbeddedAsset> assets_;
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
  std::string identifier = "org.quillmere.desktop";
  WindowConfig main_window;
  PackageInfo package;
  const AssetTable* assets = nullptr;
  WindowIcon icon;
  // The three directives of the page's content security policy.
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
