/*
 * Tests protection::protect and unprotect, which seal data under a 32-byte key at machineKeyPath
 * with an optional entropy value bound in. Each test gets its own TempInstanceRoot, so no key
 * exists at the start; protect creates the key on first use and unprotect never does. Failures
 * come back through SystemError as an errno code: EBADMSG when a blob does not authenticate,
 * ENOENT when there is no key, and EINVAL, EPERM, ELOOP or ENOTDIR when the key cannot be used.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/trust/DataProtection.h"
#include "support/TempInstanceRoot.h"

namespace veltrix::platform {
namespace {
namespace fs = std::filesystem;

// Fixed test entropy; TheEntropyIsBoundIn shows that even its 31-byte prefix does not open a blob
// sealed with it.
const QByteArray kEntropy =
    QByteArray::fromHex("56656c747269782d656e74726f7079373c9e51a07b28d4f6e0a91c3b5d7f2648");

class DataProtectionTest : public ::testing::Test {
protected:
    test::TempInstanceRoot root;
    // Shared across calls and not cleared on success, so tests reset it with error = {} before
    // checking a code.
    SystemError error;

    QByteArray seal(const QByteArray& data, const QByteArray& entropy = kEntropy) {
        auto blob = protection::protect(data, entropy, error);
        EXPECT_TRUE(blob) << error.text();
        // An empty array on failure; the EXPECT above has already reported the error text.
        return blob.value_or(QByteArray());
    }

    // The default 0644 leaves the key readable by others, which
    // OpensBlobsOfAnIndependentImplementation shows is accepted; group- or world-writable modes
    // are refused.
    void writeKey(const QByteArray& bytes, fs::perms mode = fs::perms(0644)) {
        fs::create_directories(protection::machineKeyPath().parent_path());
        std::ofstream(protection::machineKeyPath(), std::ios::binary).write(bytes.constData(), bytes.size());
        fs::permissions(protection::machineKeyPath(), mode);
    }
};

TEST_F(DataProtectionTest, RoundTripsWithAndWithoutEntropy) {
    for (const QByteArray& entropy : {kEntropy, QByteArray()}) {
        const QByteArray data("device-secret-42");
        const QByteArray blob = seal(data, entropy);
        // A fixed 29 bytes of overhead per seal, with or without entropy; for this 16-byte secret
        // the blob is 45 bytes.
        EXPECT_EQ(blob.size(), data.size() + 29);
        EXPECT_EQ(blob.at(0), 1);
        EXPECT_FALSE(blob.contains(data));
        EXPECT_NE(seal(data, entropy), blob) << "every seal takes a fresh nonce";
        // value_or("?") keeps a failed open from passing as an empty result; this matters most for
        // the empty-data round trip below.
        EXPECT_EQ(protection::unprotect(blob, entropy, error).value_or("?"), data);
    }
    EXPECT_EQ(protection::unprotect(seal(QByteArray()), kEntropy, error).value_or("?"), QByteArray());
}

// Blobs made with an independent AES-GCM implementation under a known key and nonce: the version
// byte and the entropy are the associated data.
TEST_F(DataProtectionTest, OpensBlobsOfAnIndependentImplementation) {
    QByteArray key;
    // Key bytes 0 through 31, the known key these blobs were made under.
    for (char i = 0; i < 32; ++i) key.append(i);
    writeKey(key);
    const QByteArray withEntropy = QByteArray::fromHex(
        "01000102030405060708090a0b2367a072a680ef68e822e5eec5c44c5f1846dc8a184c74989a48800b64bcdef9");
    const QByteArray withoutEntropy = QByteArray::fromHex(
        "01000102030405060708090a0b2367a072a680ef68e822e5eec5c44c5f799cd5f98ddd59355ceccb23e0222a5a");
    EXPECT_EQ(protection::unprotect(withEntropy, kEntropy, error).value_or("?"), "device-secret-42");
    EXPECT_EQ(protection::unprotect(withoutEntropy, {}, error).value_or("?"), "device-secret-42");
    // The blob made with entropy does not open without it; the check fails with EBADMSG instead of
    // ENOENT because the key exists.
    EXPECT_FALSE(protection::unprotect(withEntropy, {}, error));
    EXPECT_EQ(error.code, EBADMSG);
    EXPECT_FALSE(protection::unprotect(withoutEntropy, kEntropy, error));
}

TEST_F(DataProtectionTest, TheEntropyIsBoundIn) {
    const QByteArray blob = seal("secret");
    for (const QByteArray& other : {QByteArray(), QByteArray("other"), kEntropy.left(31)}) {
        error = {};
        EXPECT_FALSE(protection::unprotect(blob, other, error));
        EXPECT_EQ(error.code, EBADMSG);
    }
}

TEST_F(DataProtectionTest, AnAlteredOrMalformedBlobDoesNotOpen) {
    const QByteArray blob = seal("secret");
    // Every single-bit change, whether in the version byte, nonce, ciphertext or tag, must stop
    // the blob from opening.
    for (qsizetype i = 0; i < blob.size(); ++i) {
        QByteArray altered = blob;
        altered[i] = static_cast<char>(altered[i] ^ 0x01);
        EXPECT_FALSE(protection::unprotect(altered, kEntropy, error)) << "byte " << i;
    }
    // left(28) is shorter than the smallest valid blob (29 bytes for empty data); a blob one byte
    // short or one byte long also fails as malformed.
    for (const QByteArray& malformed : {QByteArray(), blob.left(28), blob.left(blob.size() - 1), blob + "x"}) {
        error = {};
        EXPECT_FALSE(protection::unprotect(malformed, kEntropy, error));
        EXPECT_EQ(error.code, EBADMSG);
    }
}

TEST_F(DataProtectionTest, TheMachineKeyIsMadeOnFirstSealForItsOwnerOnly) {
    // With no key, any blob fails with ENOENT before its content is examined.
    EXPECT_FALSE(protection::unprotect(QByteArray(40, '\1'), kEntropy, error));
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_FALSE(fs::exists(protection::machineKeyPath())) << "opening never creates a key";

    // With umask 0, any mode bits beyond 0600 and 0700 could only come from the code itself.
    const mode_t previousMask = ::umask(0);  // the modes are the program's, not the umask's
    seal("secret");
    ::umask(previousMask);
    struct stat st{};
    ASSERT_EQ(stat(protection::machineKeyPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(stat(protection::machineKeyPath().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(protection::machineKeyPath().parent_path()), {}), 1);
}

TEST_F(DataProtectionTest, ABlobFromAnotherMachineDoesNotOpen) {
    const QByteArray blob = seal("secret");
    test::TempInstanceRoot otherMachine;
    // The new root moves the key location, so the first blob's key is absent here.
    EXPECT_FALSE(protection::unprotect(blob, kEntropy, error));
    EXPECT_EQ(error.code, ENOENT);
    // Creates a different key, and the old blob then fails authentication instead of failing for
    // lack of a key.
    seal("its own secret");
    EXPECT_FALSE(protection::unprotect(blob, kEntropy, error));
    EXPECT_EQ(error.code, EBADMSG);
}

// protect must refuse a bad key with the listed errno and leave it in place without rewriting it.
TEST_F(DataProtectionTest, AnUnusableKeyIsAProtectionFailureAndIsKept) {
    const QByteArray good(32, 'k');
    const struct {
        const char* name;
        std::function<void()> spoil;
        int expected;
    } cases[] = {
        {"short key", [&] { writeKey(QByteArray(31, 'k')); }, EINVAL},
        {"long key", [&] { writeKey(QByteArray(33, 'k')); }, EINVAL},
        {"world-writable key", [&] { writeKey(good, fs::perms(0646)); }, EPERM},
        {"group-writable key", [&] { writeKey(good, fs::perms(0664)); }, EPERM},
        {"key is a folder", [&] { fs::create_directories(protection::machineKeyPath()); }, EINVAL},
        {"key is a link",
         [&] {
             fs::create_directories(protection::machineKeyPath().parent_path());
             std::ofstream(root.path() / "elsewhere") << std::string(32, 'k');
             fs::create_symlink(root.path() / "elsewhere", protection::machineKeyPath());
         },
         ELOOP},
        {"folder cannot be made",
         [&] {
             // A regular file stands where the key's folder should be, so the folder cannot be
             // created.
             fs::create_directories(protection::machineKeyPath().parent_path().parent_path());
             std::ofstream(protection::machineKeyPath().parent_path()) << "a file in the way";
         },
         ENOTDIR},
    };
    for (const auto& c : cases) {
        // A fresh root per case, so one case's spoiled key does not affect the next.
        test::TempInstanceRoot fresh;
        c.spoil();
        // symlink_status so that a link at the key path is compared as a link, not as its target.
        const auto before = fs::symlink_status(protection::machineKeyPath()).type();
        error = {};
        EXPECT_FALSE(protection::protect("secret", kEntropy, error)) << c.name;
        EXPECT_EQ(error.code, c.expected) << c.name;
        EXPECT_EQ(fs::symlink_status(protection::machineKeyPath()).type(), before) << c.name << ": key replaced";
    }
}

// Eight concurrent first seals must settle on one key; a blob sealed under a key that another
// thread then replaced would not open below.
TEST_F(DataProtectionTest, ProcessesRacingToMakeTheKeyShareOne) {
    constexpr int kThreads = 8;
    std::vector<QByteArray> blobs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&blobs, i] {
            SystemError e;
            blobs[i] = protection::protect(QByteArray::number(i), kEntropy, e).value_or(QByteArray());
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(protection::unprotect(blobs[i], kEntropy, error).value_or("?"), QByteArray::number(i));
    }
}

}  // namespace
}  // namespace veltrix::platform
