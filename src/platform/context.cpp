/*
 * Supplies the fixed data the shell starts from: the embedded interface, the window icon, the
 * content security policy and the build-time updater settings. The generated arrays are wrapped
 * once in a table that lives until the program ends, and the context holds only a pointer to it.
 * Lookups decompress from that read-only table into a fresh string, so callers share no mutable
 * state.
 */
#include "platform/context.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cmath>

namespace qm {

// Provided by the generated embedded_assets.cpp.
extern const EmbeddedAsset kEmbeddedAssets[];
extern const size_t kEmbeddedAssetCount;
extern const std::string_view kScriptHashes[];
extern const size_t kScriptHashCount;
extern const PageHashes* const kInlineHashes;
extern const size_t kInlineHashCount;

// Only descriptors are copied, on the first call; the keys and Brotli bytes stay in the generated
// arrays.
const AssetTable& AssetTable::embedded() {
  static const AssetTable table(
      std::vector<EmbeddedAsset>(kEmbeddedAssets, kEmbeddedAssets + kEmbeddedAssetCount),
      std::vector<std::string_view>(kScriptHashes, kScriptHashes + kScriptHashCount),
      std::vector<PageHashes>(kInlineHashes, kInlineHashes + kInlineHashCount));
  return table;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const EmbeddedAsset* a = nullptr;
  // The scan does not stop at a match, so of two entries with the same key the last one wins.
  for (const auto& e : assets_)
    if (e.key == key) a = &e;
  if (!a) return std::nullopt;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = a->brotli_size;
  const uint8_t* next_in = a->brotli;
  uint8_t buf[65536];
  BrotliDecoderResult r;
  // The decoder advances next_in and avail_in itself, while the output buffer is offered afresh
  // each round. An asset of 150,000 bytes needs at least three rounds, since one round yields at
  // most 65,536.
  do {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // A truncated stream ends asking for more input: that is no asset.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::vector<std::string> AssetTable::csp_hashes(std::string_view page_key) const {
  std::vector<std::string> out(script_hashes_.begin(), script_hashes_.end());
  // A page without an entry gets just the shared script hashes.
  for (const auto& p : inline_hashes_)
    if (p.page == page_key) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

WindowIcon make_default_icon() {
  // A white page with a folded corner and text lines on a rounded indigo square.
  WindowIcon icon;
  icon.rgba.assign(32 * 32 * 4, 0);
  auto put = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    size_t i = static_cast<size_t>((y * 32 + x) * 4);
    icon.rgba[i] = r;
    icon.rgba[i + 1] = g;
    icon.rgba[i + 2] = b;
    icon.rgba[i + 3] = a;
  };
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Rounded square, radius 6.
      int cx = std::clamp(x, 6, 25), cy = std::clamp(y, 6, 25);
      // Distance to the inner block 6..25, which is zero inside it. Pixel (0,0) gives hypot(-5.5,
      // -6), about 8.1, and stays transparent; (2,2) gives hypot(-3.5, -4), about 5.3, and is
      // painted.
      double d = std::hypot(x - cx + 0.5 * (x < 6 ? 1 : x > 25 ? -1 : 0), y - cy);
      if (d > 6.0) continue;
      put(x, y, 79, 70, 229, 255);
      bool page = x >= 9 && x <= 22 && y >= 6 && y <= 25 && !(x > 18 && y < 10 && (x - 18) > (y - 6));
      if (page) put(x, y, 255, 255, 255, 255);
      bool line = page && x >= 11 && x <= 20 && (y == 12 || y == 15 || y == 18);
      if (line) put(x, y, 148, 163, 184, 255);
      // An open ring over the page, without its upper right quarter. It is tested last so that it
      // covers the text lines: (17,18) lies on one, but at distance 3.54 it ends up indigo.
      double ring = std::hypot(x - 17.5, y - 21.5);
      if (page && ring >= 2.5 && ring <= 3.6 && !(x > 17 && y < 21)) put(x, y, 79, 70, 229, 255);
    }
  }
  return icon;
}

AppContext build_app_context() {
  AppContext ctx;
  ctx.identifier = QM_APP_ID;
  ctx.assets = &AssetTable::embedded();
  ctx.icon = make_default_icon();
  // No asset protocol is enabled and no local asset origin is served, so
  // images come only from our own origin and data addresses.
  ctx.content_security_policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";
  ctx.updater.endpoint = QM_UPDATE_ENDPOINT;
  ctx.updater.pubkey = QM_UPDATE_PUBKEY;
  ctx.updater.max_package_bytes = QM_UPDATE_MAX_PACKAGE_BYTES;
  return ctx;
}

}  // namespace qm
