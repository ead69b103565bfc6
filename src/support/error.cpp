/*
 * Builds error values and turns them into text for people, text for logs and JSON for replies. An
 * AppError carries a kind plus a payload: a text, two sizes or a numeric code, depending on the
 * factory that made it. display and debug each pick the payload by kind. For a reply,
 * from_app_error maps the kind to an ErrorCode and a message, and the to_json methods write that
 * inside the response envelope. A new kind therefore needs an entry in variant_name, display and
 * from_app_error, and one in debug if its payload is more than a text.
 */
#include "support/error.h"

#include "support/debug.h"

#include <fmt/format.h>

#include <cstring>

namespace qm {
namespace {

// Supplies the name that debug puts in front of the payload. The switch has no default, so a
// compiler that warns about unhandled enumerators can point out a new kind.
const char* variant_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::FileNotFound: return "FileNotFound";
    case ErrorKind::UnsupportedFormat: return "UnsupportedFormat";
    case ErrorKind::FileTooLarge: return "FileTooLarge";
    case ErrorKind::DocumentNotFound: return "DocumentNotFound";
    case ErrorKind::FolderNotFound: return "FolderNotFound";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::Processing: return "Processing";
    case ErrorKind::FolderDepthExceeded: return "FolderDepthExceeded";
    case ErrorKind::Validation: return "Validation";
    case ErrorKind::Database: return "Database";
    case ErrorKind::Migration: return "Migration";
    case ErrorKind::Encryption: return "Encryption";
    case ErrorKind::Search: return "Search";
    case ErrorKind::Index: return "Index";
    case ErrorKind::AiEngine: return "AiEngine";
    case ErrorKind::ModelNotLoaded: return "ModelNotLoaded";
    case ErrorKind::InferenceFailed: return "InferenceFailed";
    case ErrorKind::Network: return "Network";
    case ErrorKind::PreconditionFailed: return "PreconditionFailed";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Config: return "Config";
    case ErrorKind::Serialization: return "Serialization";
    case ErrorKind::Internal: return "Internal";
  }
  // Reached only when k holds a value outside the enumerators.
  return "Internal";
}

}  // namespace

std::string os_error_text(int err) {
  char buf[256];
  // This relies on the GNU strerror_r, which returns a pointer to the text and may leave buf
  // untouched, so msg is what must be read. The POSIX variant returns an int and would not compile
  // here.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

AppError AppError::file_too_large(uint64_t size, uint64_t max) {
  // The text stays empty because both display and debug build their output for this kind from the
  // two sizes.
  AppError e(ErrorKind::FileTooLarge, {});
  e.size_ = size;
  e.max_ = max;
  return e;
}

// The code is stored beside the message, not in it: debug prints it, while display and the reply
// show the message alone.
AppError AppError::database(int code, std::string message) {
  AppError e(ErrorKind::Database, std::move(message));
  e.code_ = code;
  return e;
}

// Takes the errno value as an argument, so the caller has to save errno before another call can
// change it. The code also ends up in the text, through os_error_text.
AppError AppError::io(int err) {
  AppError e(ErrorKind::Io, os_error_text(err));
  e.code_ = err;
  return e;
}

// Keeps the caller's wording as it is and adds no OS text; a nonzero err is visible only through
// code() and debug.
AppError AppError::io_message(std::string message, int err) {
  AppError e(ErrorKind::Io, std::move(message));
  e.code_ = err;
  return e;
}

// Joins a fixed prefix for the kind with the payload text. The kinds for folder depth and an
// unloaded model have fixed sentences and ignore the text, and the too-large kind prints its raw
// byte counts, unlike file_too_large_message.
std::string AppError::display() const {
  switch (kind_) {
    case ErrorKind::FileNotFound: return "File not found: " + text_;
    case ErrorKind::UnsupportedFormat: return "Unsupported file format: " + text_;
    case ErrorKind::FileTooLarge: return fmt::format("File too large: {} bytes (max: {} bytes)", size_, max_);
    case ErrorKind::DocumentNotFound: return "Document not found: " + text_;
    case ErrorKind::FolderNotFound: return "Folder not found: " + text_;
    case ErrorKind::NotFound: return "Not found: " + text_;
    case ErrorKind::Processing: return "Processing error: " + text_;
    case ErrorKind::FolderDepthExceeded: return "Maximum folder depth exceeded";
    case ErrorKind::Validation: return "Validation error: " + text_;
    case ErrorKind::Database: return "Database error: " + text_;
    case ErrorKind::Migration: return "Migration failed: " + text_;
    case ErrorKind::Encryption: return "Encryption error: " + text_;
    case ErrorKind::Search: return "Search error: " + text_;
    case ErrorKind::Index: return "Index error: " + text_;
    case ErrorKind::AiEngine: return "AI engine error: " + text_;
    case ErrorKind::ModelNotLoaded: return "Model not loaded";
    case ErrorKind::InferenceFailed: return "Inference failed: " + text_;
    case ErrorKind::Network: return "Network error: " + text_;
    case ErrorKind::PreconditionFailed: return "Precondition failed: " + text_;
    case ErrorKind::Io: return "IO error: " + text_;
    case ErrorKind::Config: return "Configuration error: " + text_;
    case ErrorKind::Serialization: return "Serialization error: " + text_;
    case ErrorKind::Internal: return "Internal error: " + text_;
  }
  return text_;
}

// Shows the kind's name with its payload, escaping the text through debug::text so that line
// breaks in a message stay on one log line. file_too_large(5, 3) gives FileTooLarge { size: 5,
// max: 3 }, and validation("x") gives Validation("x").
std::string AppError::debug() const {
  const char* name = variant_name(kind_);
  switch (kind_) {
    case ErrorKind::FileTooLarge: return fmt::format("{} {{ size: {}, max: {} }}", name, size_, max_);
    case ErrorKind::FolderDepthExceeded:
    case ErrorKind::ModelNotLoaded: return name;
    case ErrorKind::Database:
      // With code 5 and the text busy this prints Database(SqliteFailure(Error { extended_code: 5
      // }, Some("busy"))).
      return fmt::format("{}(SqliteFailure(Error {{ extended_code: {} }}, Some({})))", name, code_,
                         debug::text(text_));
    case ErrorKind::Io: return fmt::format("{}(Os {{ code: {}, message: {} }})", name, code_, debug::text(text_));
    default: return fmt::format("{}({})", name, debug::text(text_));
  }
}

// These strings become the "code" member of a reply, so changing one changes what the receiver has
// to match. ImportFailed and ParentNotFound are not produced by from_app_error; code that wants
// them builds an ApiError directly.
std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::FileNotFound: return "FILE_NOT_FOUND";
    case ErrorCode::UnsupportedFormat: return "UNSUPPORTED_FORMAT";
    case ErrorCode::FileTooLarge: return "FILE_TOO_LARGE";
    case ErrorCode::ImportFailed: return "IMPORT_FAILED";
    case ErrorCode::DocNotFound: return "DOC_NOT_FOUND";
    case ErrorCode::DocumentProcessingFailed: return "DOCUMENT_PROCESSING_FAILED";
    case ErrorCode::FolderNotFound: return "FOLDER_NOT_FOUND";
    case ErrorCode::DepthExceeded: return "DEPTH_EXCEEDED";
    case ErrorCode::ParentNotFound: return "PARENT_NOT_FOUND";
    case ErrorCode::ValidationError: return "VALIDATION_ERROR";
    case ErrorCode::DatabaseError: return "DATABASE_ERROR";
    case ErrorCode::MigrationFailed: return "MIGRATION_FAILED";
    case ErrorCode::EncryptionError: return "ENCRYPTION_ERROR";
    case ErrorCode::SearchError: return "SEARCH_ERROR";
    case ErrorCode::IndexError: return "INDEX_ERROR";
    case ErrorCode::AiEngineError: return "AI_ENGINE_ERROR";
    case ErrorCode::ModelNotLoaded: return "MODEL_NOT_LOADED";
    case ErrorCode::InferenceFailed: return "INFERENCE_FAILED";
    case ErrorCode::NetworkError: return "NETWORK_ERROR";
    case ErrorCode::PreconditionFailed: return "PRECONDITION_FAILED";
    case ErrorCode::IoError: return "IO_ERROR";
    case ErrorCode::ConfigError: return "CONFIG_ERROR";
    case ErrorCode::InternalError: return "INTERNAL_ERROR";
  }
  return "INTERNAL_ERROR";
}

std::string file_too_large_message(uint64_t size, uint64_t max) {
  // One MB is 1048576 bytes here. A size of 600000000 gives 572.2, and a limit of 524288000 gives
  // 500. The limit is rounded to a whole number, so one of 1.5 MB would read as 2 MB.
  double s = static_cast<double>(size) / 1048576.0;
  double m = static_cast<double>(max) / 1048576.0;
  return fmt::format("File is too large ({:.1f} MB). Maximum size is {:.0f} MB.", s, m);
}

// Chooses the reply's code and wording by kind. Most messages are the bare text, since the code
// already tells the category; some use display to keep its prefix, and others replace the payload
// with a fixed sentence. The details member is left empty.
ApiError ApiError::from_app_error(AppError e) {
  switch (e.kind()) {
    case ErrorKind::FileNotFound: return {ErrorCode::FileNotFound, e.display()};
    case ErrorKind::UnsupportedFormat: return {ErrorCode::UnsupportedFormat, e.display()};
    case ErrorKind::FileTooLarge: return {ErrorCode::FileTooLarge, file_too_large_message(e.size(), e.max())};
    // The id held in the text is left out of the reply, here and for a missing folder.
    case ErrorKind::DocumentNotFound: return {ErrorCode::DocNotFound, "Document not found"};
    case ErrorKind::FolderNotFound: return {ErrorCode::FolderNotFound, "Folder not found"};
    // Shares its code with DocumentNotFound, but keeps the text, which is then the only thing that
    // says what was not found.
    case ErrorKind::NotFound: return {ErrorCode::DocNotFound, e.text()};
    case ErrorKind::Processing: return {ErrorCode::DocumentProcessingFailed, e.text()};
    case ErrorKind::FolderDepthExceeded:
      // The 10 is part of the literal, so a change to the depth limit has to be repeated here.
      return {ErrorCode::DepthExceeded, "Maximum folder nesting depth (10 levels) exceeded"};
    case ErrorKind::Validation: return {ErrorCode::ValidationError, e.text()};
    // Uses display so that the reply reads the same as one from database_failure.
    case ErrorKind::Database: return {ErrorCode::DatabaseError, e.display()};
    case ErrorKind::Migration: return {ErrorCode::MigrationFailed, e.text()};
    case ErrorKind::Encryption: return {ErrorCode::EncryptionError, e.text()};
    case ErrorKind::Search: return {ErrorCode::SearchError, e.text()};
    case ErrorKind::Index: return {ErrorCode::IndexError, e.text()};
    case ErrorKind::AiEngine: return {ErrorCode::AiEngineError, e.text()};
    case ErrorKind::ModelNotLoaded:
      return {ErrorCode::ModelNotLoaded, "AI model is not loaded. Please wait for initialization."};
    case ErrorKind::InferenceFailed: return {ErrorCode::InferenceFailed, e.text()};
    case ErrorKind::Network: return {ErrorCode::NetworkError, e.text()};
    case ErrorKind::PreconditionFailed: return {ErrorCode::PreconditionFailed, e.text()};
    case ErrorKind::Io: return {ErrorCode::IoError, e.display()};
    case ErrorKind::Config: return {ErrorCode::ConfigError, e.text()};
    // Has no code of its own; the display prefix is what separates it from an Internal error.
    case ErrorKind::Serialization: return {ErrorCode::InternalError, e.display()};
    case ErrorKind::Internal: return {ErrorCode::InternalError, e.text()};
  }
  return {ErrorCode::InternalError, e.display()};
}

// Ignores the kind when choosing the code: a network error with the text x is reported as
// DATABASE_ERROR with the message "Network error: x".
ApiError database_failure(const AppError& e) { return {ErrorCode::DatabaseError, e.display()}; }

json ApiError::to_json() const {
  json j = json::object();
  j["code"] = std::string(error_code_name(code));
  j["message"] = message;
  // An absent details is left out altogether instead of being written as null. The members appear
  // in the order they are assigned here, because json is the ordered variant.
  if (details) j["details"] = *details;
  return j;
}

json ApiResponse::to_json() const {
  json j = json::object();
  j["success"] = success;
  // The test is for presence, so a data value that is itself JSON null is still written as null.
  if (data) j["data"] = *data;
  if (error) j["error"] = error->to_json();
  return j;
}

}  // namespace qm
