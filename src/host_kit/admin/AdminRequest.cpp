/*
 * Translates admin requests to and from their one-member JSON form. The position of a case in the
 * payload variant links the two sides: writing uses it to pick the member name, and reading finds
 * the name's position and builds the alternative that stands there. The name list and the variant
 * must therefore keep the same order. A new case with fields needs a branch in both the writing
 * and the reading function.
 */
#include "host_kit/admin/AdminRequest.hpp"

#include <optional>
#include <type_traits>

namespace kestro {

namespace {

// Finds the position of T among the alternatives at compile time; the pointer argument serves only
// to deduce them. For `RemovePhone` the fourth entry of `matches` is true, so the result is 3. A
// type that is not an alternative gives the number of alternatives, which is no valid index.
template <typename T, typename... Alternatives>
constexpr std::size_t indexIn(const std::variant<Alternatives...> *) {
  constexpr bool matches[] = {std::is_same_v<T, Alternatives>...};
  for (std::size_t i = 0; i < sizeof...(Alternatives); ++i) {
    if (matches[i]) {
      return i;
    }
  }
  return sizeof...(Alternatives);
}

template <typename T> constexpr std::size_t indexOf() {
  return indexIn<T>(static_cast<const AdminRequest::Payload *>(nullptr));
}

// Compares only the counts. Two swapped names would still compile and would send one case under
// the name of another.
static_assert(AdminRequest::caseNames.size() == std::variant_size_v<AdminRequest::Payload>);
// Pins the last case, because `readPayload` reaches it through `default` and not through a label
// of its own.
static_assert(indexOf<AdminRequest::EndTerminals>() == 13);

Json payloadJSON(const AdminRequest::Payload &payload) {
  return std::visit(
      [](const auto &value) -> Json {
        using T = std::decay_t<decltype(value)>;
        JSONObjectWriter writer;
        // Cases without a branch leave the writer empty and are sent as `{}`. A new case with
        // fields but no branch would compile and silently lose them.
        if constexpr (std::is_same_v<T, AdminRequest::RemovePhone>) {
          writer.set("id", value.id);
        } else if constexpr (std::is_same_v<T, AdminRequest::SetConnector>) {
          writer.set("kind", value.kind).set("enabled", value.enabled);
        } else if constexpr (std::is_same_v<T, AdminRequest::UpdateSettings>) {
          writer.set("update", value.update);
        } else if constexpr (std::is_same_v<T, AdminRequest::ResumeCommand>) {
          writer.set("taskId", value.taskId);
        } else if constexpr (std::is_same_v<T, AdminRequest::SetRelay>) {
          writer.set("url", value.url).set("unpair", value.unpair);
        }
        return writer.take();
      },
      payload);
}

AdminRequest::Payload readPayload(std::size_t index, const JSONReader &in) {
  // The payload is an object also for the cases without one.
  in.object();
  switch (index) {
  case indexOf<AdminRequest::Status>():
    return AdminRequest::Status{};
  case indexOf<AdminRequest::Pair>():
    return AdminRequest::Pair{};
  case indexOf<AdminRequest::Phones>():
    return AdminRequest::Phones{};
  case indexOf<AdminRequest::RemovePhone>():
    return AdminRequest::RemovePhone{in.required<std::string>("id")};
  case indexOf<AdminRequest::Unpair>():
    return AdminRequest::Unpair{};
  case indexOf<AdminRequest::SetConnector>(): {
    AdminRequest::SetConnector value;
    value.kind = in.required<std::string>("kind");
    value.enabled = in.required<bool>("enabled");
    return value;
  }
  case indexOf<AdminRequest::Shutdown>():
    return AdminRequest::Shutdown{};
  case indexOf<AdminRequest::Settings>():
    return AdminRequest::Settings{};
  case indexOf<AdminRequest::UpdateSettings>():
    return AdminRequest::UpdateSettings{in.required<SettingsUpdate>("update")};
  case indexOf<AdminRequest::PhoneTasks>():
    return AdminRequest::PhoneTasks{};
  case indexOf<AdminRequest::ResumeCommand>():
    return AdminRequest::ResumeCommand{in.required<std::string>("taskId")};
  case indexOf<AdminRequest::RedetectAgents>():
    return AdminRequest::RedetectAgents{};
  case indexOf<AdminRequest::SetRelay>(): {
    AdminRequest::SetRelay value;
    value.url = in.required<std::string>("url");
    value.unpair = in.required<bool>("unpair");
    return value;
  }
  default:
    // Stands for index 13 alone: 0 to 12 have labels above, and `fromJSON` passes only positions
    // found in `caseNames`. A case added to the variant without a label would be read as this one.
    return AdminRequest::EndTerminals{};
  }
}

} // namespace

Json AdminRequest::toJSON() const {
  Json object = Json::object();
  object[std::string(caseName())] = payloadJSON(payload);
  return object;
}

// Counts only members whose key is a case name and ignores the others: `{"status":{},"x":1}` reads
// as `status`, while `{}` and `{"status":{},"pair":{}}` both fail.
AdminRequest AdminRequest::fromJSON(const JSONReader &in) {
  std::optional<std::size_t> found;
  const Json *value = nullptr;
  bool tooMany = false;
  for (const auto &[key, member] : in.object()) {
    for (std::size_t i = 0; i < caseNames.size(); ++i) {
      if (key == caseNames[i]) {
        tooMany = tooMany || found.has_value();
        found = i;
        value = &member;
      }
    }
  }
  if (!found || tooMany) {
    in.failHere(DecodingError::Kind::typeMismatch, std::string(keyCountMessage));
  }
  return AdminRequest(readPayload(*found, in.child(std::string(caseNames[*found]), *value)));
}

std::string AdminRequest::encodeLine() const { return ProtocolJSON::encode(toJSON()); }

AdminRequest AdminRequest::decodeLine(std::string_view line) {
  return ProtocolJSON::decode<AdminRequest>(line);
}

} // namespace kestro
