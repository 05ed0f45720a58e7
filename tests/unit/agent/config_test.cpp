// The configuration file: defaults, required keys, refusals with the key named.

#include "agent/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace qv::agent {
namespace {

// The required keys and nothing else, so whatever a test sees beyond them is a default. It ends in
// a newline so that further settings can be appended directly.
constexpr std::string_view kTls =
    "server_url = \"https://bans.example.net/\"\n"
    "client_cert = \"/etc/quorvane/host.crt\"\n"
    "client_key = \"/etc/quorvane/host.key\"\n";

TEST(AgentConfig, MinimalFileTakesTheDefaults) {
  auto c = parse_config(kTls, "agent.toml");
  // A refused file has no value to read, so the test stops here and prints the reason.
  ASSERT_TRUE(c) << c.error().text();
  // The trailing slash of the configured address is dropped.
  EXPECT_EQ(c->server_url, "https://bans.example.net");
  EXPECT_EQ(c->state_dir, "/var/lib/quorvane-agent");
  EXPECT_EQ(c->interval, std::chrono::seconds(30));
  EXPECT_EQ(c->report_timeout, std::chrono::seconds(3));
  EXPECT_EQ(c->backend, BackendKind::command);
  // {ips} takes a whole element and lets one command carry many addresses, unlike {ip}, which
  // stands for one.
  EXPECT_EQ(c->ban_command.args(), (std::vector<std::string>{"fail2ban-client", "set", "{jail}", "banip", "{ips}"}));
  EXPECT_EQ(c->unban_command.args(), (std::vector<std::string>{"fail2ban-client", "set", "{jail}", "unbanip", "{ips}"}));
  EXPECT_EQ(c->apply_batch, 500u);
  EXPECT_EQ(c->nftables.table, "quorvane");
  EXPECT_EQ(c->nftables.nft, "nft");
  EXPECT_EQ(c->nftables.verify_interval, std::chrono::minutes(5));
  // Without agent_version in the file, the version is the one built into the program.
  EXPECT_EQ(c->version, built_version());
  EXPECT_FALSE(c->insecure_plain_http_subject);
}

TEST(AgentConfig, ReadsEverySetting) {
  // The top-level keys come before [nftables] because in TOML a key after a table header belongs
  // to that table. The command templates are accepted even though the backend chosen is nftables.
  auto c = parse_config(std::string(kTls) +
                            "ca_file = \"/etc/quorvane/ca.crt\"\n"
                            "state_dir = \"/srv/agent\"\n"
                            "interval = 5\nmax_backoff = 120\nconnect_timeout = 1.5\n"
                            "request_timeout = 20\nreport_timeout = 2\napply_timeout = 60\n"
                            "ban_command = [\"/usr/local/sbin/fleet-ban\", \"{jail}\", \"{ip}\"]\n"
                            "unban_command = [\"/usr/local/sbin/fleet-unban\", \"{ip}\"]\n"
                            "agent_version = \"2.0.7\"\n"
                            "apply_batch = 50\n"
                            "backend = \"nftables\"\n"
                            "[nftables]\n"
                            "nft = \"/usr/sbin/nft\"\ntable = \"fleet_bans\"\n"
                            "rules_file = \"/etc/quorvane/drop.nft\"\nverify_interval = 60\n",
                        "agent.toml");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->ca_file, "/etc/quorvane/ca.crt");
  EXPECT_EQ(c->state_dir, "/srv/agent");
  EXPECT_EQ(c->interval, std::chrono::seconds(5));
  EXPECT_EQ(c->max_backoff, std::chrono::seconds(120));
  // Timeouts may be fractions of a second: 1.5 is kept as 1500 milliseconds.
  EXPECT_EQ(c->connect_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(c->apply_timeout, std::chrono::seconds(60));
  // A template need not use every placeholder: this one has no {jail}, so the sshd passed in
  // appears nowhere in the result.
  EXPECT_EQ(c->unban_command.build("sshd", "192.0.2.7"),
            (std::vector<std::string>{"/usr/local/sbin/fleet-unban", "192.0.2.7"}));
  EXPECT_EQ(c->version, (AgentVersion{2, 0, 7}));
  EXPECT_EQ(c->apply_batch, 50u);
  EXPECT_EQ(c->backend, BackendKind::nftables);
  EXPECT_EQ(c->nftables.nft, "/usr/sbin/nft");
  EXPECT_EQ(c->nftables.table, "fleet_bans");
  EXPECT_EQ(c->nftables.rules_file, "/etc/quorvane/drop.nft");
  EXPECT_EQ(c->nftables.verify_interval, std::chrono::seconds(60));
}

// Each case pairs a text that must be refused with a word the message must contain, so an operator
// can find the faulty key. Cases starting from the required keys add one bad setting, which leaves
// that setting as the only reason to refuse.
TEST(AgentConfig, RefusesWithTheKeyNamed) {
  struct Case {
    std::string text;
    std::string_view mentions;
  };
  // A std::string, because the literals below are joined with + and a string_view has no such
  // operator here.
  const std::string tls(kTls);
  // The misspelt intervall must be named itself, so a message mentioning only the real key
  // interval does not pass. The case with doubled backslashes hands TOML the escapes \r\n, which
  // decode to a line break that would start a second header. The unclosed array is a syntax error
  // with no key to name, so the file name is expected instead.
  const Case cases[] = {
      {"client_cert = \"/c\"\nclient_key = \"/k\"\n", "server_url"},
      {tls + "intervall = 5\n", "intervall"},
      {tls + "interval = 0\n", "interval"},
      {tls + "interval = \"30s\"\n", "interval"},
      {tls + "report_timeout = 120\n", "report_timeout"},
      {tls + "state_dir = \"relative/dir\"\n", "state_dir"},
      {tls + "ban_command = \"fail2ban-client set {jail} banip {ip}\"\n", "ban_command"},
      {tls + "ban_command = [\"{ip}\"]\n", "ban_command"},
      {tls + "unban_command = [\"x\", \"{address}\"]\n", "unban_command"},
      {tls + "agent_version = \"1.2\"\n", "agent_version"},
      {"server_url = \"https://bans.example.net\"\n", "client_key"},
      {"server_url = \"ftp://bans.example.net\"\n", "server_url"},
      {"server_url = \"http://bans.example.net\"\nclient_cert = \"/c\"\nclient_key = \"/k\"\n", "server_url"},
      // The test mode that sends the proxy's headers itself works only against loopback.
      {"server_url = \"http://bans.example.net\"\ninsecure_plain_http_subject = \"CN=a\"\n", "insecure_plain_http_subject"},
      {tls + "insecure_plain_http_subject = \"CN=a\"\n", "insecure_plain_http_subject"},
      {"server_url = \"http://127.0.0.1:8000\"\ninsecure_plain_http_subject = \"CN=a\\r\\nX-Evil: 1\"\n",
       "insecure_plain_http_subject"},
      {tls + "interval = [\n", "agent.toml:"},
      {tls + "backend = \"iptables\"\n", "backend"},
      {tls + "apply_batch = 0\n", "apply_batch"},
      {tls + "ban_command = [\"x\", \"--ips={ips}\"]\n", "ban_command"},
      {tls + "ban_command = [\"x\", \"{ips}\", \"{ip}\"]\n", "ban_command"},
      {tls + "nftables = 1\n", "nftables"},
      {tls + "[nftables]\ntabel = \"x\"\n", "tabel"},
      // The table name goes into nft's scripts: an identifier, nothing that could end a statement.
      {tls + "[nftables]\ntable = \"x; flush ruleset\"\n", "table"},
      {tls + "[nftables]\nrules_file = \"drop.nft\"\n", "rules_file"},
  };
  for (const Case& c : cases) {
    // The second argument is only a name for messages; no file is opened, and the syntax error
    // case looks for it.
    auto r = parse_config(c.text, "agent.toml");
    // Fatal, because an accepted text has no error for the next line to read.
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text().find(c.mentions), std::string::npos) << r.error().text();
  }
  // The counterpart of the refusals above: over plain HTTP to loopback the subject is accepted,
  // and no client certificate or key is needed.
  auto plain = parse_config("server_url = \"http://127.0.0.1:8000\"\ninsecure_plain_http_subject = \"CN=host-a\"\n", "t");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain->insecure_plain_http_subject, "CN=host-a");
}

// The example shipped for operators stays a valid file that says what the defaults are.
TEST(AgentConfig, ShippedExampleIsValid) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  // Building a path from a null pointer is undefined, so the test must stop here when the variable
  // is missing.
  ASSERT_NE(src, nullptr);
  auto example = load_config(std::filesystem::path(src) / "agent/quorvane-agent.toml.example");
  ASSERT_TRUE(example) << example.error().text();
  // The expected values come from parsing the minimal text, not from constants repeated here. A
  // default changed in the code therefore fails this test if the example still sets the old value.
  auto defaults = parse_config(kTls, "agent.toml");
  EXPECT_EQ(example->interval, defaults->interval);
  EXPECT_EQ(example->max_backoff, defaults->max_backoff);
  EXPECT_EQ(example->report_timeout, defaults->report_timeout);
  EXPECT_EQ(example->apply_timeout, defaults->apply_timeout);
  EXPECT_EQ(example->state_dir, defaults->state_dir);
  EXPECT_EQ(example->ban_command.args(), defaults->ban_command.args());
  EXPECT_EQ(example->unban_command.args(), defaults->unban_command.args());
  EXPECT_EQ(example->apply_batch, defaults->apply_batch);
  EXPECT_EQ(example->backend, defaults->backend);
  // Only the settings listed here are compared, so a new default needs a line of its own to be
  // held against the example.
  EXPECT_EQ(example->nftables.table, defaults->nftables.table);
}

}  // namespace
}  // namespace qv::agent
