#pragma once

#include <yaml-cpp/node/node.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace libtvo::calibration_store {

// Gives nodes other tags, and scalars other texts, for as long as it lives, then
// their own back. It restores in reverse order, so a node changed twice ends with
// its first own tag and text.
class TemporaryMarks {
 public:
  TemporaryMarks() = default;
  ~TemporaryMarks();
  TemporaryMarks(const TemporaryMarks&) = delete;
  TemporaryMarks& operator=(const TemporaryMarks&) = delete;

  void setTag(YAML::Node node, const char* tag);
  void setTaggedScalar(YAML::Node scalar, const char* tag, const std::string& text);

 private:
  // yaml-cpp nodes are handles: a copy reaches the same node, and assigning a
  // text to it changes that node's text.
  struct Original {
    YAML::Node node;
    std::string tag;
    std::optional<std::string> text;
  };
  std::vector<Original> original_;
};

// Calls `visit` for every place of the document: the document itself and each
// key and value of a mapping and item of a sequence. A node that aliases share is
// visited once for each place it appears in. Aliases let a collection hold
// itself and a small file spell an exponentially large tree, so each collection's
// places are walked once. The walk keeps its own stack, so nesting depth costs
// no call stack.
void forEachPlace(const YAML::Node& document, const std::function<void(const YAML::Node&)>& visit);

// How many places of the document hold `node` (see forEachPlace).
int placesHolding(const YAML::Node& document, const YAML::Node& node);

}  // namespace libtvo::calibration_store
