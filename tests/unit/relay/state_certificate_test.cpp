/*
 * Runs certificate_from_state against a real folder: a test leaves PEM files there, or none,
 * loads, and compares the returned certificate and its origin text with the files and the captured
 * log. The loader gets the real clock, so age is made by backdating not_before and not by moving
 * time. The outcomes told apart are a pair that is made, kept or renewed, and unusable files that
 * are moved aside before a new pair is made.
 */
#include "relay/state_certificate.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <sstream>

#include "temp_folder.hpp"

namespace torvane::relay {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;
using transport::tls::CertificateOptions;
using transport::tls::ServerCertificate;

class StateCertificateTest : public ::testing::Test {
 protected:
  StateCertificateTest()
      : logger_("torvane::relay", std::make_shared<spdlog::sinks::ostream_sink_st>(log_)),
        dir_(open_dir(temp_.path())) {}

  static StateDir open_dir(const std::filesystem::path& path) {
    auto opened = StateDir::open(path);
    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns one.
    EXPECT_TRUE(opened.ok());
    return std::move(opened.value());
  }

  // A certificate made `age` ago, as an earlier run would have left it.
  ServerCertificate plant(hours age) {
    CertificateOptions options;
    // Only the start of validity is moved back; the other options keep their defaults.
    options.not_before = system_clock::now() - age;
    auto made = ServerCertificate::generate(options);
    EXPECT_TRUE(made.ok());
    write_text(temp_.path() / "cert.pem", made->certificate_pem());
    write_text(temp_.path() / "key.pem", made->private_key_pem());
    return std::move(made.value());
  }

  Result<StoredCertificate> load() {
    return certificate_from_state(dir_, logger_, system_clock::now());
  }

  // Members are built in this order, which the constructor relies on: the folder must exist before
  // dir_ opens it, and log_ must exist before the sink that keeps a reference to it.
  TempFolder temp_;
  std::ostringstream log_;
  spdlog::logger logger_;
  StateDir dir_;
};

TEST_F(StateCertificateTest, FirstStartMakesOneAndLaterStartsKeepIt) {
  auto first = load();
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(first->origin, "made in " + temp_.path().string());
  EXPECT_EQ(read_text(temp_.path() / "cert.pem"), first->certificate.certificate_pem());
  EXPECT_EQ(read_text(temp_.path() / "key.pem"), first->certificate.private_key_pem());
  struct stat info {};
  ASSERT_EQ(::stat((temp_.path() / "key.pem").c_str(), &info), 0);
  // The mask drops the file type bits, so only the permissions are compared: the key may be read
  // and written by its owner and by nobody else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Short enough for pinning.
  EXPECT_LE(first->certificate.not_after() - first->certificate.not_before(), hours(24 * 14));

  // The files of the first load are still in place. An equal fingerprint shows that the same
  // certificate came back, not merely another valid one.
  auto second = load();
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_EQ(second->origin, "kept in " + temp_.path().string());
  EXPECT_EQ(second->certificate.leaf_sha256(), first->certificate.leaf_sha256());
}

TEST_F(StateCertificateTest, KeepsOneYoungerThanTenDaysAndRenewsAnOlderOne) {
  // This is 239 hours, one hour short of ten days, and the older one below is 241. The hour on
  // either side keeps the running time of the test from changing the outcome.
  const auto young = plant(hours(24 * 10 - 1));
  auto kept = load();
  ASSERT_TRUE(kept.ok()) << kept.error().text;
  EXPECT_EQ(kept->certificate.leaf_sha256(), young.leaf_sha256());

  // Planting again overwrites both files, so the next load sees only the older pair.
  const auto old = plant(hours(24 * 10 + 1));
  auto renewed = load();
  ASSERT_TRUE(renewed.ok()) << renewed.error().text;
  EXPECT_EQ(renewed->origin, "renewed in " + temp_.path().string());
  EXPECT_NE(renewed->certificate.leaf_sha256(), old.leaf_sha256());
  EXPECT_EQ(read_text(temp_.path() / "cert.pem"), renewed->certificate.certificate_pem());
  EXPECT_NE(
      log_.str().find("certificate renewed: new sha-256 " + renewed->certificate.leaf_sha256_hex()),
      std::string::npos)
      << log_.str();
  // A new fingerprint alone would not show a fresh lifetime, so more than twelve days must still
  // be left.
  EXPECT_GT(renewed->certificate.not_after(), system_clock::now() + hours(24 * 12));
}

TEST_F(StateCertificateTest, AnExpiredOneIsRenewed) {
  const auto expired = plant(hours(24 * 20));
  // An expired certificate must lead to a successful load with a new one, not to an error.
  auto renewed = load();
  ASSERT_TRUE(renewed.ok()) << renewed.error().text;
  EXPECT_NE(renewed->certificate.leaf_sha256(), expired.leaf_sha256());
  EXPECT_GT(renewed->certificate.not_after(), system_clock::now());
}

TEST_F(StateCertificateTest, ABrokenPairIsKeptAsideAndReplaced) {
  // Building the second case also writes a pair into the folder, but the loop clears it; only the
  // PEM texts are used. The key comes from a separate generate call, so it cannot match the
  // certificate.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"not a certificate", "not a key"},
      // A key beside the certificate it does not belong to: a crash between the two writes.
      {plant(hours(1)).certificate_pem(), ServerCertificate::generate()->private_key_pem()},
  };
  for (const auto& [certificate, key] : cases) {
    // Emptying the folder keeps the files set aside in one case out of the count of the next. It
    // comes back at the same path because dir_, opened earlier, is reused.
    std::filesystem::remove_all(temp_.path());
    std::filesystem::create_directories(temp_.path());
    write_text(temp_.path() / "cert.pem", certificate);
    write_text(temp_.path() / "key.pem", key);
    auto made = load();
    ASSERT_TRUE(made.ok()) << made.error().text;
    EXPECT_EQ(made->origin, "made in " + temp_.path().string());
    std::size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(temp_.path())) {
      if (entry.path().filename().string().find(".bad-") != std::string::npos) ++aside;
    }
    // Both files are set aside, even in the second case, where each one is well formed and only
    // the pairing is wrong.
    EXPECT_EQ(aside, 2u);
    EXPECT_EQ(read_text(temp_.path() / "cert.pem"), made->certificate.certificate_pem());
  }
  // The log gathers the output of both cases, so it is searched once after the loop.
  EXPECT_NE(log_.str().find("does not load"), std::string::npos) << log_.str();
}

TEST_F(StateCertificateTest, AKeyWithoutItsCertificateIsKeptAsideAndReplaced) {
  // The folder starts empty, so the key is the only file that the load finds.
  write_text(temp_.path() / "key.pem", ServerCertificate::generate()->private_key_pem());
  auto made = load();
  ASSERT_TRUE(made.ok()) << made.error().text;
  EXPECT_EQ(read_text(temp_.path() / "key.pem"), made->certificate.private_key_pem());
  EXPECT_NE(log_.str().find("has no partner"), std::string::npos) << log_.str();
}

}  // namespace
}  // namespace torvane::relay
