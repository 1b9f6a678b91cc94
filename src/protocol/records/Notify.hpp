/*
 * Defines a notification as a flat value with a category that has a fixed wire text. The four
 * factories are the short way to build one, each setting its own category, and the serialising
 * methods carry it to and from JSON. Nothing here checks the texts, so empty strings are accepted.
 */
#pragma once

// A notification about one task for the phone.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"

namespace kestro {

struct Notify {
  // Each category needs a row in the table at the end, with the array size adjusted.
  enum class Category { taskApproval, taskInput, taskDone, taskFailed };

  std::string taskId{};
  // A default-constructed notification counts as done, so code that fills the fields by hand must
  // set the category itself.
  Category category = Category::taskDone;
  std::string title{};
  std::string body{};
  // The pending request the user is asked to answer.
  std::optional<std::string> requestId{};
  // The display name of this computer; the relay client fills it in when absent.
  std::optional<std::string> agentName{};

  // The request id is a plain string here, not an optional, so an approval cannot be built without
  // passing one.
  static Notify approval(std::string taskId, std::string requestId, std::string title,
                         std::string body, std::optional<std::string> agentName = std::nullopt);
  static Notify input(std::string taskId, std::string title, std::string body,
                      std::optional<std::string> agentName = std::nullopt);
  static Notify done(std::string taskId, std::string title, std::string body,
                     std::optional<std::string> agentName = std::nullopt);
  static Notify failed(std::string taskId, std::string title, std::string body,
                       std::optional<std::string> agentName = std::nullopt);

  // Compares agentName too, so a notification is no longer equal to its earlier copy once that
  // name has been filled in.
  bool operator==(const Notify &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static Notify fromJSON(const JSONReader &in);
};

template <> struct WireEnumTable<Notify::Category> {
  static constexpr std::string_view name = "Notify.Category";
  // The wire texts are upper case with underscores, unlike the enumerators, so neither can be
  // derived from the other by a plain copy.
  static constexpr std::array<std::pair<Notify::Category, std::string_view>, 4> cases{{
      {Notify::Category::taskApproval, "TASK_APPROVAL"},
      {Notify::Category::taskInput, "TASK_INPUT"},
      {Notify::Category::taskDone, "TASK_DONE"},
      {Notify::Category::taskFailed, "TASK_FAILED"},
  }};
};

} // namespace kestro
