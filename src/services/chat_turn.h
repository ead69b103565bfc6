#pragma once
// One chat turn: the documents, the prompts built from their texts and
// analyses, the engine's answer, both messages stored.

#include "services/ai_engine.h"
#include "services/chat_store.h"
#include "support/rwlock.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::chat {

struct ChatReply {
  std::string session_id;
  StoredChatMessage message;
};

json to_json(const ChatReply& r);

inline constexpr std::string_view CHAT_SYSTEM_PROMPT =
    "You are a helpful document assistant. Answer questions directly using the document context provided below. "
    "IMPORTANT: The context includes Key Points and Action Items extracted from the document - USE THEM in your "
    "answers. When asked about what to do, steps, or action items, list the specific action items from the context. "
    "Do not say information is not available if it appears in the context.";
inline constexpr std::string_view MULTI_DOCUMENT_INSTRUCTION =
    " You are answering across multiple documents. Cite which document supports each key claim.";
static_assert(CHAT_SYSTEM_PROMPT.size() == 394 && MULTI_DOCUMENT_INSTRUCTION.size() == 90);
// The answers to a question the engine refuses for its context's size, even
// with no earlier message in the prompt: the question alone does not fit, or
// the documents' part does not fit with it. The question is then not kept:
// a session the turn opened for it goes too, a given one stays as it was.
inline constexpr std::string_view QUESTION_TOO_LONG =
    "This question is too long for the model's context. Please shorten it and ask again.";
inline constexpr std::string_view DOCUMENTS_TOO_LONG =
    "The documents' text and analysis do not fit in the model's context together with this question. "
    "Please ask about fewer documents or shorten the question.";

// One question about `document_id` (and the chosen or discovered further
// documents), answered by the main engine, both messages stored. The
// documents' texts and analyses are cut to fixed shares of the prompt; a
// prompt the engine still refuses for its context's size is asked again
// without the longest earlier messages, and failing that, the question is
// taken back (with the session it opened) and answered with
// QUESTION_TOO_LONG or DOCUMENTS_TOO_LONG.
// The caller holds the connection; the engine's write lock is taken here,
// after it.
Result<ChatReply> send_message(db::Connection& conn, RwLock<AiEngine>& engine, const std::string& document_id,
                               const std::string& message, const std::optional<std::string>& session_id,
                               const std::optional<std::vector<std::string>>& document_ids);

}  // namespace qm::chat
