// The JSON side of the greeter protocol: compact encoding, strict decoding
// and the error texts both ends log.
//
// nlohmann/json does the lexing (RFC 8259, UTF-8 validation, escapes); this
// file maps its document onto the message variants. Error texts follow one
// shape, "<what> at line L column C", counting lines from 1 and columns in
// bytes from 1 on that line, so a peer's log points at the faulty byte.

#include "sentrel/ipc/wire.hpp"

#include <boost/asio/error.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace sentrel::ipc {

namespace {

using nlohmann::json;

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// ---------------------------------------------------------------------------
// Encoding

// One JSON string literal. Invalid UTF-8 becomes U+FFFD instead of an
// exception: an outgoing text is never a reason to drop the message.
void append_string(std::string& out, std::string_view s) {
    out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

class ObjectWriter {
public:
    explicit ObjectWriter(std::string_view type) {
        out_.reserve(128);
        out_ += R"({"type":)";
        append_string(out_, type);
    }
    ObjectWriter& string(std::string_view name, std::string_view value) {
        key(name);
        append_string(out_, value);
        return *this;
    }
    ObjectWriter& optional_string(std::string_view name, const std::optional<std::string>& value) {
        key(name);
        if (value)
            append_string(out_, *value);
        else
            out_ += "null";
        return *this;
    }
    ObjectWriter& boolean(std::string_view name, bool value) {
        key(name);
        out_ += value ? "true" : "false";
        return *this;
    }
    ObjectWriter& number(std::string_view name, std::uint32_t value) {
        key(name);
        out_ += std::to_string(value);
        return *this;
    }
    std::string finish() {
        out_ += '}';
        return std::move(out_);
    }

private:
    void key(std::string_view name) {
        out_ += ',';
        append_string(out_, name);
        out_ += ':';
    }
    std::string out_;
};

// ---------------------------------------------------------------------------
// Decoding

struct Place {
    std::size_t line = 1;
    std::size_t column = 0;
};

// The place of the `consumed`-th byte of `body` (1-based; 0 means before the
// first byte). Positions past the end are clamped to it: the lexer counts the
// end of input as one more byte.
Place place_at(std::string_view body, std::size_t consumed) {
    consumed = std::min(consumed, body.size());
    Place place;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i + 1 < consumed; ++i) {
        if (body[i] == '\n') {
            ++place.line;
            line_start = i + 1;
        }
    }
    place.column = consumed - line_start;
    return place;
}

std::string at(Place place) {
    return " at line " + std::to_string(place.line) + " column " + std::to_string(place.column);
}

WireError json_error(std::string text) { return WireError{WireError::Kind::Json, std::move(text), 0}; }

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// nlohmann's parse errors read "[json.exception.parse_error.101] parse error
// at line 1, column 9: syntax error while parsing value - invalid literal;
// last read: '1} x'; expected end of input". Its own line count treats the
// faulty byte oddly, and "last read" echoes raw peer bytes (possibly not
// UTF-8) into our logs, so only the cause is kept and the place recomputed.
std::string parse_error_text(std::string_view body, const json::parse_error& e) {
    const std::string where = at(place_at(body, e.byte));
    bool blank = true;
    for (char c : body) blank = blank && is_json_space(c);
    if (blank) return "EOF while parsing a value" + where;

    if (e.byte >= 1 && e.byte <= body.size() && body[e.byte - 1] == '\0') return "unexpected NUL byte" + where;
    std::string_view what = e.what();
    if (ends_with(what, "expected end of input")) return "trailing characters" + where;
    if (what.find("ill-formed UTF-8") != std::string_view::npos) return "invalid UTF-8 in a string" + where;

    // The construct being parsed: "value", "object key", "array", ...
    std::string_view construct = "value";
    if (const auto from = what.find("while parsing "); from != std::string_view::npos) {
        const auto start = from + std::strlen("while parsing ");
        const auto stop = what.find(" - ", start);
        if (stop != std::string_view::npos) construct = what.substr(start, stop - start);
    }
    std::string_view cause = what;
    if (const auto dash = what.find(" - "); dash != std::string_view::npos) cause = what.substr(dash + 3);

    if (cause.find("unexpected end of input") != std::string_view::npos) {
        if (construct.starts_with("object")) return "EOF while parsing an object" + where;
        if (construct.starts_with("array")) return "EOF while parsing a list" + where;
        return "EOF while parsing a value" + where;
    }

    std::string text;
    if (const auto lr = cause.find("; last read: '"); lr != std::string_view::npos) {
        text = cause.substr(0, lr);
        // The token may itself hold "'; expected ", nlohmann's own tail comes last.
        if (const auto tail = cause.rfind("'; expected "); tail != std::string_view::npos && tail >= lr)
            text += cause.substr(tail + 1);
    } else {
        text = cause;
    }
    return text + where;
}

// serde-like names of what was found where something else was expected.
std::string found_text(const json& v) {
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
    }
}

// A parsed body that is an object, and the place of its closing brace, which
// is where the field errors point (the object has been read by then).
struct Body {
    const json& object;
    Place end;

    [[nodiscard]] WireError missing(std::string_view field) const {
        return json_error("missing field `" + std::string(field) + "`" + at(end));
    }
    [[nodiscard]] WireError wrong_type(const json& found, std::string_view expected) const {
        return json_error("invalid type: " + found_text(found) + ", expected " + std::string(expected) + at(end));
    }

    [[nodiscard]] WireResult<std::string> string(const char* field) const {
        const auto it = object.find(field);
        if (it == object.end()) return std::unexpected(missing(field));
        if (!it->is_string()) return std::unexpected(wrong_type(*it, "a string"));
        return it->get<std::string>();
    }
    // Absent and null both mean "no value".
    [[nodiscard]] WireResult<std::optional<std::string>> optional_string(const char* field) const {
        const auto it = object.find(field);
        if (it == object.end() || it->is_null()) return std::optional<std::string>{};
        if (!it->is_string()) return std::unexpected(wrong_type(*it, "a string"));
        return std::optional<std::string>{it->get<std::string>()};
    }
    // Absent means false.
    [[nodiscard]] WireResult<bool> optional_boolean(const char* field) const {
        if (object.find(field) == object.end()) return false;
        return boolean(field);
    }
    [[nodiscard]] WireError unknown_kind(const std::string& kind) const {
        return json_error("unknown variant `" + kind + "`, expected `info` or `error`" + at(end));
    }
    [[nodiscard]] WireResult<bool> boolean(const char* field) const {
        const auto it = object.find(field);
        if (it == object.end()) return std::unexpected(missing(field));
        if (!it->is_boolean()) return std::unexpected(wrong_type(*it, "a boolean"));
        return it->get<bool>();
    }
    [[nodiscard]] WireResult<std::uint32_t> u32(const char* field) const {
        constexpr auto max = std::numeric_limits<std::uint32_t>::max();
        const auto it = object.find(field);
        if (it == object.end()) return std::unexpected(missing(field));
        // "-0" arrives as a signed integer; any value in range is accepted.
        if (it->is_number_unsigned() || it->is_number_integer()) {
            const bool fits = it->is_number_unsigned() ? it->get<std::uint64_t>() <= max
                                                       : it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= max;
            if (fits) return static_cast<std::uint32_t>(it->get<std::int64_t>());
            return std::unexpected(json_error("invalid value: " + found_text(*it) + ", expected u32" + at(end)));
        }
        return std::unexpected(wrong_type(*it, "u32"));
    }
};

// Messages are flat objects; members a reader ignores may nest a little.
// Deeper bodies are refused before the JSON library builds anything: a
// frame of a million '[' would otherwise become a document of 80 MB.
constexpr std::size_t max_depth = 32;

// The end of the string literal whose opening quote is at `open`, or npos
// when it is not closed. Only the quotes matter here; the JSON library
// judges the contents.
std::size_t string_end(std::string_view body, std::size_t open) {
    for (std::size_t i = open + 1; i < body.size(); ++i) {
        if (body[i] == '\\') ++i;
        else if (body[i] == '"') return i;
    }
    return std::string_view::npos;
}

std::optional<WireError> too_deep(std::string_view body) {
    std::size_t depth = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '"') {
            i = string_end(body, i);
            if (i == std::string_view::npos) return std::nullopt;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return json_error("recursion limit exceeded" + at(place_at(body, i + 1)));
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The answer of an AuthResponse
//
// nlohmann frees its buffers (the lexer's token, the document's strings)
// without wiping them, so a password it had read would stay in freed memory.
// It never sees one: the answer is decoded here, straight from the frame
// (which is wiped) into the one string handed to the caller, and the JSON
// library reads a copy of the body in which the answer's bytes are masked.

// A string holding a secret: its buffer is wiped when `ok` is not set by
// the end of the scope. Reserved on the heap from the start, so it never
// moves and no short-string copy of it is left behind by a move.
class SecretBuilder {
public:
    explicit SecretBuilder(std::size_t size) { text_.reserve(std::max<std::size_t>(size, 16)); }
    SecretBuilder(const SecretBuilder&) = delete;
    SecretBuilder& operator=(const SecretBuilder&) = delete;
    ~SecretBuilder() {
        if (!taken_) explicit_bzero(text_.data(), text_.capacity());
    }
    void push(char c) { text_.push_back(c); }
    std::string take() {
        taken_ = true;
        return std::move(text_);
    }

private:
    std::string text_;
    bool taken_ = false;
};

void push_utf8(SecretBuilder& out, char32_t cp) {
    if (cp < 0x80) {
        out.push(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push(static_cast<char>(0xc0 | (cp >> 6)));
        out.push(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push(static_cast<char>(0xe0 | (cp >> 12)));
        out.push(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push(static_cast<char>(0xf0 | (cp >> 18)));
        out.push(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// Length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_sequence(std::string_view s) {
    const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0U; };
    const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) { return b(i) >= lo && b(i) <= hi; };
    const unsigned c = b(0);
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
    if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
    if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

std::optional<char32_t> hex4(std::string_view s) {
    if (s.size() < 4) return std::nullopt;
    char32_t v = 0;
    for (char c : s.substr(0, 4)) {
        v <<= 4;
        if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
        else return std::nullopt;
    }
    return v;
}

// The text of a JSON string literal's contents (between the quotes), or
// nothing when they break RFC 8259; the JSON library then reports it.
std::optional<std::string> unescape(std::string_view raw) {
    SecretBuilder out(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c < 0x20) return std::nullopt;
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(raw.substr(i));
            if (n == 0) return std::nullopt;
            for (std::size_t k = 0; k < n; ++k) out.push(raw[i + k]);
            i += n;
            continue;
        }
        if (c != '\\') {
            out.push(static_cast<char>(c));
            ++i;
            continue;
        }
        if (i + 1 >= raw.size()) return std::nullopt;
        const char e = raw[i + 1];
        i += 2;
        switch (e) {
        case '"': out.push('"'); continue;
        case '\\': out.push('\\'); continue;
        case '/': out.push('/'); continue;
        case 'b': out.push('\b'); continue;
        case 'f': out.push('\f'); continue;
        case 'n': out.push('\n'); continue;
        case 'r': out.push('\r'); continue;
        case 't': out.push('\t'); continue;
        case 'u': break;
        default: return std::nullopt;
        }
        auto cp = hex4(raw.substr(i));
        if (!cp || (*cp >= 0xdc00 && *cp <= 0xdfff)) return std::nullopt;
        i += 4;
        if (*cp >= 0xd800 && *cp <= 0xdbff) {
            if (raw.substr(i, 2) != "\\u") return std::nullopt;
            const auto low = hex4(raw.substr(i + 2));
            if (!low || *low < 0xdc00 || *low > 0xdfff) return std::nullopt;
            cp = 0x10000 + ((*cp - 0xd800) << 10) + (*low - 0xdc00);
            i += 6;
        }
        push_utf8(out, *cp);
    }
    return out.take();
}

struct Span {
    std::size_t begin = 0;
    std::size_t size = 0;
};

// The contents of the string value of the top-level member "answer" (the
// last one, as the JSON library keeps the last of duplicate members).
std::optional<Span> answer_span(std::string_view body) {
    std::optional<Span> found;
    std::size_t depth = 0;
    bool in_object = false, expect_key = false, answer_key = false, value_next = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        const bool top = depth == 1 && in_object;
        if (c == '"') {
            const std::size_t end = string_end(body, i);
            if (end == std::string_view::npos) break;
            const std::string_view contents = body.substr(i + 1, end - i - 1);
            if (top && expect_key) {
                answer_key = unescape(contents) == std::optional<std::string>("answer");
                expect_key = false;
            } else if (top && value_next && answer_key) {
                found = Span{i + 1, contents.size()};
            }
            value_next = false;
            i = end;
            continue;
        }
        if (c == '{' || c == '[') {
            if (depth == 0) {
                in_object = c == '{';
                expect_key = in_object;
            }
            value_next = false;
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth > 0) --depth;
        } else if (top && c == ',') {
            expect_key = true;
            value_next = false;
        } else if (top && c == ':') {
            value_next = true;
        } else {
            value_next = false;
        }
    }
    return found;
}

// The whole body as one JSON value. nlohmann refuses trailing data and
// invalid UTF-8 itself, but its lexer takes a NUL byte between tokens for the
// end of input: a body it accepts may still hide bytes after a NUL. Inside a
// string a raw NUL is refused anyway, so the first NUL of an accepted body is
// where the trailing data starts.
WireResult<json> parse(std::string_view body) {
    if (auto deep = too_deep(body)) return std::unexpected(std::move(*deep));
    try {
        json value = json::parse(body.data(), body.data() + body.size());
        if (const auto nul = body.find('\0'); nul != std::string_view::npos)
            return std::unexpected(json_error("trailing characters" + at(place_at(body, nul + 1))));
        return value;
    } catch (const json::parse_error& e) {
        return std::unexpected(json_error(parse_error_text(body, e)));
    } catch (const json::exception&) {
        // Only number overflow ("1e400") gets here; it carries no position.
        return std::unexpected(json_error("number out of range"));
    }
}

Place end_of_value(std::string_view body) {
    std::size_t last = body.size();
    while (last > 0 && is_json_space(body[last - 1])) --last;
    return place_at(body, last);
}

template <std::size_t N>
std::string unknown_variant(const std::string& name, const std::array<const char*, N>& names) {
    std::string text = "unknown variant `" + name + "`, expected one of ";
    for (std::size_t i = 0; i < N; ++i) {
        if (i) text += ", ";
        text += '`';
        text += names[i];
        text += '`';
    }
    return text;
}

// Finds the variant named by "type" and hands its index to `build`.
template <typename Message, std::size_t N, typename Build>
WireResult<Message> decode_tagged(std::string_view body, const char* family,
                                  const std::array<const char*, N>& names, Build build) {
    auto parsed = parse(body);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const json& value = *parsed;
    const Body object{value, end_of_value(body)};
    if (!value.is_object())
        return std::unexpected(object.wrong_type(value, std::string("internally tagged enum ") + family));
    const auto tag = value.find("type");
    if (tag == value.end()) return std::unexpected(object.missing("type"));
    if (!tag->is_string()) return std::unexpected(object.wrong_type(*tag, "variant identifier"));
    const auto& name = tag->get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i)
        if (name == names[i]) return build(i, object);
    return std::unexpected(WireError{WireError::Kind::UnknownType, unknown_variant(name, names) + at(object.end), 0});
}

constexpr std::array<const char*, 6> request_names{"BeginAuth", "AuthResponse", "Cancel",
                                                   "PowerOff",  "Reboot",       "Suspend"};
constexpr std::array<const char*, 6> response_names{"AuthChallenge", "AuthAccepted", "AuthRejected",
                                                    "SessionReady",  "Error",        "AuthMessage"};

// ---------------------------------------------------------------------------
// Diagnostics

// The same escaping as the daemon's log quoting, kept here so the protocol
// library stands alone.
std::string debug_quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string os_error_text(int err) {
    char buf[256];
    // The GNU strerror_r may return a static string instead of filling buf.
    const char* desc = strerror_r(err, buf, sizeof buf);
    return std::string(desc) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

std::string WireError::text() const {
    switch (kind) {
    case Kind::Io: return "io: " + detail;
    case Kind::Json: return "json: " + detail;
    case Kind::FrameTooLarge:
        return "frame too large: " + std::to_string(length) + " bytes (max " + std::to_string(MAX_FRAME_LEN) + ")";
    case Kind::Closed: return "io: early eof";
    case Kind::UnknownType: return "json: " + detail;
    case Kind::WouldBlock: return "io: would block";
    case Kind::Interrupted: return "io: interrupted";
    }
    return detail;
}

std::string encode(const Request& request) {
    return std::visit(
        Overloaded{
            [](const BeginAuth& m) {
                ObjectWriter writer("BeginAuth");
                writer.string("username", m.username);
                if (m.session) writer.string("session", *m.session);
                if (m.messages) writer.boolean("messages", true);
                return writer.finish();
            },
            [](const AuthResponse& m) {
                return ObjectWriter("AuthResponse").optional_string("answer", m.answer).finish();
            },
            [](const Cancel&) { return ObjectWriter("Cancel").finish(); },
            [](const PowerOff&) { return ObjectWriter("PowerOff").finish(); },
            [](const Reboot&) { return ObjectWriter("Reboot").finish(); },
            [](const Suspend&) { return ObjectWriter("Suspend").finish(); },
        },
        request);
}

std::string encode(const Response& response) {
    return std::visit(
        Overloaded{
            [](const AuthChallenge& m) {
                return ObjectWriter("AuthChallenge").string("prompt", m.prompt).boolean("secret", m.secret).finish();
            },
            [](const AuthAccepted&) { return ObjectWriter("AuthAccepted").finish(); },
            [](const AuthRejected& m) { return ObjectWriter("AuthRejected").string("reason", m.reason).finish(); },
            [](const SessionReady& m) { return ObjectWriter("SessionReady").number("vt", m.vt).finish(); },
            [](const Error& m) { return ObjectWriter("Error").string("description", m.description).finish(); },
            [](const AuthMessage& m) {
                return ObjectWriter("AuthMessage")
                    .string("kind", m.kind == MessageKind::Error ? "error" : "info")
                    .string("text", m.text)
                    .finish();
            },
        },
        response);
}

void detail::WipedBody::wipe(std::string& s) noexcept { explicit_bzero(s.data(), s.capacity()); }

WireResult<Request> decode_request(std::string_view body) {
    // The answer's bytes are masked with 'x', one for one, so every place an
    // error names stays where it was in the frame.
    std::optional<std::string> answer;
    // Whatever becomes of the message, no copy of the answer is left behind.
    struct Wipe {
        std::optional<std::string>& text;
        ~Wipe() {
            if (text) explicit_bzero(text->data(), text->capacity());
        }
    } wipe{answer};
    std::string masked;
    if (const auto span = answer_span(body)) {
        answer = unescape(body.substr(span->begin, span->size));
        if (answer) {
            masked.assign(body);
            std::fill_n(masked.begin() + static_cast<std::ptrdiff_t>(span->begin), span->size, 'x');
            body = masked;
        }
    }
    return decode_tagged<Request>(body, "Request", request_names,
                                  [&answer](std::size_t index, const Body& object) -> WireResult<Request> {
                                      switch (index) {
                                      case 0: {
                                          auto username = object.string("username");
                                          if (!username) return std::unexpected(std::move(username.error()));
                                          auto session = object.optional_string("session");
                                          if (!session) return std::unexpected(std::move(session.error()));
                                          auto messages = object.optional_boolean("messages");
                                          if (!messages) return std::unexpected(std::move(messages.error()));
                                          return BeginAuth{std::move(*username), std::move(*session), *messages};
                                      }
                                      case 1: {
                                          auto given = object.optional_string("answer");
                                          if (!given) return std::unexpected(std::move(given.error()));
                                          if (*given && answer) return AuthResponse{std::move(answer)};
                                          return AuthResponse{std::move(*given)};
                                      }
                                      case 2: return Cancel{};
                                      case 3: return PowerOff{};
                                      case 4: return Reboot{};
                                      default: return Suspend{};
                                      }
                                  });
}

WireResult<Response> decode_response(std::string_view body) {
    return decode_tagged<Response>(body, "Response", response_names,
                                   [](std::size_t index, const Body& object) -> WireResult<Response> {
                                       switch (index) {
                                       case 0: {
                                           auto prompt = object.string("prompt");
                                           if (!prompt) return std::unexpected(std::move(prompt.error()));
                                           auto secret = object.boolean("secret");
                                           if (!secret) return std::unexpected(std::move(secret.error()));
                                           return AuthChallenge{std::move(*prompt), *secret};
                                       }
                                       case 1: return AuthAccepted{};
                                       case 2: {
                                           auto reason = object.string("reason");
                                           if (!reason) return std::unexpected(std::move(reason.error()));
                                           return AuthRejected{std::move(*reason)};
                                       }
                                       case 3: {
                                           auto vt = object.u32("vt");
                                           if (!vt) return std::unexpected(std::move(vt.error()));
                                           return SessionReady{*vt};
                                       }
                                       case 4: {
                                           auto description = object.string("description");
                                           if (!description)
                                               return std::unexpected(std::move(description.error()));
                                           return Error{std::move(*description)};
                                       }
                                       default: {
                                           auto kind = object.string("kind");
                                           if (!kind) return std::unexpected(std::move(kind.error()));
                                           if (*kind != "info" && *kind != "error")
                                               return std::unexpected(object.unknown_kind(*kind));
                                           auto text = object.string("text");
                                           if (!text) return std::unexpected(std::move(text.error()));
                                           return AuthMessage{*kind == "error" ? MessageKind::Error : MessageKind::Info,
                                                              std::move(*text)};
                                       }
                                       }
                                   });
}

std::string describe(const Request& request) {
    return std::visit(Overloaded{
                          [](const BeginAuth& m) {
                              std::string text = "BeginAuth { username: " + debug_quoted(m.username);
                              if (m.session) text += ", session: Some(" + debug_quoted(*m.session) + ")";
                              if (m.messages) text += ", messages: true";
                              return text + " }";
                          },
                          [](const AuthResponse& m) {
                              return "AuthResponse { answer: " +
                                     (m.answer ? "Some(" + debug_quoted(*m.answer) + ")" : std::string("None")) + " }";
                          },
                          [](const Cancel&) { return std::string("Cancel"); },
                          [](const PowerOff&) { return std::string("PowerOff"); },
                          [](const Reboot&) { return std::string("Reboot"); },
                          [](const Suspend&) { return std::string("Suspend"); },
                      },
                      request);
}

WireError os_io_error(int err) { return WireError{WireError::Kind::Io, os_error_text(err), 0}; }

WireError io_error(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::eof) return WireError{WireError::Kind::Io, "early eof", 0};
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return os_io_error(ec.value());
    return WireError{WireError::Kind::Io, ec.message(), 0};
}

}  // namespace sentrel::ipc
