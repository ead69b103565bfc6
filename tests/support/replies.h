#pragma once
// Replies whose exact bytes several suites check.

#include <string>

namespace qm::test {
inline const std::string kAppInfoReply =
    R"({"description":"Quillmere Desktop - Privacy-first offline document intelligence","name":"Quillmere","version":"0.1.0"})";
}  // namespace qm::test
