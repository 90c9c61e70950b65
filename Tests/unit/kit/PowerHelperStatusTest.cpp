/*
 * Pins down what helper and client must agree on: the operation table, the code requirement a
 * client has to meet, and the JSON form of the helper's status. Expected status texts are compared
 * character by character, so key order and the omission of absent keys are part of the contract
 * when encoding. Decoding is looser: it takes keys in any order and ignores unknown ones, but
 * refuses missing required keys and wrong types. Failure shows as an empty optional with an error
 * text when decoding, and as an empty string when encoding.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PowerHelperKit/PowerHelperProtocol.h"

namespace orvale {
namespace {

// The extended signature is the plain one with class names and block types added, and both must
// keep the same offsets. For the hold operation, six eight-byte slots start at 0, 8, 16, 24, 32
// and 40, which gives the leading 48.
TEST(PowerHelperTest, OperationsAreTheWireContract) {
  const auto& ops = kPowerHelperOperations;
  EXPECT_EQ(ops[0].selector, "holdWithReason:batteryFloor:maxSeconds:reply:");
  EXPECT_EQ(ops[0].signature, "v48@0:8@16q24d32@?40");
  EXPECT_EQ(ops[0].extendedSignature, "v48@0:8@\"NSString\"16q24d32@?<v@?@\"NSString\">40");
  EXPECT_EQ(ops[1].selector, "releaseWithReply:");
  EXPECT_EQ(ops[1].extendedSignature, "v24@0:8@?<v@?>16");
  EXPECT_EQ(ops[2].selector, "heartbeatWithReply:");
  EXPECT_EQ(ops[2].extendedSignature, "v24@0:8@?<v@?c>16");
  EXPECT_EQ(ops[3].selector, "statusWithReply:");
  EXPECT_EQ(ops[3].extendedSignature, "v24@0:8@?<v@?@\"NSData\">16");
  // The three other operations take only a reply block, so their plain signatures are equal; only
  // the extended ones tell what each block receives.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(ops[i].signature, "v24@0:8@?16");
}

TEST(PowerHelperTest, ClientRequirementNamesTheBundleAndTheDaemonsTeam) {
  EXPECT_EQ(PowerHelper::clientRequirement("ABCDE12345"),
            "identifier \"" + std::string(PowerHelper::bundleIdentifier) +
                "\" and anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"");
  // No usable team: no requirement, so nobody is admitted.
  EXPECT_EQ(PowerHelper::clientRequirement(std::nullopt), std::nullopt);
  // An empty team must act like a missing one. Otherwise the requirement would compare subject.OU
  // with an empty string instead of being withheld.
  EXPECT_EQ(PowerHelper::clientRequirement(""), std::nullopt);
}

TEST(PowerHelperStatusTest, EncodesWithoutAbsentLastRelease) {
  // The fields are version, sleepDisabled, holding, userDisabled and lastRelease, in that order.
  // An absent lastRelease leaves its key out; it is not written as null.
  PowerHelperStatus status{1, true, true, false, std::nullopt};
  EXPECT_EQ(status.encode(),
            R"({"version":1,"sleepDisabled":true,"holding":true,"userDisabled":false})");
}

TEST(PowerHelperStatusTest, EncodesLastReleaseAndRoundTrips) {
  PowerHelperStatus status{1, false, false, true, "battery"};
  const std::string json = status.encode();
  EXPECT_EQ(json,
            R"({"version":1,"sleepDisabled":false,"holding":false,"userDisabled":true,"lastRelease":"battery"})");
  // Decoding the encoder's own text and comparing whole statuses also catches a field that is
  // written under one key and read under another.
  auto decoded = PowerHelperStatus::decode(json);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, status);
}

TEST(PowerHelperStatusTest, DecodeTable) {
  struct Case {
    const char* json;
    // The accepted cases show that null equals absence for lastRelease, that key order does not
    // matter, and that version may be negative. Among the refused ones, 9223372036854775808 is one
    // more than the largest signed 64-bit integer and must not wrap, 1.5 must not be cut to 1, and
    // the number 1 does not stand for true.
    std::optional<PowerHelperStatus> expected;
  } cases[] = {
      {R"({"version":1,"sleepDisabled":true,"holding":false,"userDisabled":false,"lastRelease":null})",
       PowerHelperStatus{1, true, false, false, std::nullopt}},
      {R"({"version":1,"sleepDisabled":true,"holding":false,"userDisabled":false,"extra":[1,2]})",
       PowerHelperStatus{1, true, false, false, std::nullopt}},
      {R"({"lastRelease":"asked","userDisabled":true,"holding":true,"sleepDisabled":false,"version":7})",
       PowerHelperStatus{7, false, true, true, "asked"}},
      {R"({"version":-3,"sleepDisabled":false,"holding":false,"userDisabled":false})",
       PowerHelperStatus{-3, false, false, false, std::nullopt}},
      // Failures: missing keys, wrong types, nulls, not an object.
      {R"({"version":1,"sleepDisabled":true,"holding":false})", std::nullopt},
      {R"({"version":1,"sleepDisabled":true,"holding":"true","userDisabled":false})", std::nullopt},
      {R"({"version":1.5,"sleepDisabled":true,"holding":false,"userDisabled":false})", std::nullopt},
      {R"({"version":"1","sleepDisabled":true,"holding":false,"userDisabled":false})", std::nullopt},
      {R"({"version":null,"sleepDisabled":true,"holding":false,"userDisabled":false})", std::nullopt},
      {R"({"version":1,"sleepDisabled":1,"holding":false,"userDisabled":false})", std::nullopt},
      {R"({"version":1,"sleepDisabled":true,"holding":false,"userDisabled":null})", std::nullopt},
      {R"({"version":1,"sleepDisabled":true,"holding":false,"userDisabled":false,"lastRelease":3})", std::nullopt},
      {R"({"version":9223372036854775808,"sleepDisabled":true,"holding":false,"userDisabled":false})", std::nullopt},
      {R"([1,true,false,false])", std::nullopt},
      {R"({"version":1,"sleepDisabled":true,"holding":false,"userDisabled":false)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    auto decoded = PowerHelperStatus::decode(c.json, &error);
    EXPECT_EQ(decoded, c.expected) << c.json;
    if (!c.expected) {
      // The reason is required only for refusals; an accepted text makes no promise about error
      // here.
      EXPECT_FALSE(error.empty()) << c.json;
    }
  }
}

TEST(PowerHelperStatusTest, OptionalKeysEncodeAfterTheFiveAndRoundTrip) {
  PowerHelperStatus status{1, true, true, false, std::nullopt};
  status.reason = "watching a film";
  // A quarter second is exact in binary, so the number prints as written and compares equal after
  // the round trip; a value such as 0.1 is only approximated.
  status.since = 1700000000.25;
  status.until = 1700003600.25;
  status.batteryFloor = 20;
  status.heldBy = HolderIdentity{1000, 4242};
  status.clients = 2;
  const std::string json = status.encode();
  EXPECT_EQ(json,
            R"({"version":1,"sleepDisabled":true,"holding":true,"userDisabled":false,)"
            R"("reason":"watching a film","since":1700000000.25,"until":1700003600.25,)"
            R"("batteryFloor":20,"heldBy":{"uid":1000,"pid":4242},"clients":2})");
  auto decoded = PowerHelperStatus::decode(json);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, status);
}

TEST(PowerHelperStatusTest, OptionalKeysDecodeTable) {
  // The required keys without braces, so each case can append one more piece and stay valid JSON.
  // Any refusal then comes from the optional keys.
  const std::string five = R"("version":1,"sleepDisabled":true,"holding":true,"userDisabled":false)";
  struct Case {
    std::string extra;
    // Optional keys may be absent or null, but a present value of the wrong type refuses the whole
    // status; it is not dropped quietly. heldBy needs both uid and pid, and an extra member such
    // as gid is ignored.
    bool decodes;
  } cases[] = {
      {R"("clients":0)", true},
      {R"("since":1700000000)", true},  // a whole number of seconds is a number too
      {R"("reason":null,"since":null,"heldBy":null)", true},
      {R"("heldBy":{"uid":0,"pid":1,"gid":5})", true},
      {R"("reason":7)", false},
      {R"("since":"yesterday")", false},
      {R"("until":true)", false},
      {R"("batteryFloor":20.5)", false},
      {R"("clients":"2")", false},
      {R"("heldBy":[1000,4242])", false},
      {R"("heldBy":{"uid":1000})", false},
      {R"("heldBy":{"uid":"root","pid":1})", false},
  };
  for (const auto& c : cases) {
    const std::string json = "{" + five + "," + c.extra + "}";
    std::string error;
    auto decoded = PowerHelperStatus::decode(json, &error);
    EXPECT_EQ(decoded.has_value(), c.decodes) << json << ": " << error;
    if (!c.decodes) {
      EXPECT_FALSE(error.empty()) << json;
    }
  }
}

TEST(PowerHelperStatusTest, LastReleaseIsKeptUnchanged) {
  // lastRelease is free text here, not limited to the HelperRelease names. The quotes and the line
  // feed need escaping in JSON, and the accented letter takes two bytes in UTF-8, so a slip in
  // either direction would change the text.
  PowerHelperStatus status{1, false, false, false, "weird \"text\" \u00e9\n"};
  auto decoded = PowerHelperStatus::decode(status.encode());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->lastRelease, status.lastRelease);
}

TEST(PowerHelperStatusTest, EncodingFailureGivesEmptyData) {
  // The bytes 0xFF and 0xFE never occur in UTF-8, so they cannot go into JSON text. The result is
  // an empty string and no exception, and decode() refuses an empty string, so a receiver sees a
  // failure instead of a wrong status.
  PowerHelperStatus status{1, false, false, false, std::string("\xff\xfe")};
  EXPECT_EQ(status.encode(), "");
}

}  // namespace
}  // namespace orvale
