/*
 * Pins the wire form of the frames exchanged through the relay and how each one fails. Every frame
 * carries a type that must match exactly, so the frame types cannot be read as one another.
 * Literal texts check both directions, and failures are compared by kind, coding path and message,
 * because those tell the reader of a log which key was wrong. The client frame gets the closest
 * look, since its type decides which of two payloads counts.
 */
#include <gtest/gtest.h>

#include "protocol/codec/DecodingError.hpp"
#include "protocol/relay/RelayFrame.hpp"

namespace kestro {
namespace {

template <typename T> DecodingError decodeFailure(std::string_view text) {
  try {
    ProtocolJSON::decode<T>(text);
  } catch (const DecodingError &error) {
    return error;
  }
  ADD_FAILURE() << "decoded: " << text;
  return DecodingError(DecodingError::Kind::keyNotFound, {}, "");
}

const std::string commandText =
    R"({"type":"command","command":{"id":"c1","agentId":"a","createdAt":"2024-05-01T09:30:00Z","sealed":"AQ"}})";
const std::string helloText = R"({"type":"hello","pairId":"p1"})";

TEST(RelayFrame, ReadyFrame) {
  EXPECT_EQ(ProtocolJSON::encode(AgentReadyFrame{}), R"({"type":"ready"})");
  // The fixed fallback text must stay equal in meaning to a ready frame without a minimum version.
  EXPECT_EQ(ProtocolJSON::decode<AgentReadyFrame>(AgentReadyFrame::fallbackText),
            AgentReadyFrame{});
  EXPECT_EQ(ProtocolJSON::decode<AgentReadyFrame>(R"({"type":"ready","minClientProtocol":null})"),
            AgentReadyFrame{});
  AgentReadyFrame withMinimum{AgentReadyFrame::FrameType::ready, "3.5"};
  EXPECT_EQ(ProtocolJSON::encode(withMinimum), R"({"minClientProtocol":"3.5","type":"ready"})");
  EXPECT_EQ(ProtocolJSON::decode<AgentReadyFrame>(ProtocolJSON::encode(withMinimum)), withMinimum);

  // The minimum has to pass the strict version form, not just the lenient comparison. The error
  // names the key and repeats the refused text, including the trailing space of "3.5 ".
  for (std::string bad : {"3", "3.5.1.2", "3.x", "3.5 "}) {
    auto error = decodeFailure<AgentReadyFrame>(
        ProtocolJSON::encode(Json{{"type", "ready"}, {"minClientProtocol", bad}}));
    EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(error.message(), "not a protocol version: " + bad);
    EXPECT_EQ(codingPathText(error.codingPath()), "minClientProtocol");
  }
  // The type is required and its case counts.
  decodeFailure<AgentReadyFrame>(R"({"type":"Ready"})");
  decodeFailure<AgentReadyFrame>(R"({})");
}

TEST(RelayFrame, HelloFrame) {
  EXPECT_EQ(ProtocolJSON::decode<RelayHelloFrame>(helloText),
            (RelayHelloFrame{RelayHelloFrame::FrameType::hello, "p1", std::nullopt}));
  EXPECT_EQ(ProtocolJSON::decode<RelayHelloFrame>(
                R"({"type":"hello","pairId":"p1","keyEnvelope":null,"extra":1})"),
            (RelayHelloFrame{RelayHelloFrame::FrameType::hello, "p1", std::nullopt}));
  RelayHelloFrame withEnvelope{RelayHelloFrame::FrameType::hello, "p1",
                               KeyEnvelope{"E", Sealed{"S"}}};
  EXPECT_EQ(ProtocolJSON::encode(withEnvelope),
            R"({"keyEnvelope":{"epk":"E","sealed":"S"},"pairId":"p1","type":"hello"})");
  EXPECT_EQ(ProtocolJSON::decode<RelayHelloFrame>(ProtocolJSON::encode(withEnvelope)),
            withEnvelope);
  EXPECT_EQ(decodeFailure<RelayHelloFrame>(R"({"type":"hello"})").kind(),
            DecodingError::Kind::keyNotFound);
  // The envelope is optional as a whole, but once present it must be complete: one without its
  // sealed part fails the frame rather than being read as absent.
  decodeFailure<RelayHelloFrame>(R"({"type":"hello","pairId":"p","keyEnvelope":{"epk":"E"}})");
}

TEST(RelayFrame, CommandAndHelloFramesDoNotReadAsEachOther) {
  auto command = ProtocolJSON::decode<RelayFrame>(commandText);
  EXPECT_EQ(command.command.id, "c1");
  EXPECT_EQ(command.command.sealed.text, "AQ");
  decodeFailure<RelayHelloFrame>(commandText);
  decodeFailure<RelayFrame>(helloText);
  std::string capitalised = commandText;
  // The first "command" in the text is the value of type, so only that is capitalised; the key of
  // the payload stays as it was.
  capitalised.replace(capitalised.find("command"), 7, "Command");
  decodeFailure<RelayFrame>(capitalised);
}

TEST(RelayFrame, AckAndEventFrames) {
  RelayAckFrame ack{RelayAckFrame::FrameType::ack, {"c1"}};
  EXPECT_EQ(ProtocolJSON::encode(ack), R"({"commandIds":["c1"],"type":"ack"})");
  EXPECT_EQ(ProtocolJSON::decode<RelayAckFrame>(R"({"type":"ack","commandIds":[]})").commandIds,
            std::vector<std::string>{});

  AgentFrame event{AgentFrame::FrameType::event,
                   SealedEvent{Event::Kind::taskRemoved, {}, {}, std::string("t1")}};
  EXPECT_EQ(ProtocolJSON::encode(event),
            R"({"event":{"kind":"taskRemoved","taskId":"t1"},"type":"event"})");
  EXPECT_EQ(ProtocolJSON::decode<AgentFrame>(ProtocolJSON::encode(event)), event);
  // An event without the payload of its kind cannot be written.
  // The failure names where the event sits and carries the event itself.
  AgentFrame broken{AgentFrame::FrameType::event, SealedEvent{Event::Kind::taskRemoved}};
  // The writer must throw here rather than send an event its reader would refuse.
  try {
    ProtocolJSON::encode(broken);
    ADD_FAILURE() << "encoded";
  } catch (const EncodingError &error) {
    EXPECT_EQ(codingPathText(error.codingPath()), "event");
    EXPECT_EQ(error.message(), "payload for kind taskRemoved is missing");
    // The pointer form of any_cast gives null for another type instead of throwing, so the check
    // below can report it. The error holds the event, not the frame around it.
    const auto *value = std::any_cast<SealedEvent>(&error.value());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, broken.event);
  }
}

// The type selects the payload on both sides: a frame holding both writes one, and a text holding
// both reads back as one.
TEST(RelayFrame, ClientFrameWritesOnlyThePayloadOfItsType) {
  SealedSnapshot snapshot;
  // Differs from the frame numbers 3, 7 and 9 used below, so a mix-up between the snapshot's seq
  // and the frame's would show.
  snapshot.seq = 4;
  snapshot.generatedAt = "2024-05-01T09:30:00Z";
  const std::string snapshotJSON = ProtocolJSON::encode(snapshot);

  EXPECT_EQ(ProtocolJSON::encode(ClientFrame::changedTo(7)), R"({"seq":7,"type":"changed"})");
  EXPECT_EQ(ProtocolJSON::encode(ClientFrame::makeSnapshot(snapshot)),
            R"({"snapshot":)" + snapshotJSON + R"(,"type":"snapshot"})");
  ClientFrame both{ClientFrame::FrameType::changed, snapshot, 9};
  EXPECT_EQ(ProtocolJSON::encode(both), R"({"seq":9,"type":"changed"})");

  // Unlike an event without its payload, this frame can be written: seq becomes null. The reader
  // then refuses it, so the fault surfaces on the receiving side.
  ClientFrame empty{ClientFrame::FrameType::changed, std::nullopt, std::nullopt};
  EXPECT_EQ(ProtocolJSON::encode(empty), R"({"seq":null,"type":"changed"})");
  EXPECT_EQ(decodeFailure<ClientFrame>(ProtocolJSON::encode(empty)).message(),
            "payload for type changed is missing");

  EXPECT_EQ(ProtocolJSON::decode<ClientFrame>(ProtocolJSON::encode(ClientFrame::changedTo(7))),
            ClientFrame::changedTo(7));
  EXPECT_EQ(ProtocolJSON::decode<ClientFrame>(R"({"type":"snapshot","seq":3,"snapshot":)" +
                                              snapshotJSON + "}"),
            ClientFrame::makeSnapshot(snapshot));
  EXPECT_EQ(ProtocolJSON::decode<ClientFrame>(R"({"type":"changed","seq":3,"snapshot":)" +
                                              snapshotJSON + "}"),
            ClientFrame::changedTo(3));
}

// An absent payload and a null one give the same error, and the path names the key that was
// expected for the type, not the type itself.
TEST(RelayFrame, ClientFrameReadingErrors) {
  struct Case {
    std::string text;
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {R"({"type":"snapshot","seq":3})", "snapshot", "payload for type snapshot is missing"},
      {R"({"type":"snapshot","snapshot":null})", "snapshot",
       "payload for type snapshot is missing"},
      {R"({"type":"changed"})", "seq", "payload for type changed is missing"},
      {R"({"type":"changed","seq":null})", "seq", "payload for type changed is missing"},
  };
  for (const auto &c : cases) {
    auto error = decodeFailure<ClientFrame>(c.text);
    EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted) << c.text;
    EXPECT_EQ(codingPathText(error.codingPath()), c.path) << c.text;
    EXPECT_EQ(error.message(), c.message) << c.text;
  }
  // A snapshot that does not decode fails even when the type would drop it.
  auto error = decodeFailure<ClientFrame>(R"({"type":"changed","seq":3,"snapshot":{"seq":1}})");
  EXPECT_NE(error.message(), "payload for type changed is missing");
  // rfind with position 0 tests for a prefix: the path must begin inside the snapshot, wherever
  // below it the missing key is reported.
  EXPECT_EQ(codingPathText(error.codingPath()).rfind("snapshot", 0), 0u);
  // Fractions are not rounded to a sequence number, and an unknown type is an error even with a
  // usable seq.
  decodeFailure<ClientFrame>(R"({"type":"changed","seq":2.5})");
  decodeFailure<ClientFrame>(R"({"type":"other","seq":2})");
}

} // namespace
} // namespace kestro
