// Where the program's files are: the data folder's layout, the inference
// server and the default model.

#include "support/paths.h"

#include "support/log.h"
#include "support/path_exists.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace qm {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::state";

// Looks up the home folder of the process's real user id, for when HOME gives none.
std::optional<fs::path> home_from_user_database() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, hence the fixed size to fall back on.
  std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 16384));
  struct passwd pw{};
  struct passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both have to be tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !result->pw_dir ||
      result->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  // pw_dir points into buf, so the path is copied out before the buffer goes away.
  return fs::path(result->pw_dir);
}

// Chosen when the program is compiled, by the architecture it is built for.
const char* host_sidecar_name() {
#if defined(__aarch64__)
  return "llama-server-aarch64-unknown-linux-gnu";
#else
  return "llama-server-x86_64-unknown-linux-gnu";
#endif
}
const char* other_sidecar_name() {
#if defined(__aarch64__)
  return "llama-server-x86_64-unknown-linux-gnu";
#else
  return "llama-server-aarch64-unknown-linux-gnu";
#endif
}

// A bare file name has an empty parent, which stands for the current folder.
fs::path exe_dir_of(const fs::path& exe) {
  fs::path parent = exe.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

PathsEnvironment PathsEnvironment::from_process() {
  PathsEnvironment env;
  const char* h = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise the data folder would become a path relative to the
  // current folder.
  if (h && h[0] != '\0') env.home = fs::path(h);
  else env.home = home_from_user_database();
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read the executable stays unknown, and the searches around it are
  // skipped rather than failing.
  if (!ec && !exe.empty()) env.executable = exe;
  return env;
}

// Tries the folder itself first and climbs only when a parent is missing. For /a/b/c with only /a
// present, the call for c recurses to b, creates it, and then makes c on the second try.
VoidResult create_dir_all(const fs::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    fs::path parent = dir.parent_path();
    // A relative path ends in an empty parent and the root is its own parent; both end the
    // recursion.
    if (!parent.empty() && parent != dir) {
      if (auto r = create_dir_all(parent); !r) return r;
    }
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    err = errno;
  }
  struct stat st{};
  // A folder that already existed, or that another process made in the meantime, is a success.
  // stat follows links, so a link to a folder counts too, while a plain file at the path is an
  // error.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // Reports the saved error of mkdir, since the stat above may have overwritten errno.
  return std::unexpected(AppError::io(err));
}

std::optional<fs::path> find_dev_sidecar(const fs::path& dir) {
  // The host's own architecture first: the other one cannot run here.
  fs::path first = dir / host_sidecar_name();
  if (path_exists(first)) return first;
  fs::path second = dir / other_sidecar_name();
  if (path_exists(second)) return second;
  return std::nullopt;
}

// Searches beside the executable first, then in the development folders at each level going up. It
// always returns a path, so the caller cannot tell from the result alone whether anything was
// found.
fs::path find_llama_server(const std::optional<fs::path>& executable) {
  if (executable) {
    fs::path exe_dir = exe_dir_of(*executable);
    fs::path production = exe_dir / "llama-server";
    if (path_exists(production)) {
      QM_INFO(kTarget, "Found llama-server at production path: {}", production.string());
      return production;
    }
    fs::path dir = exe_dir;
    // Covers the executable's folder and at most four above it. For /w/app/build/bin/prog that is
    // bin, build, app, w and the root.
    for (int i = 0; i < 5; ++i) {
      if (auto p = find_dev_sidecar(dir / SHELL_PROJECT_FOLDER / "binaries")) {
        QM_INFO(kTarget, "Found llama-server at development path: {}", p->string());
        return *p;
      }
      if (auto p = find_dev_sidecar(dir / "binaries")) {
        QM_INFO(kTarget, "Found llama-server at alternate dev path: {}", p->string());
        return *p;
      }
      fs::path parent = dir.parent_path();
      if (parent.empty() || parent == dir) break;
      dir = parent;
    }
  }
  QM_WARN(kTarget, "Could not locate llama-server binary, AI features will be unavailable");
  // A bare name without a folder, where the earlier results are built on the executable's folder.
  return fs::path("llama-server");
}

// Looks in the installed layout, then beside the executable, then up the source tree. Only the
// folder's existence is tested; find_default_model checks for the files in it.
std::optional<fs::path> find_shipped_models_dir(const std::optional<fs::path>& executable) {
  if (!executable) return std::nullopt;
  fs::path exe_dir = executable->parent_path();
  if (exe_dir.empty()) return std::nullopt;
  fs::path parent = exe_dir.parent_path();
  // For /usr/bin/prog the parent is /usr, so the installed folder is /usr/share/quillmere/models.
  if (parent.empty() || parent == exe_dir) return std::nullopt;
  // The installed layout keeps shared data in <prefix>/share beside <prefix>/bin.
  fs::path installed = parent / "share" / "quillmere" / "models";
  if (path_exists(installed)) {
    QM_DEBUG(kTarget, "Found macOS bundled models at {}", installed.string());
    return installed;
  }
  fs::path beside = exe_dir / "models";
  if (path_exists(beside)) {
    QM_DEBUG(kTarget, "Found bundled models at {}", beside.string());
    return beside;
  }
  fs::path dir = exe_dir;
  for (int i = 0; i < 5; ++i) {
    fs::path dev = dir / SHELL_PROJECT_FOLDER / "resources" / "models";
    if (path_exists(dev)) {
      QM_DEBUG(kTarget, "Found development models at {}", dev.string());
      return dev;
    }
    fs::path up = dir.parent_path();
    if (up.empty() || up == dir) break;
    dir = up;
  }
  return std::nullopt;
}

// Returns the model and, if there is one, its vision projector. Both come from the same folder;
// the shipped one is tried before the user's.
std::pair<fs::path, std::optional<fs::path>> find_default_model(const fs::path& models_dir,
                                                                const std::optional<fs::path>& executable) {
  if (auto b = find_shipped_models_dir(executable)) {
    fs::path m = *b / DEFAULT_MODEL_FILE;
    fs::path p = *b / DEFAULT_MMPROJ_FILE;
    if (path_exists(m) && path_exists(p)) {
      QM_INFO(kTarget, "Using bundled Qwen2.5-VL vision-language model from {}", b->string());
      return {m, p};
    }
    // A shipped model without its projector still wins over a complete pair in the user's folder,
    // so vision is off in that case.
    if (path_exists(m)) {
      QM_WARN(kTarget, "Bundled VLM model found but mmproj missing, using VLM without vision");
      return {m, std::nullopt};
    }
  }
  fs::path m = models_dir / DEFAULT_MODEL_FILE;
  fs::path p = models_dir / DEFAULT_MMPROJ_FILE;
  if (path_exists(m) && path_exists(p)) {
    QM_INFO(kTarget, "Using Qwen2.5-VL vision-language model from user directory");
    return {m, p};
  }
  if (path_exists(m)) {
    QM_WARN(kTarget, "VLM model found but mmproj missing, using VLM without vision");
    return {m, std::nullopt};
  }
  QM_WARN(kTarget, "No model files found. Expected in bundled resources or {}", models_dir.string());
  // With no model found, both paths in the user's folder are returned all the same. A set
  // projector path is therefore no proof that the file exists.
  return {m, p};
}

Result<AppPaths> AppPaths::create() { return create(PathsEnvironment::from_process()); }

Result<AppPaths> AppPaths::create(const PathsEnvironment& env) {
  // The home folder is the one thing that is required; an unknown executable only narrows the
  // searches.
  if (!env.home) return std::unexpected(AppError::config("Cannot determine home directory"));
  AppPaths p;
  p.base_dir = *env.home / "Quillmere";
  p.models_dir = p.base_dir / "models";
  p.llama_server_path = find_llama_server(env.executable);
  // Needs models_dir set above. It runs before the folders are created, so on a first start the
  // user's folder may not exist yet and simply counts as holding no model.
  auto [model, mmproj] = find_default_model(p.models_dir, env.executable);
  p.model_path = model;
  p.mmproj_path = mmproj;
  p.documents_dir = p.base_dir / "data" / "documents";
  p.database_path = p.base_dir / "data" / "database.db";
  p.search_index_dir = p.base_dir / "data" / "search_index";
  p.vector_index_dir = p.base_dir / "data" / "vector_index";
  p.cache_dir = p.base_dir / "cache";
  p.thumbnails_dir = p.base_dir / "cache" / "thumbnails";
  p.logs_dir = p.base_dir / "logs";
  p.backups_dir = p.base_dir / "backups";

  // Imported documents are private: the base folder is the owner's only. The
  // folders below keep the default mode.
  if (!path_exists(p.base_dir)) {
    // The parents get the default mode; only the base folder itself is private.
    QM_TRY(create_dir_all(p.base_dir.parent_path()));
    // The mode is given to mkdir rather than set later, so the folder is never open to others, not
    // even briefly. EEXIST means another process created it first, and the mode check below then
    // applies to it.
    if (::mkdir(p.base_dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(AppError::io(errno));
  }
  // Also when it was there before: an earlier version or the user may have left it open to others.
  if (struct stat st{}; ::stat(p.base_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0077) != 0) {
    if (::chmod(p.base_dir.c_str(), 0700) != 0) return std::unexpected(AppError::io(errno));
  }
  // Runs once the base folder is private, since create_dir_all would otherwise create it with the
  // default mode. The database's own folder appears as the parent of the documents folder. The
  // first failure ends the setup and leaves the folders made so far.
  for (const fs::path* dir : {&p.documents_dir, &p.search_index_dir, &p.vector_index_dir, &p.cache_dir,
                              &p.thumbnails_dir, &p.logs_dir, &p.backups_dir, &p.models_dir}) {
    QM_TRY(create_dir_all(*dir));
  }
  return p;
}

}  // namespace qm
