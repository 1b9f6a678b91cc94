// Random, truncated and mutated inputs for every decoder of the workspace and terminal channel.
// Each input lives in a heap buffer of exactly its size, so that the sanitizer build reports any
// read past it; a decoder may only answer with its own error types.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "protocol/sealing/PairKey.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "protocol/sealing/SealingError.hpp"
#include "protocol/workspace/TerminalCipher.hpp"
#include "protocol/workspace/TerminalSessionInfo.hpp"
#include "protocol/workspace/WorkspaceEnvelope.hpp"
#include "protocol/workspace/WorkspacePacket.hpp"
#include "protocol/workspace/WorkspaceReply.hpp"
#include "protocol/workspace/WorkspaceRequest.hpp"

namespace kestro {
namespace {

using Decoder = std::function<void(std::span<const std::uint8_t>)>;

// The result points into the given bytes and has no terminating zero, so a decoder must respect
// its length, and the view must not outlive them.
std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// Runs the decoder on a private copy; only the channel's own failures may escape.
void feed(const char *name, const Decoder &decode, const Bytes &input) {
  // An array of exactly this size is used because a vector may own spare capacity, and a read into
  // that would go unnoticed.
  auto copy = std::make_unique<std::uint8_t[]>(input.size());
  std::copy(input.begin(), input.end(), copy.get());
  // A normal return is fine too, since some inputs are valid. The four expected types are caught
  // and dropped; they come before std::exception because handlers are tried in order.
  try {
    decode(std::span<const std::uint8_t>(copy.get(), input.size()));
  } catch (const DecodingError &) {
  } catch (const WorkspaceFailure &) {
  } catch (const SealingError &) {
  } catch (const TerminalWireError &) {
  } catch (const std::exception &error) {
    ADD_FAILURE() << name << " threw " << error.what() << " for " << input.size() << " bytes";
  }
}

// The decoded value is thrown away; what matters is how the call ends.
template <typename T> Decoder jsonDecoder() {
  return [](std::span<const std::uint8_t> bytes) { ProtocolJSON::decode<T>(asText(bytes)); };
}

// Replies go through WorkspaceReply, which can also throw the WorkspaceFailure that a failure
// object in the text describes.
template <typename T> Decoder replyDecoder() {
  return [](std::span<const std::uint8_t> bytes) { WorkspaceReply::decode<T>(asText(bytes)); };
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Valid encodings to cut and mutate.
std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  // Some texts combine the members of several types, so that one seed gets far into more than one
  // decoder. The last one, for example, has from and to together with cwd, cols and rows.
  for (
      const char *text : {
          R"({"path":"/a","hidden":true,"p":"/fs/list","t":1700000000000,"c":"AAAAAAAAAAAAAAAAAAAAAQ"})",
          R"({"path":"/a","content":"aGk=","expect":{"mtimeMs":-1,"size":9223372036854775807}})",
          R"({"uploadId":"u","offset":4194304,"bytes":"AAAA","dir":"/","name":"n","size":1.0})",
          R"({"failure":{"code":"conflict","detail":"d","current":{"mtimeMs":1,"size":2}}})",
          R"({"features":["files"],"armed":true,"armedUntil":1,"displays":[{"id":1,"x":-1,"y":0,"width":1920,"height":1080}]})",
          R"({"path":"","entries":[{"name":"C:","kind":"dir","mtimeMs":0,"link":true}],"truncated":true})",
          R"({"sessions":[{"id":"x","title":"t","cwd":"/","cols":80,"rows":24,"createdAt":0,"exited":{"code":-1}}]})",
          R"({"from":"a","to":"b","on":false,"cwd":"/","cols":1,"rows":1000,"id":"i","uploadId":"u","received":5})",
      }) {
    out.push_back(bytesOf(text));
  }
  out.push_back(TerminalFrame::plaintext(TerminalMessage::resize(80, 24), 1));
  // Uses the largest sequence number, so that cuts and changes also happen close to the limit of
  // the counter.
  out.push_back(TerminalFrame::plaintext(TerminalMessage::output(Bytes(40, 'x')), UINT64_MAX));
  // Two packets of different length stand back to back, which gives inputs that end inside the
  // second packet after a complete first one.
  Bytes stream = WorkspacePacket::frame(Bytes(40, 1));
  auto second = WorkspacePacket::frame(Bytes(3, 2));
  stream.insert(stream.end(), second.begin(), second.end());
  out.push_back(stream);
  return out;
}

// Builds 300 random buffers and then, for each of the 11 seeds, all its prefixes and 60 changed
// copies.
std::vector<Bytes> inputs() {
  // The fixed seed yields the same inputs on every run, so a failure can be reproduced.
  std::mt19937 random(20240501);
  std::vector<Bytes> out;
  auto byte = [&] { return static_cast<std::uint8_t>(random() & 0xFF); };
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 to 79, so empty input can occur here as well.
    Bytes input(random() % 80);
    for (auto &b : input) {
      b = byte();
    }
    out.push_back(std::move(input));
  }
  // Purely random bytes seldom get past the first character of a JSON parser. Punctuation, digits
  // and letters from this set keep a changed text close to valid JSON, so deeper checks are
  // reached.
  const std::string_view alphabet = "{}[]\":,0123456789-.eE+ tfnrual\\/pcAQ";
  for (const Bytes &seed : seeds()) {
    // The bound includes the full size: a seed of n bytes gives n + 1 inputs, from empty to the
    // complete valid encoding.
    for (std::size_t cut = 0; cut <= seed.size(); ++cut) {
      out.emplace_back(seed.begin(), seed.begin() + cut);
    }
    for (int i = 0; i < 60; ++i) {
      Bytes mutated = seed;
      // Makes one to three replacements and never changes the length. The check for empty protects
      // the remainder below from a division by zero.
      for (int edits = 1 + random() % 3; edits > 0 && !mutated.empty(); --edits) {
        auto at = random() % mutated.size();
        mutated[at] = random() % 2 ? byte() : alphabet[random() % alphabet.size()];
      }
      out.push_back(std::move(mutated));
    }
  }
  return out;
}

TEST(WorkspaceChannelFuzz, DecodersNeverCrashOnBadInput) {
  auto key = PairKey::random();
  Sealer sealer(key, PairKey::Purpose::remoteControl, Sealer::randomNonce);
  // TerminalCipher takes the derived key bytes, while the sealer above derives them itself from
  // the pair key and the purpose.
  const Bytes rcKey = key.derived(PairKey::Purpose::remoteControl);
  const std::string session = "SSSSSSSSSSSSSSSSSSSSSQ";
  const std::string client = "CCCCCCCCCCCCCCCCCCCCCA";
  // A phone past its hello, whose open() sees random frames.
  TerminalCipher computer(rcKey, "a", session, client, TerminalCipher::Role::computer);
  TerminalCipher phone(rcKey, "a", session, client, TerminalCipher::Role::phone);
  // Without the hello, open would refuse each input as notReady before looking at it.
  phone.openHello(computer.sealHello());

  // Some of these functions refer to the sealer, the key and the phone by reference, so those have
  // to be declared before this table and outlive it.
  const std::pair<const char *, Decoder> decoders[] = {
      {"List", jsonDecoder<WorkspaceRequest::List>()},
      {"Write", jsonDecoder<WorkspaceRequest::Write>()},
      {"Rename", jsonDecoder<WorkspaceRequest::Rename>()},
      {"UploadBegin", jsonDecoder<WorkspaceRequest::UploadBegin>()},
      {"UploadChunk", jsonDecoder<WorkspaceRequest::UploadChunk>()},
      {"Arm", jsonDecoder<WorkspaceRequest::Arm>()},
      {"TermCreate", jsonDecoder<WorkspaceRequest::TermCreate>()},
      {"TermClose", jsonDecoder<WorkspaceRequest::TermClose>()},
      {"Status", replyDecoder<WorkspaceStatus>()},
      {"Listing", replyDecoder<WorkspaceListing>()},
      {"FileStamp", replyDecoder<WorkspaceFileStamp>()},
      {"FileHeader", replyDecoder<WorkspaceFileHeader>()},
      {"ReadEnd", replyDecoder<WorkspaceReadEnd>()},
      {"UploadStarted", replyDecoder<WorkspaceUploadStarted>()},
      {"UploadProgress", replyDecoder<WorkspaceUploadProgress>()},
      {"Committed", replyDecoder<WorkspaceCommitted>()},
      {"Empty", replyDecoder<WorkspaceEmpty>()},
      {"TerminalList", replyDecoder<TerminalList>()},
      {"TerminalCreated", replyDecoder<TerminalCreated>()},
      {"isValidChannel", [](auto bytes) { WorkspaceEnvelope::isValidChannel(asText(bytes)); }},
      {"openBody", [&](auto bytes) { WorkspaceEnvelope::openBody(sealer, "rc:a", asText(bytes)); }},
      {"TerminalFrame", [](auto bytes) { TerminalFrame::parse(bytes); }},
      {"TerminalMessage",
       [](auto bytes) {
         // The first byte serves as the kind and must exist before it is read; empty input is
         // skipped.
         if (!bytes.empty()) {
           TerminalMessage::decode(bytes[0], bytes.subspan(1));
         }
       }},
      {"openHello",
       [&](auto bytes) {
         // A new phone for every input, because one that has accepted a hello would refuse all
         // later ones without examining them.
         TerminalCipher fresh(rcKey, "a", session, client, TerminalCipher::Role::phone);
         fresh.openHello(bytes);
       }},
      {"open", [&](auto bytes) { phone.open(bytes); }},
      {"drain",
       [](auto bytes) {
         // drain works on a buffer that it may change, so it gets a copy of its own.
         Bytes buffer(bytes.begin(), bytes.end());
         WorkspacePacket::drain(buffer);
       }},
      {"Reader",
       [&](auto bytes) {
         // The input arrives in two halves, so a packet can be split between calls: 51 bytes come
         // as 25 and then 26. The reader has to keep the first part until the rest is there.
         WorkspacePacket::Reader reader(sealer, "a", session, 1);
         reader.feed(bytes.first(bytes.size() / 2));
         reader.feed(bytes.subspan(bytes.size() / 2));
       }},
  };
  // Built once, so that every decoder meets the same inputs.
  const auto all = inputs();
  for (const auto &[name, decode] : decoders) {
    for (const auto &input : all) {
      feed(name, decode, input);
    }
  }
  // One phone saw all the inputs, and none was sealed with its random key, so its counter must
  // still be zero.
  EXPECT_EQ(phone.received(), 0u);
}

} // namespace
} // namespace kestro
