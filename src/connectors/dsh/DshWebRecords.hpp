/*
 * Defines the decoded records as plain values, most of them a std::variant with one struct per
 * case. The frame types stand on the outside and hold the session, waterfall and question records.
 * A frame decoder always produces a frame, while a record decoder with a required id returns an
 * optional, so a caller of the latter has to test the result. The defaulted comparisons go member
 * by member, and two variants are equal only if they hold the same case.
 */
#pragma once

// The records of the harness's web service: a session list item, the frames of its `$events`
// stream (session list changes, approval and question requests, cancellations) and the frames of
// a `session/follow` stream. Decoders never throw; unknown input gives the `Other` case.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "connectors/dsh/DshSessionRecords.hpp"

namespace kestro::dsh {

// One entry of the session list. Apart from the id, a field that was not received keeps its
// default: false for the two flags, nullopt for the optionals.
struct DshWebSessionSummary {
  std::string sessionId;
  std::optional<WallTime> updatedAt{};
  bool running = false;
  bool blank = false;
  std::optional<std::string> cwd{};
  std::optional<std::string> parentSessionId{};
  std::optional<std::string> origin{};
  std::optional<std::string> title{};
  // Read from the projections object that also contains the title's values, not from the top level
  // of the entry.
  std::optional<std::int64_t> asOfSeq{};

  static std::optional<DshWebSessionSummary> fromJSON(const JSONValue &json);
  // Only the origin counts; a parent id alone does not make a subagent.
  bool isSubagent() const { return origin == "subagent"; }

  bool operator==(const DshWebSessionSummary &) const = default;
};

// One change to the session list. `Added` carries a full summary; the other known cases carry the
// session id and at most one detail.
struct DshSessionEmit {
  struct Added {
    DshWebSessionSummary summary;
    bool operator==(const Added &) const = default;
  };
  struct Removed {
    std::string sessionId;
    bool operator==(const Removed &) const = default;
  };
  struct Status {
    std::string sessionId;
    bool running = false;
    bool operator==(const Status &) const = default;
  };
  struct Activity {
    std::string sessionId;
    // May be empty: the activity is still reported when no time could be read for it.
    std::optional<WallTime> at;
    bool operator==(const Activity &) const = default;
  };
  struct Error {
    std::string sessionId;
    // Empty when the event's second argument is missing or not a string; the error itself is still
    // reported.
    std::optional<std::string> message;
    bool operator==(const Error &) const = default;
  };
  struct Other {
    // The event name as received, kept for unknown events and for known ones whose arguments did
    // not fit.
    std::string event;
    bool operator==(const Other &) const = default;
  };

  std::variant<Added, Removed, Status, Activity, Error, Other> value;

  // From an emit frame's event name and its positional arguments.
  static DshSessionEmit make(const std::string &event, const JSONValue::Array &args);
  bool operator==(const DshSessionEmit &) const = default;
};

struct DshQuestion {
  std::string id;
  std::string question;
  std::optional<std::string> header{};
  std::optional<std::string> detail{};
  // The labels alone, in the order received; entries without one are absent.
  std::vector<std::string> options{};
  bool multiSelect = false;

  static std::optional<DshQuestion> fromJSON(const JSONValue &json);
  bool operator==(const DshQuestion &) const = default;
};

// A request that arrives on the events stream, with its own event id and the session it belongs
// to. Both ids are non-empty in a decoded value; the `request` variant says what is asked.
struct DshWaterfall {
  struct Approval {
    std::optional<std::string> toolName;
    std::optional<std::string> callId;
    std::optional<std::string> reason;
    bool operator==(const Approval &) const = default;
  };
  struct Questions {
    // Can be empty, either because no list came or because no element had an id.
    std::vector<DshQuestion> questions;
    bool operator==(const Questions &) const = default;
  };
  struct Other {
    std::string event;
    bool operator==(const Other &) const = default;
  };
  using Request = std::variant<Approval, Questions, Other>;

  std::string eventId;
  // The harness names the session in the frame's "agentId".
  std::string sessionId;
  Request request;

  static std::optional<DshWaterfall> fromJSON(const JSONValue &json);
  bool operator==(const DshWaterfall &) const = default;
};

struct DshEventsFrame {
  struct Ready {
    std::string clientId;
    std::optional<std::string> home;
    bool operator==(const Ready &) const = default;
  };
  struct Cancel {
    std::string eventId;
    bool operator==(const Cancel &) const = default;
  };
  struct Other {
    std::string type;
    bool operator==(const Other &) const = default;
  };

  // DshSessionEmit and this struct each have an `Other`: the inner one holds an event name, the
  // outer one a frame type. Code that handles unknown input has to look at both.
  std::variant<Ready, DshSessionEmit, DshWaterfall, Cancel, Other> value;

  static DshEventsFrame fromJSON(const JSONValue &json);
  bool operator==(const DshEventsFrame &) const = default;
};

struct DshFollowFrame {
  struct Snapshot {
    std::optional<DshSessionHeader> header;
    // Stays empty when the snapshot gives no integer, so an absent cursor is not confused with 0.
    std::optional<std::int64_t> cursor;
    std::vector<DshSessionEvent> events;
    bool hasMore = false;
    bool operator==(const Snapshot &) const = default;
  };
  struct Other {
    std::string type;
    bool operator==(const Other &) const = default;
  };

  // A snapshot frame yields a Snapshot even if its header and records are missing; an event frame
  // that does not decode becomes `Other` with the type "event".
  std::variant<Snapshot, DshSessionEvent, Other> value;

  static DshFollowFrame fromJSON(const JSONValue &json);
  bool operator==(const DshFollowFrame &) const = default;
};

} // namespace kestro::dsh
