// The package format and reader: packages built and signed by the packer,
// unpacked by the reader, and broken or untrusted packages refused without
// writing anything.

#include "tests/testsupport/signing_key.h"
#include "tests/testsupport/temp_program_folder.h"
#include "update/firmware_image.h"
#include "update/package_format.h"
#include "update/package_signature.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

using namespace kelv;

namespace {

// The key of this run: every package the tests expect to be accepted is
// signed with it.
const test::SigningKey &key()
{
    static const test::SigningKey signingKey;
    return signingKey;
}

int runPacker(const QStringList &args, QByteArray *output = nullptr)
{
    return test::runKelvpack(args, output);
}

void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
}

QString writeFileAt(const QString &path, const QByteArray &data)
{
    writeFile(path, data);
    return path;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Re-seals a package whose tail was edited: recomputes the digest and signs
// it again, as a vendor's broken packer would.
QByteArray reseal(QByteArray package)
{
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(package).sliced(package::kPropertiesOffset), QCryptographicHash::Sha1);
    package.replace(package::kDigestOffset, 20, digest);
    return key().sign(package);
}

QByteArray signedPackage(const package::Content &content)
{
    return key().package(content);
}

QStringList filesBelow(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

} // namespace

class TestPackage : public QObject
{
    Q_OBJECT

private slots:
    void packerRoundTrip_data();
    void packerRoundTrip();
    void packerListAndVerify();
    void readerRefusesBrokenPackages_data();
    void readerRefusesBrokenPackages();
    void storedNamesDropFirstComponent();
    void unsafeNamesAreRefusedWithNothingWritten_data();
    void unsafeNamesAreRefusedWithNothingWritten();
    void earlierReadyFolderIsReplaced();
    void unpackedProgramsAreExecutable();
    void relativePaths();
    void signatureRefusals_data();
    void signatureRefusals();
    void packageSignedByAnotherTool();
    void keygenSignAndVerify();
    void verifyUsesKeysBesideThePacker();
    void trustedKeysFile();
    void freeSpace();
    void firmwareImage();
    void firmwareImageRefusals();
};

void TestPackage::packerRoundTrip_data()
{
    QTest::addColumn<bool>("endMarker");
    QTest::newRow("without end marker") << false;
    QTest::newRow("with end marker") << true;
}

void TestPackage::packerRoundTrip()
{
    QFETCH(bool, endMarker);
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("client"));
    QByteArray random(300000, Qt::Uninitialized);
    for (qsizetype i = 0; i < random.size(); ++i)
        random[i] = char((i * 7919) ^ (i >> 5));
    writeFile(source + QStringLiteral("/kelv"), random);
    writeFile(source + QStringLiteral("/view/index.html"), "<html>new</html>");
    writeFile(source + QStringLiteral("/view/js/a b.js"), "let x = 1;\n");
    writeFile(source + QStringLiteral("/empty.txt"), QByteArray());

    const QString packagePath = dir.filePath(QStringLiteral("kind/update.pkg"));
    QDir().mkpath(dir.filePath(QStringLiteral("kind")));
    QStringList args{QStringLiteral("build"),  source,
                     QStringLiteral("2.5.0"),  packagePath,
                     QStringLiteral("--sign"), key().secretKeyFile()};
    if (endMarker)
        args << QStringLiteral("--end-marker");
    QCOMPARE(runPacker(args), 0);

    QString version;
    QVERIFY(package::unpackPackageFile(packagePath, dir.filePath(QStringLiteral("kind")),
                                       key().trustedKeys(), &version));
    QCOMPARE(version, QStringLiteral("2.5.0"));
    QVERIFY(!QFileInfo::exists(packagePath)); // deleted after a successful unpack
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("kind/temp"))));
    const QString ready = dir.filePath(QStringLiteral("kind/ready"));
    QCOMPARE(filesBelow(ready),
             QStringList({QStringLiteral("empty.txt"), QStringLiteral("kelv"),
                          QStringLiteral("view/index.html"), QStringLiteral("view/js/a b.js")}));
    QCOMPARE(readFile(ready + QStringLiteral("/kelv")), random);
    QCOMPARE(readFile(ready + QStringLiteral("/view/js/a b.js")), QByteArray("let x = 1;\n"));
    QCOMPARE(QFileInfo(ready + QStringLiteral("/empty.txt")).size(), 0);
}

void TestPackage::packerListAndVerify()
{
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("src/a.txt")), "alpha");
    writeFile(dir.filePath(QStringLiteral("src/sub/b.txt")), "beta!");
    const QString pkg = dir.filePath(QStringLiteral("p.pkg"));
    QCOMPARE(runPacker({QStringLiteral("build"), dir.filePath(QStringLiteral("src")),
                        QStringLiteral("1.0.7"), pkg, QStringLiteral("--prefix"),
                        QStringLiteral("top"), QStringLiteral("--sign"), key().secretKeyFile()}),
             0);
    const QString keys = key().trustIn(dir.path());
    QByteArray output;
    QCOMPARE(runPacker({QStringLiteral("list"), pkg}, &output), 0);
    QCOMPARE(output, "version 1.0.7\nsigned by " + key().publicKeyLine().toLatin1() +
                         "\n5\ttop/a.txt\n5\ttop/sub/b.txt\n");
    QCOMPARE(runPacker({QStringLiteral("verify"), pkg, QStringLiteral("--keys"), keys}, &output),
             0);
    QVERIFY2(output.contains("OK, version 1.0.7, 2 files, signed by"), output.constData());

    // One flipped byte in the compressed data: the signature no longer holds.
    QByteArray broken = readFile(pkg);
    broken[broken.size() - 3] = char(broken.at(broken.size() - 3) ^ 0x40);
    writeFile(pkg, broken);
    QCOMPARE(runPacker({QStringLiteral("verify"), pkg, QStringLiteral("--keys"), keys}, &output),
             1);
    QVERIFY2(output.contains("refused: bad signature"), output.constData());
    // Resealed and signed again: the digest matches but the LZMA data is corrupt.
    writeFile(pkg, reseal(broken));
    QCOMPARE(runPacker({QStringLiteral("verify"), pkg, QStringLiteral("--keys"), keys}, &output),
             1);
    QVERIFY2(output.contains("refused: could not uncompress lzma"), output.constData());
    // The digest alone is checked too, under the signature.
    QByteArray badDigest = readFile(pkg);
    badDigest[package::kDigestOffset] = char(badDigest.at(package::kDigestOffset) ^ 1);
    writeFile(pkg, key().sign(badDigest));
    QCOMPARE(runPacker({QStringLiteral("verify"), pkg, QStringLiteral("--keys"), keys}, &output),
             1);
    QVERIFY2(output.contains("refused: bad SHA1 hash"), output.constData());

    QCOMPARE(runPacker({QStringLiteral("nonsense")}), 2);
    QCOMPARE(runPacker({QStringLiteral("build"), dir.filePath(QStringLiteral("missing")),
                        QStringLiteral("1"), pkg}),
             1);
}

void TestPackage::readerRefusesBrokenPackages_data()
{
    QTest::addColumn<QByteArray>("package");
    QTest::addColumn<QString>("message");

    package::Content good;
    good.version = QStringLiteral("3.0");
    good.entries.append({QStringLiteral("p/file.txt"), "content"});
    const QByteArray valid = signedPackage(good);

    QTest::newRow("157 bytes") << valid.left(157) << QString();
    QTest::newRow("empty file") << QByteArray() << QString();

    QByteArray badDigest = valid;
    badDigest[130] = char(badDigest.at(130) ^ 1);
    QTest::newRow("bad digest") << key().sign(badDigest)
                                << QStringLiteral("Update Error: bad SHA1 hash of update file!");

    // Stated lengths beyond the bound are refused before anything is decoded.
    QByteArray huge = valid;
    qToLittleEndian<quint32>(package::kMaxPayloadLength + 1, huge.data() + 153);
    QTest::newRow("payload above 512 MiB")
        << reseal(huge)
        << QStringLiteral("Update Error: update payload of 536870913 bytes exceeds the limit");

    QByteArray flipped = valid;
    flipped[flipped.size() - 2] = char(flipped.at(flipped.size() - 2) ^ 0x55);
    QTest::newRow("corrupt stream")
        << reseal(flipped) << QStringLiteral("Update Error: could not uncompress lzma, code: ");

    QByteArray longer = valid;
    qToLittleEndian<quint32>(qFromLittleEndian<quint32>(valid.constData() + 153) + 10,
                             longer.data() + 153);
    QTest::newRow("stated length too long")
        << reseal(longer) << QStringLiteral("Update Error: could not uncompress lzma, code: ");
    QByteArray shorter = valid;
    qToLittleEndian<quint32>(qFromLittleEndian<quint32>(valid.constData() + 153) - 1,
                             shorter.data() + 153);
    QTest::newRow("stated length too short")
        << reseal(shorter) << QStringLiteral("Update Error: could not uncompress lzma, code: ");

    package::Content empty;
    empty.version = QStringLiteral("3.0");
    QTest::newRow("no files") << signedPackage(empty)
                              << QStringLiteral("Update Error: update is empty!");

    // A payload cut off after the version string.
    {
        QByteArray payload;
        QDataStream stream(&payload, QIODevice::WriteOnly);
        stream.setVersion(QDataStream::Qt_5_1);
        stream << QStringLiteral("3.0");
        QByteArray props, lz;
        QVERIFY(package::lzmaCompress(payload, 6, false, &props, &lz));
        QByteArray tail = props;
        char len[4];
        qToLittleEndian<quint32>(quint32(payload.size()), len);
        tail.append(len, 4);
        tail += lz;
        QByteArray pkg(148, '\0');
        pkg += tail;
        QTest::newRow("no file count")
            << reseal(pkg)
            << QStringLiteral(
                   "Update Error: cant read files count from downloaded stream, status: 1");
    }

    // A file whose stated size differs from its content.
    {
        QByteArray payload;
        QDataStream stream(&payload, QIODevice::WriteOnly);
        stream.setVersion(QDataStream::Qt_5_1);
        stream << QStringLiteral("3.0") << quint32(1) << QStringLiteral("p/a.txt") << quint32(9)
               << QByteArray("abc");
        QByteArray props, lz;
        QVERIFY(package::lzmaCompress(payload, 6, false, &props, &lz));
        QByteArray tail = props;
        char len[4];
        qToLittleEndian<quint32>(quint32(payload.size()), len);
        tail.append(len, 4);
        tail += lz;
        QByteArray pkg(148, '\0');
        pkg += tail;
        QTest::newRow("size mismatch")
            << reseal(pkg)
            << QStringLiteral("Update Error: bad file size 9 not matching data size 3");
    }

    package::Content noSlash;
    noSlash.version = QStringLiteral("3.0");
    noSlash.entries.append({QStringLiteral("plain.txt"), "x"});
    QTest::newRow("stored name without slash")
        << signedPackage(noSlash) << QStringLiteral("Update Error: cant open file '");
}

void TestPackage::readerRefusesBrokenPackages()
{
    QFETCH(QByteArray, package);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString kind = dir.filePath(QStringLiteral("tupdates/html"));
    writeFile(kind + QStringLiteral("/update.pkg"), package);

    if (!message.isEmpty())
        QTest::ignoreMessage(
            QtInfoMsg, QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(message)));
    QString version;
    QVERIFY(!package::unpackPackageFile(kind + QStringLiteral("/update.pkg"), kind,
                                        key().trustedKeys(), &version));
    QVERIFY(version.isEmpty());
    QVERIFY(!QFileInfo::exists(kind + QStringLiteral("/ready")));

    QString error;
    package::Content content;
    QVERIFY(!package::readPackage(package, key().trustedKeys(), &content, &error));
    QVERIFY(!error.isEmpty());
}

void TestPackage::storedNamesDropFirstComponent()
{
    package::Content content;
    content.version = QStringLiteral("1");
    content.entries.append({QStringLiteral("a/b/c.txt"), "deep"});
    content.entries.append({QStringLiteral("a/top.txt"), "top"});
    QTemporaryDir dir;
    const QString kind = dir.filePath(QStringLiteral("k"));
    writeFile(kind + QStringLiteral("/p.pkg"), signedPackage(content));
    QString version;
    QVERIFY(package::unpackPackageFile(kind + QStringLiteral("/p.pkg"), kind, key().trustedKeys(),
                                       &version));
    QCOMPARE(filesBelow(kind + QStringLiteral("/ready")),
             QStringList({QStringLiteral("b/c.txt"), QStringLiteral("top.txt")}));
    QCOMPARE(readFile(kind + QStringLiteral("/ready/b/c.txt")), QByteArray("deep"));
}

void TestPackage::unsafeNamesAreRefusedWithNothingWritten_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("parent") << QStringLiteral("../x");
    QTest::newRow("parent after first") << QStringLiteral("a/../../x");
    QTest::newRow("parent inside") << QStringLiteral("a/b/../../../x");
    QTest::newRow("absolute") << QStringLiteral("/etc/x");
    QTest::newRow("backslash parent") << QStringLiteral("a\\..\\..\\x");
    QTest::newRow("drive") << QStringLiteral("C:/x/y");
    // A line break in a name could forge a line of the Updater's journal.
    QTest::newRow("line break") << QStringLiteral("a/x\nN ../../outside");
    QTest::newRow("carriage return") << QStringLiteral("a/x\r");
    QTest::newRow("escape") << QStringLiteral("a/\x1b[2Jx");
    QTest::newRow("delete") << QStringLiteral("a/x\x7f");
    QTest::newRow("C1 control") << (QStringLiteral("a/x") + QChar(0x85));
}

void TestPackage::unsafeNamesAreRefusedWithNothingWritten()
{
    QFETCH(QString, name);
    package::Content content;
    content.version = QStringLiteral("1");
    content.entries.append({name, "evil"});
    QTemporaryDir dir;
    const QString kind = dir.filePath(QStringLiteral("tupdates/client"));
    writeFile(kind + QStringLiteral("/p.pkg"), signedPackage(content));
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("unsafe file name")));
    QString version;
    QVERIFY(!package::unpackPackageFile(kind + QStringLiteral("/p.pkg"), kind, key().trustedKeys(),
                                        &version));
    // Nothing but the package itself and the (empty) temp folder exists.
    QCOMPARE(filesBelow(dir.path()), QStringList(QStringLiteral("tupdates/client/p.pkg")));
    QVERIFY(!QFileInfo::exists(kind + QStringLiteral("/ready")));
}

void TestPackage::unpackedProgramsAreExecutable()
{
    // The format stores no modes: the content decides.
    QFile self(QCoreApplication::applicationFilePath());
    QVERIFY(self.open(QIODevice::ReadOnly));
    package::Content content;
    content.version = QStringLiteral("1");
    content.entries.append({QStringLiteral("p/kelv"), self.read(64 * 1024)});
    content.entries.append({QStringLiteral("p/tools/run.sh"), "#!/bin/sh\necho hi\n"});
    content.entries.append({QStringLiteral("p/view/index.html"), "<html></html>"});
    content.entries.append({QStringLiteral("p/notes.txt"), "#not a script"});
    content.entries.append({QStringLiteral("p/tiny"), "#"});
    QTemporaryDir dir;
    const QString kind = dir.filePath(QStringLiteral("k"));
    writeFile(kind + QStringLiteral("/p.pkg"), signedPackage(content));
    QString version;
    QVERIFY(package::unpackPackageFile(kind + QStringLiteral("/p.pkg"), kind, key().trustedKeys(),
                                       &version));
    const QString ready = kind + QStringLiteral("/ready/");
    QVERIFY(QFileInfo(ready + QStringLiteral("kelv")).isExecutable());
    QVERIFY(QFileInfo(ready + QStringLiteral("tools/run.sh")).isExecutable());
    QVERIFY(!QFileInfo(ready + QStringLiteral("view/index.html")).isExecutable());
    QVERIFY(!QFileInfo(ready + QStringLiteral("notes.txt")).isExecutable());
    QVERIFY(!QFileInfo(ready + QStringLiteral("tiny")).isExecutable());
    // Execute bits follow the read bits of the default mode.
    const QFileDevice::Permissions plain =
        QFileInfo(ready + QStringLiteral("notes.txt")).permissions();
    const QFileDevice::Permissions program =
        QFileInfo(ready + QStringLiteral("kelv")).permissions();
    QCOMPARE(bool(program & QFileDevice::ExeGroup), bool(plain & QFileDevice::ReadGroup));
    QCOMPARE(bool(program & QFileDevice::ExeOther), bool(plain & QFileDevice::ReadOther));
    // The unpacked script runs.
    QProcess script;
    script.start(ready + QStringLiteral("tools/run.sh"), {});
    QVERIFY(script.waitForFinished(10000));
    QCOMPARE(script.readAllStandardOutput(), QByteArray("hi\n"));
}

void TestPackage::earlierReadyFolderIsReplaced()
{
    QTemporaryDir dir;
    const QString kind = dir.filePath(QStringLiteral("k"));
    writeFile(kind + QStringLiteral("/ready/old.txt"), "old");
    writeFile(kind + QStringLiteral("/temp/stale.txt"), "stale");
    package::Content content;
    content.version = QStringLiteral("2");
    content.entries.append({QStringLiteral("p/new.txt"), "new"});
    writeFile(kind + QStringLiteral("/p.pkg"), signedPackage(content));
    QString version;
    QVERIFY(package::unpackPackageFile(kind + QStringLiteral("/p.pkg"), kind, key().trustedKeys(),
                                       &version));
    QCOMPARE(filesBelow(kind), QStringList(QStringLiteral("ready/new.txt")));
}

void TestPackage::relativePaths()
{
    bool unsafe = true;
    QCOMPARE(package::relativePathOf(QStringLiteral("a/b/c.txt"), &unsafe),
             QStringLiteral("b/c.txt"));
    QVERIFY(!unsafe);
    QCOMPARE(package::relativePathOf(QStringLiteral("plain"), &unsafe), QString());
    QVERIFY(!unsafe);
    QCOMPARE(package::relativePathOf(QStringLiteral("a/"), &unsafe), QString());
    QCOMPARE(package::relativePathOf(QStringLiteral("a/..b/c"), &unsafe), QStringLiteral("..b/c"));
    QVERIFY(!unsafe);
    package::relativePathOf(QStringLiteral("a/b/.."), &unsafe);
    QVERIFY(unsafe);
}

void TestPackage::signatureRefusals_data()
{
    QTest::addColumn<QByteArray>("package");
    QTest::addColumn<bool>("trustNoKey");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("verifyOutput");

    package::Content content;
    content.version = QStringLiteral("6.6");
    content.entries.append({QStringLiteral("p/kelv"), "a program"});
    const QByteArray good = signedPackage(content);

    const QByteArray unsigned_ = package::buildPackage(content);
    QVERIFY(unsigned_.startsWith(QByteArray(128, '\0')));
    QTest::newRow("reserved area all zeros")
        << unsigned_ << false
        << QStringLiteral("Update Error: update file is not signed (no KELVSIG1 signature)")
        << QByteArray("refused: update file is not signed");

    const test::SigningKey stranger;
    QTest::newRow("signed by an unlisted key")
        << stranger.package(content) << false
        << QStringLiteral("Update Error: update file is signed by a key that is not trusted: ") +
               stranger.publicKeyLine()
        << QByteArray("refused: update file is signed by a key that is not trusted");

    // The payload changed after signing, the SHA-1 recomputed to match.
    package::Content other = content;
    other.entries[0].content = "another program";
    QByteArray swapped = package::buildPackage(other);
    swapped.replace(0, 128, good.left(128));
    QVERIFY(QCryptographicHash::hash(QByteArrayView(swapped).sliced(148),
                                     QCryptographicHash::Sha1) == swapped.mid(128, 20));
    QTest::newRow("payload changed after signing")
        << swapped << false << QStringLiteral("Update Error: bad signature of update file!")
        << QByteArray("refused: bad signature");

    QByteArray magic = good;
    magic[7] = '2'; // KELVSIG2
    QTest::newRow("wrong magic")
        << magic << false
        << QStringLiteral("Update Error: update file is not signed (no KELVSIG1 signature)")
        << QByteArray("refused: update file is not signed");

    QByteArray signature = good;
    signature[package::kSignatureOffset + 5] =
        char(signature.at(package::kSignatureOffset + 5) ^ 4);
    QTest::newRow("signature bytes changed")
        << signature << false << QStringLiteral("Update Error: bad signature of update file!")
        << QByteArray("refused: bad signature");

    QTest::newRow("no trusted key at all")
        << good << true << QStringLiteral("Update Error: no trusted update key in ")
        << QByteArray("lists no trusted key (updates are not set up)");
}

void TestPackage::signatureRefusals()
{
    QFETCH(QByteArray, package);
    QFETCH(bool, trustNoKey);
    QFETCH(QString, message);
    QFETCH(QByteArray, verifyOutput);
    QTemporaryDir dir;
    const QString kind = dir.filePath(QStringLiteral("tupdates/client"));
    writeFile(kind + QStringLiteral("/ready/old.txt"), "an earlier package");
    const QString packagePath = writeFileAt(kind + QStringLiteral("/update.pkg"), package);
    const package::TrustedKeys keys = trustNoKey ? package::TrustedKeys() : key().trustedKeys();

    QTest::ignoreMessage(
        QtInfoMsg, QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(message)));
    QString version;
    QString refusal;
    QVERIFY(!package::unpackPackageFile(packagePath, kind, keys, &version, &refusal));
    QVERIFY(!refusal.isEmpty());
    // Nothing was written: only the package itself is left.
    QCOMPARE(filesBelow(dir.path()), QStringList(QStringLiteral("tupdates/client/update.pkg")));

    package::Content content;
    QString error;
    QVERIFY(!package::readPackage(package, keys, &content, &error));

    // kelvpack verify refuses it with the same reader.
    const QString keysFile =
        trustNoKey ? dir.filePath(QStringLiteral("none.txt")) : key().trustIn(dir.path());
    if (trustNoKey)
        writeFile(keysFile, "# no key\n");
    QByteArray output;
    QCOMPARE(runPacker({QStringLiteral("verify"), packagePath, QStringLiteral("--keys"), keysFile},
                       &output),
             1);
    QVERIFY2(output.contains(verifyOutput), output.constData());
}

void TestPackage::packageSignedByAnotherTool()
{
    // A package signed by the openssl command line tool following the
    // layout: "KELVSIG1", raw public key, signature of bytes 128 to the end.
    QTemporaryDir dir;
    const QString secret = dir.filePath(QStringLiteral("vendor.pem"));
    QCOMPARE(QProcess::execute(QStringLiteral("openssl"),
                               {QStringLiteral("genpkey"), QStringLiteral("-algorithm"),
                                QStringLiteral("ed25519"), QStringLiteral("-out"), secret}),
             0);
    QProcess publicKey;
    publicKey.start(QStringLiteral("openssl"),
                    {QStringLiteral("pkey"), QStringLiteral("-in"), secret,
                     QStringLiteral("-pubout"), QStringLiteral("-outform"), QStringLiteral("DER")});
    QVERIFY(publicKey.waitForFinished(30000));
    const QByteArray der = publicKey.readAllStandardOutput();
    QCOMPARE(der.size(), 44); // SubjectPublicKeyInfo: 12 bytes of header, the raw key
    const QByteArray raw = der.right(32);

    package::Content content;
    content.version = QStringLiteral("7.0");
    content.entries.append({QStringLiteral("p/view/index.html"), "from another tool"});
    QByteArray file = package::buildPackage(content);
    const QString tail = writeFileAt(dir.filePath(QStringLiteral("tail.bin")), file.mid(128));
    QProcess signer;
    signer.start(QStringLiteral("openssl"),
                 {QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-rawin"),
                  QStringLiteral("-inkey"), secret, QStringLiteral("-in"), tail});
    QVERIFY(signer.waitForFinished(30000));
    const QByteArray signature = signer.readAllStandardOutput();
    QCOMPARE(signature.size(), 64);
    file.replace(0, 8, "KELVSIG1");
    file.replace(8, 32, raw);
    file.replace(40, 64, signature);

    const QString keys = dir.filePath(QStringLiteral("update-keys.txt"));
    writeFile(keys, "# vendor\n\n" + raw.toBase64() + "\n");
    const QString packagePath = writeFileAt(dir.filePath(QStringLiteral("html/p.pkg")), file);
    QByteArray output;
    QCOMPARE(
        runPacker({QStringLiteral("verify"), packagePath, QStringLiteral("--keys"), keys}, &output),
        0);
    QVERIFY2(output.contains("OK, version 7.0"), output.constData());
    QString version;
    QVERIFY(package::unpackPackageFile(packagePath, dir.filePath(QStringLiteral("html")),
                                       package::TrustedKeys::load(keys), &version));
    QCOMPARE(version, QStringLiteral("7.0"));
    QCOMPARE(readFile(dir.filePath(QStringLiteral("html/ready/view/index.html"))),
             QByteArray("from another tool"));
}

void TestPackage::keygenSignAndVerify()
{
    QTemporaryDir dir;
    const QString secret = dir.filePath(QStringLiteral("keys/vendor.key"));
    const QString publicLine = dir.filePath(QStringLiteral("keys/vendor.pub"));
    QDir().mkpath(dir.filePath(QStringLiteral("keys")));
    QByteArray output;
    QCOMPARE(runPacker({QStringLiteral("keygen"), secret, publicLine}, &output), 0);
    // Mode 0600: owner, group and other bits (not Qt's "current user" ones).
    QCOMPARE(int(QFileInfo(secret).permissions() & 0x7077),
             int(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QVERIFY(readFile(secret).startsWith("-----BEGIN PRIVATE KEY-----"));
    const QByteArray line = readFile(publicLine).trimmed();
    QCOMPARE(QByteArray::fromBase64(line).size(), 32);
    QVERIFY(output.contains(line));
    // An existing key is never overwritten.
    const QByteArray before = readFile(secret);
    QCOMPARE(runPacker({QStringLiteral("keygen"), secret, publicLine}, &output), 1);
    QCOMPARE(readFile(secret), before);

    // Build unsigned, sign in place, verify against the public line.
    writeFile(dir.filePath(QStringLiteral("src/a.txt")), "alpha");
    const QString pkg = dir.filePath(QStringLiteral("p.pkg"));
    QCOMPARE(runPacker({QStringLiteral("build"), dir.filePath(QStringLiteral("src")),
                        QStringLiteral("1.2"), pkg}),
             0);
    QCOMPARE(
        runPacker({QStringLiteral("verify"), pkg, QStringLiteral("--keys"), publicLine}, &output),
        1);
    QCOMPARE(runPacker({QStringLiteral("sign"), pkg, secret}, &output), 0);
    QCOMPARE(
        runPacker({QStringLiteral("verify"), pkg, QStringLiteral("--keys"), publicLine}, &output),
        0);
    QVERIFY2(output.contains("signed by " + line), output.constData());
    QCOMPARE(package::signerOf(readFile(pkg)), QByteArray::fromBase64(line));

    // Signing again with another key replaces the signature.
    QCOMPARE(runPacker({QStringLiteral("sign"), pkg, key().secretKeyFile()}), 0);
    QCOMPARE(runPacker({QStringLiteral("verify"), pkg, QStringLiteral("--keys"), publicLine}), 1);

    // A damaged package is not signed; neither is anything with a bad key file.
    QByteArray damaged = readFile(pkg);
    damaged[damaged.size() - 1] = char(damaged.at(damaged.size() - 1) ^ 1);
    writeFile(pkg, damaged);
    QCOMPARE(runPacker({QStringLiteral("sign"), pkg, secret}, &output), 1);
    QCOMPARE(readFile(pkg), damaged);
    QCOMPARE(runPacker({QStringLiteral("sign"), pkg, publicLine}, &output), 1);
    QVERIFY2(output.contains("not a PEM private key"), output.constData());
    QCOMPARE(runPacker({QStringLiteral("build"), dir.filePath(QStringLiteral("src")),
                        QStringLiteral("1.2"), pkg, QStringLiteral("--sign"),
                        dir.filePath(QStringLiteral("missing.key"))}),
             1);
}

void TestPackage::verifyUsesKeysBesideThePacker()
{
    // kelvpack reads Resources/update-keys.txt beside itself, as the program does.
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("kelvpack"));
    QVERIFY(QFile::copy(test::TempProgramFolder::builtProgramFolder() + QStringLiteral("/kelvpack"),
                        copy));
    package::Content content;
    content.version = QStringLiteral("8");
    content.entries.append({QStringLiteral("p/x"), "x"});
    const QString pkg = writeFileAt(dir.filePath(QStringLiteral("p.pkg")), signedPackage(content));
    auto verify = [&copy, &pkg](QByteArray *output) {
        QProcess process;
        process.start(copy, {QStringLiteral("verify"), pkg});
        process.waitForFinished(60000);
        *output = process.readAllStandardOutput() + process.readAllStandardError();
        return process.exitCode();
    };
    QByteArray output;
    QCOMPARE(verify(&output), 1);
    QVERIFY2(output.contains("no trusted keys file"), output.constData());
    writeFile(dir.filePath(QStringLiteral("Resources/update-keys.txt")), "# none yet\n");
    QCOMPARE(verify(&output), 1);
    QVERIFY2(output.contains("updates are not set up"), output.constData());
    key().trustIn(dir.path());
    QCOMPARE(verify(&output), 0);

    // The build installs the file, listing no key unless the vendor gave one.
    const QByteArray installed = readFile(test::TempProgramFolder::builtProgramFolder() +
                                          QStringLiteral("/Resources/update-keys.txt"));
    QVERIFY(installed.startsWith("#"));
}

void TestPackage::trustedKeysFile()
{
    const QByteArray a(32, 'a');
    const QByteArray b(32, 'b');
    const QByteArray text = "# vendor keys\n\n   \n" + a.toBase64() + "\r\n" + "  " + b.toBase64() +
                            "  \n" + QByteArray(31, 'c').toBase64() + "\n" + // 31 bytes
                            a.toBase64().replace('=', "") + "\n" +           // unpadded
                            "not base64 at all!\n" + "#" + QByteArray(32, 'd').toBase64() + "\n";
    for (int line : {6, 7, 8})
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("Update keys: keys.txt line %1 is not the "
                                                       "base64 of a 32-byte Ed25519 public key; "
                                                       "ignored")
                                            .arg(line)));
    const package::TrustedKeys keys = package::TrustedKeys::parse(text, QStringLiteral("keys.txt"));
    QCOMPARE(keys.size(), 2);
    QVERIFY(keys.contains(a));
    QVERIFY(keys.contains(b));
    QVERIFY(!keys.contains(QByteArray(32, 'd')));
    QVERIFY(package::TrustedKeys::load(QStringLiteral("/nonexistent/keys.txt")).isEmpty());
}

void TestPackage::freeSpace()
{
    QTemporaryDir dir;
    QVERIFY(package::hasFreeSpace(dir.path(), 1));
    QVERIFY(!package::hasFreeSpace(dir.path(), qint64(1) << 62));
}

void TestPackage::firmwareImage()
{
    QTemporaryDir dir;
    QByteArray bytes(4000, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 31);
    writeFile(dir.filePath(QStringLiteral("fw.bin")), bytes);
    const QString pkg = dir.filePath(QStringLiteral("firmware/fw.pkg"));
    QDir().mkpath(dir.filePath(QStringLiteral("firmware")));
    QCOMPARE(
        runPacker({QStringLiteral("firmware"), dir.filePath(QStringLiteral("fw.bin")),
                   QStringLiteral("1.4.0"), pkg, QStringLiteral("--sign"), key().secretKeyFile()}),
        0);
    QString version;
    QVERIFY(package::unpackPackageFile(pkg, dir.filePath(QStringLiteral("firmware")),
                                       key().trustedKeys(), &version));
    QCOMPARE(version, QStringLiteral("1.4.0"));
    const QString image = dir.filePath(QStringLiteral("firmware/ready/update.bin"));
    QCOMPARE(QFileInfo(image).size(), FirmwareImage::kBufferSize);

    FirmwareImage loaded;
    QVERIFY(loaded.load(image));
    QCOMPARE(loaded.length(), quint64(4000));
    QCOMPARE(QByteArray(loaded.firmware(), 4000), bytes);
    // zlib's crc32 of the bytes (checked against the standard check value too).
    QCOMPARE(FirmwareImage::crc32("123456789", 9), quint32(0xCBF43926));
    QCOMPARE(loaded.checkValue(), FirmwareImage::crc32(bytes.constData(), bytes.size()));

    // The image writer alone.
    QCOMPARE(runPacker({QStringLiteral("image"), dir.filePath(QStringLiteral("fw.bin")),
                        dir.filePath(QStringLiteral("u.bin"))}),
             0);
    QCOMPARE(readFile(dir.filePath(QStringLiteral("u.bin"))), readFile(image));
    // Firmware too large for the image is refused by the packer.
    writeFile(dir.filePath(QStringLiteral("big.bin")), QByteArray(66000, 'x'));
    QCOMPARE(runPacker({QStringLiteral("image"), dir.filePath(QStringLiteral("big.bin")),
                        dir.filePath(QStringLiteral("v.bin"))}),
             1);
}

void TestPackage::firmwareImageRefusals()
{
    QTemporaryDir dir;
    const QByteArray good = FirmwareImage::build(QByteArray(100, 'f'));
    const QString path = dir.filePath(QStringLiteral("update.bin"));
    FirmwareImage image;

    QVERIFY(!image.load(dir.filePath(QStringLiteral("missing.bin"))));

    QByteArray wrongCode = good;
    wrongCode[0] = 0x17;
    writeFile(path, wrongCode);
    QVERIFY(!image.load(path));

    QByteArray secondWord = good;
    secondWord[5] = 1;
    writeFile(path, secondWord);
    QVERIFY(!image.load(path));

    QByteArray tooLong = good;
    qToLittleEndian<quint64>(FirmwareImage::kMaxLength + 1,
                             tooLong.data() + FirmwareImage::kLengthOffset);
    writeFile(path, tooLong);
    QVERIFY(!image.load(path));
    qToLittleEndian<quint64>(FirmwareImage::kMaxLength,
                             tooLong.data() + FirmwareImage::kLengthOffset);
    writeFile(path, tooLong);
    QVERIFY(image.load(path)); // exactly what the buffer holds

    writeFile(path, good + QByteArray(1, '\0')); // longer than the buffer
    QVERIFY(!image.load(path));

    // A short file is read into the zeroed buffer: its length reads as 0, and
    // an image without firmware bytes is refused (flashing it would erase the
    // mouse and write nothing).
    writeFile(path, good.left(300));
    QVERIFY(!image.load(path));
    QCOMPARE(image.length(), quint64(0));
}

QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
