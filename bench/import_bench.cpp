// The import of one PDF into a library on the real encrypted database: the
// copy and the row (import), then text, page count, thumbnail and the ready
// row (processing). Prints the median of several runs of each step.
//
//   bench_import [runs]   (9 by default)

#include "config.h"
#include "services/document_service.h"
#include "state.h"
#include "support/log.h"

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

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  qm::log::install(*qm::log::parse_filter("error"), false);
  const fs::path home = fs::temp_directory_path() / ("qm-bench-import-" + std::to_string(getpid()));
  fs::create_directories(home);
  auto paths = qm::AppPaths::create(qm::PathsEnvironment{home, fs::path(QM_PDF_HELPER)});
  if (!paths) return 1;
  auto state = qm::AppState::create(*paths);
  if (!state || !(*state)->init_database(std::string(qm::DEFAULT_DATABASE_PASSPHRASE))) {
    std::fprintf(stderr, "no database\n");
    return 1;
  }
  const qm::DocumentService& service = *(*state)->document_service;

  // The sources: the three-page fixture and a 100-page file.
  const fs::path fixture = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "pdf" / "multipage.pdf";
  const fs::path hundred = home / "hundred.pdf";
  if (std::system((std::string(QM_MAKE_PDF) + " text " + hundred.string() + " 100").c_str()) != 0) return 1;

  std::printf("%-16s %12s %12s %12s   %s\n", "file", "import", "processing", "total",
              "(processing: text + thumbnail alone)");
  int failures = 0;
  for (const fs::path& src : {fixture, hundred}) {
    std::vector<double> imports, processing, totals, texts, thumbs;
    for (int i = 0; i < runs; ++i) {
      auto db = (*state)->db->read();
      auto conn = (*db)->lock();
      if (!conn) return 1;
      auto t0 = Clock::now();
      auto doc = qm::DocumentService::import_document(**conn, service.documents_dir(), src, std::nullopt);
      double a = ms_since(t0);
      auto t1 = Clock::now();
      auto done = doc ? service.process_document(**conn, doc->id) : std::unexpected(doc.error());
      double b = ms_since(t1);
      if (!done || !fs::exists(service.thumbnails().thumbnail_path(done->id))) {
        std::fprintf(stderr, "import failed: %s\n", done ? "no thumbnail" : done.error().display().c_str());
        ++failures;
      }
      // The two steps of processing that are not database work, alone.
      auto t2 = Clock::now();
      auto text = qm::pdf::extract_text(*qm::pdf::find_helper(fs::path(QM_PDF_HELPER)), src);
      texts.push_back(ms_since(t2));
      auto t3 = Clock::now();
      auto thumb = service.thumbnails().generate_thumbnail(src, "bench");
      thumbs.push_back(ms_since(t3));
      if (!text || !thumb) ++failures;
      imports.push_back(a);
      processing.push_back(b);
      totals.push_back(a + b);
    }
    std::printf("%-16s %9.1f ms %9.1f ms %9.1f ms   (%.1f ms + %.1f ms)\n", src.filename().c_str(), median(imports),
                median(processing), median(totals), median(texts), median(thumbs));
  }
  fs::remove_all(home);
  return failures == 0 ? 0 : 1;
}
