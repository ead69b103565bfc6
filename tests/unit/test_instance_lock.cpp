// The one-program lock: whatever sits where the lock file goes, a second
// taker is refused and the first keeps its lock; a copy of an earlier version,
// which locks only the file, is seen too. flock locks belong to an open file
// description, so two takers in one process exclude each other as two
// processes do.

#include "platform/instance_lock.h"
#include "support/lifecycle_helpers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace fs = std::filesystem;
using namespace qm;
using test::TempDir;

namespace {

using State = InstanceLock::State;

const char* name_of(State s) {
  switch (s) {
    case State::Held: return "Held";
    case State::HeldByAnother: return "HeldByAnother";
    case State::Blocked: return "Blocked";
    case State::Unavailable: return "Unavailable";
  }
  return "?";
}

// What an earlier version does: the lock on the file alone. The descriptor
// holds the lock until it is closed.
struct FileOnlyCopy {
  int fd = -1;
  explicit FileOnlyCopy(const fs::path& file) {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~FileOnlyCopy() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TEST(InstanceLock, NothingPutWhereTheLockFileGoesLetsASecondTakerIn) {
  const struct {
    const char* what;
    // Puts it at `file`; false when the host cannot.
    std::function<bool(const fs::path& file, const fs::path& outside)> place;
  } cases[] = {
      {"no file yet", [](const fs::path&, const fs::path&) { return true; }},
      {"a stale file of an earlier run", [](const fs::path& f, const fs::path&) {
         test::write_file(f, "");
         return true;
       }},
      {"a folder", [](const fs::path& f, const fs::path&) { return fs::create_directories(f / "inside"); }},
      {"a link to a file elsewhere", [](const fs::path& f, const fs::path& outside) {
         test::write_file(outside / "target", "kept");
         fs::create_symlink(outside / "target", f);
         return true;
       }},
      {"a dangling link", [](const fs::path& f, const fs::path& outside) {
         fs::create_symlink(outside / "missing", f);
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const fs::path folder = home / "data";
    const fs::path file = folder / "quillmere.lock";
    fs::create_directories(folder);
    fs::create_directories(home / "outside");
    ASSERT_TRUE(c.place(file, home / "outside"));
    const auto before = fs::symlink_status(file).type();

    InstanceLock first = lock_instance(folder, file);
    EXPECT_EQ(name_of(first.state), name_of(State::Held)) << first.error;
    InstanceLock second = lock_instance(folder, file);
    EXPECT_EQ(name_of(second.state), name_of(State::HeldByAnother)) << second.error;
    EXPECT_EQ(second.path, folder);
    // What was there is left as it was.
    if (before != fs::file_type::not_found) {
      EXPECT_EQ(fs::symlink_status(file).type(), before);
    }
    if (fs::exists(home / "outside" / "target")) {
      EXPECT_EQ(test::read_file(home / "outside" / "target"), "kept");
    }
    EXPECT_FALSE(fs::exists(home / "outside" / "missing"));
  }
}

// A lock file this user cannot open (left by a start under another user): the
// folder lock still guards, and it does not keep the next start out.
TEST(InstanceLock, ALockFileThatCannotBeOpenedNeitherBlocksNorOpensTheGuard) {
  TempDir home;
  const fs::path folder = home / "data";
  const fs::path file = folder / "quillmere.lock";
  test::write_file(file, "");
  test::Unopenable locked_out(file);
  if (!locked_out.active()) GTEST_SKIP() << "the file system refuses to make " << file << " unopenable";
  ASSERT_LT(::open(file.c_str(), O_RDWR | O_CLOEXEC), 0);

  InstanceLock first = lock_instance(folder, file);
  EXPECT_EQ(name_of(first.state), name_of(State::Held)) << first.error;
  InstanceLock second = lock_instance(folder, file);
  EXPECT_EQ(name_of(second.state), name_of(State::HeldByAnother)) << second.error;
}

// A copy of an earlier version holds only the file: this one does not start
// beside it, and keeps no lock of its own once refused, so it starts as soon
// as that copy has ended.
TEST(InstanceLock, ACopyOfAnEarlierVersionIsSeenThroughTheFile) {
  TempDir home;
  const fs::path folder = home / "data";
  const fs::path file = folder / "quillmere.lock";
  fs::create_directories(folder);
  {
    FileOnlyCopy earlier(file);
    ASSERT_GE(earlier.fd, 0);
    InstanceLock refused = lock_instance(folder, file);
    EXPECT_EQ(name_of(refused.state), name_of(State::HeldByAnother)) << refused.error;
    EXPECT_EQ(refused.path, file);
  }
  EXPECT_EQ(name_of(lock_instance(folder, file).state), name_of(State::Held));
  // And an earlier version started after this one is kept out by the file.
  FileOnlyCopy later(file);
  EXPECT_LT(later.fd, 0);
}

// Where the folder cannot be locked, the file is the guard: a file that cannot
// be opened then refuses the start, naming the file and why.
TEST(InstanceLock, WithoutTheFolderLockTheFileGuardsAndAnUnusableOneRefuses) {
  TempDir home;
  const fs::path unlockable = home / "no-such-folder";
  const fs::path file = home / "quillmere.lock";
  InstanceLock first = lock_instance(unlockable, file);
  EXPECT_EQ(name_of(first.state), name_of(State::Held)) << first.error;
  InstanceLock second = lock_instance(unlockable, file);
  EXPECT_EQ(name_of(second.state), name_of(State::HeldByAnother)) << second.error;
  EXPECT_EQ(second.path, file);

  const fs::path folder_in_the_way = home / "in-the-way.lock";
  fs::create_directories(folder_in_the_way);
  InstanceLock blocked = lock_instance(unlockable, folder_in_the_way);
  EXPECT_EQ(name_of(blocked.state), name_of(State::Blocked));
  EXPECT_EQ(blocked.path, folder_in_the_way);
  EXPECT_EQ(blocked.error, "Is a directory (os error 21)");
}
