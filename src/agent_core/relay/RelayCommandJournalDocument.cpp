#include "agent_core/relay/RelayCommandJournalDocument.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace kestro::journal_log {

namespace {

// An element of the array being read, built by the library's own builder.
struct Element {
  Element() : builder(value, true) {}
  Json value;
  nlohmann::detail::json_sax_dom_parser<Json> builder;
  std::size_t depth = 0;
};

// The parser's events: the top object's plain members are kept; the elements of the array
// asked for are built by the library's own builder, one at a time; everything else is passed
// over without being built.
class ElementReader {
public:
  ElementReader(std::string_view array, const std::function<void(Json)> &each)
      : array_(array), each_(each) {}

  DocumentTop top;

  bool null() { return element_ ? element_->builder.null() : plain(Json(nullptr)); }
  bool boolean(bool v) { return element_ ? element_->builder.boolean(v) : plain(Json(v)); }
  bool number_integer(Json::number_integer_t v) {
    return element_ ? element_->builder.number_integer(v) : plain(Json(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return element_ ? element_->builder.number_unsigned(v) : plain(Json(v));
  }
  bool number_float(Json::number_float_t v, const Json::string_t &text) {
    return element_ ? element_->builder.number_float(v, text) : plain(Json(v));
  }
  bool string(Json::string_t &v) {
    return element_ ? element_->builder.string(v) : plain(Json(std::move(v)));
  }
  bool binary(Json::binary_t &v) {
    return element_ ? element_->builder.binary(v) : plain(Json::binary(std::move(v)));
  }

  bool key(Json::string_t &name) {
    if (element_) {
      return element_->builder.key(name);
    }
    if (depth_ == 1) {
      key_ = std::move(name);
    }
    return true;
  }

  bool start_object(std::size_t elements) { return open(false, elements); }
  bool start_array(std::size_t elements) { return open(true, elements); }
  bool end_object() { return close(false); }
  bool end_array() { return close(true); }

  template <typename Exception>
  bool parse_error(std::size_t, const std::string &, const Exception &) {
    return false;
  }

private:
  // A plain value outside the elements being built: a member of the top object, or an element
  // of the array asked for that is not an object or array.
  bool plain(Json v) {
    if (depth_ == 1 && topIsObject_) {
      top.members[key_] = std::move(v);
    } else if (depth_ == 2 && inArray_) {
      each_(std::move(v));
    }
    return true;
  }

  bool open(bool isArray, std::size_t elements) {
    if (++depth_ > ProtocolJSON::maxDepth) {
      return false;
    }
    if (element_) {
      return isArray ? element_->builder.start_array(elements)
                     : element_->builder.start_object(elements);
    }
    if (depth_ == 1) {
      topIsObject_ = !isArray;
      return true;
    }
    if (depth_ == 2 && isArray && topIsObject_) {
      top.arrays.insert(key_);
      inArray_ = key_ == array_;
      return true;
    }
    if (depth_ == 3 && inArray_) {
      element_.emplace();
      element_->depth = depth_;
      return isArray ? element_->builder.start_array(elements)
                     : element_->builder.start_object(elements);
    }
    return true;
  }

  bool close(bool isArray) {
    const std::size_t closing = depth_--;
    if (element_) {
      const bool built = isArray ? element_->builder.end_array() : element_->builder.end_object();
      if (closing == element_->depth) {
        Json done = std::move(element_->value);
        element_.reset();
        each_(std::move(done));
      }
      return built;
    }
    if (closing == 2) {
      inArray_ = false;
    }
    return true;
  }

  std::string_view array_;
  const std::function<void(Json)> &each_;
  std::size_t depth_ = 0;
  std::string key_;
  bool topIsObject_ = false;
  bool inArray_ = false;
  std::optional<Element> element_;
};

} // namespace

std::optional<DocumentTop> readDocument(std::string_view text, std::string_view array,
                                        const std::function<void(Json)> &each) {
  ElementReader reader(array, each);
  if (!Json::sax_parse(text, &reader)) {
    return std::nullopt;
  }
  return std::move(reader.top);
}

} // namespace kestro::journal_log
