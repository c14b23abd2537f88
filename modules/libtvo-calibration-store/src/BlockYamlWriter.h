#pragma once

#include <yaml-cpp/node/node.h>

#include <string>

namespace libtvo::calibration_store {

// The document as yaml-cpp writes it in block style, except that the scalars that
// were quoted in the loaded file are written quoted again. yaml-cpp loads a quoted
// scalar with the non-specific tag "!" and a plain one with "?", but writes both
// plain unless the text needs quotes; a YAML 1.1 reader then takes a former
// '0x10', 'yes', 'off', '012' or '1.10' for a number or a truth value. A scalar
// with a tag of its own keeps the tag, and is written quoted and escaped when its
// text needs escapes to be read back as it is. Nodes built
// in memory are written as yaml-cpp writes them, and so is the whole document
// when its quotes cannot be kept exactly. Tags and quoted texts of the document
// change while this runs and are restored before it returns.
std::string toBlockYaml(const YAML::Node& document);

}  // namespace libtvo::calibration_store
