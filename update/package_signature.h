#pragma once

// Signatures of update packages. The 128-byte reserved area at the start of
// a package carries them:
//
//   offset 0    8 bytes  ASCII "KELVSIG1"
//   offset 8   32 bytes  the signer's Ed25519 public key (raw, RFC 8032)
//   offset 40  64 bytes  Ed25519 signature of every byte from offset 128 to the end
//   offset 104 24 bytes  zero
//
// A package is installed only when its signer is one of the trusted keys,
// the lines of Resources/update-keys.txt in the program folder (standard,
// padded base64 of a raw 32-byte public key each; blank lines and lines
// starting with '#' are skipped). The cryptography is OpenSSL's (EVP).

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <memory>

struct evp_pkey_st;

namespace kelv::package {

inline constexpr char kSignatureMagic[] = "KELVSIG1";
constexpr int kMagicSize = 8;
constexpr int kPublicKeyOffset = 8;
constexpr int kPublicKeySize = 32;
constexpr int kSignatureOffset = 40;
constexpr int kSignatureSize = 64;
// The signature covers the file from here (the end of the reserved area).
constexpr int kSignedOffset = 128;

// The public keys whose packages are installed.
class TrustedKeys
{
public:
    // Resources/update-keys.txt in the executable folder.
    static QString defaultPath();
    // The keys of a file; a missing file gives no keys. Malformed lines are
    // logged (with origin and line number) and skipped.
    static TrustedKeys load(const QString &path);
    static TrustedKeys parse(const QByteArray &text, const QString &origin);

    void add(const QByteArray &publicKey);
    bool contains(QByteArrayView publicKey) const;
    bool isEmpty() const { return m_keys.isEmpty(); }
    qsizetype size() const { return m_keys.size(); }

private:
    QList<QByteArray> m_keys;
};

// The outcome of checking a package's signature, in the order of the checks.
enum class SignatureCheck {
    Valid,
    TooShort,     // shorter than the smallest package
    NotSigned,    // no "KELVSIG1" at offset 0
    UntrustedKey, // signed, but not by a trusted key
    BadSignature, // the signature does not match the signed bytes
};

// Checks length, magic, signer and signature, in that order.
SignatureCheck checkSignature(QByteArrayView file, const TrustedKeys &keys);
// The signer's public key in a package's reserved area (empty without the magic).
QByteArray signerOf(QByteArrayView file);

// Standard padded base64 of a raw public key: one line of update-keys.txt.
QString encodePublicKey(const QByteArray &publicKey);

// Pure Ed25519 verification.
bool verifyEd25519(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature);

// An Ed25519 secret key (the vendor's signing key).
class SecretKey
{
public:
    SecretKey() = default;

    // A fresh key pair from the system's random source.
    static SecretKey generate();
    // A PKCS#8 PEM private key ("-----BEGIN PRIVATE KEY-----", as kelvpack
    // keygen and `openssl genpkey -algorithm ed25519` write it).
    static SecretKey fromPem(const QByteArray &pem, QString *error);

    bool isNull() const { return !m_key; }
    QByteArray publicKey() const;
    QByteArray toPem() const;
    // The 64-byte signature of message (empty on failure).
    QByteArray sign(QByteArrayView message) const;
    // Writes magic, public key and signature into the reserved area of a
    // complete package file (the rest of the area becomes zero).
    bool signPackage(QByteArray *file) const;

private:
    std::shared_ptr<evp_pkey_st> m_key;
};

} // namespace kelv::package
