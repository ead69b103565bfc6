// The shipped terms of service. Any change to a body changes the checksum, and
// with it every stored acceptance stops matching the text the user saw: change
// CURRENT_TOS_VERSION with it when the change is material.

#include "services/tos_content.h"

#include "support/log.h"
#include "support/sha256.h"

#include <cstdlib>

namespace qm {
namespace {
constexpr std::string_view kTarget = kTosLogTarget;

// The bodies are raw string literals: every line break, blank line and Markdown mark is part of
// the text that tos_checksum hashes, so even re-wrapping a paragraph changes the checksum. A
// closing parenthesis directly followed by a double quote would end the literal early.
constexpr std::string_view kBeta = R"(**Quillmere Desktop is beta software.**

Quillmere Desktop is in beta testing. By using it you acknowledge that:

- Features may be incomplete, unstable or change without notice
- Crashes and processing errors are expected
- Interfaces and data formats may change between versions, which may require migrating or re-processing your documents
- Compatibility of your data between beta versions and the later production release is not guaranteed
- Support is limited during the beta, with no guaranteed response times

The beta is provided for evaluation and testing. Please report problems and send us your feedback.)";

// The 7-billion-parameter Qwen2.5-VL named here matches INSIGHTS_MODEL_VERSION in
// insights_store.h; changing the model means revising this text too, and the checksum changes with
// it.
constexpr std::string_view kAi = R"(**Local AI models have significant limitations.**

Quillmere Desktop processes documents with a local AI model of 7 billion parameters (Qwen2.5-VL) that runs on your computer.

- **Accuracy:** results are substantially less accurate than those of cloud AI services. Quillmere Cloud uses models of 70B+ parameters that can be 10 to 100 times more accurate on complex documents.
- **Verification required:** all generated content (summaries, extracted entities, insights and chat answers) must be verified. It may contain errors, omissions or hallucinations.
- **No critical decisions:** do not rely on AI output for legal, medical, financial or compliance decisions without independent verification.
- **Complex documents:** tables, charts, handwriting, poor scans and specialised terminology may be misread.
- **Processing time:** each document takes 5 to 30 seconds to process.
- **Occasional nonsense:** the model may occasionally produce irrelevant or nonsensical output.

**For any use that needs high accuracy or reliability, we recommend Quillmere Cloud.**)";

// This body places the application data in a Quillmere folder in the home directory and says that
// only the database is encrypted. Both are statements about the rest of the program, so a change
// to the storage layout or to what is encrypted has to be carried over here.
constexpr std::string_view kStorage = R"(**You are responsible for your data.** Everything is stored locally on your computer.

- **No automatic cloud backups:** if your device fails, is lost or is corrupted, your documents and analyses can be lost for good.
- **Backups are your responsibility:** you alone are responsible for backing up the database and the document storage.
- **No recovery:** nothing can be restored after the encryption passphrase is lost or after corruption without a backup.
- **Uninstalling:** depending on your system, uninstalling may delete your data.
- **Disk encryption:** encrypting your disk is your own matter; Quillmere Desktop encrypts only its own database.

**We strongly recommend:**

- Regular backups of your documents folder and of the application data (the Quillmere folder in your home directory)
- Your system's own backup tools (such as Deja Dup, Timeshift or rsync)
- Keeping backups on external drives or in a separate place)";

// The memory figures belong together with those in kResources: the 16 GB asked for here leaves
// room for the 10 GB or more that the application may reach there. Revise the two bodies as a
// pair.
constexpr std::string_view kHardware = R"(Running local AI models needs significant resources.

**Minimum Requirements:**

- A 64-bit x86 (x86_64) computer running Linux with GTK 3 and WebKitGTK 4.1
- 16 GB of memory (8 GB at the least, with degraded performance)
- 30 to 50 GB of free disk space

**Recommended:**

- A recent multi-core 64-bit x86 processor
- 32 GB of memory or more
- SSD storage with 100 GB or more free

Other operating systems and processor architectures are not supported by this build.

Below these requirements you may see extremely slow processing, crashes or freezes, system instability, or a model that cannot be loaded.)";

// The closing sentence promises that the model is unloaded after a period of inactivity, so
// removing that feature would make this text untrue.
constexpr std::string_view kResources = R"(**CPU/GPU:**

The AI engine uses much CPU and GPU while documents are processed. Your system may slow down and fans may get louder.

**Memory:**

The model takes 4 to 8 GB of memory when loaded, and the whole application may reach 10 GB or more while processing.

**Battery:**

Laptops drain their battery much faster while documents are processed. Plug in for batch imports.

**Disk:**

Loading the model reads several gigabytes, and processing writes to the disk often.

The automatic idle feature unloads the model after a period of inactivity and gives its memory back.)";

// Names the configuration key database_passphrase and its file path literally, and states when
// update checks may run. Renaming the key, moving the file or adding any other network access
// needs a matching edit here, and the rule on update checks is repeated in kUpdates.
constexpr std::string_view kPrivacy = R"(**Your privacy is our priority.** Quillmere Desktop is built for complete offline operation.

**What stays on your device:**

- Your imported documents
- Extracted text and generated insights
- Your chat conversations
- The AI model itself
- The encryption keys

**Network activity in offline mode:**

- Quillmere Desktop is offline by default
- No data is sent to any server, including ours
- This version keeps no network log

**Optional network features:**

- Update checks (opt-in): only in the network modes that allow them, and only when you ask in Settings
- This version has no crash reporting

**Data encryption:**

- The database is encrypted with the passphrase set as database_passphrase in the configuration file (~/.config/quillmere/config.json); unless you set one, a built-in default passphrase is used
- The strength of the encryption depends on the passphrase; the built-in default is the same for every installation, so set your own
- A forgotten passphrase cannot be restored

We can never access, analyse or retrieve your documents.)";

constexpr std::string_view kLimitations = R"(**File formats:**

- PDF only; other formats (word-processor documents, spreadsheets, images) are planned
- Some PDF features (forms, scripts, 3D content) are not supported

**Document limits:**

- Very large documents (100 pages or more) may process slowly or incompletely

**Feature limitations:**

- No sync between devices
- No collaboration
- No automation interface
- No bulk export
- Search is more limited than in the cloud version

**Language support:**

- Optimised for English; other languages are less accurate
- Limited support for right-to-left scripts)";

// Promises that material changes to the terms need a new acceptance, which ties this body to
// CURRENT_TOS_VERSION. Its rule that updates run only on request in Settings, never in offline
// mode, must stay in step with kPrivacy.
constexpr std::string_view kUpdates = R"(**Software updates**

**No automatic updates:**

- Quillmere Desktop never updates itself
- Checking for, downloading and installing a new version happen only when you ask for them in Settings, and never in offline mode
- Check for updates regularly

**Version compatibility:**

- The database schema may change between versions
- Data migration is attempted automatically but is not guaranteed
- Back up your data before updating

**Terms updates:**

- These terms may change as the product evolves
- Material changes require your acceptance again
- Continued use after an update counts as acceptance

**Feature changes:**

- Features may be added, changed or removed
- Beta features may not reach the final release
- Significant changes are announced in the release notes)";

constexpr std::string_view kDisclaimer = R"(**Please read this section carefully.**

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NON-INFRINGEMENT.

**Specific disclaimers:**

- **No warranty of accuracy:** we do not warrant that generated content is accurate
- **No warranty of reliability:** we do not warrant that the software works without interruption or error
- **No warranty of data integrity:** we do not warrant that your data will not be lost or corrupted
- **No liability for damages:** we are not liable for direct, indirect, incidental, special, consequential or punitive damages
- **No professional advice:** nothing the software produces is legal, medical, financial or other professional advice

**YOU USE THE SOFTWARE AT YOUR OWN RISK.**

These limitations apply to the fullest extent permitted by law.)";

// Quotes the button labels "I Accept" and "Decline & Exit" word for word, so a relabelled button
// needs this text changed as well. The quotes need no escaping in a raw literal.
constexpr std::string_view kAcceptance = R"(**By clicking "I Accept", you confirm that:**

1. You have read and understood all sections of these terms
2. You understand that Quillmere Desktop is beta software with significant limitations
3. You understand that local AI processing is less accurate than cloud services
4. You accept full responsibility for backing up your data
5. You understand the hardware requirements and the resource usage
6. You acknowledge the disclaimers and the limits of liability
7. You are at least 18 years old or have the consent of a parent or guardian
8. You will not use the software for illegal purposes
9. You will report problems and issues that you find

**If you do not agree, click "Decline & Exit" to close the application.**

Thank you for taking part in the Quillmere Desktop beta programme.)";

}  // namespace

// Each title carries its own number, so inserting or moving a section means renumbering the titles
// after it. Order, ids, titles and bodies all enter the checksum; is_critical does not, so
// switching that flag leaves the checksum unchanged. The bodies are copied into owned strings, so
// a caller may alter its list without touching the constants.
std::vector<TosContentSection> tos_sections() {
  return {
      {"beta-agreement", "1. Beta Software Agreement", std::string(kBeta), true},
      {"ai-limitations", "2. AI Processing Limitations", std::string(kAi), true},
      {"data-storage", "3. Data Storage and Backup", std::string(kStorage), true},
      {"hardware-requirements", "4. Hardware Requirements", std::string(kHardware), false},
      {"resource-usage", "5. System Resource Usage", std::string(kResources), false},
      {"privacy", "6. Privacy and Data Processing", std::string(kPrivacy), false},
      {"current-limitations", "7. Current Limitations", std::string(kLimitations), false},
      {"updates", "8. Updates and Changes", std::string(kUpdates), false},
      {"disclaimer", "9. Disclaimer of Warranties", std::string(kDisclaimer), true},
      {"acceptance", "10. Acceptance", std::string(kAcceptance), true},
  };
}

// Writes the stored checksum as it stands instead of hashing again, so sections edited after
// current_tos_content() would go out with a checksum that no longer fits them.
json TosContent::to_json() const {
  json j = json::object();
  j["version"] = version;
  j["last_updated"] = last_updated;
  // Starting from an explicit array makes an empty section list come out as [] rather than null.
  json list = json::array();
  for (const auto& s : sections) {
    json o = json::object();
    o["id"] = s.id;
    o["title"] = s.title;
    o["content"] = s.content;
    o["is_critical"] = s.is_critical;
    list.push_back(std::move(o));
  }
  j["sections"] = std::move(list);
  j["checksum"] = checksum;
  return j;
}

// Feeds one running digest, so the result equals the SHA-256 of all the pieces joined into one
// string: for sections (a, b, c) and (d, e, f) it is the hash of abcdef. Adding a separator or
// another field would change the checksum of unchanged terms. An empty list yields the hash of the
// empty string.
std::string tos_checksum(const std::vector<TosContentSection>& sections) {
  auto digest = Sha256::create();
  if (!digest) {
    // Without SHA-256 no acceptance could ever be tied to the text.
    QM_ERROR(kTarget, "SHA-256 is not available");
    // The return type has no room for an error, and an empty checksum could be taken for a real
    // one further on, so the process ends instead.
    std::abort();
  }
  for (const auto& s : sections) {
    digest->update(s.id.data(), s.id.size());
    digest->update(s.title.data(), s.title.size());
    digest->update(s.content.data(), s.content.size());
  }
  auto hex = digest->finish_hex();
  if (!hex) {
    QM_ERROR(kTarget, "SHA-256 digest failed");
    std::abort();
  }
  // Dereferencing gives an lvalue, which return would copy; the move hands the string over
  // instead.
  return std::move(*hex);
}

// The sections are filled in before the checksum because it is computed from them. version and
// last_updated stay outside the hash, so a new date alone does not alter the checksum.
TosContent current_tos_content() {
  TosContent c;
  c.version = std::string(CURRENT_TOS_VERSION);
  c.last_updated = std::string(TOS_LAST_UPDATED);
  c.sections = tos_sections();
  c.checksum = tos_checksum(c.sections);
  return c;
}

}  // namespace qm
