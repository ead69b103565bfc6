// quillmere-pdf-text: reads one PDF from standard input and writes its page
// count and the text of each page to standard output.
//
// The program runs it as a child process with resource limits: a PDF is
// outside input, and a fault of the PDF library on a hostile or damaged file
// must end this process, not the application.
//
// Output: a sequence of records, each a one-byte tag, an 8-byte little-endian
// payload length and the payload.
//   'N'  the page count (4-byte little-endian)
//   'T'  the text of one page, UTF-8, without the form feed that ends it
//   'E'  the reason the document cannot be read (UTF-8); the last record
//   'D'  end of the document; the last record
// Exit status 0 after 'D', 1 after 'E'.

#include "helpers/pdf_text_document.h"
#include "platform/pdf_text_protocol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qm::pdf_protocol::Tag;

bool write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool record(Tag tag, const std::string& payload) {
  std::string head = qm::pdf_protocol::header(tag, payload.size());
  return write_all(head.data(), head.size()) && write_all(payload.data(), payload.size());
}

int fail(const std::string& reason) {
  record(Tag::Error, reason);
  return 1;
}

int run() {
  std::vector<char> data;
  struct stat st{};
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("Could not read the file: ") + std::strerror(errno));
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  return qm::pdf_helper::extract_document(data.data(), data.size(), record);
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    return fail("Not enough memory to read the PDF document");
  } catch (const std::exception& e) {
    return fail(std::string("The PDF library failed: ") + e.what());
  }
}
