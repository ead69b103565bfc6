/*
 * Answers a request path with an embedded asset and, for HTML, with the content security policy
 * that belongs to it. serve_asset decodes the path, tries three keys in turn and falls back to the
 * page; it then writes fresh nonces into the body and the same nonces into the policy. Body and
 * policy of one answer therefore have to be sent together. The configured policy is parsed into an
 * ordered list, extended and rendered again for each answer, and nothing is kept between calls.
 */
#include "platform/asset_server.h"

#include "support/log.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace qm {
namespace {

constexpr std::string_view kTarget = "quillmere_desktop_lib";

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// "%2F" and the like in a request path stand for their bytes.
std::string percent_decode(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    // An escape that is cut short or has other characters than hex digits stays as it is: "a%2"
    // and "%zz" come out unchanged.
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the slash. The result is not decoded again, so "%252F"
      // becomes "%2F".
      out.push_back(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// A policy as its directives, in order: name and sources.
using Directives = std::vector<std::pair<std::string, std::vector<std::string>>>;

Directives parse_policy(std::string_view policy) {
  Directives out;
  size_t pos = 0;
  // After the last part pos is size + 1, which ends the loop. An empty policy runs it once and
  // adds nothing, as do empty parts between semicolons.
  while (pos <= policy.size()) {
    size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(pos, end - pos);
    std::vector<std::string> words;
    size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
      size_t j = i;
      while (j < part.size() && part[j] != ' ' && part[j] != '\t') ++j;
      if (j > i) words.emplace_back(part.substr(i, j - i));
      i = j;
    }
    // "img-src 'self' data:" becomes the name img-src with the two sources 'self' and data:.
    if (!words.empty()) out.emplace_back(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
    pos = end + 1;
  }
  return out;
}

// The reference points into the vector, and a later call that appends a directive can invalidate
// it. serve_asset is done with style-src before it asks for script-src.
std::vector<std::string>& directive(Directives& d, const std::string& name) {
  for (auto& [n, sources] : d)
    if (n == name) return sources;
  d.emplace_back(name, std::vector<std::string>{});
  return d.back().second;
}

void add_source(std::vector<std::string>& sources, const std::string& s) {
  if (std::find(sources.begin(), sources.end(), s) == sources.end()) sources.push_back(s);
}

std::string render_policy(const Directives& d) {
  std::string out;
  for (const auto& [name, sources] : d) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

// Replaces every placeholder with a nonce of its own; returns the nonces.
std::vector<std::string> fill_nonces(std::string& body, std::string_view placeholder) {
  std::vector<std::string> nonces;
  for (size_t pos = 0; (pos = body.find(placeholder, pos)) != std::string::npos;) {
    std::string nonce = random_nonce();
    body.replace(pos, placeholder.size(), nonce);
    // The search goes on behind the inserted nonce, so replaced text is not scanned again.
    pos += nonce.size();
    nonces.push_back(std::move(nonce));
  }
  return nonces;
}

}  // namespace

std::string random_nonce() {
  uint64_t value = 0;
  auto* p = reinterpret_cast<unsigned char*>(&value);
  size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes on
  // from the bytes already filled until all eight are there.
  while (got < sizeof value) {
    ssize_t n = ::getrandom(p + got, sizeof value - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "failed to get random bytes\n");
      std::fflush(stderr);
      // _Exit runs no destructors or exit handlers and need not flush streams, which is why stderr
      // is flushed first.
      std::_Exit(101);
    }
    got += static_cast<size_t>(n);
  }
  return std::to_string(value);
}

std::string mime_type_for(std::string_view key) {
  // Only the part after the last slash counts, so a dot in a directory is no extension:
  // "/v1.2/readme" gives application/octet-stream.
  size_t slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  size_t dot = name.rfind('.');
  std::string ext;
  // The last dot decides and ASCII capitals are lowered: "app.js.map" gives "map" and "Logo.PNG"
  // gives "png".
  if (dot != std::string_view::npos)
    for (char c : name.substr(dot + 1)) ext.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},          {"svg", "image/svg+xml"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"webp", "image/webp"},       {"ico", "image/vnd.microsoft.icon"},
      {"json", "application/json"}, {"map", "application/json"}, {"wasm", "application/wasm"},
      {"woff", "font/woff"},       {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
      {"otf", "font/otf"},         {"txt", "text/plain"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view configured_csp,
                                       std::string_view request_path) {
  std::string path = percent_decode(request_path);
  // One leading slash is dropped and put back in key, so "/a" and "a" name the same asset, and
  // both "/" and an empty path lead to "/index.html".
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  std::string key = "/" + path;

  ServedAsset out;
  std::optional<std::string> body;
  // "/settings" tries "/settings", "/settings.html" and "/settings/index.html"; the first key in
  // the table wins.
  for (const std::string& candidate :
       {key, key + ".html", ends_with(key, "/") ? key + "index.html" : key + "/index.html"}) {
    if ((body = table.get(candidate))) {
      out.key = candidate;
      break;
    }
  }
  if (!body) {
    QM_DEBUG(kTarget, "Asset `{}` not found; fallback to index.html", path);
    // From here on the served key counts and not the requested one: a missing "/logo.png" is
    // answered as text/html with a policy.
    out.key = "/index.html";
    body = table.get(out.key);
    if (!body) return std::nullopt;
  }
  out.mime = mime_type_for(out.key);
  if (ends_with(out.key, ".html")) {
    Directives policy = parse_policy(configured_csp);
    std::vector<std::string> style_nonces = fill_nonces(*body, kStyleNoncePlaceholder);
    std::vector<std::string> script_nonces = fill_nonces(*body, kScriptNoncePlaceholder);
    if (!style_nonces.empty()) {
      auto& style = directive(policy, "style-src");
      // Once style-src exists, browsers no longer apply default-src to styles, so 'self' has to be
      // named here for the page's own style sheets.
      add_source(style, "'self'");
      for (const auto& n : style_nonces) style.push_back("'nonce-" + n + "'");
    }
    auto& script = directive(policy, "script-src");
    add_source(script, "'self'");
    // The hashes are looked up by the key actually served, so this has to come after the fallback.
    for (const auto& h : table.csp_hashes(out.key)) add_source(script, h);
    for (const auto& n : script_nonces) script.push_back("'nonce-" + n + "'");
    out.csp = render_policy(policy);
  }
  out.body = std::move(*body);
  return out;
}

}  // namespace qm
