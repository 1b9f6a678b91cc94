#include "host_kit/daemon/FileCredentialStore.hpp"

#include "platform/PlatformTexts.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/sealing/Crypto.hpp"
#include "util/Error.hpp"

namespace kestro {

namespace {

std::optional<Bytes> readKey(const std::filesystem::path &keyURL) {
  auto text = System::readFile(keyURL);
  if (!text || text->size() != crypto::aesGcmKeyLength) {
    return std::nullopt;
  }
  return Bytes(text->begin(), text->end());
}

} // namespace

FileCredentialStore::FileCredentialStore(std::filesystem::path fileURL,
                                         std::filesystem::path keyURL)
    : fileURL_(std::move(fileURL)), keyURL_(std::move(keyURL)) {}

std::filesystem::path FileCredentialStore::defaultKeyFile(const Environment &environment,
                                                          const std::filesystem::path &home) {
  std::filesystem::path base = home / ".config";
  if (auto found = environment.find("XDG_CONFIG_HOME");
      found != environment.end() && std::filesystem::path(found->second).is_absolute()) {
    base = found->second;
  }
  return base / "kestro" / "credentials.key";
}

CredentialLoad FileCredentialStore::load() {
  std::error_code ec;
  if (!std::filesystem::exists(fileURL_, ec) && !ec) {
    return CredentialLoad::unpaired();
  }
  auto data = System::readFile(fileURL_);
  if (!data) {
    const int code = errno;
    return CredentialLoad::failed("读不了 " + fileURL_.string() + "：" +
                                  System::errorMessage(code));
  }
  const std::string unreadable = fileURL_.string() +
                                 std::string(PlatformTexts::credentialsUnreadable) +
                                 keyURL_.string() + "？";
  auto key = readKey(keyURL_);
  const std::size_t minimum = magic.size() + crypto::aesGcmNonceLength + crypto::aesGcmTagLength;
  if (!key || data->size() < minimum || !data->starts_with(magic)) {
    return CredentialLoad::failed(unreadable);
  }
  const auto bytes = crypto::bytesOf(*data);
  const auto nonce = bytes.subspan(magic.size(), crypto::aesGcmNonceLength);
  const auto sealed = bytes.subspan(magic.size() + crypto::aesGcmNonceLength);
  const auto ciphertext = sealed.first(sealed.size() - crypto::aesGcmTagLength);
  const auto tag = sealed.last(crypto::aesGcmTagLength);
  auto plaintext = crypto::aes256GcmOpen(*key, nonce, crypto::bytesOf(magic), ciphertext, tag);
  if (!plaintext) {
    return CredentialLoad::failed(unreadable);
  }
  try {
    const std::string text(plaintext->begin(), plaintext->end());
    return CredentialLoad::loaded(ProtocolJSON::decode<RelayCredentials>(text));
  } catch (...) {
    return CredentialLoad::failed(fileURL_.string() + " 已损坏：" +
                                  describeForUser(std::current_exception()));
  }
}

void FileCredentialStore::save(const RelayCredentials &credentials) {
  System::makePrivateDirectory(fileURL_.parent_path());
  auto key = readKey(keyURL_);
  if (!key) {
    // A missing or damaged key: a new one. Whatever the old key sealed is replaced below.
    System::makePrivateDirectory(keyURL_.parent_path());
    key = crypto::randomBytes(crypto::aesGcmKeyLength);
    System::writePrivateFile(
        std::string_view(reinterpret_cast<const char *>(key->data()), key->size()), keyURL_);
  }
  const std::string plaintext = ProtocolJSON::encode(credentials);
  const Bytes nonce = crypto::randomBytes(crypto::aesGcmNonceLength);
  const Bytes sealed =
      crypto::aes256GcmSeal(*key, nonce, crypto::bytesOf(magic), crypto::bytesOf(plaintext));
  std::string file(magic);
  file.append(nonce.begin(), nonce.end());
  file.append(sealed.begin(), sealed.end());
  System::writePrivateFile(file, fileURL_);
}

void FileCredentialStore::remove() {
  try {
    System::removeFile(fileURL_);
  } catch (const System::Failure &failure) {
    throw Error("cannot remove the stored credentials",
                "删不掉 " + fileURL_.string() + "：" + System::errorMessage(failure.code()) +
                    "。删掉它之前，重启后仍会用这次的配对连回去");
  }
}

} // namespace kestro
