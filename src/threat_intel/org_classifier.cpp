#include "threat_intel/org_classifier.hpp"

#include <array>
#include <clocale>
#include <cwctype>

#include <locale.h>

namespace corvantide::threat_intel {
namespace {

constexpr std::array<std::string_view, 44> kTrustedCorp{
    "apple inc",        "apple computer",     "cloudflare",        "fastly",           "akamai",
    "edgecast",         "limelight",          "incapsula",         "stackpath",        "github",
    "gitlab b.v.",      "atlassian",          "jetbrains",         "mozilla",          "canonical",
    "red hat",          "automattic",         "stripe",            "paypal",           "square ",
    "adyen",            "zoom video",         "discord",           "slack technologies", "whatsapp",
    "signal foundation", "dropbox",           "netflix",           "spotify",          "twitch",
    "roblox",           "free sas",           "free mobile",       "orange s.a.",      "orange france",
    "bouygues telecom", "sfr ",               "numericable",       "proximus",         "deutsche telekom",
    "telefonica de espana", "telefonica germany", "british telecommunications", "virgin media",
};

constexpr std::array<std::string_view, 42> kCloudHyperscaler{
    "amazon.com",          "amazon technologies", "amazon data services", "amazon web services", "google llc",
    "google cloud",        "microsoft corporation", "microsoft azure",    "ibm ",                "oracle corporation",
    "oracle cloud",        "alibaba",             "tencent",             "huawei cloud",        "ovh sas",
    "ovh gmbh",            "ovh us",              "hetzner online",      "scaleway",            "online s.a.s",
    "online sas",          "contabo",             "netcup",              "digitalocean",        "linode",
    "vultr",               "choopa",              "rackspace",           "liquid web",          "hostwinds",
    "namecheap hosting",   "colocrossing",        "leaseweb",            "m247",                "serverion",
    "render",              "vercel",              "netlify",             "heroku",              "fly.io",
    "railway",             "render.com",
};

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

}  // namespace

std::string_view to_text(OrgClass value) noexcept {
    return value == OrgClass::TrustedCorp ? "trusted_corp" : "cloud_hyperscaler";
}

std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t loc = utf8_locale();
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool valid = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (!valid) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (cp == 0x0130) {
            out += "i\xCC\x87";  // capital I with dot above lower-cases to i + combining dot above
        } else {
            char32_t lower = cp;
            if (loc != static_cast<locale_t>(nullptr)) lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
            append_utf8(out, lower);
        }
        i += len;
    }
    return out;
}

std::optional<std::pair<OrgClass, std::string_view>> classify_org(std::optional<std::string_view> owner) {
    if (!owner || owner->empty()) return std::nullopt;
    const std::string name = unicode_lower(*owner);
    for (std::string_view fragment : kTrustedCorp) {
        if (name.find(fragment) != std::string::npos) return std::pair{OrgClass::TrustedCorp, fragment};
    }
    for (std::string_view fragment : kCloudHyperscaler) {
        if (name.find(fragment) != std::string::npos) return std::pair{OrgClass::CloudHyperscaler, fragment};
    }
    return std::nullopt;
}

}  // namespace corvantide::threat_intel
