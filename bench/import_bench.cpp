// The import of one PDF into a library on the real encrypted database: the
// copy and the row (import), then text, page count, thumbnail and the ready
// row (processing). Prints the median of several runs of each step.
//
// Then the two import commands as the page calls them (models marked
// assigned), each beside its peer in the same run, alternating: `cp` of the
// file, `pdftotext` of it, and the command's writes as bare statements on an
// encrypted file of their own (the pending row, the processing mark and the
// ready row with the text, in as many commits as the command makes).
//
//   bench_import [runs]   (9 by default)

#include "app/config.h"
#include "app/state.h"
#include "services/document_service.h"
#include "support/library.h"
#include "support/log.h"

#include <spawn.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

extern "C" char** environ;

// Runs a program to its end, as a shell would, without the shell.
bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The peer of one import: copy, text, and the writes in `commits` commits (2: the
// pending row with its mark, then the ready row; 3: each on its own).
double peer_import(qm::db::Connection& conn, const fs::path& src, const fs::path& dir, int n, int commits) {
  auto t0 = Clock::now();
  const fs::path copy = dir / ("copy-" + std::to_string(n) + ".pdf");
  const fs::path text = dir / ("text-" + std::to_string(n) + ".txt");
  if (!run({"cp", src.string(), copy.string()}) || !run({"pdftotext", "-q", copy.string(), text.string()})) return -1;
  const std::string id = "peer-" + std::to_string(n);
  auto must = [](auto r) {
    if (!r) {
      std::fprintf(stderr, "peer statement failed: %s\n", r.error().display().c_str());
      std::exit(1);
    }
  };
  if (commits == 2) must(conn.execute("BEGIN"));
  must(conn.execute("INSERT INTO documents (id, filename, file_path, file_type, file_size, status, created_at, "
                    "updated_at) VALUES (?1, 'f.pdf', ?2, 'pdf', 1, 'pending', 't', 't')",
                    {id, copy.string()}));
  must(conn.execute("UPDATE documents SET status = 'processing', updated_at = 't' WHERE id = ?1", {id}));
  if (commits == 2) must(conn.execute("COMMIT"));
  std::ifstream in(text);
  std::stringstream body;
  body << in.rdbuf();
  must(conn.execute("UPDATE documents SET extracted_text = ?2, page_count = 3, status = 'ready', updated_at = 't' "
                    "WHERE id = ?1",
                    {id, body.str()}));
  return ms_since(t0);
}

// The two import commands against their peers.
int commands_against_peers(const fs::path& src, int runs) {
  qm::test::Library lib;
  lib.exec("INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, is_downloaded, "
           "catalog_updated_at) VALUES ('bench-proc', 'bench-proc', 'huggingface', 'test/bench-proc', 'v1.0', 1, "
           "'[\"chat\"]', 1, '2026-01-01T00:00:00Z')");
  lib.exec("INSERT INTO model_assignments (task, model_id, updated_at) VALUES ('processing', 'bench-proc', "
           "'2026-01-01T00:00:00Z')");
  lib.exec("UPDATE settings SET value = 'false' WHERE key = 'ai_idle_enabled'");
  const fs::path peer_dir = lib.home().path() / "peer";
  fs::create_directories(peer_dir);
  auto peer_db = qm::db::open_database(peer_dir / "peer.db", "bench passphrase");
  if (!peer_db) return 1;
  auto peer_conn = (*peer_db)->lock();
  if (!peer_conn) return 1;

  // The batch hands its document to the background analysis, which holds
  // the connection a moment (no engine runs): the next timing waits for it.
  auto wait_for_connection = [&] {
    auto db = lib.state().db->read();
    (void)(*db)->lock();
  };
  std::vector<double> single, single_peer, batch, batch_peer;
  int failures = 0;
  const qm::json one = {{"request", {{"source_path", src.string()}}}};
  const qm::json many = {{"request", {{"source_paths", {src.string()}}}}};
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto a = lib.call("import_document", one);
    single.push_back(ms_since(t0));
    if (!a.ok) ++failures;
    single_peer.push_back(peer_import(**peer_conn, src, peer_dir, 2 * i, 2));
    wait_for_connection();
    t0 = Clock::now();
    auto b = lib.call("import_documents_batch", many);
    batch.push_back(ms_since(t0));
    if (!b.ok || b.value.value("queued", 0) != 1) ++failures;
    batch_peer.push_back(peer_import(**peer_conn, src, peer_dir, 2 * i + 1, 3));
    for (int k = 0; k < 500 && lib.count("SELECT COUNT(*) FROM insights") < i + 1; ++k) usleep(10'000);
    wait_for_connection();
  }
  std::printf("\n%-24s %12s %12s %8s\n", "command", "ours", "peer", "ratio");
  std::printf("%-24s %9.1f ms %9.1f ms %7.2fx\n", "import_document", median(single), median(single_peer),
              median(single) / median(single_peer));
  std::printf("%-24s %9.1f ms %9.1f ms %7.2fx\n", "import_documents_batch", median(batch), median(batch_peer),
              median(batch) / median(batch_peer));
  return failures;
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
  failures += commands_against_peers(fixture, runs);
  return failures == 0 ? 0 : 1;
}
