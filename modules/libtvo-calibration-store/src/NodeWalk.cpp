#include "NodeWalk.h"

#include <yaml-cpp/yaml.h>

namespace libtvo::calibration_store {
namespace {

// Marks a collection while the walk runs. A parsed tag never holds a space, so
// no file can give a node this tag, and every collection of the file is walked.
constexpr const char* kVisitedMarker = "tarvio visited";

}  // namespace

TemporaryMarks::~TemporaryMarks() {
  for (auto entry = original_.rbegin(); entry != original_.rend(); ++entry) {
    if (entry->text) {
      entry->node = *entry->text;
    }
    entry->node.SetTag(entry->tag);
  }
}

void TemporaryMarks::setTag(YAML::Node node, const char* tag) {
  original_.push_back({node, node.Tag(), std::nullopt});
  node.SetTag(tag);
}

void TemporaryMarks::setTaggedScalar(YAML::Node scalar, const char* tag, const std::string& text) {
  original_.push_back({scalar, scalar.Tag(), scalar.Scalar()});
  scalar = text;
  scalar.SetTag(tag);
}

void forEachPlace(const YAML::Node& document, const std::function<void(const YAML::Node&)>& visit) {
  TemporaryMarks visited;
  std::vector<YAML::Node> pending{document};
  while (!pending.empty()) {
    const YAML::Node node = pending.back();
    pending.pop_back();
    visit(node);
    if (!(node.IsMap() || node.IsSequence()) || node.Tag() == kVisitedMarker) {
      continue;
    }
    visited.setTag(node, kVisitedMarker);
    for (const auto& item : node) {
      if (node.IsMap()) {
        pending.push_back(item.first);
        pending.push_back(item.second);
      } else {
        pending.push_back(item);
      }
    }
  }
}

int placesHolding(const YAML::Node& document, const YAML::Node& node) {
  int places = 0;
  forEachPlace(document, [&](const YAML::Node& place) {
    if (place.is(node)) {
      ++places;
    }
  });
  return places;
}

}  // namespace libtvo::calibration_store
