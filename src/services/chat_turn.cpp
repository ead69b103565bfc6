#include "services/chat_turn.h"

#include "services/chat_text.h"
#include "services/context_discovery.h"
#include "support/log.h"
#include "support/utf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <functional>

namespace qm::chat {

namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::services::chat_service";

constexpr size_t kDiscoveryMax = 2;
constexpr size_t kMaxDocuments = 3;
constexpr uint32_t kHistoryMessages = 6;
constexpr size_t kMaxKeyPoints = 5;
constexpr size_t kMaxActionItems = 10;
constexpr size_t kPromptExcerpts = 3;
constexpr size_t kSourceExcerpts = 2;
constexpr size_t kDocumentTextBytes = 16'000;
// What the stored analyses (summary, topics, key points, action items) may
// take of the prompt, shared by the documents as the text budget is: with the
// text's 16,000 bytes it leaves room in the engine's 8,192-token context for
// the instructions, the history and the answer.
constexpr size_t kAnalysisBytes = 8'000;
constexpr size_t kLoggedPromptBytes = 2'000;
constexpr size_t kDocumentTypeBytes = 50;

// The engine's refusal of a prompt longer than its context.
bool exceeds_context(const AppError& e) {
  return e.kind() == ErrorKind::InferenceFailed &&
         e.display().find("exceeds the available context size") != std::string::npos;
}

// A file name or document type as one line of the instructions: control
// characters and the Unicode line and paragraph separators become spaces.
std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [c, next] = next_code_point(s, i);
    if (c >= 0 && (u_charType(c) == U_CONTROL_CHAR || c == 0x2028 || c == 0x2029)) out.push_back(' ');
    else out.append(s.substr(i, next - i));
    i = next;
  }
  return out;
}

struct DocumentContext {
  std::string document_id;
  std::string filename;
  std::string text;
  std::optional<json> insights;
};

// The string elements of an array member of the insights object.
std::vector<std::string> string_elements(const std::optional<json>& insights, const char* key) {
  std::vector<std::string> out;
  if (!insights || !insights->is_object()) return out;
  auto it = insights->find(key);
  if (it == insights->end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::optional<std::string> string_member(const std::optional<json>& insights, const char* key) {
  if (!insights || !insights->is_object()) return std::nullopt;
  auto it = insights->find(key);
  if (it == insights->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The writes of one step of the turn, in order, in one transaction that is
// committed before the turn goes on (one commit where each write would be
// one). Each write runs in a savepoint of its own: one that fails undoes only
// itself and ends the step with its failure, and the writes before it are
// committed all the same, as if each had been committed on its own.
VoidResult write_step(db::Connection& conn, std::initializer_list<std::function<VoidResult()>> writes) {
  QM_TRY(conn.execute("SAVEPOINT chat_step"));
  VoidResult outcome;
  size_t written = 0;
  for (const auto& write : writes) {
    outcome = db::with_savepoint(conn, "chat_write", write);
    if (!outcome) break;
    ++written;
  }
  if (!conn.in_transaction()) {
    // The failure rolled the whole transaction back (a full disk or an I/O
    // error does): what stood before it is written again, each on its own.
    auto it = writes.begin();
    for (size_t i = 0; i < written; ++i, ++it)
      if (auto r = (*it)(); !r) return r;
    return outcome;
  }
  if (auto r = conn.execute("RELEASE chat_step"); !r) {
    (void)conn.execute("ROLLBACK TO chat_step");
    (void)conn.execute("RELEASE chat_step");
    return std::unexpected(r.error());
  }
  return outcome;
}

// The turn looks at no more of a text than the first 80,000 bytes (ranking and
// excerpts; the text excerpt is shorter): only those are read, unless they are
// all white space and the rest decides whether the document takes part.
std::optional<DocumentContext> load_context(db::Connection& conn, const std::string& id) {
  auto row = conn.query_row(
      "SELECT rowid, filename, typeof(extracted_text) FROM documents WHERE id = ?", {id},
      [&](db::Statement& st) -> Result<std::pair<std::string, std::string>> {
        QM_TRY_ASSIGN(auto rowid, st.i64(0));
        QM_TRY_ASSIGN(auto name, st.text(1));
        QM_TRY_ASSIGN(auto type, st.text(2));
        auto text = read_text_prefix(conn, rowid, type, kScanBytes);
        if (text && text->bytes.size() < text->size &&
            utf8::trim(utf8::prefix(text->bytes, kScanBytes)).empty())
          text = read_text_prefix(conn, rowid, type, text->size);
        QM_TRY(text);
        return std::pair{std::move(name), std::move(text->bytes)};
      });
  if (!row) return std::nullopt;
  DocumentContext ctx{id, std::move(row->first), std::move(row->second), std::nullopt};
  auto raw = conn.query_row("SELECT entities FROM insights WHERE document_id = ?", {id},
                            [](db::Statement& st) { return st.text(0); });
  if (raw) ctx.insights = parse_json(*raw);
  return ctx;
}
}  // namespace

json to_json(const ChatReply& r) {
  json j = json::object();
  j["session_id"] = r.session_id;
  j["message"] = to_json(r.message);
  return j;
}

// ---- The chat turn -------------------------------------------------------

namespace {

// The chat's own document first, then the chosen ones or, when none were
// chosen, the discovered ones; each once.
std::vector<std::string> turn_document_ids(db::Connection& conn, const std::string& document_id,
                                           const std::string& message,
                                           const std::optional<std::vector<std::string>>& document_ids) {
  std::vector<std::string> ids{document_id};
  auto add_id = [&](const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return false;
    ids.push_back(id);
    return true;
  };
  if (document_ids) {
    for (const auto& id : *document_ids) add_id(id);
  } else {
    auto found = context_discovery::discover_context(conn, document_id, message, kDiscoveryMax);
    if (found) {
      for (const auto& d : *found) {
        if (std::find(ids.begin(), ids.end(), d.document_id) != ids.end()) continue;
        QM_INFO(kTarget, "Adding auto-discovered context: {} (score: {}, reason: {})", d.filename, d.score,
                context_discovery::reason_name(d.reason));
        ids.push_back(d.document_id);
      }
    } else {
      QM_WARN(kTarget, "Context discovery failed, continuing with primary document: {}", found.error().display());
    }
  }
  return ids;
}

// Their texts and analyses; a document without text takes no part.
std::vector<DocumentContext> load_contexts(db::Connection& conn, const std::vector<std::string>& ids) {
  std::vector<DocumentContext> contexts;
  for (const auto& id : ids) {
    auto ctx = load_context(conn, id);
    if (ctx && !utf8::trim(ctx->text).empty()) contexts.push_back(std::move(*ctx));
  }
  return contexts;
}

// The best-matching documents first, at most three.
void keep_best_contexts(std::vector<DocumentContext>& contexts, std::string_view message) {
  auto keywords = extract_keywords(message);
  if (!keywords.empty() && contexts.size() >= 2) {
    std::vector<std::pair<uint64_t, size_t>> order;
    for (size_t i = 0; i < contexts.size(); ++i) order.emplace_back(keyword_score(contexts[i].text, keywords), i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<DocumentContext> sorted;
    for (const auto& [score, i] : order) sorted.push_back(std::move(contexts[i]));
    contexts = std::move(sorted);
  }
  if (contexts.size() > kMaxDocuments) contexts.resize(kMaxDocuments);
}

// The session a turn stores its messages in, and what taking its question
// back has to undo.
struct TurnSession {
  std::string id;
  // Opened by this turn: its question was its only reason to exist.
  bool opened = false;
  // A given session's last activity before the question touched it.
  std::string updated_at;
};

// The given session, which must exist, or a new one named for the first document.
Result<TurnSession> open_session(db::Connection& conn, const std::optional<std::string>& session_id,
                                 const std::string& document_id, const std::string& title) {
  if (session_id) {
    auto given = get_session(conn, *session_id);
    if (!given) return std::unexpected(AppError::not_found(fmt::format("Chat session {} not found", *session_id)));
    return TurnSession{*session_id, false, std::move(given->updated_at)};
  }
  QM_TRY_ASSIGN(auto created, create_session(conn, document_id, title));
  return TurnSession{std::move(created), true, {}};
}

// Takes a question back as if it had never been asked: a session opened for
// it goes with it (else every refused first question would leave an empty
// conversation in the history), and a given session keeps its earlier
// messages and gets its last activity back. One commit, all or nothing.
VoidResult take_back_question(db::Connection& conn, const TurnSession& session, const std::string& question_id) {
  return db::with_savepoint(conn, "chat_take_back", [&]() -> VoidResult {
    if (session.opened) {
      // Its messages go with it.
      QM_TRY(delete_session(conn, session.id));
      return {};
    }
    QM_TRY(conn.execute("DELETE FROM chat_messages WHERE id = ?", {question_id}));
    QM_TRY(conn.execute("UPDATE chat_sessions SET updated_at = ? WHERE id = ?", {session.updated_at, session.id}));
    return {};
  });
}

// One message with its session's touch, in one commit.
Result<StoredChatMessage> add_message_with_touch(db::Connection& conn, const std::string& sid, Role role,
                                                 const std::string& content,
                                                 const std::optional<std::string>& sources_json) {
  std::optional<StoredChatMessage> stored;
  auto store = [&]() -> VoidResult {
    QM_TRY_ASSIGN(auto m, add_message(conn, sid, role, content, sources_json));
    stored = std::move(m);
    return {};
  };
  QM_TRY(write_step(conn, {store, [&] { return touch_session(conn, sid); }}));
  return std::move(*stored);
}

// The instructions.
std::string system_prompt_for(const std::vector<DocumentContext>& contexts) {
  std::string system_prompt(CHAT_SYSTEM_PROMPT);
  if (contexts.size() > 1) system_prompt += MULTI_DOCUMENT_INSTRUCTION;
  for (const auto& ctx : contexts) {
    if (auto type = string_member(ctx.insights, "documentType")) {
      system_prompt += fmt::format(" The document {} is a {}.", one_line(ctx.filename),
                                   utf8::prefix(one_line(*type), kDocumentTypeBytes));
    }
  }
  return system_prompt;
}

// Each document's best excerpts for the question, in the documents' order.
// Documents without a matching excerpt share one text budget, so that several
// of them still fit the engine's context.
struct TurnExcerpts {
  std::vector<std::vector<std::string>> per_document;
  size_t text_budget = 0;
};

TurnExcerpts find_turn_excerpts(const std::vector<DocumentContext>& contexts, std::string_view message) {
  TurnExcerpts excerpts;
  size_t without_excerpts = 0;
  for (const auto& ctx : contexts) {
    excerpts.per_document.push_back(find_relevant_excerpts(ctx.text, message, kPromptExcerpts));
    if (excerpts.per_document.back().empty()) ++without_excerpts;
  }
  excerpts.text_budget = kDocumentTextBytes / std::max<size_t>(without_excerpts, 1);
  return excerpts;
}

// One document's stored analysis as prompt lines, however long the model made it.
std::string analysis_lines(const DocumentContext& ctx) {
  std::string lines;
  if (auto summary = string_member(ctx.insights, "summary")) lines += fmt::format("Summary: {}\n", *summary);
  auto topic_list = string_elements(ctx.insights, "topics");
  if (!topic_list.empty()) {
    std::string joined;
    for (size_t k = 0; k < topic_list.size(); ++k) joined += (k ? ", " : "") + topic_list[k];
    if (!joined.empty()) lines += fmt::format("Topics: {}\n", joined);
  }
  auto points = string_elements(ctx.insights, "keyPoints");
  if (!points.empty()) {
    lines += "Key Points:\n";
    for (size_t k = 0; k < points.size() && k < kMaxKeyPoints; ++k) lines += fmt::format("- {}\n", points[k]);
  }
  auto actions = string_elements(ctx.insights, "actionItems");
  if (!actions.empty()) {
    lines += "Action Items:\n";
    for (size_t k = 0; k < actions.size() && k < kMaxActionItems; ++k) lines += fmt::format("- {}\n", actions[k]);
  }
  return lines;
}

// Each document's analysis lines, the documents that have any sharing one
// budget as the texts do: a longer part keeps its first bytes, cut back to a
// character boundary and ended with "..." on the line it was cut in.
std::vector<std::string> bounded_analyses(const std::vector<DocumentContext>& contexts) {
  constexpr std::string_view kCutMark = "...\n";
  std::vector<std::string> parts;
  size_t with_analysis = 0;
  for (const auto& ctx : contexts) {
    parts.push_back(analysis_lines(ctx));
    if (!parts.back().empty()) ++with_analysis;
  }
  const size_t budget = kAnalysisBytes / std::max<size_t>(with_analysis, 1);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string& part = parts[i];
    if (part.size() <= budget) continue;
    QM_INFO(kTarget, "Analysis of {} cut from {} to {} bytes for the model's context", contexts[i].filename,
            part.size(), budget);
    part.resize(utf8::prefix(part, budget - kCutMark.size()).size());
    part += kCutMark;
  }
  return parts;
}

// One document's part of the user prompt: its analysis, then its excerpts or,
// without any, the start of its text.
void append_document_context(std::string& user_prompt, const DocumentContext& ctx, const std::string& analysis,
                             const std::vector<std::string>& excerpts, size_t text_budget) {
  user_prompt += fmt::format("Document: {}\n", ctx.filename);
  user_prompt += analysis;
  if (!excerpts.empty()) {
    user_prompt += "Relevant Excerpts:\n";
    for (const auto& e : excerpts) user_prompt += fmt::format("- {}\n", e);
    user_prompt += "\n";
  } else {
    user_prompt += "Document Text (excerpt):\n";
    user_prompt += utf8::prefix(ctx.text, text_budget);
    user_prompt += "\n\n";
  }
}

std::string documents_prompt(const std::vector<DocumentContext>& contexts, const TurnExcerpts& excerpts) {
  auto analyses = bounded_analyses(contexts);
  std::string user_prompt;
  for (size_t i = 0; i < contexts.size(); ++i)
    append_document_context(user_prompt, contexts[i], analyses[i], excerpts.per_document[i], excerpts.text_budget);
  return user_prompt;
}

// The user prompt of one request: the documents, the history, the question.
std::string prompt_with_history(const std::string& user_prompt, const std::vector<StoredChatMessage>& messages,
                                const std::string& message) {
  std::string prompt = user_prompt;
  if (!messages.empty()) {
    prompt += "Recent Conversation:\n";
    for (const auto& m : messages) prompt += fmt::format("{}: {}\n", m.role, m.content);
  }
  prompt += fmt::format("User Question: {}\nAnswer:", message);
  return prompt;
}

// What one turn asks the engine, but for the history, which may shrink.
struct TurnPrompts {
  std::string system;
  std::string documents;
  const std::string& question;
};

// The answer, as the engine gave it. A stored message too long for the
// engine's context would fail every turn while it stays among the last six:
// after such a refusal the longest earlier message is left out and the engine
// asked again, until it accepts or only the question is left. A prompt that
// the engine takes at once is never changed.
Result<std::string> ask_engine(const AiEngine& engine, const TurnPrompts& prompts,
                               std::vector<StoredChatMessage>& history, const std::string& question_id) {
  QM_DEBUG(kTarget, "Chat system prompt: {}", prompts.system);
  std::string prompt = prompt_with_history(prompts.documents, history, prompts.question);
  QM_DEBUG(kTarget, "Chat user prompt (first 2000 chars): {}", utf8::prefix(prompt, kLoggedPromptBytes));

  auto answer = engine.chat_completion(prompts.system, prompt);
  while (!answer && exceeds_context(answer.error())) {
    auto longest = history.end();
    for (auto it = history.begin(); it != history.end(); ++it) {
      if (it->id == question_id) continue;
      if (longest == history.end() || it->content.size() > longest->content.size()) longest = it;
    }
    if (longest == history.end()) break;
    QM_WARN(kTarget, "Chat prompt exceeds the model's context; leaving out an earlier message of {} bytes",
            longest->content.size());
    history.erase(longest);
    answer = engine.chat_completion(prompts.system, prompt_with_history(prompts.documents, history, prompts.question));
  }
  return answer;
}

// The sizes a context refusal names ("request (N tokens) exceeds the
// available context size (C tokens)"): the prompt's and the context's.
std::optional<std::pair<uint64_t, uint64_t>> refused_sizes(std::string_view text) {
  constexpr std::string_view kLead = "request (";
  constexpr std::string_view kMiddle = " tokens) exceeds the available context size (";
  constexpr std::string_view kEnd = " tokens)";
  const size_t middle = text.find(kMiddle);
  if (middle == std::string_view::npos) return std::nullopt;
  const size_t lead = text.rfind(kLead, middle);
  if (lead == std::string_view::npos) return std::nullopt;
  const char* end = text.data() + text.size();
  uint64_t prompt = 0, context = 0;
  auto p = std::from_chars(text.data() + lead + kLead.size(), text.data() + middle, prompt);
  if (p.ec != std::errc() || p.ptr != text.data() + middle) return std::nullopt;
  auto c = std::from_chars(text.data() + middle + kMiddle.size(), end, context);
  if (c.ec != std::errc() || !std::string_view(c.ptr, static_cast<size_t>(end - c.ptr)).starts_with(kEnd))
    return std::nullopt;
  return std::pair{prompt, context};
}

// Whether the question alone, asked with the instructions and no document,
// is more than the engine's context holds. The refusal names the whole
// prompt's tokens and the context's; the whole less the documents' part, as
// the engine's tokenizer counts it, is the question's share (with the
// instructions and the chat template). An engine that names no sizes or
// cannot count: the larger of the two parts by bytes is taken to be the one
// that did not fit.
bool question_cannot_fit(const AiEngine& engine, const AppError& refusal, const TurnPrompts& prompts,
                         const std::vector<StoredChatMessage>& history) {
  const std::string question_part = prompt_with_history("", history, prompts.question);
  auto sizes = refused_sizes(refusal.display());
  auto documents = sizes ? engine.count_tokens(prompts.documents) : std::nullopt;
  if (!sizes || !documents) return question_part.size() >= prompts.documents.size();
  const auto [prompt_tokens, context_tokens] = *sizes;
  return prompt_tokens - std::min(*documents, prompt_tokens) >= context_tokens;
}

// Refused for its context's size even without earlier messages: the question
// itself, or the documents with it. Either way the question is not kept:
// stored, it would come back in the session's later turns.
std::unexpected<AppError> refuse_for_context(db::Connection& conn, const AiEngine& engine, const AppError& refusal,
                                             const TurnPrompts& prompts,
                                             const std::vector<StoredChatMessage>& history,
                                             const TurnSession& session, const std::string& question_id) {
  const bool question = question_cannot_fit(engine, refusal, prompts, history);
  QM_WARN(kTarget, "Chat prompt exceeds the model's context without earlier messages: {}",
          question ? "the question is too long" : "the documents do not fit with the question");
  QM_TRY(take_back_question(conn, session, question_id));
  return std::unexpected(AppError::validation(std::string(question ? QUESTION_TOO_LONG : DOCUMENTS_TOO_LONG)));
}

// The answer's sources: the two best excerpts of each document (the first two
// of its three); none, no column.
std::optional<std::string> answer_sources_column(const std::vector<DocumentContext>& contexts,
                                                 const TurnExcerpts& excerpts) {
  std::vector<ChatSource> sources;
  for (size_t i = 0; i < contexts.size(); ++i) {
    for (size_t k = 0; k < excerpts.per_document[i].size() && k < kSourceExcerpts; ++k)
      sources.push_back({contexts[i].document_id, excerpts.per_document[i][k], std::nullopt});
  }
  std::optional<std::string> sources_json;
  if (!sources.empty()) sources_json = sources_column(sources);
  return sources_json;
}

}  // namespace

Result<ChatReply> send_message(db::Connection& conn, RwLock<AiEngine>& engine_slot, const std::string& document_id,
                               const std::string& message, const std::optional<std::string>& session_id,
                               const std::optional<std::vector<std::string>>& document_ids) {
  // Held exclusively for the whole turn.
  auto engine = engine_slot.write();
  if (!engine->running) return std::unexpected(AppError::model_not_loaded());

  auto contexts = load_contexts(conn, turn_document_ids(conn, document_id, message, document_ids));
  if (contexts.empty()) return std::unexpected(AppError::validation("No text available for selected documents"));
  keep_best_contexts(contexts, message);

  QM_TRY_ASSIGN(auto session, open_session(conn, session_id, document_id, contexts.front().filename));
  const std::string& sid = session.id;

  // The question is stored before the history is read, so the history ends with it.
  QM_TRY_ASSIGN(auto question, add_message_with_touch(conn, sid, Role::User, message, std::nullopt));
  QM_TRY_ASSIGN(auto history, load_recent_messages(conn, sid, kHistoryMessages));

  std::string system_prompt = system_prompt_for(contexts);
  auto excerpts = find_turn_excerpts(contexts, message);
  TurnPrompts prompts{std::move(system_prompt), documents_prompt(contexts, excerpts), message};

  auto answer = ask_engine(*engine, prompts, history, question.id);
  if (!answer && exceeds_context(answer.error()))
    return refuse_for_context(conn, *engine, answer.error(), prompts, history, session, question.id);
  QM_TRY(answer);

  QM_TRY_ASSIGN(auto stored,
                add_message_with_touch(conn, sid, Role::Assistant, *answer, answer_sources_column(contexts, excerpts)));
  return ChatReply{sid, std::move(stored)};
}

}  // namespace qm::chat
