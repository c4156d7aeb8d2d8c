#pragma once

// Signatures of update packages. A package begins with a 256-byte header
// (package_format.h); its first 104 bytes carry the signature:
//
//   offset 0    8 bytes  ASCII "KELVPKG2"
//   offset 8   32 bytes  the signer's Ed25519 public key (raw, RFC 8032)
//   offset 40  64 bytes  Ed25519 signature of the manifest, bytes 104 to 255
//
// The manifest names the package's kind, product and version and holds the
// length and SHA-256 of the rest of the file, so one small signature covers
// the whole package and it can be checked without reading the package into
// memory. A package is installed only when its signer is one of the trusted
// keys, the lines of Resources/update-keys.txt in the program folder
// (standard, padded base64 of a raw 32-byte public key each; blank lines and
// lines starting with '#' are skipped; "withdrawn <key>" names a key that is
// never trusted again, whatever other lines say). The cryptography is
// OpenSSL's (EVP).

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <memory>

struct evp_pkey_st;

namespace kelv::package {

inline constexpr char kSignatureMagic[] = "KELVPKG2";
// The magic of the first signed format, whose signature covered the whole
// file and named neither kind nor product: refused with its own message.
inline constexpr char kOldSignatureMagic[] = "KELVSIG1";
constexpr int kMagicSize = 8;
constexpr int kPublicKeyOffset = 8;
constexpr int kPublicKeySize = 32;
constexpr int kSignatureOffset = 40;
constexpr int kSignatureSize = 64;
// The signature covers the manifest: from here to the end of the header.
constexpr int kManifestOffset = 104;
constexpr int kHeaderSize = 256;
constexpr int kManifestSize = kHeaderSize - kManifestOffset;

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
    // A withdrawn key is not trusted, also when it is added or listed.
    void withdraw(const QByteArray &publicKey);
    // Trusted: added and not withdrawn.
    bool contains(QByteArrayView publicKey) const;
    bool isWithdrawn(QByteArrayView publicKey) const;
    bool isEmpty() const { return trusted().isEmpty(); }
    qsizetype size() const { return trusted().size(); }
    QList<QByteArray> trusted() const;
    QList<QByteArray> withdrawn() const { return m_withdrawn; }

    // The keys file a client package brings, as it is to be installed over
    // the installed one (both as text). A key the installed file trusts or
    // withdraws and the incoming one does not trust stays withdrawn: a line
    // "withdrawn <key>" is added for it, so no later install of an older
    // release can make it trusted again.
    static QByteArray carryWithdrawals(const QByteArray &installed, const QByteArray &incoming);

private:
    QList<QByteArray> m_keys;
    QList<QByteArray> m_withdrawn;
};

// The outcome of checking a package's signature, in the order of the checks.
enum class SignatureCheck {
    Valid,
    TooShort,     // shorter than the header
    OldFormat,    // "KELVSIG1": the first signed format
    NotSigned,    // no "KELVPKG2" at offset 0
    UntrustedKey, // signed, but not by a trusted key
    BadSignature, // the signature does not match the signed bytes
};

// Checks the header's length, magic, signer and signature, in that order
// (header: at least the first kHeaderSize bytes of the package).
SignatureCheck checkSignature(QByteArrayView header, const TrustedKeys &keys);
// The signer's public key in a package's header (empty without the magic).
QByteArray signerOf(QByteArrayView header);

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
    // Writes magic, public key and the manifest's signature into the header
    // of a package (file: the header or the whole package).
    bool signPackage(QByteArray *file) const;

private:
    std::shared_ptr<evp_pkey_st> m_key;
};

} // namespace kelv::package
