#include "helpers/pdf_text_document.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <string>

namespace qm::pdf_helper {
namespace {

using pdf_protocol::Tag;

std::string last_library_error;

void remember_error(const std::string& message, void*) { last_library_error = message; }

}  // namespace

int extract_document(const char* data, size_t size, const Emit& emit) {
  auto fail = [&](const std::string& reason) {
    emit(Tag::Error, reason);
    return 1;
  };
  // The library reports its parse errors through this hook; the last one is
  // the most telling reason when a load fails.
  last_library_error.clear();
  poppler::set_debug_error_function(remember_error, nullptr);
  if (size == 0) return fail("The file is empty");
  if (size > static_cast<size_t>(INT32_MAX)) return fail("The file is too large for the PDF reader");

  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(data, static_cast<int>(size)));
  if (!doc) {
    std::string reason = "The file is not a readable PDF document";
    const std::string& detail = last_library_error;
    if (!detail.empty()) reason += " (" + detail.substr(detail.rfind("error: ") == 0 ? 7 : 0) + ")";
    return fail(reason);
  }
  // The pages of a locked document must not be touched: the library does not
  // guard against it.
  if (doc->is_locked()) return fail("The PDF document is password-protected");

  const int pages = doc->pages();
  if (!emit(Tag::PageCount, pdf_protocol::u32_bytes(static_cast<uint32_t>(pages < 0 ? 0 : pages)))) return 1;
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    std::string text;
    if (page) {
      poppler::byte_array bytes = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      text.assign(bytes.begin(), bytes.end());
      while (!text.empty() && text.back() == '\f') text.pop_back();
    }
    if (!emit(Tag::Text, text)) return 1;
  }
  return emit(Tag::Done, {}) ? 0 : 1;
}

}  // namespace qm::pdf_helper
