#pragma once
// Serves the embedded interface to the web view: the key a request path
// names, the fallback chain to the page, the content type, and the page's
// content security policy with a fresh nonce for every placeholder. No GTK:
// the shell only turns the answer into its response.

#include "platform/context.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// What the generator writes into a page where a nonce belongs; each
// occurrence gets a fresh nonce when the page is served.
inline constexpr std::string_view kStyleNoncePlaceholder = "__QM_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__QM_SCRIPT_NONCE__";

struct ServedAsset {
  std::string key;   // the key that was served ("/index.html" for every fallback)
  std::string mime;  // from the key's extension
  std::string body;
  std::optional<std::string> csp;  // only for ".html" assets
};

// The asset for a request path of our own origin: the path, the path with
// ".html", the path with "/index.html", else the page "index.html". None when
// not even the page is there.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view configured_csp,
                                       std::string_view request_path);

// The content type for a key's extension.
std::string mime_type_for(std::string_view key);

// Eight random bytes from the operating system as an unsigned decimal number.
// Without them no page can be served safely: the process ends with
// "failed to get random bytes".
std::string random_nonce();

}  // namespace qm
