/*
 * Checks how long a pairing nonce lives and how often it can be used: fresh up to and including
 * 300 s, stale after that, and unknown once it was taken or forgotten. The fixture shares one
 * frozen clock with the PairingNonces it tests, so the tests set ages exactly with advance().
 * Since issue() also drops stale nonces, the order of issuing, advancing and taking decides each
 * result.
 */
#include "services/device_pairing/clock.h"
#include "services/network/nonces.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using services::network::PairingNonces;

class NetworkPairingNonces : public ::testing::Test {
 protected:
  NetworkPairingNonces() { clock_->freeze(); }
  // Must stay declared above nonces_, which is built from it. The constructor body runs after both
  // members exist, so the clock is frozen before any nonce is issued.
  std::shared_ptr<services::device_pairing::PairingClock> clock_ =
      std::make_shared<services::device_pairing::PairingClock>();
  PairingNonces nonces_{clock_};
};

TEST_F(NetworkPairingNonces, EachIssueIsANewLowerCaseVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto nonce = nonces_.issue();
    ASSERT_EQ(nonce.size(), 36u);
    // Index 14 is the version digit: 8 digits, a dash, 4 digits and a dash come before it.
    EXPECT_EQ(nonce[14], '4');
    for (const char c : nonce) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << nonce;
    // insert() gives false for a value already in the set, so a repeat fails at the round that
    // made it.
    EXPECT_TRUE(seen.insert(nonce).second);
  }
  EXPECT_EQ(nonces_.size(), 100u);
}

TEST_F(NetworkPairingNonces, TakenOnceWhateverItsAge) {
  const auto fresh = nonces_.issue();
  const auto stale = nonces_.issue();
  clock_->advance(300s);
  EXPECT_EQ(nonces_.take(fresh), PairingNonces::Taken::Fresh);
  EXPECT_EQ(nonces_.take(fresh), PairingNonces::Taken::Unknown);
  // One step past the limit: at 300 s the first nonce still counted as fresh, at 300.001 s the
  // second is stale.
  clock_->advance(1ms);
  EXPECT_EQ(nonces_.take(stale), PairingNonces::Taken::Stale);
  EXPECT_EQ(nonces_.take(stale), PairingNonces::Taken::Unknown);
  EXPECT_EQ(nonces_.size(), 0u);
}

TEST_F(NetworkPairingNonces, AnIssueForgetsOnlyTheStaleOnes) {
  const auto oldest = nonces_.issue();
  clock_->advance(1ms);
  const auto younger = nonces_.issue();
  clock_->advance(300s);  // oldest is 300.001 s old, younger exactly 300 s
  const auto newest = nonces_.issue();
  EXPECT_EQ(nonces_.size(), 2u);
  EXPECT_EQ(nonces_.take(oldest), PairingNonces::Taken::Unknown);
  EXPECT_EQ(nonces_.take(younger), PairingNonces::Taken::Fresh);
  EXPECT_EQ(nonces_.take(newest), PairingNonces::Taken::Fresh);
}

TEST_F(NetworkPairingNonces, ComparedByteForByte) {
  auto nonce = nonces_.issue();
  std::string upper = nonce;
  for (auto& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  // A miss must not use up the real nonce, which is why the exact text is taken last and still has
  // to be fresh.
  EXPECT_EQ(nonces_.take(upper), PairingNonces::Taken::Unknown);
  EXPECT_EQ(nonces_.take(nonce + " "), PairingNonces::Taken::Unknown);
  EXPECT_EQ(nonces_.take(nonce), PairingNonces::Taken::Fresh);
}

}  // namespace
}  // namespace quillmarsh
