#pragma once

// The files the phone attaches to prompts, as the host keeps them.

#include "connector_kit/dispatch/services/AttachmentReceiving.hpp"

namespace kestro {

// The files the phone attaches to prompts.
class AttachmentInboxing : public AttachmentReceiving {
public:
  // Deletes the entries last modified more than seven days ago. Blocks; any thread.
  virtual void cleanUp() = 0;
};

} // namespace kestro
