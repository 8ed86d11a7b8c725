#pragma once

#include "config/settings.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inflight::proxy {

/// What the command line asks for: run or check with settings, print help or version, or an
/// error in the options or the config file.
struct Command {
    enum class Kind {
        run,      // serve with `settings`
        check,    // `--check-config`: the settings are valid, exit 0
        help,     // print the usage, exit 0
        version,  // print the version, exit 0
        error,    // print `error` and where to find the usage, exit 2
    };
    Kind kind = Kind::run;
    Settings settings;
    std::string config_file;  // `--config`'s, empty without one
    std::string error;
};

/// Reads the whole file at `path`; nothing, with the reason in `why`, when it cannot.
using ReadFile =
    std::function<std::optional<std::string>(const std::string& path, std::string& why)>;

/// Reads a file from the file system.
std::optional<std::string> read_whole_file(const std::string& path, std::string& why);

/// Parses `--name value` and `--name=value`, the flags (`--no-access-log`, `--preserve-host`,
/// `--check-config`, `--help`, `--version`) and, with `--config FILE`, the TOML file that
/// `read` returns for FILE. Every option has a key in the file, its name without the dashes;
/// an option given on the command line replaces the file's value (a repeatable one, the file's
/// whole list). An option that is not repeatable may be given once in each; an unknown key is
/// an error, which names the file's line. Parsing again with the same arguments is how a
/// reload reads the file anew.
Command parse_command_line(const std::vector<std::string>& args,
                           const ReadFile& read = read_whole_file);

/// `host:port`, `[v6]:port`, or `:port` for `default_host`; nothing for anything else.
std::optional<Endpoint> parse_endpoint(std::string_view text, std::string_view default_host);

std::string usage();

}  // namespace inflight::proxy
