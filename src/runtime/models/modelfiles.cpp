/*
 * Builds the recipe text of each bundled model once, at program start, by joining three pieces.
 * The head ends inside an open triple-quoted SYSTEM string, the shared prompt fills it, and the
 * tail closes it and sets the temperature.
 */
#include "runtime/models/modelfiles.hpp"

namespace quorvane::runtime::models {

namespace {

// The attribution must travel with the recipe: the server's own view of a built tag names only a blob path.
constexpr std::string_view QUORVANE_CODER_HEAD =
    "# quorvane2.5-coder \u2014 QUORVANE's C++ performance-optimizer model\n"
    "#\n"
    "# PROVENANCE (Apache-2.0 attribution \u2014 do not remove):\n"
    "#   Base model: qwen2.5-coder:7b \u2014 Qwen2.5-Coder by the Qwen team (Alibaba Cloud), licensed "
    "Apache-2.0.\n"
    "#   This model is a re-tagged, configured build of that base with QUORVANE's optimize\n"
    "#   system prompt and sampling defaults baked in; it is not trained from scratch.\n"
    "#   `ollama show --modelfile` on the built tag resolves the FROM line to a local blob path\n"
    "#   and does not name the base, so the attribution lives in this header and in the NOTICE file.\n"
    "#\n"
    "# `quorvane init` builds this model automatically: it pulls the base once, then\n"
    "# re-tags it locally (ollama create), which downloads nothing more.\n"
    "\n"
    "FROM qwen2.5-coder:7b\n"
    "\n"
    "SYSTEM \"\"\"";

// Must open with the closing triple quote, or the PARAMETER line would become part of the prompt.
constexpr std::string_view QUORVANE_CODER_TAIL =
    "\"\"\"\n"
    "\n"
    "PARAMETER temperature 0.2\n";

}  // namespace

// Keys carry no ":size" suffix, so every size of a family gets the same recipe. The transparent
// comparator lets a string_view be looked up without making a string.
const std::map<std::string, std::string, std::less<>> MODELFILES = {
    {"quorvane2.5-coder",
     std::string(QUORVANE_CODER_HEAD) + std::string(SYSTEM) + std::string(QUORVANE_CODER_TAIL)},
};

}  // namespace quorvane::runtime::models
