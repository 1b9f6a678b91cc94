#pragma once

// A journal of the earlier form is one JSON document holding every entry and result. It is
// read here as a stream, one element at a time, never as a whole tree: a tree of a large
// document costs the heap many times the document's bytes, and a heap grown that far around
// what is kept stays that large.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro::journal_log {

struct DocumentTop {
  // The top object's members that are plain values (not objects or arrays).
  Json members = Json::object();
  // The names of the top object's members that are arrays.
  std::set<std::string, std::less<>> arrays;
};

// Reads `text` as one JSON document: its top object's plain members, and each element of the
// top array named `array`, built alone and handed to `each` as soon as it ends. Nothing when
// the text is not a JSON document or nests deeper than the protocol allows. What `each` throws
// ends the reading and goes to the caller.
std::optional<DocumentTop> readDocument(std::string_view text, std::string_view array,
                                        const std::function<void(Json)> &each);

} // namespace kestro::journal_log
