/*
 * Checks how SettingsController keeps client settings in the INI user store. An empty store gives
 * the built-in defaults. Each setter writes the store at once, so both a raw QSettings reader and
 * a second controller see the value. The recent-partner list holds at most ten ids, newest first,
 * with blanks stripped, empty ids ignored and a repeated id moved to the front.
 */
#include <gtest/gtest.h>

#include <QSettings>

#include "core/SettingsController.h"
#include "platform/instance/SettingsLocations.h"
#include "support/TempInstanceRoot.h"

namespace veltrix {
namespace {
using platform::settings::Scope;

class ClientSettingsTest : public ::testing::Test {
protected:
    test::TempInstanceRoot root;

    // The user store as another process sees it.
    static QSettings userStore() {
        // Opens the file the controller writes, by its path, so each value is read back from disk
        // and not from the controller's own object.
        const auto path = platform::settings::storePath(Scope::User, "Veltrix", "VeltrixClient");
        return QSettings(QString::fromStdString(path.string()), QSettings::IniFormat);
    }
};

TEST_F(ClientSettingsTest, AnEmptyStoreGivesTheClientDefaults) {
    SettingsController settings;
    EXPECT_TRUE(settings.autoInstallUpdates());
    EXPECT_TRUE(settings.autoUpdateOnStartup());
    EXPECT_EQ(settings.language(), "");
    EXPECT_TRUE(settings.autoReconnect());
    EXPECT_EQ(settings.maxReconnectAttempts(), 10);
    EXPECT_TRUE(settings.minimizeToTray());
    EXPECT_TRUE(settings.recentPartnerIds().isEmpty());
    EXPECT_EQ(settings.wakeOnLanAddress("123456789"), "");
}

TEST_F(ClientSettingsTest, SettersWriteTheUserStoreAtOnce) {
    SettingsController settings;
    settings.setAutoInstallUpdates(false);
    settings.setAutoUpdateOnStartup(false);
    settings.setLanguage("de");
    settings.setAutoReconnect(false);
    settings.setMaxReconnectAttempts(3);
    settings.setMinimizeToTray(false);
    settings.setWakeOnLanAddress("123456789", "aa:bb:cc:dd:ee:ff");

    QSettings stored = userStore();
    // An INI store keeps booleans and numbers as text, so comparing the strings pins the exact
    // form on disk.
    EXPECT_EQ(stored.value("general/autoInstallUpdates").toString(), "false");
    EXPECT_EQ(stored.value("general/autoUpdateOnStartup").toString(), "false");
    EXPECT_EQ(stored.value("general/language").toString(), "de");
    EXPECT_EQ(stored.value("network/autoReconnect").toString(), "false");
    EXPECT_EQ(stored.value("network/maxReconnectAttempts").toString(), "3");
    EXPECT_EQ(stored.value("advanced/minimizeToTray").toString(), "false");
    EXPECT_EQ(stored.value("wol/123456789").toString(), "aa:bb:cc:dd:ee:ff");

    SettingsController other;
    EXPECT_FALSE(other.autoInstallUpdates());
    EXPECT_FALSE(other.autoUpdateOnStartup());
    EXPECT_EQ(other.language(), "de");
    EXPECT_FALSE(other.autoReconnect());
    EXPECT_EQ(other.maxReconnectAttempts(), 3);
    EXPECT_FALSE(other.minimizeToTray());
    EXPECT_EQ(other.wakeOnLanAddress("123456789"), "aa:bb:cc:dd:ee:ff");
    // Wake-on-LAN lookups match the id exactly; spaces are not stripped on this path.
    EXPECT_EQ(other.wakeOnLanAddress("123 456 789"), "") << "the caller removes blanks";
}

TEST_F(ClientSettingsTest, ElevenIdsLeaveTheLastTenNewestFirst) {
    SettingsController settings;
    QStringList expected;
    for (int i = 0; i < 11; ++i) {
        const QString id = QString::number(100000000 + i);
        settings.addRecentPartnerId(id);
        // Prepending keeps the expectation newest first; after eleven ids it runs from 100000010
        // down to 100000000.
        expected.prepend(id);
    }
    // Drops 100000000, the oldest id, which an eleventh entry pushes out of the ten-entry list.
    expected.removeLast();
    EXPECT_EQ(settings.recentPartnerIds(), expected);
    // A fresh controller reads the same ten ids, so the trimmed list was written to the store.
    EXPECT_EQ(SettingsController().recentPartnerIds(), expected);
}

TEST_F(ClientSettingsTest, AKnownIdMovesToTheFrontWithoutADuplicate) {
    SettingsController settings;
    settings.addRecentPartnerId("111111111");
    settings.addRecentPartnerId("222222222");
    settings.addRecentPartnerId("333333333");
    // With its blanks removed this is 222222222, already in the list, so it moves to the front and
    // the list keeps three entries.
    settings.addRecentPartnerId("222 222 222");
    EXPECT_EQ(settings.recentPartnerIds(), QStringList({"222222222", "333333333", "111111111"}));
}

TEST_F(ClientSettingsTest, BlanksAreRemovedAndABlankIdIsIgnored) {
    SettingsController settings;
    // Leading, trailing and inner spaces are all removed; a blank-only id and an empty id add
    // nothing.
    settings.addRecentPartnerId(" 123 456 789 ");
    settings.addRecentPartnerId("   ");
    settings.addRecentPartnerId("");
    EXPECT_EQ(settings.recentPartnerIds(), QStringList({"123456789"}));
}

}  // namespace
}  // namespace veltrix
