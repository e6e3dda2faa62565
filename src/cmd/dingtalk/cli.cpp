#include "cmd/dingtalk/cli.h"
#include "cmd/dingtalk/commands.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "service/core/context.h"
#include "service/logger/logger.h"
#include "service/metrics/check.h"

namespace cmd {

namespace logger = service::logger;

namespace {

// Go-style spellings of the options ("-conf", "--c", "-help", "-version")
// mean the same as the usual ones.
std::vector<std::string> NormalizeArgs(int argc, char** argv) {
  std::vector<std::string> args;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!options_done) {
      if (a == "--") {
        options_done = true;
      } else {
        std::string name = a, value;
        auto eq = a.find('=');
        if (eq != std::string::npos) name = a.substr(0, eq), value = a.substr(eq);
        if (name == "-conf" || name == "--c") a = "--conf" + value;
        else if (a == "-help" || a == "--h") a = "--help";
        else if (a == "-version" || a == "--v") a = "--version";
      }
    }
    args.push_back(std::move(a));
  }
  return args;
}

}  // namespace

int Main(int argc, char** argv, app::StartupStage stage) {
  logger::SetVersion(app::VERSION);
  service::Context root = logger::NewTagContext(service::Context::Background(), "__main__");

  CLI::App cli{"钉钉服务", "dingtalk"};
  std::string conf;
  std::vector<std::string> positionals;  // accepted and ignored
  auto* conf_opt = cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)");
  conf_opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.add_option("args", positionals)->group("");
  cli.set_version_flag("-v,--version", std::string("dingtalk version ") + app::VERSION);

  // `dingtalk health [URL]`: asks a running service over its health
  // endpoint, for supervisors and container checks that have no curl.
  auto* health = cli.add_subcommand("health", "检查运行中的服务: GET URL, 200 时退出码为 0, 否则为 1");
  std::string health_url = service::metrics::kDefaultCheckURL;
  int health_timeout = 5;
  health->add_option("url", health_url, "健康检查地址")->capture_default_str();
  health->add_option("-t,--timeout", health_timeout, "超时(秒)")->capture_default_str()->check(CLI::Range(1, 3600));
  health->fallthrough();

  RenderOptions render_options;
  auto* render = AddRenderCommand(cli, render_options);
  DoctorOptions doctor_options;
  auto* doctor = AddDoctorCommand(cli, doctor_options);

  std::vector<std::string> args = NormalizeArgs(argc, argv);
  std::reverse(args.begin(), args.end());  // CLI11 takes the arguments in reverse order
  try {
    cli.parse(args);
  } catch (const CLI::CallForHelp& e) {
    return cli.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return cli.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "Incorrect Usage. " << e.what() << "\n\n" << cli.help() << std::flush;
    logger::WithContext(root).Errorf("{}", e.what());
    return 1;
  }

  if (health->parsed()) {
    auto r = service::metrics::CheckURL(service::Context::Background(), health_url,
                                        std::chrono::seconds(health_timeout));
    (r.ok ? std::cout : std::cerr) << r.line << std::endl;
    return r.ok ? 0 : 1;
  }

  if (render->parsed()) return RunRender(render_options);
  if (doctor->parsed()) return RunDoctor(doctor_options);

  // The parser's own "help" command.
  if (!positionals.empty() && (positionals[0] == "help" || positionals[0] == "h")) {
    std::cout << cli.help() << std::flush;
    return 0;
  }
  if (conf_opt->count() == 0) {
    std::cerr << cli.help() << std::flush;
    logger::WithContext(root).Errorf("Required flag \"{}\" not set", "conf");
    return 1;
  }

  auto err = app::Run(root, {app::SetConfigFile(conf), app::SetVersion(app::VERSION), app::SetStartupStage(stage)});
  // Run returns only when start-up failed. The process ends at once: threads
  // that libraries may still run never meet destroyed statics.
  logger::WithContext(root).Errorf("{}", err.Text());
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace cmd
