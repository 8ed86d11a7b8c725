#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace inflight::proxy {

/// One key of a config file, its value spelled as on the command line: a string as it is, an
/// integer in decimal, a boolean `true` or `false`, an array as one value per element.
struct FileEntry {
    enum class Type { string, integer, boolean, array };
    std::string key;
    Type type = Type::string;
    std::vector<std::string> values;
    std::size_t line = 0;
};

/// What is wrong with a config file, and on which line (1 for the file as a whole).
struct FileError {
    std::size_t line = 1;
    std::string message;
};

/// The top-level keys of the TOML text `text`, in the order of their lines. Tables, floats,
/// dates and arrays of anything but strings and integers are errors: no option takes them.
/// `name` is the file's name in toml++'s own messages.
std::variant<std::vector<FileEntry>, FileError> read_config_text(std::string_view text,
                                                                 std::string_view name);

}  // namespace inflight::proxy
