#pragma once
// A program started by a test, killed and reaped when the handle goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

class TestChild {
 public:
  // Starts args[0] with the caller's environment plus `env` (replacing equal
  // names), standard output and error into `output`. `fd3`, when given, is
  // passed to the child as its descriptor 3.
  TestChild(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::filesystem::path& output, std::optional<int> fd3 = std::nullopt);
  ~TestChild();
  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;

  bool started() const { return pid_ > 0 || status_.has_value(); }
  // The exit status (as from waitpid) once it has ended; none on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace qm::test
