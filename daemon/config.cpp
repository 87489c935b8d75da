// The configuration file, its defaults, and the keyboard and seat-backend
// variables that both the greeter and user sessions get.
//
// The TOML document is mapped onto Config by hand rather than through a
// generic binder so that every mismatch can name the key and the place in
// the file where the offending value sits: an administrator who mistypes
// `vt = "7"` gets the line and column, not just "bad type".
#include "config.hpp"

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/toml.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The shape of a value as error texts name it.
std::string describe(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string: return "string " + ::quoted(*node.value<std::string>());
    case toml::node_type::integer: return fmt::format("integer `{}`", *node.value<std::int64_t>());
    case toml::node_type::floating_point:
        return fmt::format("floating point `{}`", *node.value<double>());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", *node.value<bool>());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::none: break;
    }
    return "value";
}

// The reader's own texts may quote the raw input that follows an error
// (a line end included); an error is one line, so those characters are
// escaped.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += ch;
        }
    }
    return out;
}

// Maps one document onto Config, remembering the source for error texts.
class Reader {
public:
    explicit Reader(std::string_view source) : source_(source) {}

    [[nodiscard]] std::unexpected<Error> error_at(const toml::source_region& where,
                                                  std::string_view what) const {
        const std::string place =
            source_.empty() ? fmt::format("line {}, column {}", where.begin.line, where.begin.column)
                            : fmt::format("line {}, column {} of {}", where.begin.line,
                                          where.begin.column, one_line(source_));
        return fail(fmt::format("TOML parse error at {}: {}", place, what));
    }

    [[nodiscard]] std::unexpected<Error> mismatch(const toml::node& node, std::string_view expected,
                                                  std::string_view key) const {
        return error_at(node.source(),
                        fmt::format("invalid type: {}, expected {} for key `{}`", describe(node),
                                    expected, key));
    }

    // A table of the document, or null when it is absent.
    [[nodiscard]] Result<const toml::table*> table(const toml::table& root,
                                                   std::string_view name) const {
        const toml::node* node = root.get(name);
        if (!node) return nullptr;
        if (const auto* t = node->as_table()) return t;
        return mismatch(*node, "a table", name);
    }

    [[nodiscard]] Status string(const toml::table* t, std::string_view table, std::string_view name,
                                std::optional<std::string>& out) const {
        const toml::node* node = t ? t->get(name) : nullptr;
        if (!node) return {};
        if (const auto* s = node->as_string()) {
            out = s->get();
            return {};
        }
        return mismatch(*node, "a string", key(table, name));
    }

    [[nodiscard]] Status boolean(const toml::table* t, std::string_view table,
                                 std::string_view name, bool& out) const {
        const toml::node* node = t ? t->get(name) : nullptr;
        if (!node) return {};
        if (const auto* b = node->as_boolean()) {
            out = b->get();
            return {};
        }
        return mismatch(*node, "a boolean", key(table, name));
    }

    [[nodiscard]] Status u32(const toml::table* t, std::string_view table, std::string_view name,
                             std::uint32_t& out) const {
        const toml::node* node = t ? t->get(name) : nullptr;
        if (!node) return {};
        const auto* i = node->as_integer();
        if (!i) return mismatch(*node, "u32", key(table, name));
        const std::int64_t v = i->get();
        if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
            return error_at(node->source(),
                            fmt::format("invalid value: integer `{}`, expected u32 for key `{}`", v,
                                        key(table, name)));
        out = static_cast<std::uint32_t>(v);
        return {};
    }

    [[nodiscard]] Status strings(const toml::table* t, std::string_view table,
                                 std::string_view name,
                                 std::optional<std::vector<std::string>>& out) const {
        const toml::node* node = t ? t->get(name) : nullptr;
        if (!node) return {};
        const auto* array = node->as_array();
        if (!array) return mismatch(*node, "a sequence", key(table, name));
        std::vector<std::string> items;
        items.reserve(array->size());
        for (std::size_t i = 0; i < array->size(); ++i) {
            const toml::node& element = *array->get(i);
            const auto* s = element.as_string();
            if (!s) return mismatch(element, "a string", fmt::format("{}[{}]", key(table, name), i));
            items.push_back(s->get());
        }
        out = std::move(items);
        return {};
    }

    // An array of [name, value] pairs of strings.
    [[nodiscard]] Status environment(const toml::table* t, std::string_view table,
                                     std::string_view name, EnvList& out) const {
        const toml::node* node = t ? t->get(name) : nullptr;
        if (!node) return {};
        const auto* array = node->as_array();
        if (!array) return mismatch(*node, "a sequence", key(table, name));
        EnvList env;
        env.reserve(array->size());
        for (std::size_t i = 0; i < array->size(); ++i) {
            const toml::node& element = *array->get(i);
            const std::string element_key = fmt::format("{}[{}]", key(table, name), i);
            const auto* pair = element.as_array();
            if (!pair) return mismatch(element, "a tuple of size 2", element_key);
            if (pair->size() != 2)
                return error_at(element.source(),
                                fmt::format("invalid length {}, expected a tuple of size 2 for key `{}`",
                                            pair->size(), element_key));
            const auto* var = pair->get(0)->as_string();
            if (!var) return mismatch(*pair->get(0), "a string", element_key + "[0]");
            const auto* value = pair->get(1)->as_string();
            if (!value) return mismatch(*pair->get(1), "a string", element_key + "[1]");
            env.emplace_back(var->get(), value->get());
        }
        out = std::move(env);
        return {};
    }

private:
    static std::string key(std::string_view table, std::string_view name) {
        return fmt::format("{}.{}", table, name);
    }

    std::string_view source_;
};

Status read_autologin(const Reader& r, const toml::table& root, AutologinConfig& out) {
    auto table = r.table(root, "autologin");
    if (!table) return std::unexpected(std::move(table.error()));
    const toml::table* t = *table;
    std::optional<std::string> username, condition_path, command;
    std::optional<std::vector<std::string>> condition_paths;
    if (auto s = r.boolean(t, "autologin", "enabled", out.enabled); !s) return s;
    if (auto s = r.string(t, "autologin", "username", username); !s) return s;
    if (auto s = r.string(t, "autologin", "condition_path", condition_path); !s) return s;
    if (auto s = r.strings(t, "autologin", "condition_paths", condition_paths); !s) return s;
    if (auto s = r.string(t, "autologin", "command", command); !s) return s;

    if (username) out.username = std::move(*username);
    // The list form wins whenever it is given, even empty: an administrator
    // who writes `condition_paths = []` means "no condition". A file that
    // gives either form replaces what an earlier file said.
    if (condition_paths) {
        out.condition_paths.clear();
        for (auto& path : *condition_paths)
            if (!path.empty()) out.condition_paths.push_back(std::move(path));
    } else if (condition_path) {
        out.condition_paths.clear();
        if (!condition_path->empty()) out.condition_paths.push_back(std::move(*condition_path));
    }
    // An empty command is no command, also over an earlier file's.
    if (command) {
        if (command->empty())
            out.command.reset();
        else
            out.command = std::move(*command);
    }
    return {};
}

Status read_session(const Reader& r, const toml::table& root, SessionConfig& out) {
    auto table = r.table(root, "session");
    if (!table) return std::unexpected(std::move(table.error()));
    const toml::table* t = *table;
    std::optional<std::string> command, wrapper, x11_server;
    std::optional<std::vector<std::string>> dirs, x11_dirs;
    if (auto s = r.string(t, "session", "default_command", command); !s) return s;
    if (auto s = r.environment(t, "session", "environment", out.environment); !s) return s;
    if (auto s = r.strings(t, "session", "wayland_sessions_dirs", dirs); !s) return s;
    if (auto s = r.strings(t, "session", "x11_sessions_dirs", x11_dirs); !s) return s;
    if (auto s = r.string(t, "session", "x11_server", x11_server); !s) return s;
    if (auto s = r.string(t, "session", "wrapper", wrapper); !s) return s;
    if (command) out.default_command = std::move(*command);
    if (dirs) out.wayland_sessions_dirs = std::move(*dirs);
    if (x11_dirs) out.x11_sessions_dirs = std::move(*x11_dirs);
    if (x11_server && !x11_server->empty()) out.x11_server = std::move(*x11_server);
    if (wrapper && !wrapper->empty()) out.wrapper = std::move(*wrapper);
    return {};
}

Status read_greeter(const Reader& r, const toml::table& root, GreeterConfig& out) {
    auto table = r.table(root, "greeter");
    if (!table) return std::unexpected(std::move(table.error()));
    const toml::table* t = *table;
    std::optional<std::string> command, user, fallback;
    if (auto s = r.string(t, "greeter", "command", command); !s) return s;
    if (auto s = r.string(t, "greeter", "user", user); !s) return s;
    if (auto s = r.string(t, "greeter", "fallback_command", fallback); !s) return s;
    if (auto s = r.u32(t, "greeter", "vt", out.vt); !s) return s;
    if (auto s = r.environment(t, "greeter", "environment", out.environment); !s) return s;
    if (command) out.command = std::move(*command);
    if (user) out.user = std::move(*user);
    if (fallback) out.fallback_command = std::move(*fallback);
    return {};
}

Status read_splash(const Reader& r, const toml::table& root, SplashConfig& out) {
    auto table = r.table(root, "splash");
    if (!table) return std::unexpected(std::move(table.error()));
    const toml::table* t = *table;
    std::optional<std::string> binary, logo;
    if (auto s = r.boolean(t, "splash", "enabled", out.enabled); !s) return s;
    if (auto s = r.string(t, "splash", "binary", binary); !s) return s;
    if (auto s = r.string(t, "splash", "logo", logo); !s) return s;
    if (binary) out.binary = std::move(*binary);
    if (logo) out.logo = std::move(*logo);
    return {};
}

// Reads a whole file as UTF-8 text; the error is the bare operating-system
// error (or the UTF-8 fault), which the caller reports as it is.
Result<std::string> read_text_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return fail(os_error_text(errno));
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (const auto bad = invalid_utf8_offset(text); bad != std::string_view::npos)
        return fail(fmt::format("stream did not contain valid UTF-8 (invalid byte at offset {})", bad));
    return text;
}

// White space as Unicode defines it (the White_Space property), since the
// keyboard file is text that an editor may have filled with any of it.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// Length of the white-space character at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    const auto c0 = static_cast<unsigned char>(s[0]);
    if (c0 < 0x80) return is_unicode_space(c0) ? 1 : 0;
    std::size_t len = c0 >= 0xf0 ? 4 : c0 >= 0xe0 ? 3 : c0 >= 0xc0 ? 2 : 0;
    if (len == 0 || s.size() < len) return 0;
    if (invalid_utf8_offset(s.substr(0, len)) != std::string_view::npos) return 0;
    char32_t cp = c0 & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3f);
    return is_unicode_space(cp) ? len : 0;
}

// Length of the white-space character at the end of `s`, or 0.
std::size_t trailing_space(std::string_view s) {
    std::size_t start = s.size();
    // Step back over at most three continuation bytes to the lead byte.
    while (start > 0 && s.size() - start < 4) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xc0) != 0x80) break;
    }
    if (start == s.size()) return 0;
    const std::size_t len = leading_space(s.substr(start));
    return len == s.size() - start ? len : 0;
}

std::string_view trim(std::string_view s) {
    while (const std::size_t n = leading_space(s)) s.remove_prefix(n);
    while (const std::size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

std::string_view strip_char(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

bool has_name(const EnvList& env, std::string_view name) {
    for (const auto& [n, v] : env)
        if (n == name) return true;
    return false;
}

std::string_view xkb_name(std::string_view name) {
    if (name == "XKBLAYOUT") return "XKB_DEFAULT_LAYOUT";
    if (name == "XKBVARIANT") return "XKB_DEFAULT_VARIANT";
    if (name == "XKBMODEL") return "XKB_DEFAULT_MODEL";
    if (name == "XKBOPTIONS") return "XKB_DEFAULT_OPTIONS";
    return {};
}

}  // namespace

Result<Config> parse_config(std::string_view text, std::string_view source, Config config) {
    const Reader reader(source);
    toml::table root;
    try {
        root = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        return reader.error_at(e.source(), one_line(e.description()));
    }
    if (auto s = read_autologin(reader, root, config.autologin); !s) return std::unexpected(s.error());
    if (auto s = read_session(reader, root, config.session); !s) return std::unexpected(s.error());
    if (auto s = read_greeter(reader, root, config.greeter); !s) return std::unexpected(s.error());
    if (auto s = read_splash(reader, root, config.splash); !s) return std::unexpected(s.error());
    return config;
}

Result<Config> load_config(const std::vector<std::string>& args) {
    std::string path = default_config_path;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--config") continue;
        if (i + 1 == args.size()) return fail("--config requires a value");
        path = args[i + 1];
        break;
    }

    Config config;
    struct stat st;
    // Any failure to see the file, not only its absence, means defaults: a
    // machine without a configuration must still get a login screen.
    if (::stat(path.c_str(), &st) != 0) {
        slog::info(slog::Target::Config, "config: {} not found, using defaults", path);
    } else {
        auto text = read_text_file(path);
        if (!text) return std::unexpected(std::move(text.error()));
        auto parsed = parse_config(*text, path);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        config = std::move(*parsed);
    }
    // The vendor directory belongs to the system's configuration: a file
    // given elsewhere with --config is read with its own directory only.
    std::vector<std::string> dirs;
    if (path == default_config_path) dirs.emplace_back(vendor_dropin_dir);
    dirs.push_back(path + ".d");
    auto merged = apply_dropins(std::move(config), dropin_files(dirs));
    if (!merged) return std::unexpected(std::move(merged.error()));
    config = std::move(*merged);

    // One read of the keyboard file serves both lists; a missing or
    // unreadable file only means no layout variables.
    const auto keyboard = read_text_file(keyboard_file_path);
    std::set<std::string> dropped;
    for (EnvList* env : {&config.session.environment, &config.greeter.environment}) {
        if (keyboard)
            for (auto& name : add_keyboard_variables(*env, *keyboard)) dropped.insert(std::move(name));
        add_seat_backend_environment(*env);
    }
    for (const auto& name : dropped)
        slog::warn(slog::Target::Config, "config: {}: {} holds a NUL byte, left out", keyboard_file_path, name);
    add_sessions_dirs_environment(config);
    return config;
}

std::vector<std::string> dropin_files(const std::vector<std::string>& dirs) {
    // name -> path: a file in a later directory masks one of the same name
    // in an earlier directory (an administrator's "50-x.toml" replaces the
    // vendor's, an empty one or a link to /dev/null switches it off).
    std::map<std::string, std::string> files;
    for (const auto& dir : dirs) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with('.') || !name.ends_with(".toml")) continue;
            files[name] = entry.path().string();
        }
    }
    std::vector<std::string> paths;
    for (auto& [name, path] : files) paths.push_back(std::move(path));
    return paths;
}

Result<Config> apply_dropins(Config config, const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        auto text = read_text_file(path);
        if (!text) return fail(fmt::format("{}: {}", path, text.error().text));
        auto parsed = parse_config(*text, path, std::move(config));
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        config = std::move(*parsed);
    }
    return config;
}

void add_sessions_dirs_environment(Config& config) {
    const struct {
        const char* variable;
        const std::vector<std::string>& dirs;
        const std::vector<std::string>& defaults;
    } kinds[] = {
        {sentrel::ipc::wayland_sessions_dirs_variable, config.session.wayland_sessions_dirs,
         sentrel::ipc::default_wayland_sessions_dirs},
        {sentrel::ipc::x11_sessions_dirs_variable, config.session.x11_sessions_dirs,
         sentrel::ipc::default_x11_sessions_dirs},
    };
    for (const auto& kind : kinds) {
        if (kind.dirs == kind.defaults) continue;
        const std::string name = kind.variable;
        for (EnvList* env : {&config.session.environment, &config.greeter.environment}) {
            const bool given =
                std::any_of(env->begin(), env->end(), [&](const auto& pair) { return pair.first == name; });
            if (!given) env->emplace_back(name, sentrel::ipc::join_sessions_dirs(kind.dirs));
        }
    }
}

void add_keyboard_environment(EnvList& env, const char* path) {
    // A missing or unreadable keyboard file only means no layout variables.
    auto text = read_text_file(path);
    if (!text) return;
    for (const auto& name : add_keyboard_variables(env, *text))
        slog::warn(slog::Target::Config, "config: {}: {} holds a NUL byte, left out", path, name);
}

std::vector<std::string> add_keyboard_variables(EnvList& env, std::string_view text) {
    std::vector<std::string> dropped;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = trim(line.substr(0, eq));
        // Quotes are peeled in this order only: double outside, single inside
        // is the usual shell form; the reverse keeps the inner double quotes.
        const std::string_view value = strip_char(strip_char(trim(line.substr(eq + 1)), '"'), '\'');
        if (value.empty()) continue;
        const std::string_view mapped = xkb_name(name);
        if (mapped.empty() || has_name(env, mapped)) continue;
        // No environment can carry it, and every launch would fail on it.
        if (value.find('\0') != std::string_view::npos) {
            dropped.emplace_back(name);
            continue;
        }
        env.emplace_back(std::string(mapped), std::string(value));
    }
    return dropped;
}

void add_seat_backend_environment(EnvList& env) {
    if (!has_name(env, "LIBSEAT_BACKEND")) env.emplace_back("LIBSEAT_BACKEND", "logind");
}
