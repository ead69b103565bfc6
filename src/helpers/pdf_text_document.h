#pragma once
// The work of quillmere-pdf-text on one PDF held in memory, apart from its
// standard input and output so that a fuzzer can drive it directly.

#include "platform/pdf_text_protocol.h"

#include <cstddef>
#include <functional>
#include <string>

namespace qm::pdf_helper {

// Receives each record; false stops the work (the output is gone).
using Emit = std::function<bool(pdf_protocol::Tag, const std::string&)>;

// Sends the page count and each page's text, then Done, or one Error record
// with the reason. Returns the helper's exit status (0 after Done).
int extract_document(const char* data, size_t size, const Emit& emit);

}  // namespace qm::pdf_helper
