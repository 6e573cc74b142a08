/*
 * Checks that a list of incidents keeps its order in JSON while the keys of each object come out
 * sorted by name.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "models/incident.hpp"
#include "models/threat_alert.hpp"

namespace corvantide::models {
namespace {

TEST(IncidentJson, ListKeepsOrderAndSortsKeys) {
    EXPECT_EQ(json::to_text(to_json_value(std::vector<Incident>{})), "[]");
    std::vector<Incident> list(2);
    // The two records differ in which optionals are set: id and notes have values in the first and
    // are null in the second. The count of -1 shows that the sign is kept.
    list[0].id = 7;
    list[0].src_ip = "1.2.3.4";
    list[0].alert_count = -1;
    list[0].notes = "n";
    list[1].src_ip = "5.6.7.8";
    list[1].is_vpn = true;
    EXPECT_EQ(json::to_text(to_json_value(list)),
              R"([{"alert_count":-1,"categories":"","country_code":null,"first_seen":"","id":7,"is_vpn":false,)"
              R"("last_seen":"","max_severity":"","notes":"n","src_ip":"1.2.3.4","status":"","vpn_provider":null},)"
              R"({"alert_count":0,"categories":"","country_code":null,"first_seen":"","id":null,"is_vpn":true,)"
              R"("last_seen":"","max_severity":"","notes":null,"src_ip":"5.6.7.8","status":"","vpn_provider":null}])");
}

}  // namespace
}  // namespace corvantide::models
