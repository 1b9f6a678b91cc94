/*
 * Gives GoogleTest a PrintTo overload, found by argument-dependent lookup because it sits in the
 * event's own namespace, so a failed comparison names the event's kind and main fields. It visits
 * the event's variant, so a kind added there needs an overload here too.
 */
#pragma once

// Events as readable text in test failure messages.

#include <chrono>
#include <ostream>
#include <string>

#include "connectors/codex/CodexAppServerEvent.hpp"

namespace kestro::codex {

// Readable events in failure messages.
inline void PrintTo(const CodexAppServerEvent &event, std::ostream *out) {
  struct Visitor {
    std::ostream &out;
    void operator()(const CodexAppServerEvent::Started &e) {
      out << "started(" << e.generation << ")";
    }
    void operator()(const CodexAppServerEvent::Ready &e) { out << "ready(" << e.generation << ")"; }
    void operator()(const CodexAppServerEvent::Notification &e) {
      out << "notification(" << e.notification.method() << ")";
    }
    void operator()(const CodexAppServerEvent::ServerRequest &e) {
      out << "serverRequest(" << e.request.method << " " << e.request.key() << ")";
    }
    // A missing reason prints as "-" and a restart delay in seconds: status 137 with a 3s delay
    // reads "exited(137, -, 3.000000)".
    void operator()(const CodexAppServerEvent::Exited &e) {
      out << "exited(" << e.exit.status << ", " << e.exit.reason.value_or("-") << ", "
          << (e.restartingIn
                  ? std::to_string(std::chrono::duration<double>(*e.restartingIn).count())
                  : std::string("no restart"))
          << ")";
    }
    // Prints just the count, so two events with different threads but equally many look alike.
    void operator()(const CodexAppServerEvent::ResumingAfterRestart &e) {
      out << "resumingAfterRestart(" << e.threadIds.size() << ")";
    }
  };
  std::visit(Visitor{*out}, event.value);
}

} // namespace kestro::codex
