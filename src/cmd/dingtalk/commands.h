// The sub-commands of the dingtalk program beside the service itself:
// `render` (preview a task) and `doctor` (check an installation). Each adds
// its options to the parser and runs after parsing; both return the process
// exit status.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace cmd {

struct RenderOptions {
  std::string header;     // file or "-"
  std::string variables;  // file or "-"; empty: the job's (or none)
  std::optional<std::string> project;  // set by --project, the empty text included
  std::string conf;
  bool offline = false;
  std::string records;  // file; offline only
  bool html = false;
  bool json = false;
};

CLI::App* AddRenderCommand(CLI::App& cli, RenderOptions& o);
int RunRender(const RenderOptions& o);

struct DoctorOptions {
  std::string conf;
  std::string project;
  int timeout = 10;  // seconds per check
};

CLI::App* AddDoctorCommand(CLI::App& cli, DoctorOptions& o);
int RunDoctor(const DoctorOptions& o);

}  // namespace cmd
