#include "helpers/pdf_text_document.h"

// Poppler's core API (Debian's libpoppler-private-dev), as pdftotext uses it:
// one text output device for the whole document. The C++ wrapper builds a new
// device for every page, and with it every ICC colour transform the page
// uses; on a long document with ICC-based colour that was half the time.
#include <ErrorCodes.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <TextOutputDev.h>
#include <goo/GooString.h>
#include <poppler-global.h>

#include <memory>
#include <sstream>
#include <string>

namespace qm::pdf_helper {
namespace {

using pdf_protocol::Tag;

std::string last_library_error;

// Worded as the library's C++ wrapper words it, so a load failure's reason
// reads as it always did.
void remember_error(ErrorCategory, Goffset pos, const char* message) {
  std::ostringstream out;
  if (pos >= 0) {
    out << "error (" << pos << "): ";
  } else {
    out << "error: ";
  }
  out << message;
  last_library_error = out.str();
}

void append_text(void* stream, const char* text, int len) {
  if (len > 0) static_cast<std::string*>(stream)->append(text, static_cast<size_t>(len));
}

// Each page's text goes through the UTF-8 round trip of the C++ wrapper that
// extracted it before, so stored text stays byte-identical (the round trip
// ends a page's text at a NUL or a malformed sequence).
std::string as_before(const std::string& page) {
  poppler::byte_array bytes = poppler::ustring::from_utf8(page.c_str()).to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

int extract_document(const char* data, size_t size, const Emit& emit) {
  auto fail = [&](const std::string& reason) {
    emit(Tag::Error, reason);
    return 1;
  };
  // The library reports its parse errors through this hook; the last one is
  // the most telling reason when a load fails.
  last_library_error.clear();
  if (size == 0) return fail("The file is empty");
  if (size > static_cast<size_t>(INT32_MAX)) return fail("The file is too large for the PDF reader");
  const std::string unreadable = "The file is not a readable PDF document";
  // Shorter than a header and a trailer: nothing to parse.
  if (size < 10) return fail(unreadable);

  GlobalParamsIniter library(remember_error);
  auto stream = new MemStream(data, 0, static_cast<Goffset>(size), Object(objNull));
  // The document owns the stream; empty passwords open a file whose user
  // password is empty and nothing else.
  PDFDoc doc(stream, GooString(""), GooString(""));
  if (!doc.isOk()) {
    // The pages of a locked document must not be touched: the library does
    // not guard against it.
    if (doc.getErrorCode() == errEncrypted) return fail("The PDF document is password-protected");
    std::string reason = unreadable;
    const std::string& detail = last_library_error;
    if (!detail.empty()) reason += " (" + detail.substr(detail.rfind("error: ") == 0 ? 7 : 0) + ")";
    return fail(reason);
  }

  const int pages = doc.getNumPages();
  if (!emit(Tag::PageCount, pdf_protocol::u32_bytes(static_cast<uint32_t>(pages < 0 ? 0 : pages)))) return 1;
  std::string page_text;
  // Reading order, no physical layout, diagonal text kept.
  TextOutputDev device(append_text, &page_text, false, 0, false, false);
  if (!device.isOk()) return fail(unreadable);
  for (int i = 1; i <= pages; ++i) {
    page_text.clear();
    // A page the page tree does not lead to has no text.
    if (doc.getCatalog()->getPage(i) != nullptr) {
      doc.displayPage(&device, i, 72, 72, 0, false, true, false);
    }
    std::string text = as_before(page_text);
    while (!text.empty() && text.back() == '\f') text.pop_back();
    if (!emit(Tag::Text, text)) return 1;
  }
  return emit(Tag::Done, {}) ? 0 : 1;
}

}  // namespace qm::pdf_helper
