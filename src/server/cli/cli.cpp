/*
 * Turns the process arguments into one exit status, by running a callback of `Dispatch` or by
 * printing help or an error. Before CLI11 sees anything, a scan by hand finds the first plain
 * word, which decides whether the whole line is parsed or only the options ahead of an unknown
 * word. Help that was asked for gives 0, an unknown first word 1, and a usage error 2; otherwise
 * the callback's own status is returned.
 */
#include "server/cli/cli.hpp"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

namespace qv::server {
namespace {

// The app writes parsed values straight into `config` and `help_topic` and owns the three
// subcommands pointed to here. A definition therefore stays at one heap address for as long as its
// app is used.
struct Definition {
  std::unique_ptr<CLI::App> app;
  std::string config = default_config_path;
  CLI::App* serve = nullptr;
  CLI::App* expired_cron = nullptr;
  CLI::App* help = nullptr;
  std::string help_topic;
};

std::unique_ptr<Definition> make_definition(const std::string& program) {
  auto d = std::make_unique<Definition>();
  d->app = std::make_unique<CLI::App>("", program);
  auto& app = *d->app;
  // Options copy these defaults when they are added, so this has to come before `add_option`; a
  // repeated `-c` is then a parse error.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("-c,--config", d->config)
      ->type_name("<config>")
      ->default_str(default_config_path)
      ->expected(1)
      ->allow_extra_args(false);
  app.require_subcommand(1);
  d->serve = app.add_subcommand("serve", "starts http server");
  d->expired_cron = app.add_subcommand("expired-cron", "Unbans expired bans");
  d->help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  d->help->add_option("subcommand", d->help_topic)->type_name("<subcommand>");
  return d;
}

std::string base_name(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keep in step with the names added in `make_definition`: a subcommand missing here would be taken
// as external and never dispatched.
bool is_subcommand(const std::string& word) {
  return word == "serve" || word == "expired-cron" || word == "help";
}

// Index of the first word that is neither an option nor an option's value; args.size() if none.
size_t first_word(const std::vector<std::string>& args) {
  // Starts past the program name: for {"prog", "-c", "x.toml", "serve"} the value at 2 is skipped
  // and the result is 3.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return i + 1 < args.size() ? i + 1 : args.size();
    if (a == "-c" || a == "--config") {
      ++i;  // its value
      continue;
    }
    // `--config=x.toml` lands here too: it carries its value in the same word, so nothing more is
    // skipped.
    if (!a.empty() && a[0] == '-') continue;
    return i;
  }
  return args.size();
}

int parse_error(const CLI::App& app, const CLI::ParseError& e) {
  std::cerr << app.get_display_name() << ": " << e.what() << "\n";
  std::cerr << "Run with --help for more information.\n";
  return 2;
}

}  // namespace

int run_command_line(const std::vector<std::string>& args, const Dispatch& dispatch) {
  const std::string program = args.empty() ? std::string("quorvane-server") : base_name(args[0]);
  auto d = make_definition(program);

  if (args.size() <= 1) {
    std::cerr << d->app->help();
    return 2;
  }

  // A first word that names no subcommand is an external subcommand: the options before it
  // must still parse, then the full help of a fresh definition goes to standard output.
  size_t word = first_word(args);
  bool external = word < args.size() && !is_subcommand(args[word]);
  std::vector<std::string> to_parse(args.begin() + 1, external ? args.begin() + static_cast<long>(word) : args.end());
  // The unknown word was cut off above, so the default demand for one subcommand would fail on the
  // options alone.
  if (external) d->app->require_subcommand(0);

  // CLI11 takes its arguments last-first.
  std::vector<std::string> reversed(to_parse.rbegin(), to_parse.rend());
  // Both help requests derive from `ParseError`, so their handlers must stand before the general
  // one, or help would end with status 2.
  try {
    d->app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << d->app->help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << d->app->help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    return parse_error(*d->app, e);
  }

  if (external) {
    auto fresh = make_definition("quorvane-server");
    std::cout << fresh->app->help();
    return 1;
  }
  if (d->help->parsed()) {
    // Help of a fresh definition: after parsing, CLI11 would describe the `help` subcommand.
    auto fresh = make_definition(program);
    if (d->help_topic.empty()) {
      std::cout << fresh->app->help();
      return 0;
    }
    if (is_subcommand(d->help_topic)) {
      std::cout << fresh->app->get_subcommand(d->help_topic)->help(program);
      return 0;
    }
    std::cerr << program << ": unrecognized subcommand '" << d->help_topic << "'\n";
    return 2;
  }
  if (d->expired_cron->parsed()) return dispatch.expired_cron(d->config);
  if (d->serve->parsed()) return dispatch.serve();
  std::cerr << program << ": A subcommand is required\n";
  return 2;
}

}  // namespace qv::server
