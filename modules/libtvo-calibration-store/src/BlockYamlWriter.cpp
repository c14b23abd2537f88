#include "BlockYamlWriter.h"

#include "NodeWalk.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstddef>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace libtvo::calibration_store {
namespace {

// The tags yaml-cpp gives a scalar that was quoted in the file and a plain one.
constexpr const char* kQuotedTag = "!";
constexpr const char* kPlainTag = "?";
// The private tag of a placeholder while the document is written. yaml-cpp writes
// it verbatim (!<...>) and reads it back unchanged.
constexpr const char* kQuotedMarker = "tag:tarvio.invalid,2025:quoted";

// The code point that starts at `text[at]` and its length in bytes; nothing for a
// malformed or overlong sequence and for what is no character (a surrogate, a
// noncharacter such as U+FFFF, past U+10FFFF), which yaml-cpp replaces in quotes.
std::optional<std::pair<char32_t, std::size_t>> decodeUtf8(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    return std::pair{char32_t{lead}, std::size_t{1}};
  }
  // The length follows from the lead byte's high bits; the shortest encoding of a
  // code point is the only valid one.
  std::size_t length = 4;
  char32_t codePoint = lead & 0x07;
  char32_t smallest = 0x10000;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    codePoint = lead & 0x1F;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    codePoint = lead & 0x0F;
    smallest = 0x800;
  } else if ((lead & 0xF8) != 0xF0) {
    return std::nullopt;
  }
  if (text.size() - at < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  const bool noncharacter = (codePoint >= 0xFDD0 && codePoint <= 0xFDEF) || (codePoint & 0xFFFE) == 0xFFFE;
  if (codePoint < smallest || surrogate || noncharacter || codePoint > 0x10FFFF) {
    return std::nullopt;
  }
  return std::pair{codePoint, length};
}

// Printable in YAML, and read back as itself between single quotes: not a line
// break (U+2028 and U+2029 are ones for a YAML 1.1 reader), not a byte order mark.
bool standsForItselfInQuotes(char32_t c) {
  return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF && c != 0x2028 && c != 0x2029) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

enum class QuotedForm { LeftToYamlCpp, Single, DoubleEscaped };

// Single quotes hold a text as it is when every character stands for itself. Any
// other text (a line break, a tab, another control character) goes in double
// quotes with every character outside printable ASCII escaped, since yaml-cpp
// would write some of them raw even there. A text with bytes that are no UTF-8
// character is left to yaml-cpp as before: its quoted forms put replacement
// characters in their place, and YAML has no escape for them.
QuotedForm quotedForm(std::string_view text) {
  bool standsForItself = true;
  for (std::size_t at = 0; at < text.size();) {
    const auto character = decodeUtf8(text, at);
    if (!character) {
      return QuotedForm::LeftToYamlCpp;
    }
    standsForItself = standsForItself && standsForItselfInQuotes(character->first);
    at += character->second;
  }
  return standsForItself ? QuotedForm::Single : QuotedForm::DoubleEscaped;
}

void quoteKeepingTheText(YAML::Emitter& emitter, std::string_view text) {
  switch (quotedForm(text)) {
    case QuotedForm::Single:
      emitter << YAML::SingleQuoted;
      break;
    case QuotedForm::DoubleEscaped:
      emitter << YAML::DoubleQuoted << YAML::EscapeNonAscii;
      break;
    case QuotedForm::LeftToYamlCpp:
      break;
  }
}

// A scalar that is written quoted from the side table: one quoted in the file,
// which yaml-cpp tags "!", and one with a tag of its own whose text needs
// escapes. yaml-cpp keeps no note of whether a tagged scalar was quoted, and its
// tag, not its quotes, gives its type; but it writes a carriage return or a line
// separator raw, and a reader takes that for a line break, so such a text is
// kept only by escapes. Plain scalars ("?") and those built in memory (no tag)
// are left to yaml-cpp.
bool keepsItsQuotes(const YAML::Node& scalar) {
  const std::string& tag = scalar.Tag();
  if (tag == kQuotedTag) {
    return true;
  }
  return !tag.empty() && tag != kPlainTag && quotedForm(scalar.Scalar()) == QuotedForm::DoubleEscaped;
}

// The scalars written quoted from the side table, a scalar that aliases share
// once for each place it appears in.
std::vector<YAML::Node> findQuotedScalars(const YAML::Node& document) {
  std::vector<YAML::Node> quoted;
  forEachPlace(document, [&](const YAML::Node& node) {
    if (node.IsScalar() && keepsItsQuotes(node)) {
      quoted.push_back(node);
    }
  });
  return quoted;
}

enum class KeyForm { AsYamlCppChooses, Explicit };

// The document as yaml-cpp writes it with the block style set on the emitter,
// which takes precedence over the flow or block style that each loaded node
// remembers from the file, so the whole file comes out in block style.
std::string writeBlock(const YAML::Node& document, KeyForm keys) {
  YAML::Emitter emitter;
  emitter.SetMapFormat(YAML::Block);
  emitter.SetSeqFormat(YAML::Block);
  if (keys == KeyForm::Explicit) {
    emitter.SetMapFormat(YAML::LongKey);
  }
  emitter << document;
  if (!emitter.good()) {
    throw std::runtime_error(emitter.GetLastError());
  }
  return emitter.c_str();
}

// The number that a placeholder scalar stands for; nothing for any other text.
std::optional<std::size_t> placeholderNumber(std::string_view text) {
  std::size_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return number;
}

// A scalar written quoted from the side table: its own tag and text.
struct QuotedScalar {
  std::string tag;
  std::string text;
};

// Writes the events of a document again as yaml-cpp writes a document node. A
// scalar with the quoted marker is a placeholder: its text is the number of the
// scalar it stands for in `quotedScalars`, which is written quoted, with its own
// tag, in its place. Anchors arrive as the numbers that yaml-cpp gave them when it wrote
// the text read, in the same order, so they keep their names.
class DocumentWriter : public YAML::EventHandler {
 public:
  DocumentWriter(YAML::Emitter& emitter, const std::vector<QuotedScalar>& quotedScalars)
      : emitter_(emitter), quotedScalars_(quotedScalars) {}

  // False when a marked scalar stood for no text of the table: the file itself
  // used the marker.
  bool wroteEveryPlaceholder() const { return !strayMarker_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    beginNode();
    writeProperties("", anchor);
    emitter_ << YAML::Null;
  }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    beginNode();
    emitter_ << YAML::Alias(std::to_string(anchor));
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    beginNode();
    if (tag != kQuotedMarker) {
      writeProperties(tag, anchor);
      emitter_ << value;
      return;
    }
    const std::optional<std::size_t> number = placeholderNumber(value);
    if (!number || *number >= quotedScalars_.size()) {
      strayMarker_ = true;
      writeProperties("", anchor);
      emitter_ << value;
      return;
    }
    const QuotedScalar& scalar = quotedScalars_[*number];
    writeProperties(scalar.tag, anchor);
    quoteKeepingTheText(emitter_, scalar.text);
    emitter_ << scalar.text;
  }

  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    beginGroup(tag, anchor, YAML::BeginSeq, State::WaitingForEntry);
  }
  void OnSequenceEnd() override { endGroup(YAML::EndSeq); }

  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    beginGroup(tag, anchor, YAML::BeginMap, State::WaitingForKey);
  }
  void OnMapEnd() override { endGroup(YAML::EndMap); }

 private:
  enum class State { WaitingForEntry, WaitingForKey, WaitingForValue };

  // Inside a mapping, nodes alternate between key and value.
  void beginNode() {
    if (states_.empty()) {
      return;
    }
    if (states_.back() == State::WaitingForKey) {
      emitter_ << YAML::Key;
      states_.back() = State::WaitingForValue;
    } else if (states_.back() == State::WaitingForValue) {
      emitter_ << YAML::Value;
      states_.back() = State::WaitingForKey;
    }
  }

  // The non-specific tags are left out, as yaml-cpp does.
  void writeProperties(const std::string& tag, YAML::anchor_t anchor) {
    if (!tag.empty() && tag != "?" && tag != kQuotedTag) {
      emitter_ << YAML::VerbatimTag(tag);
    }
    if (anchor != YAML::NullAnchor) {
      emitter_ << YAML::Anchor(std::to_string(anchor));
    }
  }

  // The style a collection had in the text is not passed on: the emitter's block
  // style applies, as it does when yaml-cpp writes a node.
  void beginGroup(const std::string& tag, YAML::anchor_t anchor, YAML::EMITTER_MANIP begin, State first) {
    beginNode();
    writeProperties(tag, anchor);
    emitter_ << begin;
    states_.push_back(first);
  }

  void endGroup(YAML::EMITTER_MANIP end) {
    emitter_ << end;
    states_.pop_back();
  }

  YAML::Emitter& emitter_;
  const std::vector<QuotedScalar>& quotedScalars_;
  bool strayMarker_ = false;
  std::vector<State> states_;
};

// The document that `text` holds, written again with the placeholders replaced
// by the texts they stand for; nothing when it cannot be.
std::optional<std::string> rewrite(const std::string& text, const std::vector<QuotedScalar>& quotedScalars) {
  std::istringstream input(text);
  YAML::Emitter emitter;
  emitter.SetMapFormat(YAML::Block);
  emitter.SetSeqFormat(YAML::Block);
  DocumentWriter writer(emitter, quotedScalars);
  try {
    YAML::Parser(input).HandleNextDocument(writer);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  if (!emitter.good() || !writer.wroteEveryPlaceholder()) {
    return std::nullopt;
  }
  return std::string(emitter.c_str());
}

}  // namespace

std::string toBlockYaml(const YAML::Node& document) {
  const std::string plain = writeBlock(document, KeyForm::AsYamlCppChooses);
  const std::vector<YAML::Node> scalars = findQuotedScalars(document);
  if (scalars.empty()) {
    return plain;
  }
  // yaml-cpp keeps no quoting when it writes a node, and a writer of one's own
  // would need the node identities that its anchors come from. So the document
  // is written with each quoted scalar replaced by a tagged placeholder, a number
  // into a table of their tags and texts, and that text is read back and written
  // again, the placeholders replaced by their texts, quoted, with their tags. Only the placeholders pass
  // through the intermediate text, so no quoted text is written in a form of
  // yaml-cpp's choosing and read back: yaml-cpp does not read back everything
  // it writes as it was (a carriage return that it writes raw is lost). A
  // scalar that aliases share is given one placeholder after another; all of
  // them stand for its text, taken before any was set. Every key is written in
  // the explicit form ("? key"), as a tagged simple key could pass the length a
  // simple key may have.
  std::vector<QuotedScalar> quotedScalars;
  quotedScalars.reserve(scalars.size());
  for (const YAML::Node& scalar : scalars) {
    quotedScalars.push_back({scalar.Tag(), scalar.Scalar()});
  }
  std::string marked;
  {
    TemporaryMarks placeholders;
    for (std::size_t number = 0; number < scalars.size(); ++number) {
      placeholders.setTaggedScalar(scalars[number], kQuotedMarker, std::to_string(number));
    }
    marked = writeBlock(document, KeyForm::Explicit);
  }
  // The text is checked by reading it back and writing that plain again, which
  // must give the text of before: yaml-cpp does not read everything it writes as
  // it was (a simple key that its quotes and escapes make too long), and a file
  // may use the marker itself. Otherwise the quotes are not worth a changed
  // document.
  const std::optional<std::string> quotedText = rewrite(marked, quotedScalars);
  if (!quotedText || rewrite(*quotedText, {}) != plain) {
    return plain;
  }
  return *quotedText;
}

}  // namespace libtvo::calibration_store
