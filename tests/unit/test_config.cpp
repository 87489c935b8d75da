#include "config.hpp"
#include "base/log.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <cctype>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One text per Config so that a mismatch shows as a readable diff.
std::string render(const EnvList& env) {
    // Each pair adds its quoted name, "=", its quoted value and a space inside brackets, so an
    // empty list renders as "[]" and order and duplicates both show in a mismatch.
    std::string out = "[";
    for (const auto& [n, v] : env) out += ::quoted(n) + "=" + ::quoted(v) + " ";
    return out + "]";
}

// Only the fields named in this text are compared by tests that use render; the session
// directories, session.wrapper, session.x11_server and greeter.fallback_command are checked
// directly by their own tests below.
std::string render(const Config& c) {
    return fmt::format(
        "autologin: enabled={} username={} condition_paths={} command={}\n"
        "session: default_command={} environment={}\n"
        "greeter: command={} user={} vt={} environment={}\n"
        "splash: enabled={} binary={} logo={}\n",
        c.autologin.enabled, ::quoted(c.autologin.username), quoted_list(c.autologin.condition_paths),
        c.autologin.command ? ::quoted(*c.autologin.command) : std::string("None"),
        ::quoted(c.session.default_command), render(c.session.environment), ::quoted(c.greeter.command),
        ::quoted(c.greeter.user), c.greeter.vt, render(c.greeter.environment), c.splash.enabled,
        ::quoted(c.splash.binary), ::quoted(c.splash.logo));
}

struct ParseCase {
    const char* name;
    const char* toml;
    // Starts from a Config{} and changes only what the TOML of the case should change, so an empty
    // function means the text must resolve to the defaults.
    std::function<void(Config&)> expect;  // applied to the defaults
};

// The other cases are only as good as Config{}, so every default is spelled out here against an
// empty document.
TEST(ParseConfig, DefaultsAreTheDocumentedValues) {
    // The other cases are written against Config{}: this one pins it.
    auto got = parse_config("", "empty.toml");
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_FALSE(got->autologin.enabled);
    EXPECT_EQ(got->autologin.username, "");
    EXPECT_TRUE(got->autologin.condition_paths.empty());
    EXPECT_FALSE(got->autologin.command.has_value());
    EXPECT_EQ(got->session.default_command, "/usr/bin/tarnwick-session");
    EXPECT_TRUE(got->session.environment.empty());
    EXPECT_EQ(got->greeter.command, "/usr/bin/sentrel-greeter");
    EXPECT_EQ(got->greeter.user, "_sentrel");
    EXPECT_EQ(got->greeter.vt, 7u);
    EXPECT_TRUE(got->greeter.environment.empty());
    EXPECT_TRUE(got->splash.enabled);
    EXPECT_EQ(got->splash.binary, "/usr/bin/sentrel-splash");
    EXPECT_EQ(got->splash.logo, "/usr/share/ostrel-sentrel/splash-logo.svg");
}

TEST(ParseConfig, ResolvesDocumentsOntoDefaults) {
    const ParseCase cases[] = {
        {"empty file", "", [](Config&) {}},
        {"only greeter.vt", "[greeter]\nvt = 3\n", [](Config& c) { c.greeter.vt = 3; }},
        {"every key",
         R"([autologin]
enabled = true
username = "alice"
condition_paths = ["/run/a", "/run/b"]
command = "/bin/auto"
[session]
default_command = "/bin/sess"
environment = [["A", "1"], ["B", "2"], ["A", "3"]]
[greeter]
command = "/bin/greet"
user = "greeter"
vt = 9
environment = [["G", ""]]
[splash]
enabled = false
binary = "/bin/splash"
logo = "/logo.png"
)",
         [](Config& c) {
             // Braced in member order: username, condition_paths, command, enabled.
             c.autologin = {"alice", {"/run/a", "/run/b"}, "/bin/auto", true};
             c.session.default_command = "/bin/sess";
             // The repeated "A" is kept as a second entry in file order, not merged into the
             // first.
             c.session.environment = {{"A", "1"}, {"B", "2"}, {"A", "3"}};
             // Greeter members in order: command, user, environment, vt.
             c.greeter = {"/bin/greet", "greeter", {{"G", ""}}, 9};
             // Splash members in order: binary, logo, enabled.
             c.splash = {"/bin/splash", "/logo.png", false};
         }},
        {"condition_paths given empty wins over condition_path",
         "[autologin]\ncondition_path = \"/x\"\ncondition_paths = []\n", [](Config&) {}},
        {"condition_path alone", "[autologin]\ncondition_path = \"/x\"\n",
         [](Config& c) { c.autologin.condition_paths = {"/x"}; }},
        {"condition_path empty", "[autologin]\ncondition_path = \"\"\n", [](Config&) {}},
        {"empty strings dropped from condition_paths",
         "[autologin]\ncondition_paths = [\"\", \"/y\", \"\"]\n",
         [](Config& c) { c.autologin.condition_paths = {"/y"}; }},
        {"empty autologin command is absent", "[autologin]\ncommand = \"\"\n", [](Config&) {}},
        {"vt 0 accepted", "[greeter]\nvt = 0\n", [](Config& c) { c.greeter.vt = 0; }},
        {"vt at the u32 maximum", "[greeter]\nvt = 4294967295\n",
         [](Config& c) { c.greeter.vt = 4294967295u; }},
        {"unknown tables and keys ignored",
         "top = 1\n[extra]\nx = \"y\"\n[greeter]\nvt = 2\ncolour = \"red\"\n[greeter.sub]\nz = 1\n",
         [](Config& c) { c.greeter.vt = 2; }},
        {"dotted keys and inline tables",
         "greeter.user = \"g\"\nsplash = { enabled = false }\n",
         [](Config& c) {
             c.greeter.user = "g";
             c.splash.enabled = false;
         }},
        {"environment values are taken unchanged",
         "[session]\nenvironment = [[\"LIBSEAT_BACKEND\", \"seatd\"], [\"X\", \"a=b \\\"c\\\"\"]]\n",
         [](Config& c) { c.session.environment = {{"LIBSEAT_BACKEND", "seatd"}, {"X", "a=b \"c\""}}; }},
    };
    // ASSERT_TRUE inside the loop returns from the whole test, so a case that fails to parse hides
    // the cases after it; SCOPED_TRACE names the one that stopped.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto got = parse_config(tc.toml, "test.toml");
        ASSERT_TRUE(got.has_value()) << got.error().text;
        Config want;
        tc.expect(want);
        // Comparing rendered texts rather than fields prints both whole configurations when any
        // field differs.
        EXPECT_EQ(render(*got), render(want));
    }
}

struct ErrorCase {
    const char* name;
    const char* toml;
    // Each part is a substring check, so a case may pin the position, the message or the key path
    // on its own.
    std::vector<std::string> parts;  // every one must appear in the text
};

TEST(ParseConfig, NonAsciiWhereTheReaderLooksForBlanks) {
    // The TOML reader's test for non-ASCII blanks had undefined behaviour
    // for most of these characters (found by fuzzing); daemon/toml.hpp.
    for (const char* text : {"[greeter]\xc3\xa9\n", "[greeter]\nvt = 7\xc2\xa1\n", "[greeter]\nvt = 7 \xe3\x80\x81\n",
                             "[greeter]\nvt = 7 \xef\xb9\xbf\n"}) {
        // The text itself is the trace, since these inputs have no case names.
        SCOPED_TRACE(text);
        auto got = parse_config(text, "test.toml");
        ASSERT_FALSE(got.has_value());
        // Only the prefix is pinned: what matters is a parse error and not a crash or an accepted
        // file.
        EXPECT_TRUE(got.error().text.starts_with("TOML parse error at line ")) << got.error().text;
    }
    // A real non-ASCII blank is refused by name, as before.
    auto blank = parse_config("[greeter]\xc2\xa0\n", "test.toml");
    ASSERT_FALSE(blank.has_value());
    // The reader names the blank by its code point, escaped, at the end of the message.
    EXPECT_TRUE(blank.error().text.ends_with("saw '\\u00A0'")) << blank.error().text;
    // A continued line inside a multi-line string may start with anything.
    auto continued = parse_config("[greeter]\nuser = \"\"\"x \\\n   \xc3\xbc\"\"\"\n", "test.toml");
    ASSERT_TRUE(continued.has_value()) << continued.error().text;
    EXPECT_EQ(continued->greeter.user, "x \xc3\xbc");
}

TEST(ParseConfig, RejectsWrongTypesWithKeyAndPosition) {
    const ErrorCase cases[] = {
        {"string vt", "[greeter]\nvt = \"x\"\n",
         {"TOML parse error at line 2, column 6 of test.toml: ",
          "invalid type: string \"x\", expected u32 for key `greeter.vt`"}},
        {"negative vt", "[greeter]\nvt = -1\n",
         {"line 2, column 6", "invalid value: integer `-1`, expected u32 for key `greeter.vt`"}},
        {"vt above u32", "[greeter]\nvt = 4294967296\n",
         {"line 2", "integer `4294967296`, expected u32", "`greeter.vt`"}},
        {"float vt", "[greeter]\nvt = 7.5\n", {"floating point `7.5`, expected u32"}},
        {"element of one string", "[session]\nenvironment = [[\"A\"]]\n",
         {"line 2, column 16", "invalid length 1, expected a tuple of size 2",
          "`session.environment[0]`"}},
        {"element of three strings", "[greeter]\nenvironment = [[\"A\", \"B\", \"C\"]]\n",
         {"invalid length 3, expected a tuple of size 2", "`greeter.environment[0]`"}},
        {"element that is a string", "[session]\nenvironment = [[\"A\", \"B\"], \"C=D\"]\n",
         {"invalid type: string \"C=D\", expected a tuple of size 2", "`session.environment[1]`"}},
        {"element that is a table", "[session]\nenvironment = [{ A = \"B\" }]\n",
         {"invalid type: map, expected a tuple of size 2"}},
        {"non-string inside a pair", "[session]\nenvironment = [[\"A\", 1]]\n",
         {"invalid type: integer `1`, expected a string", "`session.environment[0][1]`"}},
        {"environment as a table", "[session.environment]\nA = \"B\"\n",
         {"invalid type: map, expected a sequence", "`session.environment`"}},
        {"environment as a string", "[greeter]\nenvironment = \"A=B\"\n",
         {"expected a sequence", "`greeter.environment`"}},
        {"boolean as a string", "[autologin]\nenabled = \"yes\"\n",
         {"invalid type: string \"yes\", expected a boolean for key `autologin.enabled`"}},
        {"string as an integer", "[session]\ndefault_command = 5\n",
         {"integer `5`, expected a string for key `session.default_command`"}},
        {"condition_paths as a string", "[autologin]\ncondition_paths = \"/x\"\n",
         {"expected a sequence for key `autologin.condition_paths`"}},
        {"condition_path checked even when ignored",
         "[autologin]\ncondition_paths = []\ncondition_path = 3\n",
         {"line 3", "expected a string for key `autologin.condition_path`"}},
        {"table given as a value", "autologin = 5\n",
         {"integer `5`, expected a table for key `autologin`"}},
        {"array of tables for a table", "[[splash]]\nenabled = true\n",
         {"sequence, expected a table for key `splash`"}},
        {"unclosed table header", "[greeter\nvt = 3\n", {"TOML parse error at line 1"}},
        {"duplicate key", "[greeter]\nvt = 1\nvt = 2\n", {"TOML parse error at line 3"}},
        {"raw input quoted by the reader stays on one line", "[greeter]\nuser = f\n",
         {"TOML parse error at line 2", "saw 'f\\n'"}},
        {"invalid UTF-8 inside a string", "[greeter]\nuser = \"\xff\"\n",
         {"TOML parse error at line 2"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto got = parse_config(tc.toml, "test.toml");
        // The message is built only when the assertion fails, that is when got holds a Config, so
        // it shows what was wrongly accepted.
        ASSERT_FALSE(got.has_value()) << render(*got);
        for (const auto& part : tc.parts) EXPECT_NE(got.error().text.find(part), std::string::npos)
            << "missing " << part << " in: " << got.error().text;
        // Even where the reader quotes raw input that ends in a newline, as in the "saw 'f\\n'"
        // case, the newline must appear escaped, so the error stays on one line.
        EXPECT_EQ(got.error().text.find('\n'), std::string::npos) << got.error().text;
    }
}

// A scratch directory removed at the end of each test.
class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place and creates the directory, so tmpl holds
        // the real path afterwards.
        char tmpl[] = "/tmp/sentrel-config-XXXXXX";
        // An ASSERT in SetUp stops the test before its body runs, so no test works without a
        // directory.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Removes the directory with everything the test wrote into it, including drop-in
    // subdirectories.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is returned; binary mode keeps the bytes, such as invalid UTF-8
        // or a NUL, unchanged.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::string dir_;
};

// The additions every loaded configuration gets: keyboard variables from the
// machine's keyboard file (possibly none), then LIBSEAT_BACKEND last.
void expect_additions(const EnvList& env, std::size_t configured) {
    // At least one entry must follow the configured ones, because LIBSEAT_BACKEND is always
    // appended last.
    ASSERT_GT(env.size(), configured);
    // rfind with a start of 0 only matches at the front, acting as a starts-with test; for example
    // with configured 1 and size 3, only index 1 is checked here and index 2 must be the backend.
    for (std::size_t i = configured; i + 1 < env.size(); ++i)
        EXPECT_EQ(env[i].first.rfind("XKB_DEFAULT_", 0), 0u) << env[i].first;
    // The backend entry must be last, after any keyboard variables.
    EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"LIBSEAT_BACKEND", "logind"}));
}

TEST_F(ConfigFiles, MissingFileGivesDefaultsWithAdditions) {
    // A --config file that does not exist is not an error: the defaults are used.
    auto got = load_config({"--config", dir_ + "/absent.toml"});
    ASSERT_TRUE(got.has_value()) << got.error().text;
    expect_additions(got->session.environment, 0);
    expect_additions(got->greeter.environment, 0);
    Config want;
    // The keyboard additions depend on the machine, so the environments are copied across and only
    // the rest of the configuration must equal the defaults.
    want.session.environment = got->session.environment;
    want.greeter.environment = got->greeter.environment;
    EXPECT_EQ(render(*got), render(want));
}

TEST_F(ConfigFiles, LoadsFileNamedByFirstConfigOption) {
    const auto first = write("a.toml",
                             "[greeter]\nvt = 4\nenvironment = [[\"LIBSEAT_BACKEND\", \"seatd\"]]\n"
                             "[session]\nenvironment = [[\"A\", \"1\"]]\n");
    const auto second = write("b.toml", "[greeter]\nvt = 5\n");
    // The first --config wins: vt is 4 from a.toml, and the 5 in b.toml is never read; --socket
    // and its value are passed over.
    auto got = load_config({"--socket", "/s", "--config", first, "--config", second});
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->greeter.vt, 4u);
    // A configured LIBSEAT_BACKEND is kept and not repeated.
    EXPECT_EQ(got->greeter.environment.front(),
              (std::pair<std::string, std::string>{"LIBSEAT_BACKEND", "seatd"}));
    // A configured LIBSEAT_BACKEND must appear exactly once, with its configured value at the
    // front.
    std::size_t backends = 0;
    for (const auto& [n, v] : got->greeter.environment) backends += n == "LIBSEAT_BACKEND";
    EXPECT_EQ(backends, 1u);
    EXPECT_EQ(got->session.environment.front(), (std::pair<std::string, std::string>{"A", "1"}));
    // One configured entry ("A") comes first, then the additions.
    expect_additions(got->session.environment, 1);
}

TEST_F(ConfigFiles, ConfigOptionWithoutValueFails) {
    auto got = load_config({"--socket", "/s", "--config"});
    ASSERT_FALSE(got.has_value());
    // A trailing --config with nothing after it is refused with this exact text.
    EXPECT_EQ(got.error().text, "--config requires a value");
    // The value is whatever word follows, even one that looks like an option.
    auto odd = load_config({"--config", "--socket"});
    // "--socket" is taken as the file name, so the load succeeds.
    ASSERT_TRUE(odd.has_value()) << odd.error().text;
}

TEST_F(ConfigFiles, UnreadableFilesAreErrorsNotDefaults) {
    // The bytes 0xC3 0x28 are not valid UTF-8; "[greeter]\n" is ten bytes and "user = \"" eight
    // more, so the bad byte sits at offset 18, as the expected message says.
    const std::string invalid = write("bad.toml", "[greeter]\nuser = \"\xc3\x28\"\n");
    struct Case {
        std::string path;
        std::string text;
    };
    const Case cases[] = {
        {dir_, "Is a directory (os error 21)"},
        {invalid, "stream did not contain valid UTF-8 (invalid byte at offset 18)"},
        // Offset 0 of one's own memory is never mapped: the read fails.
        {"/proc/self/mem", "Input/output error (os error 5)"},
    };
    // These texts carry no path, unlike the drop-in errors below, which prefix the file name.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        auto got = load_config({"--config", tc.path});
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().text, tc.text);
    }
}

TEST_F(ConfigFiles, ParseErrorNamesTheFile) {
    const auto path = write("c.toml", "\n[greeter]\nvt = -3\n");
    auto got = load_config({"--config", path});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text,
              "TOML parse error at line 3, column 6 of " + path +
                  ": invalid value: integer `-3`, expected u32 for key `greeter.vt`");
}

TEST_F(ConfigFiles, DropInsOverrideTheMainFileInNameOrder) {
    const auto main = write("sentrel.toml",
                            "[greeter]\nvt = 3\nuser = \"main\"\n"
                            "[autologin]\ncondition_paths = [\"/a\", \"/b\"]\ncommand = \"/bin/auto\"\n");
    std::filesystem::create_directories(dir_ + "/sentrel.toml.d");
    // Name order, not the order of creation; only *.toml files count.
    write("sentrel.toml.d/20-late.toml", "[greeter]\ncommand = \"/usr/bin/late\"\n");
    write("sentrel.toml.d/10-early.toml",
          "[greeter]\ncommand = \"/usr/bin/early\"\nvt = 5\n"
          "[autologin]\ncondition_path = \"/c\"\ncommand = \"\"\n");
    // Neither this name nor the hidden one below is applied; otherwise vt would be 9.
    write("sentrel.toml.d/30-ignored.toml.dpkg-old", "[greeter]\nvt = 9\n");
    write("sentrel.toml.d/.40-hidden.toml", "[greeter]\nvt = 9\n");
    auto got = load_config({"--config", main});
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->greeter.command, "/usr/bin/late");
    // vt 5 comes from 10-early and overrides the 3 of the main file, and 20-late leaves it alone.
    EXPECT_EQ(got->greeter.vt, 5u);
    EXPECT_EQ(got->greeter.user, "main");  // no drop-in gives it
    // A list or a command given again replaces the earlier one, not adds to it.
    EXPECT_EQ(got->autologin.condition_paths, std::vector<std::string>{"/c"});
    // An empty command in a drop-in clears the command the main file set.
    EXPECT_FALSE(got->autologin.command.has_value());
    expect_additions(got->greeter.environment, 0);
}

TEST_F(ConfigFiles, AnAdministratorsDropInMasksTheVendorsOfTheSameName) {
    std::filesystem::create_directories(dir_ + "/vendor");
    std::filesystem::create_directories(dir_ + "/admin");
    write("vendor/50-greeter.toml", "[greeter]\ncommand = \"/usr/bin/vendor\"\nvt = 4\n");
    write("vendor/60-more.toml", "[greeter]\nuser = \"vendor\"\n");
    write("admin/50-greeter.toml", "");
    write("admin/55-user.toml", "[greeter]\nuser = \"admin\"\n");
    // The absent directory is skipped; a name found in a later directory masks the same name in an
    // earlier one, and the result is sorted by file name across directories, so admin's 55 comes
    // before vendor's 60.
    const auto files = dropin_files({dir_ + "/vendor", dir_ + "/absent", dir_ + "/admin"});
    EXPECT_EQ(files, (std::vector<std::string>{dir_ + "/admin/50-greeter.toml", dir_ + "/admin/55-user.toml",
                                               dir_ + "/vendor/60-more.toml"}));
    // Tracing: admin's empty 50-greeter applies nothing, so command and vt stay default; 55-user
    // sets user to "admin"; 60-more then sets it to "vendor".
    auto got = apply_dropins(Config{}, files);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->greeter.command, Config{}.greeter.command);
    EXPECT_EQ(got->greeter.vt, 7u);
    EXPECT_EQ(got->greeter.user, "vendor");
}

TEST_F(ConfigFiles, AMalformedDropInIsNamedInTheError) {
    const auto main = write("m.toml", "[greeter]\nvt = 3\n");
    std::filesystem::create_directories(dir_ + "/m.toml.d");
    const auto bad = write("m.toml.d/10-bad.toml", "[greeter]\nvt = \"8\"\n");
    auto got = load_config({"--config", main});
    ASSERT_FALSE(got.has_value());
    // The error names the drop-in that failed, not the main file.
    EXPECT_EQ(got.error().text, "TOML parse error at line 2, column 6 of " + bad +
                                    ": invalid type: string \"8\", expected u32 for key `greeter.vt`");
    std::filesystem::remove(bad);
    // A directory whose name ends in .toml is still taken as a drop-in, and reading it fails with
    // its path in the message.
    std::filesystem::create_directory(dir_ + "/m.toml.d/20-dir.toml");
    auto unreadable = load_config({"--config", main});
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().text, dir_ + "/m.toml.d/20-dir.toml: Is a directory (os error 21)");
}

struct KeyboardCase {
    const char* name;
    const char* text;
    EnvList before;
    // before is the environment the call starts from and after the whole list it must leave.
    EnvList after;
};

TEST(KeyboardVariables, FollowTheLineRules) {
    const KeyboardCase cases[] = {
        {"all four names mapped in file order",
         "XKBMODEL=\"pc105\"\nXKBLAYOUT=\"de\"\nXKBVARIANT=\"nodeadkeys\"\nXKBOPTIONS=\"ctrl:nocaps\"\n"
         "BACKSPACE=\"guess\"\n",
         {},
         {{"XKB_DEFAULT_MODEL", "pc105"},
          {"XKB_DEFAULT_LAYOUT", "de"},
          {"XKB_DEFAULT_VARIANT", "nodeadkeys"},
          {"XKB_DEFAULT_OPTIONS", "ctrl:nocaps"}}},
        {"blanks around, single inside double", "   XKBLAYOUT  =  \"'us'\"  \n", {},
         {{"XKB_DEFAULT_LAYOUT", "us"}}},
        {"double inside single stays", "XKBLAYOUT='\"us\"'\n", {},
         {{"XKB_DEFAULT_LAYOUT", "\"us\""}}},
        {"every quote peeled, none inside", "XKBLAYOUT=\"\"us,de\"\"\nXKBMODEL=''pc''\n", {},
         {{"XKB_DEFAULT_LAYOUT", "us,de"}, {"XKB_DEFAULT_MODEL", "pc"}}},
        {"no trimming between the quote layers", "XKBLAYOUT=\" 'us' \"\n", {},
         {{"XKB_DEFAULT_LAYOUT", " 'us' "}}},
        {"value split at the first equals sign", "XKBOPTIONS=grp:a=b\n", {},
         {{"XKB_DEFAULT_OPTIONS", "grp:a=b"}}},
        {"empty quotes add nothing", "XKBLAYOUT=\"\"\nXKBMODEL=\n", {}, {}},
        {"comments and lines without equals", "# XKBLAYOUT=fr\n  #XKBMODEL=x\nXKBLAYOUT\n\n", {}, {}},
        {"first occurrence wins", "XKBLAYOUT=us\nXKBLAYOUT=fr\n", {},
         {{"XKB_DEFAULT_LAYOUT", "us"}}},
        {"configured entry wins", "XKBLAYOUT=us\nXKBMODEL=pc105\n",
         {{"XKB_DEFAULT_LAYOUT", "gb"}},
         {{"XKB_DEFAULT_LAYOUT", "gb"}, {"XKB_DEFAULT_MODEL", "pc105"}}},
        {"names are case-sensitive and exact", "xkblayout=us\nXKBLAYOUTS=us\n XKB LAYOUT=us\n", {}, {}},
        {"CR before LF dropped, last line unterminated", "XKBLAYOUT=us\r\nXKBMODEL=pc\r", {},
         {{"XKB_DEFAULT_LAYOUT", "us"}, {"XKB_DEFAULT_MODEL", "pc"}}},
        {"tabs and Unicode blanks trimmed", "\tXKBLAYOUT=\xc2\xa0" "de\xe3\x80\x80\n", {},
         {{"XKB_DEFAULT_LAYOUT", "de"}}},
        {"appended after existing entries", "XKBLAYOUT=us\n", {{"LANG", "C"}},
         {{"LANG", "C"}, {"XKB_DEFAULT_LAYOUT", "us"}}},
    };
    // Each case starts from its own copy, so entries from one case cannot leak into the next.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EnvList env = tc.before;
        // Keyboard lines map XKBMODEL, XKBLAYOUT, XKBVARIANT and XKBOPTIONS to XKB_DEFAULT_*
        // names, appended after what is already there; a name already present, configured or from
        // an earlier line, is not added again.
        add_keyboard_variables(env, tc.text);
        EXPECT_EQ(render(env), render(tc.after));
    }
}

// No environment can carry a NUL byte, and a value holding one would make
// every launch fail, the greeter's too: that pair alone is left out.
TEST(KeyboardVariables, ValueWithANulByteIsLeftOut) {
    // The literal holds an embedded NUL inside the XKBLAYOUT value.
    static constexpr char text[] = "XKBLAYOUT=us\0de\nXKBMODEL=pc105\n";
    EnvList env;
    // sizeof counts the literal's terminating NUL, so subtracting one passes every byte up to the
    // last newline, the embedded NUL included.
    add_keyboard_variables(env, std::string_view(text, sizeof text - 1));
    // Only the pair holding the NUL is dropped; XKBMODEL on the next line is still read.
    EXPECT_EQ(render(env), render({{"XKB_DEFAULT_MODEL", "pc105"}}));
}

TEST_F(ConfigFiles, KeyboardFileReadOrSilentlySkipped) {
    EnvList env;
    // write returns a temporary string, and its c_str stays valid until this full expression ends,
    // which covers the call.
    add_keyboard_environment(env, write("keyboard", "XKBLAYOUT=\"fr\"\n").c_str());
    EXPECT_EQ(render(env), render({{"XKB_DEFAULT_LAYOUT", "fr"}}));
    // A missing file and a directory both add nothing and raise no error: the size stays at the
    // one entry from the first file.
    add_keyboard_environment(env, (dir_ + "/absent").c_str());
    add_keyboard_environment(env, dir_.c_str());
    EXPECT_EQ(env.size(), 1u);
}

TEST_F(ConfigFiles, KeyboardValueWithANulByteIsDroppedWithOneWarning) {
    static constexpr char text[] = "XKBLAYOUT=us\0de\nXKBMODEL=pc105\n";
    const std::string path = write("keyboard", std::string(text, sizeof text - 1));
    ::setenv("NO_COLOR", "1", 1);
    slog::init();
    EnvList env;
    // The warning is looked for on standard output, so that stream is captured around the call
    // alone.
    testing::internal::CaptureStdout();
    add_keyboard_environment(env, path.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    ::unsetenv("NO_COLOR");
    EXPECT_EQ(render(env), render({{"XKB_DEFAULT_MODEL", "pc105"}}));
    const std::string line = " WARN sentrel_daemon::config: config: " + path + ": XKBLAYOUT holds a NUL byte, left out\n";
    ASSERT_NE(out.find(line), std::string::npos) << out;
    // The first match of the expected line must also be the last " WARN " in the output, so no
    // warning follows it.
    EXPECT_EQ(out.find(line), out.rfind(" WARN ")) << out;
}

TEST(SeatBackend, AppendedOnceAndNeverReplaced) {
    EnvList env{{"A", "1"}};
    add_seat_backend_environment(env);
    // A second call must change nothing: the backend is appended only when the name is missing.
    add_seat_backend_environment(env);
    EXPECT_EQ(render(env), render({{"A", "1"}, {"LIBSEAT_BACKEND", "logind"}}));
    EnvList configured{{"LIBSEAT_BACKEND", "seatd"}};
    // A configured backend keeps its value and is not joined by a second entry.
    add_seat_backend_environment(configured);
    EXPECT_EQ(render(configured), render({{"LIBSEAT_BACKEND", "seatd"}}));
}

}  // namespace

TEST(ParseConfig, SessionDirectoriesAndWrapper) {
    auto defaults = parse_config("", "t.toml");
    // The result converts to true only when it holds a Config.
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->session.wayland_sessions_dirs,
              (std::vector<std::string>{"/usr/local/share/wayland-sessions", "/usr/share/wayland-sessions"}));
    EXPECT_EQ(defaults->session.wrapper, "/usr/bin/sentrel-session");
    EXPECT_EQ(defaults->session.x11_sessions_dirs,
              (std::vector<std::string>{"/usr/local/share/xsessions", "/usr/share/xsessions"}));
    EXPECT_EQ(defaults->session.x11_server, "/usr/bin/Xorg");
    auto got = parse_config("[session]\nwayland_sessions_dirs = [\"/a\"]\nwrapper = \"/opt/w\"\n"
                            "x11_sessions_dirs = [\"/x\", \"/y\"]\nx11_server = \"/opt/X\"\n",
                            "t.toml");
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->session.wayland_sessions_dirs, std::vector<std::string>{"/a"});
    EXPECT_EQ(got->session.x11_sessions_dirs, (std::vector<std::string>{"/x", "/y"}));
    EXPECT_EQ(got->session.x11_server, "/opt/X");
    EXPECT_EQ(got->session.wrapper, "/opt/w");
    // Both directory settings must be arrays; a single string is refused rather than taken as one
    // directory.
    EXPECT_FALSE(parse_config("[session]\nwayland_sessions_dirs = \"/a\"\n", "t.toml"));
    EXPECT_FALSE(parse_config("[session]\nx11_sessions_dirs = \"/a\"\n", "t.toml"));
}

TEST(ParseConfig, FallbackGreeterAndSessionDirectoriesInBothEnvironments) {
    auto defaults = parse_config("", "t.toml");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->greeter.fallback_command, "/usr/bin/sentrel-greeter");
    add_sessions_dirs_environment(*defaults);
    // With the default session directories nothing is added to the greeter's environment.
    EXPECT_TRUE(defaults->greeter.environment.empty()) << "default directories need no variable";

    // An empty fallback_command is accepted and kept empty, not replaced by the default.
    auto off = parse_config("[greeter]\nfallback_command = \"\"\n", "t.toml");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->greeter.fallback_command, "");

    auto got = parse_config("[session]\nwayland_sessions_dirs = [\"/a\", \"/b\"]\n"
                            "[greeter]\nenvironment = [[\"SENTREL_WAYLAND_SESSIONS_DIRS\", \"/mine\"]]\n",
                            "t.toml");
    ASSERT_TRUE(got) << got.error().text;
    add_sessions_dirs_environment(*got);
    // Configured directories are joined with ":" in their order: "/a" and "/b" give "/a:/b".
    EXPECT_EQ(got->session.environment, (EnvList{{"SENTREL_WAYLAND_SESSIONS_DIRS", "/a:/b"}}));
    // The greeter already sets the variable, so its own value is kept and nothing is added to its
    // environment.
    EXPECT_EQ(got->greeter.environment, (EnvList{{"SENTREL_WAYLAND_SESSIONS_DIRS", "/mine"}}))
        << "a variable the configuration sets is kept";
}

namespace {

std::string shipped_example() {
    // The path is built at compile time from the source directory; if the file cannot be opened
    // the stream yields nothing and the text is empty.
    std::ifstream in(SENTREL_SOURCE_DIR "/packaging/sentrel.toml");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    // Each newline ends one line, so a final newline adds no empty line; empty lines in between
    // are kept as "".
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Text after the last newline still counts: "a\nb" gives two lines, as does "a\nb\n".
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// "#key = value", where the text after the "#" is a setting and not prose.
bool is_commented_setting(const std::string& line) {
    // Only "#" followed directly by lower-case letters or underscores up to " = " counts, so "#vt
    // = 7" is a setting while "# vt = 7" and "# Some prose" are not.
    if (line.size() < 2 || line[0] != '#') return false;
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) return false;
    for (auto i = 1u; i < eq; ++i)
        if (!(std::islower(static_cast<unsigned char>(line[i])) || line[i] == '_')) return false;
    return true;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    // Every line gets its newline back, so the joined text always ends in one.
    for (const auto& line : lines) out += line + "\n";
    return out;
}

}  // namespace

// An administrator edits the example by removing a "#": whichever single
// line they choose, the daemon must still start. The Debian package makes
// its default_command line active; every other line must still be free to
// uncomment beside it.
TEST(ShippedExample, ParsesWithAnyOneSettingUncommented) {
    const auto lines = lines_of(shipped_example());
    ASSERT_FALSE(lines.empty()) << "packaging/sentrel.toml not found";

    // The Debian variant is the same file with its default_command line made active.
    auto as_debian = lines;
    int default_command_lines = 0;
    for (auto& line : as_debian) {
        // Both the active and the commented forms are counted: the file must hold exactly one
        // default_command line, or the replacement below would not stand for the package's file.
        if (line.find("default_command") == 0 || line.find("#default_command") == 0) ++default_command_lines;
        if (line == "#default_command = \"/usr/bin/tarnwick-session\"")
            line = "default_command = \"/usr/bin/sentrel-session\"";
    }
    EXPECT_EQ(default_command_lines, 1);

    // Both the file as shipped and the Debian variant go through the same checks.
    const std::vector<std::string>* variants[] = {&lines, &as_debian};
    for (const auto* variant : variants) {
        const bool debian = variant == &as_debian;
        auto base = parse_config(joined(*variant), "sentrel.toml");
        ASSERT_TRUE(base.has_value()) << base.error().text;
        // The unedited text must already parse, and its default_command tells the two variants
        // apart.
        EXPECT_EQ(base->session.default_command,
                  debian ? "/usr/bin/sentrel-session" : "/usr/bin/tarnwick-session");
        int tried = 0;
        for (std::size_t i = 0; i < variant->size(); ++i) {
            // Prose comments and active lines are passed over; only commented settings are tried.
            if (!is_commented_setting((*variant)[i])) continue;
            auto edited = *variant;
            // Only the "#" is removed, which leaves the rest of the line as the administrator
            // would see it.
            edited[i].erase(0, 1);
            auto got = parse_config(joined(edited), "sentrel.toml");
            // Each edit is parsed from a fresh copy of the variant, so exactly one setting is
            // uncommented at a time.
            EXPECT_TRUE(got.has_value()) << (debian ? "Debian's file, " : "") << "line " << i + 1 << " uncommented: "
                                         << edited[i] << ": " << (got ? "" : got.error().text);
            ++tried;
        }
        // Every key of the file is among them (sixteen keys, one of them
        // active in the Debian variant).
        EXPECT_GE(tried, 15);
    }
}
