// The credential file: sealed under a per-user key kept apart from it, never the token in clear,
// and every way a load can fail leaves the file as it was.

#include <gtest/gtest.h>

#include "host_kit/daemon/FileCredentialStore.hpp"
#include "protocol/sealing/Crypto.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

using testing::TempDir;

// pairKey is drawn afresh on each call, so a test has to keep the object it saved to compare it
// with what load returns.
RelayCredentials sample() {
  RelayCredentials credentials;
  credentials.relayURL = "https://relay.example.com";
  credentials.agentId = "agent-1";
  credentials.agentToken = "secret-token-value";
  credentials.pairId = "pair-1";
  credentials.pairKey = PairKey::random().base64url();
  return credentials;
}

// The credential file and its key get separate parent folders, neither of which the fixture
// creates, so save has to make both. The members initialise in declaration order: dir has to stay
// ahead of the two paths, and those ahead of store.
class CredentialFile : public ::testing::Test {
protected:
  TempDir dir{"kestro-credentials"};
  std::filesystem::path file = dir / "data" / "Kestro" / "credentials.dat";
  std::filesystem::path key = dir / "config" / "kestro" / "credentials.key";
  FileCredentialStore store{file, key};
};

TEST_F(CredentialFile, SavesSealedAndLoadsTheSameValues) {
  // With nothing saved yet, load answers unpaired rather than failed, and remove has to get by
  // without a file to delete.
  EXPECT_EQ(store.load(), CredentialLoad::unpaired());
  store.remove();

  auto credentials = sample();
  store.save(credentials);
  EXPECT_EQ(store.load(), CredentialLoad::loaded(credentials));
  const std::string bytes = testing::readFile(file);
  EXPECT_EQ(bytes.find("secret-token-value"), std::string::npos);
  EXPECT_EQ(bytes.find("agent-1"), std::string::npos);
  EXPECT_EQ(bytes.find(*credentials.pairKey), std::string::npos);
  for (const auto &path : {file, key}) {
    // The comparison is exact, so a bit left over for group or others fails the test just as a
    // missing owner bit does: 0600 for both files, 0700 for both folders.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }

  // Absent optional members come back absent; a later save keeps the key.
  RelayCredentials bare = sample();
  bare.pairId.reset();
  bare.pairKey.reset();
  // Read before the second save, so a save that drew a new key would show as a difference below.
  const std::string keyBytes = testing::readFile(key);
  store.save(bare);
  EXPECT_EQ(store.load(), CredentialLoad::loaded(bare));
  EXPECT_EQ(testing::readFile(key), keyBytes);

  store.remove();
  EXPECT_EQ(store.load(), CredentialLoad::unpaired());
}

TEST_F(CredentialFile, FilesThatDoNotOpenFailWithoutBeingTouched) {
  store.save(sample());
  const std::string sealed = testing::readFile(file);
  // The whole text is compared, both paths included, because a wrong key, an empty file, a changed
  // byte and a missing prefix must all end in this same message.
  const std::string unreadable = file.string() +
                                 " 解不开（AES-GCM：密钥不对或文件被改过）。是不是换了 Linux "
                                 "账户，或者删掉了密钥文件 " +
                                 key.string() + "？";

  // Another user's key.
  FileCredentialStore other(file, dir / "other" / "credentials.key");
  // This store shares the credential file but has its own key, so its save replaces the content
  // with bytes that the first store's key cannot open.
  other.save(sample());
  const std::string otherSealed = testing::readFile(file);
  EXPECT_EQ(store.load(), CredentialLoad::failed(unreadable));

  struct Case {
    std::string label;
    std::string content;
  };
  std::string flipped = sealed;
  // One flipped bit keeps the length and the leading bytes intact, leaving only the AES-GCM
  // authentication to notice the change.
  flipped[flipped.size() / 2] ^= 1;
  for (const auto &[label, content] :
       std::vector<Case>{{"empty", ""}, {"tampered", flipped}, {"no magic", "hello world"}}) {
    dir.write(std::filesystem::relative(file, dir.path()), content);
    EXPECT_EQ(store.load(), CredentialLoad::failed(unreadable)) << label;
    EXPECT_EQ(testing::readFile(file), content) << label;
  }
  // A missing key file.
  dir.write(std::filesystem::relative(file, dir.path()), otherSealed);
  // The content put back above is validly sealed, so the absent key is the only thing that can
  // make this load fail.
  std::filesystem::remove(dir / "other" / "credentials.key");
  EXPECT_EQ(other.load().kind(), CredentialLoad::Kind::failed);
  EXPECT_EQ(testing::readFile(file), otherSealed);
}

TEST_F(CredentialFile, SealedTextThatIsNotCredentialsIsDamaged) {
  store.save(sample());
  // Seal a plaintext that is not credentials with the same key, the way the store seals.
  const std::string keyBytes = testing::readFile(key);
  const Bytes keyData(keyBytes.begin(), keyBytes.end());
  const Bytes nonce(crypto::aesGcmNonceLength, 7);
  // KCRED1 is both bound into the seal as associated data and written in clear at the front of the
  // file. If the two differed, the file would fail to open and never reach the parsing step tested
  // here. The plaintext is valid JSON, but its relayURL is a number.
  const Bytes sealed = crypto::aes256GcmSeal(keyData, nonce, crypto::bytesOf("KCRED1"),
                                             crypto::bytesOf("{\"relayURL\":3}"));
  std::string content = "KCRED1";
  content.append(nonce.begin(), nonce.end());
  content.append(sealed.begin(), sealed.end());
  dir.write(std::filesystem::relative(file, dir.path()), content);
  const auto load = store.load();
  EXPECT_EQ(load.kind(), CredentialLoad::Kind::failed);
  EXPECT_TRUE(load.failure().starts_with(file.string() + " 已损坏：")) << load.failure();
}

TEST(CredentialKeyFile, LiesInTheUsersConfigurationFolder) {
  EXPECT_EQ(FileCredentialStore::defaultKeyFile({{"XDG_CONFIG_HOME", "/c"}}, "/home/u"),
            "/c/kestro/credentials.key");
  // A relative XDG_CONFIG_HOME is ignored as if unset, so the result falls back to .config under
  // the home folder.
  EXPECT_EQ(FileCredentialStore::defaultKeyFile({{"XDG_CONFIG_HOME", "rel"}}, "/home/u"),
            "/home/u/.config/kestro/credentials.key");
  EXPECT_EQ(FileCredentialStore::defaultKeyFile({}, "/home/u"),
            "/home/u/.config/kestro/credentials.key");
}

} // namespace
} // namespace kestro
