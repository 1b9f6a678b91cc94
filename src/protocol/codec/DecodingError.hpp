#pragma once

#include <any>
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "util/Error.hpp"

namespace kestro {

// One step of the way from the outermost value to a spot inside it: an object key or a list
// position.
using CodingKey = std::variant<std::string, std::size_t>;
using CodingPath = std::vector<CodingKey>;

// "tasks[2].model" style text of a coding path, for messages and tests.
std::string codingPathText(const CodingPath &path);

// A failed read of JSON into a record.
class DecodingError : public Error {
public:
  enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

  DecodingError(Kind kind, CodingPath path, std::string message);

  Kind kind() const { return kind_; }
  const CodingPath &codingPath() const { return path_; }
  // The English description; for broken record rules it is the rule's fixed message.
  const std::string &message() const { return message_; }

private:
  Kind kind_;
  CodingPath path_;
  std::string message_;
};

// A failed write of a record as JSON (kind "invalid value"): the value whose writing failed, where
// it sat in the value being written, and why.
class EncodingError : public Error {
public:
  EncodingError(CodingPath path, std::string message, std::any value = {});

  const CodingPath &codingPath() const { return path_; }
  const std::string &message() const { return message_; }
  // A copy of the record that could not be written, when the failure is a record's own.
  const std::any &value() const { return value_; }

  // The same failure one level further in: `key` goes in front of the path.
  EncodingError nestedUnder(CodingKey key) const;

private:
  CodingPath path_;
  std::string message_;
  std::any value_;
};

} // namespace kestro
