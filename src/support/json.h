#pragma once
// JSON values in the order their members were written: replies keep the member
// order that the interface and stored files expect.
#include <nlohmann/json.hpp>

#include <string>

namespace qm {
using json = nlohmann::ordered_json;

// Serialises without ever throwing: invalid UTF-8 is replaced.
inline std::string dump_json(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
}  // namespace qm
