/*
 * Turns TOML text into a flat list of entries whose values are spelled as the command line spells
 * them, so one set of setters can serve both sources. The parse comes first, then each top-level
 * key is checked and spelled, and last the list is put in line order. The first problem met ends
 * the reading with its line and a message, and no partial list is returned.
 */
#include "config/config_file.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <string>

namespace inflight::proxy {
namespace {

std::size_t line_of(const toml::node& node) {
    return std::max<std::size_t>(1, node.source().begin.line);
}

// The node's value as the command line spells it; nothing for a type no option takes.
bool spell(const toml::node& node, std::string& out) {
    if (auto s = node.as_string()) {
        out = s->get();
        return true;
    }
    if (auto i = node.as_integer()) {
        out = std::to_string(i->get());
        return true;
    }
    if (auto b = node.as_boolean()) {
        out = b->get() ? "true" : "false";
        return true;
    }
    return false;
}

}  // namespace

std::variant<std::vector<FileEntry>, FileError> read_config_text(std::string_view text,
                                                                 std::string_view name) {
    toml::table table;
    try {
        table = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        return FileError{std::max<std::size_t>(1, e.source().begin.line),
                         std::string(e.description())};
    }
    std::vector<FileEntry> entries;
    // The table iterates by key name, not in the order of the text, hence the sort at the end.
    for (auto&& [key, node] : table) {
        FileEntry entry;
        entry.key = std::string(key.str());
        entry.line = line_of(node);
        if (node.is_table())
            return FileError{entry.line, "'" + entry.key +
                                             "' is a table: the options are "
                                             "top-level keys"};
        if (auto array = node.as_array()) {
            entry.type = FileEntry::Type::array;
            for (const auto& element : *array) {
                std::string value;
                // The boolean test is needed because `spell` accepts booleans, which an array may
                // not hold: `["a", 7]` gives "a" and "7", `[true]` is refused.
                if (element.is_boolean() || !spell(element, value))
                    return FileError{line_of(element),
                                     "'" + entry.key + "' holds strings or whole numbers"};
                entry.values.push_back(std::move(value));
            }
        } else {
            std::string value;
            if (!spell(node, value))
                return FileError{entry.line,
                                 "'" + entry.key + "' is a string, a whole number or a boolean"};
            entry.type = node.is_string()    ? FileEntry::Type::string
                         : node.is_integer() ? FileEntry::Type::integer
                                             : FileEntry::Type::boolean;
            entry.values.push_back(std::move(value));
        }
        entries.push_back(std::move(entry));
    }
    // In the file's order, so that of two keys that set one thing the later wins, as on the
    // command line.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const FileEntry& a, const FileEntry& b) { return a.line < b.line; });
    return entries;
}

}  // namespace inflight::proxy
