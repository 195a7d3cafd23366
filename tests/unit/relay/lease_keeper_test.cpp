/*
 * Checks when LeaseKeeper writes the address pool to leases.json, which expiry each lease gets,
 * and what a later load returns. The tests change an AddressPool, hand it to save or save_if_due
 * with a made-up time, and read the file back. The pool is never told the time, so expiries are
 * counted from the time given to the save that notices a change. After a restart, load must come
 * first and its leases be restored into the pool before any address is assigned.
 */
#include "relay/lease_keeper.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "temp_folder.hpp"

namespace torvane::relay {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::TempFolder;
using testing::write_text;

// Builds MACs that differ only in the last byte, so mac(1) and mac(2) are two clients.
MacAddress mac(std::uint8_t last) { return {0x52, 0x54, 0, 0, 0, last}; }

class LeaseKeeperTest : public ::testing::Test {
 protected:
  LeaseKeeperTest()
      : logger_("torvane::relay", std::make_shared<spdlog::sinks::ostream_sink_st>(log_)) {
    // Lets every level through, so that the tests can look for any message in log_.
    logger_.set_level(spdlog::level::trace);
  }

  // Opens the folder afresh on each call, so a second keeper() on the same temp_ stands for a
  // restarted relay.
  StateDir dir() {
    auto opened = StateDir::open(temp_.path());
    EXPECT_TRUE(opened.ok());
    return std::move(opened.value());
  }
  LeaseKeeper keeper() { return LeaseKeeper(dir(), logger_); }
  // Reads the file itself rather than asking the keeper. Text that does not decode fails the test
  // and gives an empty list, so value() is not called on an error.
  std::vector<Lease> on_disk() {
    const auto decoded = decode_leases(testing::read_text(temp_.path() / "leases.json"));
    EXPECT_TRUE(decoded.ok()) << decoded.error().text;
    return decoded.ok() ? decoded.value() : std::vector<Lease>{};
  }

  TempFolder temp_;
  // Must stay above logger_: members are built in the order declared, and the sink inside logger_
  // keeps a reference to this stream.
  std::ostringstream log_;
  spdlog::logger logger_;
  // A whole second, because the file drops fractions and the tests compare expiries for equality.
  const WallClock::time_point t0_ = WallClock::from_time_t(1'800'000'000);
};

TEST_F(LeaseKeeperTest, WritesWhenThePoolChangesNotOtherwise) {
  LeaseKeeper leases = keeper();
  AddressPool pool;
  ASSERT_TRUE(pool.assign(mac(1)));
  leases.save_if_due(pool, t0_);
  EXPECT_EQ(leases.saves(), 1u);
  // A lease in use expires an hour after the save that wrote it.
  EXPECT_EQ(on_disk(), (std::vector<Lease>{{mac(1), {10, 0, 0, 2}, t0_ + hours(1)}}));

  ASSERT_TRUE(pool.assign(mac(1)));  // the same Register again
  leases.save_if_due(pool, t0_ + seconds(1));
  leases.save_if_due(pool, t0_ + seconds(2));
  EXPECT_EQ(leases.saves(), 1u);

  pool.release(mac(1));
  leases.save_if_due(pool, t0_ + seconds(3));
  EXPECT_EQ(leases.saves(), 2u);
  // The release is a change, so it is written at once, and the hour now runs from this save at 3
  // s, not from the first one.
  EXPECT_EQ(on_disk(), (std::vector<Lease>{{mac(1), {10, 0, 0, 2}, t0_ + seconds(3) + hours(1)}}));
}

TEST_F(LeaseKeeperTest, LeasesInUseAreRenewedEveryTenMinutesUnusedOnesNot) {
  LeaseKeeper leases = keeper();
  AddressPool pool;
  ASSERT_TRUE(pool.assign(mac(1)));
  leases.save_if_due(pool, t0_);
  leases.save_if_due(pool, t0_ + minutes(9));
  EXPECT_EQ(leases.saves(), 1u);
  leases.save_if_due(pool, t0_ + minutes(10));
  EXPECT_EQ(leases.saves(), 2u);
  // Nothing is written at 9 minutes. At 10 the lease is renewed, and its expiry becomes 10 + 60 =
  // 70 minutes.
  EXPECT_EQ(on_disk().at(0).expires, t0_ + minutes(70));

  pool.release(mac(1));
  leases.save_if_due(pool, t0_ + minutes(11));
  // The release was saved at 11 minutes, which fixed the expiry at 71. By 40 minutes far more than
  // ten have passed, but no lease is in use, so there is nothing to renew.
  leases.save_if_due(pool, t0_ + minutes(40));
  EXPECT_EQ(leases.saves(), 3u) << "an unused lease's expiry does not move";
  EXPECT_EQ(on_disk().at(0).expires, t0_ + minutes(71));
}

TEST_F(LeaseKeeperTest, AnUnusedLeaseExpiresAnHourAfterItsSessionEnded) {
  LeaseKeeper leases = keeper();
  AddressPool pool;
  ASSERT_TRUE(pool.assign(mac(1)));
  ASSERT_TRUE(pool.assign(mac(2)));
  pool.release(mac(1));
  // This save is the first to see the release, so mac 1's hour starts at t0_ and ends exactly at
  // t0_ + 1 h.
  leases.save(pool, t0_);
  ASSERT_EQ(on_disk().size(), 2u);
  // Written again after the hour, for another change: mac 1's lease is gone from the file.
  ASSERT_TRUE(pool.assign(mac(3)));
  // The time equals mac 1's expiry, and a lease is already gone at that moment. Mac 2 is still in
  // use and is renewed by the same write.
  leases.save_if_due(pool, t0_ + hours(1));
  const auto written = on_disk();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].mac, mac(2));
  EXPECT_EQ(written[1].mac, mac(3));
  // While the relay runs, the pool still remembers the address, as without a state folder.
  EXPECT_EQ(pool.address_of(mac(1)), (Ipv4Address{10, 0, 0, 2}));
}

TEST_F(LeaseKeeperTest, ARestartedRelayGivesEachMacItsAddressWhateverTheOrder) {
  {
    LeaseKeeper before = keeper();
    AddressPool pool;
    ASSERT_TRUE(pool.assign(mac(1)));
    ASSERT_TRUE(pool.assign(mac(2)));
    ASSERT_TRUE(pool.assign(mac(3)));
    pool.release(mac(3));
    before.save(pool, t0_);
  }  // the relay dies here, without another word

  LeaseKeeper after = keeper();
  // All three leases were good for an hour from t0_, so five minutes later they all load,
  // including that of mac 3, which had been released.
  const auto loaded = after.load(t0_ + minutes(5));
  ASSERT_EQ(loaded.size(), 3u);
  AddressPool pool;
  for (const Lease& lease : loaded) ASSERT_TRUE(pool.restore(lease.mac, lease.address));
  // A newcomer first, then the old clients in the opposite order.
  EXPECT_EQ(pool.assign(mac(9)), (Ipv4Address{10, 0, 0, 5}));
  EXPECT_EQ(pool.assign(mac(2)), (Ipv4Address{10, 0, 0, 3}));
  EXPECT_EQ(pool.assign(mac(1)), (Ipv4Address{10, 0, 0, 2}));
  EXPECT_EQ(pool.assign(mac(3)), (Ipv4Address{10, 0, 0, 4}));
}

TEST_F(LeaseKeeperTest, LoadLeavesOutExpiredLeasesAndSortsByExpiry) {
  // The file is written by hand, out of expiry order. Mac 2 expired a second ago and mac 4 expires
  // exactly at t0_; neither may load.
  write_text(temp_.path() / "leases.json",
             encode_leases({{mac(1), {10, 0, 0, 2}, t0_ + minutes(30)},
                            {mac(2), {10, 0, 0, 3}, t0_ - seconds(1)},
                            {mac(3), {10, 0, 0, 4}, t0_ + minutes(10)},
                            {mac(4), {10, 0, 0, 5}, t0_}}));
  LeaseKeeper leases = keeper();
  const auto loaded = leases.load(t0_);
  EXPECT_EQ(loaded, (std::vector<Lease>{{mac(3), {10, 0, 0, 4}, t0_ + minutes(10)},
                                        {mac(1), {10, 0, 0, 2}, t0_ + minutes(30)}}));
  EXPECT_NE(log_.str().find("2 lease(s) loaded"), std::string::npos) << log_.str();

  // A loaded lease keeps its expiry when written again.
  AddressPool pool;
  for (const Lease& lease : loaded) ASSERT_TRUE(pool.restore(lease.mac, lease.address));
  // The pool was given only MACs and addresses, so the old expiries have to come from the keeper.
  // Nobody has assigned these leases since the load, so they stay at 30 and 10 minutes instead of
  // moving to 61.
  leases.save(pool, t0_ + minutes(1));
  auto written = on_disk();
  ASSERT_EQ(written.size(), 2u);
  // Mac 1 is written first although it was restored second, so the file's order is neither that of
  // expiry nor that of restoring.
  EXPECT_EQ(written[0].expires, t0_ + minutes(30));
  EXPECT_EQ(written[1].expires, t0_ + minutes(10));
}

TEST_F(LeaseKeeperTest, AFileThatDoesNotParseIsKeptAsideAndTheTableStartsEmpty) {
  write_text(temp_.path() / "leases.json", "{\"version\":1,\"leases\":[{\"mac\":");
  LeaseKeeper leases = keeper();
  EXPECT_TRUE(leases.load(t0_).empty());
  // The suffix is the time passed to load, so the name can be known in advance.
  const std::string aside = "leases.json.bad-20270115T080000Z";  // t0_ in UTC
  EXPECT_EQ(testing::read_text(temp_.path() / aside), "{\"version\":1,\"leases\":[{\"mac\":");
  // The bad file is moved, not copied. The save below then creates a new leases.json and leaves
  // the old bytes where they were put.
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "leases.json"));
  EXPECT_NE(log_.str().find("error"), std::string::npos);
  EXPECT_NE(log_.str().find("does not parse (not JSON); kept aside as"), std::string::npos)
      << log_.str();

  AddressPool pool;
  ASSERT_TRUE(pool.assign(mac(1)));
  leases.save_if_due(pool, t0_);
  EXPECT_EQ(on_disk().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(temp_.path() / aside));
}

}  // namespace
}  // namespace torvane::relay
