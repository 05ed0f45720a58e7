// The shipped example configuration, deploy/App.toml, read by the service's own code:
// `serve` accepts every key in it with the values its comments claim, and the sweep
// finds the same database URL as the service.

#include "config/config.hpp"
#include "config/sweep_url.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using qv::config::Environment;
using qv::config::Figment;

namespace {

// An absolute path: a relative APP_CONFIG would be searched for from `nowhere`.
std::string example_path() {
  const char* src = std::getenv("QV_SOURCE_DIR");
  fs::path top = src != nullptr ? fs::path(src) : fs::path(__FILE__).parent_path() / ".." / ".." / "..";
  return fs::absolute(top / "deploy" / "App.toml").lexically_normal().string();
}

// A directory without an App.toml above it, so that only APP_CONFIG names a file.
const fs::path nowhere = "/";

qv::config::ServerConfig server_from(const Environment& env) {
  auto figment = Figment::collect(env, nowhere);
  EXPECT_TRUE(figment) << figment.error().text();
  auto server = qv::config::read_server(*figment);
  EXPECT_TRUE(server) << server.error().text();
  return *server;
}

TEST(DeployAppToml, ServerKeysAreTheBuiltInDefaultsButForColours) {
  auto shipped = server_from({{"APP_CONFIG", example_path()}});
  auto defaults = server_from({{"APP_CONFIG", ""}});

  EXPECT_EQ(shipped.address, defaults.address);
  EXPECT_EQ(shipped.port, defaults.port);
  EXPECT_EQ(shipped.workers, defaults.workers);
  EXPECT_EQ(shipped.max_blocking, defaults.max_blocking);
  EXPECT_EQ(shipped.ident, defaults.ident);
  EXPECT_EQ(shipped.ip_header, defaults.ip_header);
  EXPECT_EQ(shipped.limits.sizes, defaults.limits.sizes);
  EXPECT_EQ(shipped.limits.json(), 1u << 20);
  EXPECT_EQ(shipped.temp_dir, defaults.temp_dir);
  EXPECT_EQ(shipped.keep_alive, defaults.keep_alive);
  EXPECT_EQ(shipped.shutdown.ctrlc, defaults.shutdown.ctrlc);
  EXPECT_EQ(shipped.shutdown.signals, defaults.shutdown.signals);
  EXPECT_EQ(shipped.shutdown.grace, defaults.shutdown.grace);
  EXPECT_EQ(shipped.shutdown.mercy, defaults.shutdown.mercy);
  EXPECT_EQ(shipped.shutdown.force, defaults.shutdown.force);
  EXPECT_EQ(shipped.log_level, defaults.log_level);
  EXPECT_EQ(shipped.trusted_proxies, defaults.trusted_proxies);
  EXPECT_EQ(shipped.changes.max_wait, defaults.changes.max_wait);
  EXPECT_EQ(shipped.changes.gather_ms, defaults.changes.gather_ms);
  EXPECT_EQ(shipped.changes.return_ms, defaults.changes.return_ms);
  EXPECT_EQ(shipped.admin, defaults.admin);
  EXPECT_EQ(shipped.fleet_metrics_interval, defaults.fleet_metrics_interval);
  // The one deliberate change: no colour sequences in the journal.
  EXPECT_FALSE(shipped.cli_colors);
  EXPECT_TRUE(defaults.cli_colors);
}

TEST(DeployAppToml, TemplateUnitPortOverridesTheFile) {
  // As the template unit sets them for quorvane-server@8002.
  auto copy = server_from(
      {{"APP_CONFIG", example_path()}, {"APP_PORT", "8002"}, {"APP_ADMIN_ADDRESS", "127.0.0.1:18002"}});
  EXPECT_EQ(copy.port, 8002);
  ASSERT_TRUE(copy.admin);
  EXPECT_EQ(*copy.admin, (qv::config::ListenAddress{"127.0.0.1", 18002}));
}

TEST(DeployAppToml, ServiceAndSweepUseTheSameDatabase) {
  auto figment = Figment::collect({{"APP_CONFIG", example_path()}}, nowhere);
  ASSERT_TRUE(figment) << figment.error().text();
  auto pool = qv::config::read_pool(*figment, 2);
  ASSERT_TRUE(pool) << pool.error().text();
  EXPECT_EQ(pool->url, "postgresql:///quorvane?host=/run/postgresql");
  EXPECT_EQ(pool->min_connections, 0u);
  EXPECT_EQ(pool->max_connections, 8u);
  EXPECT_EQ(pool->connect_timeout, 5u);
  EXPECT_FALSE(pool->idle_timeout);

  auto swept = qv::config::read_sweep_url(example_path());
  ASSERT_TRUE(swept) << swept.error().text();
  EXPECT_EQ(*swept, pool->url);
}

}  // namespace
