#pragma once

// Where a Claude session's title came from, lowest rank first: a later source replaces a title
// only when it ranks at least as high (compare with <).

namespace kestro {

enum class ClaudeTitleSource {
  // The folder name given when the record was made, or a fixed text.
  placeholder,
  // The session's first prompt.
  prompt,
  // A title Claude Code generated and recorded in the transcript.
  generated,
  // A name the user gave the session, recorded in the transcript.
  named
};

} // namespace kestro
