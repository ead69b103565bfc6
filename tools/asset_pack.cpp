#include "asset_pack.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace qm::assets {
namespace fs = std::filesystem;

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view s, size_t pos, std::string_view word) {
  if (pos + word.size() > s.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (lower(s[pos + i]) != word[i]) return false;
  return true;
}

bool tag_name_ends(std::string_view s, size_t pos) {
  return pos >= s.size() || s[pos] == '>' || s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r' ||
         s[pos] == '/';
}

// The attributes of a start tag ("<tag a=b c>" from after the name to before '>').
std::map<std::string, std::string> attributes(std::string_view tag) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/'; };
  while (i < tag.size()) {
    while (i < tag.size() && space(tag[i])) ++i;
    size_t n = i;
    while (n < tag.size() && !space(tag[n]) && tag[n] != '=') ++n;
    if (n == i) break;
    std::string name;
    for (char c : tag.substr(i, n - i)) name.push_back(lower(c));
    std::string value;
    i = n;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        char q = tag[i++];
        size_t e = tag.find(q, i);
        if (e == std::string_view::npos) e = tag.size();
        value = std::string(tag.substr(i, e - i));
        i = e + 1;
      } else {
        size_t e = i;
        while (e < tag.size() && !space(tag[e])) ++e;
        value = std::string(tag.substr(i, e - i));
        i = e;
      }
    }
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

// A script's src as a key: absolute paths as they are, relative ones against
// the page's folder; addresses of other origins are no key.
std::optional<std::string> source_key(const std::string& src, const std::string& page_key) {
  if (src.empty() || src.find("://") != std::string::npos || src.rfind("//", 0) == 0) return std::nullopt;
  std::string path = src.substr(0, src.find_first_of("?#"));
  if (path.front() != '/') path = page_key.substr(0, page_key.rfind('/') + 1) + path;
  std::vector<std::string> parts;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  std::string key;
  for (const auto& p : parts) key += "/" + p;
  return key.empty() ? std::optional<std::string>() : key;
}

std::string base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string add_style_nonce_placeholders(const std::string& html, std::string_view placeholder) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t lt = html.find('<', pos);
    if (lt == std::string::npos) break;
    size_t name_end = lt + 6;
    if (!starts_with_ci(html, lt, "<style") || !tag_name_ends(html, name_end)) {
      out.append(html, pos, lt + 1 - pos);
      pos = lt + 1;
      continue;
    }
    size_t gt = html.find('>', lt);
    if (gt == std::string::npos) break;
    auto attrs = attributes(std::string_view(html).substr(name_end, gt - name_end));
    out.append(html, pos, name_end - pos);
    if (!attrs.contains("nonce")) out += " nonce=\"" + std::string(placeholder) + "\"";
    pos = name_end;
  }
  out.append(html, pos, std::string::npos);
  return out;
}

PageScripts page_scripts(const std::string& html, const std::string& page_key) {
  PageScripts out;
  size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string::npos) {
    if (!starts_with_ci(html, pos, "<script") || !tag_name_ends(html, pos + 7)) {
      ++pos;
      continue;
    }
    size_t gt = html.find('>', pos);
    if (gt == std::string::npos) break;
    auto attrs = attributes(std::string_view(html).substr(pos + 7, gt - pos - 7));
    size_t close = gt + 1;
    while ((close = html.find('<', close)) != std::string::npos && !starts_with_ci(html, close, "</script")) ++close;
    if (close == std::string::npos) close = html.size();
    if (auto src = attrs.find("src"); src != attrs.end()) {
      auto type = attrs.find("type");
      if (type != attrs.end() && type->second == "module")
        if (auto key = source_key(src->second, page_key)) out.module_sources.push_back(*key);
    } else {
      out.inline_texts.push_back(html.substr(gt + 1, close - gt - 1));
    }
    pos = close;
  }
  return out;
}

std::string csp_hash_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return "'sha256-" + base64(digest, len) + "'";
}

std::expected<AssetPack, std::string> pack_directory(const fs::path& dir, std::string_view style_placeholder) {
  AssetPack pack;
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) files.push_back(it->path());
  if (ec) return std::unexpected("cannot read " + dir.string() + ": " + ec.message());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + f.string());
    PackedAsset a;
    a.key = "/" + fs::relative(f, dir).generic_string();
    a.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (a.key.ends_with(".html")) a.content = add_style_nonce_placeholders(a.content, style_placeholder);
    pack.assets.push_back(std::move(a));
  }
  std::sort(pack.assets.begin(), pack.assets.end(), [](const auto& x, const auto& y) { return x.key < y.key; });

  auto find = [&](const std::string& key) -> const PackedAsset* {
    for (const auto& a : pack.assets)
      if (a.key == key) return &a;
    return nullptr;
  };
  for (const auto& a : pack.assets) {
    if (!a.key.ends_with(".html")) continue;
    PageScripts scripts = page_scripts(a.content, a.key);
    for (const auto& src : scripts.module_sources) {
      const PackedAsset* script = find(src);
      if (!script) return std::unexpected(a.key + " loads " + src + ", which the build does not have");
      std::string hash = csp_hash_source(script->content);
      if (std::find(pack.script_hashes.begin(), pack.script_hashes.end(), hash) == pack.script_hashes.end())
        pack.script_hashes.push_back(hash);
    }
    for (const auto& text : scripts.inline_texts) pack.inline_hashes[a.key].push_back(csp_hash_source(text));
  }

  for (auto& a : pack.assets) {
    size_t cap = BrotliEncoderMaxCompressedSize(a.content.size());
    if (cap == 0) cap = a.content.size() + 1024;
    a.brotli.resize(cap);
    size_t size = cap;
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, a.content.size(),
                               reinterpret_cast<const uint8_t*>(a.content.data()), &size, a.brotli.data()))
      return std::unexpected("compression failed: " + a.key);
    a.brotli.resize(size);
  }
  return pack;
}

std::string generated_source(const AssetPack& pack) {
  std::ostringstream out;
  out << "// Generated by tools/embed_assets.cpp. Do not edit.\n#include \"platform/context.h\"\nnamespace qm {\n";
  for (size_t n = 0; n < pack.assets.size(); ++n) {
    const auto& a = pack.assets[n];
    out << "static const unsigned char a" << n << "[] = {";
    for (size_t i = 0; i < a.brotli.size(); ++i) out << (i % 24 == 0 ? "\n" : "") << static_cast<int>(a.brotli[i]) << ',';
    out << "};\n";
  }
  out << "extern const EmbeddedAsset kEmbeddedAssets[];\nextern const size_t kEmbeddedAssetCount;\n"
         "extern const std::string_view kScriptHashes[];\nextern const size_t kScriptHashCount;\n"
         "extern const PageHashes* const kInlineHashes;\nextern const size_t kInlineHashCount;\n";
  out << "const EmbeddedAsset kEmbeddedAssets[] = {\n";
  for (size_t n = 0; n < pack.assets.size(); ++n)
    out << "  {" << cpp_string(pack.assets[n].key) << ", a" << n << ", sizeof a" << n << "},\n";
  if (pack.assets.empty()) out << "  {\"\", nullptr, 0},\n";
  out << "};\nconst size_t kEmbeddedAssetCount = " << pack.assets.size() << ";\n";
  out << "const std::string_view kScriptHashes[] = {\n";
  for (const auto& h : pack.script_hashes) out << "  " << cpp_string(h) << ",\n";
  if (pack.script_hashes.empty()) out << "  \"\",\n";
  out << "};\nconst size_t kScriptHashCount = " << pack.script_hashes.size() << ";\n";
  if (pack.inline_hashes.empty()) {
    out << "const PageHashes* const kInlineHashes = nullptr;\n";
  } else {
    out << "static const PageHashes inline_hashes[] = {\n";
    for (const auto& [page, hashes] : pack.inline_hashes) {
      out << "  {" << cpp_string(page) << ", {";
      for (const auto& h : hashes) out << cpp_string(h) << ", ";
      out << "}},\n";
    }
    out << "};\nconst PageHashes* const kInlineHashes = inline_hashes;\n";
  }
  out << "const size_t kInlineHashCount = " << pack.inline_hashes.size() << ";\n}  // namespace qm\n";
  return out.str();
}

}  // namespace qm::assets
