/*
 * Builds, writes and reads events, keeping the kind and its payload in step. Two parallel tables,
 * one of member pointers and one of JSON keys, are walked by forEachEventPayload, and hashing,
 * writing and reading all go through that walk. The position in the tables doubles as the numeric
 * value of the kind, so the enum, both tables and the wire names must change together.
 */
#include "protocol/records/Event.hpp"

#include <tuple>

namespace kestro {

namespace {

// The payload members and their keys in the order of `Event::Kind`.
constexpr auto eventPayloadMembers =
    std::make_tuple(&Event::snapshot, &Event::task, &Event::taskId, &Event::commandResult,
                    &Event::notify, &Event::taskMessages);
// The keys name the payload members, not the kinds: a taskUpdated event stores its record under
// "task".
constexpr std::array<std::string_view, 6> eventPayloadKeys{
    "snapshot", "task", "taskId", "commandResult", "notify", "taskMessages"};

// Catches a kind added without a payload member, but compares counts only; the order has to be
// kept by hand.
static_assert(std::tuple_size_v<decltype(eventPayloadMembers)> ==
              WireEnumTable<Event::Kind>::cases.size());

// Calls f(member, kind, key) for every payload, in field order.
template <typename F> void forEachEventPayload(F &&f) {
  std::apply(
      [&](auto... members) {
        // The comma fold runs left to right, so the index follows the tuple: commandResult is
        // visited fourth with i = 3, which casts to Kind::commandResult.
        std::size_t index = 0;
        (
            [&] {
              const std::size_t i = index++;
              f(members, static_cast<Event::Kind>(i), std::string(eventPayloadKeys[i]));
            }(),
            ...);
      },
      eventPayloadMembers);
}

} // namespace

Event Event::makeSnapshot(Snapshot snapshot) {
  // Sets the kind alone; every payload stays empty until the next line fills the matching one.
  Event event{Kind::snapshot};
  event.snapshot = std::move(snapshot);
  return event;
}

Event Event::makeTaskUpdated(TaskRecord task) {
  Event event{Kind::taskUpdated};
  event.task = std::move(task);
  return event;
}

Event Event::makeTaskRemoved(std::string taskId) {
  Event event{Kind::taskRemoved};
  event.taskId = std::move(taskId);
  return event;
}

Event Event::makeCommandResult(CommandResult result) {
  Event event{Kind::commandResult};
  event.commandResult = std::move(result);
  return event;
}

Event Event::makeNotify(Notify notify) {
  Event event{Kind::notify};
  event.notify = std::move(notify);
  return event;
}

Event Event::makeTaskMessages(TaskMessages page) {
  Event event{Kind::taskMessages};
  event.taskMessages = std::move(page);
  return event;
}

std::string Event::missingPayloadMessage(Kind kind) {
  return "payload for kind " + std::string(toWire(kind)) + " is missing";
}

// Looks only at the payload that belongs to the kind; other payloads that happen to be set do not
// count.
bool Event::hasPayloadForKind() const {
  bool present = false;
  forEachEventPayload([&](auto member, Kind payloadKind, const std::string &) {
    if (payloadKind == kind) {
      present = (this->*member).has_value();
    }
  });
  return present;
}

std::size_t Event::hashValue() const {
  WireHasher hasher;
  hasher.add(kind);
  // Hashes all payloads, empty ones and those the kind does not use included, in line with the
  // memberwise equality.
  forEachEventPayload([&](auto member, Kind, const std::string &) { hasher.add(this->*member); });
  return hasher.value();
}

Json Event::toJSON() const {
  // Checked before anything is written, so no object with a kind but no payload is ever produced.
  if (!hasPayloadForKind()) {
    throw EncodingError({}, missingPayloadMessage(kind), *this);
  }
  JSONObjectWriter out;
  out.set("kind", kind);
  forEachEventPayload([&](auto member, Kind payloadKind, const std::string &key) {
    if (payloadKind == kind) {
      out.set(key, this->*member);
    }
  });
  return out.take();
}

Event Event::fromJSON(const JSONReader &in) {
  Event event;
  event.kind = in.required<Kind>("kind");
  // Every present payload must be valid, also one that the kind does not use.
  forEachEventPayload([&](auto member, Kind, const std::string &key) {
    using Payload = typename std::remove_reference_t<decltype(event.*member)>::value_type;
    // The payload type is taken from the member's own optional, so one generic lambda reads all
    // six. An absent key leaves the member empty, and the kind check comes after the loop.
    event.*member = in.optional<Payload>(key);
  });
  if (!event.hasPayloadForKind()) {
    in.fail("kind", missingPayloadMessage(event.kind));
  }
  // Copies over just the payload of the kind, so extra payloads in the input are validated and
  // then dropped. The result therefore equals one made by the matching factory.
  Event result{event.kind};
  forEachEventPayload([&](auto member, Kind payloadKind, const std::string &) {
    if (payloadKind == result.kind) {
      result.*member = std::move(event.*member);
    }
  });
  return result;
}

} // namespace kestro
