/*
 * Turns a wire method and its JSON params into one variant case, then answers questions about that
 * case. `make` picks a branch by exact method text, checks the members that branch cannot do
 * without, and moves copied strings into the result, using the item and file-change decoders where
 * needed. A missing essential member sends the message to `Other`; a lesser one becomes empty
 * text, a default or no value. `method`, `threadId` and `statusTransition` read only the stored
 * variant, so their order does not matter.
 */
#include "connectors/codex/CodexNotification.hpp"

#include <type_traits>

#include "connectors/codex/CodexTexts.hpp"

namespace kestro::codex {

namespace {

// Treats an absent member and one of another type alike, so a lookup result can be passed in
// untested.
std::optional<std::string> stringAt(const JSONValue *value) {
  if (value != nullptr) {
    if (const std::string *text = value->stringValue()) {
      return *text;
    }
  }
  return std::nullopt;
}

// The text of a turn's error: itself when a string, else its string `message`.
std::optional<std::string> errorText(const JSONValue *error) {
  if (error == nullptr || error->isNull()) {
    return std::nullopt;
  }
  if (const std::string *text = error->stringValue()) {
    return *text;
  }
  return stringAt((*error)["message"]);
}

// The kind of a turn's error (its `codexErrorInfo`): a string as it stands, or the name of the
// one member of an object that carries the kind with its details.
std::optional<std::string> errorKind(const JSONValue *error) {
  const JSONValue *info = error != nullptr ? (*error)["codexErrorInfo"] : nullptr;
  if (info == nullptr || info->isNull()) {
    return std::nullopt;
  }
  if (const std::string *text = info->stringValue()) {
    return *text;
  }
  // Only a single-member object names its kind: {"a": {"status": 502}} gives "a", while two
  // members leave no way to tell which one is the kind and give nothing.
  if (const JSONValue::Object *object = info->objectValue(); object && object->size() == 1) {
    return object->begin()->first;
  }
  return std::nullopt;
}

} // namespace

std::optional<CodexFileChange> CodexFileChange::fromJSON(const JSONValue &value) {
  auto path = stringAt(value["path"]);
  if (!path) {
    return std::nullopt;
  }
  const JSONValue *kind = value["kind"];
  std::optional<std::string> kindText = stringAt(kind);
  if (!kindText && kind != nullptr) {
    kindText = stringAt((*kind)["type"]);
  }
  return CodexFileChange{std::move(*path), kindText.value_or("update"),
                         stringAt(value["diff"]).value_or("")};
}

std::optional<CodexItem> CodexItem::fromJSON(const JSONValue &value) {
  auto id = stringAt(value["id"]);
  auto type = stringAt(value["type"]);
  if (!id || !type) {
    return std::nullopt;
  }
  // Aggregate initialisation goes by position, so these values must keep the member order of
  // `CodexItem`. The empty braces are `changes`, filled below, and the last value copies the whole
  // item into `raw`.
  CodexItem item{
      std::move(*id), std::move(*type), stringAt(value["text"]), stringAt(value["command"]), {},
      value};
  if (const JSONValue *changes = value["changes"]; changes && changes->arrayValue()) {
    for (const JSONValue &element : *changes->arrayValue()) {
      // An element that cannot be decoded is skipped without rejecting the item: three elements of
      // which one has no `path` leave two changes.
      if (auto change = CodexFileChange::fromJSON(element)) {
        item.changes.push_back(std::move(*change));
      }
    }
  }
  return item;
}

CodexNotification CodexNotification::make(std::string_view method, const JSONValue &params) {
  auto member = [&](std::string_view key) { return stringAt(params[key]); };
  // Built before any branch so that each early exit can hand back the unchanged method and params.
  // The strings taken later are copies, so moving them does not disturb it.
  Other other{std::string(method), params};

  if (method == "thread/started") {
    auto threadId = stringAt(params.path("thread", "id"));
    if (!threadId) {
      return {other};
    }
    // The id was found through `thread`, so this pointer cannot be null here.
    const JSONValue *thread = params["thread"];
    return {ThreadStarted{std::move(*threadId), *thread}};
  }
  if (method == "thread/status/changed") {
    auto threadId = member("threadId");
    if (!threadId) {
      return {other};
    }
    // Only the thread id is essential. Without a status type the text is empty, the state is
    // `unknown`, and `statusTransition` then reports no change.
    CodexThreadStatus status(stringAt(params.path("status", "type")).value_or(""));
    return {ThreadStatusChanged{std::move(*threadId), std::move(status)}};
  }
  if (method == "turn/started") {
    auto threadId = member("threadId");
    if (!threadId) {
      return {other};
    }
    return {TurnStarted{std::move(*threadId), stringAt(params.path("turn", "id")).value_or("")}};
  }
  if (method == "turn/completed") {
    auto threadId = member("threadId");
    if (!threadId) {
      return {other};
    }
    const JSONValue *turn = params["turn"];
    // A completion without a `turn` still counts as one for its thread, but its unknown status
    // moves no task. This exit also keeps the lookups below from dereferencing null.
    if (turn == nullptr) {
      return {TurnCompleted{std::move(*threadId), "", CodexTurnStatus(std::string()), std::nullopt,
                            std::nullopt}};
    }
    const JSONValue *error = (*turn)["error"];
    return {TurnCompleted{std::move(*threadId), stringAt((*turn)["id"]).value_or(""),
                          CodexTurnStatus(stringAt((*turn)["status"]).value_or("")),
                          errorText(error), errorKind(error)}};
  }
  if (method == "item/agentMessage/delta") {
    auto threadId = member("threadId");
    auto delta = member("delta");
    if (!threadId || !delta) {
      return {other};
    }
    return {
        AgentMessageDelta{std::move(*threadId), member("itemId").value_or(""), std::move(*delta)}};
  }
  if (method == "item/started" || method == "item/completed") {
    auto threadId = member("threadId");
    const JSONValue *itemValue = params["item"];
    std::optional<CodexItem> item =
        itemValue != nullptr ? CodexItem::fromJSON(*itemValue) : std::nullopt;
    // An item without a string `id` or `type` rejects the whole message, while a missing `turnId`
    // simply stays without a value.
    if (!threadId || !item) {
      return {other};
    }
    if (method == "item/started") {
      return {ItemStarted{std::move(*threadId), member("turnId"), std::move(*item)}};
    }
    return {ItemCompleted{std::move(*threadId), member("turnId"), std::move(*item)}};
  }
  if (method == "error") {
    // The app-server puts the text inside its `error` object; a flat `message` comes first.
    auto message = member("message");
    if (!message) {
      message = stringAt(params.path("error", "message"));
    }
    return {ServerError{message.value_or(std::string(texts::serverErrorDefault))}};
  }
  return {other};
}

// Mirrors the texts compared in `make`, so a new case needs both. An `Other` may return a known
// name, for example "turn/started" received without a thread id, so the result does not prove
// which case is stored.
std::string CodexNotification::method() const {
  struct Visitor {
    std::string operator()(const ThreadStarted &) const { return "thread/started"; }
    std::string operator()(const ThreadStatusChanged &) const { return "thread/status/changed"; }
    std::string operator()(const TurnStarted &) const { return "turn/started"; }
    std::string operator()(const TurnCompleted &) const { return "turn/completed"; }
    std::string operator()(const AgentMessageDelta &) const { return "item/agentMessage/delta"; }
    std::string operator()(const ItemStarted &) const { return "item/started"; }
    std::string operator()(const ItemCompleted &) const { return "item/completed"; }
    std::string operator()(const ServerError &) const { return "error"; }
    std::string operator()(const Other &other) const { return other.method; }
  };
  return std::visit(Visitor{}, value);
}

std::optional<std::string> CodexNotification::threadId() const {
  return std::visit(
      [](const auto &known) -> std::optional<std::string> {
        using Case = std::decay_t<decltype(known)>;
        // The branches must be chosen at compile time, because `ServerError` and `Other` have no
        // `threadId` member and the last branch would not compile for them.
        if constexpr (std::is_same_v<Case, ServerError>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<Case, Other>) {
          return stringAt(known.params["threadId"]);
        } else {
          return known.threadId;
        }
      },
      value);
}

std::optional<TaskStatus> CodexNotification::statusTransition() const {
  if (const auto *changed = std::get_if<ThreadStatusChanged>(&value)) {
    switch (changed->status.value()) {
    case CodexThreadState::idle:
      return TaskStatus::idle;
    case CodexThreadState::active:
      return TaskStatus::running;
    case CodexThreadState::systemError:
      return TaskStatus::failed;
    case CodexThreadState::notLoaded:
    case CodexThreadState::unknown:
      return std::nullopt;
    }
  }
  if (std::holds_alternative<TurnStarted>(value)) {
    return TaskStatus::running;
  }
  if (const auto *completed = std::get_if<TurnCompleted>(&value)) {
    // The status text decides here, not the method name: a "turn/completed" whose turn says
    // "inProgress" gives running.
    switch (completed->status.value()) {
    case CodexTurnState::inProgress:
      return TaskStatus::running;
    case CodexTurnState::completed:
      return TaskStatus::completed;
    case CodexTurnState::interrupted:
      return TaskStatus::interrupted;
    case CodexTurnState::failed:
      return TaskStatus::failed;
    case CodexTurnState::unknown:
      return std::nullopt;
    }
  }
  return std::nullopt;
}

} // namespace kestro::codex
