#!/usr/bin/env python3
"""Computes the known answers pinned in SealingKnownAnswerTests.cpp with an independent
library (python3-cryptography), so that the host and the phone side of our own code cannot
agree on a shared mistake. Run it and paste its output into the test's constants."""

import base64
import hashlib
import hmac

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def hkdf(ikm: bytes, salt, info: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def fixture_nonce(aad: str) -> bytes:
    return hashlib.sha256(aad.encode()).digest()[:12]


def seal(key: bytes, nonce: bytes, plaintext: bytes, aad: str) -> str:
    return b64url(b"\x01" + nonce + AESGCM(key).encrypt(nonce, plaintext, aad.encode()))


def raw_public(private: X25519PrivateKey) -> bytes:
    return private.public_key().public_bytes(serialization.Encoding.Raw,
                                             serialization.PublicFormat.Raw)


root = bytes(range(32))
print("root (base64url):", b64url(root))
labels = ["kestro/v1/content", "kestro/v1/notify", "kestro/v1/remote-control",
          "kestro/v1/artifact-id"]
for label in labels:
    print(f"derived {label}:", hkdf(root, None, label.encode()).hex())
print("fingerprint:", hashlib.sha256(root).hexdigest()[:8])

artifact_key = hkdf(root, None, b"kestro/v1/artifact-id")
print("artifactId('hello'):", b64url(hmac.new(artifact_key, b"hello", hashlib.sha256).digest()[:16]))

content = hkdf(root, None, b"kestro/v1/content")
aad = "task:agent-1:claude:b"
plaintext = b'{"path":"a/b","text":"\xe4\xbd\xa0\xe5\xa5\xbd"}'
print("fixture seal:", seal(content, fixture_nonce(aad), plaintext, aad))
print("fixture seal of nothing under 'client':", seal(content, fixture_nonce("client"), b"", "client"))

recipient = X25519PrivateKey.from_private_bytes(bytes(range(0x40, 0x60)))
ephemeral = X25519PrivateKey.from_private_bytes(bytes(range(0x60, 0x80)))
recipient_public = raw_public(recipient)
print("recipient public key:", b64url(recipient_public))
shared = ephemeral.exchange(recipient.public_key())
wrapping = hkdf(shared, recipient_public, b"kestro/v1/key-envelope")
envelope_aad = "key-envelope:agent-1"
print("envelope epk:", b64url(raw_public(ephemeral)))
print("envelope sealed:", seal(wrapping, fixture_nonce(envelope_aad), root, envelope_aad))
