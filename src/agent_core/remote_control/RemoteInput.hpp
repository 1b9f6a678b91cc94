#pragma once

// Pointer and keyboard input and the accessibility view of remote control. This system offers
// none of them: every action does nothing, the answers are false or untrusted, and the
// snapshots are empty. The records keep their wire forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

namespace RemoteInput {

struct Modifiers {
  static constexpr std::uint32_t command = 1;
  static constexpr std::uint32_t shift = 2;
  static constexpr std::uint32_t option = 4;
  static constexpr std::uint32_t control = 8;

  std::uint32_t rawValue = 0;

  bool contains(std::uint32_t flag) const { return (rawValue & flag) == flag; }
  // The modifiers a text names; none here.
  static Modifiers fromSpec(std::string_view spec);
  bool operator==(const Modifiers &) const = default;
};

enum class MouseButton { left, right };
// "left" and "right" exactly; anything else gives none.
std::optional<MouseButton> mouseButton(std::string_view text);

struct Point {
  double x = 0;
  double y = 0;
};

bool isTrusted();
bool isSecureInputEnabled();
void move(Point to);
void click(Point at, MouseButton button, int clicks, Modifiers modifiers);
void drag(Point from, Point to, Modifiers modifiers);
void scroll(Point at, std::int32_t deltaX, std::int32_t deltaY, Modifiers modifiers);
void type(std::string_view text);
bool pressKey(std::string_view key, Modifiers modifiers);
bool activate(std::int32_t pid);

} // namespace RemoteInput

namespace RemoteAccessibility {

enum class PressResult { pressed, clicked, untrusted };
// "pressed", "clicked" and "untrusted" exactly; anything else gives none.
std::optional<PressResult> pressResult(std::string_view text);
std::string_view toWire(PressResult result);

struct Rect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;

  bool operator==(const Rect &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static Rect fromJSON(const JSONReader &in);
};

struct Focus {
  bool trusted = false;
  bool focused = false;
  std::string role;
  std::string subrole;
  std::string title;
  bool isTextField = false;
  bool isSecure = false;
  bool secureInput = false;
  std::optional<Rect> frame;

  bool operator==(const Focus &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static Focus fromJSON(const JSONReader &in);
};

struct Element {
  std::string role;
  std::string subrole;
  std::string label;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;

  bool operator==(const Element &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static Element fromJSON(const JSONReader &in);
};

struct Window {
  bool trusted = false;
  std::string app;
  std::string title;
  std::vector<Element> elements;

  bool operator==(const Window &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static Window fromJSON(const JSONReader &in);
};

Focus focus();
Window frontmostWindow();
PressResult press(RemoteInput::Point at);

} // namespace RemoteAccessibility

} // namespace kestro
