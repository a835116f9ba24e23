// An application whose id spells a fixed table's name without regard to case ("yQ'M0" version "e"
// has the id eVEnTTBl) reports through the real service: its actions land in a table of their own,
// and the next start's pruning of empty tables leaves EventTbl alone.
#include <string>

#include "service/client/OvalithClient.h"
#include "tests/harness/ovltest.h"
#include "tests/harness/sqlite_reader.h"

namespace {

class TableNamesSystem : public ovltest::RootTest {
 protected:
  size_t stops() const {
    std::string text = ovltest::readFile(serviceLog());
    size_t n = 0;
    for (auto p = text.find("Stop OVLService done."); p != std::string::npos; p = text.find("Stop OVLService done.", p + 1))
      ++n;
    return n;
  }
  // Starts the service through activation, registers name/version, sends one start event and, when
  // action is given, that action; then lets the plain server end by itself.
  void session(const std::string& name, const std::string& version, const char* action) {
    size_t before = stops();
    {
      ovl::client::ComInit com;
      ovl::client::OvalithClient client;
      ASSERT_EQ(client.connect(), S_OK);
      LONG h = 0;
      ASSERT_EQ(client.initService(name, version, &h), S_OK);
      ASSERT_EQ(client.logAppEvent(h, 3), S_OK);
      if (action) {
        ASSERT_EQ(client.logAppAction(h, action, "data"), S_OK);
      }
    }
    ASSERT_TRUE(ovltest::waitFor([&] { return stops() > before; }, std::chrono::seconds(60)));
  }
};

}  // namespace

TEST_F(TableNamesSystem, AnIdThatSpellsEventTblCannotTakeTheEvents) {
  ASSERT_EQ(ovltest::run(ovltest::bin("OVLService"), {"/RegServer"}).status, 0);
  session("yQ'M0", "e", "Click");
  ovltest::SqliteWriter db(traceDb());
  EXPECT_EQ(db.scalar("select appId from AppInfoTbl where name = 'yQ''M0'"), "eVEnTTBl");
  EXPECT_EQ(db.rows("select key, count, data from \"eVEnTTBl#67\""),
            (std::vector<ovltest::SqliteReader::Row>{{"Click", "1", "data"}}));
  EXPECT_EQ(db.rows("select type, name, version from EventTbl"),
            (std::vector<ovltest::SqliteReader::Row>{{"3", "yQ'M0", "e"}}));

  // The events were uploaded (EventTbl is empty) when the service starts again.
  ASSERT_TRUE(db.exec("delete from EventTbl"));
  session("Other", "1", nullptr);
  ASSERT_TRUE(db.tableExists("EventTbl"));
  EXPECT_EQ(db.rows("select type, name, version from EventTbl"),
            (std::vector<ovltest::SqliteReader::Row>{{"3", "Other", "1"}}));
  EXPECT_EQ(db.count("eVEnTTBl#67"), 1) << "a table that holds rows is kept";
}
