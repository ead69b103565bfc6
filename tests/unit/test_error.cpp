/*
 * Checks the wording that application errors take on their way to a caller, and the JSON that
 * carries them. A table drives each error through its own display text and then through
 * ApiError::from_app_error, comparing code name, message and details. Further tests pin the debug
 * text and the exact serialized form of errors and responses. The tests share no state, so they
 * can run in any order.
 */
#include "support/error.h"

#include <gtest/gtest.h>

using namespace qm;

// One table row: the error and the three texts expected from it. display is the error's own
// wording, while code and message are read from the ApiError made from it, so the two wordings may
// differ for the same error.
struct ErrorCase {
  AppError error;
  std::string display;
  std::string code;
  std::string message;
};

TEST(AppError, DisplayAndConversionTable) {
  // The size message counts in units of 1048576 bytes: 600000000 gives 572.2 and 524288000 gives
  // 500. A file one byte over the limit therefore reads "500.0 MB" against a maximum of 500 MB,
  // and only the display text shows the difference.
  std::vector<ErrorCase> cases = {
      {AppError::file_not_found("/x.pdf"), "File not found: /x.pdf", "FILE_NOT_FOUND", "File not found: /x.pdf"},
      {AppError::unsupported_format("txt"), "Unsupported file format: txt", "UNSUPPORTED_FORMAT",
       "Unsupported file format: txt"},
      {AppError::file_too_large(600000000, 524288000), "File too large: 600000000 bytes (max: 524288000 bytes)",
       "FILE_TOO_LARGE", "File is too large (572.2 MB). Maximum size is 500 MB."},
      {AppError::file_too_large(524288001, 524288000), "File too large: 524288001 bytes (max: 524288000 bytes)",
       "FILE_TOO_LARGE", "File is too large (500.0 MB). Maximum size is 500 MB."},
      {AppError::document_not_found("d1"), "Document not found: d1", "DOC_NOT_FOUND", "Document not found"},
      {AppError::folder_not_found("f1"), "Folder not found: f1", "FOLDER_NOT_FOUND", "Folder not found"},
      {AppError::not_found("Model not found: x"), "Not found: Model not found: x", "DOC_NOT_FOUND",
       "Model not found: x"},
      {AppError::processing("bad pdf"), "Processing error: bad pdf", "DOCUMENT_PROCESSING_FAILED", "bad pdf"},
      {AppError::folder_depth_exceeded(), "Maximum folder depth exceeded", "DEPTH_EXCEEDED",
       "Maximum folder nesting depth (10 levels) exceeded"},
      {AppError::validation("Name empty"), "Validation error: Name empty", "VALIDATION_ERROR", "Name empty"},
      {AppError::database(1, "no such table: x"), "Database error: no such table: x", "DATABASE_ERROR",
       "Database error: no such table: x"},
      {AppError::migration("m"), "Migration failed: m", "MIGRATION_FAILED", "m"},
      {AppError::encryption("e"), "Encryption error: e", "ENCRYPTION_ERROR", "e"},
      {AppError::search("s"), "Search error: s", "SEARCH_ERROR", "s"},
      {AppError::index("i"), "Index error: i", "INDEX_ERROR", "i"},
      {AppError::ai_engine("a"), "AI engine error: a", "AI_ENGINE_ERROR", "a"},
      {AppError::model_not_loaded(), "Model not loaded", "MODEL_NOT_LOADED",
       "AI model is not loaded. Please wait for initialization."},
      {AppError::inference_failed("f"), "Inference failed: f", "INFERENCE_FAILED", "f"},
      {AppError::network("n"), "Network error: n", "NETWORK_ERROR", "n"},
      {AppError::precondition_failed("p"), "Precondition failed: p", "PRECONDITION_FAILED", "p"},
      {AppError::io(2), "IO error: No such file or directory (os error 2)", "IO_ERROR",
       "IO error: No such file or directory (os error 2)"},
      {AppError::config("Cannot determine home directory"), "Configuration error: Cannot determine home directory",
       "CONFIG_ERROR", "Cannot determine home directory"},
      {AppError::serialization("expected value at line 1 column 1"),
       "Serialization error: expected value at line 1 column 1", "INTERNAL_ERROR",
       "Serialization error: expected value at line 1 column 1"},
      {AppError::internal("boom"), "Internal error: boom", "INTERNAL_ERROR", "boom"},
  };
  for (const auto& c : cases) {
    // The checks below do not stop the loop, so the trace tells which row a failure belongs to.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    ApiError api = ApiError::from_app_error(c.error);
    // Codes are not unique to an error: document_not_found and not_found share DOC_NOT_FOUND, and
    // serialization and internal share INTERNAL_ERROR.
    EXPECT_EQ(error_code_name(api.code), c.code);
    EXPECT_EQ(api.message, c.message);
    EXPECT_FALSE(api.details.has_value());
  }
}

TEST(AppError, DebugForms) {
  // Three shapes are covered: named fields, a quoted text argument, and a bare name for errors
  // without data.
  EXPECT_EQ(AppError::file_too_large(1, 2).debug(), "FileTooLarge { size: 1, max: 2 }");
  EXPECT_EQ(AppError::not_found("x").debug(), "NotFound(\"x\")");
  EXPECT_EQ(AppError::model_not_loaded().debug(), "ModelNotLoaded");
  EXPECT_EQ(AppError::folder_depth_exceeded().debug(), "FolderDepthExceeded");
}

TEST(ApiError, JsonForms) {
  ApiError plain(ErrorCode::InternalError, "Database not initialized");
  // Comparing the whole string fixes the member order too, and shows that unset details are left
  // out instead of written as null.
  EXPECT_EQ(dump_json(plain.to_json()), R"({"code":"INTERNAL_ERROR","message":"Database not initialized"})");
  ApiError detailed(ErrorCode::ValidationError, "bad");
  // The inner pair starts with a string, so the JSON library builds an object with one member
  // here, not an array.
  detailed.details = json{{"field", "name"}};
  EXPECT_EQ(dump_json(detailed.to_json()), R"({"code":"VALIDATION_ERROR","message":"bad","details":{"field":"name"}})");
}

TEST(ApiResponse, JsonFormsLeaveAbsentMembersOut) {
  // A success carries no error member and a failure no data member.
  EXPECT_EQ(dump_json(ApiResponse::ok(json{{"running", true}}).to_json()), R"({"success":true,"data":{"running":true}})");
  EXPECT_EQ(dump_json(ApiResponse::fail(ApiError(ErrorCode::AiEngineError, "x")).to_json()),
            R"({"success":false,"error":{"code":"AI_ENGINE_ERROR","message":"x"}})");
}
