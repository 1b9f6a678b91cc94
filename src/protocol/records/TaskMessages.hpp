#pragma once

// A task's transcript as the phone reads it: messages and pages of them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"

namespace kestro {

// An image or file attached to a message, uploaded as an artifact.
struct MessageAttachment {
  std::string artifactId{};
  std::string contentType{};
  std::int64_t size = 0;
  std::optional<std::int64_t> width{};
  std::optional<std::int64_t> height{};

  bool operator==(const MessageAttachment &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static MessageAttachment fromJSON(const JSONReader &in);
};

// A file on this computer that a message refers to.
struct MessageFileRef {
  std::string path{};
  std::string name{};
  std::string contentType{};
  std::int64_t size = 0;
  std::optional<std::string> artifactId{};

  bool operator==(const MessageFileRef &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static MessageFileRef fromJSON(const JSONReader &in);
};

// One transcript item.
struct Message {
  enum class Role { user, agent, tool };

  std::string id{};
  Role role = Role::user;
  std::string text{};
  std::string createdAt{};
  std::optional<std::vector<MessageAttachment>> attachments{};
  std::optional<std::vector<MessageFileRef>> files{};

  bool operator==(const Message &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static Message fromJSON(const JSONReader &in);
};

template <> struct WireEnumTable<Message::Role> {
  static constexpr std::string_view name = "Message.Role";
  static constexpr std::array<std::pair<Message::Role, std::string_view>, 3> cases{{
      {Message::Role::user, "user"},
      {Message::Role::agent, "agent"},
      {Message::Role::tool, "tool"},
  }};
};

// One page of a task's transcript, oldest item first. The limits bind producers; reading a
// page does not check them.
struct TaskMessages {
  // User and agent items on one page; a page request's limit is clamped to 1...40.
  static constexpr std::size_t maxMessages = 40;
  static constexpr std::size_t maxToolMessages = 160;
  static constexpr std::size_t maxEntries = maxMessages + maxToolMessages;
  static constexpr std::size_t maxAttachmentsPerMessage = 4;

  std::string taskId{};
  std::string agentId{};
  std::vector<Message> messages{};
  // The transcript holds an older user or agent item than those on the page.
  bool hasMore = false;
  std::string fetchedAt{};

  bool operator==(const TaskMessages &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static TaskMessages fromJSON(const JSONReader &in);
};

} // namespace kestro
