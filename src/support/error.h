#pragma once
// The one error type of the program. Failures travel as values
// (`Result<T>` = std::expected<T, AppError>); no exception crosses a module.

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

enum class ErrorKind {
  FileNotFound,
  UnsupportedFormat,
  FileTooLarge,
  DocumentNotFound,
  FolderNotFound,
  NotFound,
  Processing,
  FolderDepthExceeded,
  Validation,
  Database,
  Migration,
  Encryption,
  Search,
  Index,
  AiEngine,
  ModelNotLoaded,
  InferenceFailed,
  Network,
  PreconditionFailed,
  Io,
  Config,
  Serialization,
  Internal,
};

class AppError {
 public:
  ErrorKind kind() const { return kind_; }
  // The payload's own text (the database message, the OS error text, ...).
  const std::string& text() const { return text_; }
  uint64_t size() const { return size_; }
  uint64_t max() const { return max_; }
  // Database: the SQLite extended result code (0 for errors of the wrapper itself).
  // Io: the errno value (0 when unknown).
  int code() const { return code_; }

  std::string display() const;
  std::string debug() const;

  static AppError file_not_found(std::string s) { return {ErrorKind::FileNotFound, std::move(s)}; }
  static AppError unsupported_format(std::string s) { return {ErrorKind::UnsupportedFormat, std::move(s)}; }
  static AppError file_too_large(uint64_t size, uint64_t max);
  static AppError document_not_found(std::string id) { return {ErrorKind::DocumentNotFound, std::move(id)}; }
  static AppError folder_not_found(std::string id) { return {ErrorKind::FolderNotFound, std::move(id)}; }
  static AppError not_found(std::string s) { return {ErrorKind::NotFound, std::move(s)}; }
  static AppError processing(std::string s) { return {ErrorKind::Processing, std::move(s)}; }
  static AppError folder_depth_exceeded() { return {ErrorKind::FolderDepthExceeded, {}}; }
  static AppError validation(std::string s) { return {ErrorKind::Validation, std::move(s)}; }
  static AppError database(int code, std::string message);
  static AppError migration(std::string s) { return {ErrorKind::Migration, std::move(s)}; }
  static AppError encryption(std::string s) { return {ErrorKind::Encryption, std::move(s)}; }
  static AppError search(std::string s) { return {ErrorKind::Search, std::move(s)}; }
  static AppError index(std::string s) { return {ErrorKind::Index, std::move(s)}; }
  static AppError ai_engine(std::string s) { return {ErrorKind::AiEngine, std::move(s)}; }
  static AppError model_not_loaded() { return {ErrorKind::ModelNotLoaded, {}}; }
  static AppError inference_failed(std::string s) { return {ErrorKind::InferenceFailed, std::move(s)}; }
  static AppError network(std::string s) { return {ErrorKind::Network, std::move(s)}; }
  static AppError precondition_failed(std::string s) { return {ErrorKind::PreconditionFailed, std::move(s)}; }
  // An OS error: errno and its text ("No such file or directory (os error 2)").
  static AppError io(int err);
  static AppError io_message(std::string message, int err = 0);
  static AppError config(std::string s) { return {ErrorKind::Config, std::move(s)}; }
  static AppError serialization(std::string s) { return {ErrorKind::Serialization, std::move(s)}; }
  static AppError internal(std::string s) { return {ErrorKind::Internal, std::move(s)}; }

 private:
  AppError(ErrorKind k, std::string t) : kind_(k), text_(std::move(t)) {}
  ErrorKind kind_;
  std::string text_;
  uint64_t size_ = 0;
  uint64_t max_ = 0;
  int code_ = 0;
};

template <class T>
using Result = std::expected<T, AppError>;
using VoidResult = std::expected<void, AppError>;

// Ends the enclosing function with the error of `result` (any std::expected)
// when it holds one; the function's own return type must take that error.
// `result` is evaluated once. A named result is only looked at, so its value
// stays usable after the check; a temporary gives up its error by move.
#define QM_TRY(result)                                                                 \
  do {                                                                                 \
    if (auto&& qm_try_result_ = (result); !qm_try_result_)                             \
      return std::unexpected(std::forward<decltype(qm_try_result_)>(qm_try_result_).error()); \
  } while (0)

// As QM_TRY, and on success hands the value to `target`: a declaration
// (`QM_TRY_ASSIGN(auto rows, read_rows(conn));`) or anything assignable
// (`QM_TRY_ASSIGN(m.name, st.text(1));`). It expands to statements, not one
// statement, so that a declared target lives on in the enclosing block: it
// cannot be the body of an unbraced if, else or loop.
#define QM_TRY_ASSIGN(target, result) QM_TRY_ASSIGN_IMPL_(QM_TRY_NAME_(__COUNTER__), target, result)
#define QM_TRY_NAME_(n) QM_TRY_CONCAT_(qm_try_assign_, n)
#define QM_TRY_CONCAT_(a, b) a##b
#define QM_TRY_ASSIGN_IMPL_(tmp, target, result)                             \
  auto&& tmp = (result);                                                    \
  if (!tmp) return std::unexpected(std::forward<decltype(tmp)>(tmp).error()); \
  target = *std::forward<decltype(tmp)>(tmp)

// Text of an OS error as the I/O error shows it: "{strerror} (os error {n})".
std::string os_error_text(int err);

enum class ErrorCode {
  FileNotFound,
  UnsupportedFormat,
  FileTooLarge,
  ImportFailed,
  DocNotFound,
  DocumentProcessingFailed,
  FolderNotFound,
  DepthExceeded,
  ParentNotFound,
  ValidationError,
  DatabaseError,
  MigrationFailed,
  EncryptionError,
  SearchError,
  IndexError,
  AiEngineError,
  ModelNotLoaded,
  InferenceFailed,
  NetworkError,
  PreconditionFailed,
  IoError,
  ConfigError,
  InternalError,
};

std::string_view error_code_name(ErrorCode code);

struct ApiError {
  ErrorCode code;
  std::string message;
  std::optional<json> details;

  ApiError(ErrorCode c, std::string m) : code(c), message(std::move(m)) {}
  static ApiError from_app_error(AppError e);
  json to_json() const;
};

// A failure the reply reports as the database's, whatever its kind (the
// connection, a row read or written, the model and assignment rows):
// DATABASE_ERROR with the error's display text.
ApiError database_failure(const AppError& e);

// The reply envelope of the insights, entity and AI-engine commands.
struct ApiResponse {
  bool success = false;
  std::optional<json> data;
  std::optional<ApiError> error;

  static ApiResponse ok(json data) { return {true, std::move(data), std::nullopt}; }
  static ApiResponse fail(ApiError e) { return {false, std::nullopt, std::move(e)}; }
  json to_json() const;
};

// What a command or task answers when the database is not open.
inline constexpr const char* kDatabaseNotInitialized = "Database not initialized";

// "File is too large (572.2 MB). Maximum size is 500 MB."
std::string file_too_large_message(uint64_t size, uint64_t max);

}  // namespace qm
