/*
 * Tests the settings controller against its INI stores for the user, machine and machine-secrets
 * scopes, read back through QSettings the way a separate process would see them. Each test gets a
 * fresh temporary instance root and captured log lines from the fixture, seeds stores with put,
 * constructs a SettingsController (construction runs the start-up migration and reads the instance
 * file), then checks getters, raw file text, file modes and logs. Sealed secrets carry the
 * "DPAPI2:" prefix and are bound to kSecretEntropy. Protection failures are forced by turning the
 * machine key into a folder. Two tests use other processes: an unprivileged child that probes what
 * another account can read, and a traced writer program whose rename and fsync order is checked.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/SettingsController.h"
#include "platform/instance/SettingsLocations.h"
#include "platform/trust/DataProtection.h"
#include "support/LogCapture.h"
#include "support/TempInstanceRoot.h"
#include "support/UnprivilegedChild.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;
using platform::settings::Scope;

// The entropy bound into every "DPAPI2:" value.
const QByteArray kSecretEntropy =
    QByteArray::fromHex("56656c747269782d656e74726f7079373c9e51a07b28d4f6e0a91c3b5d7f2648");

// Fixture shared by every test. Its helpers are static so they can also be used inside lambdas
// that run in a child process.
class SettingsControllerTest : public ::testing::Test {
protected:
    // Gives each test its own instance root. Tests that construct a further TempInstanceRoot rely
    // on the store paths and the machine key then resolving inside that newer root.
    test::TempInstanceRoot root;
    // Collects log lines. Tests call clear() before a step so that contains and count see only
    // what that step logged.
    test::LogCapture logs;

    // The user scope is keyed by the client application name and both machine scopes by the
    // service name. The tests rely on this path matching the one the controller itself writes.
    static fs::path storeFile(Scope scope) {
        return platform::settings::storePath(scope, "Veltrix",
                                             scope == Scope::User ? "VeltrixClient" : "VeltrixService");
    }

    // The store as another process sees it.
    static std::unique_ptr<QSettings> open(Scope scope) {
        // Each call opens a new QSettings on the file, so it sees the current file contents and
        // not a copy cached earlier in the test.
        return std::make_unique<QSettings>(QString::fromStdString(storeFile(scope).string()), QSettings::IniFormat);
    }

    // A missing key gives an empty string, so "" here means either absent or stored empty.
    static QString stored(Scope scope, const QString& key) { return open(scope)->value(key).toString(); }

    // Always stores a string, so a value such as "" or "fast" reaches the controller exactly as
    // text it must convert.
    static void put(Scope scope, const QString& key, const QString& value) {
        // The parent folder may not exist yet in a fresh root.
        fs::create_directories(storeFile(scope).parent_path());
        auto store = open(scope);
        store->setValue(key, value);
        // Flushes to disk so that a controller constructed next reads the value.
        store->sync();
    }

    // Raw file text, used to search for cleartext secrets that QSettings would otherwise hide. A
    // missing file reads as "".
    static std::string fileText(Scope scope) {
        std::ifstream in(storeFile(scope));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A value protected without entropy, as the older layout stored it.
    static QString legacyWrapped(const QString& clear) {
        platform::SystemError error;
        // Empty entropy is what separates this "DPAPI:" form from the "DPAPI2:" form, which is
        // bound to kSecretEntropy.
        const auto blob = platform::protection::protect(clear.toUtf8(), {}, error);
        EXPECT_TRUE(blob);
        // If protection failed, the test is already marked failed and the result is just the bare
        // "DPAPI:" prefix.
        return QStringLiteral("DPAPI:") + QString::fromLatin1(blob.value_or(QByteArray()).toBase64());
    }

    // Makes protection fail: the machine key is a folder.
    static void spoilMachineKey() {
        // The file must be removed first, because create_directories would not replace an existing
        // file.
        fs::remove(platform::protection::machineKeyPath());
        fs::create_directories(platform::protection::machineKeyPath());
    }

    static mode_t modeOf(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        // Keeps only the permission bits, including setuid, setgid and sticky, and drops the file
        // type. A regular file at 0600 therefore compares equal to 0600u.
        return info.st_mode & 07777;
    }

    // What "nobody" manages with the machine's secrets: read the secrets store or the key, or open
    // a sealed value it copied ("" when nothing).
    static std::string secretsReadByAnotherAccount(const QString& sealed) {
        // The lambda runs as another, unprivileged account. It captures copies of the sealed text
        // and the store path.
        test::UnprivilegedChild other([sealed, secrets = storeFile(Scope::MachineSecrets)] {
            std::string done;
            // Probes both files in turn: the secrets store and the machine key.
            for (const fs::path& file : {secrets, platform::protection::machineKeyPath()}) {
                const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                // The comma operator closes the descriptor right after a successful open is
                // recorded as "read <name> ".
                if (fd >= 0) done += "read " + file.filename().string() + " ", ::close(fd);
            }
            platform::SystemError error;
            // strlen("DPAPI2:") is 7, so mid(7) drops the prefix before the rest is
            // base64-decoded.
            const QByteArray blob = QByteArray::fromBase64(sealed.mid(int(std::strlen("DPAPI2:"))).toLatin1());
            // Unsealing uses whatever key this account can reach, so it should fail when the key
            // file is unreadable to it.
            if (platform::protection::unprotect(blob, kSecretEntropy, error)) done += "unsealed";
            return done;
        });
        // An empty string means the other account neither opened a file nor unsealed the value.
        return other.result();
    }
};

// The defaults a maintainer must keep: monitor 0, clipboard sharing on, display mode 1, no
// identity and unattended access on.
TEST_F(SettingsControllerTest, AnEmptyStoreGivesTheDefaults) {
    SettingsController settings;
    EXPECT_EQ(settings.monitorIndex(), 0);
    EXPECT_TRUE(settings.clipboardSharingEnabled());
    EXPECT_EQ(settings.displayMode(), 1);
    EXPECT_EQ(settings.clientId(), "");
    EXPECT_EQ(settings.deviceSecret(), "");
    EXPECT_EQ(settings.savedSecurePassword(), "");
    // With no client ID and no secret, the device counts as unregistered.
    EXPECT_FALSE(settings.hasClientId());
    EXPECT_TRUE(settings.unattendedAccessEnabled());
}

// Unconvertible text falls back to each setting's default instead of the conversion's zero or
// false. For example, "fast" gives mode 1, not 0.
TEST_F(SettingsControllerTest, ValuesThatCannotBeConvertedReadAsTheDefault) {
    put(Scope::User, "display/mode", "fast");
    put(Scope::User, "display/monitorIndex", "");
    put(Scope::User, "display/clipboardSharing", "maybe");
    put(Scope::Machine, "advanced/unattendedAccess", "perhaps");
    SettingsController settings;
    EXPECT_EQ(settings.displayMode(), 1);
    EXPECT_EQ(settings.monitorIndex(), 0);
    EXPECT_TRUE(settings.clipboardSharingEnabled());
    EXPECT_TRUE(settings.unattendedAccessEnabled());
}

// The setters split across scopes: display settings go to the user store, while the client ID and
// unattended access go to the machine store.
TEST_F(SettingsControllerTest, SettersWriteTheirStoreAtOnce) {
    SettingsController settings;
    settings.setMonitorIndex(2);
    settings.setClipboardSharingEnabled(false);
    settings.setDisplayMode(0);
    settings.setClientId("123456789");
    settings.setUnattendedAccessEnabled(false);
    // Visible to another process without this object being destroyed.
    EXPECT_EQ(stored(Scope::User, "display/monitorIndex"), "2");
    EXPECT_EQ(stored(Scope::User, "display/clipboardSharing"), "false");
    EXPECT_EQ(stored(Scope::User, "display/mode"), "0");
    EXPECT_EQ(stored(Scope::Machine, "auth/clientId"), "123456789");
    EXPECT_EQ(stored(Scope::Machine, "advanced/unattendedAccess"), "false");
    EXPECT_EQ(stored(Scope::User, "auth/clientId"), "") << "the identity lives in the machine store";

    // A second controller reading the same files confirms the values survive a round trip through
    // disk.
    SettingsController other;
    EXPECT_EQ(other.monitorIndex(), 2);
    EXPECT_FALSE(other.clipboardSharingEnabled());
    EXPECT_EQ(other.displayMode(), 0);
    EXPECT_EQ(other.clientId(), "123456789");
    EXPECT_FALSE(other.unattendedAccessEnabled());
}

// Two objects stand in for the service and the client. The client's read after the service's write
// returns the new value, so getters read the store each time rather than caching it at
// construction.
TEST_F(SettingsControllerTest, AReaderSeesWhatTheOtherProgramWroteLater) {
    SettingsController service;
    SettingsController client;
    EXPECT_TRUE(client.unattendedAccessEnabled());
    service.setUnattendedAccessEnabled(false);
    service.setSavedSecurePassword("Secure#Pass1");
    EXPECT_FALSE(client.unattendedAccessEnabled());
    EXPECT_EQ(client.savedSecurePassword(), "Secure#Pass1");
}

// Mode 0 gets its own encoder values. Mode 1 and every other value, including the out-of-range -1
// and 7, get the same values as mode 1.
TEST_F(SettingsControllerTest, EncoderValuesFollowTheDisplayMode) {
    SettingsController settings;
    const struct {
        int mode, fps, crf;
        const char* preset;
        int bitrate;
    } table[] = {
        {0, 30, 18, "7", 8000}, {1, 20, 45, "13", 1500}, {2, 20, 45, "13", 1500},
        {-1, 20, 45, "13", 1500}, {7, 20, 45, "13", 1500},
    };
    // One controller is reused, so each row overwrites the mode set by the previous row.
    for (const auto& row : table) {
        settings.setDisplayMode(row.mode);
        EXPECT_EQ(settings.encoderFps(), row.fps) << row.mode;
        EXPECT_EQ(settings.encoderCrf(), row.crf) << row.mode;
        EXPECT_EQ(settings.encoderPreset(), row.preset) << row.mode;
        EXPECT_EQ(settings.encoderBitrateKbps(), row.bitrate) << row.mode;
    }
}

TEST_F(SettingsControllerTest, WrapAndUnwrapSecrets) {
    SettingsController settings;
    // An empty secret wraps to empty instead of to a sealed empty value.
    EXPECT_EQ(settings.wrapSecret(""), "");
    // The non-ASCII characters check that the UTF-8 round trip is exact.
    const QString secret = QStringLiteral("dév1ce-sécret");
    const QString wrapped = settings.wrapSecret(secret);
    EXPECT_TRUE(wrapped.startsWith("DPAPI2:"));
    EXPECT_FALSE(wrapped.contains(secret));
    EXPECT_EQ(settings.unwrapSecret(wrapped), secret);
    EXPECT_EQ(settings.unwrapSecret(legacyWrapped(secret)), secret);
    // Text without a known prefix is returned unchanged.
    EXPECT_EQ(settings.unwrapSecret("plain value"), "plain value");
    EXPECT_EQ(settings.unwrapSecret("dpapi2:abc"), "dpapi2:abc") << "prefixes are case-sensitive";
    // A "DPAPI:" value is not a "DPAPI2:" value with the entropy left out, nor the reverse.
    EXPECT_EQ(settings.unwrapSecret("DPAPI:" + wrapped.mid(7)), "");
    EXPECT_EQ(settings.unwrapSecret("DPAPI2:" + legacyWrapped(secret).mid(6)), "");
}

// Each value, including the bare prefix, must read as "" and log the decode warning; clearing logs
// first ties each warning to its own value.
TEST_F(SettingsControllerTest, AValueThatIsNotBase64ReadsEmptyWithTheWarning) {
    SettingsController settings;
    for (const char* value : {"DPAPI2:", "DPAPI2:not base64!", "DPAPI2:@@@@", "DPAPI:***"}) {
        logs.clear();
        EXPECT_EQ(settings.unwrapSecret(value), "") << value;
        EXPECT_TRUE(logs.contains("DPAPI value base64 decode produced empty buffer")) << value;
    }
    put(Scope::Machine, "auth/deviceSecret", "DPAPI2:not base64!");
    put(Scope::Machine, "auth/clientId", "123456789");
    // The secret is unreadable, so hasClientId is false even though a client ID is stored: it
    // requires both the ID and a secret that opens.
    EXPECT_EQ(settings.deviceSecret(), "");
    EXPECT_FALSE(settings.hasClientId());
    EXPECT_EQ(stored(Scope::Machine, "auth/deviceSecret"), "DPAPI2:not base64!") << "an unreadable value stays";
}

TEST_F(SettingsControllerTest, ABlobThatDoesNotOpenReadsEmpty) {
    SettingsController settings;
    // 48 'x' bytes are valid base64 but not a sealed blob, so decoding succeeds and unsealing
    // fails.
    EXPECT_EQ(settings.unwrapSecret("DPAPI2:" + QByteArray(48, 'x').toBase64()), "");
    EXPECT_TRUE(logs.contains("CryptUnprotectData failed (err "));
}

TEST_F(SettingsControllerTest, OlderSecretFormsMigrateOnFirstRead) {
    // Each row pairs a secret's key with its getter, called through a member-function pointer, and
    // the log line its migration must produce.
    const struct {
        const char* key;
        QString (SettingsController::*get)();
        const char* log;
    } secrets[] = {
        {"auth/deviceSecret", &SettingsController::deviceSecret, "Migrated deviceSecret to DPAPI-wrapped storage"},
        {"auth/sessionPassword", &SettingsController::savedSecurePassword,
         "Migrated savedSecurePassword to DPAPI-wrapped storage"},
    };
    for (const auto& secret : secrets) {
        // Both older forms are tried: plain text, and "DPAPI:" sealed without entropy.
        for (const QString& old : {QStringLiteral("legacy-plain-secret"), legacyWrapped("legacy-plain-secret")}) {
            // As an earlier version left it: in the machine store, none in the secrets store.
            if (fs::exists(storeFile(Scope::MachineSecrets))) {
                auto secrets = open(Scope::MachineSecrets);
                secrets->remove(secret.key);
                secrets->sync();
            }
            put(Scope::Machine, secret.key, old);
            SettingsController settings;
            // Logs are cleared after construction. The single migration log counted below
            // therefore comes from the first read, not from start-up.
            logs.clear();
            EXPECT_EQ((settings.*secret.get)(), "legacy-plain-secret") << secret.key;
            const QString now = stored(Scope::MachineSecrets, secret.key);
            // Migration removes the value from the machine store and writes it to the secrets
            // store sealed as "DPAPI2:".
            EXPECT_FALSE(open(Scope::Machine)->contains(secret.key)) << "moved to the secrets store";
            EXPECT_TRUE(now.startsWith("DPAPI2:")) << secret.key << " " << now.toStdString();
            EXPECT_EQ(logs.count(secret.log), 1u);
            // Once migrated, a read changes nothing.
            EXPECT_EQ((settings.*secret.get)(), "legacy-plain-secret");
            // The stored text is unchanged, so a second read does not seal the value again.
            EXPECT_EQ(stored(Scope::MachineSecrets, secret.key), now);
            EXPECT_EQ(logs.count(secret.log), 1u);
        }
    }
}

TEST_F(SettingsControllerTest, TheMachineStoreNeverHoldsASecretInClear) {
    SettingsController settings;
    settings.setClientId("123456789");
    settings.setDeviceSecret("device-secret-value");
    settings.setSavedSecurePassword("Secure#Pass1");
    // Neither machine-side file may contain either secret as cleartext.
    for (const Scope scope : {Scope::Machine, Scope::MachineSecrets}) {
        const std::string text = fileText(scope);
        EXPECT_EQ(text.find("device-secret-value"), std::string::npos) << text;
        EXPECT_EQ(text.find("Secure#Pass1"), std::string::npos) << text;
    }
    EXPECT_FALSE(open(Scope::Machine)->contains("auth/deviceSecret")) << "secrets live in the secrets store";
    EXPECT_TRUE(stored(Scope::MachineSecrets, "auth/deviceSecret").startsWith("DPAPI2:"));
    EXPECT_TRUE(stored(Scope::MachineSecrets, "auth/sessionPassword").startsWith("DPAPI2:"));
    EXPECT_EQ(settings.deviceSecret(), "device-secret-value");
    EXPECT_EQ(settings.savedSecurePassword(), "Secure#Pass1");
    EXPECT_TRUE(settings.hasClientId());

    // Setting an empty secret removes its key instead of storing an empty value.
    settings.setDeviceSecret("");
    settings.setSavedSecurePassword("");
    EXPECT_FALSE(open(Scope::MachineSecrets)->contains("auth/deviceSecret"));
    EXPECT_FALSE(open(Scope::MachineSecrets)->contains("auth/sessionPassword"));
    // With the device secret gone, the device no longer counts as registered.
    EXPECT_FALSE(settings.hasClientId());
}

TEST_F(SettingsControllerTest, AWrapFailureRemovesTheKeyAndStoresNothingInClear) {
    SettingsController settings;
    settings.setDeviceSecret("old-device-secret");
    settings.setSavedSecurePassword("Old#Pass1");
    // After this point, every wrap fails.
    spoilMachineKey();
    settings.setDeviceSecret("new-device-secret");
    settings.setSavedSecurePassword("New#Pass1");
    EXPECT_TRUE(logs.contains("CryptProtectData failed (err "));
    EXPECT_TRUE(logs.contains("Refusing to store deviceSecret: DPAPI wrap failed"));
    EXPECT_TRUE(logs.contains("Refusing to store securePassword: DPAPI wrap failed"));
    // The old sealed values are removed too, not kept, when the new ones cannot be stored.
    EXPECT_FALSE(open(Scope::MachineSecrets)->contains("auth/deviceSecret"));
    EXPECT_FALSE(open(Scope::MachineSecrets)->contains("auth/sessionPassword"));
    const std::string text = fileText(Scope::Machine) + fileText(Scope::MachineSecrets);
    EXPECT_EQ(text.find("new-device-secret"), std::string::npos);
    EXPECT_EQ(text.find("New#Pass1"), std::string::npos);
    // A failed wrap returns "" rather than the clear input.
    EXPECT_EQ(settings.wrapSecret("anything"), "");
}

TEST_F(SettingsControllerTest, ALegacyPlainValueStaysWhenItCannotBeWrapped) {
    put(Scope::Machine, "auth/deviceSecret", "legacy-plain-secret");
    spoilMachineKey();
    SettingsController settings;
    // The plain value is still readable, and it lands in the secrets store unchanged because it
    // could not be sealed. No migration is logged.
    EXPECT_EQ(settings.deviceSecret(), "legacy-plain-secret");
    EXPECT_EQ(stored(Scope::MachineSecrets, "auth/deviceSecret"), "legacy-plain-secret");
    EXPECT_FALSE(logs.contains("Migrated deviceSecret"));
}

TEST_F(SettingsControllerTest, AStoreCopiedToAnotherMachineDoesNotUnwrap) {
    std::string machineStore, secretStore;
    {
        // The scope ends before the new root is made, so this controller is gone before the files
        // are copied.
        SettingsController settings;
        settings.setClientId("123456789");
        settings.setDeviceSecret("device-secret-value");
        machineStore = fileText(Scope::Machine);
        secretStore = fileText(Scope::MachineSecrets);
    }
    test::TempInstanceRoot otherMachine;
    fs::create_directories(storeFile(Scope::MachineSecrets).parent_path());
    // Only the file text moves; the new root has its own key.
    std::ofstream(storeFile(Scope::Machine)) << machineStore;
    std::ofstream(storeFile(Scope::MachineSecrets)) << secretStore;
    SettingsController copy;
    platform::SystemError error;
    // Shows protection works in the new root, so the failed unseal below comes from the different
    // key and not from a broken one.
    ASSERT_TRUE(platform::protection::protect("its own key", {}, error));
    // The client ID is plain text and copies over, but the secret does not open, so hasClientId is
    // false.
    EXPECT_EQ(copy.clientId(), "123456789");
    EXPECT_EQ(copy.deviceSecret(), "");
    EXPECT_FALSE(copy.hasClientId());
    EXPECT_TRUE(logs.contains("CryptUnprotectData failed (err "));
}

// The secrets are seeded in two forms, one plain and one "DPAPI:" sealed; both must arrive sealed
// as "DPAPI2:".
TEST_F(SettingsControllerTest, StartUpMigrationMovesTheIdentityToTheMachineStore) {
    put(Scope::User, "auth/clientId", "987654321");
    put(Scope::User, "auth/deviceSecret", "old-plain-secret");
    put(Scope::User, "auth/sessionPassword", legacyWrapped("Old#Pass1"));
    // Migration happens during construction, before any getter runs.
    SettingsController settings;
    EXPECT_EQ(stored(Scope::Machine, "auth/clientId"), "987654321");
    EXPECT_TRUE(stored(Scope::MachineSecrets, "auth/deviceSecret").startsWith("DPAPI2:"));
    EXPECT_TRUE(stored(Scope::MachineSecrets, "auth/sessionPassword").startsWith("DPAPI2:"));
    EXPECT_EQ(settings.deviceSecret(), "old-plain-secret");
    EXPECT_EQ(settings.savedSecurePassword(), "Old#Pass1");
    EXPECT_TRUE(settings.hasClientId());
    const auto user = open(Scope::User);
    // The client ID is copied while the secrets are moved: only the secrets are removed from the
    // user store.
    EXPECT_EQ(user->value("auth/clientId").toString(), "987654321") << "the user store keeps its client ID";
    EXPECT_FALSE(user->contains("auth/deviceSecret"));
    EXPECT_FALSE(user->contains("auth/sessionPassword"));
    EXPECT_EQ(fileText(Scope::Machine).find("old-plain-secret"), std::string::npos);
    EXPECT_EQ(fileText(Scope::MachineSecrets).find("old-plain-secret"), std::string::npos);
}

TEST_F(SettingsControllerTest, StartUpMigrationStoresNoSecretInClearWhenWrappingFails) {
    put(Scope::User, "auth/clientId", "987654321");
    put(Scope::User, "auth/deviceSecret", "old-plain-secret");
    put(Scope::User, "auth/sessionPassword", "Old#Pass1");
    // Every wrap during the start-up migration fails.
    spoilMachineKey();
    SettingsController settings;
    EXPECT_TRUE(logs.contains("Refusing to store deviceSecret: DPAPI wrap failed"));
    EXPECT_TRUE(logs.contains("Refusing to store securePassword: DPAPI wrap failed"));
    // The client ID still moves, but neither secret is stored in the machine store, so the device
    // must register again.
    EXPECT_EQ(stored(Scope::Machine, "auth/clientId"), "987654321");
    EXPECT_FALSE(open(Scope::Machine)->contains("auth/deviceSecret"));
    EXPECT_FALSE(open(Scope::Machine)->contains("auth/sessionPassword"));
    EXPECT_FALSE(settings.hasClientId()) << "the device registers anew";
    const std::string text = fileText(Scope::Machine);
    EXPECT_EQ(text.find("old-plain-secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("Old#Pass1"), std::string::npos) << text;
}

TEST_F(SettingsControllerTest, StartUpMigrationLeavesAnExistingIdentityAlone) {
    // The machine store already has an identity, so the user store's identity is ignored.
    put(Scope::Machine, "auth/clientId", "111111111");
    put(Scope::User, "auth/clientId", "987654321");
    put(Scope::User, "auth/deviceSecret", "old-plain-secret");
    put(Scope::User, "auth/sessionPassword", "Old#Pass1");
    const std::string userBefore = fileText(Scope::User);
    SettingsController settings;
    EXPECT_EQ(settings.clientId(), "111111111");
    EXPECT_EQ(settings.deviceSecret(), "");
    // The user file is byte-for-byte unchanged, so nothing was read and removed.
    EXPECT_EQ(fileText(Scope::User), userBefore);
}

TEST_F(SettingsControllerTest, StartUpMigrationNeedsBothClientIdAndSecret) {
    // Each case lacks one half of the identity. put stores the missing half as an empty string.
    for (const auto& [id, secret] : {std::pair{"987654321", ""}, std::pair{"", "old-plain-secret"}}) {
        // A fresh root per case keeps the two cases from sharing files.
        test::TempInstanceRoot fresh;
        put(Scope::User, "auth/clientId", id);
        put(Scope::User, "auth/deviceSecret", secret);
        const std::string userBefore = fileText(Scope::User);
        SettingsController settings;
        EXPECT_EQ(settings.clientId(), "");
        // Without both halves nothing migrates, and the user file is left untouched.
        EXPECT_EQ(fileText(Scope::User), userBefore);
    }
}

// A program that may not write the machine store must not drop the old identity it cannot move.
TEST_F(SettingsControllerTest, StartUpMigrationKeepsTheOldValuesWhenTheMachineStoreIsNotWritable) {
    put(Scope::User, "auth/clientId", "987654321");
    put(Scope::User, "auth/deviceSecret", "old-plain-secret");
    put(Scope::User, "auth/sessionPassword", "Old#Pass1");
    fs::create_directories(storeFile(Scope::Machine));  // a folder where the store file belongs
    SettingsController settings;
    // Writing the machine store fails and is logged. The user store's secrets are then kept and
    // not removed.
    EXPECT_TRUE(logs.contains("SettingsController: cannot write"));
    const auto user = open(Scope::User);
    EXPECT_EQ(user->value("auth/deviceSecret").toString(), "old-plain-secret");
    EXPECT_EQ(user->value("auth/sessionPassword").toString(), "Old#Pass1");
}

TEST_F(SettingsControllerTest, TwoFailoversReturnToThePrimaryServer) {
    SettingsController settings;
    // An instance of its own that names no backend is told that it goes to the public servers.
    EXPECT_TRUE(logs.contains("names no backend (backend/api_url): logging in at the public servers "
                              "https://api.veltrix.net:443 and https://api2.veltrix.net:443. The file is read only "
                              "at start: restart once it names the backend."));
    const QUrl primary = settings.serverUrl();
    // The port is written out explicitly as 443, and the path stays empty.
    EXPECT_EQ(primary, QUrl("https://api.veltrix.net:443"));
    EXPECT_EQ(primary.scheme(), "https");
    EXPECT_EQ(primary.port(), 443);
    EXPECT_EQ(primary.path(), "");
    // Each failover alternates between the two servers, so two calls return to the primary.
    settings.failoverServer();
    EXPECT_EQ(settings.serverUrl(), QUrl("https://api2.veltrix.net:443"));
    EXPECT_TRUE(logs.contains("Server failover: switched to https://api2.veltrix.net:443"));
    settings.failoverServer();
    EXPECT_EQ(settings.serverUrl(), primary);
    EXPECT_TRUE(logs.contains("Server failover: switched to https://api.veltrix.net:443"));
    // A new controller starts on the primary again: the failover position lives only in the
    // object.
    EXPECT_EQ(SettingsController().serverUrl(), primary) << "the index is not persisted";
}

TEST_F(SettingsControllerTest, TheInstanceFileCanNameTheApiServers) {
    const struct {
        const char* ini;
        const char* primary;
        const char* failover;
    } cases[] = {
        {"[backend]\napi_url=https://127.0.0.1:8443\nfailover_url=https://127.0.0.1:8444\n", "https://127.0.0.1:8443",
         "https://127.0.0.1:8444"},
        // Only a primary: fail-over stays on it rather than leaving for the public servers.
        {"[backend]\napi_url=http://127.0.0.1:9000\n", "http://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"[backend]\napi_url=ftp://127.0.0.1\n", "https://api.veltrix.net:443", "https://api2.veltrix.net:443"},
        {"[backend]\napi_url=not a url\nfailover_url=https://127.0.0.1:8444\n", "https://api.veltrix.net:443",
         "https://127.0.0.1:8444"},
    };
    for (const auto& c : cases) {
        // The instance file is rewritten, truncated, before each controller, because it is read
        // only at construction.
        std::ofstream(root.path() / "instance.ini") << c.ini;
        logs.clear();
        SettingsController settings;
        EXPECT_EQ(settings.serverUrl(), QUrl(c.primary)) << c.ini;
        settings.failoverServer();
        EXPECT_EQ(settings.serverUrl(), QUrl(c.failover)) << c.ini;
        // A file whose only server is unusable names no backend: the warning tells where the device goes.
        const std::string servers = std::string(c.primary) + " and " + c.failover;
        // A file with a usable primary logs the servers it names; otherwise the no-backend warning
        // is logged. Either message must name the two servers reached.
        EXPECT_TRUE(logs.contains("SettingsController: API servers " + servers) ||
                    logs.contains("names no backend (backend/api_url): logging in at the public servers " + servers))
            << c.ini;
    }
    // The unparseable value from the last case is logged as ignored.
    EXPECT_TRUE(logs.contains("SettingsController: ignoring backend/api_url 'not a url'"));
}

// The device secret and the saved secure password open this device to a partner: no other local
// account may read them, sealed or not, nor the key that opens them.
TEST_F(SettingsControllerTest, NoOtherAccountReadsOrUnsealsTheSecrets) {
    // With umask 0, any mode narrower than 0777 comes from the controller's own choices.
    const mode_t previousMask = ::umask(0);  // the modes are the program's, not the umask's
    SettingsController service;
    service.setDeviceSecret("device-secret-value");
    // setSavedSecurePassword reports success as a bool.
    ASSERT_TRUE(service.setSavedSecurePassword("Secure#Pass1"));
    ::umask(previousMask);
    // Both store and key files are 0600, and both their folders are 0700.
    EXPECT_EQ(modeOf(storeFile(Scope::MachineSecrets)), 0600u);
    EXPECT_EQ(modeOf(storeFile(Scope::MachineSecrets).parent_path()), 0700u);
    EXPECT_EQ(modeOf(platform::protection::machineKeyPath()), 0600u);
    EXPECT_EQ(modeOf(platform::protection::machineKeyPath().parent_path()), 0700u);
    // The child reports nothing: it opened no file and unsealed nothing.
    EXPECT_EQ(secretsReadByAnotherAccount(stored(Scope::MachineSecrets, "auth/sessionPassword")), "");
}

// An earlier version left the key readable by every account and the sealed secrets in the machine
// store, and another account copied the key meanwhile. At start the key is replaced by a new one
// (narrowing it would keep the copy valid), the secrets move to the secrets store sealed anew, and
// the copy opens none of them; the identity is intact.
TEST_F(SettingsControllerTest, AKeyOtherAccountsCouldReadIsReplacedAndTheSecretsSealedAnew) {
    // Other accounts need to traverse the root to reach the key.
    fs::permissions(root.path(), fs::perms(0755));  // other accounts may pass through to the key
    QString sealedSecret;
    {
        // wrapSecret creates the machine key; the values are then placed in the machine store, the
        // older layout.
        SettingsController earlier;
        sealedSecret = earlier.wrapSecret("device-secret-value");
        put(Scope::Machine, "auth/clientId", "123456789");
        put(Scope::Machine, "auth/deviceSecret", sealedSecret);
        put(Scope::Machine, "auth/sessionPassword", earlier.wrapSecret("Secure#Pass1"));
    }
    const fs::path key = platform::protection::machineKeyPath();
    // The key is opened to other accounts only after that controller has been destroyed.
    fs::permissions(key, fs::perms(0644));
    fs::permissions(key.parent_path(), fs::perms(0755));
    // The unprivileged child copies the key's bytes.
    const std::string copied = test::UnprivilegedChild([key] {
        std::ifstream in(key, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }).result();
    // If the copy failed, the rest of the test would prove nothing.
    ASSERT_EQ(copied.size(), 32u) << "the other account could not copy the key";

    // Construction detects the readable key, narrows the modes, makes a new key and moves both
    // secrets, sealed with it.
    SettingsController service;
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_EQ(modeOf(key.parent_path()), 0700u);
    EXPECT_FALSE(open(Scope::Machine)->contains("auth/deviceSecret"));
    EXPECT_FALSE(open(Scope::Machine)->contains("auth/sessionPassword"));
    EXPECT_EQ(service.clientId(), "123456789");
    EXPECT_EQ(service.deviceSecret(), "device-secret-value");
    EXPECT_EQ(service.savedSecurePassword(), "Secure#Pass1");
    EXPECT_TRUE(service.hasClientId());
    // The count reads 2 because both the device secret and the session password were sealed again.
    EXPECT_TRUE(logs.contains("the machine key was readable by other accounts — replaced it with a new key and "
                              "sealed 2 secret(s) anew"));
    EXPECT_EQ(secretsReadByAnotherAccount(stored(Scope::MachineSecrets, "auth/deviceSecret")), "");

    // What the copy opens: put it back in the key's place for one try, as its holder would use it.
    std::string current;
    {
        std::ifstream in(key, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        current = bytes.str();
    }
    // The key's contents changed, not just its permissions.
    EXPECT_NE(current, copied);
    std::ofstream(key, std::ios::binary | std::ios::trunc) << copied;
    for (const char* name : {"auth/deviceSecret", "auth/sessionPassword"}) {
        const QString sealed = stored(Scope::MachineSecrets, name);
        ASSERT_TRUE(sealed.startsWith("DPAPI2:")) << name;
        platform::SystemError error;
        const QByteArray blob = QByteArray::fromBase64(sealed.mid(int(std::strlen("DPAPI2:"))).toLatin1());
        // Neither secret sealed again under the new key opens with the copied key.
        EXPECT_FALSE(platform::protection::unprotect(blob, kSecretEntropy, error)) << name << " opens with the copy";
    }
    // Puts the current key back.
    std::ofstream(key, std::ios::binary | std::ios::trunc) << current;
}

// The secrets store is replaced through a temporary file renamed over it, and the rename lasts a
// crash only once the folder is flushed: after storing a secret the folder is flushed, after the
// last rename. Watched in a program of its own through its system calls.
TEST_F(SettingsControllerTest, TheSecretsFolderIsFlushedAfterTheStoreIsReplaced) {
    ::chmod(root.path().c_str(), 0755);
    // The trace is written inside the test's own root.
    const fs::path trace = root.path() / "calls.txt";
    QProcess writer;
    // The leak checker stops the threads it scans with ptrace, which a traced program cannot.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":detect_leaks=0");
    writer.setProcessEnvironment(environment);
    // -f follows child processes and threads, -y shows the path behind each descriptor (so a
    // folder fsync prints "<folder>"), and -e limits output to the rename and sync calls.
    writer.start("strace", {"-f", "-y", "-o", QString::fromStdString(trace.string()), "-e",
                            "trace=rename,renameat,renameat2,fsync,fdatasync", VELTRIX_SECRET_WRITER_PROGRAM});
    // Waits up to 30 seconds; this fails if strace cannot be started.
    ASSERT_TRUE(writer.waitForFinished(30000)) << "strace (Debian package strace) did not run";
    ASSERT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();

    // A rename counts only when its destination, the second argument, is the store path.
    const std::string store = storeFile(Scope::MachineSecrets).string();
    const std::string folder = storeFile(Scope::MachineSecrets).parent_path().string();
    std::ifstream calls(trace);
    bool replaced = false;
    bool flushedSince = false;
    // Lines are scanned in order. Each rename onto the store clears flushedSince, and an fsync on
    // the folder's descriptor sets it, so it ends true only if such an fsync came after the last
    // rename. fdatasync lines do not match "fsync(".
    for (std::string line; std::getline(calls, line);) {
        if (line.find("rename") != std::string::npos && line.find(", \"" + store + "\"") != std::string::npos) {
            replaced = true;
            flushedSince = false;
        } else if (line.find("fsync(") != std::string::npos && line.find("<" + folder + ">") != std::string::npos) {
            flushedSince = true;
        }
    }
    EXPECT_TRUE(replaced) << "the store was not replaced through a rename";
    EXPECT_TRUE(flushedSince) << "the secrets folder was not flushed after the last rename";
}

// An account that cannot write the secrets store (the desktop client) leaves an earlier version's
// secrets where they are: moved by nobody but the service, lost by nobody.
TEST_F(SettingsControllerTest, SecretsStayInTheMachineStoreWhenTheSecretsStoreIsNotWritable) {
    put(Scope::Machine, "auth/deviceSecret", "legacy-plain-secret");
    // A folder at the store's path makes the secrets store unwritable.
    fs::create_directories(storeFile(Scope::MachineSecrets));  // a folder where the store file belongs
    SettingsController client;
    // The legacy value stays in the machine store, neither moved nor changed.
    EXPECT_EQ(stored(Scope::Machine, "auth/deviceSecret"), "legacy-plain-secret");
}

}  // namespace
}  // namespace veltrix
