#pragma once
// A shell without a window for tests: records events and answers.

#include "platform/shell.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace qm::test {

struct RecordedEvent {
  std::string event;
  json payload;
};

class RecordingShell : public Shell {
 public:
  void emit(const std::string& event, const json& payload) override;
  void post_to_main(std::function<void()> fn) override { fn(); }
  bool show_main_window() override;
  void exit(int code) override;
  bool open_url(const std::string&) override { return false; }
  void open_dialog(const OpenDialogOptions&, std::function<void(std::optional<std::vector<std::string>>)> done) override {
    done(std::nullopt);
  }
  std::pair<int, int> inner_size() override { return {1280, 800}; }
  int run_event_loop() override { return 0; }

  std::vector<RecordedEvent> events() const;
  bool window_shown() const;
  std::optional<int> exit_code() const;

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::vector<RecordedEvent> events_;
  bool shown_ = false;
  std::optional<int> exit_code_;
};

// The answer a command gave: ok + value.
struct Answer {
  bool ok = false;
  json value;
};

// Makes an invocation whose answer can be awaited.
class PendingAnswer {
 public:
  Invocation make(std::string cmd, std::optional<json> args);
  // Waits up to `seconds` for the answer.
  std::optional<Answer> wait(double seconds = 30);

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Answer> answer;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace qm::test
