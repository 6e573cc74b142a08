/*
 * Takes the first question name out of a DNS payload and turns it into at most two hits: one for
 * the shape of the name, one for a recent registration. analyze_dns_query drives the path: it
 * extracts the name, asks the whitelist, lowers a copy, and passes that copy to the shape checks
 * unless its ending is skipped or it alerted recently. The shape checks weigh entropy, digits and
 * top-level domain. The alert times are the state carried from one query to the next, and they are
 * written only after a shape hit, so a harmless name adds no entry.
 */
#include "capture/detectors/domain_detectors.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "capture/detectors/process_lists.hpp"
#include "capture/detectors/suppression.hpp"
#include "capture/detectors/text_util.hpp"
#include "core/log.hpp"

namespace corvantide::capture::detectors {

using models::Severity;
using models::ThreatCategory;

// Primary domains of large providers whose traffic is common and benign; a name matches an
// entry or any name under it.
const std::array<std::string_view, kTrustedDomainCount> TRUSTED_DOMAINS{
    "google.com",
    "google.fr",
    "google.de",
    "google.co.uk",
    "google.ca",
    "googleapis.com",
    "gstatic.com",
    "googleusercontent.com",
    "googlevideo.com",
    "googlesyndication.com",
    "googleadservices.com",
    "googletagmanager.com",
    "googletagservices.com",
    "google-analytics.com",
    "gvt1.com",
    "gvt2.com",
    "gvt3.com",
    "ggpht.com",
    "gmail.com",
    "googlemail.com",
    "youtube.com",
    "youtu.be",
    "ytimg.com",
    "youtube-nocookie.com",
    "android.com",
    "chrome.com",
    "chromium.org",
    "googlechrome.com",
    "firebase.com",
    "firebaseio.com",
    "firebaseapp.com",
    "crashlytics.com",
    "app-measurement.com",
    "appspot.com",
    "cloud.google.com",
    "googlecloud.com",
    "withgoogle.com",
    "doubleclick.net",
    "2mdn.net",
    "admob.com",
    "recaptcha.net",
    "blogger.com",
    "blogspot.com",
    "goo.gl",
    "microsoft.com",
    "windows.com",
    "windowsupdate.com",
    "msftconnecttest.com",
    "msftncsi.com",
    "live.com",
    "outlook.com",
    "office.com",
    "office.net",
    "office365.com",
    "microsoftonline.com",
    "sharepoint.com",
    "onedrive.com",
    "skype.com",
    "lync.com",
    "teams.microsoft.com",
    "bing.com",
    "msn.com",
    "azure.com",
    "azureedge.net",
    "azurewebsites.net",
    "windows.net",
    "visualstudio.com",
    "vsassets.io",
    "msedge.net",
    "github.com",
    "githubusercontent.com",
    "githubassets.com",
    "apple.com",
    "icloud.com",
    "apple-cloudkit.com",
    "mzstatic.com",
    "cdn-apple.com",
    "itunes.com",
    "aaplimg.com",
    "cloudflare.com",
    "cloudflare-dns.com",
    "cloudflareinsights.com",
    "cloudflarestream.com",
    "cloudflareclient.com",
    "workers.dev",
    "amazon.com",
    "amazonaws.com",
    "awsstatic.com",
    "amazontrust.com",
    "media-amazon.com",
    "ssl-images-amazon.com",
    "cloudfront.net",
    "facebook.com",
    "facebook.net",
    "fbcdn.net",
    "instagram.com",
    "cdninstagram.com",
    "whatsapp.com",
    "whatsapp.net",
    "mozilla.org",
    "mozilla.com",
    "mozilla.net",
    "firefox.com",
    "mozaws.net",
    "akamai.net",
    "akamaihd.net",
    "akamaiedge.net",
    "akamaized.net",
    "fastly.net",
    "fastlylb.net",
    "jsdelivr.net",
    "unpkg.com",
    "cdnjs.cloudflare.com",
    "d1.cloudfront.net",
    "shopify.com",
    "myshopify.com",
    "digitalocean.com",
    "digitaloceanspaces.com",
    "heroku.com",
    "herokuapp.com",
    "vercel.com",
    "vercel.app",
    "netlify.app",
    "onrender.com",
    "railway.app",
    "fly.dev",
    "dns.google",
    "one.one.one.one",
    "local",
    "arpa",
    "in-addr.arpa",
};

namespace {

constexpr std::string_view LOG_TARGET = "corvantide_agent::capture";

// In each entry min_length equals the length of the suffix, dot included, so a name made of the
// suffix alone already qualifies.
struct SuspiciousTld {
    std::string_view suffix;
    std::size_t min_length;
};
constexpr std::array<SuspiciousTld, 8> SUSPICIOUS_TLDS{
    {{".tk", 3}, {".ml", 3}, {".ga", 3}, {".cf", 3}, {".gq", 3}, {".xyz", 4}, {".top", 4}, {".icu", 4}}};

// Returns a view into the caller's text, so it lives no longer than that text. A name made only of
// dots becomes empty.
std::string_view trim_trailing_dots(std::string_view text) {
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return text;
}

// The second-to-last label when there are two or more, else the whole name.
std::string_view registrable_label(std::string_view low) {
    // With "a.example.com" the last dot is at 9 and the one before at 1, which gives "example".
    // The split knows nothing of two-part suffixes: "example.co.uk" gives "co".
    const std::size_t last = low.rfind('.');
    if (last == std::string_view::npos) return low;
    // A name whose only dot comes first has an empty label before it. Without this return, last -
    // 1 would wrap to npos and the next search would find the same dot again.
    if (last == 0) return low.substr(0, 0);
    const std::size_t before = low.rfind('.', last - 1);
    return before == std::string_view::npos ? low.substr(0, last) : low.substr(before + 1, last - before - 1);
}

// The names under which the shape checks are skipped: the trusted domains, and the reserved
// suffixes without their leading dot. A name is skipped when it, or what follows any of its
// dots, is one of them; an open-addressing table hashed from the right end finds every such
// ending in one pass over the name.
class SkippedEndings {
public:
    SkippedEndings() {
        for (std::string_view entry : TRUSTED_DOMAINS) add(entry);
        // Reserved entries keep their leading dot in the list, and ".local." also a trailing one;
        // both go here because lookups start just after a dot. Entries that become equal, such as
        // "local", are stored once by add.
        for (std::string_view suffix : RESERVED_DOMAIN_SUFFIXES) add(trim_trailing_dots(suffix).substr(1));
    }

    // Extends one hash leftwards and looks it up only at the start of a label. For
    // "mail.google.com" it tries "com", then finds "google.com" at index 5; "notgoogle.com" never
    // tries "google.com", since no dot precedes it.
    bool ends_name(std::string_view low) const {
        std::uint64_t h = kSeed;
        for (std::size_t i = low.size(); i-- > 0;) {
            h = step(h, low[i]);
            if ((i == 0 || low[i - 1] == '.') && contains(h, low.substr(i))) return true;
        }
        return false;
    }

private:
    static constexpr std::uint64_t kSeed = 0xcbf29ce484222325ULL;
    // Must stay a power of two, because the slot index is taken with the mask kSlots - 1.
    static constexpr std::size_t kSlots = 512;
    static std::uint64_t step(std::uint64_t h, char c) {
        // The cast keeps bytes above 0x7F from being sign-extended into the high bits of the hash.
        return (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    // Has to consume the text from right to left with the same seed as ends_name, or stored
    // entries would never match the running hash.
    static std::uint64_t hash_of(std::string_view text) {
        std::uint64_t h = kSeed;
        for (std::size_t i = text.size(); i-- > 0;) h = step(h, text[i]);
        return h;
    }
    // Stores a view, not a copy, so entries must outlive the table; both source lists hold string
    // literals. An entry must not be empty, since empty text marks a free slot.
    void add(std::string_view entry) {
        const std::uint64_t h = hash_of(entry);
        if (contains(h, entry)) return;
        std::size_t slot = h & (kSlots - 1);
        while (!slots_[slot].text.empty()) slot = (slot + 1) & (kSlots - 1);
        slots_[slot] = Slot{h, entry};
    }
    // Probes slot after slot from the hashed position until a match or a free slot. Nothing is
    // ever removed, so a free slot proves that the text is absent.
    bool contains(std::uint64_t h, std::string_view text) const {
        for (std::size_t slot = h & (kSlots - 1);; slot = (slot + 1) & (kSlots - 1)) {
            const Slot& s = slots_[slot];
            if (s.text.empty()) return false;
            // The hash comparison filters cheaply, and the text comparison makes sure that two
            // endings with equal hashes are not confused.
            if (s.hash == h && s.text == text) return true;
        }
    }

    struct Slot {
        std::uint64_t hash = 0;
        std::string_view text;
    };
    // Keeps the table at most half full: 131 + 15 entries need 292 slots. The probe loops have no
    // other end condition than a match or a free slot, so a full table would make them spin.
    static_assert(kSlots >= 2 * (kTrustedDomainCount + RESERVED_DOMAIN_SUFFIXES.size()));
    std::array<Slot, kSlots> slots_{};
};

const SkippedEndings& skipped_endings() {
    // Built on the first call, once even when several threads arrive together, and only read
    // afterwards.
    static const SkippedEndings endings;
    return endings;
}

double digit_share(std::string_view label) {
    // Avoids dividing zero by zero.
    if (label.empty()) return 0.0;
    auto digits = std::count_if(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
    return static_cast<double>(digits) / static_cast<double>(label.size());
}

bool recently_alerted(const DomainAlertTimes& times, const std::string& low, Instant now) {
    bool recent = false;
    times.last_alert.read(low, [&](Instant last) {
        // A stored time later than now counts as recent, so packets handled out of order do not
        // raise a second alert. The age is cut to whole seconds: 299.9 s is still quiet, 300 s is
        // not.
        recent = last > now || std::chrono::duration_cast<std::chrono::seconds>(now - last) < kDomainQuietPeriod;
    });
    return recent;
}

// Fills in only what the DNS hits have in common; the caller must still set the key, category,
// severity, message and indicator.
DetectorHit dns_hit(const PacketFields& packet) {
    DetectorHit hit;
    hit.src_ip = std::string(packet.src_ip);
    hit.dst_ip = std::string(packet.dst_ip);
    hit.dst_port = kDnsPort;
    hit.protocol = "UDP";
    hit.process_name = std::string(packet.process_name);
    hit.pid = packet.pid;
    hit.bytes = 0;
    return hit;
}

}  // namespace

std::optional<std::string> extract_dns_query_name(std::span<const std::uint8_t> payload) {
    // 13 bytes are the 12-byte DNS header plus at least one byte of the question name.
    if (payload.size() < kDnsMinPayload) return std::nullopt;
    // Bytes 4 and 5 hold the question count.
    if (payload[4] == 0 && payload[5] == 0) return std::nullopt;
    // Checked first, copied after: the name is built once at its final length.
    std::size_t labels = 0;
    std::size_t length = 0;
    std::size_t pos = 12;
    while (true) {
        if (pos >= payload.size()) return std::nullopt;
        const std::size_t label = payload[pos];
        if (label == 0) break;
        // Plain labels have at most 63 bytes. Length bytes with the top bits set, which include
        // compression pointers, are refused too, so the walk only moves forward.
        if (label >= 64) return std::nullopt;
        if (++labels > kDnsMaxLabels) return std::nullopt;
        // The last byte of the label is at pos + label and must lie inside the payload. This has
        // to come before the loop below, which reads those bytes.
        if (pos + 1 + label > payload.size()) return std::nullopt;
        for (std::size_t i = pos + 1; i <= pos + label; ++i) {
            // One space, control character or non-ASCII byte rejects the whole name, so the text
            // is printable when it reaches messages and keys.
            if (payload[i] < 0x21 || payload[i] > 0x7E) return std::nullopt;
        }
        // Each label after the first adds a dot: www, example and com give 3 + 8 + 4 = 15.
        length += (labels > 1 ? 1 : 0) + label;
        pos += 1 + label;
    }
    // A query for the root has no labels and yields no name rather than an empty one.
    if (labels == 0) return std::nullopt;
    std::string name;
    name.reserve(length);
    // The second walk repeats the first without bounds checks, relying on the label count and
    // lengths already verified.
    pos = 12;
    for (std::size_t n = 0; n < labels; ++n) {
        const std::size_t label = payload[pos];
        if (n > 0) name.push_back('.');
        name.append(reinterpret_cast<const char*>(payload.data() + pos + 1), label);
        pos += 1 + label;
    }
    return name;
}

// Bits per character: "aaaa" gives 0, "aabb" gives 1. With k distinct characters the result is at
// most log2(k), which ties the thresholds to a minimum variety of characters.
double shannon_entropy(std::string_view text) {
    if (text.empty()) return 0.0;
    // Counters only for the byte values present, visited in ascending value order as a sweep of
    // all 256 counters would, so the sum is the same to the last bit.
    std::array<std::uint32_t, 256> counts;
    std::array<std::uint64_t, 4> present{};
    // The counters start uninitialised, so this pass must zero the ones in use before the next
    // pass increments them.
    for (char c : text) counts[static_cast<unsigned char>(c)] = 0;
    for (char c : text) {
        const auto v = static_cast<unsigned char>(c);
        ++counts[v];
        // The upper two bits of the byte choose the word and the lower six the bit: 'a' is 97, so
        // word 1, bit 33.
        present[v >> 6] |= std::uint64_t{1} << (v & 63);
    }
    const double length = static_cast<double>(text.size());
    double h = 0.0;
    for (std::size_t word = 0; word < present.size(); ++word) {
        // bits & (bits - 1) clears the lowest set bit, so each value present is visited once.
        for (std::uint64_t bits = present[word]; bits != 0; bits &= bits - 1) {
            const std::size_t value = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            const double p = static_cast<double>(counts[value]) / length;
            // Only values that occur get here, so p is above zero and the logarithm is finite.
            h -= p * std::log2(p);
        }
    }
    return h;
}

bool matches_reserved_suffix(std::string_view low) {
    for (std::string_view suffix : RESERVED_DOMAIN_SUFFIXES) {
        std::string_view trimmed = trim_trailing_dots(suffix);
        // The second comparison accepts the bare suffix, such as "localhost", which lacks the
        // leading dot.
        if (low.ends_with(trimmed) || low == trimmed.substr(1)) return true;
    }
    return false;
}

bool matches_trusted_domain(std::string_view low) {
    for (std::string_view entry : TRUSTED_DOMAINS) {
        if (low == entry) return true;
        // The size test comes first so that the index of the preceding character cannot wrap below
        // zero. The dot there makes "mail.google.com" match and "notgoogle.com" fail.
        if (low.size() > entry.size() && low.ends_with(entry) && low[low.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

bool matches_suspicious_tld(std::string_view low) {
    for (const auto& tld : SUSPICIOUS_TLDS) {
        if (low.size() >= tld.min_length && low.ends_with(tld.suffix)) return true;
    }
    return false;
}

bool skips_shape_checks(std::string_view low) { return skipped_endings().ends_name(low); }

std::optional<DetectorHit> evaluate_domain_shape(std::string_view low, const PacketFields& packet) {
    const std::string_view registrable = registrable_label(low);
    const double name_entropy = shannon_entropy(registrable);

    bool tunnel = false;
    // Both values describe the registrable label until a tunnel label replaces them, so the
    // suspicious-TLD test below, which matters only without a tunnel, uses the name's own entropy.
    double entropy = name_entropy;
    std::size_t length = registrable.size();
    // When no dot is left, dot becomes low.size() and start moves past it, which ends the loop.
    // start equal to the size is still a valid, empty substring.
    for (std::size_t start = 0; start <= low.size();) {
        const std::size_t dot = std::min(low.find('.', start), low.size());
        const std::string_view label = low.substr(start, dot - start);
        start = dot + 1;
        if (label.size() < kTunnelLabelLength) continue;
        const double e = shannon_entropy(label);
        // At 35 characters the digit share takes 6 digits (6/35 = 0.17, 5/35 = 0.14), and an
        // entropy of 4.0 takes at least 16 distinct characters. The first label that qualifies is
        // the one reported.
        if (e >= kTunnelLabelEntropy && digit_share(label) >= kTunnelDigitShare) {
            tunnel = true;
            entropy = e;
            length = label.size();
            break;
        }
    }
    const bool suspicious = matches_suspicious_tld(low);
    // Passing 3.8 bits takes at least 14 distinct characters, since log2(13) is 3.70.
    const bool generated = name_entropy > kDgaNameEntropy && registrable.size() >= kDgaMinLabelLength;
    if (!tunnel && !generated && !(suspicious && entropy > kSuspiciousTldEntropy)) return std::nullopt;

    DetectorHit hit = dns_hit(packet);
    // Tunnel, suspicious-TLD and generated-name hits share this key prefix, so the key depends on
    // the name alone and not on the verdict.
    hit.dedupe_key = fmt::format("dga|{}", low);
    hit.indicator = std::string(low);
    if (tunnel) {
        hit.message = fmt::format("DNS tunneling: {} (len={}, entropy={:.2f})", low, length, entropy);
        hit.category = ThreatCategory::DnsTunneling;
        hit.severity = Severity::High;
    } else if (suspicious) {
        // A generated name under such a suffix also ends here; its entropy is above 3.8 and so
        // above the 3.2 this message implies.
        hit.message = fmt::format("Suspicious TLD + high entropy: {} (entropy={:.2f})", low, entropy);
        hit.category = ThreatCategory::DgaDomain;
        hit.severity = Severity::Medium;
    } else {
        hit.message = fmt::format("DGA domain: {} (entropy={:.2f})", low, entropy);
        hit.category = ThreatCategory::DgaDomain;
        hit.severity = Severity::Medium;
    }
    return hit;
}

DnsAnalysis analyze_dns_query(DomainAlertTimes& times, const PacketFields& packet, DomainWhitelist& whitelist,
                              const NewlyRegisteredDomains* newly_registered, Instant now) {
    DnsAnalysis analysis;
    analysis.name = extract_dns_query_name(packet.payload);
    if (!analysis.name) return analysis;
    const std::string& name = *analysis.name;

    auto listed = whitelist.is_domain_whitelisted(name);
    if (listed && *listed) {
        CVT_DEBUG(LOG_TARGET, "Domaine {} whitelisté — DGA/NRD ignoré", name);
        analysis.whitelisted = true;
        return analysis;
    }

    // Lowered into a buffer the thread reuses: the map copies the name only when it alerts.
    thread_local std::string low;
    // Works on a copy because the name as sent is still needed for the result and the registration
    // lookup.
    low.assign(trim_trailing_dots(name));
    for (char& c : low) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Keyed by the lowered name, so queries differing only in letter case share one quiet period.
    if (!skips_shape_checks(low) && !recently_alerted(times, low, now)) {
        if (auto hit = evaluate_domain_shape(low, packet)) {
            // The time is written only when a hit is raised; queries during the quiet period do
            // not extend it.
            times.last_alert.update(low, now, [&](Instant& last) { last = now; });
            analysis.hits.push_back(std::move(*hit));
        }
    }

    // Independent of the shape checks: a name with a skipped ending or in its quiet period is
    // still looked up here.
    if (newly_registered != nullptr && newly_registered->is_newly_registered(name)) {
        DetectorHit hit = dns_hit(packet);
        // The process is part of the key, so two programs asking for the same name get separate
        // keys.
        hit.dedupe_key = fmt::format("nrd|{}|{}", packet.process_name, name);
        hit.category = ThreatCategory::NewlyRegisteredDomain;
        hit.severity = (is_lotl_binary(packet.process_name) || is_shell_process(packet.process_name))
                           ? Severity::High
                           : Severity::Medium;
        hit.message = fmt::format("Newly registered domain: {} (<14j)", name);
        hit.indicator = name;
        analysis.hits.push_back(std::move(hit));
    }
    return analysis;
}

}  // namespace corvantide::capture::detectors
