// The C++ mutator: reads the target's current file, lets the transform rewrite it and returns the variant with
// the whole new source and a unified diff of the change. It writes nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/config.hpp"
#include "engine/ports.hpp"

namespace quorvane::adapters::cpp {

class CppMutator final : public engine::Mutator {
 public:
  explicit CppMutator(engine::Config config) : config_(std::move(config)) {}

  // ValueError ("mutator: <name> could not rewrite <file>") when the transform gives no rewrite or one equal
  // to the text read, when the file is not UTF-8, or when its path holds a control character; OSError from
  // reading passes through. The diff has two lines of context and the file's own line ends.
  engine::Variant apply(const std::shared_ptr<engine::Target>& target, const engine::Transform& transform) override;

 private:
  engine::Config config_;
};

// `diff` for a CR LF file: the hunks' text lines end in CR LF, the header and marker lines in LF.
std::string with_crlf(std::string_view diff);

}  // namespace quorvane::adapters::cpp
