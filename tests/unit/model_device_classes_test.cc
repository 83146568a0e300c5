// Device classes: which combinations of the rules' device sources can occur,
// their listeners, and the limits.
#include <gtest/gtest.h>

#include "model/device_classes.h"
#include "support/model_fixtures.h"

namespace tovrask {
namespace {

using fixtures::sourceRule;

Model withRules(std::vector<Rule> rules) {
  Model m;
  m.Inbounds = {Inbound{}};
  m.Rules = std::move(rules);
  return m;
}

TEST(DevicePlan, ClassesAndTheirCombinations) {
  // The tablet's MAC address (in two spellings) is also in the guest zone
  // that another rule names; a third rule names the zone and an address.
  Model m = withRules({
      sourceRule("guests", 20, {"zone:guest", "10.0.0.0/8"}),
      sourceRule("tablet", 10, {"AA:BB:CC:DD:EE:01"}),
      sourceRule("tablet again", 30, {" aa:bb:cc:dd:ee:01 "}),
      sourceRule("off", 5, {"iface:wan"}, false),
      sourceRule("addresses only", 1, {"192.168.1.0/24", "aa-bb-cc-dd-ee-02"}),
  });
  auto p = genDevicePlan(m);
  ASSERT_TRUE(p) << p.error().message;
  // In rule order: tablet (class 0), guests (class 1); one class per set of
  // device sources, MAC addresses in any case.
  EXPECT_EQ(p->classes, (std::vector<std::vector<std::string>>{{"aa:bb:cc:dd:ee:01"}, {"zone:guest"}}));
  EXPECT_EQ(p->macs, (std::vector<std::string>{"aa:bb:cc:dd:ee:01"}));
  EXPECT_EQ(p->atoms, (std::vector<std::string>{"zone:guest"}));
  EXPECT_EQ(p->classOf(m.Rules[1]), 0);
  EXPECT_EQ(p->classOf(m.Rules[2]), 0);
  EXPECT_EQ(p->classOf(m.Rules[0]), 1);
  EXPECT_EQ(p->classOf(m.Rules[4]), -1);
  // The tablet outside the zone, any device in it, the tablet in it.
  ASSERT_EQ(p->combos.size(), 3u);
  EXPECT_EQ((std::vector<ClassSet>{p->combos[0].classes, p->combos[1].classes, p->combos[2].classes}),
            (std::vector<ClassSet>{0b01, 0b10, 0b11}));
  EXPECT_EQ((std::vector<int64_t>{p->combos[0].port, p->combos[2].port}),
            (std::vector<int64_t>{61000, 61002}));
  EXPECT_EQ(p->combos[2].tag, "devices-3");
  EXPECT_EQ(p->tagsWith(0), (std::vector<std::string>{"devices-1", "devices-3"}));
  EXPECT_EQ(p->tagsWith(1), (std::vector<std::string>{"devices-2", "devices-3"}));
  EXPECT_EQ(p->macClasses("AA:bb:cc:dd:ee:01"), ClassSet{0b01});
  EXPECT_EQ(p->atomClasses("zone:guest"), ClassSet{0b10});
}

TEST(DevicePlan, NothingToDivertWithoutDeviceRulesOrInbound) {
  EXPECT_TRUE(genDevicePlan(withRules({sourceRule("a", 1, {"10.0.0.1"})}))->combos.empty());
  Model m = withRules({sourceRule("a", 1, {"aa:bb:cc:dd:ee:01"})});
  m.Inbounds[0].Enabled = false;
  auto p = genDevicePlan(m);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->classes.size(), 1u);
  EXPECT_TRUE(p->combos.empty());
}

TEST(DevicePlan, Limits) {
  auto macRules = [](int n) {
    std::vector<Rule> rules;
    for (int i = 0; i < n; ++i) {
      char mac[32];
      snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256);
      rules.push_back(sourceRule("r" + std::to_string(i), i, {mac}));
    }
    return rules;
  };
  std::vector<Rule> nine;
  for (int i = 0; i < 9; ++i)
    nine.push_back(sourceRule("z" + std::to_string(i), i, {"zone:z" + std::to_string(i)}));
  struct {
    const char* what;
    Model m;
    std::string want;  // empty: a plan
  } cases[] = {
      {"64 classes", withRules(macRules(64)), ""},
      {"65 classes", withRules(macRules(65)),
       "rules with device sources form 65 device classes; at most 64 can be combined"},
      {"nine interfaces and zones", withRules(nine),
       "rules with device sources name 9 interfaces and zones; at most 8 can be combined"},
  };
  for (auto& c : cases) {
    auto p = genDevicePlan(c.m);
    EXPECT_EQ(p ? "" : p.error().message, c.want) << c.what;
  }
  // 64 MAC rules need 64 listeners: a range of 63 is too small.
  Model m = withRules(macRules(64));
  m.Globals.DevicePorts = "62000-62062";
  auto p = genDevicePlan(m);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message,
            R"(rules with device sources need 64 listeners; device_ports "62000-62062" holds 63)");
  m.Globals.DevicePorts = "62000-62063";
  ASSERT_TRUE(genDevicePlan(m));
  EXPECT_EQ(genDevicePlan(m)->combos.back().port, 62063);
}

TEST(DevicePlan, PortRange) {
  struct {
    const char* text;
    int64_t first, last;  // 0: refused
  } cases[] = {
      {"61000-61255", 61000, 61255},
      {" 1-1 ", 1, 1},
      {"0-10", 0, 0},
      {"10-9", 0, 0},
      {"61000", 0, 0},
      {"a-b", 0, 0},
      {"100-65536", 0, 0},
      {"+1-2", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = genDevicePortRange(c.text);
    if (c.first == 0) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message,
                "device_ports \"" + std::string(c.text) + "\": not a range of ports (FIRST-LAST, 1-65535)");
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, std::make_pair(c.first, c.last)) << c.text;
    }
  }
}

}  // namespace
}  // namespace tovrask
