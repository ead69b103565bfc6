/*
 * Holds the list of models the program ships with as one JSON text and hands out a view of it.
 * Nothing here parses the text, so a slip in its syntax compiles and shows only when the text is
 * read. A model's size_bytes is the sum of its files: 4680000000 + 1350000000 = 6030000000 for the
 * first entry. Entries with the vision capability have two files, and the one with "mmproj" in its
 * name is what find_model_files() takes for the projector. The ids and file names keep to the
 * characters that is_safe_path_component() accepts.
 */
#include "models/catalog.h"

namespace qm::models {

// Every file lives on the model hub under /{repo_id}/resolve/main/{filename}.
std::string_view builtin_catalog_text() {
  // The raw string needs its own delimiter because the JSON contains a closing parenthesis
  // followed by a quote, as in "(Recommended)" at the end of a name, which would end a plain raw
  // string early. Backslashes are not processed by C++, so a JSON escape reaches the JSON reader
  // as typed. The url, sha256 and size_bytes of a file describe the same bytes: replacing a file
  // means changing them together, and the model's total with them. Two models have a file called
  // mmproj-model-f16.gguf, so a file name identifies a file only within its model.
  static constexpr std::string_view kCatalog = R"catalog({
  "version": "1.3",
  "updated_at": "2026-01-27T00:00:00Z",
  "models": [
    {
      "id": "qwen2.5-vl-7b",
      "name": "Qwen2.5-VL 7B (Recommended)",
      "description": "Best vision-language model for document processing. Reads PDFs, images, scanned documents directly without OCR. Supports text extraction, visual understanding, and document Q&A.",
      "provider": "huggingface",
      "repo_id": "ggml-org/Qwen2.5-VL-7B-Instruct-GGUF",
      "version": "v1.0",
      "size_bytes": 6030000000,
      "capabilities": ["vision", "chat", "document_processing"],
      "min_ram_gb": 8,
      "recommended_ram_gb": 16,
      "files": [
        {
          "filename": "Qwen2.5-VL-7B-Instruct-Q4_K_M.gguf",
          "url": "https://huggingface.co/ggml-org/Qwen2.5-VL-7B-Instruct-GGUF/resolve/main/Qwen2.5-VL-7B-Instruct-Q4_K_M.gguf",
          "sha256": "9258bf05b12686d097ff3b6b18d968ab393649780aa2b3cd67fec43d50554392",
          "size_bytes": 4680000000
        },
        {
          "filename": "mmproj-Qwen2.5-VL-7B-Instruct-f16.gguf",
          "url": "https://huggingface.co/ggml-org/Qwen2.5-VL-7B-Instruct-GGUF/resolve/main/mmproj-Qwen2.5-VL-7B-Instruct-f16.gguf",
          "sha256": "c24a7f5fcfc68286f0a217023b6738e73bea4f11787a43e8238d4bb1b8604cde",
          "size_bytes": 1350000000
        }
      ]
    },
    {
      "id": "qwen2.5-vl-3b",
      "name": "Qwen2.5-VL 3B",
      "description": "Compact vision-language model for document processing. Good balance of size and accuracy. Reads images and scanned documents directly.",
      "provider": "huggingface",
      "repo_id": "unsloth/Qwen2.5-VL-3B-Instruct-GGUF",
      "version": "v1.0",
      "size_bytes": 3270000000,
      "capabilities": ["vision", "chat", "document_processing"],
      "min_ram_gb": 4,
      "recommended_ram_gb": 8,
      "files": [
        {
          "filename": "Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf",
          "url": "https://huggingface.co/unsloth/Qwen2.5-VL-3B-Instruct-GGUF/resolve/main/Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf",
          "sha256": "c47e8c1f6fb3e8cff6ec58909baff16dbeffb64a5bb3b746b96e05e6334c129f",
          "size_bytes": 1930000000
        },
        {
          "filename": "mmproj-F16.gguf",
          "url": "https://huggingface.co/unsloth/Qwen2.5-VL-3B-Instruct-GGUF/resolve/main/mmproj-F16.gguf",
          "sha256": "4c1240f514de94c81b70709b0f9a80c7e3297598ea7c83f39dc00b18ee5be60c",
          "size_bytes": 1340000000
        }
      ]
    },
    {
      "id": "minicpm-v-2.6",
      "name": "MiniCPM-V 2.6 (8B)",
      "description": "High-quality vision-language model from OpenBMB. Excellent document understanding with OCR-free text extraction. Supports multiple image resolutions.",
      "provider": "huggingface",
      "repo_id": "openbmb/MiniCPM-V-2_6-gguf",
      "version": "v2.6",
      "size_bytes": 5500000000,
      "capabilities": ["vision", "chat", "document_processing"],
      "min_ram_gb": 8,
      "recommended_ram_gb": 16,
      "files": [
        {
          "filename": "ggml-model-Q4_K_M.gguf",
          "url": "https://huggingface.co/openbmb/MiniCPM-V-2_6-gguf/resolve/main/ggml-model-Q4_K_M.gguf",
          "sha256": "3a4078d53b46f22989adbf998ce5a3fd090b6541f112d7e936eb4204a04100b1",
          "size_bytes": 4800000000
        },
        {
          "filename": "mmproj-model-f16.gguf",
          "url": "https://huggingface.co/openbmb/MiniCPM-V-2_6-gguf/resolve/main/mmproj-model-f16.gguf",
          "sha256": "4485f68a0f1aa404c391e788ea88ea653c100d8e98fe572698f701e5809711fd",
          "size_bytes": 700000000
        }
      ]
    },
    {
      "id": "llava-v1.6-mistral-7b",
      "name": "LLaVA v1.6 Mistral 7B",
      "description": "Popular vision-language model combining LLaVA with Mistral 7B. Good for general document understanding and image analysis.",
      "provider": "huggingface",
      "repo_id": "cjpais/llava-1.6-mistral-7b-gguf",
      "version": "v1.6",
      "size_bytes": 5200000000,
      "capabilities": ["vision", "chat", "document_processing"],
      "min_ram_gb": 8,
      "recommended_ram_gb": 16,
      "files": [
        {
          "filename": "llava-v1.6-mistral-7b.Q4_K_M.gguf",
          "url": "https://huggingface.co/cjpais/llava-1.6-mistral-7b-gguf/resolve/main/llava-v1.6-mistral-7b.Q4_K_M.gguf",
          "sha256": "4bd1bc95c4db74f8140ee520e76d1f83e063d3fde9c3723eaa4a4776785a7aa6",
          "size_bytes": 4500000000
        },
        {
          "filename": "mmproj-model-f16.gguf",
          "url": "https://huggingface.co/cjpais/llava-1.6-mistral-7b-gguf/resolve/main/mmproj-model-f16.gguf",
          "sha256": "00205ee8a0d7a381900cd031e43105f86aa0d8c07bf329851e85c71a26632d16",
          "size_bytes": 700000000
        }
      ]
    },
    {
      "id": "mistral-7b-instruct",
      "name": "Mistral 7B Instruct",
      "description": "High-quality text model for chat and summarization. Does NOT support images - use for text-only documents or after text extraction.",
      "provider": "huggingface",
      "repo_id": "TheBloke/Mistral-7B-Instruct-v0.2-GGUF",
      "version": "v0.2",
      "size_bytes": 4400000000,
      "capabilities": ["chat"],
      "min_ram_gb": 8,
      "recommended_ram_gb": 16,
      "files": [
        {
          "filename": "mistral-7b-instruct-v0.2.Q4_K_M.gguf",
          "url": "https://huggingface.co/TheBloke/Mistral-7B-Instruct-v0.2-GGUF/resolve/main/mistral-7b-instruct-v0.2.Q4_K_M.gguf",
          "sha256": "3e0039fd0273fcbebb49228943b17831aadd55cbcbf56f0af00499be2040ccf9",
          "size_bytes": 4400000000
        }
      ]
    },
    {
      "id": "llama3.2-3b",
      "name": "Llama 3.2 3B (Recommended)",
      "description": "Fast, efficient text model from Meta for chat and document Q&A. Great balance of quality and size. Does NOT support images.",
      "provider": "huggingface",
      "repo_id": "bartowski/Llama-3.2-3B-Instruct-GGUF",
      "version": "v1.0",
      "size_bytes": 2100000000,
      "capabilities": ["chat"],
      "min_ram_gb": 4,
      "recommended_ram_gb": 8,
      "files": [
        {
          "filename": "Llama-3.2-3B-Instruct-Q4_K_M.gguf",
          "url": "https://huggingface.co/bartowski/Llama-3.2-3B-Instruct-GGUF/resolve/main/Llama-3.2-3B-Instruct-Q4_K_M.gguf",
          "sha256": "6c1a2b41161032677be168d354123594c0e6e67d2b9227c84f296ad037c728ff",
          "size_bytes": 2100000000
        }
      ]
    },
    {
      "id": "llama3.2-1b",
      "name": "Llama 3.2 1B",
      "description": "Ultra-lightweight text model. Best for limited RAM. Does NOT support images.",
      "provider": "huggingface",
      "repo_id": "bartowski/Llama-3.2-1B-Instruct-GGUF",
      "version": "v1.0",
      "size_bytes": 1000000000,
      "capabilities": ["chat"],
      "min_ram_gb": 2,
      "recommended_ram_gb": 4,
      "files": [
        {
          "filename": "Llama-3.2-1B-Instruct-Q4_K_M.gguf",
          "url": "https://huggingface.co/bartowski/Llama-3.2-1B-Instruct-GGUF/resolve/main/Llama-3.2-1B-Instruct-Q4_K_M.gguf",
          "sha256": "6f85a640a97cf2bf5b8e764087b1e83da0fdb51d7c9fab7d0fece9385611df83",
          "size_bytes": 1000000000
        }
      ]
    },
    {
      "id": "nomic-embed-text-v1.5",
      "name": "Nomic Embed Text v1.5 (Recommended)",
      "description": "Specialized embedding model for semantic search and entity resolution. Produces high-quality 768-dim embeddings optimized for retrieval tasks.",
      "provider": "huggingface",
      "repo_id": "nomic-ai/nomic-embed-text-v1.5-GGUF",
      "version": "v1.5",
      "size_bytes": 548000000,
      "capabilities": ["embeddings"],
      "min_ram_gb": 2,
      "recommended_ram_gb": 4,
      "files": [
        {
          "filename": "nomic-embed-text-v1.5.Q8_0.gguf",
          "url": "https://huggingface.co/nomic-ai/nomic-embed-text-v1.5-GGUF/resolve/main/nomic-embed-text-v1.5.Q8_0.gguf",
          "sha256": "3e24342164b3d94991ba9692fdc0dd08e3fd7362e0aacc396a9a5c54a544c3b7",
          "size_bytes": 548000000
        }
      ]
    }
  ]
}
)catalog";
  // The view points into a string literal, which lives as long as the program, so callers may keep
  // it without copying and no caller has to free it. The text is constant and needs no set-up, so
  // several threads may call this at once. Its length includes the newline after the last brace,
  // which JSON readers accept as white space. The order of the models matters to code that takes
  // the first match: suggestion() in readiness.cpp does so on the list it is given, and here
  // qwen2.5-vl-7b is the first entry with vision and llama3.2-3b comes before llama3.2-1b.
  return kCatalog;
}

}  // namespace qm::models
