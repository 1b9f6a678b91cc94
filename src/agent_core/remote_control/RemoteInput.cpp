#include "agent_core/remote_control/RemoteInput.hpp"

#include "protocol/codec/RecordFields.hpp"

namespace kestro {

namespace RemoteInput {

Modifiers Modifiers::fromSpec(std::string_view) { return {}; }

std::optional<MouseButton> mouseButton(std::string_view text) {
  if (text == "left") {
    return MouseButton::left;
  }
  if (text == "right") {
    return MouseButton::right;
  }
  return std::nullopt;
}

bool isTrusted() { return false; }
bool isSecureInputEnabled() { return false; }
void move(Point) {}
void click(Point, MouseButton, int, Modifiers) {}
void drag(Point, Point, Modifiers) {}
void scroll(Point, std::int32_t, std::int32_t, Modifiers) {}
void type(std::string_view) {}
bool pressKey(std::string_view, Modifiers) { return false; }
bool activate(std::int32_t) { return false; }

} // namespace RemoteInput

namespace RemoteAccessibility {

std::optional<PressResult> pressResult(std::string_view text) {
  if (text == "pressed") {
    return PressResult::pressed;
  }
  if (text == "clicked") {
    return PressResult::clicked;
  }
  if (text == "untrusted") {
    return PressResult::untrusted;
  }
  return std::nullopt;
}

std::string_view toWire(PressResult result) {
  switch (result) {
  case PressResult::pressed:
    return "pressed";
  case PressResult::clicked:
    return "clicked";
  case PressResult::untrusted:
    return "untrusted";
  }
  return "untrusted";
}

Focus focus() { return {}; }
Window frontmostWindow() { return {}; }
PressResult press(RemoteInput::Point) { return PressResult::untrusted; }

} // namespace RemoteAccessibility

namespace RemoteAccessibility {

BOOST_DESCRIBE_STRUCT(Rect, (), (x, y, width, height))
BOOST_DESCRIBE_STRUCT(Focus, (),
                      (trusted, focused, role, subrole, title, isTextField, isSecure, secureInput,
                       frame))
BOOST_DESCRIBE_STRUCT(Element, (), (role, subrole, label, x, y, width, height))
BOOST_DESCRIBE_STRUCT(Window, (), (trusted, app, title, elements))

std::size_t Rect::hashValue() const { return RecordFields::hash(*this); }
Json Rect::toJSON() const { return RecordFields::toJSON(*this); }
Rect Rect::fromJSON(const JSONReader &in) { return RecordFields::fromJSON<Rect>(in); }

std::size_t Focus::hashValue() const { return RecordFields::hash(*this); }
Json Focus::toJSON() const { return RecordFields::toJSON(*this); }
Focus Focus::fromJSON(const JSONReader &in) { return RecordFields::fromJSON<Focus>(in); }

std::size_t Element::hashValue() const { return RecordFields::hash(*this); }
Json Element::toJSON() const { return RecordFields::toJSON(*this); }
Element Element::fromJSON(const JSONReader &in) { return RecordFields::fromJSON<Element>(in); }

std::size_t Window::hashValue() const { return RecordFields::hash(*this); }
Json Window::toJSON() const { return RecordFields::toJSON(*this); }
Window Window::fromJSON(const JSONReader &in) { return RecordFields::fromJSON<Window>(in); }

} // namespace RemoteAccessibility

} // namespace kestro
