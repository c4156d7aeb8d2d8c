// The package format and reader: packages built and signed by the packer,
// unpacked by the reader, and broken or untrusted packages refused without
// writing anything.

#include "common/app_paths.h"
#include "tests/testsupport/file_size_limit.h"
#include "tests/testsupport/package_bytes.h"
#include "tests/testsupport/signing_key.h"
#include "tests/testsupport/temp_program_folder.h"
#include "update/client_install.h"
#include "update/firmware_image.h"
#include "update/package_reader.h"
#include "update/package_signature.h"
#include "update/package_unpacker.h"
#include "update/package_writer.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtEndian>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#endif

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

// Re-seals a package whose body was edited: recomputes the manifest's length
// and digest and signs it again, as a vendor's broken packer would.
QByteArray reseal(QByteArray package)
{
    test::restampBody(&package);
    return key().sign(package);
}

// A signed client package around a hand-made payload stream.
QByteArray packageOfPayload(const QByteArray &payload, const QString &version)
{
    const QByteArray body = test::packageBody(payload, 6);
    if (body.isEmpty())
        return QByteArray();
    package::Manifest manifest;
    manifest.kind = QStringLiteral("client");
    manifest.product = package::kProductCode;
    manifest.version = version;
    QByteArray file = package::headerOf(manifest) + body;
    test::restampBody(&file);
    return key().sign(file);
}

package::Expectation expect(const QString &kind, const QString &installed = QString())
{
    package::Expectation expected;
    expected.kind = kind;
    expected.installedVersion = installed;
    return expected;
}

bool unpack(const QString &packagePath, const QString &kindFolder, const package::TrustedKeys &keys,
            QString *version = nullptr, QString *refusal = nullptr,
            const QString &kind = QStringLiteral("client"))
{
    const package::UnpackResult result =
        package::unpackPackageFile(packagePath, kindFolder, keys, expect(kind));
    if (version)
        *version = result.outcome == package::UnpackResult::Unpacked ? result.version : QString();
    if (refusal)
        *refusal = result.reason;
    return result.outcome == package::UnpackResult::Unpacked;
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

// A signed package of content placed in a temporary tupdates/client is
// refused by the unpack (its log line matching logged) with nothing written
// beside it, and by kelvpack verify with a message holding verifySays.
// refusal (when given) takes the unpack's reason.
void expectRefusedWithNothingWritten(const package::Content &content, const QString &logged,
                                     const QByteArray &verifySays, QString *refusal = nullptr)
{
    QTemporaryDir dir;
    const QString kind = dir.filePath(QStringLiteral("tupdates/client"));
    writeFile(kind + QStringLiteral("/p.pkg"), signedPackage(content));
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(logged));
    QString version;
    QVERIFY(!unpack(kind + QStringLiteral("/p.pkg"), kind, key().trustedKeys(), &version, refusal));
    // Nothing but the package itself exists.
    QCOMPARE(filesBelow(dir.path()), QStringList(QStringLiteral("tupdates/client/p.pkg")));
    QVERIFY(!QFileInfo::exists(kind + QStringLiteral("/ready")));

    QByteArray output;
    QCOMPARE(runPacker({QStringLiteral("verify"), kind + QStringLiteral("/p.pkg"),
                        QStringLiteral("--keys"), key().trustIn(dir.path())},
                       &output),
             1);
    QVERIFY2(output.contains(verifySays), output.constData());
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
    void changedWhileReadIsRefused();
    void readingStopsWhenItsThreadIsAskedTo();
    void acceptsOnlyItsKindProductAndNewerVersions_data();
    void acceptsOnlyItsKindProductAndNewerVersions();
    void versionOrder();
    void keysFileKeepsWithdrawalsAcrossVersions();
    void olderClientPackageLeavesTheKeysAlone();
    void storedNamesDropFirstComponent();
    void unsafeNamesAreRefusedWithNothingWritten_data();
    void unsafeNamesAreRefusedWithNothingWritten();
    void onePathIsNamedOnce_data();
    void onePathIsNamedOnce();
    void earlierReadyFolderIsReplaced();
    void fileCutShortOnDiskIsRefused();
    void unpackedProgramsAreExecutable();
    void relativePaths();
    void signatureRefusals_data();
    void signatureRefusals();
    void packageSignedByAnotherTool();
    void keygenSignAndVerify();
    void packerOnAFullDiskFailsAndKeepsTheOldPackage();
    void verifyUsesKeysBesideThePacker();
    void trustedKeysFile();
    void freeSpace();
    void firmwareImage();
    void firmwareImageRefusals();
};

void TestPackage::readingStopsWhenItsThreadIsAskedTo()
{
    // A firmware package with a large file beside the image: the owner of the
    // reading thread asks it to stop, once while the body is hashed and once
    // while the payload is decoded. Each time the reading ends within a piece,
    // as "stopped", not as a verdict on the package.
    QTemporaryDir dir;
    QByteArray large(8 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char((i * 7919) ^ (i >> 7));
    const QString path = writeFileAt(
        dir.filePath(QStringLiteral("firmware.pkg")),
        key().package(QStringLiteral("2.0"),
                      {{QStringLiteral("f/large.bin"), large},
                       {QStringLiteral("f/update.bin"), FirmwareImage::build("firmware")}},
                      QStringLiteral("firmware")));
    package::Expectation expected;
    expected.kind = QStringLiteral("firmware");
    expected.allowOlder = true;

    for (const bool whileHashing : {true, false}) {
        package::UnpackResult result;
        qint64 piecesAfterStop = -1;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            if (whileHashing)
                QThread::currentThread()->requestInterruption();
            result = package::checkPackageFile(
                path, key().trustedKeys(), expected, [&](const QString &, QByteArrayView) {
                    if (piecesAfterStop >= 0) {
                        ++piecesAfterStop;
                    } else {
                        QThread::currentThread()->requestInterruption();
                        piecesAfterStop = 0;
                    }
                    return true;
                });
        }));
        QTest::ignoreMessage(QtInfoMsg, "Update Info: the reading of the package was stopped");
        thread->start();
        QVERIFY(thread->wait(30000));
        QCOMPARE(result.outcome, package::UnpackResult::Refused);
        QCOMPARE(result.reason, QStringLiteral("the unpack was stopped"));
        // Hashing: nothing decoded. Decoding: not one more piece after the stop.
        QCOMPARE(piecesAfterStop, whileHashing ? -1 : 0);
    }
}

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
    QVERIFY(
        unpack(packagePath, dir.filePath(QStringLiteral("kind")), key().trustedKeys(), &version));
    QCOMPARE(version, QStringLiteral("2.5.0"));
    QVERIFY(QFileInfo::exists(packagePath)); // the downloader decides what becomes of it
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
    QCOMPARE(output, "version 1.0.7\nkind client, product 4118\nsigned by " +
                         key().publicKeyLine().toLatin1() + "\n5\ttop/a.txt\n5\ttop/sub/b.txt\n");
    QCOMPARE(runPacker({QStringLiteral("verify"), pkg, QStringLiteral("--keys"), keys}, &output),
             0);
    QVERIFY2(output.contains("OK, client package, version 1.0.7, 2 files, signed by"),
             output.constData());

    // One flipped byte in the compressed data: the signed digest no longer holds.
    QByteArray broken = readFile(pkg);
    broken[broken.size() - 3] = char(broken.at(broken.size() - 3) ^ 0x40);
    writeFile(pkg, broken);
    QCOMPARE(runPacker({QStringLiteral("verify"), pkg, QStringLiteral("--keys"), keys}, &output),
             1);
    QVERIFY2(output.contains("refused: bad SHA-256 hash"), output.constData());
    // Resealed and signed again: the digest matches but the LZMA data is corrupt.
    writeFile(pkg, reseal(broken));
    QCOMPARE(runPacker({QStringLiteral("verify"), pkg, QStringLiteral("--keys"), keys}, &output),
             1);
    QVERIFY2(output.contains("refused: could not uncompress lzma"), output.constData());
    // The digest is part of the signed manifest: changing it breaks the signature.
    QByteArray badDigest = readFile(pkg);
    badDigest[package::kBodyDigestOffset] = char(badDigest.at(package::kBodyDigestOffset) ^ 1);
    writeFile(pkg, badDigest);
    QCOMPARE(runPacker({QStringLiteral("verify"), pkg, QStringLiteral("--keys"), keys}, &output),
             1);
    QVERIFY2(output.contains("refused: bad signature"), output.constData());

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

    QTest::newRow("one byte short of the smallest")
        << valid.left(package::kMinimumSize - 1) << QString();
    QTest::newRow("empty file") << QByteArray() << QString();
    QTest::newRow("cut off") << valid.left(valid.size() - 1)
                             << QStringLiteral("Update Error: update file has ");
    QTest::newRow("one byte more")
        << valid + 'x' << QStringLiteral("Update Error: update file has ");

    QByteArray badDigest = valid;
    badDigest[package::kPropertiesOffset + 2] =
        char(badDigest.at(package::kPropertiesOffset + 2) ^ 1);
    QTest::newRow("bad digest") << key().sign(badDigest)
                                << QStringLiteral("Update Error: bad SHA-256 hash of update file!");

    // Stated lengths beyond the bound are refused before anything is decoded.
    QByteArray huge = valid;
    qToLittleEndian<quint32>(package::kMaxPayloadLength + 1, huge.data() + package::kLengthOffset);
    QTest::newRow("payload above 512 MiB")
        << reseal(huge)
        << QStringLiteral("Update Error: update payload of 536870913 bytes exceeds the limit");

    QByteArray flipped = valid;
    flipped[flipped.size() - 2] = char(flipped.at(flipped.size() - 2) ^ 0x55);
    QTest::newRow("corrupt stream")
        << reseal(flipped) << QStringLiteral("Update Error: could not uncompress lzma, code: ");

    QByteArray longer = valid;
    qToLittleEndian<quint32>(
        qFromLittleEndian<quint32>(valid.constData() + package::kLengthOffset) + 10,
        longer.data() + package::kLengthOffset);
    QTest::newRow("stated length too long")
        << reseal(longer) << QStringLiteral("Update Error: could not uncompress lzma, code: ");
    QByteArray shorter = valid;
    qToLittleEndian<quint32>(
        qFromLittleEndian<quint32>(valid.constData() + package::kLengthOffset) - 1,
        shorter.data() + package::kLengthOffset);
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
        QTest::newRow("no file count")
            << packageOfPayload(payload, QStringLiteral("3.0"))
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
        QTest::newRow("size mismatch")
            << packageOfPayload(payload, QStringLiteral("3.0"))
            << QStringLiteral("Update Error: bad file size 9 not matching data size 3");
    }

    // The payload names another version than the signed manifest.
    {
        QByteArray payload;
        QDataStream stream(&payload, QIODevice::WriteOnly);
        stream.setVersion(QDataStream::Qt_5_1);
        stream << QStringLiteral("9.0") << quint32(1) << QStringLiteral("p/a.txt") << quint32(1)
               << QByteArray("a");
        QTest::newRow("payload version differs")
            << packageOfPayload(payload, QStringLiteral("3.0"))
            << QStringLiteral("Update Error: the payload's version 9.0 differs from the signed "
                              "version 3.0");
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
    QVERIFY(!unpack(kind + QStringLiteral("/update.pkg"), kind, key().trustedKeys(), &version));
    QVERIFY(version.isEmpty());
    QVERIFY(!QFileInfo::exists(kind + QStringLiteral("/ready")));
    QVERIFY(!QFileInfo::exists(kind + QStringLiteral("/temp")));

    QString error;
    package::Content content;
    QVERIFY(!package::readPackage(package, key().trustedKeys(), &content, &error));
    QVERIFY(!error.isEmpty());
}

void TestPackage::changedWhileReadIsRefused()
{
    // The body is hashed when it is verified and again while it is decoded:
    // a file that changes in between (after the check, before the use) is
    // refused at the end, before anything of it is handed over.
    package::Content content;
    content.version = QStringLiteral("1.0");
    content.entries.append({QStringLiteral("p/a.bin"), QByteArray(200000, 'a')});
    QByteArray file = signedPackage(content);
    const QByteArray other = [] {
        package::Content swapped;
        swapped.version = QStringLiteral("1.0");
        swapped.entries.append({QStringLiteral("p/a.bin"), QByteArray(200000, 'b')});
        return key().package(swapped);
    }();
    QCOMPARE(other.size(), file.size());
    QBuffer buffer(&file);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    package::PackageReader reader(&buffer);
    QVERIFY2(reader.verify(key().trustedKeys()), qPrintable(reader.error()));
    file.replace(package::kHeaderSize, other.size() - package::kHeaderSize,
                 other.mid(package::kHeaderSize));
    QVERIFY(reader.decode() && reader.readHeader());
    package::Entry entry;
    QString relative;
    QVERIFY(reader.readEntry(&entry, &relative));
    QCOMPARE(entry.content.at(0), 'b'); // what a changed file would hand over...
    QVERIFY(!reader.finish());          // ...is refused before it counts
    QCOMPARE(reader.error(), QStringLiteral("Update Error: update file changed while it was read"));
}

void TestPackage::acceptsOnlyItsKindProductAndNewerVersions_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<quint32>("product");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("expectedKind");
    QTest::addColumn<QString>("installed");
    QTest::addColumn<bool>("allowOlder");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("reason");
    const int unpacked = package::UnpackResult::Unpacked;
    const int refused = package::UnpackResult::Refused;
    const int notNewer = package::UnpackResult::NotNewer;
    const QString client = QStringLiteral("client");
    QTest::newRow("newer client") << client << package::kProductCode << QStringLiteral("2.0.1")
                                  << client << QStringLiteral("2.0") << false << unpacked
                                  << QString();
    QTest::newRow("numbers, not text")
        << client << package::kProductCode << QStringLiteral("1.10") << client
        << QStringLiteral("1.9.9") << false << unpacked << QString();
    QTest::newRow("older client")
        << client << package::kProductCode << QStringLiteral("0.0.1") << client
        << QStringLiteral("9.0") << false << notNewer
        << QStringLiteral(
               "the package's version 0.0.1 is not newer than the installed version 9.0");
    QTest::newRow("the same version")
        << client << package::kProductCode << QStringLiteral("9.0.0") << client
        << QStringLiteral("9") << false << notNewer
        << QStringLiteral("the package's version 9.0.0 is not newer than the installed version 9");
    QTest::newRow("older, chosen by the user")
        << client << package::kProductCode << QStringLiteral("0.0.1") << client
        << QStringLiteral("9.0") << true << unpacked << QString();
    QTest::newRow("nothing installed to compare with")
        << client << package::kProductCode << QStringLiteral("0.1") << client << QString() << false
        << unpacked << QString();
    QTest::newRow("firmware in the client slot")
        << QStringLiteral("firmware") << package::kProductCode << QStringLiteral("9.9") << client
        << QStringLiteral("1.0") << false << refused
        << QStringLiteral("the package is of another kind");
    QTest::newRow("page in the client slot")
        << QStringLiteral("html") << package::kProductCode << QStringLiteral("9.9") << client
        << QStringLiteral("1.0") << true << refused
        << QStringLiteral("the package is of another kind");
    QTest::newRow("another product")
        << client << quint32(4119) << QStringLiteral("9.9") << client << QStringLiteral("1.0")
        << false << refused << QStringLiteral("the package is for another product");
}

void TestPackage::acceptsOnlyItsKindProductAndNewerVersions()
{
    QFETCH(QString, kind);
    QFETCH(quint32, product);
    QFETCH(QString, version);
    QFETCH(QString, expectedKind);
    QFETCH(QString, installed);
    QFETCH(bool, allowOlder);
    QFETCH(int, outcome);
    QFETCH(QString, reason);
    package::Content content;
    content.kind = kind;
    content.product = product;
    content.version = version;
    content.entries.append({QStringLiteral("p/kelv"), "a program"});
    QTemporaryDir dir;
    const QString kindFolder = dir.filePath(QStringLiteral("tupdates/") + expectedKind);
    const QString packagePath =
        writeFileAt(dir.filePath(QStringLiteral("update.pkg")), signedPackage(content));
    package::Expectation expected = expect(expectedKind, installed);
    expected.allowOlder = allowOlder;
    if (outcome != package::UnpackResult::Unpacked)
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^Update Error: ")));
    const package::UnpackResult result =
        package::unpackPackageFile(packagePath, kindFolder, key().trustedKeys(), expected);
    QCOMPARE(int(result.outcome), outcome);
    QCOMPARE(result.reason, reason);
    QCOMPARE(QFileInfo::exists(kindFolder + QStringLiteral("/ready/kelv")),
             outcome == package::UnpackResult::Unpacked);
    QVERIFY(QFileInfo::exists(packagePath)); // kept: the user may still choose it
}

void TestPackage::versionOrder()
{
    QVERIFY(package::isDottedVersion(QStringLiteral("2")));
    QVERIFY(package::isDottedVersion(QStringLiteral("1.10.3")));
    for (const char *bad : {"", "1.", ".1", "1..2", "1.0-beta", "v1", "1.2.3 ", "1234567890"})
        QVERIFY2(!package::isDottedVersion(QLatin1String(bad)), bad);
    QVERIFY(package::compareVersions(QStringLiteral("1.10"), QStringLiteral("1.9")) > 0);
    QCOMPARE(package::compareVersions(QStringLiteral("1.0.0"), QStringLiteral("1")), 0);
    QVERIFY(package::compareVersions(QStringLiteral("1.0.1"), QStringLiteral("1")) > 0);
    QVERIFY(package::isNewerVersion(QStringLiteral("0.1"), QStringLiteral("boot")));
    QVERIFY(!package::isNewerVersion(QStringLiteral("2.0"), QStringLiteral("2.0.0")));
    QVERIFY(!package::isNewerVersion(QStringLiteral("2.x"), QStringLiteral("1.0")));
}

void TestPackage::keysFileKeepsWithdrawalsAcrossVersions()
{
    const QByteArray a = QByteArray(32, 'a').toBase64();
    const QByteArray b = QByteArray(32, 'b').toBase64();
    const QByteArray c = QByteArray(32, 'c').toBase64();
    // Release 2 rotated from a to b: a is withdrawn.
    const QByteArray installed = "# release 2\n" + b + "\n";
    const QByteArray releaseOne = "# release 1\n" + a + "\n" + b + "\n";
    const QByteArray releaseThree = "# release 3\n" + b + "\n" + c + "\n";

    // A newer release that drops a key withdraws it for good.
    const QByteArray afterTwo = package::TrustedKeys::carryWithdrawals(releaseOne, installed);
    package::TrustedKeys keys = package::TrustedKeys::parse(afterTwo, QStringLiteral("keys"));
    QVERIFY(keys.contains(QByteArray(32, 'b')));
    QVERIFY(!keys.contains(QByteArray(32, 'a')));
    QVERIFY(keys.isWithdrawn(QByteArray(32, 'a')));
    // An older release's file that lists it again cannot bring it back...
    const QByteArray replayed = package::TrustedKeys::carryWithdrawals(afterTwo, releaseOne);
    keys = package::TrustedKeys::parse(replayed, QStringLiteral("keys"));
    QVERIFY(!keys.contains(QByteArray(32, 'a')));
    QVERIFY(keys.contains(QByteArray(32, 'b')));
    // ...and the withdrawal survives the next releases too.
    keys = package::TrustedKeys::parse(
        package::TrustedKeys::carryWithdrawals(replayed, releaseThree), QStringLiteral("keys"));
    QVERIFY(!keys.contains(QByteArray(32, 'a')));
    QVERIFY(keys.contains(QByteArray(32, 'c')));
    QCOMPARE(keys.size(), 2);
    // A file without changes stays as it was.
    QCOMPARE(package::TrustedKeys::carryWithdrawals(installed, releaseThree), releaseThree);
}

void TestPackage::olderClientPackageLeavesTheKeysAlone()
{
    // Installed: release 2, which withdrew key a. A user who chooses to
    // reinstall release 1 (which trusted a) gets its files but not its keys;
    // a newer package's keys file keeps the withdrawal.
    QTemporaryDir dir;
    setExecutableFolder(dir.path() + QLatin1Char('/'));
    const QByteArray a = QByteArray(32, 'a').toBase64();
    const QByteArray installed = key().publicKeyLine().toLatin1() + "\nwithdrawn " + a + "\n";
    writeFile(dir.filePath(QStringLiteral("Resources/update-keys.txt")), installed);
    const QByteArray old = key().publicKeyLine().toLatin1() + "\n" + a + "\n";
    const QString kind = dir.filePath(QStringLiteral("tupdates/client"));
    const QString packagePath = dir.filePath(QStringLiteral("p.pkg"));

    writeFile(packagePath, key().package(QStringLiteral("1.0"),
                                         {{QStringLiteral("p/kelv"), "release 1"},
                                          {QStringLiteral("p/Resources/update-keys.txt"), old}}));
    package::Expectation expected = expect(QStringLiteral("client"), QStringLiteral("2.0"));
    expected.allowOlder = true;
    QCOMPARE(
        int(package::unpackPackageFile(packagePath, kind, key().trustedKeys(), expected).outcome),
        int(package::UnpackResult::Unpacked));
    QCOMPARE(readFile(kind + QStringLiteral("/ready/kelv")), QByteArray("release 1"));
    QVERIFY(!QFileInfo::exists(kind + QStringLiteral("/ready/Resources/update-keys.txt")));

    writeFile(packagePath, key().package(QStringLiteral("3.0"),
                                         {{QStringLiteral("p/kelv"), "release 3"},
                                          {QStringLiteral("p/Resources/update-keys.txt"), old}}));
    QCOMPARE(int(package::unpackPackageFile(packagePath, kind, key().trustedKeys(),
                                            expect(QStringLiteral("client"), QStringLiteral("2.0")))
                     .outcome),
             int(package::UnpackResult::Unpacked));
    const package::TrustedKeys keys =
        package::TrustedKeys::load(kind + QStringLiteral("/ready/Resources/update-keys.txt"));
    QVERIFY(keys.contains(key().publicKey()));
    QVERIFY(!keys.contains(QByteArray(32, 'a')));
    setExecutableFolder(QString());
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
    QVERIFY(unpack(kind + QStringLiteral("/p.pkg"), kind, key().trustedKeys(), &version));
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
    // Names the Updater would refuse to put in place are refused here too,
    // by the reader and by kelvpack verify alike.
    QTest::newRow("backslash") << QStringLiteral("pkg/a\\b.txt");
    QTest::newRow("empty component") << QStringLiteral("pkg/a//b.txt");
    QTest::newRow("dot component") << QStringLiteral("pkg/./b.txt");
    QTest::newRow("trailing slash") << QStringLiteral("pkg/a/");
}

void TestPackage::unsafeNamesAreRefusedWithNothingWritten()
{
    QFETCH(QString, name);
    package::Content content;
    content.version = QStringLiteral("1");
    content.entries.append({name, "evil"});
    expectRefusedWithNothingWritten(content, QStringLiteral("unsafe file name"),
                                    "refused: unsafe file name");
}

void TestPackage::onePathIsNamedOnce_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("the same name") << QStringLiteral("p/kelv") << QStringLiteral("p/kelv");
    // The first component is dropped: both are kelv.
    QTest::newRow("another first component")
        << QStringLiteral("p/kelv") << QStringLiteral("q/kelv");
    // One file on Windows.
    QTest::newRow("only the case differs")
        << QStringLiteral("p/view/Index.html") << QStringLiteral("p/VIEW/index.HTML");
}

void TestPackage::onePathIsNamedOnce()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    package::Content content;
    content.version = QStringLiteral("1");
    content.entries.append({first, "shown in the list"});
    content.entries.append({second, "what would have been installed"});
    QString refusal;
    expectRefusedWithNothingWritten(content, QStringLiteral("appears twice"), "appears twice",
                                    &refusal);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(refusal, QStringLiteral("the package is damaged"));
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
    QVERIFY(unpack(kind + QStringLiteral("/p.pkg"), kind, key().trustedKeys(), &version));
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
    QVERIFY(unpack(kind + QStringLiteral("/p.pkg"), kind, key().trustedKeys(), &version));
    QCOMPARE(filesBelow(kind),
             QStringList({QStringLiteral("p.pkg"), QStringLiteral("ready/new.txt")}));
}

void TestPackage::fileCutShortOnDiskIsRefused()
{
#ifdef Q_OS_UNIX
    // A file whose last small piece cannot be written (the disk fills, a
    // quota, here the process's file size limit) when it is closed is no
    // complete file: the package is refused, nothing is handed over.
    QTemporaryDir dir;
    const QString kind = dir.filePath(QStringLiteral("k"));
    QByteArray data(256 * 1024 + 1000, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
    package::Content content;
    content.version = QStringLiteral("2");
    content.entries.append({QStringLiteral("p/program.bin"), data});
    writeFile(kind + QStringLiteral("/p.pkg"), signedPackage(content));

    test::FileSizeLimit fullDisk(rlim_t(data.size() - 500));
    QVERIFY(fullDisk.isSet());
    QString refusal;
    const bool unpacked =
        unpack(kind + QStringLiteral("/p.pkg"), kind, key().trustedKeys(), nullptr, &refusal);
    fullDisk.lift();

    QVERIFY(!unpacked);
    QCOMPARE(refusal, QStringLiteral("a file of the package cannot be written"));
    QCOMPARE(filesBelow(kind), QStringList{QStringLiteral("p.pkg")});
#else
    QSKIP("needs a file size limit");
#endif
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
    QVERIFY(unsafe);
    QCOMPARE(package::relativePathOf(QStringLiteral("a/..b/c"), &unsafe), QStringLiteral("..b/c"));
    QVERIFY(!unsafe);
    package::relativePathOf(QStringLiteral("a/b/.."), &unsafe);
    QVERIFY(unsafe);
    // The Updater's rule, word for word.
    for (const char *name : {"p/a\\b.txt", "p//a", "p/./a", "/p/a", "C:/p/a", "p/a\n"}) {
        package::relativePathOf(QString::fromLatin1(name), &unsafe);
        QVERIFY2(unsafe, name);
        QVERIFY(!install::isSafeRelativePath(QString::fromLatin1(name)));
    }
    // Names Windows turns into something else: a device, a stream of another
    // file, a shorter name.
    for (const char *name : {"p/CON", "p/nul.txt", "p/sub/com1", "p/Lpt9.dll", "p/aux .js",
                             "p/CONIN$", "p/a:b", "p/a.", "p/dir./x", "p/a ", "p/.. /x"}) {
        package::relativePathOf(QString::fromLatin1(name), &unsafe);
        QVERIFY2(unsafe, name);
    }
    // Names that only look like them stay usable.
    for (const char *name : {"p/console.js", "p/conf.xml", "p/com10", "p/nul_", "p/auxiliary",
                             "p/.hidden", "p/a.b.c", "p/lpt"}) {
        package::relativePathOf(QString::fromLatin1(name), &unsafe);
        QVERIFY2(!unsafe, name);
    }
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
    QVERIFY(unsigned_.startsWith(QByteArray(package::kManifestOffset, '\0')));
    QTest::newRow("signature area all zeros")
        << unsigned_ << false
        << QStringLiteral("Update Error: update file is not signed (no KELVPKG2 signature)")
        << QByteArray("refused: update file is not signed");

    const test::SigningKey stranger;
    QTest::newRow("signed by an unlisted key")
        << stranger.package(content) << false
        << QStringLiteral("Update Error: update file is signed by a key that is not trusted: ") +
               stranger.publicKeyLine()
        << QByteArray("refused: update file is signed by a key that is not trusted");

    // The body changed after signing (the rest of the header kept): the
    // signed digest no longer matches.
    package::Content other = content;
    other.entries[0].content = "another program";
    QByteArray swapped = package::buildPackage(other);
    swapped.replace(0, package::kHeaderSize, good.left(package::kHeaderSize));
    QTest::newRow("body changed after signing")
        << swapped << false << QStringLiteral("Update Error: update file has ")
        << QByteArray("refused: update file has ");
    QByteArray sameLength = good;
    sameLength[sameLength.size() - 1] = char(sameLength.at(sameLength.size() - 1) ^ 0x10);
    QTest::newRow("body byte changed after signing")
        << sameLength << false << QStringLiteral("Update Error: bad SHA-256 hash of update file!")
        << QByteArray("refused: bad SHA-256 hash");

    // The manifest changed after signing: the kind, the version.
    QByteArray kind = good;
    kind.replace(package::kKindOffset, 5, "html\0");
    QTest::newRow("kind changed after signing")
        << kind << false << QStringLiteral("Update Error: bad signature of update file!")
        << QByteArray("refused: bad signature");
    QByteArray version = good;
    version[package::kVersionOffset] = '9';
    QTest::newRow("version changed after signing")
        << version << false << QStringLiteral("Update Error: bad signature of update file!")
        << QByteArray("refused: bad signature");

    QByteArray magic = good;
    magic[7] = '3'; // KELVPKG3
    QTest::newRow("wrong magic")
        << magic << false
        << QStringLiteral("Update Error: update file is not signed (no KELVPKG2 signature)")
        << QByteArray("refused: update file is not signed");

    QByteArray old = good;
    old.replace(0, 8, "KELVSIG1");
    QTest::newRow("the first signed format")
        << old << false
        << QStringLiteral("Update Error: update file has the format of an earlier kelvpack")
        << QByteArray("refused: update file has the format of an earlier kelvpack (KELVSIG1)");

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
    QVERIFY(!unpack(packagePath, kind, keys, &version, &refusal));
    QVERIFY(!refusal.isEmpty());
    // Nothing was written, nothing was removed.
    QCOMPARE(filesBelow(dir.path()), QStringList({QStringLiteral("tupdates/client/ready/old.txt"),
                                                  QStringLiteral("tupdates/client/update.pkg")}));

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
    // layout: "KELVPKG2", raw public key, signature of the manifest (bytes 104
    // to 255).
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
    content.kind = QStringLiteral("html");
    content.version = QStringLiteral("7.0");
    content.entries.append({QStringLiteral("p/view/index.html"), "from another tool"});
    QByteArray file = package::buildPackage(content);
    const QString manifest = writeFileAt(
        dir.filePath(QStringLiteral("manifest.bin")),
        file.mid(package::kManifestOffset, package::kHeaderSize - package::kManifestOffset));
    QProcess signer;
    signer.start(QStringLiteral("openssl"),
                 {QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-rawin"),
                  QStringLiteral("-inkey"), secret, QStringLiteral("-in"), manifest});
    QVERIFY(signer.waitForFinished(30000));
    const QByteArray signature = signer.readAllStandardOutput();
    QCOMPARE(signature.size(), 64);
    file.replace(0, 8, "KELVPKG2");
    file.replace(8, 32, raw);
    file.replace(40, 64, signature);

    const QString keys = dir.filePath(QStringLiteral("update-keys.txt"));
    writeFile(keys, "# vendor\n\n" + raw.toBase64() + "\n");
    const QString packagePath = writeFileAt(dir.filePath(QStringLiteral("html/p.pkg")), file);
    QByteArray output;
    QCOMPARE(
        runPacker({QStringLiteral("verify"), packagePath, QStringLiteral("--keys"), keys}, &output),
        0);
    QVERIFY2(output.contains("OK, html package, version 7.0"), output.constData());
    QString version;
    QVERIFY(unpack(packagePath, dir.filePath(QStringLiteral("html")),
                   package::TrustedKeys::load(keys), &version, nullptr, QStringLiteral("html")));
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
    // Versions are dotted numbers, kinds are the program's.
    QCOMPARE(runPacker({QStringLiteral("build"), dir.filePath(QStringLiteral("src")),
                        QStringLiteral("1.2-beta"), pkg},
                       &output),
             1);
    QVERIFY2(output.contains("is not dotted numbers"), output.constData());
    QCOMPARE(runPacker({QStringLiteral("build"), dir.filePath(QStringLiteral("src")),
                        QStringLiteral("1.2"), pkg, QStringLiteral("--kind"),
                        QStringLiteral("firmware")}),
             2);
}

// The packer's outputs on a full disk: a failure said as one, and the file
// made before left whole. A firmware image is small enough to sit in the
// write buffer until the file is committed, where the full disk is met.
void TestPackage::packerOnAFullDiskFailsAndKeepsTheOldPackage()
{
#ifdef Q_OS_UNIX
    QTemporaryDir dir;
    QByteArray noise(600, '\0');
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    writeFile(dir.filePath(QStringLiteral("src/a.bin")), noise);
    const QString pkg = dir.filePath(QStringLiteral("p.pkg"));
    const QString image = dir.filePath(QStringLiteral("update.bin"));
    const QStringList build = {QStringLiteral("build"), dir.filePath(QStringLiteral("src")),
                               QStringLiteral("1.2"), pkg};
    const QStringList makeImage = {QStringLiteral("image"),
                                   dir.filePath(QStringLiteral("src/a.bin")), image};
    QCOMPARE(runPacker(build), 0);
    QCOMPARE(runPacker(makeImage), 0);
    const QByteArray packageBefore = readFile(pkg);
    const QByteArray imageBefore = readFile(image);
    QVERIFY(packageBefore.size() > 600 && imageBefore.size() > 600);

    QByteArray packing;
    QByteArray imaging;
    int built = 0;
    int imaged = 0;
    {
        // The packer runs as a child of this test and inherits the limit.
        test::FileSizeLimit fullDisk(rlim_t(300));
        QVERIFY(fullDisk.isSet());
        built = runPacker(build, &packing);
        imaged = runPacker(makeImage, &imaging);
    }
    QCOMPARE(built, 1);
    QVERIFY2(packing.contains("the disk is full"), packing.constData());
    QCOMPARE(readFile(pkg), packageBefore);
    QCOMPARE(imaged, 1);
    QVERIFY2(imaging.contains("cannot write"), imaging.constData());
    QCOMPARE(readFile(image), imageBefore);
#else
    QSKIP("needs a file size limit");
#endif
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
                            "not base64 at all!\n" + "#" + QByteArray(32, 'd').toBase64() + "\n" +
                            "withdrawn " + b.toBase64() + "\n" + "withdrawn nonsense\n";
    for (int line : {6, 7, 8, 11})
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("Update keys: keys.txt line %1 is not the "
                                                       "base64 of a 32-byte Ed25519 public key; "
                                                       "ignored")
                                            .arg(line)));
    const package::TrustedKeys keys = package::TrustedKeys::parse(text, QStringLiteral("keys.txt"));
    // b is listed and withdrawn: a withdrawal wins wherever it stands.
    QCOMPARE(keys.size(), 1);
    QVERIFY(keys.contains(a));
    QVERIFY(!keys.contains(b));
    QVERIFY(keys.isWithdrawn(b));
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
    QVERIFY(unpack(pkg, dir.filePath(QStringLiteral("firmware")), key().trustedKeys(), &version,
                   nullptr, QStringLiteral("firmware")));
    QCOMPARE(version, QStringLiteral("1.4.0"));
    const QString image = dir.filePath(QStringLiteral("firmware/ready/update.bin"));
    QCOMPARE(QFileInfo(image).size(), FirmwareImage::kBufferSize);

    FirmwareImage loaded;
    QVERIFY(loaded.load(image));
    FirmwareImage fromPackage;
    QCOMPARE(int(fromPackage
                     .loadPackage(pkg, key().trustedKeys(),
                                  expect(QStringLiteral("firmware"), QStringLiteral("1.3.9")))
                     .outcome),
             int(package::UnpackResult::Unpacked));
    QCOMPARE(fromPackage.buffer(), loaded.buffer());
    // Only from a package of the right kind, signed by a trusted key.
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^Update Error: ")));
    QCOMPARE(int(fromPackage.loadPackage(pkg, key().trustedKeys(), expect(QStringLiteral("client")))
                     .outcome),
             int(package::UnpackResult::Refused));
    QCOMPARE(fromPackage.length(), quint64(0));
    const test::SigningKey stranger;
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^Update Error: ")));
    QCOMPARE(
        int(fromPackage.loadPackage(pkg, stranger.trustedKeys(), expect(QStringLiteral("firmware")))
                .outcome),
        int(package::UnpackResult::Refused));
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
    // The largest image the packer writes; its firmware bytes end where the
    // length and check fields begin.
    QVERIFY(image.setImage(
        FirmwareImage::build(QByteArray(int(FirmwareImage::kMaxPackedLength), 'f'))));

    writeFile(path, good + QByteArray(1, '\0')); // longer than the buffer
    QVERIFY(!image.load(path));

    // Firmware bytes that do not match the check value: refused before
    // anything is erased.
    QByteArray badCrc = good;
    badCrc[FirmwareImage::kFirmwareOffset + 7] =
        char(badCrc.at(FirmwareImage::kFirmwareOffset + 7) ^ 1);
    writeFile(path, badCrc);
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
