#pragma once
// Where the program's files are: the data folder's layout, where the inference
// server and the default model are found, and the folder creation the
// discovery uses.

#include "support/error.h"

#include <filesystem>
#include <optional>
#include <utility>

namespace qm {

inline constexpr const char* DEFAULT_MODEL_FILE = "qwen2.5-vl-7b-instruct-q4_k_m.gguf";
inline constexpr const char* DEFAULT_MMPROJ_FILE = "mmproj-qwen2.5-vl-7b-instruct-f16.gguf";
// Folder of the source tree that would hold a separate shell project; the
// development searches look there as well as in the tree's top folder.
inline constexpr const char* SHELL_PROJECT_FOLDER = "shell";

// Where the process looks for things: injectable so discovery can be tested on fixture trees.
struct PathsEnvironment {
  std::optional<std::filesystem::path> home;        // none: no home directory
  std::optional<std::filesystem::path> executable;  // none: path of the running executable unknown
  static PathsEnvironment from_process();
};

struct AppPaths {
  std::filesystem::path base_dir;
  std::filesystem::path documents_dir;
  std::filesystem::path database_path;
  std::filesystem::path search_index_dir;
  std::filesystem::path vector_index_dir;
  std::filesystem::path cache_dir;
  std::filesystem::path thumbnails_dir;
  std::filesystem::path logs_dir;
  std::filesystem::path backups_dir;
  std::filesystem::path models_dir;
  std::filesystem::path llama_server_path;
  std::filesystem::path model_path;
  std::optional<std::filesystem::path> mmproj_path;

  static Result<AppPaths> create();
  static Result<AppPaths> create(const PathsEnvironment& env);
};

// Discovery steps, exposed for tests.
std::filesystem::path find_llama_server(const std::optional<std::filesystem::path>& executable);
std::optional<std::filesystem::path> find_dev_sidecar(const std::filesystem::path& dir);
std::optional<std::filesystem::path> find_shipped_models_dir(const std::optional<std::filesystem::path>& executable);
std::pair<std::filesystem::path, std::optional<std::filesystem::path>> find_default_model(
    const std::filesystem::path& models_dir, const std::optional<std::filesystem::path>& executable);
// Creates a folder and its missing parents (0777 less the umask).
VoidResult create_dir_all(const std::filesystem::path& dir);

}  // namespace qm
