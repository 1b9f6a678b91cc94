// Sealing an event into its relay frame text and opening it again, beside the raw AES-256-GCM
// cost of the same plaintext with one reused OpenSSL context (the ceiling).

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "BenchFixtures.hpp"
#include "platform/MemoryTuning.hpp"
#include "protocol/AgentFrameText.hpp"
#include "protocol/PairSealer.hpp"
#include "protocol/RelayFrame.hpp"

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

// One AES-256-GCM seal of the same number of bytes with one reused context: key schedule once,
// a new nonce per call, no allocation.
void GcmSealCeiling(benchmark::State &state) {
  unsigned char key[32];
  unsigned char nonce[12] = {};
  RAND_bytes(key, sizeof key);
  const std::string aad = "task:agent-7f3e2a:codex:019a2b3c-1000";
  std::vector<unsigned char> in(static_cast<std::size_t>(state.range(0)), 'x');
  std::vector<unsigned char> out(in.size() + 16);
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, nullptr);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    std::memcpy(nonce, &counter, sizeof counter);
    int length = 0;
    EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(context, nullptr, &length,
                      reinterpret_cast<const unsigned char *>(aad.data()),
                      static_cast<int>(aad.size()));
    EVP_EncryptUpdate(context, out.data(), &length, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(context, out.data() + length, &length);
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, out.data() + in.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(context);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

// Plaintext sizes: a small task update, a long message, a large transcript page.
BENCHMARK(EventSealFrame)->Arg(312)->Arg(4096)->Arg(262144);
BENCHMARK(EventFrameOpen)->Arg(312)->Arg(4096)->Arg(262144);
BENCHMARK(SealerRoundTrip)->Arg(312)->Arg(4096)->Arg(262144);
BENCHMARK(GcmSealCeiling)->Arg(312)->Arg(4096)->Arg(262144);
