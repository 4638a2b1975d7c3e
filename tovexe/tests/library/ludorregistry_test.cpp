// Registry changes of a game's manifest, written to the real registry store
// and recorded in UnininstallInfo.dat.
#include <gtest/gtest.h>

#include "platformlib/oregistry.h"
#include "platformlib/oregistrystore.h"
#include "tovexe/src/library/ludorregistry.h"
#include "tovexe/tests/library/ludortest.h"

using namespace ludortest;

namespace {

// Applies manifest registry objects for sku-1, then reads back the registry store and the rows
// recorded in UnininstallInfo.dat.
class GameRegistryTest : public LudorTest {
 protected:
  // Wraps the object as install.registry and selects down to it before the call. The check after
  // confirms the call leaves the document's selected path as it found it.
  void apply(const std::string& registryObject) {
    auto manifest = parse("{\"install\":{\"registry\":" + registryObject + "}}");
    ASSERT_NE(manifest, nullptr);
    OString install(u"install"), registry(u"registry");
    ASSERT_TRUE(manifest->selectKey(&install) && manifest->selectKey(&registry));
    OString here(manifest->path());
    OString sku(u"sku-1");
    Ludor::applyManifestRegistry(manifest.get(), &sku);
    EXPECT_TRUE(manifest->path() == here);
  }
  static std::string readString(const std::string& path) {
    OString p = os(path), value;
    return ORegistry::ReadString(&p, &value) ? value.narrow() : "<missing>";
  }
  // The raw bytes and type of a value below HKEY_LOCAL_MACHINE.
  static std::string readMachineValue(const std::vector<std::string>& keys, const std::string& name,
                                      uint32_t* type) {
    // Walks down from LOCAL_MACHINE one key at a time; findKey returns 0 and writes the child id.
    // A missing store or any missing key gives "<missing>".
    OStatus opened;
    auto store = ORegistryStore::open(&opened);
    int64_t id = ORegistryStore::LOCAL_MACHINE;
    for (const auto& key : keys) {
      if (!store || store->findKey(id, key, &id) != 0) return "<missing>";
    }
    std::string data;
    return store->queryValue(id, name, type, &data) == 0 ? data : "<missing>";
  }
  std::string records() {
    auto db = Ludor::openUninstallInfoDatabase();
    // The rows come back in ID order under "data". "<no table>" stands for a result without that
    // member.
    OString query(u"SELECT sku, change, registry_key, type, value FROM gameregistry ORDER BY ID"), key(u"data");
    auto result = db->executeForJson(&query, {}, &key);
    return result->selectKey(&key) ? compact(*result) : "<no table>";
  }
  void SetUp() override {
    LudorTest::SetUp();
    // UnininstallInfo.dat is created in the channels folder.
    std::filesystem::create_directories(getFolderPath(FOLDER_CHANNELS)->narrow());
  }
};

TEST_F(GameRegistryTest, CurrentUserValuesGoToTheInteractiveUsersHive) {
  // "&#46;" in the name becomes a dot in the key. HKCU lands in the interactive user's hive under
  // HKEY_USERS, and the record keeps that full key with change delete.
  apply("{\"HKCU/Software/Maker&#46;Games/Game/Path\":{\"type\":\"string\",\"value\":\"\"}}");
  // TOV_INTERACTIVE_USER is root here.
  EXPECT_EQ(readString("HKEY_USERS\\S-1-5-18\\Software\\Maker.Games\\Game\\Path"), " ");
  EXPECT_TRUE(std::filesystem::exists(getFolderPath(FOLDER_CHANNELS)->narrow() + "/UnininstallInfo.dat"));
  EXPECT_EQ(records(),
            "[{\"change\":\"delete\",\"registry_key\":\"HKEY_USERS/S-1-5-18/Software/Maker.Games/Game/Path\","
            "\"sku\":\"sku-1\",\"type\":\"string\"}]");
}

// The type matches in any case and is recorded as "dword". Values are stored as 4 little-endian
// bytes: 3 gives 03 00 00 00, and 4294967295 gives ff ff ff ff.
TEST_F(GameRegistryTest, DwordTypeInAnyCase) {
  apply("{\"HKLM/Software/Game/Level\":{\"type\":\"DWORD\",\"value\":3},"
        "\"HKLM/Software/Game/Max\":{\"type\":\"dword\",\"value\":4294967295}}");
  uint32_t type = 0;
  EXPECT_EQ(readMachineValue({"Software", "Game"}, "Level", &type), std::string("\x03\0\0\0", 4));
  EXPECT_EQ(type, ORegistry::REG_DWORD);
  EXPECT_EQ(readMachineValue({"Software", "Game"}, "Max", &type), std::string("\xff\xff\xff\xff", 4));
  EXPECT_NE(records().find("\"registry_key\":\"HKLM/Software/Game/Level\",\"sku\":\"sku-1\",\"type\":\"dword\""),
            std::string::npos);
}

TEST_F(GameRegistryTest, DeleteTakesTheKeyInTheInteractiveUsersHive) {
  OString own(u"HKCU\\Software\\Old\\Name"), value(u"v");
  ASSERT_TRUE(ORegistry::WriteString(&own, &value));
  OString leaf(u"HKCU\\Software\\Old\\Leaf\\Name");
  ASSERT_TRUE(ORegistry::WriteString(&leaf, &value));
  // A "DELETE" string removes that key; a value under its parent stays.
  apply("{\"HKCU/Software/Old/Leaf\":\"DELETE\"}");
  EXPECT_EQ(readString("HKCU\\Software\\Old\\Leaf\\Name"), "<missing>");
  EXPECT_EQ(readString("HKCU\\Software\\Old\\Name"), "v");
  // A key with subkeys cannot go: logged, nothing else.
  LogCapture log;
  OString parent(u"HKCU\\Software\\Old\\Sub\\Name");
  ASSERT_TRUE(ORegistry::WriteString(&parent, &value));
  // This key has a subkey, so the delete fails and is only logged. Deletes add no record.
  apply("{\"HKCU/Software/Old\":\"delete\"}");
  EXPECT_EQ(log.count("", "ORegistry::DeleteKey [HKEY_USERS\\S-1-5-18\\Software\\Old] failed: "), 1u);
  EXPECT_EQ(records(), "[]");

  // Another interactive user: the delete goes to that user's hive, not the service's own.
  OString mine(u"HKCU\\Software\\Mine\\Name");
  ASSERT_TRUE(ORegistry::WriteString(&mine, &value));
  // With nobody as interactive user, HKCU resolves into that user's hive.
  platformtest::ScopedEnv other("TOV_INTERACTIVE_USER", "nobody");
  OString theirs(u"HKEY_USERS\\S-1-22-1-65534\\Software\\Mine\\Name");
  ASSERT_TRUE(ORegistry::WriteString(&theirs, &value));
  apply("{\"HKCU/Software/Mine\":\"delete\"}");
  EXPECT_EQ(readString("HKEY_USERS\\S-1-22-1-65534\\Software\\Mine\\Name"), "<missing>");
  EXPECT_EQ(readString("HKCU\\Software\\Mine\\Name"), "v");
}

// Refused: system areas, run lists, services, class handlers, policies, another user's hive, HKCR,
// and paths with ".." or an empty segment.
TEST_F(GameRegistryTest, ChangesOutsideTheGamesOwnKeysAreSkipped) {
  const char* refused[] = {
      "HKLM/SOFTWARE/Microsoft/Cryptography/MachineGuid",
      "HKCU/Software/Microsoft/Windows/CurrentVersion/Run/Game",
      "HKLM/Software/Wow6432Node/Microsoft/Windows/CurrentVersion/Run/Game",
      "HKLM/SYSTEM/CurrentControlSet/Services/game/ImagePath",
      "HKEY_USERS/S-1-22-1-2000/Software/Game/Name",
      "HKLM/Software/Classes/exefile/shell/open/command/Default",
      "HKCU/Software/Policies/Game/Name",
      "HKCR/Game/Name",
      "HKCU/Software/../Microsoft/Name",
      "HKCU/Software//Microsoft/Name",
  };
  for (const char* path : refused) {
    apply(std::string("{\"") + path + "\":{\"type\":\"string\",\"value\":\"x\"}}");
    std::string key = path;
    // Reads each refused key at the path it would have had.
    std::replace(key.begin(), key.end(), '/', '\\');
    EXPECT_EQ(readString(key), "<missing>") << path;
  }
  // Also checked in the hive HKCU maps to, and where ".." would have landed.
  EXPECT_EQ(readString("HKEY_USERS\\S-1-5-18\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Game"),
            "<missing>");
  EXPECT_EQ(readString("HKLM\\Software\\Microsoft\\Name"), "<missing>");
  EXPECT_EQ(records(), "[]");
  // A key the game may not touch is not deleted either.
  OString guid(u"HKLM\\SOFTWARE\\Microsoft\\Cryptography\\MachineGuid"), value(u"keep");
  ASSERT_TRUE(ORegistry::WriteString(&guid, &value));
  apply("{\"HKLM/SOFTWARE/Microsoft/Cryptography\":\"delete\"}");
  EXPECT_EQ(readString("HKLM\\SOFTWARE\\Microsoft\\Cryptography\\MachineGuid"), "keep");
  // Its own keys below Wow6432Node are its to change.
  apply("{\"HKLM/Software/Wow6432Node/Game/Name\":{\"type\":\"string\",\"value\":\"w\"}}");
  EXPECT_EQ(readString("HKLM\\Software\\Wow6432Node\\Game\\Name"), "w");
}

// Skipped: an empty object, a bare number, a string other than delete, an unknown type and an
// array.
TEST_F(GameRegistryTest, OtherMembersChangeNothing) {
  apply("{\"HKLM/Software/A/Empty\":{},\"HKLM/Software/A/Number\":5,\"HKLM/Software/A/Text\":\"keep\","
        "\"HKLM/Software/A/Odd\":{\"type\":\"binary\",\"value\":\"x\"},\"HKLM/Software/A/List\":[1]}");
  EXPECT_EQ(records(), "[]");
  uint32_t type = 0;
  for (const char* name : {"Empty", "Number", "Text", "Odd", "List"}) {
    EXPECT_EQ(readMachineValue({"Software", "A"}, name, &type), "<missing>") << name;
  }
}

TEST_F(GameRegistryTest, AValueTheStoreCannotTakeIsLoggedAndNotRecorded) {
  // The store file is overwritten with 8192 'x' bytes, so the write fails. The failure is logged
  // with the store's error and nothing is recorded.
  TovTestRoot::write(ORegistryStore::path(), std::string(8192, 'x'));
  LogCapture log;
  apply("{\"HKLM/Software/Game/Level\":{\"type\":\"dword\",\"value\":3}}");
  EXPECT_EQ(log.count("", "Registry value [HKLM/Software/Game/Level] not written: "
                         "registry create HKLM\\Software\\Game: (error 1009)"),
            1u);
  EXPECT_EQ(records(), "[]");
}

TEST_F(GameRegistryTest, NameWithoutSeparatorIsItsOwnKey) {
  // A name without a separator is skipped, but the next member is still applied and recorded.
  apply("{\"HKLM\":{\"type\":\"string\",\"value\":\"x\"},\"HKLM/Software/B/V\":{\"type\":\"string\",\"value\":\"b\"}}");
  EXPECT_EQ(readString("HKLM\\Software\\B\\V"), "b");
  EXPECT_EQ(records(), "[{\"change\":\"delete\",\"registry_key\":\"HKLM/Software/B/V\",\"sku\":\"sku-1\","
                       "\"type\":\"string\"}]");
}

}  // namespace
