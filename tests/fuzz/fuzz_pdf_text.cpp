// libFuzzer target for the PDF text helper's input: the bytes the helper
// reads from its standard input go straight to the extraction it runs.
// Built and run by tests/fuzz/run (never part of the test run).

#include "helpers/pdf_text_document.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
using qm::pdf_protocol::Tag;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool ended = false;
  bool counted = false;
  auto emit = [&](Tag tag, const std::string& payload) {
    // The helper's record order: a page count first, text records, then exactly one end.
    if (ended) std::abort();
    switch (tag) {
      case Tag::PageCount:
        if (counted || payload.size() != 4) std::abort();
        counted = true;
        break;
      case Tag::Text:
        if (!counted) std::abort();
        break;
      case Tag::Error:
      case Tag::Done: ended = true; break;
    }
    return true;
  };
  int status = qm::pdf_helper::extract_document(reinterpret_cast<const char*>(data), size, emit);
  if (!ended || (status != 0 && status != 1)) std::abort();
  return 0;
}
