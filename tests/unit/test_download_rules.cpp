// Which names may become paths, which URLs may be fetched, when progress is
// reported, and file hashing.
#include "models/download_fetch.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::downloads;

// Inputs with known answers are run through the name check, the URL allow list and the progress
// rule, and then real files in a temporary directory are hashed. The tests share no state. Inputs
// sit in tables and are streamed into the assertions, so a failure names the one that broke.
TEST(SafePathComponent, OnlyPlainNamesPass) {
  // Three dots and a leading dot pass, because only the exact names "." and ".." have a special
  // meaning in a path.
  for (const char* ok : {"qwen2.5-vl-7b", "a", "model_1.gguf", "...", ".hidden", "A-Z_0.9"}) {
    EXPECT_TRUE(is_safe_path_component(ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", "../data", "/abs", "a/b", "a\\b", "a b", "na\xc3\xafve", "x\n", "~"}) {
    EXPECT_FALSE(is_safe_path_component(bad)) << bad;
  }
  // The length of 3 keeps the NUL inside the string. Built from the literal alone it would end at
  // "a", which is an accepted name.
  EXPECT_FALSE(is_safe_path_component(std::string("a\0b", 3)));
}

TEST(DownloadUrlAllowList, PrefixMustMatchByteForByte) {
  std::vector<std::string> hosts = {"huggingface.co", "cdn-lfs.huggingface.co", "127.0.0.1:8443"};
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"https://huggingface.co/org/repo/resolve/main/m.gguf", true},
           {"https://cdn-lfs.huggingface.co/x", true},
           {"https://127.0.0.1:8443/f", true},
           {"http://huggingface.co/org/m.gguf", false},
           {"HTTPS://huggingface.co/org/m.gguf", false},
           {"https://HuggingFace.co/org/m.gguf", false},
           {"https://huggingface.co:443/org/m.gguf", false},
           {"https://huggingface.co.evil.example/m.gguf", false},
           {"https://user@huggingface.co/m.gguf", false},
           {"https://huggingface.co", false},
           {" https://huggingface.co/m.gguf", false},
           {"https://127.0.0.1:8444/f", false},
           {"https://127.0.0.1/f", false},
       }) {
    EXPECT_EQ(is_allowed_download_url(c.url, hosts), c.allowed) << c.url;
  }
  // With no hosts listed, a URL that the list above would accept is refused.
  EXPECT_FALSE(is_allowed_download_url("https://huggingface.co/m", {}));
}

TEST(ProgressCadence, OncePerMebibyteReachedOrCrossed) {
  const int64_t M = PROGRESS_EMIT_INTERVAL_BYTES;
  struct Case {
    int64_t received;
    size_t chunk;
    bool due;
  };
  // The received count already includes the chunk. M + 10 began below M and crossed it, so it is
  // due; M + 16384 began exactly at M, which the chunk before had reported, so it is not.
  for (const Case& c : std::vector<Case>{{16384, 16384, false},
                                         {M - 1, 16384, false},
                                         {M, 16384, true},         // ends exactly on 1 MiB
                                         {M + 10, 16384, true},    // crossed it
                                         {M + 16384, 16384, false},
                                         {3 * M + 5, 3 * M + 5, true}}) {  // one chunk over several MiB
    EXPECT_EQ(progress_due(c.received, c.chunk), c.due) << c.received << " " << c.chunk;
  }
}

TEST(Sha256File, HashesWholeFilesInBufferSizedReads) {
  test::TempDir dir;
  // Two whole buffers and three bytes more, so the last read comes up short.
  std::string body(VERIFY_READ_BUFFER_BYTES * 2 + 3, 'q');
  test::write_file(dir / "f", body);
  test::write_file(dir / "empty", "");
  EXPECT_EQ(*sha256_file(dir / "f"), sha256_hex(body));
  EXPECT_EQ(*sha256_file(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = sha256_file(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  // On Linux a directory can be opened for reading and it is the read that fails, whereas the
  // missing name fails at the open.
  auto folder = sha256_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), "IO error: Is a directory (os error 21)");
}
