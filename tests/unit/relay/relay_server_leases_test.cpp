// The glue and the lease keeper together: leases restored before any session, kept in the
// folder at each tick once they change.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "relay/relay_server.hpp"
#include "relay_harness.hpp"
#include "temp_folder.hpp"

namespace torvane::relay {
namespace {

using namespace std::chrono_literals;

const MacAddress kMacA{0x52, 0x54, 0x00, 0x0a, 0xff, 0x01};
const MacAddress kMacB{0x52, 0x54, 0x00, 0x0b, 0x00, 0x02};

// Members are built in the order declared, and the order matters: logger_ writes to log_, keeper_
// opens the folder at temp_'s path, and both glue_ and keeper_ take logger_. Destruction runs
// backwards, so temp_ outlives the keeper.
class RelayServerLeasesTest : public ::testing::Test {
 protected:
  RelayServerLeasesTest()
      : logger_("torvane::relay", std::make_shared<spdlog::sinks::ostream_sink_st>(log_)),
        glue_({}, logger_, [this] { return now_; }),
        keeper_(open_dir(), logger_) {}

  StateDir open_dir() {
    auto opened = StateDir::open(temp_.path());
    EXPECT_TRUE(opened.ok());
    return std::move(opened.value());
  }
  std::string on_disk() const { return testing::read_text(temp_.path() / "leases.json"); }

  testing::TempFolder temp_;
  Clock::time_point now_ = Clock::time_point{} + 1000h;
  std::ostringstream log_;
  spdlog::logger logger_;
  RelayServer glue_;
  LeaseKeeper keeper_;
};

TEST_F(RelayServerLeasesTest, RestoredLeasesAreHonouredAndChangesSavedAtTheNextTick) {
  // Leases expire by wall-clock time, not by the fake now_ the glue reads.
  const auto later = WallClock::now() + 30min;
  glue_.restore_leases({{kMacA, {10, 0, 0, 7}, later}, {kMacB, {10, 0, 0, 7}, later}});
  EXPECT_NE(log_.str().find("lease 52:54:00:0b:00:02 -> 10.0.0.7 not restored"), std::string::npos)
      << log_.str();
  glue_.keep_leases(&keeper_);

  glue_.on_session_open(1, {asio::ip::make_address("127.0.0.1"), 5000});
  glue_.on_session_datagram(1, testing::register_datagram(kMacB));
  glue_.on_session_open(2, {asio::ip::make_address("127.0.0.1"), 5001});
  glue_.on_session_datagram(2, testing::register_datagram(kMacA));
  EXPECT_EQ(glue_.relay().address_of(1), (Ipv4Address{10, 0, 0, 2}));
  EXPECT_EQ(glue_.relay().address_of(2), (Ipv4Address{10, 0, 0, 7}));
  EXPECT_EQ(keeper_.saves(), 0u) << "nothing is written between ticks";

  glue_.tick();
  EXPECT_EQ(keeper_.saves(), 1u);
  EXPECT_NE(on_disk().find(R"("mac":"52:54:00:0a:ff:01","address":"10.0.0.7")"), std::string::npos)
      << on_disk();
  EXPECT_NE(on_disk().find(R"("mac":"52:54:00:0b:00:02","address":"10.0.0.2")"), std::string::npos)
      << on_disk();
  // No lease changed since the last tick, so the count stays at one.
  glue_.tick();
  EXPECT_EQ(keeper_.saves(), 1u);

  // Detached before the session closes, so the tick after it has no keeper to save to.
  glue_.keep_leases(nullptr);
  glue_.on_session_closed(1, Error{"gone"});
  glue_.tick();
  EXPECT_EQ(keeper_.saves(), 1u) << "a detached keeper writes nothing";
}

}  // namespace
}  // namespace torvane::relay
