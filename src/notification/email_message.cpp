/*
 * Turns an alert into a complete RFC 5322 message and parses the mailboxes it is addressed with.
 * Callers make the subject and body texts, run each configured address through parse_mailbox and
 * pass the results to build_email. That function normalizes the body's line endings first, because
 * the choice between 7bit and quoted-printable is made on the finished lines. Headers take their
 * own path: line breaks are stripped, then the value is folded, quoted or encoded as its
 * characters demand. The code keeps no state between calls.
 */
#include "notification/email_message.hpp"

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "platform/ip_address.hpp"

namespace corvantide::notification {

namespace {

// RFC 5322: lines should stay within 78 characters and must stay within 998.
constexpr std::size_t kFoldAt = 78;
constexpr std::size_t kLineLimit = 998;
// An encoded word is at most 75 characters: "=?utf-8?b?" and "?=" leave 63 for base64, so 45 bytes.
constexpr std::size_t kEncodedChunk = 45;
// The limit for one encoded line, counting the "=" of a soft break but not the CRLF.
constexpr std::size_t kQuotedPrintableLine = 76;

// Changes only a to z, whatever the locale, so the bytes of UTF-8 characters pass through
// untouched.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The characters RFC 5322 allows in an unquoted atom. The dot is not among them: dot_atom handles
// it itself, and phrase quotes a name that has one.
bool is_atext(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '/':
        case '=':
        case '?':
        case '^':
        case '_':
        case '`':
        case '{':
        case '|':
        case '}':
        case '~': return true;
        default: return false;
    }
}

// Tab counts as printable here; DEL (0x7F) and every byte of a multi-byte UTF-8 character do not.
bool printable_ascii(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
    return true;
}

bool dot_atom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    // Remembers the last character to refuse two dots in a row: "a.b" passes, "a..b" fails at the
    // second dot.
    char previous = 0;
    for (char c : s) {
        if (c == '.') {
            if (previous == '.') return false;
        } else if (!is_atext(c)) {
            return false;
        }
        previous = c;
    }
    return true;
}

// "..." with printable ASCII inside, a backslash escaping the next character.
bool quoted_local_part(std::string_view s) {
    // The size check keeps a single quote character from serving as both the opening and the
    // closing one.
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
    s = s.substr(1, s.size() - 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c > 0x7E) return false;
        if (c == '\\') {
            // A backslash at the very end would escape the closing quote, leaving the string
            // unterminated.
            if (++i == s.size()) return false;
        } else if (c == '"') {
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_host_name(std::string_view s) noexcept {
    if (s.empty() || s.size() > 253) return false;
    std::size_t start = 0;
    // The "<=" matters for a trailing dot: for "a." the second round starts at 2, equal to the
    // size, finds an empty label and refuses the name. For "a" the start becomes 2, past the size
    // of 1, and the loop ends.
    while (start <= s.size()) {
        std::size_t end = s.find('.', start);
        if (end == std::string_view::npos) end = s.size();
        const std::string_view label = s.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
        }
        start = end + 1;
    }
    return true;
}

namespace {

bool domain_literal(std::string_view s) {
    if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
    s = s.substr(1, s.size() - 2);
    if (s.starts_with("IPv6:")) {
        auto ip = platform::IpAddress::parse(s.substr(5));
        return ip && !ip->is_v4();
    }
    auto ip = platform::IpAddress::parse(s);
    return ip && ip->is_v4();
}

// The position of the first `wanted` outside double quotes, from `from` on.
std::size_t find_unquoted(std::string_view s, char wanted, std::size_t from = 0) {
    // The scan assumes it starts outside quotes, so callers must pass a position that is not
    // inside a quoted string. In "a<b" <user@domain> the first bracket is skipped as quoted text
    // and the second is returned.
    bool quoted = false;
    for (std::size_t i = from; i < s.size(); ++i) {
        if (quoted && s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && s[i] == wanted) {
            return i;
        }
    }
    return std::string_view::npos;
}

// An empty name is a success holding nothing, which lets <user@domain> parse without a display
// name. A quoted name loses its quotes and escapes; a bare one is kept as it stands.
core::Result<std::optional<std::string>> display_name(std::string_view raw) {
    raw = trim(raw);
    if (raw.empty()) return std::optional<std::string>{};
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
        std::string name;
        for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
            // The bound stops an escape from consuming the closing quote; a backslash directly
            // before that quote is kept as an ordinary character.
            if (raw[i] == '\\' && i + 2 < raw.size()) {
                name.push_back(raw[++i]);
            } else if (raw[i] == '"') {
                return core::fail("Invalid input");
            } else {
                name.push_back(raw[i]);
            }
        }
        return std::optional<std::string>(std::move(name));
    }
    // A quote is accepted only as part of a pair around the whole name, so text such as Night
    // "Ops" is refused.
    if (raw.find('"') != std::string_view::npos) return core::fail("Invalid input");
    return std::optional<std::string>(std::string(raw));
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view in) {
    std::string out;
    // Four characters for every three bytes, rounded up: 45 bytes give 47 / 3 = 15 groups, hence
    // 60 characters.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    // One byte left over gives two characters and "=="; two bytes give three characters and one
    // "=".
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// RFC 2047 "B" words, cut only between UTF-8 characters, joined by folding white space.
std::string encoded_words(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        // 45 bytes become 60 base64 characters, or 72 with the 12 around them, which stays within
        // 75. The next line moves the cut back while the byte after it is a UTF-8 continuation
        // byte. Its n > 1 bound makes every round consume at least one byte, so the loop ends even
        // on malformed text.
        std::size_t n = std::min(kEncodedChunk, text.size());
        while (n < text.size() && n > 1 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
        if (!out.empty()) out += "\r\n ";
        out += "=?utf-8?b?" + base64(text.substr(0, n)) + "?=";
        text.remove_prefix(n);
    }
    return out;
}

// Dropping CR and LF keeps a value taken from an alert or from the settings from starting a header
// line of its own.
std::string without_line_breaks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '\r' && c != '\n') out.push_back(c);
    return out;
}

// An unstructured header (Subject): folded at spaces when long, encoded when not plain ASCII or
// when a word alone would pass the line limit.
std::string unstructured_header(std::string_view name, std::string_view raw) {
    const std::string value = without_line_breaks(raw);
    if (printable_ascii(value)) {
        std::string out = fmt::format("{}: ", name);
        std::size_t line = out.size();
        std::size_t pos = 0;
        bool fits = true;
        while (pos <= value.size()) {
            // Searching from pos + 1 steps over the space that begins the current piece. Each
            // piece therefore carries its leading space, and a fold puts the CRLF in front of it,
            // so a reader that unfolds the header gets the exact text back.
            std::size_t next = value.find(' ', pos + 1);
            if (next == std::string::npos) next = value.size();
            const std::string_view piece(value.data() + pos, next - pos);  // " word", or the first word
            // The middle condition keeps the first word on the header's own line, however long it
            // is. With "Subject: " taking 9 characters, 69 more fit before the first fold.
            if (line + piece.size() > kFoldAt && line > name.size() + 2 && piece.starts_with(' ')) {
                out += "\r\n";
                line = 0;
            }
            out += piece;
            line += piece.size();
            // Folding happens only at spaces, so a line this long holds a word that cannot be
            // split; the folded text is then given up and the whole value is encoded instead.
            if (line > kLineLimit) fits = false;
            if (next == value.size()) break;
            pos = next;
        }
        if (fits) return out;
    }
    return fmt::format("{}: {}", name, encoded_words(value));
}

// Picks the simplest form that is valid: encoded words for text outside printable ASCII, the bare
// name for atoms and spaces, and a quoted string for the rest. The comma in Ops, Night would
// otherwise separate two addresses, so that name is quoted.
std::string phrase(std::string_view raw) {
    const std::string name = without_line_breaks(raw);
    if (!printable_ascii(name)) return encoded_words(name);
    bool atoms = true;
    for (char c : name) atoms = atoms && (is_atext(c) || c == ' ');
    if (atoms) return name;
    std::string out = "\"";
    for (char c : name) {
        // Undone by display_name, which drops the backslash again when it parses such a name.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string mailbox_text(const Mailbox& m) {
    if (!m.name || m.name->empty()) return m.address();
    return fmt::format("{} <{}>", phrase(*m.name), m.address());
}

// Folds only between mailboxes, so one long mailbox may exceed the 78 characters.
std::string address_header(std::string_view name, const std::vector<Mailbox>& boxes) {
    std::string out = fmt::format("{}: ", name);
    std::size_t line = out.size();
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const std::string text = mailbox_text(boxes[i]);
        if (i > 0) {
            // The 2 stands for the ", " separator. After a fold the count restarts at 1 for the
            // space that marks a continuation line.
            if (line + 2 + text.size() > kFoldAt) {
                out += ",\r\n ";
                line = 1;
            } else {
                out += ", ";
                line += 2;
            }
        }
        out += text;
        line += text.size();
    }
    return out;
}

// Every CR, LF or CRLF becomes one CRLF.
std::string crlf_lines(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 32);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            // Skips the LF of a CRLF pair so that the pair counts as one line break; "\r\r\n"
            // still gives two.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
            out += "\r\n";
        } else if (s[i] == '\n') {
            out += "\r\n";
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Expects the output of crlf_lines. A single long line or one character outside printable ASCII is
// enough to send the whole body as quoted-printable.
bool seven_bit_lines(std::string_view crlf_text) {
    std::size_t start = 0;
    while (start <= crlf_text.size()) {
        std::size_t end = crlf_text.find("\r\n", start);
        if (end == std::string_view::npos) end = crlf_text.size();
        const std::string_view line = crlf_text.substr(start, end - start);
        if (line.size() > kLineLimit || !printable_ascii(line)) return false;
        start = end + 2;
    }
    return true;
}

std::string quoted_printable(std::string_view crlf_text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t start = 0;
    while (start <= crlf_text.size()) {
        std::size_t end = crlf_text.find("\r\n", start);
        if (end == std::string_view::npos) end = crlf_text.size();
        const std::string_view line = crlf_text.substr(start, end - start);
        std::size_t used = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const auto c = static_cast<unsigned char>(line[i]);
            const bool last = i + 1 == line.size();
            // A space or tab at the end of a line is encoded, since mail transport may strip
            // trailing white space; elsewhere it stays readable. The equals sign is encoded
            // because it introduces the escapes.
            const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
            char token[3] = {static_cast<char>(c), 0, 0};
            std::size_t width = 1;
            if (!literal) {
                token[0] = '=';
                // The high half of the byte comes first: "=" is 0x3D and becomes "=3D", and a
                // two-byte character such as C3 A9 becomes "=C3=A9".
                token[1] = kHex[c >> 4];
                token[2] = kHex[c & 15];
                width = 3;
            }
            // Room for the soft break's "=" at the end of the encoded line.
            if (used + width > kQuotedPrintableLine - 1) {
                out += "=\r\n";
                used = 0;
            }
            out.append(token, width);
            used += width;
        }
        // Leaves before adding a CRLF, so the result ends in a line break only when the input did.
        if (end == crlf_text.size()) break;
        out += "\r\n";
        start = end + 2;
    }
    return out;
}

}  // namespace

std::string email_subject(const models::AlertNotification& a) {
    return fmt::format("[Corvantide] {}/{} alert: {} -> {}:{}", upper_ascii(a.severity), a.category, a.src_ip, a.dst_ip,
                       a.dst_port);
}

std::string email_body(const models::AlertNotification& a) {
    const auto or_na = [](const std::optional<std::string>& v) -> std::string_view {
        return v ? std::string_view(*v) : std::string_view("N/A");
    };
    const std::array<std::string, 14> lines{
        "Corvantide Security Alert",
        "",
        fmt::format("Severity: {}", upper_ascii(a.severity)),
        fmt::format("Category: {}", a.category),
        fmt::format("Threat: {}", or_na(a.threat_name)),
        fmt::format("Source IP: {}", a.src_ip),
        fmt::format("Destination: {}:{} ({})", a.dst_ip, a.dst_port, a.protocol),
        fmt::format("Process: {}", a.process),
        fmt::format("Anomaly Score: {}", a.anomaly_score),
        fmt::format("Country: {}", or_na(a.country_code)),
        fmt::format("VPN: {} ({})", a.is_vpn ? "Yes" : "No", or_na(a.vpn_provider)),
        fmt::format("Timestamp: {}", a.timestamp),
        "",
        "-- Corvantide Agent",
    };
    // Plain "\n" is enough here because build_email converts the line endings.
    return fmt::format("{}", fmt::join(lines, "\n"));
}

core::Result<Mailbox> parse_mailbox(std::string_view text) {
    // Runs before any parsing, so no CR or LF can reach the name, the envelope address or a header
    // through a parsed mailbox.
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return core::fail("Invalid input");
    text = trim(text);

    Mailbox box;
    std::string_view address = text;
    const std::size_t open = find_unquoted(text, '<');
    const std::size_t close = find_unquoted(text, '>');
    // A single bracket of either kind is already an error. The two further searches look for a
    // second pair, so <a@b> <c@d> is refused as well. With no bracket outside quotes, the whole
    // text is taken as the address.
    if (open != std::string_view::npos || close != std::string_view::npos) {
        if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
            find_unquoted(text, '<', open + 1) != std::string_view::npos ||
            find_unquoted(text, '>', close + 1) != std::string_view::npos) {
            return core::fail("Unbalanced angle bracket");
        }
        // The text was trimmed above, so whatever follows the closing bracket is more than white
        // space.
        if (close + 1 != text.size()) return core::fail("Invalid input");
        auto name = display_name(text.substr(0, open));
        if (!name) return std::unexpected(name.error());
        box.name = std::move(*name);
        address = trim(text.substr(open + 1, close - open - 1));
    }

    // The last "@" separates the parts, because a quoted user may contain one itself: "a@b"@domain
    // has the user "a@b". Two plain addresses with a comma between them leave the first address
    // and the comma in the user part, which then fails as an invalid user.
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) {
        return core::fail("Missing domain or user");
    }
    const std::string_view user = address.substr(0, at);
    const std::string_view domain = address.substr(at + 1);
    // The quotes of a quoted user count towards the 64 characters and stay part of the stored
    // user.
    if (user.size() > 64 || !(dot_atom(user) || quoted_local_part(user))) return core::fail("Invalid email user");
    if (!(is_host_name(domain) || domain_literal(domain))) return core::fail("Invalid email domain");
    box.user = std::string(user);
    box.domain = std::string(domain);
    return box;
}

// The names come from fixed tables, so the locale cannot change them. gmtime_r gives UTC, which
// the constant +0000 relies on, and writes to a local struct, so several threads may call this at
// once.
std::string rfc5322_date(std::chrono::system_clock::time_point date) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // tm_wday counts from Sunday and tm_mon from January, both from zero, which is the order of
    // the tables; tm_year counts from 1900.
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

core::Result<EmailMessage> build_email(const Mailbox& from, const std::vector<Mailbox>& to, std::string_view subject,
                                       std::string_view body, std::chrono::system_clock::time_point date) {
    if (to.empty()) return core::fail("missing destination address");
    EmailMessage message;
    message.from_address = from.address();
    // The envelope takes bare addresses, while the To header built below shows the display names
    // too; both keep the order of the list.
    for (const auto& m : to) message.recipients.push_back(m.address());

    const std::string crlf_body = crlf_lines(body);
    // Decides both the Content-Transfer-Encoding header and the form of the body below; the two
    // must agree, or the reader decodes the text wrongly.
    const bool plain = seven_bit_lines(crlf_body);
    const std::array<std::string, 7> headers{
        fmt::format("Date: {}", rfc5322_date(date)),
        address_header("From", {from}),
        address_header("To", to),
        unstructured_header("Subject", subject),
        "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=utf-8",
        fmt::format("Content-Transfer-Encoding: {}", plain ? "7bit" : "quoted-printable"),
    };
    // The doubled CRLF makes the empty line that ends the headers.
    message.text = fmt::format("{}\r\n\r\n{}", fmt::join(headers, "\r\n"),
                               plain ? crlf_body : quoted_printable(crlf_body));
    return message;
}

}  // namespace corvantide::notification
