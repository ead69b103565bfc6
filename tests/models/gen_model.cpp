// Command-line front of the test-model generator:
//   qm_gen_model --out FILE [--vocab FILE] [--scripted] [--name N] [--embd N] [--seed N]
//                [--blocks N] [--ff N] [--heads N] [--kv-heads N] [--weights f32|q8_0]
//                [--reply NEEDLE TEXT]... [--default-reply TEXT]
#include "gguf_model.h"

#include <cstdio>
#include <cstdlib>
#include <string>

// Returns 0 on success, 1 when the model cannot be written and 2 for wrong usage. Of a repeated
// option the last one counts, except --reply, which adds up.
int main(int argc, char** argv) {
  qm::testmodels::ModelSpec recipe;
  // Set before the options are read, so --vocab can replace it.
  recipe.vocab = qm::testmodels::default_vocab_path();
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument and moves the loop past it, so a value is never read as an
    // option, even one that begins with dashes.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value after %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--out") out = next();
    else if (a == "--vocab") recipe.vocab = next();
    else if (a == "--scripted") recipe.scripted = true;
    else if (a == "--name") recipe.name = next();
    else if (a == "--embd") recipe.embedding_length = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--seed") recipe.seed = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--blocks") recipe.block_count = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--ff") recipe.feed_forward_length = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--heads") recipe.head_count = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--kv-heads") recipe.head_count_kv = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--weights") {
      std::string w = next();
      if (w == "f32") recipe.weights = qm::testmodels::WeightType::F32;
      else if (w == "q8_0") recipe.weights = qm::testmodels::WeightType::Q8_0;
      else {
        std::fprintf(stderr, "--weights takes f32 or q8_0, not %s\n", w.c_str());
        return 2;
      }
    }
    else if (a == "--default-reply") recipe.default_reply = next();
    else if (a == "--reply") {
      // The order of the --reply options matters: the first whose needle occurs in the prompt
      // answers. Replies take effect only together with --scripted.
      std::string needle = next();
      recipe.replies.push_back({needle, next()});
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // Checked after the loop, so --out may stand anywhere among the options.
  if (out.empty()) {
    std::fprintf(stderr, "--out is required\n");
    return 2;
  }
  if (auto r = qm::testmodels::write_model(recipe, out); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
