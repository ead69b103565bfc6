// Text extraction through the program's extractor (the limited helper
// process), against pdftotext on the same files in the same run: the PDF
// fixtures, a 100-page and a 1,000-page text PDF, and a 400-page PDF whose
// colours all go through one ICC profile (Debian's icc-profiles-free), and
// valgrind's 397-page manual where it is installed. Prints the median of
// several runs of each.
//
//   bench_pdf_text [runs]   (9 by default)

#include "platform/pdf_text.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double time_ms(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  fs::path dir = fs::temp_directory_path() / ("qm-bench-pdf-" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct File {
    std::string name;
    fs::path path;
  };
  std::vector<File> files;
  for (const char* f : {"multipage.pdf", "unicode.pdf", "image_only.pdf", "report_7_pages.pdf"}) {
    files.push_back({f, fs::path(QM_SOURCE_DIR) / "tests/fixtures/pdf" / f});
  }
  for (int pages : {100, 1000}) {
    fs::path pdf = dir / ("text-" + std::to_string(pages) + ".pdf");
    if (run({QM_MAKE_PDF, "text", pdf.string(), std::to_string(pages)}) != 0) {
      std::fprintf(stderr, "could not make %s\n", pdf.c_str());
      return 1;
    }
    files.push_back({"text, " + std::to_string(pages) + " pages", pdf});
  }
  {
    fs::path pdf = dir / "icc-400.pdf";
    if (run({QM_MAKE_PDF, "icc", pdf.string(), "400", "/usr/share/color/icc/compatibleWithAdobeRGB1998.icc"}) != 0) {
      std::fprintf(stderr, "could not make %s (is icc-profiles-free installed?)\n", pdf.c_str());
      return 1;
    }
    files.push_back({"ICC colour, 400 pages", pdf});
  }
  // A real manual with ICC-based colour on every page, where Debian's valgrind is installed.
  if (fs::exists("/usr/share/doc/valgrind/valgrind_manual.pdf.gz")) {
    fs::path pdf = dir / "valgrind_manual.pdf";
    if (run({"/bin/sh", "-c", "zcat /usr/share/doc/valgrind/valgrind_manual.pdf.gz > " + pdf.string()}) == 0) {
      files.push_back({"valgrind manual (397)", pdf});
    }
  }

  std::printf("%-24s %12s %12s %8s %10s\n", "file", "extractor", "pdftotext", "ratio", "text bytes");
  int failures = 0;
  for (const auto& file : files) {
    size_t bytes = 0;
    fs::path out = dir / "out.txt";
    // The two alternate, so a change in the machine's load affects both alike.
    std::vector<double> ours, peer;
    for (int i = 0; i < runs; ++i) {
      ours.push_back(time_ms([&] {
        auto r = qm::pdf::extract_text(QM_PDF_HELPER, file.path);
        if (!r || r->page_count < 1) {
          std::fprintf(stderr, "%s: extraction failed: %s\n", file.name.c_str(),
                       r ? "no pages" : r.error().c_str());
          ++failures;
          return;
        }
        bytes = r->text.size();
      }));
      peer.push_back(time_ms([&] {
        if (run({"pdftotext", "-enc", "UTF-8", file.path.string(), out.string()}) != 0) ++failures;
      }));
    }
    const double a = median(ours), b = median(peer);
    std::printf("%-24s %9.1f ms %9.1f ms %7.2fx %10zu\n", file.name.c_str(), a, b, a / b, bytes);
  }
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
