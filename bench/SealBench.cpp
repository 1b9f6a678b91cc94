// Sealing an event into its relay frame text and opening it again, beside the raw AES-256-GCM
// cost of the same plaintext with reused OpenSSL contexts (the ceilings: a seal alone, and a seal
// then an open, which is what a round trip costs the cipher).

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "BenchFixtures.hpp"
#include "platform/MemoryTuning.hpp"
#include "protocol/relay/AgentFrameText.hpp"
#include "protocol/relay/RelayFrame.hpp"
#include "protocol/sealing/PairSealer.hpp"

namespace {

using namespace kestro;

// Every figure of this program is taken with the daemon's allocator settings (applied before
// main, before any large allocation).
[[maybe_unused]] const bool daemonAllocator = (MemoryTuning::applyForLongRunningProcess(), true);

const PairKey &pairKey() {
  static const PairKey key = PairKey::random();
  return key;
}

// The frame text as the host writes it for its relay WebSocket.
std::string frameText(const PairSealer &sealer, const Event &event) {
  return agentFrameText(SealedEvent::seal(event, "agent-7f3e2a", sealer));
}

void EventSealFrame(benchmark::State &state) {
  const PairSealer sealer(pairKey(), Sealer::randomNonce);
  const Event event = Event::makeTaskUpdated(bench::taskOfSize(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(frameText(sealer, event));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void EventFrameOpen(benchmark::State &state) {
  const PairSealer sealer(pairKey(), Sealer::randomNonce);
  const std::string text =
      frameText(sealer, Event::makeTaskUpdated(bench::taskOfSize(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ProtocolJSON::decode<AgentFrame>(text).event.open(sealer));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The sealing layer alone: bytes sealed into their base64url text and opened again.
void SealerRoundTrip(benchmark::State &state) {
  const Sealer sealer(pairKey(), PairKey::Purpose::content, Sealer::randomNonce);
  const std::string aad = "task:agent-7f3e2a:codex:019a2b3c-1000";
  const std::string plaintext(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(sealer.open(sealer.seal(plaintext, aad), aad));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A whole round trip as the host and the phone make it: a fresh event (as each one the host
// sends is) sealed into its frame text, the text read and the event opened. The events are made
// ahead in batches, and dropped after use, with the clock stopped: the loop pays for the round
// trip alone and still never meets an event that an earlier round left warm for it.
void EventSealOpen(benchmark::State &state) {
  const PairSealer sealer(pairKey(), Sealer::randomNonce);
  const TaskRecord task = bench::taskOfSize(state.range(0));
  constexpr std::size_t batch = 64;
  std::vector<Event> events;
  std::vector<Event> used;
  for (auto _ : state) {
    if (events.empty()) {
      state.PauseTiming();
      used.clear();
      for (std::size_t i = 0; i < batch; ++i) {
        events.push_back(Event::makeTaskUpdated(task));
      }
      state.ResumeTiming();
    }
    const std::string text = frameText(sealer, events.back());
    benchmark::DoNotOptimize(ProtocolJSON::decode<AgentFrame>(text).event.open(sealer));
    used.push_back(std::move(events.back()));
    events.pop_back();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The raw cipher with one reused context per direction: key schedules once, a new nonce per
// call, no allocation.
struct GcmContexts {
  unsigned char key[32];
  unsigned char nonce[12] = {};
  const std::string aad = "task:agent-7f3e2a:codex:019a2b3c-1000";
  std::vector<unsigned char> plaintext;
  std::vector<unsigned char> sealed;
  std::vector<unsigned char> opened;
  EVP_CIPHER_CTX *encrypt = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX *decrypt = EVP_CIPHER_CTX_new();
  std::uint64_t counter = 0;

  explicit GcmContexts(std::size_t length)
      : plaintext(length, 'x'), sealed(length + 16), opened(length) {
    RAND_bytes(key, sizeof key);
    EVP_EncryptInit_ex(encrypt, EVP_aes_256_gcm(), nullptr, key, nullptr);
    EVP_DecryptInit_ex(decrypt, EVP_aes_256_gcm(), nullptr, key, nullptr);
  }
  ~GcmContexts() {
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
  }

  void seal() {
    ++counter;
    std::memcpy(nonce, &counter, sizeof counter);
    int length = 0;
    const int size = static_cast<int>(plaintext.size());
    EVP_EncryptInit_ex(encrypt, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(encrypt, nullptr, &length,
                      reinterpret_cast<const unsigned char *>(aad.data()),
                      static_cast<int>(aad.size()));
    EVP_EncryptUpdate(encrypt, sealed.data(), &length, plaintext.data(), size);
    EVP_EncryptFinal_ex(encrypt, sealed.data() + length, &length);
    EVP_CIPHER_CTX_ctrl(encrypt, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + size);
  }

  // Opens what `seal` made last; false when the tag does not authenticate it.
  bool open() {
    int length = 0;
    const int size = static_cast<int>(opened.size());
    EVP_DecryptInit_ex(decrypt, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(decrypt, nullptr, &length,
                      reinterpret_cast<const unsigned char *>(aad.data()),
                      static_cast<int>(aad.size()));
    EVP_DecryptUpdate(decrypt, opened.data(), &length, sealed.data(), size);
    EVP_CIPHER_CTX_ctrl(decrypt, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + size);
    return EVP_DecryptFinal_ex(decrypt, opened.data() + length, &length) == 1;
  }
};

// One seal alone: the ceiling of sealing.
void GcmSealCeiling(benchmark::State &state) {
  GcmContexts gcm(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    gcm.seal();
    benchmark::DoNotOptimize(gcm.sealed.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A seal then its open: the ceiling of SealerRoundTrip and EventSealOpen.
void GcmSealOpenCeiling(benchmark::State &state) {
  GcmContexts gcm(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    gcm.seal();
    if (!gcm.open()) {
      state.SkipWithError("the ceiling's own seal did not open");
      break;
    }
    benchmark::DoNotOptimize(gcm.opened.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

// Plaintext sizes: a small task update, a long message, a large transcript page.
BENCHMARK(EventSealFrame)->Arg(312)->Arg(4096)->Arg(262144);
BENCHMARK(EventFrameOpen)->Arg(312)->Arg(4096)->Arg(262144);
BENCHMARK(SealerRoundTrip)->Arg(312)->Arg(4096)->Arg(262144);
BENCHMARK(EventSealOpen)->Arg(312)->Arg(4096)->Arg(262144);
BENCHMARK(GcmSealCeiling)->Arg(312)->Arg(4096)->Arg(262144);
BENCHMARK(GcmSealOpenCeiling)->Arg(312)->Arg(4096)->Arg(262144);
